// The grammar builders and readers of the page verbs for sharing,
// visibility, marks, listings and files: share, shares, visibility,
// sensitive, star, stars, highfive, stats, health, trending, attach, render.

#include <string>

#include "cli/parser.hpp"
#include "commands/arguments.hpp"
#include "commands/page/page.hpp"
#include "config/config.hpp"

namespace vorl_duvu::commands::page {

using cli::Arg;

namespace {

// Shared by star and highfive, which read it back under the id "remove". Share declares its own
// flag with the same id, because its help text speaks of a grant rather than of undoing a mark.
Arg remove_flag() { return Arg::flag("remove").help("Remove/undo instead of add"); }

// Starts a verb whose first argument is the page reference. Callers chain their own arguments
// after it, so a positional added later, such as FILES or PATH, comes second on the command line.
// Visibility does not start here because its reference may be left out, and stars and trending
// name no page at all.
cli::Command on_page(std::string name, std::string about) {
    return cli::Command(std::move(name)).about(std::move(about)).arg(args::page_reference());
}

// The web host of the default registry: its URL without the scheme.
std::string default_web_host() {
    std::string_view url = config::kDefaultRegistry;
    if (const auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
    return std::string(url);
}

}  // namespace

// Both the reference and --user are needed for a grant and for its removal. The leading "@" that
// the help allows is kept by the parser and taken off later, in share().
cli::Command Share::grammar() {
    return on_page("share",
                   "Grant a user READ access to a private page (the insiders tier), or remove a grant with --remove. "
                   "A grantee can read the page, its files and releases, and install its package; they are never a "
                   "manager, and everyone else keeps the uniform 404")
        .arg(Arg::option("user").required().help("Duvu handle to grant (a leading @ is accepted)"))
        .arg(Arg::flag("remove").help("Remove this user's grant instead of adding one"));
}
// The braces fill the record by position, so the values must stand in the order of the fields in
// page.hpp. Reference and user are both strings: swapping them would still compile and would send
// the grant to the wrong route.
Share Share::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.text("user"), verb.flag("remove")};
}

cli::Command Shares::grammar() { return on_page("shares", "List who holds read grants on a page (manager-only)"); }
Shares Shares::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

// Builds on the common reference argument but relaxes it: the reference may be absent once --batch
// or --batch-file is present, and is demanded otherwise. The names in required_unless are argument
// ids, so they must match the ids of the two options declared below. That VALUE is needed in batch
// mode is said only in its help; the grammar accepts a batch without it.
cli::Command Visibility::grammar() {
    return cli::Command("visibility")
        .about("Show or set visibility (source / releases axes, or a --preset)")
        .arg(args::page_reference()
                 .required(false)
                 .required_unless({"batch", "batch_file"})
                 .help("Page reference: <owner>/<slug>, a bare unambiguous slug, or a pg_ public id (rename-proof; "
                       "shown as \"Permanent link\" on the page); omit in batch mode (--batch / --batch-file)"))
        .arg(Arg::positional("value").value_name("VALUE").help(
            "public | private (the page itself); REQUIRED in batch mode"))
        .arg(Arg::option("batch").value_name("REFS").help(
            "Batch mode: comma-separated page refs (owner/slug), or `-` to read refs from stdin (one per line or "
            "comma-separated). Every ref is manage-checked individually; per-ref failures are reported, the rest "
            "still apply. Only the page axis (public|private) is batchable"))
        .arg(Arg::option("batch_file")
                 .value_name("PATH")
                 .help("Batch mode: read refs from a file (one per line; # comments and blank lines ignored). "
                       "Combines with --batch"))
        .arg(Arg::flag("public_releases").help("Make release assets downloadable by anyone"))
        .arg(Arg::flag("private_releases").help("Restrict release assets to those with page access"))
        .arg(Arg::flag("hide_source").help("Hide the page repo files (sealed source)"))
        .arg(Arg::flag("show_source").help("Make the page repo files visible"))
        .arg(Arg::option("pkg").help("installable-package visibility: public | private"))
        .arg(Arg::option("preset").help("open (alias: public) | licensed | private (alias: preview)"));
}
// Text is read as optional throughout, even the reference, since batch mode can leave it out. The
// four flags in the middle are all bool and are matched to fields by position alone, so a changed
// order here or in the record would swap their meaning without a compile error.
Visibility Visibility::from_matches(const cli::Matches& verb) {
    return {verb.get_text("reference"),  verb.get_text("value"),       verb.get_text("batch"),
            verb.get_text("batch_file"), verb.flag("public_releases"), verb.flag("private_releases"),
            verb.flag("hide_source"),    verb.flag("show_source"),     verb.get_text("pkg"),
            verb.get_text("preset")};
}

// --set and --clear exclude each other, and --reason is accepted only together with --set. Giving
// neither flag still passes the grammar; sensitive() refuses that case with its own message before
// any request is sent.
cli::Command Sensitive::grammar() {
    return on_page("sensitive", "Flag (or --clear) a page as sensitive; clearing is human-gated")
        .arg(Arg::flag("set").conflicts_with("clear").help(
            "Flag the page sensitive: widening visibility (and clearing the flag) then requires a human approval "
            "from the page's Visibility panel in a browser"))
        .arg(Arg::option("reason").requires_arg("set").help("Why it's flagged (recorded, shown to reviewers)"))
        .arg(Arg::flag("clear").help(
            "Request the flag be cleared. This is human-gated by design: the call files a pending approval request "
            "and stops (APPROVAL_REQUIRED)"));
}
// The reason stays optional so that sensitive() can leave the key out of the request body when
// none was given.
Sensitive Sensitive::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.flag("set"), verb.get_text("reason"), verb.flag("clear")};
}

// Without --remove the flag reads as false, which star() takes as a request to add the star.
cli::Command Star::grammar() { return on_page("star", "Star (or --remove unstar) a page").arg(remove_flag()); }
Star Star::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.flag("remove")}; }

// Takes no page reference, because the list belongs to the caller. The help text is joined at run
// time so that the web address in it follows the configured default registry.
cli::Command Stars::grammar() {
    return cli::Command("stars").about("List the pages you've starred (web: " + default_web_host() +
                                       "/users/<handle>/stars)");
}
// There is nothing to read, so the parameter is unnamed. The function keeps the same signature as
// the other readers.
Stars Stars::from_matches(const cli::Matches&) { return {}; }

// --note is not tied to the direction: highfive() puts it in the request body when adding and when
// removing alike.
cli::Command Highfive::grammar() {
    return on_page("highfive", "High-five (or --remove) a page")
        .arg(remove_flag())
        .arg(Arg::option("note").help("Optional short note attached to the reaction"));
}
Highfive Highfive::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.flag("remove"), verb.get_text("note")};
}

cli::Command Stats::grammar() { return on_page("stats", "Page info, popularity, metadata"); }
Stats Stats::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

cli::Command Health::grammar() { return on_page("health", "Unresolved health issues for a page"); }
Health Health::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

// The option is typed as --type but its id is "type_filter", and the reader must ask for the id.
// The page types are listed in the help only, so another word passes the grammar unchanged.
cli::Command Trending::grammar() {
    return cli::Command("trending")
        .about("Trending pages, ranked")
        .arg(Arg::option("limit").u64().help("Maximum rows to return"))
        .arg(Arg::option("type_filter")
                 .long_name("type")
                 .help("Filter by page type: app | skill | hardware (legacy alias component) | bootstrap"));
}
// get_u64 goes with the u64() declaration of the option. Both values stay empty when not given,
// which keeps "no limit asked for" apart from a limit of 0.
Trending Trending::from_matches(const cli::Matches& verb) {
    return {verb.get_u64("limit"), verb.get_text("type_filter")};
}

// The first word is the page and the remaining ones are files: `attach a/b x.png y.png` gives the
// reference "a/b" and two files. At least one file is required. The formats and the size limit
// appear in the help text only and are not tested by this grammar.
cli::Command Attach::grammar() {
    return on_page("attach", "Upload image(s) to a page's attachment store; prints the wiki URLs")
        .arg(Arg::positional("files").value_name("FILES").required().multiple_values().help(
            "Image files (png/jpg/jpeg/webp/gif, 10 MB each)"));
}
// texts() collects the values of the repeated positional into the vector, where text() reads a
// single one.
Attach Attach::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.texts("files")}; }

// PATH is the second positional, after the reference, and both are required, so the reader can use
// plain text() for each.
cli::Command Render::grammar() {
    return on_page("render", "Get the no-chrome public render URL for a page file (e.g. privacy.html)")
        .arg(Arg::positional("path").value_name("PATH").required().help("File to render, e.g. privacy.html"));
}
Render Render::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.text("path")}; }

}  // namespace vorl_duvu::commands::page
