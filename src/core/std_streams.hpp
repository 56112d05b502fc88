#pragma once
// Writes to standard output and standard error that keep their failures.
//
// A result that could not be written is a failed command, but the failure
// cannot travel in the output that failed: each write remembers the first
// failure of its stream (its OS error number), and the end of the process
// (exit_process) turns that into status 1 and one line on standard error.
// A write into a closed pipe is not a failure: with SIGPIPE at its default
// the process ends at it, and where the signal is blocked the EPIPE it
// returns instead stays as quiet.

#include <cstdio>
#include <string_view>

namespace vorl_duvu::core::std_streams {

// Writes all of `text` to `stream` and flushes it. A failure on stdout or
// stderr is remembered, never thrown; other streams are written unchecked.
void write(std::FILE* stream, std::string_view text);
// The same with a line feed after `text`.
void write_line(std::FILE* stream, std::string_view text);

// Sends std::cout and std::cerr through the same remembering writes (once, at
// start-up), so the lines written with `<<` count as well.
void route_iostreams();

// How writing went, after flushing both streams: per stream 0 when every write
// succeeded (or failed only at a closed pipe), else the OS error number of the
// first failure, or -1 when a write failed out of our sight.
struct Outcome {
    int out = 0;
    int err = 0;
};
Outcome settle();

}  // namespace vorl_duvu::core::std_streams
