// `zuvu-zuzi pr`: the verb table, the dispatcher and the registration.

#include "commands/pr/pr.hpp"

#include "commands/verbs.hpp"

namespace vorl_duvu::commands::pr {

namespace {

// Ties the `pr` verbs to the command line: the table lists the record types, read_command uses it
// to build the record of the typed verb, and run() hands that record to the function for its type.
constexpr auto kVerbs =
    verb_table<PrCommand, Create, List, View, Comment, Merge, Close, Diff, Review, Revert, Ready, Reopen>();

// Kept for its initializer, which registers the family at program start.
const bool registered = register_family<kVerbs, run>("pr");

}  // namespace

PrCommand read_command(const cli::Matches& level) { return read_verb(level, kVerbs); }

void run(const client::DuvuClient& client, PrCommand command) {
    // std::visit needs a lambda for each alternative, so a verb added to PrCommand without one
    // here does not compile.
    std::visit(overloaded{
                   [&](const Create& verb) { create(client, verb); },
                   [&](const List& verb) { list(client, verb); },
                   [&](const View& verb) { view(client, verb); },
                   [&](const Comment& verb) { comment(client, verb); },
                   [&](const Merge& verb) { merge(client, verb); },
                   [&](const Close& verb) { close(client, verb); },
                   [&](const Diff& verb) { diff(client, verb); },
                   [&](const Review& verb) { review(client, verb); },
                   [&](const Revert& verb) { revert(client, verb); },
                   [&](const Ready& verb) { ready(client, verb); },
                   [&](const Reopen& verb) { reopen(client, verb); },
               },
               command);
}

}  // namespace vorl_duvu::commands::pr
