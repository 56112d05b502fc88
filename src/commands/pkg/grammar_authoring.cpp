// `pkg` verbs 15 to 28: the registry queries, authoring and publishing, and
// the registry management verbs. Each grammar builder names its verb.

#include <algorithm>

#include "cli/parser.hpp"
#include "commands/arguments.hpp"
#include "commands/pkg/pkg.hpp"

namespace vorl_duvu::commands::pkg {

namespace {

// Declares the command-line shape of a group of `pkg` verbs and turns parsed matches into the
// verbs' own values. Each verb has a pair: `grammar` names the arguments, and `from_matches` reads
// them back under the same names, so a renamed argument has to change in both. The results are
// filled by position and must follow the field order of their types. Publish and DistTag hand both
// halves to helpers that keep their arguments together. No verb is carried out here.
constexpr const char* kCommitMessageHelp = "Commit message (page edits reuse it as the changelog, verbatim)";

// Shared by `search` and `changelog`, so both take the same unsigned number, read back with
// `get_u64("limit")`.
cli::Arg limit_arg() { return cli::Arg::option("limit").u64().help("Maximum rows to return"); }

}  // namespace

// The accepted types, sort orders and kinds are stated only in the help texts; this grammar sets
// no list of allowed values, so other words reach the verb as typed.
cli::Command Search::grammar() {
    return cli::Command("search")
        .about("Full-text search the registry [npm search]")
        .arg(cli::Arg::positional("query").required().help("Search query text"))
        .arg(cli::Arg::option("type_filter")
                 .long_name("type")
                 .help("Filter by page type: app | skill | hardware (legacy alias component) | bootstrap"))
        .arg(cli::Arg::option("sort").help(
            "Order: relevance (default) | installs (30-day, desc) | recent (last updated, desc)"))
        .arg(cli::Arg::option("kind").help("Hardware kind filter: component | molecule | board | project | equipment "
                                           "(component also matches parts published before kinds existed)"))
        .arg(limit_arg());
}
Search Search::from_matches(const cli::Matches& verb) {
    // The filter is typed as --type but read under its identifier "type_filter". `type_filter`,
    // `sort` and `kind` are read the same way, so swapping two of them would still compile and
    // silently mix up the filters.
    return {verb.text("query"), verb.get_text("type_filter"), verb.get_text("sort"), verb.get_text("kind"),
            verb.get_u64("limit")};
}

cli::Command Info::grammar() {
    return cli::Command("info").about("Package version history + dist-tags [npm info]").arg(args::page_reference());
}
Info Info::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

cli::Command Changelog::grammar() {
    return cli::Command("changelog")
        .about("Changelog feed: each version's changelog, newest-first [npm changelog-ish]")
        .arg(args::page_reference())
        .arg(cli::Arg::option("since").help("Only versions strictly newer than this semver (\"what you missed\")"))
        .arg(limit_arg());
}
Changelog Changelog::from_matches(const cli::Matches& verb) {
    // `text` reads the reference the verb can't do without, while `get_text` and `get_u64` serve
    // the options a user may leave out.
    return {verb.text("reference"), verb.get_text("since"), verb.get_u64("limit")};
}

cli::Command View::grammar() {
    return cli::Command("view").about("The published manifest for a version [npm view]").arg(args::page_reference());
}
View View::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

// Only the slug is required. The defaults named in the help are not set here, so an omitted option
// stays absent and the verb's body has to supply the value.
cli::Command Init::grammar() {
    return cli::Command("init")
        .about("Scaffold a new page/package directory [npm init]")
        .arg(cli::Arg::positional("slug").required().help(
            "New page slug (kebab-case; the owner comes from your identity or --org)"))
        .arg(cli::Arg::option("type_").long_name("type").value_name("TYPE").help(
            "Manifest type: app | skill | hardware (legacy alias: component) | bootstrap (default: app)"))
        .arg(cli::Arg::option("kind").help(
            "Hardware kind: component (purchasable part) | molecule (Vorl-built module) | project (factory scaffold "
            "layout; needs no MPN, must ship a layout JSON) | equipment (factory gear) | board (alias: project)"))
        .arg(cli::Arg::option("archetype").help("Higher-level template: page | skillpack | family"))
        .arg(cli::Arg::option("title").help("Display title (default: humanized from the slug)"))
        .arg(cli::Arg::flag("force").help("Scaffold into the directory even if it already exists"));
}
Init Init::from_matches(const cli::Matches& verb) {
    // "type_" is the identifier given in the grammar, not the --type spelling users see. Four
    // optional texts follow one another here, so their order needs care when a field is added.
    return {verb.text("slug"),          verb.get_text("type_"), verb.get_text("kind"),
            verb.get_text("archetype"), verb.get_text("title"), verb.flag("force")};
}

// Without --run the verb only reports the plan. The flag is separate because it makes the
// package's own commands run on the user's machine.
cli::Command Build::grammar() {
    return cli::Command("build")
        .about("Show the build plan / recipe for a version on this platform (build-back)")
        .arg(args::page_reference())
        .arg(cli::Arg::option("platform").help("Target platform (default: this host's platform)"))
        .arg(cli::Arg::flag("run").help("Fetch the source, run the recipe locally, and vouch the artifact (executes "
                                        "the package's build commands on your machine)"));
}
Build Build::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.get_text("platform"), verb.flag("run")};
}

cli::Command Pack::grammar() {
    return cli::Command("pack")
        .about("Build a tarball locally without uploading [npm pack]")
        .arg(cli::Arg::option("out").help("Output path (default: a name derived from the asset/package)"))
        .arg(cli::Arg::flag("include_media").help("Ship page-asset media (hero, screenshots/, videos) in the tarball"));
}
Pack Pack::from_matches(const cli::Matches& verb) { return {verb.get_text("out"), verb.flag("include_media")}; }

cli::Command Lint::grammar() {
    return cli::Command("lint")
        .about("Run the pre-publish linter (dry run) [npm publish --dry-run]")
        .arg(cli::Arg::flag("fix").help("Auto-fix recoverable SKILL.md frontmatter (rewrite unquoted fields as `>-` "
                                        "block scalars, preserving the text)"));
}
Lint Lint::from_matches(const cli::Matches& verb) { return {verb.flag("fix")}; }

// This `kind` is a required positional holding a bump word or a full version, unrelated to the
// --kind option of `search` and `init`. Telling "minor" from "1.4.0" is left to the verb's body.
cli::Command Version::grammar() {
    return cli::Command("version")
        .about("Bump the manifest version [npm version]")
        .arg(cli::Arg::positional("kind").required().help(
            "Bump kind: major | minor | patch, or an explicit semver to set"));
}
Version Version::from_matches(const cli::Matches& verb) { return {verb.text("kind")}; }

cli::Command Publish::grammar() {
    cli::Command verb("publish");
    verb.about("Publish the current directory to the registry [npm publish]");
    // `augment` adds its arguments to the command it is given, so the command needs a named
    // variable here instead of one chained expression.
    publish::PublishArgs::augment(verb);
    return verb;
}
// PublishArgs reads back what its own `augment` declared, so a new publish option needs no change
// in this pair.
Publish Publish::from_matches(const cli::Matches& verb) { return {publish::PublishArgs::from_matches(verb)}; }

cli::Command Verify::grammar() {
    return cli::Command("verify")
        .about("Verify a published package's integrity + signature")
        .arg(args::page_reference());
}
Verify Verify::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

cli::Command DistTag::grammar() {
    cli::Command verb("dist-tag");
    verb.about("Manage dist-tags [npm dist-tag]");
    // The nested verbs are declared by `manage`, and `read_dist_tag` must recognise every one
    // declared there.
    manage::declare_dist_tag_verbs(verb);
    return verb;
}
DistTag DistTag::from_matches(const cli::Matches& verb) { return {manage::read_dist_tag(verb)}; }

cli::Command Deprecate::grammar() {
    // The message takes all remaining words, so it needs no quotes: `deprecate acme/tool broken
    // build` gives "broken" and "build". It isn't marked required, because leaving it out is how a
    // version is un-deprecated.
    return cli::Command("deprecate")
        .about("Deprecate (or, with an empty message, un-deprecate) a version [npm deprecate]")
        .arg(args::page_reference())
        .arg(cli::Arg::positional("message").multiple_values().trailing().help(kCommitMessageHelp));
}
Deprecate Deprecate::from_matches(const cli::Matches& verb) {
    std::vector<std::string> message = verb.texts("message");
    // A trailing argument also swallows options typed after it, so --json would become part of the
    // message. Only words exactly equal to it are dropped: "old", "--json" leaves "old", while a
    // single quoted word "use --json" stays whole.
    std::erase(message, "--json");
    return {verb.text("reference"), std::move(message)};
}

cli::Command Notes::grammar() {
    // The text comes from --file (which wins) or --message; standard input is
    // never read, so the help does not offer it.
    return cli::Command("notes")
        .about("Set release notes (markdown) for a version")
        .arg(args::page_reference())
        .arg(cli::Arg::option("message").short_name('m').help(kCommitMessageHelp))
        .arg(cli::Arg::option("file").help("Read the notes from this file instead of --message (wins over it)"));
}
Notes Notes::from_matches(const cli::Matches& verb) {
    // Both sources are passed on as given, and both may be absent. The precedence of --file is not
    // applied here, so the code using Notes has to keep it.
    return {verb.text("reference"), verb.get_text("message"), verb.get_text("file")};
}

}  // namespace vorl_duvu::commands::pkg
