// `zuvu-zuzi admin`: the verb table, the dispatcher and the registration.

#include "commands/admin/admin.hpp"
#include "commands/verbs.hpp"

namespace vorl_duvu::commands::admin {

namespace {

// The table is `constexpr` because `register_family` takes it as a template argument, while
// `read_command` passes the same table at run time. A verb listed here also has to be an
// alternative of `AdminCommand`, with its own lambda in `run`.
constexpr auto kVerbs =
    verb_table<AdminCommand, PageStats, Score, HardDelete, Clients, Crawl, Health, DuplicateSlugs, OwnersAudit,
               MaterializeRepos, ReattributeCommits, Reindex, Lint, ScoreList, Scoring, Feature, ActionLog>();

// Initialising this constant is what performs the registration; nothing else in the file reads the
// value.
const bool registered = register_family<kVerbs, run>("admin");

}  // namespace

// Reads against the same table that was registered, so the verbs offered and the verbs understood
// cannot drift apart.
AdminCommand read_command(const cli::Matches& level) { return read_verb(level, kVerbs); }

void run(const client::DuvuClient& client, AdminCommand command) {
    // There is no catch-all lambda, so an alternative of `AdminCommand` without a handler stops
    // the build instead of being ignored at run time.
    std::visit(overloaded{
                   [&](const PageStats& verb) { page_stats(client, verb); },
                   [&](const Score& verb) { score(client, verb); },
                   [&](const HardDelete& verb) { hard_delete(client, verb); },
                   [&](const Clients& verb) { clients(client, verb); },
                   [&](const Crawl& verb) { crawl(client, verb); },
                   [&](const Health& verb) { health(client, verb); },
                   [&](const DuplicateSlugs& verb) { duplicate_slugs(client, verb); },
                   [&](const OwnersAudit& verb) { owners_audit(client, verb); },
                   [&](const MaterializeRepos& verb) { materialize_repos(client, verb); },
                   [&](const ReattributeCommits& verb) { reattribute_commits(client, verb); },
                   [&](const Reindex& verb) { reindex(client, verb); },
                   [&](const Lint& verb) { lint(client, verb); },
                   [&](const ScoreList& verb) { score_list(client, verb); },
                   [&](const Scoring& verb) { scoring(client, verb); },
                   [&](const Feature& verb) { feature(client, verb); },
                   [&](const ActionLog& verb) { action_log(client, verb); },
               },
               command);
}

}  // namespace vorl_duvu::commands::admin
