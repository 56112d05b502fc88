// `zuvu-zuzi shortcut`: the verb table, the dispatcher and the registration.

#include "commands/shortcut/shortcut.hpp"

#include "commands/verbs.hpp"

namespace vorl_duvu::commands::shortcut {

namespace {

// Builds the table from the verb types themselves; a verb added to the variant has to be listed
// here too.
constexpr auto kVerbs = verb_table<ShortcutCommand, Claim, Resolve, List, Release>();

const bool registered = register_family<kVerbs, run>("shortcut");

}  // namespace

void run(const client::DuvuClient& client, ShortcutCommand command) {
    // The visit needs a handler for every alternative, so a verb added to the variant without a
    // lambda here does not compile.
    std::visit(overloaded{
                   [&](const Claim& verb) { claim(client, verb); },
                   [&](const Resolve& verb) { resolve(client, verb); },
                   [&](const List& verb) { list(client, verb); },
                   [&](const Release& verb) { release(client, verb); },
               },
               command);
}

}  // namespace vorl_duvu::commands::shortcut
