// Checks of the end-to-end harness itself: the runner's environment and
// process handling, the fake registry's routing, recording and stray
// requests, the raw server's bytes, the fake programs' logs, and a run whose
// reader goes away early.

#include <csignal>
#include <curl/curl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/cli_runner.hpp"
#include "support/fake_programs.hpp"
#include "support/fake_registry.hpp"
#include "support/raw_server.hpp"

namespace vorl_duvu::test {
namespace {

using namespace std::chrono_literals;

// ---- a minimal libcurl client, the same transport the program uses ----------

struct Answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;
};

struct Request {
    std::string method = "GET";
    std::string url{};
    std::optional<std::string> body{};
    std::vector<std::string> headers{};
    long timeout_ms = 10000;
    std::string ca_file{};
};

Answer fetch(const Request& req) {
    Answer a;
    CURL* h = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& x : req.headers) list = curl_slist_append(list, x.c_str());
    auto sink = +[](char* p, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, s * n);
        return s * n;
    };
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (req.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body->size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, sink);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeout_ms);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
    a.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return a;
}

// ---- CLI runner -----------------------------------------------------------------

TEST(CliRunner, RunsTheVersionCommand) {
    CliRunner cli;
    const auto r = cli.run({"--version"});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_FALSE(r.signal);
    EXPECT_EQ(r.out, "zuvu-zuzi 1.7.35\n");
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.elapsed, 30s);
}

TEST(CliRunner, EnvironmentIsHermetic) {
    // Variables from the test's own environment must not reach the program.
    ::setenv("VORL_DUVU_TOKEN", "leaked", 1);
    ::setenv("VORLPKG_REGISTRY", "http://leaked", 1);
    ::setenv("DO_NOT_TRACK", "1", 1);
    ::setenv("HTTPS_PROXY", "http://leaked:1", 1);
    ::setenv("no_proxy", "leaked", 1);
    CliRunner cli;
    cli.set_env("VORL_DUVU_JSON", "1");
    const auto r = cli.run({"-c", "env"}, {.env = {{"EXTRA", "x y"}, {"VORL_DUVU_JSON", std::nullopt}},
                                           .program = "/bin/sh"});
    for (const char* v : {"VORL_DUVU_TOKEN", "VORLPKG_REGISTRY", "DO_NOT_TRACK", "HTTPS_PROXY", "no_proxy"})
        ::unsetenv(v);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out.find("leaked"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("DO_NOT_TRACK"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("VORL_DUVU_JSON"), std::string::npos) << r.out;  // removed for this run
    for (const std::string& line : {"HOME=" + cli.home().string(),
                                   "XDG_CONFIG_HOME=" + cli.config_home().string(),
                                   "TMPDIR=" + cli.tmp_dir().string(),
                                   std::string("VORL_DUVU_NO_TELEMETRY=1"), std::string("EXTRA=x y")})
        EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;

    cli.telemetry(true);
    const auto t = cli.run({"-c", "env"}, {.program = "/bin/sh"});
    EXPECT_EQ(t.out.find("VORL_DUVU_NO_TELEMETRY"), std::string::npos);
    EXPECT_NE(t.out.find("VORL_DUVU_JSON=1\n"), std::string::npos);  // the runner-wide setting
}

TEST(CliRunner, StdinCwdFilesStatusAndSignals) {
    CliRunner cli;
    cli.write_file("proj/input.txt", "from a file\n");
    const std::string bulk(1 << 20, 'x');  // more than a pipe holds
    auto r = cli.run({"-c", "pwd; cat input.txt; wc -c; echo oops >&2; echo written > out.txt; exit 3"},
                     {.stdin_bytes = bulk, .cwd = "proj", .program = "/bin/sh"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, (cli.home() / "proj").string() + "\nfrom a file\n" + std::to_string(bulk.size()) + "\n");
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(cli.read_file("proj/out.txt"), "written\n");
    EXPECT_FALSE(cli.exists("proj/missing"));
    EXPECT_EQ(cli.read_file_if_exists("proj/missing"), std::nullopt);

    // A program that never reads its stdin must not block the runner.
    r = cli.run({"-c", "exit 0"}, {.stdin_bytes = bulk, .program = "/bin/sh"});
    EXPECT_EQ(r.exit_code, 0);

    r = cli.run({"-c", "kill -TERM $$"}, {.program = "/bin/sh"});
    EXPECT_EQ(r.exit_code, std::nullopt);
    EXPECT_EQ(r.signal, SIGTERM);

    r = cli.run({"-c", "sleep 30"}, {.timeout = 300ms, .program = "/bin/sh"});
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(r.elapsed, 10s);

    const auto cfg = cli.write_config({{"registry_url", "http://127.0.0.1:1"}});
    EXPECT_EQ(cfg, cli.config_home() / "zuvu-zuzi" / "config.json");
    EXPECT_EQ(cli.read_file(cfg), "{\n  \"registry_url\": \"http://127.0.0.1:1\"\n}");
    EXPECT_EQ(std::filesystem::status(cfg).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(CliRunner, TempFolderIsRemovedUnlessKept) {
    std::filesystem::path gone, kept;
    {
        CliRunner cli;
        gone = cli.root();
        // A folder the test made unwritable goes too.
        cli.write_file("locked/inner/file", "x");
        std::filesystem::permissions(cli.home() / "locked" / "inner", std::filesystem::perms::owner_read);
        std::filesystem::permissions(cli.home() / "locked", std::filesystem::perms::owner_read);
    }
    {
        CliRunner cli;
        cli.keep();
        kept = cli.root();
    }
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_TRUE(std::filesystem::exists(kept));
    std::filesystem::remove_all(kept);
}

// A reader that has gone before the program writes: the program must end
// quietly through SIGPIPE, never with an error message. Also when its parent
// left SIGPIPE ignored: the program puts the default action back itself.
TEST(CliRunner, ClosedStdoutEndsQuietly) {
    CliRunner cli;
    for (bool ignored : {false, true}) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::close(p[0]);
        const auto r = cli.run({"--version"}, {.stdout_fd = p[1], .sigpipe_ignored = ignored});
        ::close(p[1]);
        EXPECT_EQ(r.signal, SIGPIPE) << "ignored=" << ignored << "\n" << r.describe();
        EXPECT_EQ(r.err, "") << "ignored=" << ignored;
    }
}

// ---- fake registry ---------------------------------------------------------------

TEST(FakeRegistry, RoutesAnswersAndRecords) {
    FakeRegistry reg;
    reg.allow_unmatched();  // the 404 for stray requests is checked here
    ASSERT_TRUE(reg.base_url().starts_with("http://127.0.0.1:"));
    reg.on("GET", "/api/pages/alice/board", Reply::json(200, {{"slug", "board"}, {"n", 1}}));
    reg.on_prefix("*", "/files/", Reply::bytes(201, std::string("\0\x01raw", 5), "application/x-thing")
                                      .header("X-Extra", "yes"));
    reg.on_regex("DELETE", "/api/items/[0-9]+", Reply::empty(204));
    reg.on_prefix("GET", "/api/pages/", Reply::json(500, {{"error", "generic"}}));  // added later: wins
    reg.on("GET", "/api/pages/alice/board", Reply::json(200, {{"slug", "board"}, {"n", 1}}));
    reg.on("GET", "/seq", sequence({Reply::json(429, Json::object()), Reply::json(200, {{"ok", true}})}));

    auto a = fetch({.url = reg.base_url() + "/api/pages/alice/board?x=a%20b&y=%2F&x=2",
                    .headers = {"Authorization: Bearer t0k", "X-Twice: 1", "X-Twice: 2"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"slug":"board","n":1})");
    EXPECT_NE(a.headers.find("Content-Type: application/json"), std::string::npos);

    EXPECT_EQ(fetch({.url = reg.base_url() + "/api/pages/bob/x"}).status, 500);
    a = fetch({.method = "PUT", .url = reg.base_url() + "/files/a%2Fb", .body = std::string("b\0dy", 4)});
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.body, std::string("\0\x01raw", 5));
    EXPECT_NE(a.headers.find("X-Extra: yes"), std::string::npos);
    EXPECT_EQ(fetch({.method = "DELETE", .url = reg.base_url() + "/api/items/42"}).status, 204);
    EXPECT_EQ(fetch({.method = "DELETE", .url = reg.base_url() + "/api/items/4x"}).status, 404);
    a = fetch({.method = "POST", .url = reg.base_url() + "/nowhere", .body = "{}"});
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(fetch({.url = reg.base_url() + "/seq"}).status, 429);
    EXPECT_EQ(fetch({.url = reg.base_url() + "/seq"}).status, 200);
    EXPECT_EQ(fetch({.url = reg.base_url() + "/seq"}).status, 200);

    const auto all = reg.requests();
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(reg.request_count(), 9u);
    const auto& first = all[0];
    EXPECT_EQ(first.method, "GET");
    EXPECT_EQ(first.target, "/api/pages/alice/board?x=a%20b&y=%2F&x=2");
    EXPECT_EQ(first.path, "/api/pages/alice/board");
    EXPECT_EQ(first.query, "x=a%20b&y=%2F&x=2");
    EXPECT_EQ(first.header("authorization"), "Bearer t0k");
    EXPECT_EQ(first.headers.all("x-twice"), (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(first.headers.has("REMOTE_ADDR"));
    EXPECT_EQ(all[2].path, "/files/a%2Fb");  // never decoded
    EXPECT_EQ(all[2].body, std::string("b\0dy", 4));
    EXPECT_EQ(all[5].method, "POST");
    EXPECT_EQ(all[5].json(), Json::object());
    EXPECT_EQ(reg.requests_to("/seq").size(), 3u);
    // The connection is the client's own: one per fetch here.
    EXPECT_GT(first.remote_port, 0);
    EXPECT_NE(first.remote_port, all[1].remote_port);
    reg.clear_requests();
    EXPECT_EQ(reg.request_count(), 0u);

    // Long paths reach the recorder too (httplib's own routing is a regex).
    const std::string long_path = "/api/" + std::string(7000, 'a');
    EXPECT_EQ(fetch({.url = reg.base_url() + long_path}).status, 404);
    ASSERT_EQ(reg.requests().size(), 1u);
    EXPECT_EQ(reg.requests()[0].path, long_path);
    reg.clear_requests();
    EXPECT_EQ(reg.request_count(), 0u);

    std::vector<std::string> stray;
    for (const auto& r : reg.unmatched_requests()) stray.push_back(r.method + " " + r.path.substr(0, 16));
    EXPECT_EQ(stray, (std::vector<std::string>{"DELETE /api/items/4x", "POST /nowhere", "GET /api/aaaaaaaaaaa"}));
}

// A request no route matches fails the test, naming its method and target,
// once: when the registry is checked or destroyed. A route answering 404 is
// a route like any other.
TEST(FakeRegistry, UnmatchedRequestsFailTheTestByName) {
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        FakeRegistry reg;
        reg.on("GET", "/api/pages/a/b", Reply::json(200, Json::object()));
        reg.on("GET", "/api/status", Reply::empty(404));
        EXPECT_EQ(fetch({.url = reg.base_url() + "/api/pages/a/b"}).status, 200);
        EXPECT_EQ(fetch({.url = reg.base_url() + "/api/status"}).status, 404);
        EXPECT_EQ(fetch({.method = "PUT", .url = reg.base_url() + "/api/pages/a/b?x=1", .body = "{}"}).status, 404);
        reg.check_unmatched();
        EXPECT_EQ(failures.size(), 1);
        EXPECT_EQ(fetch({.url = reg.base_url() + "/api/pages/a/c"}).status, 404);
        EXPECT_EQ(reg.unmatched_requests().size(), 1u);
    }
    ASSERT_EQ(failures.size(), 2);
    const std::string first = failures.GetTestPartResult(0).message();
    EXPECT_NE(first.find("no route for PUT /api/pages/a/b?x=1"), std::string::npos) << first;
    const std::string second = failures.GetTestPartResult(1).message();
    EXPECT_NE(second.find("no route for GET /api/pages/a/c"), std::string::npos) << second;
    for (int i = 0; i < failures.size(); ++i) EXPECT_TRUE(failures.GetTestPartResult(i).nonfatally_failed());

    // Allowed: answered 404, kept, and no failure.
    FakeRegistry allowed;
    allowed.allow_unmatched();
    EXPECT_EQ(fetch({.url = allowed.base_url() + "/x"}).status, 404);
    EXPECT_EQ(allowed.unmatched_requests().size(), 1u);
}

TEST(FakeRegistry, StreamedAndCutShortBodies) {
    FakeRegistry reg;
    const std::string digits = "0123456789";
    reg.on("GET", "/stream",
           Reply::streamed(200, 25,
                           [&](std::size_t offset, std::size_t max) {
                               return std::string_view(digits).substr(offset % 10, std::min<std::size_t>(max, 3));
                           })
               .header("X-Extra", "1")
               .header("X-Extra", "2"));
    reg.on("GET", "/cut", Reply::cut_short(200, "[1,2", 1000));
    auto a = fetch({.url = reg.base_url() + "/stream"});
    EXPECT_EQ(a.code, CURLE_OK);
    EXPECT_EQ(a.body, "0123456789012345678901234");
    EXPECT_NE(a.headers.find("Content-Length: 25\r\n"), std::string::npos) << a.headers;
    EXPECT_NE(a.headers.find("X-Extra: 1\r\nX-Extra: 2\r\n"), std::string::npos) << a.headers;
    a = fetch({.url = reg.base_url() + "/cut"});
    EXPECT_EQ(a.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(a.body, "[1,2");
    EXPECT_THROW(Reply::cut_short(200, "abc", 3), std::invalid_argument);
}

TEST(FakeRegistryTiming, SlowAndNeverAnsweringHandlers) {
    const auto start = std::chrono::steady_clock::now();
    std::thread late;
    {
        FakeRegistry reg;
        reg.on("GET", "/slow", Reply::json(200, {{"late", true}}).after(400ms));
        reg.on("GET", "/hang", Reply::never_answer());

        auto t0 = std::chrono::steady_clock::now();
        auto a = fetch({.url = reg.base_url() + "/slow"});
        EXPECT_EQ(a.status, 200);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);

        a = fetch({.url = reg.base_url() + "/hang", .timeout_ms = 300});
        EXPECT_EQ(a.code, CURLE_OPERATION_TIMEDOUT);
        EXPECT_EQ(reg.requests_to("/hang").size(), 1u);  // recorded although unanswered

        // A request still held when the registry goes away.
        late = std::thread([url = reg.base_url()] {
            EXPECT_EQ(fetch({.url = url + "/hang", .timeout_ms = 20000}).status, 503);
        });
        EXPECT_TRUE(reg.wait_for_requests(3, 5s));
    }
    late.join();
    // Neither the destructor nor the held client waited for the client's time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST(FakeRegistry, UntrustedHostAndEarlyDestruction) {
    FakeRegistry other({.host = "127.0.0.2"});
    EXPECT_TRUE(other.base_url().starts_with("http://127.0.0.2:"));
    other.on("GET", "/x", Reply::empty(204));
    EXPECT_EQ(fetch({.url = other.base_url() + "/x"}).status, 204);
    for (int i = 0; i < 20; ++i) FakeRegistry quick;  // must never hang
}

TEST(FakeRegistry, Https) {
    ScratchDir dir("tls-");
    const TlsFiles files = make_self_signed_cert(dir.path());
    FakeRegistry reg({.tls = files});
    ASSERT_TRUE(reg.base_url().starts_with("https://127.0.0.1:"));
    reg.on("GET", "/health", Reply::json(200, {{"ok", true}}));
    auto a = fetch({.url = reg.base_url() + "/health", .ca_file = files.cert.string()});
    EXPECT_EQ(a.code, CURLE_OK) << curl_easy_strerror(a.code);
    EXPECT_EQ(a.body, R"({"ok":true})");
    // Without the certificate the client must refuse the server.
    a = fetch({.url = reg.base_url() + "/health", .ca_file = "/dev/null"});
    EXPECT_NE(a.code, CURLE_OK);
}

TEST(Multipart, ParsesPartsExactly) {
    const std::string body =
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"manifest\"\r\n\r\n"
        "{\"a\":1}\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"files\"; filename=\"dir/a \\\"q\\\".bin\"\r\n"
        "Content-Type: application/gzip\r\n\r\n" +
        std::string("\0\r\n--Xy\r\n", 9) + "\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
        "\r\n"
        "--XyZ--\r\n";
    RecordedRequest req;
    req.headers.items = {{"content-type", "multipart/form-data; boundary=XyZ"}};
    req.body = body;
    const auto parts = parse_multipart(req);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "manifest");
    EXPECT_EQ(parts[0].filename, std::nullopt);
    EXPECT_EQ(parts[0].content_type, std::nullopt);
    EXPECT_EQ(parts[0].body, "{\"a\":1}");
    EXPECT_EQ(parts[1].name, "files");
    EXPECT_EQ(parts[1].filename, "dir/a \\\"q\\\".bin");  // as sent
    EXPECT_EQ(parts[1].content_type, "application/gzip");
    EXPECT_EQ(parts[1].body, std::string("\0\r\n--Xy\r\n", 9));
    EXPECT_EQ(parts[2].body, "");

    for (const std::string& bad : {std::string("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx"),
                                  std::string("--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--"),
                                  std::string("junk--XyZ--"), std::string("--XyZ--trailing")})
        EXPECT_THROW(parse_multipart(bad, "XyZ"), std::runtime_error) << bad;
}

TEST(Multipart, ReadsWhatAClientSent) {
    FakeRegistry reg;
    reg.on("POST", "/upload", Reply::json(200, Json::object()));
    CURL* h = curl_easy_init();
    curl_mime* mime = curl_mime_init(h);
    curl_mimepart* p = curl_mime_addpart(mime);
    curl_mime_name(p, "message");
    curl_mime_data(p, "hello", CURL_ZERO_TERMINATED);
    p = curl_mime_addpart(mime);
    curl_mime_name(p, "files");
    curl_mime_filename(p, "src/main.c");
    curl_mime_data(p, "int main;\n", CURL_ZERO_TERMINATED);
    const std::string url = reg.base_url() + "/upload";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    curl_mime_free(mime);
    curl_easy_cleanup(h);

    const auto parts = parse_multipart(reg.requests_to("/upload").at(0));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "message");
    EXPECT_EQ(parts[0].body, "hello");
    EXPECT_EQ(parts[1].filename, "src/main.c");
    EXPECT_EQ(parts[1].body, "int main;\n");
}

// ---- raw server -------------------------------------------------------------------

TEST(RawServer, KeepsTheRequestAsSentAndAnswersByteForByte) {
    RawServer raw("HTTP/1.1 299 Odd\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    ASSERT_TRUE(raw.base_url().starts_with("http://127.0.0.1:"));
    const auto a = fetch({.method = "POST",
                          .url = raw.base_url() + "/x?y=%2F",
                          .body = std::string("b\0dy", 4),
                          .headers = {"X-Empty;"}});
    EXPECT_EQ(a.status, 299);
    EXPECT_EQ(a.body, "abc");
    const std::string request = raw.request();
    EXPECT_TRUE(request.starts_with("POST /x?y=%2F HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nX-Empty:\r\n"), std::string::npos) << request;
    EXPECT_TRUE(request.ends_with(std::string("\r\n\r\nb\0dy", 8))) << request;

    // The default answer: 200 with an empty body.
    RawServer plain;
    EXPECT_EQ(fetch({.url = plain.base_url() + "/"}).status, 200);

    RawServer garbled("no status line\r\n\r\n");
    EXPECT_NE(fetch({.url = garbled.base_url() + "/"}).code, CURLE_OK);
    EXPECT_TRUE(garbled.request().starts_with("GET / HTTP/1.1\r\n"));

    for (int i = 0; i < 20; ++i) RawServer unused;  // destroyed without a client: never hangs
}

TEST(RawServerTiming, HeldConnectionsStallUntilTheServerGoes) {
    const auto start = std::chrono::steady_clock::now();
    RawServer silent("", RawServer::After::hold);
    auto a = fetch({.url = silent.base_url() + "/", .timeout_ms = 300});
    EXPECT_EQ(a.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(silent.request().starts_with("GET / HTTP/1.1\r\n"));

    RawServer stall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst", RawServer::After::hold);
    a = fetch({.url = stall.base_url() + "/", .timeout_ms = 300});
    EXPECT_EQ(a.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(a.body, "first");

    // A client still waiting when the server goes away sees the connection end.
    std::thread late;
    {
        RawServer held("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst", RawServer::After::hold);
        late = std::thread([url = held.base_url()] {
            EXPECT_EQ(fetch({.url = url + "/", .timeout_ms = 20000}).code, CURLE_PARTIAL_FILE);
        });
        EXPECT_FALSE(held.request().empty());
    }
    late.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

// ---- fake programs ----------------------------------------------------------------

TEST(FakePrograms, LogArgumentsAndAnswerAsScripted) {
    FakePrograms fakes;
    fakes.add("gh", {.out = "tok'en\n", .err = "note\n", .exit_code = 4});
    fakes.add("sudo", {.shell = "exec \"$@\""});
    CliRunner cli;
    cli.prepend_path(fakes.dir());
    const auto r = cli.run({"-c", "gh auth token; echo \"status $?\"; gh 'a b' '' \"$(printf 'x\\ny')\"; "
                                  "sudo gh; command -v gh"},
                           {.program = "/bin/sh"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, "tok'en\nstatus 4\ntok'en\ntok'en\n" + (fakes.dir() / "gh").string() + "\n");
    EXPECT_EQ(r.err, "note\nnote\nnote\n");
    EXPECT_EQ(fakes.calls("gh"), (std::vector<std::vector<std::string>>{
                                     {"auth", "token"}, {"a b", "", "x\ny"}, {}}));
    EXPECT_EQ(fakes.calls("sudo"), (std::vector<std::vector<std::string>>{{"gh"}}));
}

}  // namespace
}  // namespace vorl_duvu::test
