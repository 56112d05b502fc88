// The declared verbs whose bodies are not part of this build yet: each
// answers "unavailable" (status 0) until its body lands and its line here
// goes.

#include "commands/pkg/pkg.hpp"

namespace vorl_duvu::commands::pkg {

void publish::run(const client::DuvuClient&, const PublishArgs&) { not_wired("publish"); }
void publish::verify(const client::DuvuClient&, const Verify&) { not_wired("verify"); }

}  // namespace vorl_duvu::commands::pkg
