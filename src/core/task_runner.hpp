#pragma once
// A small bounded runner for work that waits on the network: at most `limit`
// tasks run at once, each on a worker thread of the runner, and their results
// come back to the thread that owns the runner in the order the tasks finish.
//
//   core::TaskRunner<Listing> runner(5);
//   while (runner.in_flight() < 5 && !stack.empty())
//       runner.submit([client, dir = pop(stack)](std::stop_token stop) {
//           client::DuvuClient c = client;  // a copy of its own, tied to the stop
//           c.set_stop_token(stop);
//           return Listing{dir, c.send_raw("GET", route(dir))};
//       });
//   while (auto listing = runner.next()) { ... }  // rethrows what a task threw
//
// Tasks get the runner's stop token. `request_stop` and the destructor ask
// every running task to stop and drop the tasks not yet started; the
// destructor then waits for the running ones to end (a task that ignores its
// token delays it). Tasks return values or throw; they never print, prompt or
// end the process: the owning thread decides what a result means. Only the
// owning thread calls the runner's members. When no thread can be started
// (a process limit), `submit` runs the task itself: tasks must not wait for
// one another unless all were submitted before any that waits (the queue
// starts them in order).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorl_duvu::core {

namespace detail {

// The worker threads and the queue of jobs not yet started. Workers are
// started as jobs need them, never more than the limit. A worker that cannot
// be started is no error: the running ones take the job in turn, or, with
// none running, `post` runs it itself before it returns.
class WorkerPool {
public:
    using Job = std::move_only_function<void(std::stop_token)>;  // must not throw

    explicit WorkerPool(std::size_t limit);
    ~WorkerPool();  // stops, then joins every worker
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`; false (and the job is dropped) once stopped.
    bool post(Job job);
    // Asks running jobs to stop and drops the queued ones; how many were dropped.
    std::size_t request_stop();
    std::size_t limit() const { return limit_; }

private:
    void work();

    const std::size_t limit_;
    std::stop_source stop_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Job> queue_;
    std::size_t idle_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace detail

template <class R>
class TaskRunner {
    static_assert(!std::is_void_v<R> && !std::is_reference_v<R>, "a task returns a value");

public:
    // `limit` of at least 1.
    explicit TaskRunner(std::size_t limit) : pool_(limit) {}
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Starts `task(stop_token)` as soon as fewer than `limit` tasks run.
    // After a stop the task is dropped and never runs.
    template <class F>
    void submit(F task) {
        static_assert(std::is_invocable_r_v<R, F&, std::stop_token>, "a task is R(std::stop_token)");
        bool queued = pool_.post([this, task = std::move(task)](std::stop_token stop) mutable {
            Done done;
            try {
                done.value.emplace(task(std::move(stop)));
            } catch (...) {  // a thread boundary: the owner gets it from next()
                done.error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                done_.push_back(std::move(done));
            }
            finished_.notify_one();
        });
        if (queued) ++in_flight_;
    }

    // The result of the next task to finish, in completion order; rethrows
    // the exception a task ended with. Absent when no task is left (after a
    // stop: once the tasks that were running have been handed back).
    std::optional<R> next() {
        if (in_flight_ == 0) return std::nullopt;
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return !done_.empty(); });
        Done done = std::move(done_.front());
        done_.pop_front();
        lock.unlock();
        --in_flight_;
        if (done.error) std::rethrow_exception(done.error);
        return std::move(done.value);
    }

    // Tasks submitted and not yet handed back by `next`, queued ones included.
    std::size_t in_flight() const { return in_flight_; }
    std::size_t limit() const { return pool_.limit(); }

    void request_stop() { in_flight_ -= pool_.request_stop(); }

private:
    struct Done {
        std::optional<R> value;
        std::exception_ptr error;
    };

    std::size_t in_flight_ = 0;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::deque<Done> done_;
    // Last, so that it is destroyed first: the workers are joined before the
    // results they write to go away.
    detail::WorkerPool pool_;
};

}  // namespace vorl_duvu::core
