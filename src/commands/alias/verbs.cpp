/*
 * Gives each alias verb its grammar, its reader and its action. A verb's `grammar` declares
 * arguments by name, its `from_matches` picks them up under the same names, and the resulting
 * struct is handed to `set`, `list` or `rm`. Those three share no state in memory: each loads the
 * configuration for itself, and `set` and `rm` save it before printing their result as JSON.
 * Failures are thrown as `Error`.
 */
#include "commands/alias/alias.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "cli/parser.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "help/help.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::alias {

using cli::Arg;

namespace {

// Names `set` refuses: every command the help knows, plus the words the
// start-up and the parser give a meaning of their own.
bool is_built_in(const std::string& name) {
    if (name == "help" || name == "alias" || name == "discussion") return true;
    // Named locals keep each `begin` and `end` pair on one container.
    const auto pillars = help::pillar_names();
    const auto meta = help::meta_names();
    return std::find(pillars.begin(), pillars.end(), name) != pillars.end() ||
           std::find(meta.begin(), meta.end(), name) != meta.end();
}

}  // namespace

// The names "name" and "expansion" are the keys `from_matches` looks up, so a rename has to be
// made in both places.
cli::Command Set::grammar() {
    return cli::Command("set")
        .about("Define an alias: `alias set <name> <expansion...>`")
        .arg(Arg::positional("name").required().help(
            "Alias name (the leading token that expands; reserved verb names are refused)"))
        .arg(Arg::positional("expansion")
                 .required()
                 .multiple_values()
                 .trailing()
                 .help("The command the alias expands to, e.g. pkg list"));
}
// The braces fill the members in declaration order, `name` and then `expansion`; reordering the
// struct would break this.
Set Set::from_matches(const cli::Matches& verb) { return {verb.text("name"), verb.texts("expansion")}; }

cli::Command List::grammar() { return cli::Command("list").about("List defined aliases"); }
List List::from_matches(const cli::Matches&) { return {}; }

cli::Command Rm::grammar() {
    return cli::Command("rm")
        .about("Remove an alias")
        .arg(Arg::positional("name").required().help("Alias name to remove"));
}
Rm Rm::from_matches(const cli::Matches& verb) { return {verb.text("name")}; }

void set(const Set& verb) {
    // A first word starting with "-" is passed over by `expand`, so this alias could be stored but
    // never used.
    if (verb.name.starts_with("-")) throw Error("alias name must not start with '-'");
    if (is_built_in(verb.name))
        throw Error(fmt::format("'{}' is a built-in command; choose a different alias name", verb.name));
    // The single string is what `expand` splits at white space: "pkg" and "list" are stored as
    // "pkg list".
    const std::string expansion = core::text::join(verb.expansion, " ");

    // Reached only with an accepted name. The whole configuration is loaded and saved again, so
    // the aliases already defined stay.
    config::Config cfg = config::Config::load();
    cfg.set_alias(verb.name, expansion);
    cfg.save();

    Json data = Json::object();
    data["alias"] = verb.name;
    data["expands_to"] = expansion;
    // The alias goes into the suggested command quoted for the shell, because a name may hold
    // characters such as spaces that a shell would otherwise split on.
    output::emit(std::move(data),
                 {hints::Hint::info("ALIAS_SET", fmt::format("'{}' now runs `{}`", verb.name, expansion))
                      .with_cmd("zuvu-zuzi " + core::shell::quote(verb.name))});
}

void list(const List&) {
    const config::Config cfg = config::Config::load();
    Json aliases = Json::object();
    // Without an alias table the loop is skipped and "aliases" is printed as an empty object.
    if (cfg.aliases)
        for (const auto& [name, expansion] : *cfg.aliases) aliases[name] = expansion;
    Json data = Json::object();
    data["aliases"] = std::move(aliases);
    output::emit(std::move(data));
}

void rm(const Rm& verb) {
    config::Config cfg = config::Config::load();
    // The order matters: the table must exist before `erase` is called on it. An unknown name
    // erases 0 entries and throws before `save`.
    if (!cfg.aliases || cfg.aliases->erase(verb.name) == 0) throw Error(fmt::format("no alias named '{}'", verb.name));
    cfg.save();
    Json data = Json::object();
    data["removed"] = verb.name;
    output::emit(std::move(data));
}

}  // namespace vorl_duvu::commands::alias
