/*
 * Pins down what the help layer prints and which status it returns, comparing most screens byte
 * for byte with stored golden files. Arguments go through help::answer, which yields a status plus
 * output and error text, or an empty optional when the run belongs to the ordinary parser. Most
 * cases reach it through two small helpers that load a golden file and unwrap the answer. A few
 * call the renderers directly, and the last one drives help::maybe_handle, which writes to the
 * real streams.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "help/help.hpp"
#include "output/output.hpp"
#include "test_paths.hpp"

using namespace vorl_duvu;

namespace {

// Returns an empty string after recording a failure if the file cannot be opened, so the caller's
// comparison still runs. Binary mode keeps line endings exactly as stored, which the byte-for-byte
// comparisons depend on.
std::string golden(const std::string& name) {
    const auto path = std::filesystem::path(ZUVU_SOURCE_DIR) / "tests/unit/golden/help" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "missing golden file " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// For arguments that help must answer itself. An empty optional is recorded as a failure and
// replaced by status -1, so the caller's checks on the fields fail in turn instead of reading a
// missing value.
help::Answer ask(const std::vector<std::string>& args) {
    auto a = help::answer(args);
    EXPECT_TRUE(a.has_value());
    return a.value_or(help::Answer{-1, "", ""});
}

}  // namespace

TEST(HelpCatalogue, ShapeMatchesTheCommandSet) {
    const auto pillars = help::model::pillars();
    ASSERT_EQ(pillars.size(), 13u);
    std::size_t verbs = 0;
    for (const auto& p : pillars) {
        verbs += p.verbs.size();
        // No catalogue verb may be pending, so the golden screens cannot cover the pending mark;
        // PendingVerbCarriesItsMark builds its own verb for that.
        for (const auto& v : p.verbs) EXPECT_EQ(v.avail, help::model::Avail::Live) << p.name << " " << v.name;
    }
    // Counts pillar verbs only; meta commands are counted separately below. Adding or removing a
    // command means changing these totals as well as the golden files.
    EXPECT_EQ(verbs, 155u);
    EXPECT_EQ(help::meta_names().size(), 15u);
    EXPECT_EQ(help::pillar_names().front(), "repo");
    EXPECT_EQ(help::meta_names().back(), "notifications");
}

// The first word of every run is recognised from the name tables, the screens
// are printed from the catalogue: a pillar or meta command added to one and
// not the other would be refused as unknown, or never shown.
TEST(HelpCatalogue, NameTablesListTheCatalogueInItsOrder) {
    std::vector<std::string> pillars;
    for (const auto& p : help::model::pillars()) pillars.push_back(p.name);
    std::vector<std::string> meta;
    for (const auto& v : help::model::meta().verbs) meta.push_back(v.name);
    const auto& table_pillars = help::model::pillar_names();
    const auto& table_meta = help::model::meta_names();
    // Vectors compare element by element, so a name in the wrong position fails just as a missing
    // one does.
    EXPECT_EQ(std::vector<std::string>(table_pillars.begin(), table_pillars.end()), pillars);
    EXPECT_EQ(std::vector<std::string>(table_meta.begin(), table_meta.end()), meta);
    EXPECT_EQ(help::pillar_names(), pillars);
    EXPECT_EQ(help::meta_names(), meta);
}

TEST(HelpRoot, HumanFormsPrintTheRootScreen) {
    const auto root = golden("root.txt");
    // After "help", a meta command, the word "discussion" or an unknown word all give the root
    // screen with status 0. The same words behave differently when they come first: "discussion"
    // alone prints a pillar screen, and an unknown first word is an error.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"-h"}, {"--help"}, {"help"}, {"help", "whoami"}, {"help", "discussion"}, {"help", "nosuch"}}) {
        const auto a = ask(args);
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(a.out, root) << ::testing::PrintToString(args);
        EXPECT_EQ(a.err, "");
    }
}

TEST(HelpRoot, AllAddsEveryPillarsVerbs) {
    const auto all = golden("root_all.txt");
    EXPECT_EQ(ask({"--help", "--all"}).out, all);
    EXPECT_EQ(ask({"help", "--all"}).out, all);
}

TEST(HelpRoot, JsonTreeKeepsKeyOrder) {
    const auto tree = golden("tree.json");
    EXPECT_EQ(ask({"--help", "--json"}).out, tree);
    EXPECT_EQ(ask({"help", "--json"}).out, tree);
    EXPECT_EQ(ask({"--help", "--json", "--all"}).out, tree);

    // Parsing must keep the order of the text: a parser that sorted its keys would give meta,
    // name, pillars.
    const auto j = core::json::parse(tree);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "pillars", "meta"}));
}

TEST(HelpRoot, EnvironmentDoesNotSelectJson) {
    ::setenv("VORL_DUVU_JSON", "1", 1);
    // Only the --json argument selects JSON here. The variable is removed afterwards because tests
    // in one process share the environment.
    EXPECT_EQ(ask({"--help"}).out, golden("root.txt"));
    ::unsetenv("VORL_DUVU_JSON");
}

TEST(HelpPillar, PillarScreens) {
    const auto page = golden("pillar_page.txt");
    // A verb after "help page" does not narrow the screen, --all adds nothing to it, and a leading
    // "--" is skipped.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"page"}, {"page", "--help"}, {"-h", "page"}, {"help", "page", "create"}, {"page", "--all"},
             {"--", "page"}}) {
        const auto a = ask(args);
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(a.out, page) << ::testing::PrintToString(args);
    }
    EXPECT_EQ(ask({"help", "pkg"}).out, golden("pillar_pkg.txt"));
    EXPECT_EQ(ask({"help", "pkg", "--json"}).out, golden("pillar_pkg.json"));
    // "discussion" as first word acts as another name for the issue pillar.
    EXPECT_EQ(ask({"discussion"}).out, golden("pillar_issue.txt"));
}

TEST(HelpPillar, UnknownPillarNameFallsBackToRoot) {
    std::string out;
    help::render::pillar(out, "nosuch", false);
    EXPECT_EQ(out, golden("root.txt"));
    // Emptied so that text from the first call cannot end up in the second comparison.
    out.clear();
    help::render::pillar(out, "nosuch", true);
    EXPECT_EQ(out, golden("tree.json"));
}

TEST(HelpPillar, PendingVerbCarriesItsMark) {
    std::string out;
    // The first verb shows the pending mark after the git equivalent. The second shows two edge
    // cases: a name too long for its column still gets one space before the summary, and a dash as
    // git equivalent prints no brackets, though the summary's padding stays.
    help::render::print_verbs(out, {{"clone", "a summary", "git clone", help::model::Avail::Pending},
                                    {"averyveryverylongname", "s", "\u2014", help::model::Avail::Live}},
                              "  ");
    EXPECT_EQ(out,
              "  clone          a summary                          [git clone]  (server pending)\n"
              "  averyveryverylongname s                                  \n");
}

TEST(HelpInterception, LeftToTheParser) {
    // Help flags are matched as whole words, so "-hv" and "--helpme" do not count. A pillar
    // followed by a verb, or a meta command, goes to the parser even with --help, and --json or
    // --all alone does not ask for help.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--json"}, {"--all"}, {"-v"}, {"-V"}, {"--version"}, {"page", "create", "--help"}, {"page", "create"},
             {"whoami", "--help"}, {"whoami"}, {"discussion", "list", "x"}, {"-hv"}, {"--helpme"}})
        EXPECT_FALSE(help::answer(args).has_value()) << ::testing::PrintToString(args);
}

TEST(HelpUnknown, SuggestionTable) {
    struct Case {
        std::string word;
        std::optional<std::string> suggestion;
    };
    // Accepted words lie within two single-letter edits of the suggestion: "pakage" becomes "page"
    // by dropping k and a, and the empty word becomes "pr" by adding two letters. "packages" would
    // need four deletions to reach "page", so it gets nothing.
    const std::vector<Case> cases = {
        {"relase", "release"},  {"pakage", "page"}, {"packages", std::nullopt}, {"pg", "pkg"},
        {"hlep", std::nullopt}, {"", "pr"},         {"foo", std::nullopt},      {"inbx", "inbox"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(help::suggest(c.word), c.suggestion) << "'" << c.word << "'";
        const auto a = ask({c.word, "--help"});
        EXPECT_EQ(a.status, 2);
        EXPECT_EQ(a.out, "");
        std::string expected = "error: '" + c.word + "' is not an zuvu-zuzi command\n";
        // The middle line appears only when there is a suggestion; the other two are printed for
        // every unknown word.
        if (c.suggestion)
            expected += "  did you mean `" + *c.suggestion + "`?  (try `zuvu-zuzi " + *c.suggestion + " --help`)\n";
        expected += "  run `zuvu-zuzi --help` for the command tree\n";
        EXPECT_EQ(a.err, expected);
    }
}

TEST(HelpUnknown, JsonEnvelopeOnStandardError) {
    // An unknown first word is answered even without a help flag. The suggestion, a separate line
    // in the plain form, is carried by "cmd" here.
    auto a = ask({"relase", "--json"});
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, R"({
  "status": "error",
  "data": {
    "error": "unknown command 'relase'"
  },
  "hints": [
    {
      "level": "error",
      "code": "UNKNOWN_COMMAND",
      "message": "'relase' is not an zuvu-zuzi command",
      "action": "run `zuvu-zuzi --help` for the command tree",
      "cmd": "zuvu-zuzi release --help"
    }
  ]
}
)");
    a = ask({"foo", "--help", "--json"});
    EXPECT_EQ(a.status, 2);
    // Without a suggestion "cmd" is present but null. Rewriting the parsed text compactly leaves
    // layout out of this check, while key order and values still count.
    EXPECT_EQ(core::json::to_compact(core::json::parse(a.err)),
              R"({"status":"error","data":{"error":"unknown command 'foo'"},"hints":[{"level":"error","code":)"
              R"("UNKNOWN_COMMAND","message":"'foo' is not an zuvu-zuzi command","action":)"
              R"("run `zuvu-zuzi --help` for the command tree","cmd":null}]})");
}

TEST(HelpMaybeHandle, WritesToTheRightStreamsWithoutTouchingJsonMode) {
    // Set explicitly because this is global state; the final check shows that --json in the
    // arguments shaped the answer without switching the mode on.
    output::JSON_MODE = false;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The three calls share one capture, so the exact comparisons below also prove that the tree
    // wrote nothing to standard error, the unknown word nothing to standard output, and "whoami"
    // nothing at all.
    const auto root = help::maybe_handle({"--help", "--json"});
    const auto unknown = help::maybe_handle({"pakage"});
    const auto passed = help::maybe_handle({"whoami"});
    const auto out = testing::internal::GetCapturedStdout();
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(root, 0);
    EXPECT_EQ(unknown, 2);
    EXPECT_EQ(passed, std::nullopt);
    EXPECT_EQ(out, golden("tree.json"));
    EXPECT_EQ(err, "error: 'pakage' is not an zuvu-zuzi command\n"
                   "  did you mean `page`?  (try `zuvu-zuzi page --help`)\n"
                   "  run `zuvu-zuzi --help` for the command tree\n");
    EXPECT_FALSE(output::JSON_MODE);
}
