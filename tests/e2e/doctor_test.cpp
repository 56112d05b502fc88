// zuvu-zuzi doctor, run for real: what it reports about the setup, the
// registry's health and the token, and the hints it attaches, always with
// status 0 unless the configuration cannot be read.

#include <filesystem>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/cli_runner.hpp"
#include "support/envelope.hpp"
#include "support/fake_registry.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;

std::string compact(const Json& j) { return core::json::to_compact(j); }

// A search path that holds no zuvu-zuzi, so path_resolutions is empty.
const std::string kPlainPath = "/nonexistent-zuvu-path";

// Each test starts from a healthy setup with its own registry and CLI. A test then breaks one
// thing by registering a route or setting a variable again, and the later value wins over the one
// from SetUp.
struct Doctor : ::testing::Test {
    FakeRegistry reg;
    CliRunner cli;

    void SetUp() override {
        cli.set_env("VORL_DUVU_REGISTRY", reg.base_url());
        // Hides the search path of the machine, so that a zuvu-zuzi installed there can neither
        // fill path_resolutions nor add a PATH_SHADOWED hint to the exact lists compared below.
        cli.set_env("PATH", kPlainPath);
        // The key extra must not come through: doctor copies service and version alone, as the
        // expected health of the first test shows.
        reg.on("GET", "/health", Reply::json(200, {{"service", "duvu"}, {"version", "3.1.0"}, {"extra", 1}}));
        reg.on("GET", "/auth/me", Reply::json(200, {{"user", {{"username", "alice"}}}, {"scopes", Json::array()}}));
    }

    RunResult doctor(const RunOptions& options = {}) const { return cli.run({"doctor", "--json"}, options); }
};

TEST_F(Doctor, HealthySetupReportsEveryKeyInOrder) {
    cli.write_config({{"api_token", "t0k"}});
    const auto r = doctor();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(env["status"], "ok");
    // Compared as text further down, so a new, missing or moved key fails as well as a wrong
    // value. The runner opts out of telemetry by default, hence the opted out text in spite of the
    // token.
    const Json want = {{"registry", reg.base_url()},
                       {"token_present", true},
                       {"token_source", "config"},
                       {"insecure_tls", false},
                       {"config_path", cli.config_file().string()},
                       {"platform", "linux-x64"},
                       {"telemetry", "off (opted out via DO_NOT_TRACK / VORL_DUVU_NO_TELEMETRY)"},
                       {"path_resolutions", Json::array()},
                       {"health", {{"ok", true}, {"service", "duvu"}, {"version", "3.1.0"}}},
                       {"auth", {{"ok", true}, {"user", {{"username", "alice"}}}}}};
    EXPECT_EQ(compact(env["data"]), compact(want));
    EXPECT_EQ(hint_codes(env), std::vector<std::string>{});

    // Health is asked first, the token second, and nothing else is sent. The size is asserted, not
    // merely expected, because the lines after it index into the vector.
    const auto requests = reg.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/health");
    EXPECT_EQ(requests[1].target, "/auth/me");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer t0k");
    EXPECT_EQ(requests[0].body, "");
}

// Without a token the auth result is settled locally: it carries a reason instead of an
// http_status. Health needs no token, so that request still goes out. The missing token is a
// warning and leaves the status at 0.
TEST_F(Doctor, NoTokenSendsNoAuthRequest) {
    const auto r = doctor();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(env["data"]["token_present"], false);
    EXPECT_EQ(env["data"]["token_source"], "none");
    EXPECT_EQ(compact(env["data"]["auth"]), R"({"ok":false,"reason":"no token"})");
    EXPECT_EQ(hint_codes(env), std::vector<std::string>{"NO_TOKEN"});
    EXPECT_EQ(compact(*find_hint(env, "NO_TOKEN")),
              R"({"level":"warn","code":"NO_TOKEN","message":"no API token found",)"
              R"("action":"inside an Vorl container this is normally read from /var/run/vorl/api-key",)"
              R"("cmd":"zuvu-zuzi auth token --set <TOKEN>"})");
    EXPECT_TRUE(reg.requests_to("/auth/me").empty());
    EXPECT_EQ(reg.requests_to("/health").size(), 1u);
}

TEST_F(Doctor, UnhealthyRegistryAndAuthAnswers) {
    // The three strings are compact JSON for data.health, data.auth and hints. For hints, null
    // means that the envelope has no such key at all.
    struct Case {
        const char* name;
        Reply health;
        Reply me;
        std::string health_json;
        std::string auth_json;
        std::string hints_json;
    };
    // In the first row only the status of the 503 is reported, not its body, and an /auth/me
    // answer without a user key is taken whole as the user. In the second, a missing version
    // becomes null. In the third, a user that is present but null stays null instead of giving way
    // to the whole body, and a 204 counts as healthy.
    const std::vector<Case> cases = {
        {"503 health, auth still tried", Reply::json(503, {{"error", "down"}}), Reply::json(200, {{"id", 7}}),
         R"({"ok":false,"http_status":503})", R"({"ok":true,"user":{"id":7}})",
         R"([{"level":"error","code":"REGISTRY_UNHEALTHY","message":"/health returned 503",)"
         R"("action":"check the registry URL"}])"},
        {"token rejected", Reply::json(200, {{"service", "duvu"}}), Reply::json(401, {{"error", "bad token"}}),
         R"({"ok":true,"service":"duvu","version":null})", R"({"ok":false,"http_status":401})",
         R"([{"level":"warn","code":"TOKEN_REJECTED","message":"/auth/me returned 401",)"
         R"("action":"the token may be invalid for this registry","cmd":"zuvu-zuzi auth token --set <TOKEN>"}])"},
        {"values copied as they are", Reply::json(204, Json::object()), Reply::json(200, {{"user", nullptr}}),
         R"({"ok":true,"service":null,"version":null})", R"({"ok":true,"user":null})", "null"},
    };
    cli.write_config({{"api_token", "t0k"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reg.on("GET", "/health", c.health);
        reg.on("GET", "/auth/me", c.me);
        reg.clear_requests();
        const auto r = doctor();
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(env["status"], "ok");
        EXPECT_EQ(compact(env["data"]["health"]), c.health_json);
        EXPECT_EQ(compact(env["data"]["auth"]), c.auth_json);
        EXPECT_EQ(compact(env.contains("hints") ? env["hints"] : Json()), c.hints_json);
        EXPECT_EQ(reg.requests_to("/auth/me").size(), 1u);
    }
}

// With no answer at all, each check holds an error text instead of an http_status. Both requests
// are tried, since the second error names /auth/me, yet the two failures together give a single
// NETWORK hint.
TEST_F(Doctor, UnreachableRegistryStillTriesTheToken) {
    cli.set_env("VORL_DUVU_REGISTRY", "http://127.0.0.1:1");
    cli.write_config({{"api_token", "t0k"}});
    const auto r = doctor();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    const Json& health = env["data"]["health"];
    const Json& auth = env["data"]["auth"];
    EXPECT_EQ(health["ok"], false);
    // What follows the colon comes from the transport and can differ between systems, so only the
    // method and the URL are pinned.
    EXPECT_TRUE(health["error"].get<std::string>().starts_with("GET http://127.0.0.1:1/health: ")) << health;
    EXPECT_EQ(auth["ok"], false);
    EXPECT_TRUE(auth["error"].get<std::string>().starts_with("GET http://127.0.0.1:1/auth/me: ")) << auth;
    // The failed /auth/me is reported in the data only.
    EXPECT_EQ(hint_codes(env), std::vector<std::string>{"NETWORK"});
    EXPECT_EQ(compact(*find_hint(env, "NETWORK")),
              R"({"level":"error","code":"NETWORK","message":"could not reach the registry",)"
              R"("action":"check connectivity and VORL_DUVU_REGISTRY"})");
}

// When no client can be built for the host, the report is still printed with status 0. A client
// entry with the reason then takes the place of health and auth.
TEST_F(Doctor, RefusedMirrorIsReportedNotFatal) {
    cli.set_env("VORL_DUVU_REGISTRY", "https://registry-mirror-eu.vorlcloud.net");
    const auto r = doctor();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    const Json& data = env["data"];
    EXPECT_EQ(data["registry"], "https://registry-mirror-eu.vorlcloud.net");
    ASSERT_TRUE(data.contains("client"));
    EXPECT_EQ(data["client"]["ok"], false);
    // Used for two checks: the text has to name the refused host, and the hint has to repeat it
    // word for word as its message.
    const std::string error = data["client"]["error"].get<std::string>();
    EXPECT_NE(error.find("registry-mirror-eu.vorlcloud.net"), std::string::npos) << error;
    EXPECT_FALSE(data.contains("health"));
    EXPECT_FALSE(data.contains("auth"));
    // No client, so neither requests nor the token check's hint.
    EXPECT_EQ(hint_codes(env), std::vector<std::string>{"CLIENT_BUILD_FAILED"});
    EXPECT_EQ(compact(*find_hint(env, "CLIENT_BUILD_FAILED")),
              compact({{"level", "error"}, {"code", "CLIENT_BUILD_FAILED"}, {"message", error}}));
    // The keys come in the order they were written, so this shows that client stands at the end,
    // where health and auth are in a normal report.
    std::vector<std::string> keys;
    for (const auto& [k, v] : data.items()) keys.push_back(k);
    EXPECT_EQ(keys.back(), "client");
}

// An opt-out wins over a token, and a missing token turns telemetry off with a text of its own.
// Certificate checks are switched off by 1 but not by yes.
TEST_F(Doctor, TelemetryAndInsecureSwitches) {
    struct Case {
        const char* name;
        bool token;
        std::map<std::string, std::optional<std::string>> env;
        std::string telemetry;
        bool insecure;
    };
    const std::string opted_out = "off (opted out via DO_NOT_TRACK / VORL_DUVU_NO_TELEMETRY)";
    const std::vector<Case> cases = {
        {"DO_NOT_TRACK with a token", true, {{"DO_NOT_TRACK", "1"}}, opted_out, false},
        {"token, not opted out", true, {}, "on: one authenticated invoke/day (opt out: DO_NOT_TRACK=1)", false},
        {"no token", false, {}, "off (no token; anonymous usage is never reported)", false},
        {"DO_NOT_TRACK=0 does not opt out", false, {{"DO_NOT_TRACK", "0"}},
         "off (no token; anonymous usage is never reported)", false},
        {"insecure yes does not count", false, {{"VORL_DUVU_INSECURE", "yes"}},
         "off (no token; anonymous usage is never reported)", false},
        {"insecure 1", false, {{"VORL_DUVU_INSECURE", "1"}}, "off (no token; anonymous usage is never reported)",
         true},
    };
    // Lifts the runner's default opt-out, so that the token and the variables of each row decide
    // the outcome.
    cli.telemetry(true);
    reg.on("POST", "/api/telemetry", Reply::empty(204));  // the day's report, sent with a token
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.env = c.env;
        if (c.token) options.env["VORL_DUVU_TOKEN"] = "t0k";
        const auto r = doctor(options);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json data = r.json_out()["data"];
        EXPECT_EQ(data["telemetry"], c.telemetry);
        EXPECT_EQ(data["insecure_tls"], c.insecure);
        EXPECT_EQ(data["token_source"], c.token ? "env:VORL_DUVU_TOKEN" : "none");
    }
}

TEST_F(Doctor, ShadowingCopyOnThePath) {
    const stdfs::path managed = cli.write_file(".local/bin/zuvu-zuzi", "managed", 0755);
    const stdfs::path old = cli.write_file("old/bin/zuvu-zuzi", "old", 0755);
    cli.write_file("dir/zuvu-zuzi/keep", "a folder, not a file");

    RunOptions shadowed;
    // Four entries give two results. In dir the name belongs to a folder and is skipped; old/bin
    // stands before .local/bin, so the old copy is found first; the last entry is old/bin again
    // with a trailing slash and adds no duplicate.
    shadowed.env["PATH"] = cli.home().string() + "/dir:" + old.parent_path().string() + ":" +
                           managed.parent_path().string() + ":" + old.parent_path().string() + "/";
    auto r = doctor(shadowed);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    Json env = r.json_out();
    EXPECT_EQ(compact(env["data"]["path_resolutions"]), compact({old.string(), managed.string()}));
    ASSERT_EQ(hint_codes(env), (std::vector<std::string>{"PATH_SHADOWED", "NO_TOKEN"}));
    // A reference into env, so it must not be used after env is assigned again for the second run.
    const Json& h = env["hints"][0];
    EXPECT_EQ(h["level"], "warn");
    EXPECT_EQ(h["message"], "`zuvu-zuzi` resolves to " + old.string() + ", which SHADOWS the managed install at " +
                                managed.string() +
                                ". Whatever that binary is (a legacy v1-era CLI, a local build), it is not what "
                                "pkg install maintains, and it will read as the CLI 'downgrading' or losing verbs "
                                "mid-session");
    EXPECT_EQ(h["action"], "compare `" + old.string() + " --version` with `" + managed.string() +
                               " --version`; if the shadowing binary is a relic, remove it (or reorder PATH so "
                               "~/.local/bin wins). The managed binary is the one auto-update maintains");
    EXPECT_FALSE(h.contains("cmd"));

    // The same two files in the other order: both are still listed, but the shadow hint is gone.
    // What counts is which copy comes first, not that a second one exists.
    RunOptions managed_first;
    managed_first.env["PATH"] = managed.parent_path().string() + ":" + old.parent_path().string();
    r = doctor(managed_first);
    env = r.json_out();
    EXPECT_EQ(compact(env["data"]["path_resolutions"]), compact({managed.string(), old.string()}));
    EXPECT_EQ(hint_codes(env), std::vector<std::string>{"NO_TOKEN"});
}

// The configuration is read before anything is sent, so broken JSON ends the run with no request
// and with the error envelope on stderr.
TEST_F(Doctor, UnreadableConfigurationIsTheOnlyFailure) {
    cli.write_config_text("{not json");
    const auto r = doctor();
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.json_err()["status"], "error");
    EXPECT_EQ(reg.request_count(), 0u);
}

// Without --json stdout holds the data object itself, not the envelope, which is why token_source
// is found at the top level. The hints go to stderr as plain text.
TEST_F(Doctor, HumanModePrintsDataAndHints) {
    const auto r = cli.run({"doctor"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(core::json::parse(r.out)["token_source"], "none");
    EXPECT_NE(r.err.find("no API token found"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorl_duvu::test
