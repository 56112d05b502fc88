// The declared verbs whose bodies are not part of this build yet: each
// answers "unavailable" (status 0) until its body lands and its line here
// goes.

#include "commands/pkg/pkg.hpp"

namespace vorl_duvu::commands::pkg {

void install::uninstall(const client::DuvuClient&, const Uninstall&) { not_wired("uninstall"); }
void install::update(const client::DuvuClient&, const Update&) { not_wired("update"); }
void install::list() { not_wired("list"); }
void install::why(const Why&) { not_wired("why"); }
void dev::link(const Link&) { not_wired("link"); }
void dev::unlink(const Unlink&) { not_wired("unlink"); }
void install::ci(const client::DuvuClient&) { not_wired("ci"); }
void install::bootstrap(const client::DuvuClient&, const Bootstrap&) { not_wired("bootstrap"); }

}  // namespace vorl_duvu::commands::pkg
