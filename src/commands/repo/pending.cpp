// The `repo` verbs whose bodies are not part of this build yet: each answers
// with the "not available in this build" error until its body lands and its
// line here goes.

#include "commands/answer.hpp"
#include "commands/repo/repo.hpp"

namespace vorl_duvu::commands::repo {

void download(const client::DuvuClient&, const Download&) { not_built("repo download"); }
void push(const client::DuvuClient&, const Push&) { not_built("repo push"); }
void show(const client::DuvuClient&, const Show&) { not_built("repo show"); }
void log(const client::DuvuClient&, const Log&) { not_built("repo log"); }
void status(const client::DuvuClient&, const Status&) { not_built("repo status"); }
void contributors(const client::DuvuClient&, const Contributors&) { not_built("repo contributors"); }
void rm(const client::DuvuClient&, const Rm&) { not_built("repo rm"); }
void delete_page(const client::DuvuClient&, const Delete&) { not_built("repo delete"); }
void undelete(const client::DuvuClient&, const Undelete&) { not_built("repo undelete"); }
void transfer(const client::DuvuClient&, const Transfer&) { not_built("repo transfer"); }
void reindex(const client::DuvuClient&, const Reindex&) { not_built("repo reindex"); }
void rename(const client::DuvuClient&, const Rename&) { not_built("repo rename"); }
void fork(const client::DuvuClient&, const Fork&) { not_built("repo fork"); }

}  // namespace vorl_duvu::commands::repo
