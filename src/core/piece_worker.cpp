#include "core/piece_worker.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace vorl_duvu::core {

PieceWorker::PieceWorker(Reader reader) : PieceWorker(std::move(reader), Ring{}) {}

PieceWorker::PieceWorker(Reader reader, Ring ring)
    : reader_(std::move(reader)),
      blocks_(std::max<std::size_t>(ring.blocks, 2)),
      block_bytes_(std::max<std::size_t>(ring.block_bytes, 1)),
      // Untouched until written: a small stream costs the pages it fills.
      ring_(std::make_unique_for_overwrite<char[]>(blocks_ * block_bytes_)),
      lengths_(blocks_, 0) {}

PieceWorker::~PieceWorker() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        dropped_ = true;
    }
    ready_.notify_one();
    worker_.join();
}

void PieceWorker::feed(std::string_view piece) {
    while (!piece.empty()) {
        const std::size_t take = std::min(piece.size(), block_bytes_ - filled_);
        std::memcpy(block(filling_) + filled_, piece.data(), take);
        filled_ += take;
        piece.remove_prefix(take);
        if (filled_ == block_bytes_) hand_over();
    }
}

void PieceWorker::finish() {
    // One block that was never full: read here, no thread for it.
    if (!worker_.joinable() && !inline_) {
        if (filled_ > 0) reader_(std::string_view(block(filling_), filled_));
        filled_ = 0;
        return;
    }
    if (filled_ > 0) hand_over();
    if (inline_) return;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    ready_.notify_one();
    worker_.join();
    rethrow_failure();
}

void PieceWorker::hand_over() {
    const std::string_view full(block(filling_), filled_);
    filled_ = 0;
    if (!worker_.joinable() && !inline_) {
        try {
            worker_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to be had: read on this one.
            inline_ = true;
        }
    }
    if (inline_) return reader_(full);
    std::unique_lock lock(mutex_);
    lengths_[filling_] = full.size();
    ++waiting_;
    // The next block to fill is one the worker is done with.
    room_.wait(lock, [&] { return waiting_ < blocks_ || failure_; });
    filling_ = (first_ + waiting_) % blocks_;
    const bool failed = failure_ != nullptr;
    lock.unlock();
    ready_.notify_one();
    if (failed) rethrow_failure();
}

void PieceWorker::work() {
    for (;;) {
        std::string_view next;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return waiting_ > 0 || ended_ || dropped_; });
            if (dropped_ || waiting_ == 0) return;
            next = std::string_view(block(first_), lengths_[first_]);
        }
        // Read in place: the block stays counted as waiting, so the
        // receiving thread fills none but the others meanwhile.
        try {
            reader_(next);
        } catch (...) {  // a thread's boundary: handed to the receiving thread
            std::lock_guard lock(mutex_);
            failure_ = std::current_exception();
            room_.notify_one();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            first_ = (first_ + 1) % blocks_;
            --waiting_;
        }
        room_.notify_one();
    }
}

void PieceWorker::rethrow_failure() {
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        failure = failure_;
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vorl_duvu::core
