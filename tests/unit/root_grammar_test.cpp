// The root grammar as data: the top-level commands in order, the root's own
// options, and what parse_from reads out of an accepted line.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <tuple>

#include "cli/check.hpp"
#include "commands/mod.hpp"
#include "commands/registry.hpp"
#include "core/error.hpp"
#include "help/model.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands {
namespace {

TEST(RootGrammar, TopLevelCommandsInOrder) {
    const std::vector<std::string> want = {
        "whoami", "auth", "config", "api", "doctor", "status", "health",
        "skills", "inbox", "widgets", "self-update", "watch", "notifications", "alias",
        "secret", "repo", "pkg", "release", "issue", "pr", "branch",
        "page", "discover", "admin", "shortcut", "breadcrumb", "family", "library",
    };
    const cli::Command root = Cli::grammar();
    std::vector<std::string> got;
    for (const auto& verb : root.verbs()) got.push_back(verb.name());
    EXPECT_EQ(got, want);
    EXPECT_EQ(top_level_commands().size(), 28u);

    EXPECT_EQ(root.name(), "zuvu-zuzi");
    EXPECT_EQ(root.find_verb("api")->about_text(), "Make a raw authenticated API request (like `gh api`)");
    EXPECT_EQ(root.find_verb("discussion"), root.find_verb("issue"));
    ASSERT_EQ(root.args().size(), 2u);
    EXPECT_EQ(root.args()[0].id(), "version");
    EXPECT_EQ(root.args()[1].id(), "json");
}

TEST(RootGrammar, ClientFirstExceptLocalCommands) {
    for (const auto& entry : top_level_commands()) {
        const bool local =
            entry.name == "config" || entry.name == "alias" || entry.name == "skills" || entry.name == "doctor";
        EXPECT_EQ(entry.client_first, !local) << entry.name;
    }
}

TEST(RootGrammar, WholeGrammarIsSound) { EXPECT_EQ(cli::check_grammar(Cli::grammar()), std::vector<std::string>{}); }

// Every registration names one of the 28 commands, and takes the registry
// client exactly when the root builds it first.
TEST(RootGrammar, RegistrationsMatchTheRootTable) {
    EXPECT_FALSE(registered_commands().empty());
    for (const auto& [name, impl] : registered_commands()) {
        const TopLevel* entry = find_top_level(name);
        ASSERT_NE(entry, nullptr) << name << " is no top-level command";
        EXPECT_EQ(std::holds_alternative<ClientRun>(impl.run), entry->client_first) << name;
    }
}

// The help catalogue's verbs are the grammar's, for every pillar whose
// grammar declares verbs, but for the few known differences listed here.
TEST(RootGrammar, HelpCatalogueListsTheGrammarsVerbs) {
    // {pillar, verb, where it is}: the catalogue lists `repo commit`, which the
    // grammar declares as a visible alias of `push`.
    const std::set<std::tuple<std::string, std::string, std::string>> differences = {
        {"repo", "commit", "catalogue only"},
    };
    const cli::Command root = Cli::grammar();
    for (const auto& pillar : help::model::pillars()) {
        const cli::Command* level = root.find_verb(pillar.name);
        ASSERT_NE(level, nullptr) << pillar.name;
        if (level->verbs().empty()) continue;  // its family is not built yet
        std::set<std::string> grammar;
        for (const auto& verb : level->verbs()) grammar.insert(verb.name());
        std::set<std::string> catalogue;
        for (const auto& verb : pillar.verbs) catalogue.insert(verb.name);
        std::set<std::tuple<std::string, std::string, std::string>> found;
        for (const auto& name : catalogue)
            if (!grammar.contains(name)) found.emplace(pillar.name, name, "catalogue only");
        for (const auto& name : grammar)
            if (!catalogue.contains(name)) found.emplace(pillar.name, name, "grammar only");
        std::set<std::tuple<std::string, std::string, std::string>> expected;
        for (const auto& d : differences)
            if (std::get<0>(d) == pillar.name) expected.insert(d);
        EXPECT_EQ(found, expected) << pillar.name;
    }
    for (const auto& command : help::model::meta().verbs)
        EXPECT_NE(root.find_verb(command.name), nullptr) << command.name;
}

TEST(RootGrammar, ParseFromReadsTheChosenCommandAndJson) {
    const Cli a = Cli::parse_from({"/bin/zz", "config", "path"});
    EXPECT_EQ(a.command.name(), "config");
    EXPECT_FALSE(a.json);
    ASSERT_NE(a.command.matches().verb(), nullptr);
    EXPECT_EQ(a.command.matches().verb()->name(), "path");
    EXPECT_FALSE(a.version.has_value());

    for (const auto& line : {std::vector<std::string>{"zz", "--json", "config", "path"},
                             std::vector<std::string>{"zz", "config", "path", "--json"}}) {
        const Cli b = Cli::parse_from(line);
        EXPECT_TRUE(b.json);
    }
}

// The grammar a line is read against declares only the commands the line
// names, and reads every line exactly as the whole grammar does: the same
// answer (help, version, usage error with its suggestions), or the same
// chosen path and values.
TEST(RootGrammar, TheLinesGrammarReadsLikeTheWholeOne) {
    const auto declared = [](const cli::Command& root) {
        std::vector<std::string> names;
        for (const auto& verb : root.verbs())
            if (!verb.verbs().empty() || !verb.args().empty()) names.push_back(verb.name());
        return names;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(declared(Cli::grammar_for({"zz", "--version"})), Names{});
    EXPECT_EQ(declared(Cli::grammar_for({"zz", "--json", "secret", "set", "pkg"})), (Names{"secret", "pkg"}));
    EXPECT_EQ(declared(Cli::grammar_for({"zz", "discussion", "list"})), Names{"issue"});

    const auto read = [](const cli::Command& root, const std::vector<std::string>& argv) {
        const cli::ParseResult r = cli::parse(root, argv);
        if (r.answer) return fmt::format("answer {} {}", r.answer->status, r.answer->text);
        std::string path;
        for (const cli::Matches* m = &*r.matches; m != nullptr; m = m->verb()) path += m->name() + " ";
        return fmt::format("matches {}json={}", path, r.matches->flag("json"));
    };
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"--version"},
        {"-V"},
        {"--json", "--version"},
        {"--bogus"},
        {"--help"},
        {"secrt"},
        {"discusion"},
        {"--", "secret"},
        {"secret"},
        {"secret", "bogus"},
        {"secret", "set"},
        {"secret", "set", "--help"},
        {"help", "secret", "set"},
        {"discussion", "list", "--bogus"},
        {"config", "path", "--json"},
        {"pkg", "dist-tag", "add"},
        {"repo", "commit", "--help"},
        {"api", "/x", "secret"},
    };
    for (const auto& line : lines) {
        std::vector<std::string> argv{"zz"};
        argv.insert(argv.end(), line.begin(), line.end());
        EXPECT_EQ(read(Cli::grammar_for(argv), argv), read(Cli::grammar(), argv)) << fmt::format("{}", argv);
    }
}

// A parse result without the verb the grammar requires cannot come from the
// real grammar; should a reader still meet one, the line is answered as a
// usage error (status 2) in the parser's form, before anything runs.
TEST(RootGrammar, ReadingAnIncompleteLineIsAUsageError) {
    cli::Command other("zz");
    other.verb(cli::Command("alias")).verb(cli::Command("config").verb(cli::Command("bogus")));
    struct Case {
        std::vector<std::string> line;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{"/opt/zz", "alias"},
         "error: a subcommand is required but one was not provided\n\n"
         "Usage: zz alias [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
        {{"/opt/zz", "config", "bogus"},
         "error: the subcommand 'bogus' wasn't recognized\n\n"
         "Usage: zz config [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
    };
    for (const auto& c : cases) {
        auto parsed = cli::parse(other, c.line);
        ASSERT_TRUE(parsed.matches);
        const cli::Matches& chosen = *parsed.matches->verb();
        testing::internal::CaptureStderr();
        try {
            run(Cli{Command(chosen.name(), chosen), false, std::nullopt, c.line.front()});
            ADD_FAILURE() << "expected ExitRequest";
        } catch (const ExitRequest& e) {
            EXPECT_EQ(e.code, 2);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
    }
}

// A reader that reads an id its level never declared is the program's
// mistake: the error envelope with "internal error: ...", status 1, never a
// usage error blamed on the user.
TEST(RootGrammar, ReadingAnUndeclaredIdEndsWithTheErrorEnvelope) {
    cli::Command other("zz");
    other.verb(cli::Command("alias").verb(cli::Command("rm")));  // `rm` without its NAME
    auto parsed = cli::parse(other, {"/opt/zz", "alias", "rm"});
    ASSERT_TRUE(parsed.matches);
    const cli::Matches& chosen = *parsed.matches->verb();
    testing::internal::CaptureStderr();
    try {
        run(Cli{Command(chosen.name(), chosen), false, std::nullopt, "/opt/zz"});
        ADD_FAILURE() << "expected an Error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "internal error: 'rm' reads the argument 'name', which it does not declare");
        try {
            output::print_error_and_exit(e);
        } catch (const ExitRequest& exit) {
            EXPECT_EQ(exit.code, 1);
        }
    }
    EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with(
        "{\n  \"error\": \"internal error: 'rm' reads the argument 'name', which it does not declare\"\n}\n"));
}

}  // namespace
}  // namespace vorl_duvu::commands
