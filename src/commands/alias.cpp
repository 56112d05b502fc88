/*
 * Defines, lists and removes command aliases, and replaces an alias at the start of a command line
 * with its stored words. For the `alias` command, control goes from the registered `run_matches`
 * through `read`, which builds an `AliasCommand`, to `run`, which picks the function for that
 * verb. `expand` stands apart from that path and works on plain words rather than parsed matches.
 * The two sides meet only in the saved configuration, which is loaded afresh on each call:
 * `run_set` joins the words with spaces and `expand` splits them again.
 */
#include "commands/alias.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "cli/parser.hpp"
#include "commands/registry.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "help/help.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::alias {

namespace {

// Names `set` refuses: every command the help knows, plus the words the
// start-up and the parser give a meaning of their own.
bool is_built_in(const std::string& name) {
    if (name == "help" || name == "alias" || name == "discussion") return true;
    // Each list is kept in a local so that `begin` and `end` below belong to the same container.
    const auto pillars = help::pillar_names();
    const auto meta = help::meta_names();
    return std::find(pillars.begin(), pillars.end(), name) != pillars.end() ||
           std::find(meta.begin(), meta.end(), name) != meta.end();
}

void run_set(const Set& set) {
    // `expand` leaves a line alone when its first word starts with "-", so an alias with such a
    // name could never take effect.
    if (set.name.starts_with("-")) throw Error("alias name must not start with '-'");
    if (is_built_in(set.name))
        throw Error(fmt::format("'{}' is a built-in command; choose a different alias name", set.name));
    // Stored as one string: the words "pkg" and "list" become "pkg list", which `expand` later
    // splits at white space.
    const std::string expansion = core::text::join(set.expansion, " ");

    // The name checks come before this, so a refused name leaves the configuration untouched.
    // Loading, changing one entry and saving carries the other aliases along.
    config::Config cfg = config::Config::load();
    cfg.set_alias(set.name, expansion);
    cfg.save();

    Json data = Json::object();
    data["alias"] = set.name;
    data["expands_to"] = expansion;
    output::emit(std::move(data),
                 {hints::Hint::info("ALIAS_SET", fmt::format("'{}' now runs `{}`", set.name, expansion))
                      .with_cmd(fmt::format("zuvu-zuzi {}", set.name))});
}

void run_list() {
    const config::Config cfg = config::Config::load();
    Json aliases = Json::object();
    // A configuration may have no alias table at all; the output is then an empty object, not null
    // or an error.
    if (cfg.aliases)
        for (const auto& [name, expansion] : *cfg.aliases) aliases[name] = expansion;
    Json data = Json::object();
    data["aliases"] = std::move(aliases);
    output::emit(std::move(data));
}

void run_rm(const Rm& rm) {
    config::Config cfg = config::Config::load();
    // The table is tested first because `erase` needs one to work on. An erase count of 0 means
    // the name was unknown, and the throw comes before `save`, so nothing is written.
    if (!cfg.aliases || cfg.aliases->erase(rm.name) == 0)
        throw Error(fmt::format("no alias named '{}'", rm.name));
    cfg.save();
    Json data = Json::object();
    data["removed"] = rm.name;
    output::emit(std::move(data));
}

// The client parameter goes unused, since the alias verbs work on the local configuration and send
// no request.
void run_matches(const cli::Matches& m, client::DuvuClient*) { run(read(m)); }

const bool registered = register_command("alias", {declare, run_matches});

}  // namespace

void declare(cli::Command& entry) {
    using cli::Arg;
    // `read` relies on this: it calls `required_verb` without handling a missing verb itself.
    entry.verb_required();
    entry.verb(cli::Command("set")
                   .about("Define an alias: `alias set <name> <expansion...>`")
                   .arg(Arg::positional("name").required().help(
                       "Alias name (the leading token that expands; reserved verb names are refused)"))
                   .arg(Arg::positional("expansion")
                            .required()
                            .multiple_values()
                            .trailing()
                            .help("The command the alias expands to, e.g. pkg list")));
    entry.verb(cli::Command("list").about("List defined aliases"));
    entry.verb(cli::Command("rm").about("Remove an alias").arg(
        Arg::positional("name").required().help("Alias name to remove")));
}

AliasCommand read(const cli::Matches& m) {
    // The argument names read below ("name", "expansion") must match those given in `declare`. A
    // verb added there also needs a branch here, or it ends in the throw at the bottom.
    const cli::Matches* verb = &m.required_verb();
    const std::string& name = verb->name();
    if (name == "set") return Set{verb->text("name"), verb->texts("expansion")};
    if (name == "list") return List{};
    if (name == "rm") return Rm{verb->text("name")};
    throw cli::unrecognized_verb(name);
}

void run(const AliasCommand& command) {
    // The final `else` takes whatever is neither `Set` nor `Rm`, which today is only `List`. A new
    // alternative needs its own branch, or it would compile and print the list.
    std::visit(
        [](const auto& verb) {
            using T = std::decay_t<decltype(verb)>;
            if constexpr (std::is_same_v<T, Set>)
                run_set(verb);
            else if constexpr (std::is_same_v<T, Rm>)
                run_rm(verb);
            else
                run_list();
        },
        command);
}

std::vector<std::string> expand(std::vector<std::string> args) {
    // Needed before `args[0]` is read below.
    if (args.empty()) return args;
    // A line that begins with an option is no alias, and returning here also spares it the loading
    // of the configuration.
    if (!args[0].empty() && args[0][0] == '-') return args;

    // Declared outside the `try` block so that the loaded configuration is still there for the
    // lookup.
    std::optional<config::Config> cfg;
    try {
        cfg = config::Config::load();
    } catch (const std::exception&) {
        // The command line runs as typed; a command that needs the
        // configuration reports the problem itself.
        return args;
    }
    if (!cfg->aliases) return args;
    const auto it = cfg->aliases->find(args[0]);
    if (it == cfg->aliases->end()) return args;

    std::vector<std::string> pieces = core::text::split_white_space(it->second);
    // An expansion of nothing but white space would otherwise swallow the first word; the line is
    // left as typed instead.
    if (pieces.empty()) return args;
    // Starts at 1 because `pieces` already stands in for `args[0]`. With "ls" stored as "pkg
    // list", the line "ls --json" becomes "pkg", "list", "--json". The new first word is not
    // looked up again, so an alias that names another alias, or itself, cannot loop.
    for (std::size_t i = 1; i < args.size(); ++i) pieces.push_back(std::move(args[i]));
    return pieces;
}

}  // namespace vorl_duvu::commands::alias
