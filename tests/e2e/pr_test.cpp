// zuvu-zuzi pr against the fake registry: pull-request addresses resolved to
// global ids (and refused when the registry cannot show they are the one
// named), the requests of every verb, merge and review outcomes, and the
// routes a registry may not serve yet.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

using V = std::vector<std::string>;

// Gives method and target, query included, in arrival order. Tests compare the whole list, so a
// missing, extra or reordered request fails them.
std::vector<std::string> sent(const FakeRegistry& reg) {
    std::vector<std::string> lines;
    for (const auto& r : reg.requests()) lines.push_back(r.method + " " + r.target);
    return lines;
}

// Raw JSON text keeps distinctions the address tests depend on, such as 3 against 3.0 and a null
// value against an absent key.
Json parse(std::string_view text) { return core::json::parse(text); }

// ---- addresses ---------------------------------------------------------

constexpr const char* kRefusalAction =
    "give the PR as <owner>/<slug>#<n> (the per-page number shown on the page), a bare global id, or paste its URL";

// Runs `pr view` on many spellings of an address and checks the requests it sends. A bare id or an
// /api/prs URL goes straight to the record. A per-page number is looked up in the page's list, and
// if it is not found there it is tried as a global id.
TEST(PrAddress, ResolvedThroughListAndFallback) {
    struct Case {
        std::string address;
        std::optional<Reply> list;  // the answer to every page list; none: no such route
        Reply record;               // the answer to every GET /api/prs/{id}
        V requests;                 // all that `pr view` sends
        int exit = 0;
    };
    // States the page but no number, so it passes the page check of the fallback and gives the
    // number check nothing to object to.
    const Reply page_widget = Reply::json(200,
                                          parse(R"({"pr":{"title":"t"},"page":{"owner":"acme","slug":"widget"}})"));
    // Number and id differ, and the wanted entry comes second: acme/widget#3 must become 812, not
    // 3 and not the 700 of entry 2.
    const Reply list_812 = Reply::json(200, parse(R"({"prs":[{"number":2,"id":700},{"number":3,"id":812}]})"));
    const std::string list = "GET /api/pages/acme/widget/prs";
    // A fallback shows the same GET twice: the first request fetches the record to check its page
    // and number, the second is the view's own. A refused fallback shows it once. In the overflow
    // row, 18446744073709551616 is 2 to the power 64, which wraps to 0 in an unsigned 64-bit
    // integer, so a careless parse would pick the entry numbered 0 and ask for id 5.
    const std::vector<Case> cases = {
        // A bare global id is used as typed, leading zeros and all.
        {"812", std::nullopt, page_widget, {"GET /api/prs/812"}},
        {" \t812\n", std::nullopt, page_widget, {"GET /api/prs/812"}},
        {"007", std::nullopt, page_widget, {"GET /api/prs/007"}},
        {"https://any.host/api/prs/812/diff", std::nullopt, page_widget, {"GET /api/prs/812"}},
        // The page's list gives the id.
        {"acme/widget#3", list_812, page_widget, {list, "GET /api/prs/812"}},
        {"https://any.host/acme/widget/pull/3/", list_812, page_widget, {list, "GET /api/prs/812"}},
        {"acme/widget#3",
         Reply::json(200, parse(R"({"pull_requests":[{"number":3,"id":812}]})")),
         page_widget,
         {list, "GET /api/prs/812"}},
        {"acme/widget/ #3", list_812, page_widget, {list, "GET /api/prs/812"}},
        {"a#b#3",
         Reply::json(200, parse(R"({"prs":[{"number":3,"id":9}]})")),
         page_widget,
         {"GET /api/pages/a%23b/prs", "GET /api/prs/9"}},
        // A "prs" key, even null, hides "pull_requests"; numbers that are not
        // JSON integers never match; an entry whose id is not an integer
        // stops the search. Each falls back to the number as a global id.
        {"acme/widget#3",
         Reply::json(200, parse(R"({"prs":null,"pull_requests":[{"number":3,"id":812}]})")),
         page_widget,
         {list, "GET /api/prs/3", "GET /api/prs/3"}},
        {"acme/widget#3",
         Reply::json(200, parse(R"({"prs":[{"number":"3","id":812},{"number":3.0,"id":813}]})")),
         page_widget,
         {list, "GET /api/prs/3", "GET /api/prs/3"}},
        {"acme/widget#3",
         Reply::json(200, parse(R"({"prs":[{"number":3,"id":"812"},{"number":3,"id":900}]})")),
         page_widget,
         {list, "GET /api/prs/3", "GET /api/prs/3"}},
        // A list the registry does not have (404) falls back; the page is
        // compared without regard to ASCII case, a bare name with the slug.
        {"acme/widget#3",
         Reply::json(404, {{"code", "NOT_FOUND"}}),
         Reply::json(200, parse(R"({"page":{"owner":"Acme","slug":"Widget"}})")),
         {list, "GET /api/prs/3", "GET /api/prs/3"}},
        {"widget#3", Reply::empty(404), page_widget, {"GET /api/pages/widget/prs", "GET /api/prs/3", "GET /api/prs/3"}},
        // The record may say its per-page number; the typed one it must be.
        {"acme/widget#3",
         Reply::empty(404),
         Reply::json(200, parse(R"({"number":3,"page":{"owner":"acme","slug":"widget"}})")),
         {list, "GET /api/prs/3", "GET /api/prs/3"}},
        {"acme/widget#03",
         Reply::empty(404),
         Reply::json(200, parse(R"({"pr":{"number":3},"page":{"owner":"acme","slug":"widget"}})")),
         {list, "GET /api/prs/03", "GET /api/prs/03"}},
        {"acme/widget#3",
         Reply::empty(404),
         Reply::json(200, parse(R"({"pr":{"number":null},"page":{"owner":"acme","slug":"widget"}})")),
         {list, "GET /api/prs/3", "GET /api/prs/3"}},
        // A number beyond 64 bits matches no entry (not the entry numbered 0).
        {"acme/widget#18446744073709551616",
         Reply::json(200, parse(R"({"prs":[{"number":0,"id":5}]})")),
         Reply::json(404, {{"code", "PR_NOT_FOUND"}}),
         {list, "GET /api/prs/18446744073709551616"},
         1},
        // A fallback the registry refuses is its error envelope.
        {"acme/widget#3", Reply::empty(404), Reply::json(404, {{"code", "PR_NOT_FOUND"}}), {list, "GET /api/prs/3"}, 1},
        // A list refused for any other reason ends with that refusal: no guess.
        {"acme/widget#3", Reply::json(500, {{"error", "boom"}}), page_widget, {list}, 1},
        {"acme/widget#3", Reply::json(403, {{"code", "FORBIDDEN"}}), page_widget, {list}, 1},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        if (c.list) t.reg.on_regex("GET", "/api/pages/.*/prs", *c.list);
        // Any numeric id gets the same record, so a wrongly resolved id would still succeed here.
        // The request list is what exposes it.
        t.reg.on_regex("GET", "/api/prs/[0-9]+", c.record);
        auto r = t.cli.run({"pr", "view", c.address, "--json"});
        EXPECT_EQ(r.exit_code, c.exit) << c.address << "\n" << r.describe();
        EXPECT_EQ(sent(t.reg), c.requests) << c.address;
        if (c.exit == 0) {
            // The view hands the registry's record through unchanged. Both sides are parsed, so
            // formatting plays no part.
            EXPECT_EQ(r.json_out()["data"], parse(c.record.body)) << c.address;
        }
        if (c.exit == 1) {
            // An http_status in the data shows that the error came from the registry's answer and
            // not from a local refusal of the address.
            EXPECT_TRUE(r.json_err()["data"].contains("http_status")) << r.describe();
        }
    }
}

// A list whose answer breaks off is reported as it is, not replaced by a
// guess at the number as a global id.
TEST(PrAddress, BrokenListAnswerEndsTheCommand) {
    RegistryCli t;
    t.reg.on("GET", "/api/pages/acme/widget/prs", Reply::cut_short(200, R"({"prs":[)", 4000));
    // Served so that a wrong fallback would find a matching page and go on to close PR 3. The
    // request list below would then hold more than the one lookup.
    t.reg.on("GET", "/api/prs/3", Reply::json(200, parse(R"({"page":{"owner":"acme","slug":"widget"}})")));
    auto r = t.cli.run({"pr", "close", "acme/widget#3", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    const std::string error = r.json_err()["data"]["error"];
    // Only the start of the message is compared; what follows is left open.
    EXPECT_TRUE(error.starts_with("reading response from ")) << error;
    EXPECT_EQ(sent(t.reg), V{"GET /api/pages/acme/widget/prs"});
}

// Covers addresses that cannot be parsed and fallbacks whose record fails to prove it is the PR
// named. The verb is `pr close`, which changes state, so acting despite a refusal would show up as
// a POST.
TEST(PrAddress, Refusals) {
    struct Case {
        std::string address;
        std::optional<Reply> record;  // the fallback's answer, when one is asked
        std::string code;
        // Compared as text, so key order counts, and so does the spelling of a number: 1 and 1.0
        // are different results here.
        std::string data;  // compact
        // An empty message or action is not checked, for rows whose wording follows the same
        // pattern as a neighbour's.
        std::string message;
        std::string action;
    };
    const std::string list = "GET /api/pages/acme/widget/prs";
    // Places global id 3 on acme/widget and gives no per-page number, so the rows using it can
    // fail on the page alone.
    const Reply on_widget = Reply::json(200, parse(R"({"page":{"owner":"acme","slug":"widget"}})"));
    // The page is judged before the number: a foreign page gives PR_PAGE_MISMATCH, a page not
    // fully stated gives PR_PAGE_UNVERIFIED, and the right page with a wrong number gives
    // PR_NUMBER_MISMATCH. The number inside "pr" wins over one beside it, as the row with -3 and 3
    // shows. The text "1" is reported as the integer 1, whereas 1.0 and "three" are reported as
    // received.
    const std::vector<Case> cases = {
        {"  acme/widget#3a ", std::nullopt, "UNRECOGNIZED_PR_REF", R"({"given":"  acme/widget#3a "})",
         "'  acme/widget#3a ' is not a recognizable pull request reference", kRefusalAction},
        {"/ #3", std::nullopt, "UNRECOGNIZED_PR_REF", R"({"given":"/ #3"})",
         "'/ #3' is not a recognizable pull request reference", kRefusalAction},
        {"other/widget#3", on_widget, "PR_PAGE_MISMATCH",
         R"({"given":"other/widget#3","pr_page":"acme/widget","pr_id":"3"})",
         "no PR number 3 on other/widget, and global id 3 belongs to acme/widget; refusing to act on it under the "
         "wrong page",
         "use the per-page number from `pr list other/widget`, or the bare global id 3 (which is on acme/widget)"},
        {"pg_abc#3", on_widget, "PR_PAGE_MISMATCH", R"({"given":"pg_abc#3","pr_page":"acme/widget","pr_id":"3"})",
         "no PR number 3 on pg_abc, and global id 3 belongs to acme/widget; refusing to act on it under the wrong "
         "page",
         "use the per-page number from `pr list pg_abc`, or the bare global id 3 (which is on acme/widget)"},
        // A record that does not show its page cannot be checked against the
        // page named: refused, not taken on trust.
        {"other/widget#3", Reply::json(200, parse(R"({"pr":{"title":"t"}})")), "PR_PAGE_UNVERIFIED",
         R"({"given":"other/widget#3","pr_id":"3"})",
         "no PR number 3 on other/widget, and global id 3 does not say which page it is on; refusing to act on it "
         "under a page it may not belong to",
         "use the per-page number from `pr list other/widget`, or the bare global id 3 if that is the PR you mean"},
        {"other/widget#3", Reply::json(200, parse(R"({"page":{"owner":"other","slug":7}})")), "PR_PAGE_UNVERIFIED",
         R"({"given":"other/widget#3","pr_id":"3"})", "", ""},
        // Global id 3 on the named page, but it is that page's #1.
        {"acme/widget#3", Reply::json(200, parse(R"({"pr":{"number":1},"page":{"owner":"acme","slug":"widget"}})")),
         "PR_NUMBER_MISMATCH", R"({"given":"acme/widget#3","pr_page":"acme/widget","pr_id":"3","pr_number":1})",
         "no PR number 3 on acme/widget, and global id 3 is its #1; refusing to act on a different PR than the one "
         "named",
         "use the per-page number from `pr list acme/widget`, or the bare global id 3 (which is acme/widget#1)"},
        {"acme/widget#3", Reply::json(200, parse(R"({"number":"1","page":{"owner":"acme","slug":"widget"}})")),
         "PR_NUMBER_MISMATCH", R"({"given":"acme/widget#3","pr_page":"acme/widget","pr_id":"3","pr_number":1})", "",
         ""},
        // A number that is no per-page number cannot show it is #3: a float
        // 1.0 is #1 all the same, and a negative or a word is no proof.
        {"acme/widget#3", Reply::json(200, parse(R"({"pr":{"number":1.0},"page":{"owner":"acme","slug":"widget"}})")),
         "PR_NUMBER_MISMATCH", R"({"given":"acme/widget#3","pr_page":"acme/widget","pr_id":"3","pr_number":1.0})",
         "no PR number 3 on acme/widget, and global id 3 is its #1.0; refusing to act on a different PR than the "
         "one named",
         "use the per-page number from `pr list acme/widget`, or the bare global id 3 (which is acme/widget#1.0)"},
        {"acme/widget#3",
         Reply::json(200, parse(R"({"pr":{"number":-3},"number":3,"page":{"owner":"acme","slug":"widget"}})")),
         "PR_NUMBER_MISMATCH", R"({"given":"acme/widget#3","pr_page":"acme/widget","pr_id":"3","pr_number":-3})", "",
         ""},
        {"acme/widget#3",
         Reply::json(200, parse(R"({"pr":{"number":"three"},"page":{"owner":"acme","slug":"widget"}})")),
         "PR_NUMBER_MISMATCH", R"({"given":"acme/widget#3","pr_page":"acme/widget","pr_id":"3","pr_number":"three"})",
         "", ""},
        // A page value with shell syntax is quoted in the suggested command.
        {"my page#3", on_widget, "PR_PAGE_MISMATCH", R"({"given":"my page#3","pr_page":"acme/widget","pr_id":"3"})",
         "no PR number 3 on my page, and global id 3 belongs to acme/widget; refusing to act on it under the wrong "
         "page",
         "use the per-page number from `pr list 'my page'`, or the bare global id 3 (which is on acme/widget)"},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        // An empty list is a valid answer that contains no match, so every address with a readable
        // number goes on to the fallback.
        t.reg.on_regex("GET", "/api/pages/.*/prs", Reply::json(200, {{"prs", Json::array()}}));
        if (c.record) t.reg.on_regex("GET", "/api/prs/[0-9]+", *c.record);
        auto r = t.cli.run({"pr", "close", c.address, "--json"});
        ASSERT_EQ(r.exit_code, 1) << c.address << "\n" << r.describe();
        EXPECT_EQ(r.out, "");
        const Json env = r.json_err();
        EXPECT_EQ(core::json::to_compact(env["data"]), c.data) << c.address;
        // Exactly one hint is expected, so the refusal is not mixed with advice derived from an
        // HTTP error.
        ASSERT_EQ(hint_codes(env), V{c.code}) << c.address;
        const Json& hint = env["hints"][0];
        EXPECT_EQ(hint["level"], "error");
        if (!c.message.empty()) {
            EXPECT_EQ(hint["message"], c.message);
        }
        if (!c.action.empty()) {
            EXPECT_EQ(hint["action"], c.action);
        }
        // The advice is in words only, since no single command can be offered while the intended
        // PR is in doubt.
        EXPECT_FALSE(hint.contains("cmd"));
        // Nothing but the lookups: the verb's own request never goes out.
        for (const auto& line : sent(t.reg)) EXPECT_TRUE(line.starts_with("GET ")) << line;
        if (!c.record) {
            // An address that cannot be parsed is refused before the list is asked for, so not
            // even a lookup goes out.
            EXPECT_EQ(t.reg.request_count(), 0u) << c.address;
        }
    }
}

TEST(PrAddress, NotAddressesSendNothing) {
    // Near misses of the accepted forms: a missing page or number, trailing characters, a sign, a
    // query or fragment on a URL, another route, an upper-case scheme, and a URL joined to a
    // #number. Each must be refused and not trimmed into something usable, because the verb here
    // is a merge.
    for (const std::string address :
         {"", "#3", "acme/widget#", "acme/widget#3a", "acme/widget", "+3", "https://h/acme/widget/issues/3",
          "https://h/acme/widget/pull/3?x=1", "https://h/acme/widget/pull/3#c", "https://h/acme/widget/pulls",
          "HTTPS://h/acme/widget/pull/3", "https://h/acme/widget#3"}) {
        RegistryCli t;
        auto r = t.cli.run({"pr", "merge", address, "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(hint_codes(r.json_err()), V{"UNRECOGNIZED_PR_REF"}) << address;
        // The text is echoed exactly as typed, so the user can see what was not understood.
        EXPECT_EQ(r.json_err()["data"]["given"], address);
        EXPECT_EQ(t.reg.request_count(), 0u) << address;
    }
}

// ---- create, list, view, comment, close ---------------------------------

TEST(PrCreate, BranchPullRequest) {
    // The body is compared as text with what was sent, which fixes the key order as well as the
    // values.
    struct Case {
        V extra;
        std::string body;
    };
    // A flag that was not given leaves its key out of the body; the second row has neither a null
    // base_branch nor a false draft.
    const std::vector<Case> cases = {
        {{"--from", "feature", "--base", "main", "--draft"},
         R"({"title":"T","source_branch":"feature","base_branch":"main","draft":true})"},
        {{"--from", "feature"}, R"({"title":"T","source_branch":"feature"})"},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.reg.on("POST", "/api/pages/acme/widget/prs", Reply::json(201, {{"id", 812}}));
        auto r = t.cli.run(json_line({"pr", "create", "acme/widget", "--title", "T"}, c.extra));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.only_request().body, c.body);
        const Json env = r.json_out();
        EXPECT_EQ(env["data"], Json({{"id", 812}}));
        // The list is compared as a whole, so an additional hint would fail the test too.
        ASSERT_EQ(hint_codes(env), V{"BRANCH_PR"});
        EXPECT_EQ(env["hints"][0]["message"],
                  "branch PR from 'feature'; merging lands a 2-parent merge commit on the base and (by default) "
                  "deletes the branch. The live page changes only at merge");
    }

    // A body goes along, but a branch PR's result names no BODY_POSTED.
    RegistryCli t;
    // This answer has a url as well, and the exact hint list below shows that a branch PR raises
    // no WEB_URL hint for it.
    t.reg.on("POST", "/api/pages/acme/widget/prs", Reply::json(201, {{"url", "https://w/pr/1"}}));
    auto r = t.cli.run({"pr", "create", "acme/widget", "--title", "T", "--from", "f", "-b", "why", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(t.only_request().body, R"({"title":"T","source_branch":"f","body":"why"})");
    EXPECT_EQ(hint_codes(r.json_out()), V{"BRANCH_PR"});
}

// Checks that files are read under the name typed but sent under a cleaned path: leading "./"
// parts are dropped, even when repeated, and backslashes become slashes. So "././b.md" is sent as
// "b.md" and "docs\\x.md" as "docs/x.md".
TEST(PrCreate, FileSetPullRequest) {
    RegistryCli t;
    t.cli.write_file("docs/a.md", "# A\nline\n");
    t.cli.write_file("b.md", "bee");
    // On a POSIX system the backslash is an ordinary character, so this creates one file with that
    // name and not x.md inside docs.
    t.cli.write_file("docs\\x.md", "ex");
    // The url sits inside "pr" here, and the WEB_URL hint must find it there.
    t.reg.on("POST", "/api/pages/acme/widget/prs", Reply::json(201, parse(R"({"pr":{"url":"https://w/pr/4"}})")));
    auto r = t.cli.run({"pr", "create", "acme/widget", "--title", "T", "--files", "./docs/a.md", "././b.md",
                        "docs\\x.md", "-b", "fix", "--draft", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // Files keep the order of the command line, and the optional body and draft keys follow them.
    EXPECT_EQ(t.only_request().body,
              R"({"title":"T","files":[{"path":"docs/a.md","content":"# A\nline\n"},{"path":"b.md","content":"bee"},)"
              R"({"path":"docs/x.md","content":"ex"}],"body":"fix","draft":true})");
    const Json env = r.json_out();
    ASSERT_EQ(hint_codes(env), (V{"WEB_URL", "BODY_POSTED"}));
    EXPECT_EQ(env["hints"][0]["message"], "https://w/pr/4");
    EXPECT_EQ(env["hints"][1]["message"], "body posted (3 chars): fix");

    // Without a body and without a url: no hints of the verb's own.
    t.reg.clear_requests();
    // Takes the place of the earlier answer. With neither a url in the reply nor a body in the
    // call, the envelope must leave out the hints key altogether.
    t.reg.on("POST", "/api/pages/acme/widget/prs", Reply::json(201, {{"id", 4}}));
    auto bare = t.cli.run({"pr", "create", "acme/widget", "--title", "T", "--files", "b.md", "--json"});
    ASSERT_EQ(bare.exit_code, 0) << bare.describe();
    EXPECT_EQ(t.only_request().body, R"({"title":"T","files":[{"path":"b.md","content":"bee"}]})");
    EXPECT_FALSE(bare.json_out().contains("hints"));
}

// Every file is checked before anything is sent, so one bad path refuses the whole pull request.
TEST(PrCreate, LocalRefusalsSendNothing) {
    struct Case {
        V args;
        std::string error;
    };
    // Some rows put the good ok.md first, to show that a readable file does not get through ahead
    // of a bad one. A path is judged by its parts: "docs\\..\\ok.md" is refused although on a
    // POSIX system it is a plain file name, because its backslashes would turn into slashes.
    const std::vector<Case> cases = {
        {{"--files", "ok.md", "missing.md"}, "file not found: missing.md"},
        {{"--files", "docs"}, "file not found: docs"},
        {{"--files", "dangling"}, "file not found: dangling"},
        {{"--files", "bin.dat"}, "bin.dat is not UTF-8 text; PRs carry text file contents"},
        // The failing --body-file stops before any file is looked at.
        {{"--files", "missing.md", "--body-file", "nope.md"},
         "cannot read --body-file nope.md: No such file or directory"},
        // Paths that would leave the page repository.
        {{"--files", "ok.md", "../ok.md"},
         "refusing ../ok.md: a PR file path must be relative and stay inside the repository (no leading '/', no "
         "'..' parts)"},
        {{"--files", "docs/../../etc/passwd"},
         "refusing docs/../../etc/passwd: a PR file path must be relative and stay inside the repository (no "
         "leading '/', no '..' parts)"},
        {{"--files", "docs\\..\\ok.md"},
         "refusing docs\\..\\ok.md: a PR file path must be relative and stay inside the repository (no leading "
         "'/', no '..' parts)"},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.cli.write_file("ok.md", "fine");
        t.cli.write_file("docs/keep.md", "k");
        // The bytes 0xff and 0xfe cannot occur in UTF-8. The explicit length of 3 is needed
        // because the string would otherwise end at the zero byte.
        t.cli.write_file("bin.dat", std::string("\xff\xfe\x00", 3));
        // The link exists but its target does not, so a check that looks at the link alone would
        // accept it.
        std::filesystem::create_symlink("gone.md", t.cli.home() / "dangling");
        auto r = t.cli.run(json_line({"pr", "create", "acme/widget", "--title", "T"}, c.args));
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], c.error);
        EXPECT_EQ(t.reg.request_count(), 0u);
    }

    // An absolute path, even of a readable file, is refused.
    RegistryCli t;
    // The file exists and is readable, which proves that the refusal is about the form of the path
    // and not about a missing file.
    const auto abs = t.cli.write_file("abs.md", "x").string();
    auto r = t.cli.run({"pr", "create", "acme/widget", "--title", "T", "--files", abs, "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_TRUE(r.json_err()["data"]["error"].get<std::string>().starts_with("refusing " + abs + ": "));
    EXPECT_EQ(t.reg.request_count(), 0u);
}

TEST(Pr, ListViewCloseRequests) {
    // Each row gives the command, the method, the target and the body. The space in "my widget"
    // must arrive as %20, the status filter goes into the query, and close posts an empty JSON
    // object.
    expect_requests({
        {{"pr", "list", "acme/widget"}, "GET", "/api/pages/acme/widget/prs", ""},
        {{"pr", "list", "acme/my widget", "--status", "merged"},
         "GET",
         "/api/pages/acme/my%20widget/prs?status=merged",
         ""},
        {{"pr", "close", "812"}, "POST", "/api/prs/812/close", "{}"},
        {{"pr", "view", "812"}, "GET", "/api/prs/812", ""},
    });

    RegistryCli t;
    t.reg.on("GET", "/api/prs/812", Reply::json(200, parse(R"({"pr":{"url":"https://w/pr/812"}})")));
    // A refusal to close passes through as an ordinary error envelope that carries the registry's
    // status.
    t.reg.on("POST", "/api/prs/9/close", Reply::json(409, {{"code", "ALREADY_MERGED"}}));
    auto view = t.cli.run({"pr", "view", "812", "--json"});
    ASSERT_EQ(view.exit_code, 0) << view.describe();
    EXPECT_EQ(hint_codes(view.json_out()), V{"WEB_URL"});
    auto closed = t.cli.run({"pr", "close", "9", "--json"});
    EXPECT_EQ(closed.exit_code, 1) << closed.describe();
    EXPECT_EQ(closed.json_err()["data"]["http_status"], 409);
}

// Follows one comment from its attachments to the final text: look up the page, upload the files,
// then post a body that links what was stored.
TEST(PrComment, AttachmentsAreUploadedInOrderAndLinked) {
    RegistryCli t;
    t.cli.write_file("shots/one.png", "PNG1");
    t.cli.write_file("two.png", "PNG2");
    t.cli.write_file("log.txt", "log");
    // Attachments are stored under a page, and a bare global id does not name one, so the PR
    // record has to supply it.
    t.reg.on("GET", "/api/prs/812", Reply::json(200, parse(R"({"page":{"owner":"acme","slug":"widget"}})")));
    int n = 0;
    // Numbers the uploads as they arrive, so that the urls end in 1, 2 and 3 and show in the
    // comment which file each link belongs to. The counter is captured by reference and must
    // outlive the requests.
    t.reg.on("POST", "/api/pages/acme/widget/attachments", [&n](const RecordedRequest&) {
        return Reply::json(201, {{"url", "https://cdn/" + std::to_string(++n)}});
    });
    t.reg.on("POST", "/api/prs/812/comments", Reply::json(201, {{"id", 1}}));
    // The options are typed image, file, image, while the uploads are expected as both images and
    // then the file. Order is kept within each kind, not across the two.
    auto r = t.cli.run({"pr", "comment", "812", "-b", "see", "--image", "shots/one.png", "--file", "log.txt", "--image",
                        "two.png", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(sent(t.reg), (V{"GET /api/prs/812", "POST /api/pages/acme/widget/attachments",
                              "POST /api/pages/acme/widget/attachments", "POST /api/pages/acme/widget/attachments",
                              "POST /api/prs/812/comments"}));
    const auto uploads = t.reg.requests_to("/api/pages/acme/widget/attachments");
    EXPECT_EQ(parse_multipart(uploads.at(0)).at(0).body, "PNG1");
    EXPECT_EQ(parse_multipart(uploads.at(1)).at(0).body, "PNG2");
    EXPECT_EQ(parse_multipart(uploads.at(2)).at(0).body, "log");
    // An image link is labelled with the file name without folder and extension, so shots/one.png
    // becomes "one". Another file keeps its full name. Blank lines separate the body and the
    // links.
    const std::string text = "see\n\n![one](https://cdn/1)\n\n![two](https://cdn/2)\n\n[log.txt](https://cdn/3)";
    EXPECT_EQ(t.reg.requests_to("/api/prs/812/comments").at(0).json(), Json({{"body", text}}));
    const Json env = r.json_out();
    ASSERT_EQ(hint_codes(env), V{"BODY_POSTED"});
    // The count is taken from the real text, newlines included, which makes 75 here: 3 for "see",
    // 21 for each image link, 24 for the file link and 2 for each of the three gaps. The preview
    // shows a space for each newline, hence the double spaces.
    EXPECT_EQ(env["hints"][0]["message"],
              "body posted (" + std::to_string(text.size()) +
                  " chars): " + "see  ![one](https://cdn/1)  ![two](https://cdn/2)  [log.txt](https://cdn/3)");
}

// Where the attachments go, and what stops the comment: nothing is posted
// once an attachment step fails.
TEST(PrComment, AttachmentPageAndFailures) {
    // The request list tells how far the command got, and an error text marks the rows where the
    // comment must not be posted.
    struct Case {
        V extra;
        Reply view;    // GET /api/prs/812
        Reply upload;  // POST /api/pages/{page}/attachments
        V requests;
        std::string error;  // data.error; empty: the comment is posted
    };
    const Reply on_widget = Reply::json(200, parse(R"({"page":{"owner":"acme","slug":"widget"}})"));
    const Reply stored = Reply::json(201, {{"url", "https://cdn/1"}});
    const std::string view = "GET /api/prs/812";
    const std::string upload = "POST /api/pages/acme/widget/attachments";
    // The second row ends after the view, because the record names no page to upload to. The third
    // ends after the upload: a 201 without a url gives nothing to link, so it is an error in spite
    // of its status.
    const std::vector<Case> cases = {
        // --page names the store; the pull request is not looked up.
        {{"--page", "other/place"},
         on_widget,
         stored,
         {"POST /api/pages/other/place/attachments", "POST /api/prs/812/comments"},
         ""},
        {{},
         Reply::json(200, parse(R"({"pr":{"title":"t"}})")),
         stored,
         {view},
         "--image needs the page for this PR: pass --page <owner>/<slug> (its view does not expose the page)"},
        {{},
         on_widget,
         Reply::json(201, {{"id", 5}}),
         {view, upload},
         "attachment upload succeeded but returned no url"},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.cli.write_file("s.png", "PNG");
        t.reg.on("GET", "/api/prs/812", c.view);
        // Answers uploads for any page, so the request list decides whether --page or the PR
        // record chose the right one.
        t.reg.on_regex("POST", "/api/pages/.*/attachments", c.upload);
        t.reg.on("POST", "/api/prs/812/comments", Reply::json(201, {{"id", 1}}));
        auto r = t.cli.run(json_line({"pr", "comment", "812", "-b", "see", "--image", "s.png"}, c.extra));
        EXPECT_EQ(sent(t.reg), c.requests) << r.describe();
        if (c.error.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_EQ(t.reg.requests_to("/api/prs/812/comments").at(0).json(),
                      Json({{"body", "see\n\n![s](https://cdn/1)"}}));
        } else {
            EXPECT_EQ(r.exit_code, 1) << r.describe();
            EXPECT_EQ(r.json_err()["data"]["error"], c.error);
        }
    }
}

// Covers comments without attachments and the order in which a bad address and an unreadable body
// file are reported.
TEST(PrComment, PlainBodiesAndRefusals) {
    RegistryCli t;
    // The trailing newline must reach the registry untouched, as the expected body shows.
    t.cli.write_file("c.md", "from file\n");
    t.reg.on("POST", "/api/prs/812/comments", Reply::json(201, {{"id", 1}}));
    // Without attachments the pull request is not looked up.
    auto plain = t.cli.run({"pr", "comment", "812", "--body-file", "c.md", "--json"});
    ASSERT_EQ(plain.exit_code, 0) << plain.describe();
    EXPECT_EQ(sent(t.reg), V{"POST /api/prs/812/comments"});
    EXPECT_EQ(t.reg.requests()[0].body, R"({"body":"from file\n"})");

    // The address is resolved before the body is read.
    t.reg.clear_requests();
    // Both arguments are bad, so the hint reveals which was looked at first. The review verb does
    // it the other way round and reads its body file before the address.
    auto bad = t.cli.run({"pr", "comment", "nope", "--body-file", "missing.md", "--json"});
    EXPECT_EQ(bad.exit_code, 1) << bad.describe();
    EXPECT_EQ(hint_codes(bad.json_err()), V{"UNRECOGNIZED_PR_REF"});
    auto missing = t.cli.run({"pr", "comment", "812", "--body-file", "missing.md", "--json"});
    EXPECT_EQ(missing.exit_code, 1) << missing.describe();
    EXPECT_EQ(missing.json_err()["data"]["error"], "cannot read --body-file missing.md: No such file or directory");
    // Covers both failing runs, since the requests were cleared before the first of them.
    EXPECT_EQ(t.reg.request_count(), 0u);
}

// ---- merge -------------------------------------------------------------

TEST(PrMerge, CleanMergeHints) {
    // Full length on purpose: the hint shortens it to the first 12 characters, 0123456789ab.
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        V extra;
        std::string answer;
        std::string body;     // sent
        std::string message;  // MERGED_BRANCH; empty: no hint
    };
    // Shows how missing or odd fields are worded. A commit shorter than 12 characters, "abc", is
    // shown whole, an absent source branch becomes '?', and a branch_deleted that is the text
    // "true" and not a JSON boolean counts as kept. Without a text merge_commit there is no hint
    // at all.
    const std::vector<Case> cases = {
        {{},
         R"({"merge_commit":")" + commit + R"(","source_branch":"feature","branch_deleted":true})",
         "{}",
         "merged 'feature' as merge commit 0123456789ab (2 parents, history preserved); source branch auto-deleted"},
        {{"--keep-branch"},
         R"({"merge_commit":")" + commit + R"(","source_branch":"feature","branch_deleted":false})",
         R"({"keep_branch":true})",
         "merged 'feature' as merge commit 0123456789ab (2 parents, history preserved); source branch kept"},
        {{},
         R"({"merge_commit":"abc","branch_deleted":"true"})",
         "{}",
         "merged '?' as merge commit abc (2 parents, history preserved); source branch kept"},
        {{}, R"({"merged":true,"merge_commit":null})", "{}", ""},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.reg.on("POST", "/api/prs/812/merge", Reply::json(200, parse(c.answer)));
        auto r = t.cli.run(json_line({"pr", "merge", "812"}, c.extra));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        // The choice to keep the branch travels in the request body. Without the flag the key is
        // left out, not sent as false.
        EXPECT_EQ(t.only_request().body, c.body);
        const Json env = r.json_out();
        EXPECT_EQ(env["data"], parse(c.answer));
        if (c.message.empty()) {
            // No hint means no hints key, so an empty list would fail here too.
            EXPECT_FALSE(env.contains("hints")) << c.answer;
        } else {
            ASSERT_EQ(hint_codes(env), V{"MERGED_BRANCH"});
            EXPECT_EQ(env["hints"][0]["message"], c.message);
        }
    }
}

TEST(PrMerge, Conflicts) {
    // The page and branch are filled in wherever the advice names them, while <path> and <default>
    // stay as placeholders for the user to complete.
    const std::string action_of_acme =
        "read each path at both refs (`zuvu-zuzi repo show acme/widget <path> --ref feat` and `--ref <default>`); "
        "push a version to 'feat' whose conflicting hunk MATCHES the default's, then merge again; or `zuvu-zuzi "
        "branch delete acme/widget feat`, recreate it off the current default, redo the change, and open a fresh "
        "PR. A rebase re-replays the original commit and hits the same conflict";
    // The requests show whether the 409 said enough by itself or the PR had to be looked up for
    // the branch and page.
    struct Case {
        std::string answer;           // the 409
        std::optional<Reply> lookup;  // GET /api/prs/812 when asked
        V requests;
        std::string message;
        std::string action;  // empty: not checked
    };
    const std::string merge = "POST /api/prs/812/merge";
    const std::string lookup = "GET /api/prs/812";
    // The lookup happens when the answer lacks the branch or the page; the third row has a page
    // but no branch and still asks. A failed lookup does not replace the conflict as the error, it
    // leaves placeholders such as <branch> in the text. Among the conflicts the number 3 is
    // skipped because it is not a path, which leaves a.md and b.md.
    const std::vector<Case> cases = {
        {R"({"code":"MERGE_CONFLICT","source_branch":"feat","page":"acme/widget","conflicts":["a.md",3,"b.md"],)"
         R"("hints":[{"code":"SERVER_SAYS","message":"resolve it"}]})",
         std::nullopt,
         {merge},
         "merge of 'feat' hit conflicts in: a.md, b.md; the PR stays open",
         action_of_acme},
        {R"({"code":"MERGE_CONFLICT"})",
         Reply::json(200, parse(R"({"pr":{"source_branch":"feat"},"page":{"owner":"acme","slug":"widget"}})")),
         {merge, lookup},
         "merge of 'feat' hit conflicts in: (paths not reported); the PR stays open",
         action_of_acme},
        {R"({"code":"MERGE_CONFLICT","page":"acme/widget"})",
         Reply::json(500, {{"error", "down"}}),
         {merge, lookup},
         "merge of '<branch>' hit conflicts in: (paths not reported); the PR stays open",
         ""},
        {R"({"code":"MERGE_CONFLICT"})",
         Reply::json(404, {{"code", "PR_NOT_FOUND"}}),
         {merge, lookup},
         "merge of '<branch>' hit conflicts in: (paths not reported); the PR stays open",
         "read each path at both refs (`zuvu-zuzi repo show <owner>/<slug> <path> --ref <branch>` and `--ref "
         "<default>`); push a version to '<branch>' whose conflicting hunk MATCHES the default's, then merge again; "
         "or `zuvu-zuzi branch delete <owner>/<slug> <branch>`, recreate it off the current default, redo the "
         "change, and open a fresh PR. A rebase re-replays the original commit and hits the same conflict"},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.reg.on("POST", "/api/prs/812/merge", Reply::json(409, parse(c.answer)));
        if (c.lookup) t.reg.on("GET", "/api/prs/812", *c.lookup);
        auto r = t.cli.run({"pr", "merge", "812", "--json"});
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(sent(t.reg), c.requests);
        const Json env = r.json_err();
        // The registry's answer is reported whole, including the conflict entry that the message
        // leaves out.
        EXPECT_EQ(core::json::to_compact(env["data"]),
                  R"({"http_status":409,"response":)" + core::json::to_compact(parse(c.answer)) + "}");
        // Our advice, then the answer's own hints; no error-map hints.
        const Json answer = parse(c.answer);
        // The verb's own hint comes first, and SERVER_SAYS follows when the answer brought hints
        // along.
        V codes = {"MERGE_CONFLICT"};
        if (answer.contains("hints")) codes.push_back("SERVER_SAYS");
        EXPECT_EQ(hint_codes(env), codes) << c.answer;
        EXPECT_EQ(env["hints"][0]["level"], "error");
        EXPECT_EQ(env["hints"][0]["message"], c.message);
        if (!c.action.empty()) {
            EXPECT_EQ(env["hints"][0]["action"], c.action);
        }
        // The hint has a data member exactly when the answer listed conflicts, so "(paths not
        // reported)" comes without one.
        EXPECT_EQ(env["hints"][0].contains("data"), answer.contains("conflicts"));
    }
}

// Separates the draft refusal from others that look like it, and checks that a 409 alone is not
// taken for a merge conflict.
TEST(PrMerge, OtherRefusalsAndTheDraftHint) {
    struct Case {
        int status;
        std::string answer;
        bool draft_hint;
    };
    // The draft hint needs three things together: status 400, an error that speaks of a draft, and
    // no code in the answer. The second row fails on the code, the third on the status and the
    // fourth on the text. The last two are 409 answers without the MERGE_CONFLICT code, so they
    // get no conflict advice.
    const std::vector<Case> cases = {
        {400, R"({"error":"Cannot merge a DRAFT pull request","hints":[{"code":"OWN_HINT","message":"m"}]})", true},
        {400, R"({"error":"Cannot merge a DRAFT pull request","code":"BAD_REQUEST"})", false},
        {422, R"({"error":"Cannot merge a DRAFT pull request"})", false},
        {400, R"({"error":"branch is behind"})", false},
        {409, R"({"code":"ALREADY_MERGED"})", false},
        {409, R"({"error":"conflict"})", false},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.reg.on("POST", "/api/prs/812/merge", Reply::json(c.status, parse(c.answer)));
        auto r = t.cli.run({"pr", "merge", "812", "--json"});
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        // A single request shows that the PR is not looked up, as it may be for a conflict.
        EXPECT_EQ(t.reg.request_count(), 1u) << c.answer;
        const Json env = r.json_err();
        EXPECT_EQ(env["data"]["http_status"], c.status);
        EXPECT_EQ(env["data"]["response"], parse(c.answer));
        const V codes = hint_codes(env);
        // The answer's own hints are not repeated on this path.
        EXPECT_EQ(std::count(codes.begin(), codes.end(), "OWN_HINT"), 0);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), "MERGE_CONFLICT"), 0) << c.answer;
        const Json* draft = find_hint(env, "DRAFT_BLOCKS_MERGE");
        // Fatal, because the lines below read through the pointer when a hint was found.
        ASSERT_EQ(draft != nullptr, c.draft_hint) << c.answer;
        if (draft) {
            // The draft hint goes after any others in the list.
            EXPECT_EQ(codes.back(), "DRAFT_BLOCKS_MERGE");
            EXPECT_EQ((*draft)["level"], "warn");
            EXPECT_EQ((*draft)["message"], "this PR is a draft; drafts cannot be merged");
            EXPECT_EQ((*draft)["action"], "mark it ready, then merge");
            EXPECT_EQ((*draft)["cmd"], "zuvu-zuzi pr ready 812");
        }
    }
}

// The draft advice names the global id the address resolved to, not the
// address as typed.
TEST(PrMerge, DraftAdviceNamesTheGlobalId) {
    RegistryCli t;
    // Maps #3 to 812, so the suggested command can be told apart from both the typed address and
    // its number.
    t.reg.on("GET", "/api/pages/acme/widget/prs", Reply::json(200, parse(R"({"prs":[{"number":3,"id":812}]})")));
    // The word is in lower case here and in capitals in the test above; both must be recognised.
    t.reg.on("POST", "/api/prs/812/merge", Reply::json(400, {{"error", "PR is a draft"}}));
    auto r = t.cli.run({"pr", "merge", "acme/widget#3", "--json"});
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    const Json env = r.json_err();
    const Json* draft = find_hint(env, "DRAFT_BLOCKS_MERGE");
    ASSERT_NE(draft, nullptr) << r.describe();
    EXPECT_EQ((*draft)["cmd"], "zuvu-zuzi pr ready 812");
}

TEST(PrMerge, NeverActsOnAnotherPagesPullRequest) {
    RegistryCli t;
    // Without the list, #3 is tried as global id 3, which turns out to belong to else/where.
    // Merging it would land a different pull request than the one named.
    t.reg.on("GET", "/api/pages/acme/widget/prs", Reply::empty(404));
    t.reg.on("GET", "/api/prs/3", Reply::json(200, parse(R"({"page":{"owner":"else","slug":"where"}})")));
    auto r = t.cli.run({"pr", "merge", "acme/widget#3", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(hint_codes(r.json_err()), V{"PR_PAGE_MISMATCH"});
    // No POST in the list: the command stops after the two lookups.
    EXPECT_EQ(sent(t.reg), (V{"GET /api/pages/acme/widget/prs", "GET /api/prs/3"}));
}

// ---- the review lifecycle -----------------------------------------------

TEST(PrLifecycle, RequestsOfEachVerb) {
    // The review rows fix how the flags combine. When both are given, request-changes wins over
    // approve, and a review without a body leaves the key out. Requesting changes does not require
    // a body.
    expect_requests(
        {
            {{"pr", "diff", "812"}, "GET", "/api/prs/812/diff", ""},
            {{"pr", "revert", "812"}, "POST", "/api/prs/812/revert", "{}"},
            {{"pr", "ready", "812"}, "POST", "/api/prs/812/ready", "{}"},
            {{"pr", "reopen", "812"}, "POST", "/api/prs/812/reopen", "{}"},
            {{"pr", "review", "812", "--approve"}, "POST", "/api/prs/812/review", R"({"action":"approve"})"},
            {{"pr", "review", "812", "--request-changes"},
             "POST",
             "/api/prs/812/review",
             R"({"action":"request-changes"})"},
            {{"pr", "review", "812", "--approve", "--request-changes", "-b", "nits"},
             "POST",
             "/api/prs/812/review",
             R"({"action":"request-changes","body":"nits"})"},
            {{"pr", "review", "812", "--request-changes", "-b", "fix it"},
             "POST",
             "/api/prs/812/review",
             R"({"action":"request-changes","body":"fix it"})"},
        },
        {{"diff", "@@ -1 +1 @@"}});
}

// Tells a route that the registry does not serve from a request that it refused. The first is
// reported as "unavailable" with exit code 0, the second stays an error.
TEST(PrLifecycle, RoutesNotServedYet) {
    struct Case {
        Reply reply;
        bool unavailable;
    };
    // A 405 counts as not served whether or not it has a code. A 404 does so when it has no code
    // of its own: REF_NOT_FOUND shows that the route exists and the thing asked for does not. A
    // 500 is a plain failure.
    const std::vector<Case> cases = {
        {Reply::json(404, {{"error", "Not Found"}}), true},         {Reply::empty(404), true},
        {Reply::json(405, {{"code", "METHOD_NOT_ALLOWED"}}), true}, {Reply::empty(405), true},
        {Reply::json(404, {{"code", "REF_NOT_FOUND"}}), false},     {Reply::json(500, {{"error", "boom"}}), false},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.reg.on("POST", "/api/prs/812/ready", c.reply);
        auto r = t.cli.run({"pr", "ready", "812", "--json"});
        if (!c.unavailable) {
            EXPECT_EQ(r.exit_code, 1) << r.describe();
            EXPECT_EQ(r.json_err()["status"], "error");
            continue;
        }
        // A script that calls a verb the registry does not serve yet sees success, so it has to
        // read the status to notice.
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.err, "");
        const Json env = r.json_out();
        EXPECT_EQ(env["status"], "unavailable");
        // The endpoint carries the resolved id, and the verb is given as typed after the program
        // name.
        EXPECT_EQ(core::json::to_compact(env["data"]), R"({"verb":"pr ready","endpoint":"/api/prs/812/ready"})");
        ASSERT_EQ(hint_codes(env), V{"ENDPOINT_NOT_YET_AVAILABLE"});
        EXPECT_EQ(
            core::json::to_compact(env["hints"][0]),
            R"({"level":"warn","code":"ENDPOINT_NOT_YET_AVAILABLE","message":"`pr ready` (POST /api/prs/812/ready) )"
            R"(is not live on this registry yet","action":"create/list/view/comment/merge/close are live; the )"
            R"(review lifecycle is tracked in the server backlog"})");
    }

    // Human mode: the data on standard output, the hint on standard error.
    RegistryCli t;
    // The same outcome without --json, for a GET verb, so the method named in the hint changes
    // along with the route.
    t.reg.on("GET", "/api/prs/812/diff", Reply::empty(404));
    auto r = t.cli.run({"pr", "diff", "812"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, "{\n  \"verb\": \"pr diff\",\n  \"endpoint\": \"/api/prs/812/diff\"\n}\n");
    // Searched for as a part of the text, since the layout around the message in human mode is not
    // fixed here.
    EXPECT_NE(r.err.find("`pr diff` (GET /api/prs/812/diff) is not live on this registry yet"), std::string::npos)
        << r.err;
}

// Gives several faults at once to show which is reported: the body file is read first, then the
// address is resolved, and the missing flag comes last.
TEST(PrLifecycle, ReviewChecksComeInOrder) {
    struct Case {
        V args;
        V requests;
        std::string error;  // data.error, or the refusal code
    };
    // The first row sends the list lookup before it fails on the flags, which proves that the
    // address was resolved by then. With 812 there is nothing to look up, so the same error comes
    // without a request.
    const std::vector<Case> cases = {
        // Neither flag: refused after the address was resolved.
        {{"acme/widget#3"}, {"GET /api/pages/acme/widget/prs"}, "specify --approve or --request-changes"},
        {{"812"}, {}, "specify --approve or --request-changes"},
        // A text that is no address is refused before the missing flag...
        {{"nope"}, {}, "UNRECOGNIZED_PR_REF"},
        // ...and a failing --body-file before the address.
        {{"nope", "--approve", "--body-file", "gone.md"},
         {},
         "cannot read --body-file gone.md: No such file or directory"},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        // No review route is set up, because every row must stop before the review is posted.
        t.reg.on("GET", "/api/pages/acme/widget/prs", Reply::json(200, parse(R"({"prs":[{"number":3,"id":812}]})")));
        auto r = t.cli.run(json_line({"pr", "review"}, c.args));
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        const Json env = r.json_err();
        // A refused address is recognised by its hint code, while the other failures are plain
        // texts in data.error.
        if (c.error == "UNRECOGNIZED_PR_REF")
            EXPECT_EQ(hint_codes(env), V{c.error});
        else
            EXPECT_EQ(env["data"]["error"], c.error);
        EXPECT_EQ(sent(t.reg), c.requests);
    }
}

}  // namespace
}  // namespace vorl_duvu::test
