// The program against a registry that misbehaves: answers that never end,
// peers that stall, redirects that would carry a request body elsewhere,
// bytes after a JSON value, and a registry URL with a password in it.
// Suites that measure time end in Timing and run alone.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/envelope.hpp"
#include "support/raw_server.hpp"
#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

using namespace std::chrono_literals;

std::string error_of(const RunResult& r) { return r.json_err()["data"]["error"].get<std::string>(); }

// ---- answers held in memory ------------------------------------------------------

// An answer read into memory is bounded: one that never ends, or announces
// more than the limit, fails the request naming the limit, and the process
// never holds much more than the limit.
TEST(HostileRegistry, AnAnswerHeldInMemoryIsBounded) {
    static const std::string kChunk(64 * 1024, 'x');
    const auto pattern = [](std::size_t, std::size_t max) { return std::string_view(kChunk).substr(0, max); };
    // Peaks as the sanitizer build reaches them (its allocator keeps freed
    // blocks a while): about 120 MiB for the program alone, and at most the
    // limit twice over while the last growth copies.
    struct Case {
        const char* name;
        Reply reply;
        long max_rss_mib;
    };
    const std::vector<Case> cases = {
        {"a body that never ends", Reply::endless(200, pattern), 1024},
        {"a length above the limit", Reply::streamed(200, std::size_t{1} << 40, pattern), 256},
        {"an error answer that never ends", Reply::endless(500, pattern, "application/json"), 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryCli t;
        t.reg.on("GET", "/api/feed", c.reply);
        RunOptions options;
        options.timeout = 120s;
        const auto r = t.cli.run({"api", "/api/feed", "--json"}, options);
        ASSERT_EQ(r.exit_code, 1) << r.describe().substr(0, 2000);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(error_of(r), "reading response from " + t.reg.base_url() +
                                   "/api/feed: the answer is larger than 256 MiB, the limit for an answer held in "
                                   "memory");
        EXPECT_EQ(hint_codes(r.json_err()), std::vector<std::string>{});
        EXPECT_LT(r.max_rss_kib / 1024, c.max_rss_mib);
    }
}

// ---- bytes after the value ----------------------------------------------------------

// Only white space may follow a JSON value; a NUL byte or anything else
// makes the answer no JSON at all, kept whole as {"raw": ...}.
TEST(HostileRegistry, BytesAfterAJsonValueMakeItRaw) {
    struct Case {
        std::string body;
        Json data;
    };
    const std::string nul_then_x = std::string(R"({"a":1})") + '\0' + "x";
    const std::vector<Case> cases = {
        {nul_then_x, {{"raw", nul_then_x}}},
        {std::string(R"({"a":1})") + '\0', {{"raw", std::string(R"({"a":1})") + '\0'}}},
        {R"({"a":1} x)", {{"raw", R"({"a":1} x)"}}},
        {"{\"a\":1} \r\n\t", {{"a", 1}}},
    };
    RegistryCli t;
    for (const auto& c : cases) {
        SCOPED_TRACE(core::json::quote(c.body));
        t.reg.on("GET", "/api/x", Reply::bytes(200, c.body, "application/json"));
        const auto r = t.cli.run({"api", "/api/x", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(core::json::to_compact(r.json_out()["data"]), core::json::to_compact(c.data));
    }
}

// ---- redirects ---------------------------------------------------------------------

// A request that carries a body is never sent on to another origin, where it
// would arrive without the token; the refusal names the target. Same-origin
// redirects, and bodyless requests anywhere, are still followed.
TEST(HostileRegistry, ARequestBodyIsNeverSentOnToAnotherOrigin) {
    FakeRegistry other(FakeRegistry::Options{.host = "127.0.0.2"});
    other.on("*", "/landed", Reply::json(200, {{"landed", "elsewhere"}}));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string location;  // relative to the registry when it starts with "/"
        bool refused;
    };
    const std::string away = other.base_url() + "/landed";
    const std::vector<Case> cases = {
        {"secret set, 307 away", {"secret", "set", "alice/board", "K", "s3cret-value"}, 307, away, true},
        {"api PUT, 308 away", {"api", "-X", "PUT", "/api/x", "--body", R"({"a":1})"}, 308, away, true},
        {"api POST, 302 away", {"api", "-X", "POST", "/api/x", "--body", "{}"}, 302, away, true},
        {"api POST, 307 to another port", {"api", "-X", "POST", "/api/x", "--body", "{}"}, 307, "", true},
        {"api POST, 307 on the same origin",
         {"api", "-X", "POST", "/api/x", "--body", R"({"b":2})"},
         307,
         "/here",
         false},
        {"api GET, 302 away", {"api", "/api/x"}, 302, away, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryCli t;
        other.clear_requests();
        RawServer elsewhere_port;  // the same host on another port
        const std::string location = c.location.empty()            ? elsewhere_port.base_url() + "/landed"
                                     : c.location.starts_with("/") ? t.reg.base_url() + c.location
                                                                   : c.location;
        t.reg.on_regex("*", "/api/.*", Reply::empty(c.status).header("Location", location));
        t.reg.on("*", "/here", [](const RecordedRequest& req) { return Reply::json(200, {{"echo", req.body}}); });
        auto args = c.args;
        args.push_back("--json");
        const auto r = t.cli.run(args);
        if (c.refused) {
            EXPECT_EQ(r.exit_code, 1) << r.describe();
            const std::string error = error_of(r);
            EXPECT_NE(error.find(": refusing to send the request body on to another origin: the answer redirects "
                                 "to " +
                                 location),
                      std::string::npos)
                << error;
            EXPECT_EQ(hint_codes(r.json_err()), std::vector<std::string>{});
            EXPECT_EQ(other.request_count(), 0u);
            if (c.location.empty()) {
                EXPECT_EQ(elsewhere_port.request(200ms), "");
            }
            EXPECT_EQ(r.err.find("s3cret-value"), std::string::npos);
        } else {
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            if (c.location == "/here") {
                EXPECT_EQ(r.json_out()["data"]["echo"], R"({"b":2})");
            } else {
                EXPECT_EQ(r.json_out()["data"]["landed"], "elsewhere");
                ASSERT_EQ(other.request_count(), 1u);
                EXPECT_FALSE(other.requests()[0].headers.has("authorization"));
            }
        }
    }
}

// ---- credentials in the registry URL ----------------------------------------------

// A registry URL may carry a user and password; no message shows them.
TEST(HostileRegistry, APasswordInTheRegistryUrlIsNeverPrinted) {
    const int port = free_loopback_port();
    for (bool json : {true, false}) {
        SCOPED_TRACE(json ? "json" : "human");
        CliRunner cli;
        cli.set_env("VORL_DUVU_REGISTRY", "http://deploy:pa55word@127.0.0.1:" + std::to_string(port));
        std::vector<std::string> args = {"whoami"};
        if (json) args.push_back("--json");
        const auto r = cli.run(args);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.err.find("pa55word"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("deploy"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("GET http://127.0.0.1:" + std::to_string(port) + "/auth/me: "), std::string::npos)
            << r.err;
        if (json) {
            EXPECT_EQ(hint_codes(r.json_err()), std::vector<std::string>{"NETWORK"});
        }
    }
}

// Advice and notices that name the registry's address leave its user and
// password out too: the approval advice that sends a manager to the site,
// and the notice that confirms a registry was set.
TEST(HostileRegistry, AdviceNamingTheRegistryShowsNoPassword) {
    RegistryCli t;
    const std::string shown = t.reg.base_url();
    ASSERT_TRUE(shown.starts_with("http://")) << shown;
    const std::string with_password = "http://deploy:pa55word@" + shown.substr(7);
    t.cli.set_env("VORL_DUVU_REGISTRY", with_password);
    t.reg.on("POST", "/api/pages/acme/hub/sensitive",
             Reply::json(403, Json::parse(R"({"code": "APPROVAL_REQUIRED", "data": {"page": "acme/hub"}})")));
    const auto approval = t.cli.run({"page", "sensitive", "acme/hub", "--clear", "--json"});
    ASSERT_EQ(approval.exit_code, 0) << approval.describe();
    const Json env = approval.json_out();
    ASSERT_EQ(hint_codes(env), std::vector<std::string>{"APPROVAL_REQUIRED"});
    EXPECT_TRUE(env["hints"][0]["action"].get<std::string>().starts_with("a page manager must open " + shown +
                                                                         "/acme/hub in a browser"))
        << env["hints"][0]["action"];

    t.cli.unset_env("VORL_DUVU_REGISTRY");
    const auto set = t.cli.run({"config", "set-registry", with_password, "--json"});
    ASSERT_EQ(set.exit_code, 0) << set.describe();
    const Json saved = set.json_out();
    ASSERT_EQ(hint_codes(saved), std::vector<std::string>{"CONFIG_SAVED"});
    EXPECT_EQ(saved["hints"][0]["message"], "registry set to " + shown);

    for (const auto* r : {&approval, &set})
        for (const std::string& printed : {core::json::to_compact(r->json_out()["hints"]), r->err})
            EXPECT_EQ(printed.find("pa55word"), std::string::npos) << printed;
}

// ---- peers that stall ------------------------------------------------------------

// A transfer that stops moving fails once the stall window passes (shortened
// here; 120 s by default), whether the server never answers or stops in the
// middle of a body; it reads as a network failure.
TEST(HostileRegistryTiming, AStalledServerFailsAfterTheStallWindow) {
    const std::vector<std::string> answers = {
        "",
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"user\":",
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.empty() ? "never answers" : "stalls mid-body");
        RawServer raw(answer, RawServer::After::hold);
        CliRunner cli;
        cli.set_env("VORL_DUVU_REGISTRY", raw.base_url());
        cli.set_env("ZUVU_TEST_STALL_SECONDS", "2");
        RunOptions options;
        options.timeout = 30s;
        const auto r = cli.run({"whoami", "--json"}, options);
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        // The HTTP library averages the speed over a few seconds, so a stall
        // after some bytes is noticed a few seconds later than the window.
        EXPECT_GE(r.elapsed, 1900ms);
        EXPECT_LT(r.elapsed, 20s);
        const std::string error = error_of(r);
        EXPECT_NE(error.find("Operation too slow"), std::string::npos) << error;
        EXPECT_EQ(hint_codes(r.json_err()), std::vector<std::string>{"NETWORK"});
    }
}

// A peer that never completes the connection fails once the connect window
// passes (shortened here; 30 s by default). A listening socket whose accept
// queue is full drops new connection attempts.
TEST(HostileRegistryTiming, AConnectionThatNeverCompletesFailsAfterTheConnectWindow) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // Fill the accept queue; nobody accepts.
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);

    CliRunner cli;
    cli.set_env("VORL_DUVU_REGISTRY", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    cli.set_env("ZUVU_TEST_CONNECT_TIMEOUT_MS", "1000");
    RunOptions options;
    options.timeout = 30s;
    const auto r = cli.run({"whoami", "--json"}, options);
    for (int fd : fillers) ::close(fd);
    ::close(listener);
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_GE(r.elapsed, 900ms);
    EXPECT_LT(r.elapsed, 15s);
    const std::string error = error_of(r);
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    EXPECT_EQ(hint_codes(r.json_err()), std::vector<std::string>{"NETWORK"});
}

}  // namespace
}  // namespace vorl_duvu::test
