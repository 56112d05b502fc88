// zuvu-zuzi secret against the fake registry: the value reaches the registry
// and nothing else.

#include <gtest/gtest.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

// Runs the `secret` commands against a scripted registry: `t.reg` holds the prepared replies and
// records the requests, `t.cli` runs the program. A test registers its routes before the run, then
// compares what was sent with what was printed. Secret values in the leak checks contain one
// marker text, so a search for it in stdout and stderr shows whether the value got out. The route
// below is the page `acme/my board`, whose slash stays a separator while the space becomes %20.
constexpr const char* kRoute = "/api/pages/acme/my%20board/secrets";

TEST(Secret, SetTakesTheValueFromTheArgumentOrStdinAndNeverShowsIt) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> stdin_bytes;
        const char* sent;  // compact body
    };
    // An argument is sent unchanged, newline included. Standard input loses its trailing run of CR
    // and LF and nothing else: the blanks and the tab around `s3cr3t-in` are kept, and so is the
    // line break inside the two-line value. Empty and absent input both send an empty value. In
    // the raw strings `\n` is the two-character JSON escape, not a line break.
    const Case cases[] = {
        // The argument wins; standard input is not read.
        {{"secret", "set", "acme/my board", "API_KEY", " s3cr3t-arg \n"}, "from-stdin",
         R"({"name":"API_KEY","value":" s3cr3t-arg \n"})"},
        {{"secret", "set", "acme/my board", "API_KEY"}, "  s3cr3t-in \t\r\n\n\r", R"({"name":"API_KEY","value":"  s3cr3t-in \t"})"},
        {{"secret", "set", "acme/my board", "API_KEY"}, "s3cr3t\r\nline2\n", R"({"name":"API_KEY","value":"s3cr3t\r\nline2"})"},
        {{"secret", "set", "acme/my board", "API_KEY"}, "", R"({"name":"API_KEY","value":""})"},
        {{"secret", "set", "acme/my board", "API_KEY"}, std::nullopt, R"({"name":"API_KEY","value":""})"},
    };
    for (const auto& c : cases) {
        for (bool json : {false, true}) {
            // A fresh registry for each run, so that only_request() sees just the request of this
            // run.
            RegistryCli t;
            // The reply carries a `value` of its own, which must not turn up in the data: the
            // answer is built from chosen fields, not passed on.
            t.reg.on("POST", kRoute, Reply::json(200, {{"ok", true}, {"value", "ignored"}, {"updated", true}, {"count", 3}}));
            auto args = c.args;
            if (json) args.push_back("--json");
            auto r = t.cli.run(args, {.stdin_bytes = c.stdin_bytes});
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            auto req = t.only_request();
            EXPECT_EQ(req.method, "POST");
            EXPECT_EQ(req.target, kRoute);
            EXPECT_EQ(req.body, c.sent);
            for (const auto* stream : {&r.out, &r.err}) EXPECT_EQ(stream->find("s3cr3t"), std::string::npos) << *stream;
            if (json) {
                const Json env = r.json_out();
                EXPECT_EQ(core::json::to_compact(env["data"]), R"({"ok":true,"name":"API_KEY","updated":true,"count":3})");
                ASSERT_EQ(hint_codes(env), std::vector<std::string>{"SECRET_SET"});
                EXPECT_EQ(env["hints"][0]["message"], "secret 'API_KEY' updated (value not echoed)");
            }
        }
    }
}

TEST(Secret, SetAnswerWithoutUpdatedOrCount) {
    RegistryCli t;
    // A text `yes` is not the boolean true, so it counts as not updated and the hint says `set`;
    // the absent count becomes null.
    t.reg.on("POST", "/api/pages/board/secrets", Reply::json(201, {{"updated", "yes"}}));
    auto r = t.cli.run({"secret", "set", "board", "K", "v", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(core::json::to_compact(env["data"]), R"({"ok":true,"name":"K","updated":false,"count":null})");
    EXPECT_EQ(env["hints"][0]["message"], "secret 'K' set (value not echoed)");

    // Human mode: the data on stdout, the hint on stderr.
    auto h = t.cli.run({"secret", "set", "board", "K", "v"});
    EXPECT_EQ(h.exit_code, 0) << h.describe();
    EXPECT_EQ(h.out, "{\n  \"ok\": true,\n  \"name\": \"K\",\n  \"updated\": false,\n  \"count\": null\n}\n");
    EXPECT_NE(h.err.find("secret 'K' set (value not echoed)"), std::string::npos);
}

TEST(Secret, StdinThatIsNotTextSendsNothing) {
    RegistryCli t;
    // The bytes ff and fe cannot occur in UTF-8. The readable part before them must not reach the
    // error message either.
    auto r = t.cli.run({"secret", "set", "board", "K", "--json"}, {.stdin_bytes = std::string("s3cr3t\xff\xfe\n")});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    const std::string message = r.json_err()["data"]["error"];
    EXPECT_TRUE(message.starts_with("reading secret value from stdin: ")) << message;
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(t.reg.request_count(), 0u);
}

TEST(Secret, ListRemoveRefusalsAndUsage) {
    RegistryCli t;
    t.reg.on("GET", "/api/pages/acme/board/secrets", Reply::json(200, {{"secrets", Json::array({{{"name", "K"}}})}}));
    // A slash in a secret's name is encoded as %2F, or it would split the route; the slash in the
    // page name stays a separator.
    t.reg.on("DELETE", "/api/pages/acme/board/secrets/a%2Fb%20c", Reply::json(200, {{"removed", true}}));
    t.reg.on("DELETE", "/api/pages/acme/board/secrets/gone", Reply::json(404, {{"code", "NOT_FOUND"}}));

    auto list = t.cli.run({"secret", "list", "acme/board", "--json"});
    EXPECT_EQ(list.exit_code, 0) << list.describe();
    EXPECT_EQ(list.json_out()["data"]["secrets"][0]["name"], "K");
    auto rm = t.cli.run({"secret", "rm", "acme/board", "a/b c", "--json"});
    EXPECT_EQ(rm.exit_code, 0) << rm.describe();
    EXPECT_EQ(rm.json_out()["data"], Json({{"removed", true}}));
    auto gone = t.cli.run({"secret", "rm", "acme/board", "gone", "--json"});
    EXPECT_EQ(gone.exit_code, 1) << gone.describe();
    EXPECT_EQ(gone.json_err()["data"]["http_status"], 404);
    // A name that would squash the route is refused before sending.
    auto dots = t.cli.run({"secret", "rm", "acme/board", ".."});
    EXPECT_EQ(dots.exit_code, 1) << dots.describe();

    const auto reqs = t.reg.requests();
    // Three requests from four runs: the one with `..` was refused locally. ASSERT guards the
    // indexing below.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /api/pages/acme/board/secrets");
    EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "DELETE /api/pages/acme/board/secrets/a%2Fb%20c");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_EQ(reqs[2].target, "/api/pages/acme/board/secrets/gone");

    for (const auto& args : {std::vector<std::string>{"secret", "list", "a/b", "extra"},
                             std::vector<std::string>{"secret", "rm", "a/b"},
                             std::vector<std::string>{"secret", "get", "a/b"}}) {
        auto r = t.cli.run(args, {.stdin_bytes = "x"});
        EXPECT_EQ(r.exit_code, 2) << r.describe();
    }
    // Still three, so the usage errors sent nothing.
    EXPECT_EQ(t.reg.request_count(), 3u);
}

}  // namespace
}  // namespace vorl_duvu::test
