// `zuvu-zuzi issue`: the verb table, the dispatcher and the registration.

#include "commands/issue/issue.hpp"

#include "commands/verbs.hpp"

namespace vorl_duvu::commands::issue {

namespace {

// Ties the issue verbs to the program: the table names the record type of each verb, registration
// enters the family under "issue", read_command turns a parsed level into one record, and run
// passes that record to the function that carries it out.
constexpr auto kVerbs = verb_table<DiscussionCommand, Create, List, View, Comment, Answer, Triage, Subscribe, Mute,
                                   Close, Reopen, React, Edit, EditComment, DeleteComment, Delete>();

// The value is not read in this file; the call in its initializer does the work, so removing the
// constant would drop the registration.
const bool registered = register_family<kVerbs, run>("issue");

}  // namespace

DiscussionCommand read_command(const cli::Matches& level) { return read_verb(level, kVerbs); }

void run(const client::DuvuClient& client, DiscussionCommand command) {
    // std::visit needs a handler for every alternative, so a verb added to DiscussionCommand
    // without a lambda here fails to compile instead of being ignored.
    std::visit(overloaded{
                   [&](const Create& verb) { create(client, verb); },
                   [&](const List& verb) { list(client, verb); },
                   [&](const View& verb) { view(client, verb); },
                   [&](const Comment& verb) { comment(client, verb); },
                   [&](const Answer& verb) { answer(client, verb); },
                   [&](const Triage& verb) { triage(client, verb); },
                   [&](const Subscribe& verb) { subscribe(client, verb); },
                   [&](const Mute& verb) { mute(client, verb); },
                   [&](const Close& verb) { close(client, verb); },
                   [&](const Reopen& verb) { reopen(client, verb); },
                   [&](const React& verb) { react(client, verb); },
                   [&](const Edit& verb) { edit(client, verb); },
                   [&](const EditComment& verb) { edit_comment(client, verb); },
                   [&](const DeleteComment& verb) { delete_comment(client, verb); },
                   [&](const Delete& verb) { delete_issue(client, verb); },
               },
               command);
}

}  // namespace vorl_duvu::commands::issue
