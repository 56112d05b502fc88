#include <gtest/gtest.h>

#include "core/json.hpp"
#include "output/output.hpp"
#include "support/envelope.hpp"
#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

// A refused request reaches the user with the advice derived from its code,
// its status and the registry's own hints, in both output modes.
TEST(ErrorHints, RefusedRequestCarriesTheDerivedAdvice) {
    const Json body = {{"error", "slow down"},
                       {"code", "RATE_LIMITED"},
                       {"data", {{"retry_after", 30}}},
                       {"hints", Json::array({{{"code", "RATE_LIMITED"}, {"message", "dup"}},
                                              {{"code", "TRY_LATER"}, {"message", "come back later"}}})}};
    RegistryCli t;
    t.reg.on("GET", "/api/pages/acme/board", Reply::json(429, body));

    auto r = t.cli.run({"api", "/api/pages/acme/board", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    const Json env = r.json_err();
    EXPECT_EQ(env["status"], "error");
    EXPECT_EQ(core::json::to_compact(env["data"]),
              core::json::to_compact(Json{{"http_status", 429}, {"response", body}}));

    const auto codes = hint_codes(env);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(core::json::to_compact(env["hints"][0]),
              R"({"level":"warn","code":"RATE_LIMITED","message":"rate limit exceeded","action":"wait 30s and retry"})");
    // The body's own hint of a code already present is dropped; a new one follows.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "RATE_LIMITED"), 1);
    EXPECT_EQ(codes.back(), "TRY_LATER");
    Json expected = Json::array();
    for (const auto& h : output::error_hints(429, body)) expected.push_back(h.to_json());
    EXPECT_EQ(core::json::to_compact(env["hints"]), core::json::to_compact(expected));

    auto human = t.cli.run({"api", "/api/pages/acme/board"});
    EXPECT_EQ(human.exit_code, 1);
    EXPECT_EQ(human.out, "");
    EXPECT_NE(human.err.find("warning [RATE_LIMITED]: rate limit exceeded\n  -> wait 30s and retry\n"),
              std::string::npos)
        << human.err;
    EXPECT_NE(human.err.find("hint [TRY_LATER]: come back later"), std::string::npos) << human.err;
}

// A transport failure is printed as the error chain with the network advice.
TEST(ErrorHints, UnreachableRegistryGetsTheNetworkHint) {
    CliRunner cli;
    cli.set_env("VORL_DUVU_REGISTRY", "http://127.0.0.1:1");
    auto r = cli.run({"whoami", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    const Json env = r.json_err();
    EXPECT_TRUE(env["data"]["error"].get<std::string>().starts_with("GET http://127.0.0.1:1/auth/me: ")) << r.err;
    EXPECT_EQ(hint_codes(env), std::vector<std::string>{"NETWORK"});
}

// The network advice comes only from a transport failure: an error whose
// words merely hold "reach" or "connect", typed by the user or naming their
// files, gets none.
TEST(ErrorHints, UserWordsNeverReadAsANetworkFailure) {
    RegistryCli t;
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        const char* words;
    };
    const std::vector<Case> cases = {
        {{"inbox", "read", "--ids", "reachable"}, {}, "'reachable' is not a notification id"},
        {{"skills", "install", "connect"}, {}, "unknown skill 'connect'"},
        {{"config", "show"}, {{"XDG_CONFIG_HOME", (t.cli.root() / "timed out/connect").string()}}, "Failed to read"},
    };
    t.cli.write_file(t.cli.root() / "timed out/connect/zuvu-zuzi/config.json", "{\xff}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto args = c.args;
        args.push_back("--json");
        const auto r = t.cli.run(args, {.env = c.env});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        const Json env = r.json_err();
        EXPECT_NE(env["data"]["error"].get<std::string>().find(c.words), std::string::npos) << r.err;
        EXPECT_EQ(hint_codes(env), std::vector<std::string>{});
        EXPECT_EQ(t.reg.request_count(), 0u);
    }
}

}  // namespace
}  // namespace vorl_duvu::test
