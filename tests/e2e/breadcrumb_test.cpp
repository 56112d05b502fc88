// zuvu-zuzi breadcrumb against the fake registry.

#include <gtest/gtest.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

// Posting and listing go through the page, while the other verbs address a breadcrumb by its id,
// whose slash is escaped to keep it one segment. Body fields have a fixed order whatever the order
// of the flags: --category, --target-url, --label still gives label, target_url, category. With
// --remove, follow and pin switch from a POST with {} to a DELETE without a body.
TEST(Breadcrumb, RoutesMethodsAndBodies) {
    expect_requests({
        {{"breadcrumb", "list", "acme/my board"}, "GET", "/api/pages/acme/my%20board/breadcrumbs", ""},
        {{"breadcrumb", "post", "acme/board", "--label", "See also"}, "POST", "/api/pages/acme/board/breadcrumbs",
         R"({"label":"See also"})"},
        {{"breadcrumb", "post", "pg_1", "--category", "tutorial", "--target-url", "https://x.example/t", "--label", "L"},
         "POST", "/api/pages/pg_1/breadcrumbs", R"({"label":"L","target_url":"https://x.example/t","category":"tutorial"})"},
        {{"breadcrumb", "post", "b", "--label", "L", "--category", "fork"}, "POST", "/api/pages/b/breadcrumbs",
         R"({"label":"L","category":"fork"})"},
        {{"breadcrumb", "approve", "bc/1"}, "PUT", "/api/breadcrumbs/bc%2F1/approve", "{}"},
        {{"breadcrumb", "reject", "bc1"}, "PUT", "/api/breadcrumbs/bc1/reject", "{}"},
        {{"breadcrumb", "follow", "bc1"}, "POST", "/api/breadcrumbs/bc1/follow", "{}"},
        {{"breadcrumb", "follow", "bc1", "--remove"}, "DELETE", "/api/breadcrumbs/bc1/follow", ""},
        {{"breadcrumb", "pin", "bc 1"}, "POST", "/api/breadcrumbs/bc%201/pin", "{}"},
        {{"breadcrumb", "pin", "bc1", "--remove"}, "DELETE", "/api/breadcrumbs/bc1/pin", ""},
    }, {{"id", "bc1"}});
}

// The answer to a post selects the advice in two steps. The hint appears only if pending is the
// boolean true, and then canApprove decides whether the user is told to approve it or to wait for
// the owner.
TEST(Breadcrumb, PendingPostAdvice) {
    struct Case {
        Json answer;
        std::optional<std::string> action;  // none: no hint at all
        // Set only when the user can approve the breadcrumb; otherwise the command appears just
        // inside the action text, as something for others to run.
        std::optional<std::string> cmd;
    };
    // Wrong types count as absent. In the third row "yes" is not true, so the owner wording is
    // used, and 5 is not a string, so the command falls back to the literal <id>, even though the
    // answer has the id b1. The last row's "true" is a string and gives no hint.
    const Case cases[] = {
        {{{"id", "b1"}, {"pending", true}, {"canApprove", true}, {"approveCmd", "zuvu-zuzi breadcrumb approve b1"}},
         "you own/co-own the target page, so you can approve it yourself: zuvu-zuzi breadcrumb approve b1",
         "zuvu-zuzi breadcrumb approve b1"},
        {{{"id", "b1"}, {"pending", true}, {"approveCmd", "zuvu-zuzi breadcrumb approve b1"}},
         "it stays pending until the page owner or their org approves it (they run: zuvu-zuzi breadcrumb approve b1)",
         std::nullopt},
        {{{"id", "b1"}, {"pending", true}, {"canApprove", "yes"}, {"approveCmd", 5}},
         "it stays pending until the page owner or their org approves it (they run: zuvu-zuzi breadcrumb approve "
         "<id>)",
         std::nullopt},
        {{{"id", "b1"}, {"pending", true}, {"canApprove", true}},
         "you own/co-own the target page, so you can approve it yourself: zuvu-zuzi breadcrumb approve <id>",
         "zuvu-zuzi breadcrumb approve <id>"},
        {{{"id", "b1"}, {"pending", false}, {"canApprove", true}}, std::nullopt, std::nullopt},
        {{{"id", "b1"}, {"pending", "true"}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.reg.on("POST", "/api/pages/acme/board/breadcrumbs", Reply::json(201, c.answer));
        auto r = t.cli.run({"breadcrumb", "post", "acme/board", "--label", "L", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        // The data is the registry's answer unchanged, including fields whose type the advice
        // ignores.
        EXPECT_EQ(env["data"], c.answer);
        if (!c.action) {
            EXPECT_FALSE(env.contains("hints")) << env;
            continue;
        }
        ASSERT_EQ(hint_codes(env), std::vector<std::string>{"BREADCRUMB_PENDING"});
        const Json& h = env["hints"][0];
        EXPECT_EQ(h["level"], "warn");
        EXPECT_EQ(h["message"],
                  "breadcrumb posted, but PENDING approval -- it is not a live/clickable link yet (it shows as a "
                  "'pending approval' badge until approved).");
        EXPECT_EQ(h["action"], *c.action);
        // cmd is looked up only after contains, since reading a missing key of a const Json is not
        // allowed. Using an optional lets one check cover both a wrong command and one that should
        // not be there.
        EXPECT_EQ(h.contains("cmd") ? std::optional<std::string>(h["cmd"]) : std::nullopt, c.cmd);
    }
}

// Separates two kinds of failure: a refusal by the registry exits with 1 after a request, and a
// malformed command line exits with 2 before anything is sent. All runs share one registry, so its
// request count can prove the second part.
TEST(Breadcrumb, RefusalsAndUsage) {
    RegistryCli t;
    t.reg.on("POST", "/api/pages/acme/board/breadcrumbs", Reply::json(403, {{"code", "FORBIDDEN"}}));
    // This refusal has no body, and the status must still reach the error data.
    t.reg.on("PUT", "/api/breadcrumbs/nope/approve", Reply::empty(404));
    auto post = t.cli.run({"breadcrumb", "post", "acme/board", "--label", "L", "--json"});
    EXPECT_EQ(post.exit_code, 1) << post.describe();
    EXPECT_EQ(post.out, "");
    EXPECT_EQ(post.json_err()["data"]["http_status"], 403);
    auto approve = t.cli.run({"breadcrumb", "approve", "nope", "--json"});
    EXPECT_EQ(approve.exit_code, 1) << approve.describe();
    EXPECT_EQ(approve.json_err()["data"]["http_status"], 404);
    // The baseline for the usage errors below: one request for the post and one for the approve.
    EXPECT_EQ(t.reg.request_count(), 2u);

    // In order: a label given without its flag, no label, a category in the wrong case, a near
    // miss, an empty category, a value on a flag that takes none, and a missing id. An empty
    // category is refused, not treated as if the flag had been left out.
    for (const auto& args : {
             std::vector<std::string>{"breadcrumb", "post", "acme/board", "L"},
             std::vector<std::string>{"breadcrumb", "post", "acme/board"},
             std::vector<std::string>{"breadcrumb", "post", "acme/board", "--label", "L", "--category", "Fork"},
             std::vector<std::string>{"breadcrumb", "post", "acme/board", "--label", "L", "--category", "forks"},
             std::vector<std::string>{"breadcrumb", "post", "acme/board", "--label", "L", "--category", ""},
             std::vector<std::string>{"breadcrumb", "follow", "b1", "--remove=yes"},
             std::vector<std::string>{"breadcrumb", "pin"},
         }) {
        auto r = t.cli.run(args);
        EXPECT_EQ(r.exit_code, 2) << r.describe();
    }
    // The error for a bad category must name accepted values, so the user can correct it without
    // looking them up; two of them are checked.
    auto bad = t.cli.run({"breadcrumb", "post", "a/b", "--label", "L", "--category", "Fork"});
    EXPECT_NE(bad.err.find("related"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("tutorial"), std::string::npos) << bad.err;
    // Still 2 after eight bad command lines, so each was rejected before any request went out.
    EXPECT_EQ(t.reg.request_count(), 2u);
}

}  // namespace
}  // namespace vorl_duvu::test
