/*
 * Declares the options of the publish verb on the command parser and reads the parsed result back
 * into a PublishArgs value. augment prepares the verb before parsing and from_matches reads the
 * matches afterwards, so the two share the option ids as plain strings: an id changed in one has
 * to change in the other and in the group's id list. Nothing is validated here; a clash such as
 * private with public passes through as two true flags.
 */
#include "commands/pkg/publish/args.hpp"

#include "cli/parser.hpp"

namespace vorl_duvu::commands::pkg::publish {

void PublishArgs::augment(cli::Command& verb) {
    verb.arg(cli::Arg::option("version").help("Override the manifest version for this publish"))
        .arg(cli::Arg::option("org").help("Publish under an org (owner)"))
        .arg(cli::Arg::option("tag").help(
            "Apply a dist-tag (e.g. beta). `insiders` is identity-gated by the server: only org members, the page "
            "author, and users granted on the page (page share) can see or resolve builds it points at"))
        .arg(cli::Arg::flag("skip_lint").help("Downgrade lint errors to warnings (server still enforces hard rules)"))
        .arg(cli::Arg::flag("allow_fork")
                 .help("Allow creating a separate package under your namespace on a slug collision"))
        .arg(cli::Arg::flag("allow_secret")
                 .help("Publish even if the server's secret scan flags a committed value (false positive)"))
        .arg(cli::Arg::flag("private").help("Set the page private on first publish"))
        .arg(cli::Arg::flag("public").help("Set the page public on first publish"))
        .arg(cli::Arg::flag("yes").short_name('y').help("Non-interactive (accepted; this build never prompts)"))
        .arg(
            cli::Arg::flag("include_media")
                .help(
                    "Ship page-asset media (hero, screenshots/, videos) in the tarball. Off by default -- those are page "
                    "assets, not install payload. Use for the rare package that needs a media file at runtime"))
        .group({.name = "PublishArgs",
                .ids = {"version", "org", "tag", "skip_lint", "allow_fork", "allow_secret", "private", "public", "yes",
                        "include_media"}});
}

PublishArgs PublishArgs::from_matches(const cli::Matches& verb) {
    // The values are positional and follow the declaration order of the struct's members, three
    // texts and then seven flags. Swapping two neighbouring flags, say private and public, would
    // still compile and silently exchange their meaning.
    return {verb.get_text("version"), verb.get_text("org"),      verb.get_text("tag"), verb.flag("skip_lint"),
            verb.flag("allow_fork"),  verb.flag("allow_secret"), verb.flag("private"), verb.flag("public"),
            verb.flag("yes"),         verb.flag("include_media")};
}

}  // namespace vorl_duvu::commands::pkg::publish
