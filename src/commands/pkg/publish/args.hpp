#pragma once
// The options of `pkg publish`: it always publishes the current directory.

#include <optional>
#include <string>

#include "commands/forward.hpp"

namespace vorl_duvu::commands::pkg::publish {

struct PublishArgs {
    std::optional<std::string> version{};
    std::optional<std::string> org{};
    std::optional<std::string> tag{};
    bool skip_lint = false;
    bool allow_fork = false;
    bool allow_secret = false;
    bool is_private = false;  // --private
    bool is_public = false;   // --public; the clash with --private is the verb's to refuse
    bool yes = false;         // accepted, never prompts
    bool include_media = false;

    // Adds the ten options and the "PublishArgs" group to `verb`.
    static void augment(cli::Command& verb);
    static PublishArgs from_matches(const cli::Matches& verb);
    bool operator==(const PublishArgs&) const = default;
};

}  // namespace vorl_duvu::commands::pkg::publish
