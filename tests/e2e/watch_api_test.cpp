// zuvu-zuzi watch and zuvu-zuzi api against the fake registry.

#include <gtest/gtest.h>

#include "support/raw_server.hpp"
#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

// Runs the client's watch and api commands against canned HTTP answers and checks both ends: the
// request that reached the server, and the exit code, output and JSON envelope the caller gets
// back. Most tests register a reply on a RegistryCli first, then run a command and read the
// requests recorded there. Where the exact bytes or a missing body matter, a RawServer takes its
// place and the client is pointed at it through an environment variable. Across the tests, exit
// code 2 means the arguments were refused, 1 means the command failed, and 0 covers success and an
// unavailable endpoint.
TEST(Watch, RoutesLevelsAndBodies) {
    // The slash in a reference stays a path separator while a space inside a segment becomes %20,
    // so "pg_ab 1" is one segment and "pg_x/1" is two. Without a level flag the command reads with
    // GET; with one it writes with PUT, and --default travels as "participating".
    expect_requests({
        {{"watch", "acme/my board"}, "GET", "/api/pages/acme/my%20board/watch", ""},
        {{"watch", "pg_x/1"}, "GET", "/api/pages/pg_x/1/watch", ""},
        {{"watch", "pg_ab 1"}, "GET", "/api/pages/pg_ab%201/watch", ""},
        {{"watch", "acme/board", "--all"}, "PUT", "/api/pages/acme/board/watch", R"({"state":"all"})"},
        {{"watch", "acme/board", "--ignore"}, "PUT", "/api/pages/acme/board/watch", R"({"state":"ignore"})"},
        {{"watch", "board", "--default"}, "PUT", "/api/pages/board/watch", R"({"state":"participating"})"},
    }, {{"state", "all"}});
    // Two levels at once, or no reference at all, must be refused before anything is sent, hence
    // the request count of 0 after both runs.
    RegistryCli t;
    auto both = t.cli.run({"watch", "acme/board", "--all", "--default"});
    EXPECT_EQ(both.exit_code, 2) << both.describe();
    auto none = t.cli.run({"watch"});
    EXPECT_EQ(none.exit_code, 2) << none.describe();
    EXPECT_EQ(t.reg.request_count(), 0u);
}

TEST(Watch, MissingRouteIsUnavailableForShowAndSet) {
    // The first pass shows the level with GET, the second sets it with PUT. Each pass builds its
    // own RegistryCli, so the single recorded request belongs to that pass.
    for (bool set : {false, true}) {
        RegistryCli t;
        t.reg.on(set ? "PUT" : "GET", "/api/pages/acme/my%20board/watch", Reply::empty(404));
        std::vector<std::string> args = {"watch", "acme/my board", "--json"};
        if (set) args.push_back("--ignore");
        auto r = t.cli.run(args);
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.err, "");
        const Json env = r.json_out();
        EXPECT_EQ(env["status"], "unavailable");
        // The reference as typed, not the route segment.
        EXPECT_EQ(core::json::to_compact(env["data"]), R"({"reference":"acme/my board"})");
        // An ASSERT, because the checks below index hints[0] and need that element to exist.
        ASSERT_EQ(hint_codes(env), std::vector<std::string>{"ENDPOINT_NOT_YET_AVAILABLE"});
        EXPECT_EQ(env["hints"][0]["message"],
                  "watch (GET/PUT /api/pages/:owner/:slug/watch) is not live on this registry yet");
        EXPECT_EQ(env["hints"][0]["action"], "the verb is wired; retry once the server deploys the watch endpoint");
        EXPECT_EQ(t.only_request().method, set ? "PUT" : "GET");
    }
    RegistryCli t;
    // A 404 that carries a code comes from a live route that lacks the page, so it is a failure
    // with exit code 1, unlike the empty 404 above.
    t.reg.on("GET", "/api/pages/acme/board/watch", Reply::json(404, {{"code", "PAGE_NOT_FOUND"}}));
    auto r = t.cli.run({"watch", "acme/board", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.json_err()["data"]["response"]["code"], "PAGE_NOT_FOUND");
}

TEST(Api, SendsWhatTheCallerAsked) {
    // The method is upper-cased however it is spelled, and the query string goes out untouched,
    // with %20 not encoded again. The body is parsed and written back compactly with its key order
    // kept, so b still precedes a.
    expect_requests({
        {{"api", "/api/status"}, "GET", "/api/status", ""},
        {{"api", "/api/search?q=foo&x=a%20b"}, "GET", "/api/search?q=foo&x=a%20b", ""},
        {{"api", "-X", "post", "/api/x", "--body", R"({"b": 1, "a": [true]})"}, "POST", "/api/x", R"({"b":1,"a":[true]})"},
        {{"api", "-XpAtCh", "/api/x", "--body", "{}"}, "PATCH", "/api/x", "{}"},
        {{"api", "--method=delete", "/api/x"}, "DELETE", "/api/x", ""},
    }, {{"ok", 1}});
}

TEST(Api, GetCarriesTheBodyAndHeadNeverHangs) {
    // The fake registry's server drops the body of a GET unread; the raw
    // server keeps the bytes as sent.
    {
        RawServer raw(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}");
        CliRunner cli;
        cli.set_env("VORL_DUVU_REGISTRY", raw.base_url());
        auto r = cli.run({"api", "/api/x?y=1", "--body", R"({"b": 1, "a": [true]})"});
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        const std::string got = raw.request();
        EXPECT_TRUE(got.starts_with("GET /api/x?y=1 HTTP/1.1\r\n")) << got;
        // The length is that of the compact body: 21 characters as typed, 18 once the three spaces
        // are gone.
        EXPECT_NE(got.find("Content-Length: 18\r\n"), std::string::npos) << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\n{\"b\":1,\"a\":[true]}")) << got;
    }
    {
        // The answer to HEAD announces a body it never sends; a HEAD given a
        // body must not wait for one.
        RawServer raw(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n");
        CliRunner cli;
        cli.set_env("VORL_DUVU_REGISTRY", raw.base_url());
        // The timeout turns a client stuck waiting for the two announced bytes into a failed check
        // on timed_out.
        auto r = cli.run({"api", "-X", "head", "/api/x", "--body", "{}"}, {.timeout = std::chrono::seconds(10)});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(raw.request().starts_with("HEAD /api/x HTTP/1.1\r\n"));
    }
}

TEST(Api, BadBodyBadMethodAndNon2xx) {
    RegistryCli t;
    auto bad = t.cli.run({"api", "-X", "POST", "/api/x", "--body", "{nope", "--json"});
    EXPECT_EQ(bad.exit_code, 1) << bad.describe();
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(bad.json_err()["data"]["error"].get<std::string>().starts_with("--body must be valid JSON: "))
        << bad.err;

    // The space makes this an invalid method name. It is reported with exit code 1, like the bad
    // body, and not as a usage error.
    auto method = t.cli.run({"api", "-X", "GE T", "/api/x", "--json"});
    EXPECT_EQ(method.exit_code, 1) << method.describe();
    EXPECT_NE(method.err.find("invalid HTTP method"), std::string::npos);
    // Covers both runs above: neither the malformed body nor the bad method may reach the
    // registry.
    EXPECT_EQ(t.reg.request_count(), 0u);

    auto missing = t.cli.run({"api"});
    EXPECT_EQ(missing.exit_code, 2) << missing.describe();
    EXPECT_NE(missing.err.find("<PATH>"), std::string::npos);

    // A 404 is an error here whatever its body says.
    t.reg.on("GET", "/api/nothing", Reply::empty(404));
    auto nf = t.cli.run({"api", "/api/nothing", "--json"});
    EXPECT_EQ(nf.exit_code, 1) << nf.describe();
    EXPECT_EQ(nf.out, "");
    const Json env = nf.json_err();
    EXPECT_EQ(env["data"]["http_status"], 404);
    // With an empty body there is nothing to pass on, so the response field holds an object with
    // just the status.
    EXPECT_EQ(env["data"]["response"], Json({{"status", 404}}));
}

}  // namespace
}  // namespace vorl_duvu::test
