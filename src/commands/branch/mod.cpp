// `zuvu-zuzi branch`: the verb table, the dispatcher and the registration.

#include "commands/branch/branch.hpp"

#include "commands/verbs.hpp"

namespace vorl_duvu::commands::branch {

namespace {

// Passed as a template argument to register_family, so it has to be a compile-time constant.
// read_command uses the same table, which keeps both on one set of verbs.
constexpr auto kVerbs = verb_table<BranchCommand, List, Create, Delete, Rebase, Compare>();

// Initialising this constant is what registers the command.
const bool registered = register_family<kVerbs, run>("branch");

}  // namespace

BranchCommand read_command(const cli::Matches& level) { return read_verb(level, kVerbs); }

// A new alternative in BranchCommand needs its own lambda here, or the visit does not compile.
void run(const client::DuvuClient& client, BranchCommand command) {
    std::visit(overloaded{
                   [&](const List& verb) { list(client, verb); },
                   [&](const Create& verb) { create(client, verb); },
                   [&](const Delete& verb) { delete_branch(client, verb); },
                   [&](const Rebase& verb) { rebase(client, verb); },
                   [&](const Compare& verb) { compare(client, verb); },
               },
               command);
}

}  // namespace vorl_duvu::commands::branch
