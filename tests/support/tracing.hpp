#pragma once
// The program run under strace, which the tests watch calls through and
// inject faults and signals with, and the programs they need from the
// system.
//
//   const auto strace = strace_program();
//   if (!strace) GTEST_SKIP() << "strace is not installed";
//   auto r = run_traced(t.cli, *strace, {"-o", log, "-e", "trace=renameat2"}, {"pkg", "install"});

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"

namespace vorl_duvu::test {

// `name` in the system's program folders, when it is installed there.
std::optional<std::filesystem::path> system_program(const char* name);
// system_program("strace")
std::optional<std::filesystem::path> strace_program();

// zuvu-zuzi with `args`, run by `strace` with `options` (after -qq) and the
// environment of `run` (its program replaced by strace).
RunResult run_traced(const CliRunner& cli, const std::filesystem::path& strace, const std::vector<std::string>& options,
                     const std::vector<std::string>& args, RunOptions run = {});

// The calls through which a run changes what a name shows, what is in a
// file, or what is flushed or locked, "write" last. Not openat, which
// mostly reads: a file it creates is locked, given its mode or written
// next, and a kill is tried there. pwrite64 writes the record of intent
// over its slot.
const std::vector<std::string>& disk_changing_calls();

// One call of a traced run: its name and its number among the calls of
// that name, as strace's `when=` counts them.
struct TracedCall {
    std::string name;
    int n = 0;
    // "renameat2 #3"
    std::string at() const;
};

// The calls in a log strace wrote of one thread (no -f), in the order made.
std::vector<TracedCall> traced_calls(const std::string& log);

// strace's options that end the run with a SIGKILL as it makes `call`, its
// log dropped.
std::vector<std::string> kill_at(const TracedCall& call);
// strace's options that make `call` fail with `error` ("EIO"), its log
// dropped.
std::vector<std::string> fail_at(const TracedCall& call, const std::string& error);

// Whether a table that kills or fails a run at its calls tries every one
// (ZUVU_TEST_EVERY_KILL=1) rather than the sample a test run affords.
bool every_kill();

// `budget` of `calls` spread evenly across the run, its first and last
// kept; all of them when they are no more, or when every call is tried.
std::vector<TracedCall> spread(const std::vector<TracedCall>& calls, std::size_t budget);

// The calls of a run a kill is tried at, in the run's order: every one when
// every call is tried. Else each call named in `always`, and the others
// spread to `budget`; of the writes, which are many and alike, only the
// first, the last and every eighth are among those spread, while that
// leaves enough to fill the budget.
std::vector<TracedCall> kill_positions(const std::vector<TracedCall>& calls, std::size_t budget,
                                       const std::vector<std::string>& always = {});

// The calls that change which names exist: where a kill most often leaves
// something half made.
const std::vector<std::string>& name_changing_calls();

}  // namespace vorl_duvu::test
