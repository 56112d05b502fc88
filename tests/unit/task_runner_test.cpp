// The bounded task runner: its limit, the order of its results, errors
// carried to the owner, and stops that reach requests in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "client/client.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/task_runner.hpp"
#include "support/client_fixtures.hpp"
#include "support/fake_registry.hpp"
#include "support/without_threads.hpp"

namespace vorl_duvu::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TaskRunner, NeverRunsMoreThanTheLimitAndDeliversEveryResult) {
    std::atomic<int> running{0}, most{0};
    std::mutex ids_mutex;
    std::set<std::thread::id> threads;
    TaskRunner<int> runner(3);
    for (int i = 0; i < 30; ++i) {
        runner.submit([&, i](std::stop_token) {
            int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            {
                std::lock_guard lock(ids_mutex);
                threads.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + i % 5));
            --running;
            return i;
        });
    }
    EXPECT_EQ(runner.in_flight(), 30u);
    std::multiset<int> results;
    while (auto r = runner.next()) results.insert(*r);
    EXPECT_EQ(runner.in_flight(), 0u);
    ASSERT_EQ(results.size(), 30u);
    EXPECT_EQ(*results.begin(), 0);
    EXPECT_EQ(*results.rbegin(), 29);
    EXPECT_EQ(std::set<int>(results.begin(), results.end()).size(), 30u);
    EXPECT_EQ(most.load(), 3);
    EXPECT_LE(threads.size(), 3u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(TaskRunner, HandsResultsBackInCompletionOrderWithErrorsInTheirPlace) {
    // Task k finishes when gate k opens; the gates open in the order below.
    std::promise<void> gates[4];
    std::shared_future<void> waits[4];
    for (int k = 0; k < 4; ++k) waits[k] = gates[k].get_future().share();
    TaskRunner<std::string> runner(4);
    for (int k = 0; k < 4; ++k) {
        runner.submit([k, wait = waits[k]](std::stop_token) -> std::string {
            wait.wait();
            if (k == 1) throw Error("task 1 failed");
            return "task " + std::to_string(k);
        });
    }
    gates[2].set_value();
    EXPECT_EQ(runner.next(), "task 2");
    gates[1].set_value();
    try {
        runner.next();
        ADD_FAILURE() << "the task's error is the owner's";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "task 1 failed");
    }
    gates[3].set_value();
    EXPECT_EQ(runner.next(), "task 3");
    gates[0].set_value();
    EXPECT_EQ(runner.next(), "task 0");
    EXPECT_EQ(runner.next(), std::nullopt);
}

TEST(TaskRunner, DestructionStopsRunningTasksJoinsThemAndDropsTheQueued) {
    std::atomic<int> started{0}, saw_stop{0};
    {
        TaskRunner<int> runner(2);
        for (int i = 0; i < 5; ++i) {
            runner.submit([&](std::stop_token stop) {
                ++started;
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                cv.wait(lock, stop, [] { return false; });
                if (stop.stop_requested()) ++saw_stop;
                return 0;
            });
        }
        while (started.load() < 2) std::this_thread::sleep_for(1ms);
    }
    // Back from the destructor: both running tasks were stopped and have ended.
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(saw_stop.load(), 2);
}

// Measures how soon a stop ends the requests: runs alone (see the Timing
// suites in CMakeLists.txt).
TEST(TaskRunnerTiming, AStopCancelsRequestsInFlightPromptly) {
    test::IsolatedClientEnv iso;
    test::FakeRegistry reg;
    reg.on("GET", "/api/hang", test::Reply::never_answer());
    config::Config cfg;
    cfg.registry_url = reg.base_url();
    const auto client = client::DuvuClient::from_config(cfg);

    TaskRunner<Json> runner(5);
    for (int i = 0; i < 8; ++i) {
        runner.submit([client](std::stop_token stop) {
            client::DuvuClient c = client;
            c.set_stop_token(stop);
            return c.get("/api/hang");
        });
    }
    ASSERT_TRUE(reg.wait_for_requests(5, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reg.request_count(), 5u) << "five in flight, three waiting";

    const auto stopped_at = Clock::now();
    runner.request_stop();
    EXPECT_EQ(runner.in_flight(), 5u) << "the queued three are dropped";
    int cancelled = 0;
    while (true) {
        try {
            if (!runner.next()) break;
            ADD_FAILURE() << "a request that never got an answer succeeded";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "request cancelled");
            ++cancelled;
        }
    }
    EXPECT_EQ(cancelled, 5);
    EXPECT_LT(Clock::now() - stopped_at, 500ms);
    EXPECT_EQ(reg.request_count(), 5u);

    // Nothing starts after a stop.
    runner.submit([](std::stop_token) { return Json::object(); });
    EXPECT_EQ(runner.in_flight(), 0u);
    EXPECT_EQ(runner.next(), std::nullopt);
}

// A thread that cannot be started (a process limit) is no error: the tasks
// run on the threads there are, or in the submitting thread, and every
// result and error still comes back.
TEST(TaskRunner, RunsEveryTaskWhenNoThreadCanBeStarted) {
    const auto said = test::without_threads([] {
        TaskRunner<int> runner(4);
        for (int i = 0; i < 10; ++i)
            runner.submit([i](std::stop_token) {
                if (i == 7) throw Error("seven");
                return i;
            });
        int sum = 0, errors = 0;
        while (runner.in_flight() > 0) {
            try {
                if (auto v = runner.next()) sum += *v;
            } catch (const Error&) {
                ++errors;
            }
        }
        if (sum != 45 - 7 || errors != 1) return "sum " + std::to_string(sum) + ", errors " + std::to_string(errors);
        return std::string();
    });
    if (!said) GTEST_SKIP() << "a thread still starts under a process limit of one here";
    EXPECT_EQ(*said, "");
}

}  // namespace
}  // namespace vorl_duvu::core
