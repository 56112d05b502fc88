#pragma once
// The arguments `pkg install` and `pkg add` share, and the install options
// the pipeline reads, resolved from them and the environment switches.

#include <optional>
#include <string>
#include <vector>

#include "commands/forward.hpp"

namespace vorl_duvu::commands::pkg::install {

struct InstallArgs {
    std::vector<std::string> refs{};
    std::optional<std::string> org{};
    bool dev = false;
    bool allow_unsigned = false;
    bool allow_sudo = false;
    bool ignore_scripts = false;
    std::optional<std::string> platform{};

    // Adds the group's arguments to `verb`, in field order.
    static void augment(cli::Command& verb);
    static InstallArgs from_matches(const cli::Matches& verb);
    bool operator==(const InstallArgs&) const = default;
};

struct Opts {
    std::optional<std::string> org;
    std::optional<std::string> platform;  // absent: the pipeline's default platform
    bool dev = false;
    bool allow_unsigned = false;
    bool allow_sudo = false;
    bool ignore_scripts = false;

    // A switch is on when its flag is given or, only then read, its
    // environment variable holds exactly "1".
    static Opts from_args(const InstallArgs& args);
};

}  // namespace vorl_duvu::commands::pkg::install
