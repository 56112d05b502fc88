// The grammar builders and readers of the discover verbs. The grammar checks
// only the integers; the verbs judge every text.

#include "cli/parser.hpp"
#include "commands/arguments.hpp"
#include "commands/discover/discover.hpp"

namespace vorl_duvu::commands::discover {

using cli::Arg;

namespace {

constexpr std::string_view kTypeHelp =
    "Filter by page type: app | skill | hardware (legacy alias component) | bootstrap";

Arg limit_arg(std::string help = "Maximum rows to return") { return Arg::option("limit").i64().help(std::move(help)); }

// The id and the flag differ: users write `--type`, while the readers must ask for "type_filter".
Arg type_arg(std::string_view help = kTypeHelp) {
    return Arg::option("type_filter").long_name("type").help(std::string(help));
}

Arg sort_arg(std::string help) { return Arg::option("sort").help(std::move(help)); }

Arg triggers_arg() {
    return Arg::positional("triggers")
        .value_name("TRIGGERS")
        .required()
        .help("Comma-separated discovery trigger phrases to test");
}

// Serves both `--add` and `--remove`; the reader collects the phrases under each id into a vector.
Arg phrases_arg(std::string id, std::string help) {
    return Arg::option(std::move(id)).multiple_values().repeatable().help(std::move(help));
}

}  // namespace

// Only `query` is required, which is why the reader takes it with text() and the other options as
// optionals.
cli::Command Search::grammar() {
    return cli::Command("search")
        .about("Full-text search the registry")
        .arg(Arg::option("query").short_name('q').required().help("Search query text"))
        .arg(type_arg())
        .arg(sort_arg("Order: relevance (default) | installs (30-day, desc) | recent (last updated, desc)"))
        .arg(Arg::option("kind").help(
            "Hardware kind filter: component | molecule | board | project | equipment (component also matches parts "
            "published before kinds existed)"))
        .arg(limit_arg());
}
// The braces fill the record by field position. Type, sort and kind share one C++ type, so a
// changed order here or in the struct would still compile and send values under the wrong query
// key.
Search Search::from_matches(const cli::Matches& verb) {
    return {verb.text("query"), verb.get_text("type_filter"), verb.get_text("sort"), verb.get_text("kind"),
            verb.get_i64("limit")};
}

// The default of 20 means the limit is present even when the user leaves it out, so the reader
// uses i64() rather than get_i64(). A limit up to 200 takes one request; 450 is walked at offsets
// 0, 200 and 400 when the pages come back full and without duplicates.
cli::Command List::grammar() {
    return cli::Command("list")
        .about("List a section without a search query (wraps GET /api/v1/pages)")
        .arg(type_arg("component | app | skill | bootstrap (omit to list across all types)"))
        .arg(sort_arg("Order: recent (last updated) | installs (30-day) | relevance"))
        .arg(limit_arg("Default 20; values above the server's 200-per-request cap are honored by walking offsets "
                       "under the hood")
                 .default_value("20"))
        .arg(Arg::option("offset").i64().help(
            "Start row (manual pagination); with --offset the CLI makes exactly one request and you walk the pages "
            "yourself"));
}
// The offset stays optional because `--offset 0` and no offset differ: the first forces a single
// request even for a limit of 500, the second lets the verb walk.
List List::from_matches(const cli::Matches& verb) {
    return {verb.get_text("type_filter"), verb.get_text("sort"), verb.i64("limit"), verb.get_i64("offset")};
}

cli::Command Popular::grammar() { return cli::Command("popular").about("Most popular pages").arg(limit_arg()); }
Popular Popular::from_matches(const cli::Matches& verb) { return {verb.get_i64("limit")}; }

cli::Command Stale::grammar() { return cli::Command("stale").about("Stale pages (admin)").arg(limit_arg()); }
Stale Stale::from_matches(const cli::Matches& verb) { return {verb.get_i64("limit")}; }

cli::Command Find::grammar() {
    return cli::Command("find")
        .about("Match pages against discovery triggers")
        .arg(triggers_arg())
        .arg(type_arg())
        .arg(limit_arg());
}
Find Find::from_matches(const cli::Matches& verb) {
    return {verb.text("triggers"), verb.get_text("type_filter"), verb.get_i64("limit")};
}

cli::Command Preview::grammar() {
    return cli::Command("preview")
        .about("Preview what would surface for a query, and why (scoring breakdown)")
        .arg(triggers_arg());
}
Preview Preview::from_matches(const cli::Matches& verb) { return {verb.text("triggers")}; }

cli::Command Triggers::grammar() {
    return cli::Command("triggers")
        .about("Show or manage a page's discovery triggers (--add / --remove)")
        .arg(args::page_reference())
        .arg(phrases_arg("add", "Trigger phrases to add (repeatable)"))
        .arg(phrases_arg("remove", "Remove/undo instead of add"));
}
// Two empty lists ask the verb to show the phrases. With both filled it adds first and removes
// second, so a phrase named in both is sent for removal last.
Triggers Triggers::from_matches(const cli::Matches& verb) {
    return {verb.text("reference"), verb.texts("add"), verb.texts("remove")};
}

}  // namespace vorl_duvu::commands::discover
