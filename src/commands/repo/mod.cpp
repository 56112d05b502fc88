// `zuvu-zuzi repo`: the verb table, the dispatcher and the registration.

#include "commands/repo/repo.hpp"

#include "commands/verbs.hpp"

namespace vorl_duvu::commands::repo {

namespace {

// One table drives both the declaration and the reading of the verbs, so the two cannot drift
// apart. A new verb goes in here and also needs a handler in run.
constexpr auto kVerbs = verb_table<RepoCommand, Clone, Download, Pull, Push, Show, Log, Status, Contributors, Rm,
                                   Delete, Undelete, Transfer, Reindex, Rename, Fork>();

// Turns the matches into a typed RepoCommand before anything is executed; run never sees the raw
// matches.
void run_parsed(const cli::Matches& m, const client::DuvuClient& client) { run(client, read(m)); }

// Exists for its initializer: the call enters "repo" in the command registry during static
// initialization. The value itself is not read here.
const bool registered = register_command("repo", declare, run_parsed);

}  // namespace

void declare(cli::Command& entry) { declare_verbs(entry, kVerbs); }

RepoCommand read(const cli::Matches& level) { return read_verb(level, kVerbs); }

void run(const client::DuvuClient& client, RepoCommand command) {
    // There is no catch-all handler, so adding an alternative to RepoCommand without a lambda for
    // it here fails to compile. Clone, download and pull are unpacked into separate arguments,
    // while the other verbs receive their struct whole.
    std::visit(overloaded{
                   [&](const Clone& verb) {
                       // Fills in the directory the grammar left open: "owner/page" without --dir
                       // is cloned into "page".
                       clone_into(client, verb.reference, verb.dir.value_or(default_clone_dir(verb.reference)),
                                  verb.git_ref);
                   },
                   [&](const Download& verb) {
                       download_archive(client, verb.reference, verb.git_ref, verb.out, verb.extract);
                   },
                   [&](const Pull& verb) { pull_into(client, verb.reference, verb.dir, verb.git_ref); },
                   [&](const Push& verb) { push(client, verb); },
                   [&](const Show& verb) { show(client, verb); },
                   [&](const Log& verb) { log(client, verb); },
                   [&](const Status& verb) { status(client, verb); },
                   [&](const Contributors& verb) { contributors(client, verb); },
                   [&](const Rm& verb) { rm(client, verb); },
                   [&](const Delete& verb) { delete_page(client, verb); },
                   [&](const Undelete& verb) { undelete(client, verb); },
                   [&](const Transfer& verb) { transfer(client, verb); },
                   [&](const Reindex& verb) { reindex(client, verb); },
                   [&](const Rename& verb) { rename(client, verb); },
                   [&](const Fork& verb) { fork(client, verb); },
               },
               std::move(command));
}

}  // namespace vorl_duvu::commands::repo
