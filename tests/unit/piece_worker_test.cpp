// The worker that reads a stream's pieces off the receiving thread: every
// byte in order, memory held at the ring, the reader's failure stopping the
// feed, and no thread outliving it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/piece_worker.hpp"
#include "support/without_threads.hpp"

namespace vorl_duvu::core {
namespace {

using namespace std::chrono_literals;

constexpr PieceWorker::Ring kSmall{.blocks = 3, .block_bytes = 7};

// `size` bytes that differ from block to block and from place to place.
std::string stream_of(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

TEST(PieceWorker, ReadsEveryByteInOrderWhateverThePieces) {
    const struct {
        const char* name;
        std::vector<std::size_t> pieces;
        bool on_a_worker;  // the stream is longer than a block
    } rows[] = {
        {"nothing", {}, false},
        {"empty pieces", {0, 0}, false},
        {"less than a block", {2, 4}, false},
        {"one block exactly", {7}, true},
        {"byte by byte past the ring", std::vector<std::size_t>(50, 1), true},
        {"one piece of many blocks", {100}, true},
        {"pieces across blocks", {3, 0, 9, 14, 1, 6, 30}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t total = 0;
        for (auto n : row.pieces) total += n;
        const std::string stream = stream_of(total);
        std::string read;
        bool elsewhere = false, too_long = false;
        const auto feeder = std::this_thread::get_id();
        {
            PieceWorker worker(
                [&](std::string_view block) {
                    read += block;
                    too_long |= block.size() > kSmall.block_bytes || block.empty();
                    elsewhere |= std::this_thread::get_id() != feeder;
                },
                kSmall);
            std::size_t at = 0;
            for (auto n : row.pieces) {
                worker.feed(std::string_view(stream).substr(at, n));
                at += n;
            }
            worker.finish();
            // Read whole once `finish` returned, not once the worker ended.
            EXPECT_EQ(read, stream);
        }
        EXPECT_FALSE(too_long);
        EXPECT_EQ(elsewhere, row.on_a_worker);
    }
}

// The reader held up: the feed runs ahead by the ring and no further, then
// waits, and every byte still arrives once the reader goes on.
TEST(PieceWorker, AFeedAheadOfTheReaderWaitsAtTheRing) {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::string read;
    PieceWorker worker(
        [&](std::string_view block) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return go; });
            read += block;
        },
        kSmall);
    const std::string stream = stream_of(10 * kSmall.block_bytes);
    std::atomic<std::size_t> fed{0};
    std::thread feeding([&] {
        for (std::size_t at = 0; at < stream.size(); at += kSmall.block_bytes) {
            worker.feed(std::string_view(stream).substr(at, kSmall.block_bytes));
            ++fed;
        }
    });
    std::this_thread::sleep_for(100ms);
    // One block being read, the rest of the ring waiting, the next one
    // filled and held: nothing more is copied.
    EXPECT_LE(fed.load(), kSmall.blocks);
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    feeding.join();
    // `finish` from the thread that fed: it is the one allowed to.
    EXPECT_EQ(fed.load(), 10u);
    worker.finish();
    EXPECT_EQ(read, stream);
}

// What the reader throws stops the feed within the ring, comes out as it
// was thrown, and nothing is read after it.
TEST(PieceWorker, TheReadersFailureStopsTheFeed) {
    const struct {
        const char* name;
        std::size_t fail_at_block;
        std::size_t stream_blocks;
        bool from_finish;  // the stream ends before the feed could see it
    } rows[] = {
        {"first block of a long stream", 0, 40, false},
        {"later block of a long stream", 5, 40, false},
        {"the last block", 1, 2, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t calls = 0, after_failure = 0;
        bool failed = false;
        std::size_t fed = 0;
        std::optional<std::string> thrown;
        {
            PieceWorker worker(
                [&](std::string_view) {
                    if (failed) ++after_failure;
                    if (calls++ == row.fail_at_block) {
                        failed = true;
                        throw Error("refused");
                    }
                },
                kSmall);
            const std::string block(kSmall.block_bytes, 'x');
            try {
                for (; fed < row.stream_blocks; ++fed) worker.feed(block);
                worker.finish();
            } catch (const Error& e) {
                thrown = e.what();
            }
        }
        EXPECT_EQ(thrown, "refused");
        EXPECT_EQ(after_failure, 0u);
        if (row.from_finish) {
            EXPECT_EQ(fed, row.stream_blocks);
        } else {
            // The failing block, the ring behind it and the block being
            // filled when the feed looked.
            EXPECT_LE(fed, row.fail_at_block + kSmall.blocks + 2);
        }
    }
}

// A feed that stops half-way (a transfer broken or cancelled) drops what was
// not read: the destructor waits for the block being read and ends the
// worker, so nothing the reader holds is touched after.
TEST(PieceWorker, DestroyedMidStreamTheWorkerEndsBeforeWhatItReads) {
    for (const bool reader_busy : {false, true}) {
        SCOPED_TRACE(reader_busy ? "while a block is being read" : "while the worker waits");
        auto reads = std::make_unique<std::atomic<int>>(0);
        std::atomic<bool> inside{false};
        try {
            PieceWorker worker(
                [&, counter = reads.get()](std::string_view) {
                    inside = true;
                    if (reader_busy) std::this_thread::sleep_for(50ms);
                    ++*counter;
                },
                kSmall);
            worker.feed(std::string(2 * kSmall.block_bytes, 'x'));
            while (!inside) std::this_thread::sleep_for(1ms);
            throw Error("transfer broken");
        } catch (const Error&) {
        }
        const int seen = reads->load();
        EXPECT_GE(seen, 1);
        EXPECT_LE(seen, 2);
        // Freed: a worker still running would write here (ASan tells).
        reads.reset();
        std::this_thread::sleep_for(60ms);
    }
}

// No thread to be had (a process limit): the blocks are read on the feeding
// thread as they fill, and a failure still comes out of the feed.
TEST(PieceWorker, ReadsOnTheFeedingThreadWhenNoThreadCanBeStarted) {
    const auto said = test::without_threads([] {
        const std::string stream = stream_of(10 * kSmall.block_bytes + 3);
        std::string read;
        const auto feeder = std::this_thread::get_id();
        bool elsewhere = false;
        {
            PieceWorker worker(
                [&](std::string_view block) {
                    read += block;
                    elsewhere |= std::this_thread::get_id() != feeder;
                },
                kSmall);
            for (std::size_t at = 0; at < stream.size(); at += 5) worker.feed(std::string_view(stream).substr(at, 5));
            worker.finish();
        }
        if (read != stream) return std::string("the bytes read differ from those fed");
        if (elsewhere) return std::string("read on another thread");
        PieceWorker failing([](std::string_view) { throw Error("refused"); }, kSmall);
        try {
            failing.feed(stream);
        } catch (const Error& e) {
            return std::string(e.what()) == "refused" ? std::string() : std::string("thrown: ") + e.what();
        }
        return std::string("the failure did not stop the feed");
    });
    if (!said) GTEST_SKIP() << "a thread still starts under a process limit of one here";
    EXPECT_EQ(*said, "");
}

}  // namespace
}  // namespace vorl_duvu::core
