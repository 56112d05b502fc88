// `zuvu-zuzi library`: the verb table, the dispatcher and the registration.

#include "commands/library/library.hpp"
#include "commands/verbs.hpp"

namespace vorl_duvu::commands::library {

namespace {

// Both the registration and read_command use this one table, so the grammar and the reader cannot
// drift apart. A new verb needs its type here and a handler in run.
constexpr auto kVerbs = verb_table<LibraryCommand, List, Create, Show, Add, Remove, Set, Activate, Duplicate, Delete,
                                   Availability, Install, Export>();

// The value is only a vehicle: initializing this namespace-scope constant makes the call, so the
// family registers itself without being named by the dispatcher.
const bool registered = register_family<kVerbs, run>("library");

}  // namespace

LibraryCommand read_command(const cli::Matches& level) { return read_verb(level, kVerbs); }

// The visitor has one lambda per verb type and no generic fallback. Two handlers carry a
// `_library` suffix because `delete` and `export` are C++ keywords.
void run(const client::DuvuClient& client, LibraryCommand command) {
    std::visit(overloaded{
                   [&](const List& verb) { list(client, verb); },
                   [&](const Create& verb) { create(client, verb); },
                   [&](const Show& verb) { show(client, verb); },
                   [&](const Add& verb) { add(client, verb); },
                   [&](const Remove& verb) { remove(client, verb); },
                   [&](const Set& verb) { set(client, verb); },
                   [&](const Activate& verb) { activate(client, verb); },
                   [&](const Duplicate& verb) { duplicate(client, verb); },
                   [&](const Delete& verb) { delete_library(client, verb); },
                   [&](const Availability& verb) { availability(client, verb); },
                   [&](const Install& verb) { install(client, verb); },
                   [&](const Export& verb) { export_library(client, verb); },
               },
               command);
}

}  // namespace vorl_duvu::commands::library
