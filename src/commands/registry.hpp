#pragma once
// How a top-level command's implementation reaches the root grammar and the
// dispatcher without the root knowing every family's headers.
//
// The root owns the ordered list of the 28 top-level command names, their
// about texts and whether the registry client is built first. Each command's
// own file registers the rest: the arguments and verbs of its entry, and the
// adapter that reads the parsed values and runs. A command that talks to the
// registry takes the client form, every other the local form; the form must
// agree with the root's client-first column. For example, in
// src/commands/api.cpp:
//
//   namespace {
//   void declare(cli::Command& entry) { entry.arg(...); }
//   void run_parsed(const cli::Matches& m, const client::DuvuClient& client) {
//       run(client, m.text("method"), m.text("path"), m.get_text("body"));
//   }
//   const bool registered = register_command("api", declare, run_parsed);
//   }
//
// A family with a verb table registers through `register_family`
// (commands/verbs.hpp).
//
// The executable links the library whole, so these registrations are kept.

#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "commands/forward.hpp"

namespace vorl_duvu::commands {

// Adds the command's own arguments and verbs to its entry (name, about text
// and a required verb are already set by the root). Null: it declares nothing.
using Declare = void (*)(cli::Command& entry);
// Adapters: read the command's parsed values (`m` is the command's own level)
// and run it. Failures are thrown (vorl_duvu::Error) or end the process
// through the output layer.
using ClientRun = void (*)(const cli::Matches& m, const client::DuvuClient& client);
using LocalRun = void (*)(const cli::Matches& m);

struct TopLevelImpl {
    Declare declare = nullptr;
    std::variant<ClientRun, LocalRun> run;
};

// Registers an implementation under a top-level command name. Returns true so
// it can initialise a static. Registering one name twice is a programming
// error.
bool register_command(std::string_view name, Declare declare, ClientRun run);
bool register_command(std::string_view name, Declare declare, LocalRun run);
// The implementation registered under `name`, or null.
const TopLevelImpl* find_command(std::string_view name);
// Every registration, by name.
const std::map<std::string, TopLevelImpl, std::less<>>& registered_commands();

}  // namespace vorl_duvu::commands
