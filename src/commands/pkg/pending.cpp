// The declared verbs whose bodies are not part of this build yet: each
// answers "unavailable" (status 0) until its body lands and its line here
// goes.

#include "commands/pkg/pkg.hpp"

namespace vorl_duvu::commands::pkg {

void install::install(const client::DuvuClient&, const InstallArgs&) { not_wired("install"); }
void install::add(const client::DuvuClient&, const InstallArgs&) { not_wired("add"); }
void install::uninstall(const client::DuvuClient&, const Uninstall&) { not_wired("uninstall"); }
void install::update(const client::DuvuClient&, const Update&) { not_wired("update"); }
void install::outdated(const client::DuvuClient&, const Outdated&) { not_wired("outdated"); }
void install::list() { not_wired("list"); }
void install::why(const Why&) { not_wired("why"); }
void dev::link(const Link&) { not_wired("link"); }
void dev::unlink(const Unlink&) { not_wired("unlink"); }
void dev::audit(const client::DuvuClient&) { not_wired("audit"); }
void manage::vouch(const client::DuvuClient&, const Vouch&) { not_wired("vouch"); }
void registry::secrets_list(const client::DuvuClient&, const SecretsList&) { not_wired("secrets-list"); }
void install::ci(const client::DuvuClient&) { not_wired("ci"); }
void install::bootstrap(const client::DuvuClient&, const Bootstrap&) { not_wired("bootstrap"); }
void registry::search(const client::DuvuClient&, const Search&) { not_wired("search"); }
void registry::info(const client::DuvuClient&, const Info&) { not_wired("info"); }
void registry::changelog(const client::DuvuClient&, const Changelog&) { not_wired("changelog"); }
void registry::view(const client::DuvuClient&, const View&) { not_wired("view"); }
void build::run(const client::DuvuClient&, const Build&) { not_wired("build"); }
void local::lint(const client::DuvuClient&, const Lint&) { not_wired("lint"); }
void publish::run(const client::DuvuClient&, const PublishArgs&) { not_wired("publish"); }
void publish::verify(const client::DuvuClient&, const Verify&) { not_wired("verify"); }
void manage::dist_tag(const client::DuvuClient&, const DistTagCommand&) { not_wired("dist-tag"); }
void manage::deprecate(const client::DuvuClient&, const Deprecate&) { not_wired("deprecate"); }
void manage::notes(const client::DuvuClient&, const Notes&) { not_wired("notes"); }

}  // namespace vorl_duvu::commands::pkg
