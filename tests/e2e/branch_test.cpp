// zuvu-zuzi branch against the fake registry: the one request of each verb,
// the hints that teach the branch model, a conflicting rebase, and compare's
// --stat, which drops the patch and keeps the order of everything else.

#include <gtest/gtest.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

using V = std::vector<std::string>;

// The case tables hold registry answers and some expected values as raw strings, so both sides of
// a comparison go through this one parser.
Json parse(std::string_view text) { return core::json::parse(text); }

// Each row gives the command line, then the method, target and body it must produce. The slash in
// a page name separates path segments and stays, while one inside a branch name becomes %2F so
// that the branch remains a single segment. A space turns into %20, and ~ . - _ pass through
// unescaped. A rebase without --onto still sends an empty object, whereas a delete sends no body
// at all.
TEST(Branch, RoutesAndBodies) {
    expect_requests({
        {{"branch", "delete", "acme/widget", "feature/x"}, "DELETE", "/api/pages/acme/widget/branches/feature%2Fx", ""},
        {{"branch", "delete", "acme/widget", "a b~.-_"}, "DELETE", "/api/pages/acme/widget/branches/a%20b~.-_", ""},
        {{"branch", "rebase", "acme/widget", "feature/x"},
         "POST",
         "/api/pages/acme/widget/branches/feature%2Fx/rebase",
         "{}"},
        {{"branch", "rebase", "pg_1", "dev", "--onto", "release"},
         "POST",
         "/api/pages/pg_1/branches/dev/rebase",
         R"({"onto":"release"})"},
    });
}

// Listing must succeed and give its hint even when the answer has an unexpected shape, so most
// rows here are malformed on purpose. Only an HTTP error, tried last, makes the command fail.
TEST(Branch, ListNamesCountAndDefault) {
    struct Case {
        Reply answer;
        std::string message;
    };
    const std::string tail =
        "; the live page and every renderer track the default branch ({}). A commit on any other branch changes "
        "nothing user-facing until a branch PR merges it";
    // Builds the expected hint text by putting the branch where tail has its {} mark, so
    // message("2", "main") starts with "2 branch(es); the live page" and names (main). The mark
    // has to stay in tail: without it find returns npos and replace throws.
    auto message = [&](std::string count, std::string branch) {
        std::string text = count + " branch(es)" + tail;
        text.replace(text.find("{}"), 2, branch);
        return text;
    };
    // Only an array is counted, so the object {"main":{}} gives 0 rather than 1. A default that is
    // empty, a number or absent falls back to the words "see `default`", and a body that is not
    // JSON is treated like an answer with neither field.
    const std::vector<Case> cases = {
        {Reply::json(200, parse(R"({"branches":[{"name":"main"},{"name":"dev"}],"default":"main"})")),
         message("2", "main")},
        {Reply::json(200, parse(R"({"branches":{"main":{}},"default":""})")), message("0", "see `default`")},
        {Reply::json(200, parse(R"({"default":7})")), message("0", "see `default`")},
        {Reply::json(200, parse(R"({"branches":[]})")), message("0", "see `default`")},
        {Reply::bytes(200, "not json", "text/plain"), message("0", "see `default`")},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.reg.on("GET", "/api/pages/acme/widget/branches", c.answer);
        auto r = t.cli.run({"branch", "list", "acme/widget", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.only_request().body, "");
        const Json env = r.json_out();
        // This has to be an ASSERT, because the next check reads hints[0] and must not run when
        // there is no hint.
        ASSERT_EQ(hint_codes(env), V{"BRANCH_MODEL"}) << c.answer.body;
        // Comparing the compact text also pins the key order and rules out extra fields such as
        // cmd or action.
        EXPECT_EQ(core::json::to_compact(env["hints"][0]),
                  core::json::to_compact(Json{{"level", "info"}, {"code", "BRANCH_MODEL"}, {"message", c.message}}));
    }

    RegistryCli t;
    t.reg.on("GET", "/api/pages/acme/widget/branches", Reply::json(404, {{"code", "PAGE_NOT_FOUND"}}));
    auto r = t.cli.run({"branch", "list", "acme/widget", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.json_err()["data"]["http_status"], 404);
}

// A successful create must hand the user a push command that is ready to paste, built from the
// page and branch they typed. A refused create must not claim that the branch exists.
TEST(Branch, CreateTeachesTheNextStep) {
    struct Case {
        // What follows "branch create" on the command line. The branch must come second, since the
        // loop reads it as args[1].
        V args;
        std::string body;
        std::string cmd;
    };
    // --from reaches the request body but not the suggested push, which needs only the new branch.
    // In the last row the body carries the name exactly as typed, and quotes appear only in the
    // shell command.
    const std::vector<Case> cases = {
        {{"acme/widget", "feature/x"},
         R"({"name":"feature/x"})",
         R"(zuvu-zuzi repo push acme/widget --branch feature/x --files <paths> -m "...")"},
        {{"acme/widget", "dev", "--from", "v1.2"},
         R"({"name":"dev","from":"v1.2"})",
         R"(zuvu-zuzi repo push acme/widget --branch dev --files <paths> -m "...")"},
        // Values typed by the user reach the suggested line as one shell word.
        {{"acme/my widget", "x;rm -rf ~"},
         R"({"name":"x;rm -rf ~"})",
         R"(zuvu-zuzi repo push 'acme/my widget' --branch 'x;rm -rf ~' --files <paths> -m "...")"},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        // One pattern serves every row, including the page whose name has a space. The answer's
        // name, "made", matches none of the requested branches, so the message check below fails
        // if the hint takes its name from the answer instead of the command line.
        t.reg.on_regex("POST", "/api/pages/.*/branches", Reply::json(201, {{"name", "made"}}));
        auto r = t.cli.run(json_line({"branch", "create"}, c.args));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const auto req = t.only_request();
        EXPECT_EQ(req.body, c.body);
        const Json env = r.json_out();
        ASSERT_EQ(hint_codes(env), V{"BRANCH_CREATED"});
        const std::string& name = c.args[1];
        EXPECT_EQ(env["hints"][0]["message"], "branch '" + name +
                                                  "' exists; nothing is live on the page yet. Commit to it with "
                                                  "`repo push --branch " +
                                                  name + "`, then open a PR from it");
        EXPECT_EQ(env["hints"][0]["cmd"], c.cmd);
        EXPECT_FALSE(env["hints"][0].contains("action"));
    }
    RegistryCli t;
    t.reg.on("POST", "/api/pages/acme/widget/branches", Reply::json(409, {{"code", "BRANCH_EXISTS"}}));
    auto r = t.cli.run({"branch", "create", "acme/widget", "dev", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(find_hint(r.json_err(), "BRANCH_CREATED"), nullptr);
}

// The status alone decides what counts as a rebase conflict: 409 does whatever its body says, and
// 422 does not even though it lists conflicts. The conflict list only fills in the details of the
// hint.
TEST(Branch, RebaseConflict) {
    struct Case {
        int status;
        std::string answer;
        // Expected order of the hint codes: the command's own hint comes first and those sent by
        // the registry follow, hence REBASE_CONFLICT before SRV.
        V codes;
        std::string message;  // the first hint's; empty: not a conflict
        // Whether the hint carries the paths as data; it has none when the answer reported no
        // paths.
        bool data;
    };
    // The first row mixes a number into the paths. Of "a.md", 4 and "b/c.md", only the two strings
    // may reach the message and the hint's data.
    const std::vector<Case> cases = {
        {409,
         R"({"code":"CONFLICT","conflicts":["a.md",4,"b/c.md"],"hints":[{"code":"SRV","message":"m"}]})",
         {"REBASE_CONFLICT", "SRV"},
         "rebase of 'feature/x' hit conflicts in: a.md, b/c.md",
         true},
        // Whatever the answer's code says, a 409 is the rebase conflict.
        {409,
         R"({"code":"MERGE_CONFLICT"})",
         {"REBASE_CONFLICT"},
         "rebase of 'feature/x' hit conflicts in: (paths not reported)",
         false},
        {409, "{}", {"REBASE_CONFLICT"}, "rebase of 'feature/x' hit conflicts in: (paths not reported)", false},
        {422, R"({"error":"cannot rebase","conflicts":["a.md"]})", {}, "", false},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.reg.on("POST", "/api/pages/acme/widget/branches/feature%2Fx/rebase", Reply::json(c.status, parse(c.answer)));
        auto r = t.cli.run({"branch", "rebase", "acme/widget", "feature/x", "--json"});
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        const Json env = r.json_err();
        // The answer is passed on whole under response, so the 4 that the hint drops is still
        // there, as are the registry's own hints.
        EXPECT_EQ(core::json::to_compact(env["data"]), "{\"http_status\":" + std::to_string(c.status) +
                                                           ",\"response\":" + core::json::to_compact(parse(c.answer)) +
                                                           "}");
        if (c.message.empty()) {
            EXPECT_EQ(find_hint(env, "REBASE_CONFLICT"), nullptr) << r.describe();
            continue;
        }
        EXPECT_EQ(hint_codes(env), c.codes);
        const Json& hint = env["hints"][0];
        EXPECT_EQ(hint["level"], "error");
        EXPECT_EQ(hint["message"], c.message);
        EXPECT_EQ(hint.contains("data"), c.data);
        if (c.data) {
            EXPECT_EQ(hint["data"], parse(R"({"conflicts":["a.md","b/c.md"]})"));
        }
        // Only the delete command is looked for, with page and branch filled in, which leaves the
        // rest of the advice free to be reworded.
        EXPECT_NE(hint["action"].get<std::string>().find("`zuvu-zuzi branch delete acme/widget feature/x`"),
                  std::string::npos);
    }
}

// Covers three things: how the flags become a query, when the truncation warning appears, and what
// --stat does to the printed data. The --stat flag never reaches the registry; its rows expect the
// same target as a plain compare, and the patch is removed after the answer arrives.
TEST(BranchCompare, QueryTruncationAndStat) {
    struct Case {
        V args;
        std::string target;
        std::string answer;
        std::string printed;  // compact data
        bool truncated_hint;
    };
    // The answer is registered under the bare path, and the query is checked separately through
    // the request's target.
    const std::string route = "/api/pages/acme/widget/compare";
    // The warning needs a boolean true: the string "true" and the number 1 print unchanged and
    // give no hint. It also survives --stat. When "diff" is the last key nothing has to move, when
    // it is absent nothing changes, and an array answer is left alone even if an element has a
    // "diff" of its own.
    const std::vector<Case> cases = {
        {{"--head", "main"},
         route + "?head=main",
         R"({"files":[],"truncated":false})",
         R"({"files":[],"truncated":false})",
         false},
        {{"--head", "feature/x", "--base", "release"},
         route + "?head=feature%2Fx&base=release",
         R"({"truncated":true,"diff":"@@"})",
         R"({"truncated":true,"diff":"@@"})",
         true},
        {{"--head", "main"}, route + "?head=main", R"({"truncated":"true"})", R"({"truncated":"true"})", false},
        {{"--head", "main"}, route + "?head=main", R"({"truncated":1})", R"({"truncated":1})", false},
        // --stat takes "diff" out: the last key moves into its place.
        {{"--head", "main", "--stat"},
         route + "?head=main",
         R"({"files":["a"],"diff":"@@ -1 +1 @@","stat":{"a":1},"truncated":true})",
         R"({"files":["a"],"truncated":true,"stat":{"a":1}})",
         true},
        {{"--head", "main", "--stat"},
         route + "?head=main",
         R"({"files":["a"],"stat":{},"diff":"x"})",
         R"({"files":["a"],"stat":{}})",
         false},
        {{"--head", "main", "--stat"},
         route + "?head=main",
         R"({"files":["a"],"stat":{}})",
         R"({"files":["a"],"stat":{}})",
         false},
        {{"--head", "main", "--stat"}, route + "?head=main", R"([{"diff":"x"},2])", R"([{"diff":"x"},2])", false},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.reg.on("GET", route, Reply::json(200, parse(c.answer)));
        auto r = t.cli.run(json_line({"branch", "compare", "acme/widget"}, c.args));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.only_request().target, c.target);
        const Json env = r.json_out();
        // Compared as text because the position of the keys is part of what --stat is tested for.
        EXPECT_EQ(core::json::to_compact(env["data"]), c.printed);
        if (c.truncated_hint) {
            ASSERT_EQ(hint_codes(env), V{"DIFF_TRUNCATED"});
            EXPECT_EQ(env["hints"][0]["level"], "warn");
            EXPECT_EQ(env["hints"][0]["message"],
                      "the server truncated this diff; the stat is complete, the patch is not");
        } else {
            // Without a warning the hints key is absent altogether, not an empty list.
            EXPECT_FALSE(env.contains("hints")) << c.answer;
        }
    }
}

}  // namespace
}  // namespace vorl_duvu::test
