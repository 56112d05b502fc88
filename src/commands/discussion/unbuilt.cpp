// The `issue` verbs whose bodies are not part of this build yet: each
// answers with the "not available in this build" error.

#include "commands/discussion/discussion.hpp"

namespace vorl_duvu::commands::discussion {

// Each stub keeps the full signature of its verb but leaves the parameters unnamed, because
// neither the client nor the record is read. When a verb gets its real body elsewhere, its stub
// here must be removed, or the program has two definitions of one function and fails to link.
void create(const client::DuvuClient&, const Create&) { not_built("issue create"); }
void list(const client::DuvuClient&, const List&) { not_built("issue list"); }
void view(const client::DuvuClient&, const View&) { not_built("issue view"); }
void comment(const client::DuvuClient&, const Comment&) { not_built("issue comment"); }
void answer(const client::DuvuClient&, const Answer&) { not_built("issue answer"); }
void triage(const client::DuvuClient&, const Triage&) { not_built("issue triage"); }
void subscribe(const client::DuvuClient&, const Subscribe&) { not_built("issue subscribe"); }
void mute(const client::DuvuClient&, const Mute&) { not_built("issue mute"); }
void close(const client::DuvuClient&, const Close&) { not_built("issue close"); }
void reopen(const client::DuvuClient&, const Reopen&) { not_built("issue reopen"); }
void react(const client::DuvuClient&, const React&) { not_built("issue react"); }
void edit(const client::DuvuClient&, const Edit&) { not_built("issue edit"); }
void edit_comment(const client::DuvuClient&, const EditComment&) { not_built("issue edit-comment"); }
void delete_comment(const client::DuvuClient&, const DeleteComment&) { not_built("issue delete-comment"); }
// The function cannot be called plain `delete`, which is a C++ keyword; the label still gives the
// verb as the user types it.
void delete_issue(const client::DuvuClient&, const Delete&) { not_built("issue delete"); }

}  // namespace vorl_duvu::commands::discussion
