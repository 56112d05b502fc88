// `zuvu-zuzi discover`: the verb table, the dispatcher and the registration.

#include "commands/discover/discover.hpp"

#include "commands/verbs.hpp"

namespace vorl_duvu::commands::discover {

namespace {

// Must be constexpr, since register_family takes the table as a template argument.
constexpr auto kVerbs = verb_table<DiscoverCommand, Search, List, Popular, Stale, Find, Preview, Triggers>();

// Initialising this constant performs the registration as a side effect.
const bool registered = register_family<kVerbs, run>("discover");

}  // namespace

DiscoverCommand read_command(const cli::Matches& level) { return read_verb(level, kVerbs); }

// Each alternative has its own lambda and there is no catch-all, so a verb added to
// DiscoverCommand without a line here fails to compile instead of being dropped silently.
void run(const client::DuvuClient& client, DiscoverCommand command) {
    std::visit(overloaded{
                   [&](const Search& verb) { search(client, verb); },
                   [&](const List& verb) { list(client, verb); },
                   [&](const Popular& verb) { popular(client, verb); },
                   [&](const Stale& verb) { stale(client, verb); },
                   [&](const Find& verb) { find(client, verb); },
                   [&](const Preview& verb) { preview(client, verb); },
                   [&](const Triggers& verb) { triggers(client, verb); },
               },
               std::move(command));
}

}  // namespace vorl_duvu::commands::discover
