// The program's front door, run for real: help answers, the version line,
// the parser's answers on the real grammar, JSON mode and the dispatcher.

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "client/client.hpp"
#include "core/json.hpp"
#include "support/cli_runner.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

// Runs the program through CliRunner and compares exit status, stdout and stderr with fixed
// expectations. Several tests walk a table of argument lists over one runner, so a configuration
// file written in a test stays there for its later runs. Full help screens are compared with
// golden files read from the source tree, while errors are mainly checked by their first line. The
// statuses split the outcomes: 0 for an answer, 2 for a command line that is refused, 1 for a
// well-formed command that fails.
std::string golden(const std::string& name) {
    const auto path = std::filesystem::path(ZUVU_SOURCE_DIR) / "tests/unit/golden/help" / name;
    std::ifstream in(path, std::ios::binary);
    // EXPECT is used because ASSERT needs a function returning void. A missing file therefore
    // records a failure and the function still returns, with an empty string.
    EXPECT_TRUE(in) << "missing golden file " << path;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Without a newline, find gives npos and substr returns the whole text, so a one-line message and
// an empty one both work.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// ---- the program's own help ---------------------------------------------------

TEST(RootHelp, ScreensGoToStdoutWithStatusZero) {
    struct Case {
        std::vector<std::string> args;
        const char* golden;
    };
    // `help whoami` gives the root screen, while `help pkg` gives that of pkg: the word after
    // `help` picks a screen for some names and not for others. `discussion` is answered with the
    // issue screen, and a leading `--` or `-h` before `page` makes no difference to the result.
    const std::vector<Case> cases = {
        {{}, "root.txt"},
        {{"--help"}, "root.txt"},
        {{"help"}, "root.txt"},
        {{"help", "whoami"}, "root.txt"},
        {{"--help", "--all"}, "root_all.txt"},
        {{"--help", "--json"}, "tree.json"},
        {{"help", "--json"}, "tree.json"},
        {{"pkg"}, "pillar_pkg.txt"},
        {{"help", "pkg"}, "pillar_pkg.txt"},
        {{"pkg", "--json"}, "pillar_pkg.json"},
        {{"discussion"}, "pillar_issue.txt"},
        {{"--", "page"}, "pillar_page.txt"},
        {{"-h", "page"}, "pillar_page.txt"},
    };
    CliRunner cli;
    for (const auto& c : cases) {
        auto r = cli.run(c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.out, golden(c.golden));
        EXPECT_EQ(r.err, "");
    }
}

// The same variable set to 1 does switch `config path` to JSON in RootJsonMode. Help takes its
// format from the arguments, so the text screen has to come out here, where `--help --json` would
// give tree.json.
TEST(RootHelp, EnvironmentDoesNotSelectJsonHelp) {
    CliRunner cli;
    auto r = cli.run({"--help"}, {.env = {{"VORL_DUVU_JSON", "1"}}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, golden("root.txt"));
}

// Runs each word twice, in text and in JSON mode, because the two answers differ in wording and
// form. An empty `suggestion` means that no command name is offered.
TEST(RootHelp, UnknownCommandSuggestsTheClosestName) {
    struct Case {
        std::string word;
        std::optional<std::string> suggestion;
    };
    // `relase` lacks one letter of `release`, and `pakage` becomes `page` when `ka` is dropped.
    // `packages` and `hlep` get no suggestion, and an empty word counts as unknown too, with `pr`
    // offered.
    const std::vector<Case> cases = {
        {"relase", "release"}, {"pakage", "page"}, {"packages", std::nullopt}, {"pg", "pkg"},
        {"hlep", std::nullopt}, {"", "pr"},
    };
    CliRunner cli;
    for (const auto& c : cases) {
        SCOPED_TRACE("word '" + c.word + "'");
        auto r = cli.run({c.word});
        EXPECT_EQ(r.exit_code, 2) << r.describe();
        EXPECT_EQ(r.out, "");
        std::string want = "error: '" + c.word + "' is not an zuvu-zuzi command\n";
        if (c.suggestion)
            want += "  did you mean `" + *c.suggestion + "`?  (try `zuvu-zuzi " + *c.suggestion + " --help`)\n";
        want += "  run `zuvu-zuzi --help` for the command tree\n";
        EXPECT_EQ(r.err, want);

        auto j = cli.run({c.word, "--json"});
        EXPECT_EQ(j.exit_code, 2) << j.describe();
        EXPECT_EQ(j.out, "");
        const Json env = j.json_err();
        EXPECT_EQ(env["data"]["error"], "unknown command '" + c.word + "'");
        EXPECT_EQ(env["hints"][0]["code"], "UNKNOWN_COMMAND");
        // Both arms are wrapped in Json to give the conditional one type. Json() is null, so
        // without a suggestion `cmd` must be null, not an empty string.
        EXPECT_EQ(env["hints"][0]["cmd"], c.suggestion ? Json("zuvu-zuzi " + *c.suggestion + " --help") : Json());
    }
}

TEST(RootHelp, HelpWordAfterUnknownCommandIsStillTheUnknownAnswer) {
    CliRunner cli;
    auto r = cli.run({"foo", "--help"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(first_line(r.err), "error: 'foo' is not an zuvu-zuzi command");
}

// ---- version ---------------------------------------------------------------------

TEST(RootVersion, VersionLineWhateverTheProgramName) {
    CliRunner cli;
    for (const std::string flag : {"-v", "--version", "-V"}) {
        // A changed argv0 shows up in usage lines, as TipsAndUsageLines checks, but the version
        // line keeps its fixed name.
        for (const std::string argv0 : {"zuvu-zuzi", "/usr/local/bin/zz"}) {
            auto r = cli.run({flag}, {.argv0 = argv0});
            EXPECT_EQ(r.exit_code, 0) << flag << " " << r.describe();
            // The number is written out here and again in the self-update tests, so a change of
            // the program's version has to be made in both.
            EXPECT_EQ(r.out, "zuvu-zuzi 1.7.35\n") << flag;
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(RootVersion, UnknownWordBesideVersionIsAnsweredByTheHelpLayer) {
    // The help interception sees a first positional word that is no command
    // before the parser could answer the version request.
    CliRunner cli;
    for (const auto& args : {std::vector<std::string>{"-v", "nosuch"}, std::vector<std::string>{"nosuch", "-v"}}) {
        auto r = cli.run(args);
        EXPECT_EQ(r.exit_code, 2) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(first_line(r.err), "error: 'nosuch' is not an zuvu-zuzi command");
    }
}

// Unlike `--json`, which is accepted at the root and below it, these flags are refused after a
// subcommand, and the error repeats the spelling that was typed.
TEST(RootVersion, VersionOptionsBelongToTheRootOnly) {
    CliRunner cli;
    for (const std::string flag : {"-v", "--version", "-V"}) {
        auto r = cli.run({"whoami", flag});
        EXPECT_EQ(r.exit_code, 2) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(first_line(r.err), "error: unexpected argument '" + flag + "' found");
    }
}

// ---- the parser's answers on the real grammar ----------------------------------

TEST(RootParser, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    // `--json` twice before the command is refused, yet GlobalJsonAcceptedAtEveryLevel passes it
    // once before and once after the command. `alias set ls` fails because a required argument is
    // still absent after `ls`.
    const std::vector<Case> cases = {
        // An option alone is no empty line: the missing command is an error.
        {{"--json"}, "error: 'zuvu-zuzi' requires a subcommand but one was not provided"},
        {{"config", "--json"}, "error: 'zuvu-zuzi config' requires a subcommand but one was not provided"},
        {{"--json", "--json", "whoami"}, "error: the argument '--json' cannot be used multiple times"},
        {{"self-update", "--force"}, "error: unexpected argument '--force' found"},
        {{"health", "extra"}, "error: unexpected argument 'extra' found"},
        {{"config", "zzz"}, "error: unrecognized subcommand 'zzz'"},
        {{"library", "zzz", "x"}, "error: unrecognized subcommand 'zzz'"},
        {{"alias", "sett", "x", "y"}, "error: unrecognized subcommand 'sett'"},
        {{"config", "set-insecure", "yes"}, "error: invalid value 'yes' for '<VALUE>'"},
        {{"config", "set-registry"}, "error: the following required arguments were not provided:"},
        {{"alias", "set", "ls"}, "error: the following required arguments were not provided:"},
        {{"config", "show", "--nope"}, "error: unexpected argument '--nope' found"},
    };
    CliRunner cli;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = cli.run(c.args);
        EXPECT_EQ(r.exit_code, 2) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(first_line(r.err), c.first_line) << r.err;
        EXPECT_NE(r.err.find("For more information, try '--help'."), std::string::npos) << r.err;
        // A refused line must leave no configuration file. The runner is shared, so a file written
        // by one case would also fail the cases after it.
        EXPECT_FALSE(cli.exists(cli.config_file()));
    }
}

TEST(RootParser, TipsAndUsageLines) {
    CliRunner cli;
    auto close = cli.run({"alias", "sett", "x"});
    EXPECT_NE(close.err.find("tip: a similar subcommand exists: 'set'"), std::string::npos) << close.err;
    auto far = cli.run({"config", "zzz"});
    EXPECT_EQ(far.err.find("tip:"), std::string::npos) << far.err;

    // Usage lines name the program as it was started, by its last component.
    auto named = cli.run({"config", "zzz"}, {.argv0 = "/opt/tools/zz"});
    EXPECT_NE(named.err.find("Usage: zz config"), std::string::npos) << named.err;

    auto missing = cli.run({"config", "set-registry"});
    EXPECT_NE(missing.err.find("<URL>"), std::string::npos) << missing.err;
}

TEST(RootParser, HiddenAliasReachesTheIssueCommand) {
    CliRunner cli;
    // Two words, so the help layer leaves the line to the parser.
    auto r = cli.run({"discussion", "zzz", "yyy"});
    EXPECT_EQ(r.exit_code, 2) << r.describe();
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    // `discussion` is an accepted spelling, but the usage line shows the command under the name
    // `issue`.
    EXPECT_NE(r.err.find("Usage: zuvu-zuzi issue"), std::string::npos) << r.err;
}

// The text is help, but status 2 and stderr mark the line as incomplete. That differs from `pkg`
// alone, which prints its screen on stdout with status 0, and from `config --json`, which gets a
// "requires a subcommand" error.
TEST(RootParser, FamilyAloneShowsItsHelpOnStderr) {
    CliRunner cli;
    // A meta command with required verbs is left to the parser by the help layer.
    auto r = cli.run({"config"});
    EXPECT_EQ(r.exit_code, 2) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Manage CLI configuration (registry URL, token, insecure TLS)"), std::string::npos);
    EXPECT_NE(r.err.find("set-registry"), std::string::npos);
}

TEST(RootParser, VerbHelpGoesToStdout) {
    CliRunner cli;
    for (const auto& args : {std::vector<std::string>{"config", "help", "set-registry"},
                             std::vector<std::string>{"config", "set-registry", "--help"}}) {
        auto r = cli.run(args);
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Set the registry base URL"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("<URL>"), std::string::npos) << r.out;
    }
    auto whoami = cli.run({"whoami", "--help"});
    EXPECT_EQ(whoami.exit_code, 0) << whoami.describe();
    EXPECT_NE(whoami.out.find("Print the current user and auth context"), std::string::npos) << whoami.out;
}

TEST(RootParser, GlobalJsonAcceptedAtEveryLevel) {
    CliRunner cli;
    for (const auto& args : {std::vector<std::string>{"--json", "config", "path"},
                             std::vector<std::string>{"config", "--json", "path"},
                             std::vector<std::string>{"config", "path", "--json"},
                             std::vector<std::string>{"--json", "config", "path", "--json"}}) {
        auto r = cli.run(args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.json_out()["status"], "ok");
    }
}

// ---- JSON mode -------------------------------------------------------------------

TEST(RootJsonMode, SwitchFromArgumentsAndEnvironment) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> env;
        bool json;
    };
    // The variable switches on the exact values `1` and `true`; `TRUE` and `yes` leave the mode
    // alone. The argument wins over the variable, so `--json` with `no` still gives JSON.
    const std::vector<Case> cases = {
        {{"config", "path"}, std::nullopt, false},
        {{"config", "path"}, "TRUE", false},
        {{"config", "path"}, "yes", false},
        {{"config", "path"}, "1", true},
        {{"config", "path"}, "true", true},
        {{"config", "path", "--json"}, "no", true},
        // After "--" the word is a value, yet it still selects JSON mode.
        {{"config", "set-token", "--", "--json"}, std::nullopt, true},
    };
    CliRunner cli;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " VORL_DUVU_JSON=" + c.env.value_or("(unset)"));
        auto r = cli.run(c.args, {.env = {{"VORL_DUVU_JSON", c.env}}});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json out = r.json_out();
        // `config path` prints JSON in both modes, so parsing succeeds either way. What JSON mode
        // adds is the envelope, recognised by its `status` key.
        EXPECT_EQ(out.contains("status"), c.json) << r.out;
    }
}

// ---- dispatcher -------------------------------------------------------------------

TEST(RootDispatch, RefusedRegistryStopsClientCommandsOnly) {
    CliRunner cli;
    cli.write_config({{"registry_url", "https://" + std::string(client::kRetiredMirrorHost)}});
    // `auth token` never talks to the registry, yet the client comes first.
    for (const auto& args : {std::vector<std::string>{"whoami", "--json"}, std::vector<std::string>{"status", "--json"},
                             std::vector<std::string>{"health", "--json"},
                             std::vector<std::string>{"auth", "token", "--json"}}) {
        auto r = cli.run(args);
        EXPECT_EQ(r.exit_code, 1) << ::testing::PrintToString(args) << " " << r.describe();
        EXPECT_EQ(r.out, "");
        const Json env = r.json_err();
        EXPECT_EQ(env["status"], "error");
        EXPECT_NE(env["data"]["error"].get<std::string>().find("DEAD registry mirror"), std::string::npos);
    }
    // These commands must answer although the registry is refused, or a user could not even look
    // at the setting that causes it.
    for (const auto& args : {std::vector<std::string>{"config", "show", "--json"},
                             std::vector<std::string>{"config", "path", "--json"},
                             std::vector<std::string>{"alias", "list", "--json"},
                             std::vector<std::string>{"skills", "list", "--json"},
                             std::vector<std::string>{"doctor", "--json"}}) {
        auto r = cli.run(args);
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.json_out()["status"], "ok");
    }
    // And the way out works: the registry can be changed back.
    auto fix = cli.run({"config", "set-registry", "https://vorl.dev", "--json"});
    // The run above comes last because it replaces the refused address; placed earlier, it would
    // take away the reason for the client commands to fail.
    EXPECT_EQ(fix.exit_code, 0) << fix.describe();
}

TEST(RootDispatch, MalformedConfigurationFailsClientCommands) {
    CliRunner cli;
    cli.write_config_text("{ not json");
    auto r = cli.run({"whoami"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    // The exact text is left open; the check is that the failure is explained on stderr and not
    // silent.
    EXPECT_NE(r.err, "");
}

}  // namespace
}  // namespace vorl_duvu::test
