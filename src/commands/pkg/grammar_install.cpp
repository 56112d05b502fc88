// `pkg` verbs 0 to 14: the install family, the local state verbs and the
// verbs that work on installed packages. Each grammar builder names its verb;
// each reader takes every parsed value into the record.

#include "cli/parser.hpp"
#include "commands/arguments.hpp"
#include "commands/pkg/pkg.hpp"

namespace vorl_duvu::commands::pkg {

namespace {

// Uninstall and Update both build their list here, so both readers fetch it as texts("refs"). The
// help is left to the caller because an empty list means different things: nothing to remove for
// one, a sweep of every package for the other.
cli::Arg refs_arg(std::string help) { return cli::Arg::positional("refs").multiple_values().help(std::move(help)); }

// Takes the verb by value so that a chain built on a temporary can be passed straight in; augment
// then adds to this copy in place. Install and Add go through here so that
// InstallArgs::from_matches can read either verb.
cli::Command with_install_args(cli::Command verb) {
    install::InstallArgs::augment(verb);
    return verb;
}

}  // namespace

cli::Command Install::grammar() {
    return with_install_args(cli::Command("install").about("Install packages with their dependencies [npm install]"));
}
Install Install::from_matches(const cli::Matches& verb) { return {install::InstallArgs::from_matches(verb)}; }

cli::Command Add::grammar() {
    return with_install_args(
        cli::Command("add").about("Add a package to the local manifest and install it [npm install <pkg>]"));
}
// The same record as install's, but add uses two of its fields once more before installing:
// record_references writes each entry of refs into package.json, and dev chooses devDependencies
// over dependencies for them.
Add Add::from_matches(const cli::Matches& verb) { return {install::InstallArgs::from_matches(verb)}; }

cli::Command Uninstall::grammar() {
    // An empty list removes nothing, so the help does not promise "every
    // installed package".
    return cli::Command("uninstall")
        .about("Remove a package (and refuse if others depend on it) [npm uninstall]")
        .arg(refs_arg("Package references (<owner>/<slug>) to remove; give at least one"))
        .arg(cli::Arg::flag("force").help("Remove even if other installed packages depend on it"));
}
// The braces fill the record by position and the strings must match the argument names in
// grammar(), so a renamed or reordered argument has to be changed in both places.
Uninstall Uninstall::from_matches(const cli::Matches& verb) { return {verb.texts("refs"), verb.flag("force")}; }

cli::Command Permissions::grammar() {
    return cli::Command("permissions")
        .about("Composed agent-permission posture: managed autoMode + bash rules; --sweep folds subsumed one-offs")
        .arg(cli::Arg::flag("sweep").help("Fold one-off Bash rules subsumed by managed Bash(<bin>:*) wildcards out of "
                                          "settings.json + settings.local.json"));
}
Permissions Permissions::from_matches(const cli::Matches& verb) { return {verb.flag("sweep")}; }

cli::Command Update::grammar() {
    return cli::Command("update")
        .about("Update installed packages to latest [npm update]")
        .arg(refs_arg("Package references (<owner>/<slug>); empty = sweep every installed package (tolerant: skips "
                      "and warns on per-package failures)"));
}
// An empty list is handed on as it is, not refused: by the help text it asks for a sweep of every
// installed package.
Update Update::from_matches(const cli::Matches& verb) { return {verb.texts("refs")}; }

cli::Command Outdated::grammar() {
    return cli::Command("outdated")
        .about("Show installed packages with newer versions available [npm outdated]")
        .arg(cli::Arg::flag("quiet").help("Print nothing; exit non-zero when an installed package is behind the "
                                          "registry (for hooks/scripts: a cheap staleness probe)"));
}
Outdated Outdated::from_matches(const cli::Matches& verb) { return {verb.flag("quiet")}; }

cli::Command List::grammar() { return cli::Command("list").about("List installed packages [npm ls]"); }
// The verb declares no arguments, so the matches go unnamed; the parameter stays so that this
// reader has the same signature as the others.
List List::from_matches(const cli::Matches&) { return {}; }

cli::Command Why::grammar() {
    return cli::Command("why").about("Explain why a package is installed [npm why]").arg(args::page_reference());
}
// "reference" appears nowhere in this grammar as a literal: the argument comes from
// args::page_reference(), and each verb that adds it reads it back under this name.
Why Why::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

cli::Command Link::grammar() {
    return cli::Command("link")
        .about("Point a slug at a local checkout [npm link]")
        .arg(args::page_reference())
        .arg(cli::Arg::option("path").help("Local checkout directory (default: current dir)"));
}
// path goes through get_text, the reader InstallArgs uses for its optional fields, so that a
// missing --path can be told from a given one. The current directory promised by the help is not
// filled in here.
Link Link::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.get_text("path")}; }

cli::Command Unlink::grammar() {
    return cli::Command("unlink")
        .about("Restore a linked slug (remove the local-checkout link) [npm unlink]")
        .arg(args::page_reference());
}
Unlink Unlink::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

cli::Command Audit::grammar() {
    return cli::Command("audit").about("Deprecation report over installed packages [npm audit]");
}
Audit Audit::from_matches(const cli::Matches&) { return {}; }

cli::Command Vouch::grammar() {
    return cli::Command("vouch")
        .about("Signal community trust for a package (--remove to retract)")
        .arg(args::page_reference())
        .arg(cli::Arg::flag("remove").help("Remove/undo instead of add"));
}
// One verb covers both directions: with --remove the flag reads true and the vouch is retracted,
// without it the vouch is given.
Vouch Vouch::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.flag("remove")}; }

cli::Command SecretsList::grammar() {
    return cli::Command("secrets-list")
        .about("List a page's configured secret names (no values)")
        .arg(args::page_reference());
}
SecretsList SecretsList::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

cli::Command Ci::grammar() { return cli::Command("ci").about("Clean reinstall from the lockfile [npm ci]"); }
Ci Ci::from_matches(const cli::Matches&) { return {}; }

cli::Command Bootstrap::grammar() {
    return cli::Command("bootstrap")
        .about("Install the vorl-core meta-package (or a given bootstrap slug)")
        .arg(cli::Arg::positional("slug").help("Page slug (kebab-case)"));
}
// Here the slug is a single positional, without multiple_values, and is read as an optional.
// Leaving it out is how the user asks for the default package named in the help, so no default is
// put in at this point.
Bootstrap Bootstrap::from_matches(const cli::Matches& verb) { return {verb.get_text("slug")}; }

}  // namespace vorl_duvu::commands::pkg
