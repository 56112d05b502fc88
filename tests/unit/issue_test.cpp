// The issue grammar read into its record, issue addresses, and the shared
// request helpers the issue and pull-request verbs use (enc, body_from).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/issue/issue.hpp"
#include "core/error.hpp"
#include "support/captured_output.hpp"
#include "support/grammar_lines.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::commands::issue {
namespace {

using test::expect_usage_errors;
using test::parse_line;
using test::UsageCase;
using V = std::vector<std::string>;
// Stands for an absent optional in the expected values below. It converts to an optional of any
// type, so the same name serves for texts, enums and a whole IssueRef.
constexpr auto none = std::nullopt;

TEST(IssueGrammar, LinesIntoRecords) {
    struct Case {
        V args;
        // One type for the records of all the verbs, so a single table can list them side by side.
        DiscussionCommand want;
    };
    // The records are filled by position, so a field added or moved in one of them shifts what
    // these rows mean. Repeated options gather in the order given, each in its own list: "--image
    // 1.png --file l.txt --image 2.png" gives images {"1.png", "2.png"} and files {"l.txt"}.
    // Reading does not interpret: --pin with --unpin sets both switches, and the label "b,c" stays
    // one value. Settling those is left to triage_body. "--body=-x" shows that a value starting
    // with a dash is taken when joined by "=".
    const std::vector<Case> cases = {
        {{"create", "acme/b", "--title", "T"}, Create{"acme/b", "T", none, none, none, {}, {}}},
        {{"create", "acme/b", "--title", "T", "-b", "x", "--category", "q-and-a", "--image", "1.png", "--file", "l.txt",
          "--image", "2.png"},
         Create{"acme/b", "T", "x", none, DiscussionCategory::QAndA, {"1.png", "2.png"}, {"l.txt"}}},
        {{"create", "b", "--title", "T", "--body-file", "f.md", "--category", "show-and-tell"},
         Create{"b", "T", none, "f.md", DiscussionCategory::ShowAndTell, {}, {}}},
        {{"list", "acme/b"}, List{"acme/b", none, none}},
        {{"list", "acme/b", "--status", "closed", "--category", "bug-report"},
         List{"acme/b", DiscussionStatus::Closed, DiscussionCategory::BugReport}},
        {{"view", "acme/b#3"}, View{"acme/b#3", none}},
        {{"view", "acme/b", "3"}, View{"acme/b", "3"}},
        {{"comment", "a/b#1", "--body-file", "r.md"}, Comment{"a/b#1", none, "r.md", none, {}, {}, none}},
        {{"comment", "a/b#1", "-b", "hi", "--parent", "r9", "--image", "i1", "--image", "i2", "--file", "f1", "--page",
          "a/b"},
         Comment{"a/b#1", "hi", none, "r9", {"i1", "i2"}, {"f1"}, "a/b"}},
        {{"answer", "a/b#1", "r2"}, Answer{"a/b#1", "r2"}},
        {{"triage", "a/b#1"}, Triage{"a/b#1", none, false, false, false, false, {}}},
        {{"triage", "a/b#1", "--pin", "--unpin", "--lock", "--status", "open", "--label", "a", "--label", "b,c"},
         Triage{"a/b#1", DiscussionStatus::Open, true, true, true, false, {"a", "b,c"}}},
        {{"subscribe", "a/b#1", "--default"}, Subscribe{"a/b#1", true}},
        {{"mute", "a/b#1"}, Mute{"a/b#1"}},
        {{"close", "a/b#1", "-c", "done"}, Close{"a/b#1", "done"}},
        {{"reopen", "a/b#1"}, Reopen{"a/b#1"}},
        {{"react", "a/b#1", "--remove", "--note", "nice"}, React{"a/b#1", true, "nice"}},
        {{"edit", "a/b#1", "--file", "p.diff"}, Edit{"a/b#1", none, none, {}, {"p.diff"}, none}},
        {{"edit", "a/b#1", "--image", "x.png", "--body", "new"}, Edit{"a/b#1", "new", none, {"x.png"}, {}, none}},
        {{"edit-comment", "a/b#1", "r1", "--body=-x"}, EditComment{"a/b#1", "r1", "-x", none}},
        {{"delete-comment", "a/b#1", "r1"}, DeleteComment{"a/b#1", "r1"}},
        {{"delete", "a/b#1"}, Delete{"a/b#1", false}},
        {{"delete", "a/b#1", "--confirm"}, Delete{"a/b#1", true}},
    };
    // The whole table is read once under each name of the command, so both must accept the same
    // lines and give equal records.
    for (const std::string alias : {"issue", "discussion"}) test::expect_lines_read({alias}, cases, read_command);
}

TEST(IssueGrammar, UsageErrors) {
    // The first line of the message when a required argument is absent. The rows that use it add a
    // further text, the argument that must be named as missing.
    const std::string missing = "error: the following required arguments were not provided:";
    // In a conflict the message names first the option that came first on the line, hence the two
    // rows with --body and --body-file in opposite orders. An --image takes one value, so "2.png"
    // after "1.png" is a stray argument. Values match by exact case, which refuses "Closed", and
    // "question", the name shown in the UI, is not accepted for q-and-a. A dash-led body given as
    // a separate word is read as an option, unlike the joined "--body=-x" above.
    const std::vector<UsageCase> cases = {
        {{"create", "a/b"}, missing, "--title <TITLE>"},
        {{"create", "a/b", "--title", "T", "-b", "x", "--body-file", "f"},
         "error: the argument '--body <BODY>' cannot be used with '--body-file <BODY_FILE>'"},
        {{"create", "a/b", "--title", "T", "--image", "1.png", "2.png"}, "error: unexpected argument '2.png' found"},
        {{"comment", "a/b#1"}, missing, "--body <BODY>"},
        {{"comment", "a/b#1", "--body-file", "f", "-b", "x"},
         "error: the argument '--body-file <BODY_FILE>' cannot be used with '--body <BODY>'"},
        {{"edit", "a/b#1"}, missing, "--body <BODY>"},
        {{"edit-comment", "a/b#1", "r1"}, missing, "--body <BODY>"},
        {{"answer", "a/b#1"}, missing, "<REPLY_ID>"},
        {{"reopen", "a/b#1", "extra"}, "error: unexpected argument 'extra' found"},
        {{"mute", "a/b#1", "extra"}, "error: unexpected argument 'extra' found"},
        {{"list", "a/b", "--status", "Closed"},
         "error: invalid value 'Closed' for '--status <STATUS>'",
         "[possible values: open, closed]"},
        {{"triage", "a/b#1", "--status", "archived"},
         "error: invalid value 'archived' for '--status <STATUS>'",
         "[possible values: open, closed]"},
        {{"create", "a/b", "--title", "T", "--category", "question"},
         "error: invalid value 'question' for '--category <CATEGORY>'",
         "[possible values: bug-report, feature-request, q-and-a, general, show-and-tell]"},
        {{"edit-comment", "a/b#1", "r1", "--body", "--flag-like"}, "error: unexpected argument '--flag-like' found"},
        {{"triage", "a/b#1", "--pin", "--pin"}, "error: the argument '--pin' cannot be used multiple times"},
        {{"close", "a/b#1", "-c", "a", "-c", "b"},
         "error: the argument '--comment <COMMENT>' cannot be used multiple times"},
    };
    expect_usage_errors({"issue"}, cases);
}

TEST(IssueGrammar, HelpTextsAndCategoryValues) {
    // The long help explains each category on its own, so "q-and-a:" is looked for with its colon.
    // The short help below lists the values in one bracket instead.
    auto long_help = parse_line({"issue", "create", "--help"});
    EXPECT_EQ(long_help.status, 0);
    EXPECT_EQ(long_help.first_line(), "Open an issue on a page [gh issue create]");
    EXPECT_NE(long_help.text.find("q-and-a:"), std::string::npos) << long_help.text;
    EXPECT_NE(long_help.text.find("Shown as \"question\" in the UI"), std::string::npos) << long_help.text;
    EXPECT_NE(long_help.text.find("logs, patches, CAD, archives...;"), std::string::npos);
    auto short_help = parse_line({"issue", "create", "-h"});
    EXPECT_NE(short_help.text.find("general [possible values:"), std::string::npos) << short_help.text;
    EXPECT_NE(short_help.text.find("bug-report, feature-request, q-and-a, general, show-and-tell]"), std::string::npos)
        << short_help.text;
    auto answer = parse_line({"issue", "answer", "-h"});
    EXPECT_NE(answer.text.find("Reply id, from `issue view <address>`"), std::string::npos);
    EXPECT_EQ(parse_line({"issue", "view", "--help"}).first_line(), "View an issue + replies [gh issue view]");
}

TEST(IssueValues, TextsInOrder) {
    // The order counts here: it is the one in which the usage errors above list the possible
    // values.
    EXPECT_EQ(issue_status_value_names(), (V{"open", "closed"}));
    EXPECT_EQ(category_text(DiscussionCategory::QAndA), "q-and-a");
    EXPECT_EQ(category_text(DiscussionCategory::FeatureRequest), "feature-request");
    EXPECT_EQ(status_text(DiscussionStatus::Closed), "closed");
}

TEST(IssueRefs, Table) {
    struct Case {
        std::string text;
        // Empty when the text is not an issue address.
        std::optional<IssueRef> want;
    };
    // Blanks around the text are dropped, a no-break space included. Outside a URL the last "#"
    // splits page from number, so "a#b#7" is issue 7 of page "a#b". The number stays text, which
    // keeps the zero of "03", and must be ASCII digits. A URL needs a lowercase scheme and a path
    // ending in /issues/ and the number. Trailing slashes are allowed, but a query, a fragment or
    // a further segment is not. A bare number names no page and is refused.
    const std::vector<Case> cases = {
        {"owner/slug#3", IssueRef{"owner/slug", "3"}},
        {" \u00a0owner/slug#3\n", IssueRef{"owner/slug", "3"}},
        {"pg_abc#3", IssueRef{"pg_abc", "3"}},
        {"widget#12", IssueRef{"widget", "12"}},
        {"a#b#7", IssueRef{"a#b", "7"}},
        {"acme/widget#03", IssueRef{"acme/widget", "03"}},
        {"https://x.example/owner/slug/issues/3", IssueRef{"owner/slug", "3"}},
        {"http://x.example:8080/owner/slug/issues/3//", IssueRef{"owner/slug", "3"}},
        {"https://x.example/owner/slug/issues/3/replies", none},
        {"https://x.example/owner/slug/issue/3", none},
        {"https://x.example/owner/slug/discussions/3", none},
        {"https://x.example/owner/slug/issues/3?x=1", none},
        {"https://x.example/owner/slug/issues/3#top", none},
        {"https://x.example/owner/slug/issues", none},
        {"https://x.example/owner/slug#3", none},
        {"HTTPS://x.example/owner/slug/issues/3", none},
        {"http://", none},
        {"https://x.example", none},
        {"3", none},
        {" 42 ", none},
        {"", none},
        {"#3", none},
        {"acme/widget#", none},
        {"acme/widget#3a", none},
        {"acme/widget#-3", none},
        {"acme/widget", none},
        {"acme/widget#\u0663", none},  // an Arabic-Indic digit
    };
    // The brackets make blanks at either end of a failing text visible.
    for (const auto& c : cases) EXPECT_EQ(parse_issue_ref(c.text), c.want) << "[" << c.text << "]";
}

// The triage body: fixed key order whatever the line's order, a switch pair
// given whole resolves to the "on" side, and --label values split at commas.
TEST(IssueTriage, BodyFromTheOptions) {
    struct Case {
        Triage verb;
        std::string want;  // compact JSON
    };
    // The four switches stand in the order pin, unpin, lock, unlock. A pair with neither switch
    // set leaves its key out, which differs from sending false: unpin alone gives
    // "is_pinned":false. Label pieces are trimmed and empty ones dropped, so "a,,b" gives "a" and
    // "b". When nothing remains, as with "," and " ", there is no "labels" key at all rather than
    // an empty array.
    const std::vector<Case> cases = {
        {Triage{"x", none, false, false, false, false, {}}, "{}"},
        {Triage{"x", none, true, true, true, true, {}}, R"({"is_pinned":true,"is_locked":true})"},
        {Triage{"x", none, false, true, false, false, {}}, R"({"is_pinned":false})"},
        {Triage{"x", DiscussionStatus::Open, false, false, false, true, {"ux,docs", "a,,b", " c "}},
         R"({"status":"open","is_locked":false,"labels":["ux","docs","a","b","c"]})"},
        {Triage{"x", none, false, false, false, false, {",", " "}}, "{}"},
    };
    // Comparing the written text also checks the order of the keys.
    for (const auto& c : cases) EXPECT_EQ(core::json::to_compact(triage_body(c.verb)), c.want) << c.want;
}

TEST(IssueLookup, OnlyStringsAndCountsAreIds) {
    // A "discussion" member decides alone once it is present: if it is null or has no id, the
    // top-level "id" is not used instead. A whole number from 0 up becomes its decimal text, while
    // 5.0 is refused because it is stored as a floating-point value. The strings "" and "." are
    // refused too.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"discussion":{"id":"disc-9"}})", "disc-9"},
        {R"({"id":812})", "812"},
        {R"({"id":0})", "0"},
        {R"({"discussion":{"id":7},"id":"top"})", "7"},
        {R"({"discussion":null,"id":"top"})", none},
        {R"({"discussion":{},"id":"top"})", none},
        {R"({"id":null})", none},
        {R"({"id":false})", none},
        {R"({"id":-1})", none},
        {R"({"id":5.0})", none},
        {R"({"id":""})", none},
        {R"({"id":"."})", none},
        {R"("812")", none},
    };
    for (const auto& [answer, want] : cases) EXPECT_EQ(issue_id_of(core::json::parse(answer)), want) << answer;
}

TEST(RequestHelpers, EncodesOneSegment) {
    const std::pair<std::string, std::string> cases[] = {
        {"owner/slug", "owner%2Fslug"}, {"a b", "a%20b"}, {"feature/x-1.2_~", "feature%2Fx-1.2_~"},
        {"\u00e9", "%C3%A9"},           {"50%", "50%25"}, {"%2F", "%252F"},
        {"a#b?c+d", "a%23b%3Fc%2Bd"},   {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(enc(in), out) << in;
}

// Only 200 to 299 is a success; every other status, 1xx and 3xx included,
// ends the command with the error envelope and status 1.
TEST(RequestHelpers, FinishSplitsAtTheSuccessRange) {
    const Json body = core::json::parse(R"({"id":"7","n":[1,2]})");
    // On a failing status finish ends the command, so it has to run inside the capture, which
    // reports the exit code and both streams.
    const auto run = [&](std::uint16_t status) { return test::capture_output(true, [&] { finish(status, body); }); };
    for (std::uint16_t status : {200, 201, 204, 299}) {
        const auto r = run(status);
        // Here -1 means that finish came back without ending the command.
        EXPECT_EQ(r.exit_code, -1) << status;
        EXPECT_EQ(r.err, "") << status;
        const Json env = core::json::parse(r.out);
        EXPECT_EQ(env["status"], "ok") << status;
        EXPECT_EQ(env["data"], body) << status;
    }
    // 199 and 300 lie just outside the success range, as 200 and 299 above lie just inside it.
    for (std::uint16_t status : {101, 199, 300, 304, 404, 500}) {
        const auto r = run(status);
        EXPECT_EQ(r.exit_code, 1) << status;
        EXPECT_EQ(r.out, "") << status;
        const Json env = core::json::parse(r.err);
        EXPECT_EQ(env["status"], "error") << status;
        // The error keeps the server's whole answer next to the status. For 404 the data is
        // {"http_status":404,"response":{"id":"7","n":[1,2]}}, in that key order.
        EXPECT_EQ(core::json::to_compact(env["data"]),
                  core::json::to_compact(Json{{"http_status", status}, {"response", body}}))
            << status;
    }
}

// Runs each test in a fresh current directory.
class BodyFrom : public testing::Test {
protected:
    // The old directory is saved before the switch, so that TearDown can go back to it. The
    // current directory belongs to the whole process, so these tests cannot share a process with
    // others running at the same time.
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    // Runs before the fixture's members are destroyed, so the process has already left the scratch
    // directory when dir_ goes away.
    void TearDown() override { std::filesystem::current_path(old_); }
    test::ScratchDir dir_{"body-from-"};
    std::filesystem::path old_;
};

// Gives the message of the Error that body_from throws. Another kind of exception is not caught
// and fails the test.
std::string error_of(const std::optional<std::string>& body, const std::optional<std::string>& file) {
    try {
        body_from(body, file);
    } catch (const Error& e) {
        return e.what();
    }
    // Matches none of the expected messages, so a call that succeeds by mistake shows up in the
    // comparison.
    return "(no error)";
}

TEST_F(BodyFrom, ChoosesAndReads) {
    // Backquotes, "$(x)", the blank line and the final line feeds must all come back as written:
    // nothing is expanded or trimmed.
    test::write_bytes("body.md", "line 1\n\nline `3` $(x)\n\n");
    test::write_bytes("empty.md", "");
    EXPECT_EQ(body_from("inline", "missing.md"), "inline");  // the file is never opened
    // An empty inline body still counts as given, and so does an empty file below. Only when both
    // arguments are absent is the result none.
    EXPECT_EQ(body_from("", none), "");
    EXPECT_EQ(body_from(none, "body.md"), "line 1\n\nline `3` $(x)\n\n");
    EXPECT_EQ(body_from(none, "empty.md"), "");
    EXPECT_EQ(body_from(none, none), none);
}

TEST_F(BodyFrom, UnreadableFiles) {
    // In UTF-8 the byte \xe9 opens a sequence of three bytes. A line feed follows it here, so the
    // text is malformed.
    test::write_bytes("latin1.md", "caf\xe9\n");
    std::filesystem::create_directory("adir");
    EXPECT_EQ(error_of(none, "latin1.md"), "cannot read --body-file latin1.md: stream did not contain valid UTF-8");
    // The message repeats the path as it was typed, "./" included.
    EXPECT_EQ(error_of(none, "./missing.md"), "cannot read --body-file ./missing.md: No such file or directory");
    EXPECT_EQ(error_of(none, "adir"), "cannot read --body-file adir: Is a directory");
}

TEST_F(BodyFrom, InlineBodyGoesThroughTheGuard) {
    // Makes the inline text "notes.md" also the name of an existing file. That body is refused and
    // the command ends with status 1, which is why the call runs under capture_output.
    test::write_bytes("notes.md", "x");
    const auto refused = test::capture_output(false, [] { body_from("notes.md", none); });
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("BODY_LOOKS_LIKE_FILE_REFERENCE"), std::string::npos) << refused.err;

    // This body only draws a notice on stderr and is returned unchanged, so the call can be made
    // directly. The capture started here lasts until GetCapturedStderr reads it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(body_from("/etc/none", none), "/etc/none");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("BODY_LOOKS_LIKE_PATH"), std::string::npos);
}

}  // namespace
}  // namespace vorl_duvu::commands::issue
