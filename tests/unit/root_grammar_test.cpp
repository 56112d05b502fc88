// The root grammar as data: the top-level commands in order, the root's own
// options, and what parse_from reads out of an accepted line.

#include <gtest/gtest.h>

#include "commands/mod.hpp"
#include "core/error.hpp"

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

}  // namespace
}  // namespace vorl_duvu::commands
