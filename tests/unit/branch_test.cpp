// The branch grammar read into its record, and the conflict advice.

#include <gtest/gtest.h>

#include "commands/branch/branch.hpp"
#include "commands/conflict.hpp"
#include "core/json.hpp"
#include "support/grammar_lines.hpp"

namespace vorl_duvu::commands::branch {
namespace {

using test::expect_usage_errors;
using test::parse_line;
using test::UsageCase;

// Checks the branch commands from the command line inward and from the server's answer outward.
// Word lists go through `read_command` into typed records or through `parse_line` into usage
// errors and help text. The conflict tests hand `conflict_hints` a JSON body, a code, a repository
// and a branch, then compare the hints that come back. `fill` builds the long merge advice from
// one pattern, and `compact_hints` turns a whole list into one string, so wording, quoting, order
// and fields are compared exactly.
TEST(BranchGrammar, LinesIntoRecords) {
    struct Case {
        std::vector<std::string> args;
        BranchCommand want;
    };
    // An option left out reads as `std::nullopt`, not as an empty string, so the command can tell
    // "not given" from a value. The last case passes a value that begins with a dash, which works
    // because `=` ties it to `--from`; the same value as a separate word is a usage error in the
    // next test.
    const std::vector<Case> cases = {
        {{"branch", "list", "acme/board"}, List{"acme/board"}},
        {{"branch", "create", "acme/board", "feat/x"}, Create{"acme/board", "feat/x", std::nullopt}},
        {{"branch", "create", "b", "x", "--from", "v1.2"}, Create{"b", "x", "v1.2"}},
        {{"branch", "delete", "b", "main"}, Delete{"b", "main"}},
        {{"branch", "rebase", "b", "x"}, Rebase{"b", "x", std::nullopt}},
        {{"branch", "rebase", "b", "x", "--onto", "dev"}, Rebase{"b", "x", "dev"}},
        {{"branch", "compare", "b", "--head", "x"}, Compare{"b", "x", std::nullopt, false}},
        {{"branch", "compare", "b", "--head", "x", "--base", "v1", "--stat"}, Compare{"b", "x", "v1", true}},
        {{"branch", "create", "b", "x", "--from=-weird"}, Create{"b", "x", "-weird"}},
    };
    test::expect_lines_read({}, cases, read_command);
}

TEST(BranchGrammar, UsageErrors) {
    // `--from -weird` fails on `-w`: the word is read as a cluster of short flags, not as the
    // value of `--from`. The bare `x` after `compare b` is refused because the head is an option
    // there, not a positional.
    const std::vector<UsageCase> cases = {
        {{"branch", "list"}, "error: the following required arguments were not provided:"},
        {{"branch", "delete", "b"}, "error: the following required arguments were not provided:"},
        {{"branch", "compare", "b"}, "error: the following required arguments were not provided:"},
        {{"branch", "compare", "b", "x"}, "error: unexpected argument 'x' found"},
        {{"branch", "compare", "b", "--head", "x", "--head", "y"},
         "error: the argument '--head <HEAD>' cannot be used multiple times"},
        {{"branch", "create", "b", "x", "--from", "-weird"}, "error: unexpected argument '-w' found"},
    };
    expect_usage_errors({}, cases);
    // The table wants the same opening line for each missing argument, so this looks further into
    // the text for the one that is missing.
    EXPECT_NE(parse_line({"branch", "compare", "b"}).text.find("--head <HEAD>"), std::string::npos);
}

TEST(BranchGrammar, HelpTexts) {
    // No repository or branch is given, yet the status is 0 and the text goes to stdout: `--help`
    // wins over the check for required arguments.
    auto line = parse_line({"branch", "create", "--help"});
    EXPECT_EQ(line.status, 0);
    EXPECT_EQ(line.stream, cli::Stream::Stdout);
    EXPECT_EQ(line.first_line(),
              "Create a branch off a ref (default: HEAD of the default branch) [git branch <name> <from>]");
    EXPECT_NE(line.text.find("Ref to branch off: a branch, tag, or sha (default: the default branch's HEAD)"),
              std::string::npos);
    EXPECT_NE(line.text.find("shown as \"Permanent link\" on the page)"), std::string::npos);
}

// Serializing the whole list lets one comparison catch a wrong field, a missing hint or a changed
// order.
std::string compact_hints(const hints::Hints& list) {
    Json all = Json::array();
    for (const auto& h : list) all.push_back(h.to_json());
    return core::json::to_compact(all);
}

// `{b}` stands inside commands and `{r}` in prose, so the same branch can appear quoted in one and
// raw in the other. `<default>` is literal text that `fill` leaves alone.
constexpr std::string_view kMergeAction =
    "read each path at both refs (`zuvu-zuzi repo show {p} <path> --ref {b}` and `--ref <default>`); push a version "
    "to '{r}' whose conflicting hunk MATCHES the default's, then merge again; or `zuvu-zuzi branch delete {p} {b}`, "
    "recreate it off the current default, redo the change, and open a fresh PR. A rebase re-replays the original "
    "commit and hits the same conflict";

std::string fill(std::string_view pattern, std::string_view p, std::string_view b, std::string_view r) {
    std::string out(pattern);
    // Each key is three characters long, hence the 3 in `replace`. The search starts again from
    // the front after every replacement, so a value must not contain its own key, or the loop
    // would not end.
    for (auto [key, value] : {std::pair{"{p}", p}, std::pair{"{b}", b}, std::pair{"{r}", r}})
        for (std::size_t at; (at = out.find(key)) != std::string::npos;) out.replace(at, 3, value);
    return out;
}

TEST(ConflictHints, MergeWithPathsAndRegistryHints) {
    // The conflicts list mixes strings with 7 and null, which must be dropped without losing the
    // paths around them. One server hint has no level and the other no code, to show the defaults:
    // `info` and `SERVER_HINT`.
    const Json body = core::json::parse(
        R"({"code":"MERGE_CONFLICT","conflicts":["a.txt",7,"b/c.md",null],)"
        R"("hints":[{"code":"MERGE_CONFLICT","message":"server says"},{"level":"warn","message":"m2"}]})");
    const auto list = conflict_hints(body, "MERGE_CONFLICT", "acme/board", "feat/x");
    Json want = Json::array();
    // The conflict hint comes first and the server's hints follow in their own order. The paths
    // appear twice, joined in the message and as a list under `data`.
    want.push_back({{"level", "error"},
                    {"code", "MERGE_CONFLICT"},
                    {"message", "merge of 'feat/x' hit conflicts in: a.txt, b/c.md; the PR stays open"},
                    {"action", fill(kMergeAction, "acme/board", "feat/x", "feat/x")},
                    {"data", {{"conflicts", {"a.txt", "b/c.md"}}}}});
    want.push_back({{"level", "info"}, {"code", "MERGE_CONFLICT"}, {"message", "server says"}});
    want.push_back({{"level", "warn"}, {"code", "SERVER_HINT"}, {"message", "m2"}});
    EXPECT_EQ(compact_hints(list), core::json::to_compact(want));
}

TEST(ConflictHints, PathsNotReported) {
    // Missing, null, not an array, empty, without a string, and a body that is not an object: each
    // has to give the same single hint and not throw.
    for (const char* body : {R"({})", R"({"conflicts":null})", R"({"conflicts":"a.txt"})", R"({"conflicts":[]})",
                             R"({"conflicts":[1,2]})", R"([1])"}) {
        const auto list = conflict_hints(core::json::parse(body), "MERGE_CONFLICT", "p", "b");
        // An assertion, since the next lines index `list[0]`.
        ASSERT_EQ(list.size(), 1u) << body;
        EXPECT_EQ(list[0].message, "merge of 'b' hit conflicts in: (paths not reported); the PR stays open") << body;
        EXPECT_FALSE(list[0].data.has_value()) << body;
    }
}

TEST(ConflictHints, CodeChoosesTheTexts) {
    const Json body = core::json::parse(R"({"conflicts":["x"]})");
    // The rebase message has no "the PR stays open", and its advice offers skipping the rebase in
    // favour of a merge.
    const auto rebase = conflict_hints(body, "REBASE_CONFLICT", "acme/board", "dev");
    EXPECT_EQ(rebase[0].code, "REBASE_CONFLICT");
    EXPECT_EQ(rebase[0].message, "rebase of 'dev' hit conflicts in: x");
    EXPECT_EQ(rebase[0].action,
              "read each path at both refs (`zuvu-zuzi repo show acme/board <path> --ref dev` and `--ref <default>`); "
              "then either push a version of the path to 'dev' whose conflicting hunk MATCHES the default's and merge "
              "(skip the rebase), or `zuvu-zuzi branch delete acme/board dev` and recreate it off the current default "
              "with the change redone");
    // A code other than the rebase one takes the merge wording but is passed through unchanged in
    // `code`.
    const auto other = conflict_hints(body, "CONFLICT", "p", "dev");
    EXPECT_EQ(other[0].code, "CONFLICT");
    EXPECT_EQ(other[0].message, "merge of 'dev' hit conflicts in: x; the PR stays open");
}

// A branch or page that holds shell syntax reaches the suggested commands as
// one quoted word; the prose keeps it as it is. The merge's placeholder for a
// branch it could not learn stays a readable placeholder.
TEST(ConflictHints, CommandWordsAreQuotedForAShell) {
    const Json body = Json::object();
    const auto hostile = conflict_hints(body, "MERGE_CONFLICT", "acme/my board", "x;$(rm -rf ~)'`");
    EXPECT_EQ(hostile[0].message,
              "merge of 'x;$(rm -rf ~)'`' hit conflicts in: (paths not reported); the PR stays open");
    // Inside single quotes a shell expands nothing, but a single quote ends the word. So each one
    // in the name becomes `'\''`: close, an escaped quote, open again. The repository is quoted
    // because of its space.
    EXPECT_EQ(hostile[0].action, fill(kMergeAction, "'acme/my board'", R"('x;$(rm -rf ~)'\''`')", "x;$(rm -rf ~)'`"));
    const auto unknown = conflict_hints(body, "MERGE_CONFLICT", "acme/board", kUnknownBranch);
    // `<` and `>` mean redirection to a shell, yet the placeholder stays unquoted in both slots.
    EXPECT_EQ(unknown[0].action, fill(kMergeAction, "acme/board", "<branch>", "<branch>"));
    EXPECT_EQ(unknown[0].message, "merge of '<branch>' hit conflicts in: (paths not reported); the PR stays open");
}

}  // namespace
}  // namespace vorl_duvu::commands::branch
