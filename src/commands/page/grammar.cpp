// The grammar builders and readers of the page verbs that make and describe
// a page: delete, undelete, create, edit, author, hero.

#include "cli/parser.hpp"
#include "commands/arguments.hpp"
#include "commands/page/page.hpp"

namespace vorl_duvu::commands::page {

using cli::Arg;

namespace {

// Describes the command line of each page verb and turns parsed matches into the struct the verb
// runs on. Every verb has a pair: grammar declares arguments under an id, and from_matches looks
// them up by that same id, so an id must be changed in both places. Values that are required or
// have a default are read with text, optional ones with get_text, which keeps "not given" apart
// from a value. Nothing here sends a request; checks on the meaning of values belong to the
// functions that run the verbs.
Arg text_option(std::string id, std::string help) { return Arg::option(std::move(id)).help(std::move(help)); }

// Shared by create and edit, so both register the same id and source_from gets its input alike
// from either; only the help text differs.
Arg source_arg(std::string help) { return text_option("source", std::move(help)); }

// The URL can be given without a tool name: source_from accepts either one on its own.
Arg source_url_arg(std::string help) { return text_option("source_url", std::move(help)); }

}  // namespace

// Deletion is soft unless the hard switch is given. The link between hard and confirm is only
// stated in the help of that switch, so the code that runs the verb receives both values and has
// to enforce it.
cli::Command Delete::grammar() {
    return cli::Command("delete")
        .about("Delete a page (soft by default; alias of `repo delete`) [gh repo delete]")
        .arg(args::page_reference())
        .arg(args::confirm_switch())
        .arg(Arg::flag("hard").help(
            "Permanently delete (unrecoverable), requires --confirm; prompts for the exact <owner>/<slug> (type, "
            "paste, or pipe it)"))
        .arg(args::confirm_hard_with_hard());
}
// The values fill the struct by position, not by name. The two switches have the same type, so
// swapping them would still compile and would turn a confirmed soft delete into a hard one.
Delete Delete::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.flag("confirm"), verb.flag("hard"), verb.get_text("confirm_hard")};
}

// The switch is an assertion by the user and is optional for the parser; leaving it out parses as
// false rather than failing.
cli::Command Undelete::grammar() {
    return cli::Command("undelete")
        .about("Restore a soft-deleted page (alias of `repo undelete`)")
        .arg(args::page_reference())
        .arg(Arg::flag("confirm_not_bloat").help("Assert the page is NOT resurrected bloat (see repo undelete)"));
}
// Passes the assertion on unjudged, so the code that restores the page decides what a false value
// means.
Undelete Undelete::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.flag("confirm_not_bloat")};
}

// The parser insists on slug, type, brief and because, and fills in 0.1.0 when no version is
// given. It only checks that they are present: the kind and the length of the reason are checked
// in create. The types, the hero text lengths and the need for a part number stand here as help
// text, so a value that breaks them still parses. The two title bar switches exclude each other,
// which is declared once, on chrome.
cli::Command Create::grammar() {
    return cli::Command("create")
        .about("Create a page (no package/tarball) [gh repo create]")
        .arg(Arg::positional("slug").value_name("SLUG").required().help(
            "New page slug (kebab-case; the owner comes from your identity or --org)"))
        .arg(Arg::option("type_").long_name("type").value_name("TYPE").required().help(
            "Page type: app | skill | hardware (legacy alias: component) | bootstrap"))
        .arg(Arg::option("brief").required().help("One-line summary shown in listings and search"))
        .arg(text_option("title", "Display title (default: humanized from the slug)"))
        .arg(Arg::option("version").default_value("0.1.0").help(
            "Exact release version, its own positional (never <ref>@<ver>)"))
        .arg(text_option("org", "Create under an org, by HANDLE (e.g. \"vorl\"), not display name"))
        .arg(Arg::flag("private").help("Create the page private"))
        .arg(text_option("kind",
                         "Hardware kind: component | molecule | board | project | equipment (board = PCBs / board "
                         "assemblies, first-class since 2026-08-11)"))
        .arg(Arg::option("because").required().help(
            "Why no existing page is the right home for this content (the wiki-bloat question). Answered BEFORE "
            "anything is created; placeholder justifications are rejected"))
        .arg(text_option("headline",
                         "Hero billboard headline (>= 4 chars). The server requires a hero at create "
                         "(HERO_REQUIRED_AT_CREATE); it composes a billboard from headline + subhead immediately"))
        .arg(text_option("subhead", "Hero billboard subhead (>= 8 chars; one line on what the user gets)"))
        .arg(text_option("screenshot",
                         "Optional hero screenshot: repo-relative path, composes into the billboard once the file is "
                         "pushed"))
        .arg(Arg::flag("chrome")
                 .conflicts_with("no_chrome")
                 .help("Billboard: draw the \"Vorl webview\" title bar around the screenshot (the server's default for "
                       "app/skill/bootstrap; hardware defaults to none). Writes hero.chrome: true"))
        .arg(
            Arg::flag("no_chrome")
                .help(
                    "Billboard: no title bar; the screenshot sits in a clean rounded, drop-shadowed panel (right for a part "
                    "render or board photo). Writes hero.chrome: false"))
        .arg(text_option("mpn",
                         "Manufacturer part number, required for component-KIND hardware pages (writes "
                         "component.mpn; molecule/project/equipment derive an identifier from the slug and do not "
                         "need it)"))
        .arg(source_arg("EDA/source provenance for hardware pages: which tool this page came from. Suggested: kicad, "
                        "fusion, eagle, altium, easyeda, snapmagic, ultra-librarian, cse, tscircuit, vorl-symbol, "
                        "vorl-footprint (unknown tools pass through). `tool@version` sets the version too"))
        .arg(source_url_arg("Source URL for the provenance row (implies the object form)"));
}
// Seventeen values are matched to the struct's fields purely by order, and many neighbours share a
// type, so a new field has to be inserted at the same place in both. The title bar choice stays
// two switches here: --chrome alone gives true and false, and create_body turns that into
// hero.chrome true; with neither, the key is left out.
Create Create::from_matches(const cli::Matches& verb) {
    return {verb.text("slug"),         verb.text("type_"),         verb.text("brief"),
            verb.get_text("title"),    verb.text("version"),       verb.get_text("org"),
            verb.flag("private"),      verb.get_text("kind"),      verb.text("because"),
            verb.get_text("headline"), verb.get_text("subhead"),   verb.get_text("screenshot"),
            verb.flag("chrome"),       verb.flag("no_chrome"),     verb.get_text("mpn"),
            verb.get_text("source"),   verb.get_text("source_url")};
}

// Only the page reference is demanded by the parser. A call without any change parses and is then
// refused by edit, which can name the options to choose from. The tag option may be repeated and
// is stored under the id "tags", while the user types --tag.
cli::Command Edit::grammar() {
    return cli::Command("edit")
        .about("Edit page metadata (title / brief / tags) in one authenticated call")
        .arg(args::page_reference())
        .arg(text_option("title", "Title text"))
        .arg(text_option("brief", "One-line summary shown in listings and search"))
        .arg(Arg::option("tags").long_name("tag").repeatable().help(
            "Replace the tag set (repeatable; the full set you pass becomes the tags)"))
        .arg(text_option("changelog", "Commit message for the page.json change (auto-composed if omitted)"))
        .arg(source_arg("EDA/source provenance (see page create --source); `tool@version` accepted"))
        .arg(source_url_arg("Source URL for the provenance row"));
}
// Tags are read as a list, so two uses, --tag a --tag b, arrive as both values in one set. An
// unused option arrives as an empty list, which edit takes as "leave the tags alone"; an empty set
// therefore cannot be used to clear them.
Edit Edit::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"),     verb.get_text("title"),  verb.get_text("brief"),     verb.texts("tags"),
            verb.get_text("changelog"), verb.get_text("source"), verb.get_text("source_url")};
}

// The user option is left optional because its absence has a meaning of its own: the caller claims
// the page. Whether the caller may name someone else is not checked here, and the handle goes to
// the registry as typed.
cli::Command Author::grammar() {
    return cli::Command("author")
        .about("Claim a page's author credit (default: yourself; --user is admin-only)")
        .arg(args::page_reference())
        .arg(text_option("user",
                         "Assign author credit to another user by HANDLE (admin-only). Omit to claim the page for "
                         "yourself"));
}
// An absent user has to stay absent and not become empty text, since author adds the key to its
// request whenever a value is present.
Author Author::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.get_text("user")}; }

// No option is required, because a call with just the page reference asks for the hero's status.
// Making any of them mandatory would take that use away. As in create, the title bar switches
// exclude each other, and the minimum lengths are help text that the parser does not apply.
cli::Command Hero::grammar() {
    return cli::Command("hero")
        .about("Set the hero (billboard or static, or --clear); with no flags, show its status")
        .arg(args::page_reference())
        .arg(text_option("headline", "Billboard headline (>= 4 chars)"))
        .arg(text_option("subhead", "Billboard subhead (>= 8 chars; one line on what the user gets)"))
        .arg(text_option("screenshot", "Repo-relative screenshot path; composes into the billboard once pushed"))
        .arg(text_option("image",
                         "Repo-relative path to a kiln-stamped hero PNG (push the file first; page-repo path, never a "
                         "local one)"))
        .arg(text_option("accent", "Accent color hex for the billboard"))
        .arg(Arg::flag("chrome")
                 .conflicts_with("no_chrome")
                 .help("Billboard: draw the \"Vorl webview\" title bar around the screenshot (the server's default for "
                       "app/skill/bootstrap; hardware defaults to none)"))
        .arg(
            Arg::flag("no_chrome")
                .help(
                    "Billboard: no title bar; the screenshot sits in a clean rounded, drop-shadowed panel (right for a part "
                    "render or board photo)"))
        .arg(Arg::flag("clear").help("Clear the flag/value back to neutral"));
}
// Absent options stay empty and switches become false, so "no flags at all" can be recognised by
// testing every field except the reference. A field added later has to join that test, or using it
// alone would look like a status request.
Hero Hero::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"),      verb.get_text("headline"), verb.get_text("subhead"),
            verb.get_text("screenshot"), verb.get_text("image"),    verb.get_text("accent"),
            verb.flag("chrome"),         verb.flag("no_chrome"),    verb.flag("clear")};
}

}  // namespace vorl_duvu::commands::page
