#pragma once
// The program run under strace, which the tests watch calls through and
// inject faults and signals with, and the programs they need from the
// system.
//
//   const auto strace = strace_program();
//   if (!strace) GTEST_SKIP() << "strace is not installed";
//   auto r = run_traced(t.cli, *strace, {"-o", log, "-e", "trace=renameat2"}, {"pkg", "install"});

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

}  // namespace vorl_duvu::test
