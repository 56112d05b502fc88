#pragma once
// The `config` command: show and change the user's configuration file.
// No verb talks to the registry.

#include <string>
#include <variant>

namespace vorl_duvu::cli {
class Command;
class Matches;
}  // namespace vorl_duvu::cli

namespace vorl_duvu::commands::config_cmd {

struct Show {};
struct SetRegistry {
    std::string url;
};
struct SetToken {
    std::string token;
};
struct SetInsecure {
    bool value = false;
};
struct Path {};
using ConfigCommand = std::variant<Show, SetRegistry, SetToken, SetInsecure, Path>;

void declare(cli::Command& entry);
ConfigCommand read(const cli::Matches& m);
// Runs a verb; prints the result or throws Error.
void run(const ConfigCommand& command);

}  // namespace vorl_duvu::commands::config_cmd
