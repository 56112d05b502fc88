// The pull-request grammar read into its record, and pull-request addresses.

#include <gtest/gtest.h>

#include "commands/pr/pr.hpp"
#include "support/grammar_lines.hpp"

namespace vorl_duvu::commands::pr {
namespace {

using test::expect_usage_errors;
using test::parse_line;
using test::UsageCase;
using V = std::vector<std::string>;
// Stands for an omitted optional value in the expected records, and for text that is no
// pull-request address in the address table.
constexpr auto none = std::nullopt;

// Every argument list is read as if typed after "pr", and the outcome must equal the record beside
// it. Reading only fills the record: a body file stays a path such as "d.md" and is not opened
// here.
TEST(PrGrammar, LinesIntoRecords) {
    struct Case {
        V args;
        PrCommand want;
    };
    // The expected records are filled by position, and neighbouring fields often share a type, so
    // a swapped pair would still compile. For Create the order is reference, title, body, body
    // file, draft, source branch, base branch, files. A single --files takes several values and a
    // repeated one appends, so "x.c y.c" followed by "z.c" gives three entries. Review accepts
    // --approve together with --request-changes and sets both flags, so the grammar does not treat
    // them as exclusive.
    const std::vector<Case> cases = {
        {{"create", "a/b", "--title", "T", "--files", "x.c", "y.c"},
         Create{"a/b", "T", none, none, false, none, none, {"x.c", "y.c"}}},
        {{"create", "a/b", "--title", "T", "--files", "x.c", "y.c", "--files", "z.c", "-b", "hi"},
         Create{"a/b", "T", "hi", none, false, none, none, {"x.c", "y.c", "z.c"}}},
        {{"create", "a/b", "--title", "T", "--from", "feat", "--base", "dev", "--draft", "--body-file", "d.md"},
         Create{"a/b", "T", none, "d.md", true, "feat", "dev", {}}},
        {{"list", "a/b"}, List{"a/b", none}},
        {{"list", "a/b", "--status", "merged"}, List{"a/b", PrStatusFilter::Merged}},
        {{"view", "a/b#3"}, View{"a/b#3"}},
        {{"comment", "7", "--body-file", "c.md", "--image", "1.png", "--image", "2.png", "--file", "log.txt"},
         Comment{"7", none, "c.md", {"1.png", "2.png"}, {"log.txt"}, none}},
        {{"comment", "7", "-b", "x", "--page", "a/b"}, Comment{"7", "x", none, {}, {}, "a/b"}},
        {{"merge", "7"}, Merge{"7", false}},
        {{"merge", "7", "--keep-branch"}, Merge{"7", true}},
        {{"close", "7"}, Close{"7"}},
        {{"diff", "7"}, Diff{"7"}},
        {{"review", "7"}, Review{"7", false, false, none, none}},
        {{"review", "7", "--approve", "--request-changes", "-b", "ok"}, Review{"7", true, true, "ok", none}},
        {{"revert", "7"}, Revert{"7"}},
        {{"ready", "7"}, Ready{"7"}},
        {{"reopen", "7"}, Reopen{"7"}},
    };
    test::expect_lines_read({"pr"}, cases, read_command);
}

// Checks the wording of refused lines. A case holds the arguments, the expected error line and, in
// some rows, a further text such as the missing argument or the permitted values.
TEST(PrGrammar, UsageErrors) {
    const std::string missing = "error: the following required arguments were not provided:";
    // --files is greedy: in "create --title T --files x a/b" the trailing a/b is taken as a second
    // file, so the error names <REFERENCE> as missing. --base needs --from even when --files is
    // given. Status values match by exact case, hence MERGED is refused.
    const std::vector<UsageCase> cases = {
        {{"create", "a/b", "--title", "T"}, missing, "--files <FILES>..."},
        {{"create", "a/b", "--title", "T", "--from", "f", "--files", "x"},
         "error: the argument '--from <SOURCE_BRANCH>' cannot be used with '--files <FILES>...'"},
        {{"create", "a/b", "--title", "T", "--base", "dev", "--files", "x"},
         "error: the following required arguments were not provided:",
         "--from <SOURCE_BRANCH>"},
        {{"create", "a/b", "--title", "T", "--files"},
         "error: a value is required for '--files <FILES>...' but none was supplied"},
        {{"create", "--title", "T", "--files", "x", "a/b"}, missing, "<REFERENCE>"},
        {{"create", "a/b", "--title", "T", "--from", "f", "-b", "x", "--body-file", "y"},
         "error: the argument '--body <BODY>' cannot be used with '--body-file <BODY_FILE>'"},
        {{"comment", "7"}, missing, "--body <BODY>"},
        {{"review", "7", "-b", "x", "--body-file", "y"},
         "error: the argument '--body <BODY>' cannot be used with '--body-file <BODY_FILE>'"},
        {{"list", "a/b", "--status", "MERGED"},
         "error: invalid value 'MERGED' for '--status <STATUS>'",
         "[possible values: open, merged, closed]"},
        {{"list", "a/b", "--status", "draft"}, "error: invalid value 'draft' for '--status <STATUS>'"},
        {{"view"}, missing, "<ID>"},
        {{"view", "7", "8"}, "error: unexpected argument '8' found"},
    };
    expect_usage_errors({"pr"}, cases);
}

TEST(PrGrammar, HelpTexts) {
    auto help = parse_line({"pr", "create", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.first_line(), "Propose changes: from a branch (--from) or as a file set (--files) [gh pr create]");
    EXPECT_NE(help.text.find("Read the body from a file (multi-line, backticks, $() all safe)"), std::string::npos);
    EXPECT_EQ(parse_line({"pr", "revert", "-h"}).first_line(), "Revert a merged pull request");
    // The order matters as well as the names, since the usage error for a bad --status lists the
    // values in this same sequence.
    EXPECT_EQ(pr_status_value_names(), (V{"open", "merged", "closed"}));
    EXPECT_EQ(status_text(PrStatusFilter::Merged), "merged");
}

// A reference is a bare number, a repository followed by # and a number, or a web address.
// Surrounding whitespace is dropped, but the digits stay text, so "007" keeps its zeros. The last
// # separates the parts: "a#b#7" gives repository "a#b" and number "7".
TEST(PrRefs, Table) {
    struct Case {
        std::string text;
        // An empty optional means the text is refused, while a PrRef whose first field is empty
        // means a number was found without a repository.
        std::optional<PrRef> want;
    };
    const std::string host = "https://x.example";
    // In web addresses the number follows pull, pulls, prs or pull-requests in lower case, and
    // later segments such as /files are ignored. The /api/prs/99 form carries no repository, so
    // only the number comes back. A query or fragment after the number makes the whole address
    // fail.
    const std::vector<Case> cases = {
        {"42", PrRef{none, "42"}},
        {" \t42\n", PrRef{none, "42"}},
        {"007", PrRef{none, "007"}},
        {"owner/slug#7", PrRef{"owner/slug", "7"}},
        {"a#b#7", PrRef{"a#b", "7"}},
        {"owner/slug #7", PrRef{"owner/slug ", "7"}},
        {"#7", none},
        {"owner/slug#", none},
        {"owner/slug#7a", none},
        {"owner/slug#-7", none},
        {"+3", none},
        {"owner/slug", none},
        {"", none},
        {"   ", none},
        {host + "/owner/slug/pull/7", PrRef{"owner/slug", "7"}},
        {host + "/owner/slug/pulls/7", PrRef{"owner/slug", "7"}},
        {host + "/owner/slug/prs/7", PrRef{"owner/slug", "7"}},
        {host + "/owner/slug/pull-requests/7", PrRef{"owner/slug", "7"}},
        {host + "/owner/slug/pull/7/files", PrRef{"owner/slug", "7"}},
        {host + "/owner/slug/pull/7/", PrRef{"owner/slug", "7"}},
        {host + "/api/prs/99", PrRef{none, "99"}},
        {"http://localhost:8080/api/prs/99/diff", PrRef{none, "99"}},
        {host + "/owner/slug/prs/7?tab=diff", none},
        {host + "/owner/slug/prs/7#top", none},
        {host + "/owner/slug/PRS/7", none},
        {host + "/owner/slug/issues/7", none},
        {host + "/owner/slug/pulls", none},
        {host, none},
        {host + "/", none},
        {host + "//owner/slug/prs/7", none},
        {host + "/owner/slug#3", none},
        {"HTTPS://x.example/owner/slug/pull/7", none},
    };
    // The brackets make blank or whitespace-only inputs visible in a failure message.
    for (const auto& c : cases) EXPECT_EQ(parse_pr_ref(c.text), c.want) << "[" << c.text << "]";
}

}  // namespace
}  // namespace vorl_duvu::commands::pr

namespace vorl_duvu::commands::pr {
namespace {

TEST(PrFilePaths, ProposedPaths) {
    // Leading "./" is removed repeatedly, but only when typed with a forward slash: .\b.md becomes
    // "./b.md" because its backslash is converted afterwards. An inner "./" stays, and dots count
    // as a parent step only when ".." is a whole segment, so "..a/b.." passes.
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"./docs/a.md", "docs/a.md"}, {"././a.md", "a.md"},   {".\\b.md", "./b.md"}, {"docs\\x.md", "docs/x.md"},
        {"a/./b.md", "a/./b.md"},     {"..a/b..", "..a/b.."}, {"a/...", "a/..."},
    };
    for (const auto& [typed, want] : kept) EXPECT_EQ(proposed_path(typed), want) << typed;
    // Refusal applies to the path after conversion and stripping. For example, ".//x" loses its
    // "./" and becomes the absolute "/x", and a\..\b turns into "a/../b".
    for (const char* typed : {"/etc/passwd", "..", "../a", "./../a", "a/..", "a/../b", "a\\..\\b", "\\abs", ".//x"})
        EXPECT_THROW(proposed_path(typed), Error) << typed;
}

}  // namespace
}  // namespace vorl_duvu::commands::pr
