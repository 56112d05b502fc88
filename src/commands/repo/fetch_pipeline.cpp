#include "commands/repo/fetch_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "core/task_runner.hpp"

namespace vorl_duvu::commands::repo {

namespace {

// Bodies fetched, on their way to the writers.
class WriteQueue {
public:
    struct Item {
        std::size_t finished;  // its place among the fetches, in the order they ended
        std::size_t index;
        std::string bytes;
    };

    WriteQueue(std::size_t fetchers, std::size_t max_bytes) : fetchers_(fetchers), max_bytes_(max_bytes) {}

    // Waits for room; the item is dropped once the pipeline has ended. While
    // no writer runs (no thread could be started for one yet), the fetcher
    // writes the oldest body itself through `write` rather than wait for a
    // writer that may never come.
    template <class Write>
    void push(Item item, Write&& write) {
        std::unique_lock lock(mutex_);
        while (!ended_ && bytes_ != 0 && bytes_ + item.bytes.size() > max_bytes_) {
            if (writers_ == 0) {
                Item oldest = take_locked();
                lock.unlock();
                write(oldest);
                lock.lock();
                continue;
            }
            room_.wait(lock);
        }
        if (ended_) return;
        bytes_ += item.bytes.size();
        items_.push_back(std::move(item));
        ready_.notify_one();
    }

    // A writer begins taking bodies.
    void writer_started() {
        std::lock_guard lock(mutex_);
        ++writers_;
    }

    // The next item; none once every fetcher is done and the queue is empty,
    // or at once after `end`.
    std::optional<Item> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return ended_ || !items_.empty() || fetchers_ == 0; });
        if (ended_ || items_.empty()) return std::nullopt;
        return take_locked();
    }

    void fetcher_done() {
        std::lock_guard lock(mutex_);
        if (--fetchers_ == 0) ready_.notify_all();
    }

    // Releases every waiting thread for good: the pipeline is failing.
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        room_.notify_all();
        ready_.notify_all();
    }

private:
    Item take_locked() {
        Item item = std::move(items_.front());
        items_.pop_front();
        bytes_ -= item.bytes.size();
        // Every waiting fetcher: the one woken alone might hold a body still
        // too large, while a smaller one that fits now would go on waiting.
        room_.notify_all();
        return item;
    }

    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::deque<Item> items_;
    std::size_t bytes_ = 0;
    std::size_t fetchers_;
    std::size_t writers_ = 0;
    const std::size_t max_bytes_;
    bool ended_ = false;
};

}  // namespace

PipelineOutcome fetch_and_write(std::size_t count, const FetchOne& fetch, const WriteOne& write,
                                const PipelineLimits& limits) {
    if (count == 0) return {};
    // No more threads than items: a pull of one file starts one fetcher.
    const std::size_t fetchers = std::clamp<std::size_t>(limits.fetchers, 1, count);
    const std::size_t writers = std::clamp<std::size_t>(limits.writers, 1, count);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::atomic<std::uint64_t> written{0};
    std::mutex failed_mutex;
    std::vector<std::pair<std::size_t, std::size_t>> failed;  // (place among the fetches, index)
    auto fail = [&](std::size_t place, std::size_t index) {
        std::lock_guard lock(failed_mutex);
        failed.emplace_back(place, index);
    };

    auto write_item = [&](const WriteQueue::Item& item) {
        if (write(item.index, item.bytes))
            ++written;
        else
            fail(item.finished, item.index);
    };

    WriteQueue queue(fetchers, limits.max_queued);
    {
        // Room for every fetcher and writer at once: each loops until the
        // work is done. Fewer threads (none could be started) still end: the
        // fetchers, queued first, start first and write for themselves while
        // no writer runs, and a writer waits only for fetchers already
        // started.
        core::TaskRunner<bool> runner(fetchers + writers);
        // Declared after the runner, so that it runs first when a task's
        // failure unwinds this: no thread is left waiting on the queue while
        // the runner joins them.
        struct EndOnExit {
            WriteQueue& queue;
            ~EndOnExit() { queue.end(); }
        } end_on_exit{queue};
        for (std::size_t f = 0; f < fetchers; ++f)
            runner.submit([&](std::stop_token stop) {
                // However this fetcher ends, the writers stop waiting for it.
                struct DoneOnExit {
                    WriteQueue& queue;
                    ~DoneOnExit() { queue.fetcher_done(); }
                } done_on_exit{queue};
                for (std::size_t i; !stop.stop_requested() && (i = next++) < count;) {
                    std::optional<std::string> bytes = fetch(i, stop);
                    const std::size_t place = finished++;
                    if (bytes)
                        queue.push({place, i, std::move(*bytes)}, write_item);
                    else
                        fail(place, i);
                }
                return true;
            });
        for (std::size_t w = 0; w < writers; ++w)
            runner.submit([&](std::stop_token) {
                queue.writer_started();
                while (auto item = queue.pop()) write_item(*item);
                return true;
            });
        while (runner.next()) {
        }
    }
    std::sort(failed.begin(), failed.end());
    PipelineOutcome outcome{written.load(), {}};
    for (const auto& [place, index] : failed) outcome.failed.push_back(index);
    return outcome;
}

}  // namespace vorl_duvu::commands::repo
