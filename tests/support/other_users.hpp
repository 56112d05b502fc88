#pragma once
// Running the program as another user (root with setpriv only). The built
// program may lie where no one else can reach it (a project under /root,
// mode 0700): the other user runs a second name or a copy of it in a
// folder of its own that everyone may pass through.
//
//   if (!can_act_as_others()) GTEST_SKIP() << "acting as another user needs root and setpriv";
//   const auto r = run_as(cli, {.uid = 65533, .gid = 65533, .groups = {65534}, .umask = "002"},
//                         {"pkg", "install", "acme/tool", "--json"});

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/cli_runner.hpp"

namespace vorl_duvu::test {

inline constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Root, and setpriv is there.
bool can_act_as_others();

// The program under test at a path every user reaches, made once per test
// process and removed when it ends.
const std::filesystem::path& program_others_reach();

// Who a run is.
struct OtherUser {
    uid_t uid = 65534;
    gid_t gid = 65534;
    // Supplementary groups; none: cleared.
    std::vector<gid_t> groups{};
    // Run under this umask (through /bin/sh) when given.
    std::optional<std::string> umask{};
};

// setpriv's arguments (setpriv itself excluded) that run what follows them
// as `user`.
std::vector<std::string> setpriv_as(const OtherUser& user);

// The program (program_others_reach) run with `args` as `user`.
RunResult run_as(const CliRunner& cli, const OtherUser& user, const std::vector<std::string>& args,
                 RunOptions options = {});

}  // namespace vorl_duvu::test
