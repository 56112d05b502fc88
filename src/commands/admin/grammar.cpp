// The `admin` verbs' grammar builders and readers.

#include <string>
#include <vector>

#include "cli/parser.hpp"
#include "commands/admin/admin.hpp"
#include "commands/arguments.hpp"

namespace vorl_duvu::commands::admin {

using cli::Arg;

namespace {

// Each verb with arguments names one group after its variant: all of its
// arguments, any number of them, none required. It adds no rule.
cli::ArgGroup group(std::string name, std::vector<std::string> ids) { return {std::move(name), std::move(ids)}; }

// The numeric defaults as the grammar needs them: text, formatted once.
const std::string& default_days() {
    // Built on first use and kept for the life of the program, so the returned reference stays
    // valid. The number has to agree with the initializer of Clients::days, or a parsed record and
    // a default-constructed one would differ.
    static const std::string text = std::to_string(1);
    return text;
}
const std::string& default_log_limit() {
    // Pairs with the initializer of ActionLog::limit in the same way; change both together.
    static const std::string text = std::to_string(50);
    return text;
}

// Applies only to parsed command lines: Clients::name has no initializer, so a Clients built
// directly starts with an empty name.
constexpr const char* kDefaultClient = "zuvu-zuzi-cli";

// Shared by the maintenance verbs. An absent flag reads as false, which makes the dry run the
// outcome of leaving it out.
Arg execute_arg() {
    return Arg::flag("execute").help("Apply the changes; without it this is a dry run that only reports");
}
// Carries no default of its own. The maintenance verbs use it as it is and read an optional, so
// "no limit given" stays distinct from any number; action-log adds a default on top.
Arg limit_arg() { return Arg::option("limit").value_name("LIMIT").u64().help("Maximum rows to return"); }

// The ids "execute" and "limit" set here are the keys that the from_matches of both maintenance
// verbs look up, so renaming one means changing those readers as well.
cli::Command maintenance_grammar(std::string name, std::string about, std::string group_name) {
    return cli::Command(std::move(name))
        .about(std::move(about))
        .arg(execute_arg())
        .arg(limit_arg())
        .group(group(std::move(group_name), {"execute", "limit"}));
}

// A verb whose only argument is the page reference.
cli::Command reference_grammar(std::string name, std::string about, std::string group_name) {
    // Readers of these verbs fetch the argument under the id "reference", the same id the group
    // lists.
    return cli::Command(std::move(name))
        .about(std::move(about))
        .arg(args::page_reference())
        .group(group(std::move(group_name), {"reference"}));
}

}  // namespace

cli::Command PageStats::grammar() {
    return cli::Command("page-stats").about("Registry-wide page counts: total/public/private + per-type (admin)");
}
// The verb takes no arguments, so there is nothing to read. The pair of functions still exists,
// giving this alternative of AdminCommand the same shape as the others.
PageStats PageStats::from_matches(const cli::Matches&) { return {}; }

cli::Command Score::grammar() {
    // "adjust" is required because its reader takes a plain double with no fallback. Hyphen values
    // are allowed so that "-50" in "--adjust -50" is taken as the number and not as another
    // option. That the number is finite is checked later, in score_body.
    return cli::Command("score")
        .about("Adjust a page's manual score")
        .arg(args::page_reference())
        .arg(Arg::option("adjust").value_name("ADJUST").f64().allow_hyphen_values().required().help(
            "Score delta; negative values suppress (e.g. --adjust -50)"))
        .arg(Arg::option("reason").value_name("REASON").help("Why: recorded in the admin action log"))
        .group(group("Score", {"reference", "adjust", "reason"}));
}
Score Score::from_matches(const cli::Matches& verb) {
    // The braces fill the members by position, so the order here must follow the declaration order
    // in the struct. The same holds for the other readers in this file.
    return {verb.text("reference"), verb.f64("adjust"), verb.get_text("reason")};
}

cli::Command HardDelete::grammar() {
    // Neither confirmation is marked required, so a command line without them still parses and
    // yields confirm == false and an empty confirm_hard. The grammar only carries the answers; it
    // does not enforce them.
    return cli::Command("hard-delete")
        .about("Permanently delete a page (owner/admin)")
        .arg(args::page_reference())
        .arg(Arg::flag("confirm").help(
            "Required for this destructive action; re-run with --confirm once you are sure. Then prompts for the "
            "exact <owner>/<slug> (type, paste, or pipe it)"))
        .arg(Arg::option("confirm_hard")
                 .value_name("OWNER/SLUG")
                 .help("Skip the prompt by passing the exact <owner>/<slug> (or the page URL) here; for scripts and "
                       "--json"))
        .group(group("HardDelete", {"reference", "confirm", "confirm_hard"}));
}
HardDelete HardDelete::from_matches(const cli::Matches& verb) {
    // Reading confirm_hard as an optional keeps "not passed" apart from a passed text, even an
    // empty one.
    return {verb.text("reference"), verb.flag("confirm"), verb.get_text("confirm_hard")};
}

cli::Command Clients::grammar() {
    // "name" and "days" both have defaults, which lets the reader fetch them as plain values. The
    // id "floors" differs from the option's spelling "--floor"; the reader and the group go by the
    // id.
    return cli::Command("clients")
        .about(
            "Client-version telemetry with drain-gate math done RIGHT (per-version distinct users over a short "
            "window; never summed across versions)")
        .arg(Arg::option("name")
                 .value_name("NAME")
                 .default_value(kDefaultClient)
                 .help("Client name, e.g. zuvu-zuzi-cli"))
        .arg(Arg::option("days")
                 .value_name("DAYS")
                 .u64()
                 .default_value(default_days())
                 .help("Window in days (default 1: the 24h view; longer windows double-count upgraders)"))
        .arg(Arg::option("floors").long_name("floor").value_name("FLOORS").repeatable().help(
            "Drain floor(s), repeatable: classify traffic strictly below each version"))
        .group(group("Clients", {"name", "days", "floors"}));
}
Clients Clients::from_matches(const cli::Matches& verb) {
    // The floors are passed on as raw text in the order given, possibly empty or with repeats.
    // They are not checked as versions here, yet drain_gate expects texts that read_version has
    // accepted, so that check has to come in between.
    return {verb.text("name"), verb.u64("days"), verb.texts("floors")};
}

cli::Command Crawl::grammar() { return cli::Command("crawl").about("Run the health crawler"); }
Crawl Crawl::from_matches(const cli::Matches&) { return {}; }

cli::Command Health::grammar() { return cli::Command("health").about("Registry health metrics"); }
Health Health::from_matches(const cli::Matches&) { return {}; }

cli::Command DuplicateSlugs::grammar() {
    return cli::Command("duplicate-slugs").about("Report cross-owner slug collisions");
}
DuplicateSlugs DuplicateSlugs::from_matches(const cli::Matches&) { return {}; }

cli::Command OwnersAudit::grammar() { return cli::Command("owners-audit").about("Owner attribution audit"); }
OwnersAudit OwnersAudit::from_matches(const cli::Matches&) { return {}; }

cli::Command MaterializeRepos::grammar() {
    return maintenance_grammar("materialize-repos",
                               "Backfill browsable repos for tarball-only pages (dry-run unless --execute)",
                               "MaterializeRepos");
}
MaterializeRepos MaterializeRepos::from_matches(const cli::Matches& verb) {
    // Without --limit the member stays nullopt, and the query then has no limit to carry. Nothing
    // is substituted here.
    return {verb.flag("execute"), verb.get_u64("limit")};
}

cli::Command ReattributeCommits::grammar() {
    return maintenance_grammar("reattribute-commits",
                               "Re-attribute historical publish commits (dry-run unless --execute)",
                               "ReattributeCommits");
}
ReattributeCommits ReattributeCommits::from_matches(const cli::Matches& verb) {
    // Same ids and member order as MaterializeRepos, since both grammars come from
    // maintenance_grammar.
    return {verb.flag("execute"), verb.get_u64("limit")};
}

cli::Command Reindex::grammar() { return reference_grammar("reindex", "Reindex a page from its repo", "Reindex"); }
Reindex Reindex::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

cli::Command Lint::grammar() { return reference_grammar("lint", "Show a page's unresolved health issues", "Lint"); }
Lint Lint::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

cli::Command ScoreList::grammar() {
    // Both options are free text: the words listed in the help are not enforced by this grammar.
    // The "(default)" values are not filled in either, so an omitted option reaches the record as
    // nullopt.
    return cli::Command("score-list")
        .about("Sortable/filterable scoring dashboard")
        .arg(Arg::option("sort").value_name("SORT").help("score (default) | adjustment | installs | stars"))
        .arg(Arg::option("filter").value_name("FILTER").help("all (default) | boosted | suppressed | featured"))
        .group(group("ScoreList", {"sort", "filter"}));
}
ScoreList ScoreList::from_matches(const cli::Matches& verb) { return {verb.get_text("sort"), verb.get_text("filter")}; }

cli::Command Scoring::grammar() {
    // Combining multiple_values with repeatable lets one --set take several pairs and lets --set
    // itself occur again, as in "--set stars=3 installs=5 --set stars=4". weights_body splits the
    // pairs and keeps the last value of a repeated key, here stars=4.
    return cli::Command("scoring")
        .about("Show the scoring weight config, or set weights with --set k=v ... (admin)")
        .arg(Arg::option("set")
                 .value_name("KEY=VALUE")
                 .multiple_values()
                 .repeatable()
                 .help("Set weights, e.g. --set stars=3 installs=5 (shows the config if omitted)"))
        .group(group("Scoring", {"set"}));
}
// An empty list means --set was omitted, the case the help describes as showing the config.
Scoring Scoring::from_matches(const cli::Matches& verb) { return {verb.texts("set")}; }

cli::Command Feature::grammar() {
    // The three flags are declared independently, with no conflict between them and none required,
    // so a record can hold none or several of them set.
    return cli::Command("feature")
        .about("Boost, suppress, or clear a page's feature flag (admin)")
        .arg(args::page_reference())
        .arg(Arg::flag("boost").help("Feature the page (raise it in listings)"))
        .arg(Arg::flag("suppress").help("Suppress the page from featured listings"))
        .arg(Arg::flag("clear").help("Clear the flag/value back to neutral"))
        .group(group("Feature", {"reference", "boost", "suppress", "clear"}));
}
Feature Feature::from_matches(const cli::Matches& verb) {
    // Three adjacent bools would compile in any order, so keep boost, suppress, clear exactly as
    // the struct declares them.
    return {verb.text("reference"), verb.flag("boost"), verb.flag("suppress"), verb.flag("clear")};
}

cli::Command ActionLog::grammar() {
    // The reference is declared here as an optional positional instead of through
    // args::page_reference(), because the log can be shown without naming a page.
    return cli::Command("action-log")
        .about("Show the admin action log, optionally scoped to a page (admin)")
        .arg(Arg::positional("reference").value_name("REFERENCE").help("Filter to a target page (owner/slug)"))
        .arg(limit_arg().default_value(default_log_limit()))
        .group(group("ActionLog", {"reference", "limit"}));
}
// The default added in the grammar is what allows a plain u64 read of "limit"; the maintenance
// readers, which have none, use get_u64.
ActionLog ActionLog::from_matches(const cli::Matches& verb) { return {verb.get_text("reference"), verb.u64("limit")}; }

}  // namespace vorl_duvu::commands::admin
