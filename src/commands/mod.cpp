#include "commands/mod.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commands/answer.hpp"
#include "commands/make_client.hpp"
#include "commands/registry.hpp"
#include "commands/verbs.hpp"
#include "core/error.hpp"

namespace vorl_duvu::commands {

namespace {

constexpr std::string_view kProgram = "zuvu-zuzi";
constexpr std::string_view kAbout =
    "zuvu-zuzi \u2014 the Vorl Duvu CLI (pages, packages, releases, PRs, issues, discovery, admin)";

}  // namespace

const std::vector<TopLevel>& top_level_commands() {
    static const std::vector<TopLevel> table = {
        {"whoami", "Print the current user and auth context", false, true},
        {"auth", "Get or set the API token", true, true},
        {"config", "Manage CLI configuration (registry URL, token, insecure TLS)", true, false},
        {"api", "Make a raw authenticated API request (like `gh api`)", false, true},
        {"doctor", "Diagnose CLI setup (token, registry, connectivity)", false, false},
        {"status", "Show an open-work rollup across the wiki (your PRs + issues)", false, true},
        {"health", "Check registry health", false, true},
        {"skills", "Install / list / remove the bundled AI agent skills", true, false},
        {"inbox", "Your wiki notification feed, with the next action on every line", false, true},
        {"widgets", "The README widget catalog: registered ::name{} tags with their attrs", false, true},
        {"self-update", "Update the CLI to the latest published binary for this platform", false, true},
        {"watch", "Show or set your watch state for a page's notifications", false, true},
        {"notifications", "Show or set your account-wide notification default", false, true},
        {"alias", "Define local command shortcuts (gh-style)", true, false},
        {"secret", "Manage a page's secrets (gh-style; write-only)", true, true},
        {"repo", "Git-style operations on a page's repo", true, true},
        {"pkg", "npm-style package management", true, true},
        {"release", "Releases and downloadable assets", true, true},
        {"issue", "Issues on a page [gh issue]", true, true},
        {"pr",
         "Pull requests (<owner>/<slug>#<n> takes the PR's per-page number, like issues; a bare number is the "
         "global id; URLs paste)",
         true, true},
        {"branch", "Branches on a page repo + live compare (branch PRs merge as true merge commits)", true, true},
        {"page", "Page hero, visibility, stars, stats", true, true},
        {"discover", "Search and discovery", true, true},
        {"admin", "Moderation, scoring, maintenance (superuser)", true, true},
        {"shortcut", "Short aliases that resolve to a page", true, true},
        {"breadcrumb", "Third-party trail-markers on others' pages", true, true},
        {"family", "Parent/child page families (anchor + member pages)", true, true},
        {"library", "Cloud Libraries: per-account carts of component pages that export as native EDA libraries", true,
         true},
    };
    return table;
}

const TopLevel* find_top_level(std::string_view name) {
    for (const auto& entry : top_level_commands())
        if (entry.name == name) return &entry;
    return nullptr;
}

namespace {

// Accepted for `issue`, never listed.
constexpr std::string_view kIssueAlias = "discussion";

// The root grammar. A top-level command gets its arguments and verbs only
// when `words` is absent or holds its name or alias: the parser descends
// only into a command a word names, so a line is read exactly as against the
// whole grammar, while a line such as `--version` builds none of it.
cli::Command root_grammar(const std::vector<std::string>* words) {
    cli::Command root{std::string(kProgram)};
    root.arg(cli::Arg::version("version").short_name('v').short_alias('V').help("Print version and exit (also -V)"));
    root.arg(cli::Arg::flag("json").global().help("Emit a machine-readable JSON envelope { status, data, hints[] }"));

    for (const auto& entry : top_level_commands()) {
        const std::string_view alias = entry.name == "issue" ? kIssueAlias : std::string_view{};
        const bool named = !words || std::ranges::any_of(*words, [&](const std::string& w) {
            return w == entry.name || (!alias.empty() && w == alias);
        });
        cli::Command cmd{std::string(entry.name)};
        if (entry.verb_required) cmd.verb_required();
        // Commands whose implementation is not part of this build keep their
        // entry and about text, so help and usage still know them.
        if (const TopLevelImpl* impl = find_command(entry.name); named && impl && impl->declare) impl->declare(cmd);
        cmd.about(std::string(entry.about));
        if (!alias.empty()) cmd.hidden_alias(std::string(alias));
        root.verb(std::move(cmd));
    }

    root.verb_required().about(std::string(kAbout)).version(ZUVU_VERSION);
    return root;
}

}  // namespace

cli::Command Cli::grammar() { return root_grammar(nullptr); }

cli::Command Cli::grammar_for(const std::vector<std::string>& argv) { return root_grammar(&argv); }

Cli Cli::parse_from(const std::vector<std::string>& argv) {
    cli::Matches root = cli::parse_or_exit(grammar_for(argv), argv);
    const cli::Matches* chosen = root.verb();
    // The root's verb is required, so an accepted line always names one.
    if (!chosen) throw Error("the command line names no command");
    return Cli{Command(chosen->name(), *chosen), root.flag("json"), std::nullopt, argv.front()};
}

void run(Cli cli) {
    const std::string& name = cli.command.name();
    const TopLevel* entry = find_top_level(name);
    if (!entry) throw Error(fmt::format("unknown command '{}'", name));

    // The client comes before anything else of the command, so a refused
    // configuration stops it before any request is sent.
    std::optional<client::DuvuClient> client;
    if (entry->client_first) client.emplace(make_client());

    const TopLevelImpl* impl = find_command(name);
    if (!impl) not_built(name);
    const cli::Matches& matches = cli.command.matches();
    try {
        std::visit(
            overloaded{
                [&](ClientRun run) {
                    if (!client)
                        throw Error(fmt::format(
                            "internal error: '{}' needs the registry client but is not marked client-first", name));
                    run(matches, *client);
                },
                [&](LocalRun run) { run(matches); },
            },
            impl->run);
    } catch (const cli::ReadError& e) {
        // A value the grammar should have ensured: answered like the parser's
        // own usage errors, at the deepest level that was read.
        std::vector<std::string> path{name};
        for (const cli::Matches* m = matches.verb(); m; m = m->verb()) path.push_back(m->name());
        cli::answer_and_exit(cli::usage_error(Cli::grammar(), cli.program, path, e.message,
                                              cli::ParseOptions::from_terminal().style_stderr));
    }
}

}  // namespace vorl_duvu::commands
