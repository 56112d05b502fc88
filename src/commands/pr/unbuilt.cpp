// The `pr` verbs whose bodies are not part of this build yet: each answers
// with the "not available in this build" error.

#include "commands/pr/pr.hpp"

namespace vorl_duvu::commands::pr {

void create(const client::DuvuClient&, const Create&) { not_built("pr create"); }
void list(const client::DuvuClient&, const List&) { not_built("pr list"); }
void view(const client::DuvuClient&, const View&) { not_built("pr view"); }
void comment(const client::DuvuClient&, const Comment&) { not_built("pr comment"); }
void merge(const client::DuvuClient&, const Merge&) { not_built("pr merge"); }
void close(const client::DuvuClient&, const Close&) { not_built("pr close"); }
void diff(const client::DuvuClient&, const Diff&) { not_built("pr diff"); }
void review(const client::DuvuClient&, const Review&) { not_built("pr review"); }
void revert(const client::DuvuClient&, const Revert&) { not_built("pr revert"); }
void ready(const client::DuvuClient&, const Ready&) { not_built("pr ready"); }
void reopen(const client::DuvuClient&, const Reopen&) { not_built("pr reopen"); }

}  // namespace vorl_duvu::commands::pr
