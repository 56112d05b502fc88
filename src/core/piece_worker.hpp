#pragma once
// Reads a stream's pieces on a thread of its own, so that the thread they
// arrive on (a download's) goes on receiving while they are read: the
// receiving thread copies each piece into a ring of a few large blocks and
// hands a block over once it is full; the worker reads it in place. Memory
// stays at the ring's size whatever the stream: the receiving thread waits
// only when every block is full.
//
//   core::PieceWorker inspect([&](std::string_view block) { inspection.feed(block); });
//   client.download_into(url, fd, [&](std::string_view piece) { inspect.feed(piece); });
//   inspect.finish();  // every byte read; throws what the reader threw
//
// The reader sees the stream's bytes in order, cut at other places than the
// pieces were. What the reader throws comes out of the `feed` that hands
// over the next block (the transfer stops) or of `finish`. A stream shorter than one block is read
// on the receiving thread, at `finish`, with no thread started; so is every
// block when no thread can be started (a process limit): slower, no error.
// The destructor drops what was not read and joins the worker, so the
// reader's captures need only outlive the worker: declare it after them.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace vorl_duvu::core {

class PieceWorker {
public:
    using Reader = std::function<void(std::string_view block)>;
    struct Ring {
        std::size_t blocks = 4;
        std::size_t block_bytes = 256 * 1024;
    };

    explicit PieceWorker(Reader reader);
    PieceWorker(Reader reader, Ring ring);
    ~PieceWorker();
    PieceWorker(const PieceWorker&) = delete;
    PieceWorker& operator=(const PieceWorker&) = delete;

    // Only the thread that constructed the worker calls these.
    void feed(std::string_view piece);
    // Once the stream ended: waits until every byte fed was read.
    void finish();

private:
    char* block(std::size_t index) { return ring_.get() + index * block_bytes_; }
    void hand_over();
    void work();
    void rethrow_failure();

    Reader reader_;
    const std::size_t blocks_;
    const std::size_t block_bytes_;
    std::unique_ptr<char[]> ring_;
    // The receiving thread's own: the block it fills and how far.
    std::size_t filling_ = 0;
    std::size_t filled_ = 0;
    bool inline_ = false;  // no worker: blocks are read as they are handed over

    std::mutex mutex_;
    std::condition_variable room_, ready_;
    // Under `mutex_`: the blocks handed over and not yet read (the first one
    // perhaps being read), oldest first from `first_`, and their lengths.
    std::size_t first_ = 0;
    std::size_t waiting_ = 0;
    std::vector<std::size_t> lengths_;
    bool ended_ = false;
    bool dropped_ = false;
    std::exception_ptr failure_;
    std::thread worker_;
};

}  // namespace vorl_duvu::core
