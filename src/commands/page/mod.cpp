// `zuvu-zuzi page`: the verb table, the dispatcher and the registration.

#include "commands/page/page.hpp"

#include "commands/verbs.hpp"

namespace vorl_duvu::commands::page {

namespace {

// Lists the same records in the same order as PageCommand. A new verb needs its record, an
// alternative in the variant, an entry here and a handler in run().
constexpr auto kVerbs = verb_table<PageCommand, Delete, Undelete, Create, Edit, Author, Hero, Share, Shares, Visibility,
                                   Sensitive, Star, Stars, Highfive, Stats, Health, Trending, Attach, Render>();

// The constant exists for its initializer: the call enters the family under the name "page"
// together with its table and dispatcher, and nothing in this file reads the result.
const bool registered = register_family<kVerbs, run>("page");

}  // namespace

// Uses the same table that was registered, so the verbs offered and the verbs read cannot drift
// apart.
PageCommand read_command(const cli::Matches& level) { return read_verb(level, kVerbs); }

// std::visit needs a handler for each alternative, so a record added to the variant without a
// lambda here fails to compile. Stars carries no fields, so its function gets the client alone.
void run(const client::DuvuClient& client, PageCommand command) {
    std::visit(overloaded{
                   [&](const Delete& verb) { delete_page(client, verb); },
                   [&](const Undelete& verb) { undelete(client, verb); },
                   [&](const Create& verb) { create(client, verb); },
                   [&](const Edit& verb) { edit(client, verb); },
                   [&](const Author& verb) { author(client, verb); },
                   [&](const Hero& verb) { hero(client, verb); },
                   [&](const Share& verb) { share(client, verb); },
                   [&](const Shares& verb) { shares(client, verb); },
                   [&](const Visibility& verb) { visibility(client, verb); },
                   [&](const Sensitive& verb) { sensitive(client, verb); },
                   [&](const Star& verb) { star(client, verb); },
                   [&](const Stars&) { stars(client); },
                   [&](const Highfive& verb) { highfive(client, verb); },
                   [&](const Stats& verb) { stats(client, verb); },
                   [&](const Health& verb) { health(client, verb); },
                   [&](const Trending& verb) { trending(client, verb); },
                   [&](const Attach& verb) { attach(client, verb); },
                   [&](const Render& verb) { render(client, verb); },
               },
               std::move(command));
}

}  // namespace vorl_duvu::commands::page
