// The `pkg` grammar read into its record: every verb's fields, the unknown
// verb kept whole, the usage errors, and the conversions the verb bodies share.

#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/parser.hpp"
#include "commands/mod.hpp"
#include "commands/pkg/pkg.hpp"
#include "core/package_state.hpp"

namespace vorl_duvu::commands::pkg {
namespace {

// Puts a program name and "pkg" in front, so callers write just the words after "pkg". The grammar
// is built on the first call and shared by the later ones.
cli::ParseResult parse_pkg(std::vector<std::string> words) {
    static const cli::Command root = Cli::grammar();
    words.insert(words.begin(), {"zz", "pkg"});
    return cli::parse(root, words);
}

PkgCommand read_pkg(const std::vector<std::string>& words) {
    auto parsed = parse_pkg(words);
    // A refused line has no matches to read, so the parser's own text is thrown and shows up in
    // the test failure. The exception also ends the calling test, leaving its remaining cases
    // unchecked.
    if (!parsed.matches) throw std::runtime_error(parsed.answer->text);
    return read(*parsed.matches->verb());
}

// The order is part of the expectation, so a new verb has to be added at the place where the
// grammar declares it.
TEST(PkgGrammar, VerbsInHelpOrder) {
    const cli::Command root = Cli::grammar();
    std::vector<std::string> got;
    for (const auto& verb : root.find_verb("pkg")->verbs()) got.push_back(verb.name());
    const std::vector<std::string> want = {"install",      "add",    "uninstall", "permissions", "update", "outdated",
                                           "list",         "why",    "link",      "unlink",      "audit",  "vouch",
                                           "secrets-list", "ci",     "bootstrap", "search",      "info",   "changelog",
                                           "view",         "init",   "build",     "pack",        "lint",   "version",
                                           "publish",      "verify", "dist-tag",  "deprecate",   "notes"};
    EXPECT_EQ(got, want);
}

TEST(PkgGrammar, LinesReadIntoTheRecord) {
    using install::InstallArgs;
    // The wanted value can hold the record of any verb, so the comparison covers which verb was
    // recognised as well as its fields.
    struct Case {
        std::vector<std::string> words;
        PkgCommand want;
    };
    // Shared by three spellings that must read alike: the short flag, the long flag, and "add"
    // with the flag after the reference.
    const InstallArgs dev_ref{.refs = {"a/b"}, .dev = true};
    // Records written without field names are filled in declaration order, so reordering fields of
    // the same type would still compile and silently change what a row means. The limits include
    // 0, which must stay distinct from no limit, and 18446744073709551615, the largest 64-bit
    // unsigned number. For "deprecate", words after the reference belong to the message even when
    // they look like flags, apart from --json. An unknown verb keeps its words, flags included,
    // and a verb in capitals counts as unknown.
    const std::vector<Case> cases = {
        {{"install", "-D", "a/b"}, Install{dev_ref}},
        {{"install", "--dev", "a/b"}, Install{dev_ref}},
        {{"add", "a/b", "--dev"}, Add{dev_ref}},
        {{"install", "x@1", "y", "--org", "acme", "--allow-unsigned", "--allow-sudo", "--ignore-scripts",
          "--platform=any"},
         Install{{{"x@1", "y"}, "acme", false, true, true, true, "any"}}},
        {{"install"}, Install{}},
        {{"uninstall"}, Uninstall{}},
        {{"uninstall", "b/x", "a/y", "--force"}, Uninstall{{"b/x", "a/y"}, true}},
        {{"update", "b/x", "a/y"}, Update{{"b/x", "a/y"}}},
        {{"permissions", "--sweep"}, Permissions{true}},
        {{"outdated", "--quiet"}, Outdated{true}},
        {{"list", "--json"}, List{}},
        {{"why", "a/b"}, Why{"a/b"}},
        {{"link", "a/b", "--path", "../checkout"}, Link{"a/b", "../checkout"}},
        {{"unlink", "a/b"}, Unlink{"a/b"}},
        {{"audit"}, Audit{}},
        {{"vouch", "a/b", "--remove"}, Vouch{"a/b", true}},
        {{"secrets-list", "pg_1"}, SecretsList{"pg_1"}},
        {{"ci"}, Ci{}},
        {{"bootstrap"}, Bootstrap{}},
        {{"bootstrap", "vorl-core"}, Bootstrap{"vorl-core"}},
        {{"search", "motor", "--limit", "0"}, Search{"motor", {}, {}, {}, 0}},
        {{"search", "q", "--type", "skill", "--sort", "recent", "--kind", "board", "--limit", "18446744073709551615"},
         Search{"q", "skill", "recent", "board", 18446744073709551615ull}},
        {{"info", "a/b"}, Info{"a/b"}},
        {{"changelog", "a/b", "--since", "1.0.0", "--limit", "3"}, Changelog{"a/b", "1.0.0", 3}},
        {{"view", "a/b@1.0.0"}, View{"a/b@1.0.0"}},
        {{"init", "my-board", "--type", "hardware", "--kind", "board", "--archetype", "page", "--title", "T",
          "--force"},
         Init{"my-board", "hardware", "board", "page", "T", true}},
        {{"build", "a/b", "--platform", "linux", "--run"}, Build{"a/b", "linux", true}},
        {{"pack", "--out", "x.tgz", "--include-media"}, Pack{"x.tgz", true}},
        {{"lint", "--fix"}, Lint{true}},
        {{"version", "banana"}, Version{"banana"}},
        {{"publish", "--tag", "beta", "--org", "acme", "--version", "1.2.0"},
         Publish{{.version = "1.2.0", .org = "acme", .tag = "beta"}}},
        {{"publish", "--include-media", "--skip-lint", "-y"},
         Publish{{.skip_lint = true, .yes = true, .include_media = true}}},
        {{"publish", "--private", "--public", "--allow-fork", "--allow-secret"},
         Publish{{.allow_fork = true, .allow_secret = true, .is_private = true, .is_public = true}}},
        {{"verify", "a/b@1.0.0"}, Verify{"a/b@1.0.0"}},
        {{"dist-tag", "add", "a/b@1.0.0", "beta"}, DistTag{manage::DistTagAdd{"a/b@1.0.0", "beta"}}},
        {{"dist-tag", "rm", "a/b", "beta", "--json"}, DistTag{manage::DistTagRm{"a/b", "beta"}}},
        {{"dist-tag", "ls", "a/b"}, DistTag{manage::DistTagLs{"a/b"}}},
        {{"deprecate", "a/b"}, Deprecate{"a/b", {}}},
        {{"deprecate", "a/b", "broken", "build", "--please"}, Deprecate{"a/b", {"broken", "build", "--please"}}},
        {{"deprecate", "a/b", "--x", "y"}, Deprecate{"a/b", {"--x", "y"}}},
        // An agent's trailing --json turns JSON mode on and is never published.
        {{"deprecate", "a/b@1", "use", "2.x", "instead", "--json"}, Deprecate{"a/b@1", {"use", "2.x", "instead"}}},
        {{"deprecate", "a/b@1", "use", "--json", "2.x"}, Deprecate{"a/b@1", {"use", "2.x"}}},
        {{"notes", "a/b", "-m", "text"}, Notes{"a/b", "text", {}}},
        {{"notes", "a/b", "--message", "text", "--file", "n.md"}, Notes{"a/b", "text", "n.md"}},
        {{"frobnicate", "--force", "a", "b"}, External{{"frobnicate", "--force", "a", "b"}}},
        {{"frobnicate"}, External{{"frobnicate"}}},
        {{"instal", "x"}, External{{"instal", "x"}}},
        {{"INSTALL"}, External{{"INSTALL"}}},
    };
    // The words are printed with a mismatch because the rows carry no name of their own.
    for (const auto& c : cases) EXPECT_EQ(read_pkg(c.words), c.want) << testing::PrintToString(c.words);
}

// Usage errors end in the parser with status 2 on stderr, before anything runs.
TEST(PkgGrammar, UsageErrors) {
    // Covers missing and surplus arguments, limits that are not whole non-negative numbers, a
    // repeated option, flags the verb does not take, a value given to a plain flag and an option
    // left without its value. The last two rows hold the bytes 0xFF and 0xFE, which cannot occur
    // in UTF-8; they are refused even though an unknown verb is otherwise accepted with any words.
    const std::vector<std::vector<std::string>> lines = {
        {"why"},
        {"search"},
        {"init"},
        {"version"},
        {"info"},
        {"link", "a/b", "dir"},
        {"search", "q", "--limit", "-1"},
        {"search", "q", "--limit", "ten"},
        {"search", "q", "--limit", "1.5"},
        {"search", "q", "--sort", "installs", "--sort", "recent"},
        {"list", "--force"},
        {"--force", "list"},
        {"list", "--dev=1"},
        {"install", "--org"},
        {"dist-tag", "add", "a/b"},
        {"dist-tag", "move", "a/b"},
        {"dist-tag", "ls"},
        {"dist-tag"},
        {"frob\xff"},
        {"frobnicate", "ok", "b\xfe"},
    };
    for (const auto& words : lines) {
        auto parsed = parse_pkg(words);
        // This has to be an assertion that stops the test, because the lines below read the
        // answer, which is there when the line was refused.
        ASSERT_FALSE(parsed.matches) << testing::PrintToString(words);
        EXPECT_EQ(parsed.answer->status, 2) << parsed.answer->text;
        EXPECT_EQ(parsed.answer->stream, cli::Stream::Stderr) << parsed.answer->text;
    }
    // dist-tag alone shows its help in place of an error message.
    auto alone = parse_pkg({"dist-tag"});
    // The same line is in the table above, so this help text still goes to stderr with status 2,
    // unlike help that was asked for.
    EXPECT_TRUE(alone.answer->text.starts_with("Manage dist-tags [npm dist-tag]")) << alone.answer->text;
}

TEST(PkgGrammar, HelpTextsOfTheSharedGroups) {
    // Help that was asked for also arrives as an answer instead of matches, but with status 0. The
    // checks look for fragments, so spacing and order in the help text may change freely.
    auto help = parse_pkg({"publish", "--help"});
    ASSERT_TRUE(help.answer);
    EXPECT_EQ(help.answer->status, 0);
    for (const char* text :
         {"-y, --yes", "--include-media", "Override the manifest version for this publish", "--version <VERSION>"})
        EXPECT_NE(help.answer->text.find(text), std::string::npos) << text << "\n" << help.answer->text;
    // The word "help" in front of a verb is the other way to ask, and its text goes to stdout.
    auto install = parse_pkg({"help", "install"});
    ASSERT_TRUE(install.answer);
    EXPECT_EQ(install.answer->status, 0);
    EXPECT_EQ(install.answer->stream, cli::Stream::Stdout);
    for (const char* text : {"-D, --dev", "--platform <PLATFORM>", "[REFS]...",
                             "Packages to install (owner/slug[@spec]); empty reinstalls from .installed.json"})
        EXPECT_NE(install.answer->text.find(text), std::string::npos) << text << "\n" << install.answer->text;
}

// A switch turns on for the exact text "1" and nothing else: "true", "yes", "01", an empty value
// and "1" with a trailing space all leave it off. The sudo switch can be set through either of two
// variables.
TEST(PkgInstallOptions, EnvironmentSwitchesNeedExactlyOne) {
    struct Case {
        const char* name;
        const char* value;
        // A pointer to the member lets one loop check a different option in each row.
        bool install::Opts::*field;
        bool want;
    };
    const Case cases[] = {
        {"VORLPKG_ALLOW_UNSIGNED", "1", &install::Opts::allow_unsigned, true},
        {"VORLPKG_ALLOW_UNSIGNED", "true", &install::Opts::allow_unsigned, false},
        {"VORLPKG_ALLOW_UNSIGNED", "01", &install::Opts::allow_unsigned, false},
        {"VORLPKG_ALLOW_UNSIGNED", "1 ", &install::Opts::allow_unsigned, false},
        {"VORLPKG_ALLOW_SUDO", "1", &install::Opts::allow_sudo, true},
        {"VORL_DUVU_ALLOW_SUDO", "1", &install::Opts::allow_sudo, true},
        {"VORL_DUVU_ALLOW_SUDO", "yes", &install::Opts::allow_sudo, false},
        {"VORLPKG_IGNORE_SCRIPTS", "1", &install::Opts::ignore_scripts, true},
        {"VORLPKG_IGNORE_SCRIPTS", "", &install::Opts::ignore_scripts, false},
    };
    // The environment belongs to the whole process and is read while from_args runs. Each variable
    // is therefore set just before the call and removed right after it, so that no row sees the
    // switch of an earlier one.
    for (const auto& c : cases) {
        ::setenv(c.name, c.value, 1);
        const install::Opts opts = install::Opts::from_args({});
        ::unsetenv(c.name);
        EXPECT_EQ(opts.*c.field, c.want) << c.name << "=" << c.value;
    }
    // By now the loop has removed all four variables, so these values can come only from the
    // arguments.
    const install::Opts flags = install::Opts::from_args({.org = "acme",
                                                          .dev = true,
                                                          .allow_unsigned = true,
                                                          .allow_sudo = true,
                                                          .ignore_scripts = true,
                                                          .platform = "macos"});
    EXPECT_EQ(flags.org, "acme");
    EXPECT_EQ(flags.platform, "macos");
    EXPECT_TRUE(flags.dev && flags.allow_unsigned && flags.allow_sudo && flags.ignore_scripts);
    // This also relies on the loop's clean-up: a switch left set in the environment would turn an
    // option on here.
    const install::Opts none = install::Opts::from_args({});
    EXPECT_FALSE(none.org || none.platform || none.dev || none.allow_unsigned || none.allow_sudo ||
                 none.ignore_scripts);
}

TEST(PkgConversions, VersionEntryKeepsTextVersionsOnly) {
    // Of the eight records, two have a version that is text. The others hold a number, null or an
    // object, lack the version, or are not objects at all, and must be passed over without an
    // error.
    const Json records = Json::parse(R"({"b/p": {"version": "2.0.0"}, "a/x": {"version": "1.2.0"},
        "a/y": {"version": 3}, "a/z": {}, "a/n": {"version": null}, "a/o": {"version": {"v": "1"}},
        "a/s": "1.0.0", "a/l": ["version"]})");
    std::map<std::string, std::string> map;
    // The view is given the address of the record inside the parsed JSON, so that JSON has to stay
    // alive and unchanged while the view is in use.
    for (const auto& [name, record] : records.items())
        if (auto entry = version_entry(name, core::state::RecordView(&record))) map.insert(std::move(*entry));
    const std::map<std::string, std::string> want = {{"a/x", "1.2.0"}, {"b/p", "2.0.0"}};
    EXPECT_EQ(map, want);
    // The map sorts by name, so a/x comes first although b/p stands first in the JSON.
    EXPECT_EQ(map.begin()->first, "a/x");
}

TEST(PkgConversions, LintWarningsAppendOneHintEach) {
    // Starting with an error hint shows that warnings are added behind what is already there.
    // Three warnings make four hints in all: the repeated text is not merged, and the padded one
    // keeps its spaces.
    hints::Hints list = {hints::Hint::error("LINT", "bad")};
    lint_warning_hints({"same", "same", "  padded "}, list);
    // Stops the test on a wrong count, since the checks below index up to 3.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].message, "bad");
    // Starts at 1 to step over the error hint, which has a different level.
    for (std::size_t i = 1; i < list.size(); ++i) {
        EXPECT_EQ(list[i].code, "LINT");
        EXPECT_EQ(list[i].level, hints::Level::warn);
        EXPECT_FALSE(list[i].action || list[i].cmd || list[i].data);
    }
    EXPECT_EQ(list[2].message, "same");
    EXPECT_EQ(list[3].message, "  padded ");
    // With no warnings the list stays as it was; no placeholder hint is added.
    lint_warning_hints({}, list);
    EXPECT_EQ(list.size(), 4u);
}

}  // namespace
}  // namespace vorl_duvu::commands::pkg
