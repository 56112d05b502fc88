// zuvu-zuzi auth: token show/set, logout, and the browser login with its
// web-view driving through a fake vorl-cli.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/cli_runner.hpp"
#include "support/fake_programs.hpp"
#include "support/envelope.hpp"
#include "support/fake_registry.hpp"

namespace vorl_duvu::test {
namespace {

using Argv = std::vector<std::vector<std::string>>;

// Runs the auth verbs with a fake registry that mints login links and a fake vorl-cli that stands
// for the web view tool. The fixture points the command at both; a test then writes a
// configuration or sets the answers, runs a verb, and checks the envelope, the configuration file
// and the recorded calls. The token tests work on the file and the environment alone. The login
// tests follow the minted link from the registry's answer into the output and, with --open, into
// the tool's arguments.
class Auth : public ::testing::Test {
protected:
    // The members are built before this body runs, so the registry's address and the fakes' folder
    // already exist. Putting that folder first on the path makes the command find the fake
    // vorl-cli before a real one.
    Auth() {
        cli.set_env("VORL_DUVU_REGISTRY", reg.base_url());
        cli.prepend_path(fakes.dir());
    }

    // Reads the file anew at each call, so it shows what the latest run left on disk.
    Json config() const { return core::json::parse(cli.read_file(cli.config_file())); }

    // The registry mints `url`; `extra` keys are added to the answer.
    void mint(Json extra = Json::object()) {
        // A key in `extra` may also replace the url. A later call for the same route takes the
        // place of the earlier answer, which the tests that mint in a loop rely on.
        Json body = {{"url", "https://vorl.dev/auth/magic?t=abc"}};
        for (auto& [k, v] : extra.items()) body[k] = v;
        reg.on("POST", "/api/auth/browser-session", Reply::json(200, body));
    }

    // vorl-cli answering `tabs` to the tab listing and `rc` to every other run.
    void tool(const std::string& tabs, int rc = 0) {
        // The third argument picks the branch: "pellmar workspace tabs" prints the listing and
        // exits with 0, while "pellmar webview navigate" falls to the other branch. The listing
        // stands in single quotes in the script, so `tabs` must not contain one.
        fakes.add("vorl-cli", {.shell = "case \"$3\" in\n"
                                        "  tabs) printf '%s' '" + tabs + "' ;;\n"
                                        "  *) echo 'tool said no' >&2; exit " + std::to_string(rc) + " ;;\n"
                                        "esac"});
    }

    // The test framework builds a new fixture for each test, so answers, configuration and
    // recorded calls do not carry over from one test to the next.
    FakeRegistry reg;
    CliRunner cli;
    FakePrograms fakes;
};

// ---- auth token ---------------------------------------------------------------

TEST_F(Auth, TokenAbsentWarnsWithTheSetCommand) {
    // Neither a configuration nor a token variable has been set up, so both sources come up empty.
    // That is a warning and not a failure.
    const auto r = cli.run({"auth", "token", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(core::json::to_compact(r.json_out()),
              R"({"status":"ok","data":{"token_present":false,"token_source":"none"},"hints":[{"level":"warn",)"
              R"("code":"NO_TOKEN","message":"no API token found","cmd":"zuvu-zuzi auth token --set <TOKEN>"}]})");
    // Showing the token is a local matter, and the registry is not asked whether it is valid.
    EXPECT_EQ(reg.request_count(), 0u);
}

TEST_F(Auth, TokenIsShownMaskedWithItsSource) {
    // Eight characters is the longest token hidden completely. From nine on, the first and last
    // four are shown around an ellipsis, so "abcdefghi" hides just its "e".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abcdefgh", "********"},
        {"abcdefghi", "abcd\u2026fghi"},
    };
    for (const auto& [token, masked] : cases) {
        cli.write_config({{"api_token", token}});
        const auto r = cli.run({"auth", "token", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(core::json::to_compact(r.json_out()),
                  R"({"status":"ok","data":{"token_present":true,"token_source":"config","token_masked":")" +
                      masked + R"("}})");
        // The full token must not turn up anywhere in the output, whatever the masked field says.
        EXPECT_EQ(r.out.find(token), std::string::npos);
    }

    // The file still holds "abcdefghi" from the last round, so this also shows that the
    // environment wins over the configuration. The mask keeps "env-" and "-123".
    const auto r = cli.run({"auth", "token", "--json"}, {.env = {{"VORL_DUVU_TOKEN", "env-token-123"}}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["data"]["token_source"], "env:VORL_DUVU_TOKEN");
    EXPECT_EQ(r.json_out()["data"]["token_masked"], "env-\u2026-123");
}

// Setting a token changes that one key and keeps the others. The reply names the place the token
// was stored, even while an environment variable would override it.
TEST_F(Auth, SetStoresTheTokenAsGivenAndReportsConfig) {
    // The two other keys are given unusual values, so a rewrite that fell back to defaults would
    // show.
    cli.write_config({{"registry_url", "https://other.example"}, {"api_token", "old"}, {"insecure", true}});
    // The blanks around the token are deliberate: they must reach the file untrimmed.
    auto r = cli.run({"auth", "token", "--set", " new token ", "--json"},
                     {.env = {{"VORL_DUVU_TOKEN", "from-env-token"}}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(core::json::to_compact(r.json_out()),
              R"({"status":"ok","data":{"token_present":true,"token_source":"config"},"hints":[{"level":"info",)"
              R"("code":"TOKEN_SAVED","message":"token saved to config"}]})");
    // The comparison as text also pins the order of the keys in the file.
    EXPECT_EQ(core::json::to_compact(config()),
              R"({"registry_url":"https://other.example","api_token":" new token ","insecure":true})");
    struct stat st {};
    ASSERT_EQ(::stat(cli.config_file().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. The file holds a token, so
    // group and others must have no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The environment still wins at the next lookup.
    r = cli.run({"auth", "token", "--json"}, {.env = {{"VORL_DUVU_TOKEN", "from-env-token"}}});
    EXPECT_EQ(r.json_out()["data"]["token_source"], "env:VORL_DUVU_TOKEN");

    // An empty token is accepted and stored as an empty string, which is not the same as the null
    // that logout leaves; the logout test below builds on that difference.
    r = cli.run({"auth", "token", "--set", "", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(config()["api_token"], "");
}

// Logout rewrites the configuration with a null token and reports in "cleared" whether there was
// one before. The environment's token plays no part in that.
TEST_F(Auth, LogoutClearsOnlyTheStoredToken) {
    cli.write_config({{"api_token", "t0k"}, {"insecure", false}});
    auto r = cli.run({"auth", "logout", "--json"}, {.env = {{"VORL_DUVU_TOKEN", "env-token"}}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(core::json::to_compact(r.json_out()),
              R"({"status":"ok","data":{"cleared":true},"hints":[{"level":"info","code":"TOKEN_CLEARED",)"
              R"x("message":"removed the token from config (env/container tokens are unaffected)"}]})x");
    // The file had no registry_url before and now has a null one, because the whole configuration
    // is written out and not just the key that changed.
    EXPECT_EQ(core::json::to_compact(config()), R"({"registry_url":null,"api_token":null,"insecure":false})");

    // Nothing stored: still rewritten, still the hint.
    std::filesystem::remove(cli.config_file());
    // With no file there is no token to clear, yet the run succeeds and creates the file, as the
    // last check of this step shows.
    r = cli.run({"auth", "logout", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["data"]["cleared"], false);
    EXPECT_EQ(hint_codes(r.json_out()), std::vector<std::string>{"TOKEN_CLEARED"});
    EXPECT_TRUE(cli.exists(cli.config_file()));

    // An empty stored token is a token that was there.
    cli.write_config({{"api_token", ""}});
    r = cli.run({"auth", "logout", "--json"});
    // "cleared" asks whether a token was stored, not whether it had any characters, so the empty
    // string counts as one.
    EXPECT_EQ(r.json_out()["data"]["cleared"], true);
}

// The table includes the two verbs that write the file. They must stop at the broken text and not
// replace it with a fresh configuration, which would lose whatever the user had in it.
TEST_F(Auth, AnUnreadableConfigurationFailsEveryVerbBeforeAnything) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"auth", "token", "--json"}, {"auth", "token", "--set", "x", "--json"},
          {"auth", "logout", "--json"}, {"auth", "login", "--json"}}) {
        // The text is cut off after the colon, so it is not valid JSON. It is written again in
        // each round, so one verb's damage could not hide behind another's.
        cli.write_config_text("{\"api_token\": ");
        const auto r = cli.run(args);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["status"], "error");
        // The file must be the same byte for byte after the failure, even for --set and logout.
        EXPECT_EQ(cli.read_file(cli.config_file()), "{\"api_token\": ");
    }
    // Login is among the verbs tried, so this shows that it reads the configuration before it asks
    // for a link.
    EXPECT_EQ(reg.request_count(), 0u);
}

// ---- auth login ---------------------------------------------------------------

TEST_F(Auth, LoginMintsALinkWithTheNextPathEncoded) {
    // 120 differs from the 60 used when the registry gives no lifetime, so the output must have
    // taken it from the answer.
    mint({{"expires_in", 120}});
    // The three spellings come to the same path "/a/b": the full address loses its scheme and
    // host, "a/b" gains a leading slash, and "//a/b" loses one of its two.
    for (const std::string next : {"https://vorl.dev/a/b", "a/b", "//a/b"}) {
        // The requests of earlier rounds are dropped, so the size check below speaks of this round
        // alone.
        reg.clear_requests();
        const auto r = cli.run({"auth", "login", "--next", next, "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const auto sent = reg.requests_to("/api/auth/browser-session");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "POST");
        // The next path is not sent to the registry. It is added to the minted link afterwards,
        // with "&" because that link already has a query.
        EXPECT_EQ(sent[0].body, "{}");
        const Json env = r.json_out();
        EXPECT_EQ(core::json::to_compact(env["data"]),
                  R"({"logged_in_url":"https://vorl.dev/auth/magic?t=abc&next=%2Fa%2Fb","expires_in":120,)"
                  R"("single_use":true})");
        EXPECT_EQ(hint_codes(env), (std::vector<std::string>{"FULL_IDENTITY_SESSION", "SINGLE_USE_LINK"}));
        EXPECT_EQ(core::json::to_compact(env["hints"][1]),
                  R"({"level":"info","code":"SINGLE_USE_LINK","message":"single-use and expires in 120s -- mint )"
                  R"(a fresh one per navigate"})");
    }
}

// The first run shows the defaults: no next parameter, and a lifetime of 60 seconds. The second
// gives both options, and just the --page path ends up in the link.
TEST_F(Auth, LoginWithoutNextKeepsTheUrlAndPageWinsOverNext) {
    mint();
    auto r = cli.run({"auth", "login", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["data"]["logged_in_url"], "https://vorl.dev/auth/magic?t=abc");

    r = cli.run({"auth", "login", "--page", "/owner/slug", "--next", "/x", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    // With --page there is also a public_url, the registry's base address followed by the path.
    // "/x" from --next appears nowhere.
    EXPECT_EQ(core::json::to_compact(env["data"]),
              R"({"logged_in_url":"https://vorl.dev/auth/magic?t=abc&next=%2Fowner%2Fslug","expires_in":60,)"
              R"("single_use":true,"public_url":")" + reg.base_url() + R"(/owner/slug"})");
    // The third hint, DUAL_VIEW, comes along with public_url; the runs without --page in this
    // suite do not have it.
    EXPECT_EQ(core::json::to_compact(env["hints"]),
              R"([{"level":"warn","code":"FULL_IDENTITY_SESSION","message":"this logs a real browser in as your )"
              R"x(FULL identity: the cookie carries your Bramix SSO token (HttpOnly, host-only to the wiki)",)x"
              R"("action":"fine for per-identity use; don't build a keep-everything-logged-in loop on it until )"
              R"(Bramix can mint a wiki-scoped child session"},{"level":"info","code":"SINGLE_USE_LINK",)"
              R"("message":"single-use and expires in 60s -- mint a fresh one per navigate"},{"level":"info",)"
              R"("code":"DUAL_VIEW","message":"public_url is what a logged-out visitor sees; logged_in_url is the )"
              R"(same page as you","action":"open them in two surfaces and diff -- no second browser profile )"
              R"x(needed (e.g. private README, org-only files)"}])x");
    // The public address is built locally.
    EXPECT_EQ(reg.request_count(), 2u);
}

// An unusable lifetime does not fail the login, since the link itself is still good; the output
// falls back to 60 seconds in both the data and the hint.
TEST_F(Auth, LoginTakesOnlyANonNegativeIntegerLifetime) {
    // One value for each way to be wrong: negative, a fraction, a number written as a string, and
    // null.
    for (const Json& lifetime : {Json(-5), Json(30.5), Json("90"), Json(nullptr)}) {
        mint({{"expires_in", lifetime}});
        const auto r = cli.run({"auth", "login", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.json_out()["data"]["expires_in"], 60) << lifetime;
        EXPECT_EQ(find_hint(r.json_out(), "SINGLE_USE_LINK")->at("message"),
                  "single-use and expires in 60s -- mint a fresh one per navigate");
    }
    // Zero is the edge of the accepted range. It must be kept as 0 and not be mistaken for a
    // missing value, which would give 60.
    mint({{"expires_in", 0}});
    EXPECT_EQ(cli.run({"auth", "login", "--json"}).json_out()["data"]["expires_in"], 0);
}

TEST_F(Auth, LoginOnARegistryWithoutTheRouteIsUnavailable) {
    // The body has an "error" but no "code", which is what marks the route as missing and not the
    // request as refused.
    reg.on("POST", "/api/auth/browser-session", Reply::json(404, {{"error", "not found"}}));
    auto r = cli.run({"auth", "login", "--json"});
    // As with the admin verbs, "unavailable" ends with status 0, and the hint offers a command to
    // use in the meantime.
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(core::json::to_compact(r.json_out()),
              R"({"status":"unavailable","data":{"verb":"login"},"hints":[{"level":"warn",)"
              R"("code":"ENDPOINT_NOT_YET_AVAILABLE","message":"browser login needs POST )"
              R"(/api/auth/browser-session, which is not live on this registry yet","action":"set the token )"
              R"(directly for now","cmd":"zuvu-zuzi auth token --set <TOKEN>"}]})");

    // An empty 404 is the same missing route.
    reg.on("POST", "/api/auth/browser-session", Reply::empty(404));
    r = cli.run({"auth", "login", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["status"], "unavailable");
}

TEST_F(Auth, LoginFailuresAreErrorEnvelopes) {
    // The first two are refusals: a 404 with a "code" and a 500. The other three have a success
    // status but no usable link: the url is missing, is a number, or the body is a list and not an
    // object.
    const std::vector<Reply> replies = {
        Reply::json(404, {{"code", "X"}}),
        Reply::json(500, {{"error", "boom"}}),
        Reply::json(200, {{"expires_in", 5}}),
        Reply::json(200, {{"url", 5}}),
        Reply::json(201, Json::array()),
    };
    for (const auto& reply : replies) {
        reg.on("POST", "/api/auth/browser-session", reply);
        const auto r = cli.run({"auth", "login", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        const Json env = r.json_err();
        EXPECT_EQ(env["status"], "error");
        // The status reported is the registry's own, so an error envelope may well carry 200 or
        // 201 here.
        EXPECT_EQ(env["data"]["http_status"], reply.status);
    }
}

// The minted address goes to the web view tool as an argument: one that is
// no web address (an option in disguise, another scheme) is refused like a
// missing one, and the tool never runs.
TEST_F(Auth, LoginRefusesAnAddressThatIsNoWebAddress) {
    // The listing has a tab with the default name, so a bad address that got through would find a
    // tab to be opened in and would show up in the recorded calls.
    tool(R"({"tabs":[{"name":"Duvu","panelId":"p1"}]})");
    // "--panel-id=evil" and "-x" could be read as options by the tool, the next two have other
    // schemes, and the last two are an empty text and a scheme with no host after it.
    for (const char* url : {"--panel-id=evil", "-x", "file:///etc/passwd", "javascript:alert(1)", "", "https://"}) {
        SCOPED_TRACE(url);
        reg.on("POST", "/api/auth/browser-session", Reply::json(200, {{"url", url}}));
        const auto r = cli.run({"auth", "login", "--open", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        const Json env = r.json_err();
        EXPECT_EQ(env["status"], "error");
        EXPECT_EQ(env["data"]["http_status"], 200);
        // The error repeats the registry's answer, so the user can see which address was refused.
        EXPECT_EQ(env["data"]["response"]["url"], url);
        // Not even the tab listing was requested, so the address is checked before the tool is
        // first run.
        EXPECT_TRUE(fakes.calls("vorl-cli").empty());
    }
}

// ---- auth login --open ----------------------------------------------------------

TEST_F(Auth, OpenReusesATabOfTheSameName) {
    mint();
    // The editor's tab comes first, so picking the first tab of the list would fail the test.
    tool(R"({"tabs":[{"name":"Visual Studio Code","panelId":"p0"},{"name":"Duvu","panelId":"p1"}]})");
    const auto r = cli.run({"auth", "login", "--open", "--next", "/a", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const std::string url = "https://vorl.dev/auth/magic?t=abc&next=%2Fa";
    // The calls are recorded as separate arguments. The link arrives as a single one, with its "&"
    // intact.
    EXPECT_EQ(fakes.calls("vorl-cli"),
              (Argv{{"pellmar", "workspace", "tabs"}, {"pellmar", "webview", "navigate", "--name", "Duvu", url}}));
    const Json env = r.json_out();
    // The web view's hint comes after the two that each successful login gives.
    EXPECT_EQ(hint_codes(env), (std::vector<std::string>{"FULL_IDENTITY_SESSION", "SINGLE_USE_LINK", "OPENED_IN_WEBVIEW"}));
    EXPECT_EQ(core::json::to_compact(*find_hint(env, "OPENED_IN_WEBVIEW")),
              R"({"level":"info","code":"OPENED_IN_WEBVIEW","message":"reused tab \"Duvu\" and navigated it to the )"
              R"(logged-in URL","action":"embedded webviews are iframe contexts; if the page still shows Login, )"
              R"(the wiki session cookie (SameSite) does not ride in iframes yet"})");
}

// No tab is called "Work Tab", so one has to be created, and it needs an existing pane to go into.
// The editor's pane p0 is passed over and p2, where "Docs" lives, is used.
TEST_F(Auth, OpenCreatesANamedTabBesideTheEditor) {
    mint();
    tool(R"({"tabs":[{"name":"Visual Studio Code","panelId":"p0"},{"name":"Docs","panelId":"p2"}]})");
    const auto r = cli.run({"auth", "login", "--open", "--tab", "Work Tab", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const std::string url = "https://vorl.dev/auth/magic?t=abc";
    // The order matters: the tabs are listed to find the pane, the tab is opened in it, and the
    // proxy setting is then made on the tab by its name.
    EXPECT_EQ(fakes.calls("vorl-cli"),
              (Argv{{"pellmar", "workspace", "tabs"},
                    {"pellmar", "webview", "open-or-refresh", "--name", "Work Tab", "--url", url, "--panel-id", "p2"},
                    {"pellmar", "webview", "set-proxy", "false", "--name", "Work Tab"}}));
    // set-proxy failed (the fake refuses every run but the listing) and is ignored.
    EXPECT_EQ(find_hint(r.json_out(), "OPENED_IN_WEBVIEW")->at("message"),
              "created tab \"Work Tab\" and navigated it to the logged-in URL");
}

// By the time the tool is run the link has been minted and is useful by itself. So a problem with
// the tool becomes a warning hint, while the status stays "ok" and the exit status 0.
TEST_F(Auth, AFailingWebViewNeverFailsTheLogin) {
    mint();
    // `program` is the fake's fixed output and exit status for any arguments, and `message` is the
    // reason the hint must give.
    struct Case {
        std::string name;
        FakeProgram program;
        std::string message;
    };
    const std::string editor_only = R"({"tabs":[{"name":"Visual Studio Code","panelId":"p0"}]})";
    // The first two listings can be read but offer no pane: one has just the editor, the other a
    // tab without a panelId. In the third the tool itself fails, and its stderr is quoted with the
    // surrounding blanks trimmed.
    const std::vector<Case> cases = {
        {"editor only", {.out = editor_only}, "no webview pane found to open the tab in"},
        {"no panel id", {.out = R"({"tabs":[{"name":"Docs"}]})"}, "no webview pane found to open the tab in"},
        {"non-zero exit", {.err = "  workspace not running\n", .exit_code = 2},
         "vorl-cli pellmar workspace tabs failed: workspace not running"},
    };
    for (const auto& c : cases) {
        // This replaces the program of the previous round. The count at the end of the loop relies
        // on the record of calls starting afresh with it.
        fakes.add("vorl-cli", c.program);
        const auto r = cli.run({"auth", "login", "--open", "--json"});
        ASSERT_EQ(r.exit_code, 0) << c.name << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(env["status"], "ok");
        // The hint is dereferenced on the next line, so the test must stop here if it is absent.
        ASSERT_TRUE(find_hint(env, "WEBVIEW_OPEN_FAILED")) << c.name;
        // The suggested command holds the literal text <logged_in_url>, a place for the user to
        // fill in, and not the link itself.
        EXPECT_EQ(core::json::to_compact(*find_hint(env, "WEBVIEW_OPEN_FAILED")),
                  R"({"level":"warn","code":"WEBVIEW_OPEN_FAILED","message":"could not drive a webview tab: )" +
                      c.message +
                      R"(","action":"open it by hand","cmd":"vorl-cli pellmar webview navigate --name \"Duvu\" )"
                      R"(\"<logged_in_url>\""})")
            << c.name;
        // One call means the listing was made and nothing was tried after it.
        EXPECT_EQ(fakes.calls("vorl-cli").size(), 1u) << c.name;
    }

    // The tool succeeds here, but its output is not JSON. Just the start of the message is
    // compared, as the rest depends on the text that follows the colon.
    fakes.add("vorl-cli", {.out = "tabs: Duvu, Docs\n"});
    auto r = cli.run({"auth", "login", "--open", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(find_hint(r.json_out(), "WEBVIEW_OPEN_FAILED")->at("message").get<std::string>().starts_with(
        "could not drive a webview tab: tabs list unparseable: "));

    // This tab has no panelId and is still chosen, because reuse goes by name. The listing works
    // and the navigate call then exits with 9.
    tool(R"({"tabs":[{"name":"Duvu"}]})", 9);
    r = cli.run({"auth", "login", "--open", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // The reason is made of the command's words joined by blanks and the tool's stderr without its
    // line feed. Here the real link does appear, since it was one of the arguments.
    EXPECT_EQ(find_hint(r.json_out(), "WEBVIEW_OPEN_FAILED")->at("message"),
              "could not drive a webview tab: vorl-cli pellmar webview navigate --name Duvu "
              "https://vorl.dev/auth/magic?t=abc failed: tool said no");
}

// Replacing the whole path hides the fakes' folder that the fixture put there. A tool that cannot
// be started is handled like one that fails.
TEST_F(Auth, OpenWithoutTheToolOnPath) {
    mint();
    const auto r = cli.run({"auth", "login", "--open", "--json"}, {.env = {{"PATH", "/nonexistent"}}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(find_hint(r.json_out(), "WEBVIEW_OPEN_FAILED")->at("message").get<std::string>().starts_with(
        "could not drive a webview tab: vorl-cli not runnable: "));
}

TEST_F(Auth, TabWithoutOpenRunsNothing) {
    mint();
    tool(R"({"tabs":[]})");
    // The name alone asks for nothing: without --open the tool is not run, and no web view hint is
    // given.
    const auto r = cli.run({"auth", "login", "--tab", "X", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(fakes.calls("vorl-cli").empty());
    EXPECT_EQ(hint_codes(r.json_out()), (std::vector<std::string>{"FULL_IDENTITY_SESSION", "SINGLE_USE_LINK"}));
}

TEST_F(Auth, HumanModePrintsTheDataAndHintLines) {
    mint();
    const auto r = cli.run({"auth", "login"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // What stdout holds in human mode is the data itself, still readable as JSON, with no "status"
    // or "hints" around it.
    EXPECT_EQ(core::json::to_compact(r.json_out()),
              R"({"logged_in_url":"https://vorl.dev/auth/magic?t=abc","expires_in":60,"single_use":true})");
    // The hints go to stderr in this mode, so redirecting stdout saves the data alone.
    EXPECT_NE(r.err.find("FULL_IDENTITY_SESSION"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorl_duvu::test
