// `zuvu-zuzi pkg`: the verb table, the dispatcher and the registration.

#include "commands/pkg/pkg.hpp"

#include "commands/pkg/transaction/recovery.hpp"
#include "commands/verbs.hpp"

namespace vorl_duvu::commands::pkg {

namespace {

constexpr auto kVerbs = verb_table<PkgCommand, Install, Add, Uninstall, Permissions, Update, Outdated, List, Why, Link,
                                   Unlink, Audit, Vouch, SecretsList, Ci, Bootstrap, Search, Info, Changelog, View,
                                   Init, Build, Pack, Lint, Version, Publish, Verify, DistTag, Deprecate, Notes>();

void run_parsed(const cli::Matches& m, const client::DuvuClient& client) { run(client, read(m)); }

const bool registered = register_command("pkg", declare, run_parsed);

// The verbs that write the installed state take the install lock before
// anything else, then put right what an interrupted operation left; the
// verb itself calls neither and gets the recovery's hints and the state it
// read. link, unlink and permissions write .installed.json too, so they take
// it as well: an install in another process can then neither lose their
// change nor have its own overwritten.
transaction::Recovered recovered() { return transaction::lock_and_recover(); }

}  // namespace

void declare(cli::Command& entry) {
    declare_verbs(entry, kVerbs);
    entry.external_verbs();
}

PkgCommand read(const cli::Matches& level) {
    if (level.is_external()) return External{level.external()};
    return read_verb(level, kVerbs);
}

void run(const client::DuvuClient& client, PkgCommand command) {
    std::visit(overloaded{
                   [&](const Install& verb) { install::install(client, verb.args, recovered()); },
                   [&](const Add& verb) { install::add(client, verb.args, recovered()); },
                   [&](const Uninstall& verb) { install::uninstall(client, verb, recovered()); },
                   [&](const Permissions& verb) { automode::permissions_cmd(client, verb, recovered()); },
                   [&](const Update& verb) { install::update(client, verb, recovered()); },
                   [&](const Outdated& verb) { install::outdated(client, verb); },
                   [&](const List&) { install::list(); },
                   [&](const Why& verb) { install::why(verb); },
                   [&](const Link& verb) { dev::link(client, verb, recovered()); },
                   [&](const Unlink& verb) { dev::unlink(client, verb, recovered()); },
                   [&](const Audit&) { dev::audit(client); },
                   [&](const Vouch& verb) { manage::vouch(client, verb); },
                   [&](const SecretsList& verb) { registry::secrets_list(client, verb); },
                   [&](const Ci&) { install::ci(client, recovered()); },
                   [&](const Bootstrap& verb) { install::bootstrap(client, verb, recovered()); },
                   [&](const Search& verb) { registry::search(client, verb); },
                   [&](const Info& verb) { registry::info(client, verb); },
                   [&](const Changelog& verb) { registry::changelog(client, verb); },
                   [&](const View& verb) { registry::view(client, verb); },
                   [&](const Init& verb) { local::init(verb); },
                   [&](const Build& verb) { build::run(client, verb); },
                   [&](const Pack& verb) { local::pack(verb); },
                   [&](const Lint& verb) { local::lint(client, verb); },
                   [&](const Version& verb) { local::version(verb); },
                   [&](const Publish& verb) { publish::run(client, verb.args); },
                   [&](const Verify& verb) { publish::verify(client, verb); },
                   [&](const DistTag& verb) { manage::dist_tag(client, verb.command); },
                   [&](const Deprecate& verb) { manage::deprecate(client, verb); },
                   [&](const Notes& verb) { manage::notes(client, verb); },
                   [&](const External& verb) { external(verb); },
               },
               std::move(command));
}

}  // namespace vorl_duvu::commands::pkg
