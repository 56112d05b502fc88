// The pull's fetch pipeline: every body written once whatever its size
// against the backlog's bound, the bound itself, failures in the order the
// fetches ended, and a throw from either side that must come out of the call
// instead of leaving a thread waiting.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commands/repo/fetch_pipeline.hpp"
#include "support/without_threads.hpp"

namespace vorl_duvu::commands::repo {
namespace {

using namespace std::chrono_literals;

// Runs `f` on a thread of its own. A pipeline that never returns ends the
// whole run at once with a message: a hung test would otherwise stall the
// suite until its time limit, and `f` holds references into the test.
template <class F>
void returns_within(std::chrono::seconds limit, F f) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, f = std::move(f)]() mutable {
        try {
            f();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();
    if (finished.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "fetch_and_write still waiting after %llds: a thread was left waiting\n",
                     static_cast<long long>(limit.count()));
        std::_Exit(1);
    }
    finished.get();
}

// The most of something seen at once.
struct Peak {
    std::atomic<std::int64_t> now{0}, most{0};
    void add(std::int64_t n) {
        const std::int64_t v = now += n;
        for (std::int64_t m = most; v > m && !most.compare_exchange_weak(m, v);) {
        }
    }
};

TEST(FetchPipeline, EveryBodyIsWrittenOnceAndTheBacklogStaysBounded) {
    // Sizes around a bound of 16 bytes: empty, under, at, just over and far
    // over it. Writes are slower than fetches, so the backlog fills.
    const std::vector<std::size_t> sizes = {0, 40, 3, 16, 17, 1, 64, 5, 0, 15};
    const std::size_t count = 20 * sizes.size();
    auto body = [&](std::size_t i) { return std::string(sizes[i % sizes.size()], static_cast<char>('a' + i % 26)); };
    std::mutex mutex;
    std::map<std::size_t, std::string> written;
    Peak fetching, held;
    const PipelineOutcome out = [&] {
        PipelineOutcome o;
        returns_within(30s, [&] {
            o = fetch_and_write(
                count,
                [&](std::size_t i, const std::stop_token&) -> std::optional<std::string> {
                    fetching.add(1);
                    std::this_thread::sleep_for(1ms);
                    fetching.add(-1);
                    held.add(static_cast<std::int64_t>(body(i).size()));
                    return body(i);
                },
                [&](std::size_t i, std::string_view bytes) {
                    std::this_thread::sleep_for(3ms);
                    held.add(-static_cast<std::int64_t>(bytes.size()));
                    std::lock_guard lock(mutex);
                    return written.emplace(i, std::string(bytes)).second;
                },
                {.fetchers = 5, .writers = 2, .max_queued = 16});
        });
        return o;
    }();
    EXPECT_EQ(out.written, count);
    EXPECT_TRUE(out.failed.empty());
    ASSERT_EQ(written.size(), count);
    for (const auto& [i, bytes] : written) EXPECT_EQ(bytes, body(i)) << i;
    EXPECT_LE(fetching.most.load(), 5);
    EXPECT_GT(fetching.most.load(), 1);
    // Fetched and not yet written: the backlog (the bound, or one body past
    // it), plus one body in each fetcher waiting for room and each writer.
    // Without the bound the slow writers would leave most of the bodies held.
    EXPECT_LE(held.most.load(), 64 + (5 + 2) * 64);
}

TEST(FetchPipeline, FailuresComeInTheOrderTheirFetchesEnded) {
    // Item 1 is fetched first and its write fails last, item 2's fetch fails
    // soon after, item 0's fetch fails at the end: a write failure takes the
    // place of its fetch, not of the write.
    const PipelineOutcome out = fetch_and_write(
        6,
        [](std::size_t i, const std::stop_token&) -> std::optional<std::string> {
            if (i == 0) std::this_thread::sleep_for(600ms);
            if (i == 2) std::this_thread::sleep_for(100ms);
            if (i == 0 || i == 2) return std::nullopt;
            return "body";
        },
        [](std::size_t i, std::string_view) {
            if (i != 1) return true;
            std::this_thread::sleep_for(300ms);
            return false;
        });
    EXPECT_EQ(out.failed, (std::vector<std::size_t>{1, 2, 0}));
    EXPECT_EQ(out.written, 3u);
}

TEST(FetchPipeline, NothingToFetchCallsNothing) {
    std::atomic<int> calls{0};
    const PipelineOutcome out = fetch_and_write(
        0,
        [&](std::size_t, const std::stop_token&) -> std::optional<std::string> {
            ++calls;
            return "x";
        },
        [&](std::size_t, std::string_view) {
            ++calls;
            return true;
        });
    EXPECT_EQ(out.written, 0u);
    EXPECT_TRUE(out.failed.empty());
    EXPECT_EQ(calls.load(), 0);
}

TEST(FetchPipeline, AThrowComesOutAndLeavesNoThreadWaiting) {
    // The backlog holds one byte and writes are slow, so when the throw
    // comes, fetchers wait for room and writers for bodies. Item 0's fetch
    // answers only when stopped, like a request waiting for the network. A
    // non-standard exception stands for the program's exit request.
    enum class Where { fetch, write };
    struct Case {
        const char* name;
        Where where;
        std::size_t at;
        bool standard;
    };
    const std::vector<Case> cases = {
        {"a fetch throws", Where::fetch, 9, true},
        {"a write throws", Where::write, 4, true},
        {"a fetch throws something else", Where::fetch, 12, false},
        {"a write throws something else", Where::write, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto raise = [&] {
            if (c.standard) throw std::runtime_error("boom");
            throw 42;
        };
        std::atomic<bool> stopped{false};
        returns_within(30s, [&] {
            bool thrown = false;
            try {
                fetch_and_write(
                    40,
                    [&](std::size_t i, const std::stop_token& stop) -> std::optional<std::string> {
                        if (i == 0) {
                            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                            stopped = true;
                            return std::nullopt;
                        }
                        if (c.where == Where::fetch && i == c.at) raise();
                        return std::string(8, 'x');
                    },
                    [&](std::size_t i, std::string_view) {
                        std::this_thread::sleep_for(10ms);
                        if (c.where == Where::write && i == c.at) raise();
                        return true;
                    },
                    {.fetchers = 5, .writers = 2, .max_queued = 1});
            } catch (const std::runtime_error& e) {
                thrown = c.standard && std::string(e.what()) == "boom";
            } catch (int) {
                thrown = !c.standard;
            }
            EXPECT_TRUE(thrown);
        });
        EXPECT_TRUE(stopped.load());
    }
}

// Where no thread can be started, the fetchers run in turn and write the
// bodies themselves while no writer runs: a fetcher never waits for room a
// writer that is not there would make.
TEST(FetchPipeline, EveryBodyIsWrittenWhenNoThreadCanBeStarted) {
    const auto said = test::without_threads([] {
        const std::size_t count = 40;
        std::map<std::size_t, std::string> written;
        const PipelineOutcome out = fetch_and_write(
            count,
            [](std::size_t i, const std::stop_token&) -> std::optional<std::string> {
                if (i == 5) return std::nullopt;
                return std::string(10 + i, 'x');
            },
            [&](std::size_t i, std::string_view bytes) { return written.emplace(i, std::string(bytes)).second; },
            {.fetchers = 5, .writers = 2, .max_queued = 16});
        if (out.written != count - 1 || written.size() != count - 1 || out.failed != std::vector<std::size_t>{5})
            return "written " + std::to_string(out.written) + " of " + std::to_string(count);
        for (const auto& [i, bytes] : written)
            if (bytes != std::string(10 + i, 'x')) return "item " + std::to_string(i) + " written wrong";
        return std::string();
    });
    if (!said) GTEST_SKIP() << "a thread still starts under a process limit of one here";
    EXPECT_EQ(*said, "");
}

}  // namespace
}  // namespace vorl_duvu::commands::repo
