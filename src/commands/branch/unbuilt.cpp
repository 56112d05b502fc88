// The `branch` verbs whose bodies are not part of this build yet: each
// answers with the "not available in this build" error.

#include "commands/branch/branch.hpp"

namespace vorl_duvu::commands::branch {

void list(const client::DuvuClient&, const List&) { not_built("branch list"); }
void create(const client::DuvuClient&, const Create&) { not_built("branch create"); }
void delete_branch(const client::DuvuClient&, const Delete&) { not_built("branch delete"); }
void rebase(const client::DuvuClient&, const Rebase&) { not_built("branch rebase"); }
void compare(const client::DuvuClient&, const Compare&) { not_built("branch compare"); }

}  // namespace vorl_duvu::commands::branch
