#include "core/task_runner.hpp"

#include <algorithm>
#include <exception>

namespace vorl_duvu::core::detail {

WorkerPool::WorkerPool(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

WorkerPool::~WorkerPool() {
    request_stop();
    for (auto& worker : workers_) worker.join();
}

bool WorkerPool::post(Job job) {
    Job here;
    {
        std::lock_guard lock(mutex_);
        if (stop_.stop_requested()) return false;
        queue_.push_back(std::move(job));
        // A worker for every job that no idle worker will take, up to the limit.
        if (queue_.size() > idle_ && workers_.size() < limit_) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::exception&) {  // std::system_error, std::bad_alloc
                // No thread to be had (a process limit, no memory): the
                // workers already running take the job in turn; with none,
                // it runs here and now.
                if (workers_.empty()) {
                    here = std::move(queue_.back());
                    queue_.pop_back();
                }
            }
        }
    }
    if (here) {
        here(stop_.get_token());
        return true;
    }
    wake_.notify_one();
    return true;
}

std::size_t WorkerPool::request_stop() {
    // Outside the lock: the stop wakes the workers' waits, which take it.
    stop_.request_stop();
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }
    return dropped.size();
}

void WorkerPool::work() {
    const std::stop_token stop = stop_.get_token();
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            const bool got = wake_.wait(lock, stop, [&] { return !queue_.empty(); });
            --idle_;
            if (!got || stop.stop_requested()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job(stop);
    }
}

}  // namespace vorl_duvu::core::detail
