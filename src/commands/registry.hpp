#pragma once
// How a top-level command's implementation reaches the root grammar and the
// dispatcher without the root knowing every family's headers.
//
// The root owns the ordered list of the 28 top-level command names, their
// about texts and whether the registry client is built first. Each command's
// own file registers the rest: the arguments and verbs of its entry, and the
// function that reads the parsed values and runs. For example, in
// src/commands/secret.cpp:
//
//   namespace {
//   void declare(cli::Command& cmd) { cmd.verb_required().verb(cli::Command("set")...); }
//   void run(const cli::Matches& m, client::DuvuClient* client) { ... }
//   const bool registered = commands::register_command("secret", {declare, run});
//   }
//
// The executable links the library whole, so these registrations are kept.

#include <string_view>

namespace vorl_duvu::cli {
class Command;
class Matches;
}  // namespace vorl_duvu::cli
namespace vorl_duvu::client {
class DuvuClient;
}

namespace vorl_duvu::commands {

struct TopLevelImpl {
    // Adds the command's own arguments and verbs to its entry (name and
    // about text are already set by the root).
    void (*declare)(cli::Command& entry) = nullptr;
    // Reads the command's parsed values (`m` is the command's own level) and
    // runs it. `client` is the registry client when the root builds one first,
    // else null. Failures are thrown (vorl_duvu::Error) or end the process
    // through the output layer.
    void (*run)(const cli::Matches& m, client::DuvuClient* client) = nullptr;
};

// Registers `impl` under a top-level command name. Returns true so it can
// initialise a static. Registering one name twice is a programming error.
bool register_command(std::string_view name, TopLevelImpl impl);
// The implementation registered under `name`, or null.
const TopLevelImpl* find_command(std::string_view name);

}  // namespace vorl_duvu::commands
