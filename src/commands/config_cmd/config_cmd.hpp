#pragma once
// The `config` command: show and change the user's configuration file.
// No verb talks to the registry.

#include <string>
#include <variant>

#include "commands/forward.hpp"

namespace vorl_duvu::commands::config_cmd {

struct Show {
    static cli::Command grammar();
    static Show from_matches(const cli::Matches& verb);
};
struct SetRegistry {
    std::string url;
    static cli::Command grammar();
    static SetRegistry from_matches(const cli::Matches& verb);
};
struct SetToken {
    std::string token;
    static cli::Command grammar();
    static SetToken from_matches(const cli::Matches& verb);
};
struct SetInsecure {
    bool value = false;
    static cli::Command grammar();
    static SetInsecure from_matches(const cli::Matches& verb);
};
struct Path {
    static cli::Command grammar();
    static Path from_matches(const cli::Matches& verb);
};
using ConfigCommand = std::variant<Show, SetRegistry, SetToken, SetInsecure, Path>;

// Runs a verb; prints the result or throws Error.
void run(ConfigCommand command);
void show(const Show& verb);
void set_registry(const SetRegistry& verb);
void set_token(const SetToken& verb);
void set_insecure(const SetInsecure& verb);
// Neither reads nor needs the file, so it works when the file is broken.
void path(const Path& verb);

}  // namespace vorl_duvu::commands::config_cmd
