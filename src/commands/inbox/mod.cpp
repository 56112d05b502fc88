// `zuvu-zuzi inbox`: the verb table, the dispatcher and the registration.

#include "commands/inbox/inbox.hpp"

#include "cli/parser.hpp"
#include "commands/registry.hpp"
#include "commands/verbs.hpp"

namespace vorl_duvu::commands::inbox {

namespace {

constexpr auto kVerbs = verb_table<InboxCommand, Read>();

void declare(cli::Command& entry) {
    // The listing's options sit on the command itself and the verb beside them, so `inbox` works
    // with or without `read`.
    Listing::declare(entry);
    declare_verbs(entry, kVerbs);
}

// The listing options are parsed even when a verb is present; `run` then ignores them.
void run_parsed(const cli::Matches& m, const client::DuvuClient& client) {
    run(client, read_optional_verb(m, kVerbs), Listing::from_matches(m));
}

const bool registered = register_command("inbox", declare, run_parsed);

}  // namespace

void run(const client::DuvuClient& client, std::optional<InboxCommand> command, const Listing& listing) {
    // No verb means the listing. Returning here also keeps the dereference below from touching an
    // empty optional.
    if (!command) return list(client, listing);
    std::visit(
        overloaded{
            [&](const Read& verb) { mark_read(client, verb); },
        },
        *command);
}

}  // namespace vorl_duvu::commands::inbox
