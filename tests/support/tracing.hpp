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

}  // namespace vorl_duvu::test
