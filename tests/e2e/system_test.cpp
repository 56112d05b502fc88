// whoami, status and health against the fake registry.

#include <gtest/gtest.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

// Each row serves one answer per endpoint and checks both the merged data and the hint's sentence.
// The organisations are an extra: when their lookup fails, the command still exits 0 with what
// /auth/me gave.
TEST(Whoami, MergesOrganisationsAndNamesTheLogin) {
    struct Case {
        const char* name;
        Json me;
        Reply orgs;
        // What must be printed: the /auth/me answer with its orgs replaced or added, or unchanged
        // when the lookup gives no orgs, be it a 500 or a 200 without that key.
        Json data;       // printed data
        const char* hint;  // WHOAMI_CONTEXT message
    };
    // The login for the hint is looked up in several places: user.username gives alice, a
    // top-level username gives bob and a top-level name gives Carol. In the last row user.username
    // is the number 7, which ends the search, so neither "Dee" nor "dee" is used and the hint says
    // "you".
    const Case cases[] = {
        {"orgs lookup fails, none in /auth/me",
         {{"user", {{"username", "alice"}}}},
         Reply::json(500, {{"error", "boom"}}),
         {{"user", {{"username", "alice"}}}},
         "authenticated as alice; no org memberships"},
        {"orgs replaced in place",
         {{"orgs", Json::array({"old"})}, {"username", "bob"}},
         Reply::json(200, {{"orgs", Json::array({"acme", "zed"})}}),
         {{"orgs", Json::array({"acme", "zed"})}, {"username", "bob"}},
         "authenticated as bob; member of 2 org(s): acme, zed"},
        {"orgs added at the end",
         {{"name", "Carol"}},
         Reply::json(200, {{"orgs", Json::array({"acme"})}}),
         {{"name", "Carol"}, {"orgs", Json::array({"acme"})}},
         "authenticated as Carol; member of 1 org(s): acme"},
        {"a non-text username stops the search",
         {{"user", {{"username", 7}, {"name", "Dee"}}}, {"username", "dee"}},
         Reply::json(200, {{"other", 1}}),
         {{"user", {{"username", 7}, {"name", "Dee"}}}, {"username", "dee"}},
         "authenticated as you; no org memberships"},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.reg.on("GET", "/auth/me", Reply::json(200, c.me));
        t.reg.on("GET", "/api/me/orgs", c.orgs);
        auto r = t.cli.run({"whoami", "--json"});
        ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(env["data"], c.data) << c.name;
        // Asserted before the message is read, since indexing hints[0] needs the entry to exist.
        ASSERT_EQ(hint_codes(env), std::vector<std::string>{"WHOAMI_CONTEXT"}) << c.name;
        EXPECT_EQ(env["hints"][0]["message"], c.hint) << c.name;
        const auto reqs = t.reg.requests();
        // A fatal check, because the lines below index both requests. Their order is part of the
        // contract: identity first, then organisations.
        ASSERT_EQ(reqs.size(), 2u) << c.name;
        EXPECT_EQ(reqs[0].target, "/auth/me");
        EXPECT_EQ(reqs[0].header("authorization"), "Bearer t0k");
        EXPECT_EQ(reqs[1].target, "/api/me/orgs");
    }
}

// Unlike a failed organisation lookup, a failed /auth/me ends the command with status 1.
TEST(Whoami, RefusedTokenIsTheErrorEnvelope) {
    RegistryCli t;
    t.reg.on("GET", "/auth/me", Reply::json(401, {{"error", "bad token"}}));
    auto r = t.cli.run({"whoami", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    const Json env = r.json_err();
    EXPECT_EQ(env["status"], "error");
    EXPECT_EQ(env["data"]["http_status"], 401);
    // No organisation lookup after a refusal.
    EXPECT_EQ(t.reg.request_count(), 1u);
}

// The blocks tell two kinds of 404 from /api/status apart. With an empty body the route counts as
// missing and the command still succeeds; with a JSON body it is an ordinary error.
TEST(StatusAndHealth, AnswersUnavailableAndErrors) {
    {
        RegistryCli t;  // a registry without the route: 404 with an empty body
        t.reg.on("GET", "/api/status", Reply::empty(404));
        auto r = t.cli.run({"status", "--json"});
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.err, "");
        const Json env = r.json_out();
        // A status of its own, neither "ok" nor "error", lets a script notice the missing route
        // even though the exit status is 0.
        EXPECT_EQ(env["status"], "unavailable");
        EXPECT_EQ(core::json::to_compact(env["data"]), R"({"endpoint":"/api/status"})");
        ASSERT_EQ(hint_codes(env), std::vector<std::string>{"ENDPOINT_NOT_YET_AVAILABLE"});
        EXPECT_EQ(env["hints"][0]["level"], "warn");
        EXPECT_EQ(env["hints"][0]["message"], "the /api/status rollup is not live on this registry yet");
        EXPECT_EQ(env["hints"][0]["action"],
                  "use `zuvu-zuzi discover popular` or per-page `zuvu-zuzi pr list <slug>` for now");
        // Has to come before the next run, which sends a second request to the same registry.
        EXPECT_EQ(t.only_request().target, "/api/status");

        // Human mode: the data on stdout, the hint on stderr, status 0.
        auto h = t.cli.run({"status"});
        EXPECT_EQ(h.exit_code, 0) << h.describe();
        EXPECT_EQ(h.out, "{\n  \"endpoint\": \"/api/status\"\n}\n");
        // Looks for the message within stderr, so the text printed around it may change without
        // breaking this test.
        EXPECT_NE(h.err.find("the /api/status rollup is not live on this registry yet"), std::string::npos);
    }
    {
        RegistryCli t;
        // The same status as in the first block, but the JSON body shows that something answered
        // for the route, so there is no "unavailable" fallback.
        t.reg.on("GET", "/api/status", Reply::json(404, {{"code", "NOT_FOUND"}}));
        auto r = t.cli.run({"status", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.json_err()["data"]["http_status"], 404);
    }
    {
        // On success the reply is passed through: under data with --json, and as JSON indented by
        // two spaces with a final line end in human mode.
        RegistryCli t;
        t.reg.on("GET", "/api/status", Reply::json(200, {{"prs", 2}}));
        t.reg.on("GET", "/health", Reply::json(200, {{"ok", true}}));
        auto s = t.cli.run({"status", "--json"});
        EXPECT_EQ(s.exit_code, 0) << s.describe();
        EXPECT_EQ(s.json_out()["data"], Json({{"prs", 2}}));
        auto h = t.cli.run({"health"});
        EXPECT_EQ(h.exit_code, 0) << h.describe();
        EXPECT_EQ(h.out, "{\n  \"ok\": true\n}\n");
    }
    // For health, a 404 with a body fails just as a 503 does, and the registry's status is
    // reported in both cases.
    for (int status : {503, 404}) {
        RegistryCli t;
        t.reg.on("GET", "/health", Reply::json(status, {{"down", true}}));
        auto r = t.cli.run({"health", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["http_status"], status);
        EXPECT_EQ(t.only_request().target, "/health");
    }
}

}  // namespace
}  // namespace vorl_duvu::test
