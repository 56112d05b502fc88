// The registry client against the fake registry and raw servers on loopback ports.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sys/resource.h>
#include <thread>

#include <fmt/format.h>

#include "client/client.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/temporary.hpp"
#include "hints/error_map.hpp"
#include "support/client_fixtures.hpp"
#include "support/fake_registry.hpp"
#include "support/raw_server.hpp"

namespace vorl_duvu::client {
namespace {

namespace stdfs = std::filesystem;

// Every test gets its own isolated environment and its own fake registry, so request counts and
// indexes start from zero in each test. Clients are built inside the tests, usually after the
// routes they need are registered.
class ClientHttp : public ::testing::Test {
protected:
    // Sets just the two fields the tests vary and leaves the rest of the config at its defaults.
    // Pass std::nullopt for a client without a token; the default "tok" is what shows up later as
    // "Bearer tok".
    DuvuClient client_for(const std::string& base, std::optional<std::string> token = "tok") {
        config::Config cfg;
        cfg.registry_url = base;
        cfg.api_token = std::move(token);
        return DuvuClient::from_config(cfg);
    }

    test::IsolatedClientEnv iso;
    // Refers into iso, so iso must stay declared above it: members are constructed in declaration
    // order.
    const core::fs::TempDir& home = iso.home;
    test::FakeRegistry reg;
};

TEST_F(ClientHttp, JsonRequestCarriesHeadersAndCompactBody) {
    reg.on("POST", "/api/pages", test::Reply::json(201, {{"ok", true}}));
    // The extra slash on the base must not survive joining: the target checked below is
    // "/api/pages", not "//api/pages".
    DuvuClient c = client_for(reg.base_url() + "/");
    Json body = Json::object();
    // The keys go in as z, then a, against alphabetical order. The expected body keeps z first, so
    // a Json type that sorts its keys would fail here.
    body["z"] = 1;
    body["a"] = "é";
    Response r = c.post_raw("/api/pages", body);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, Json({{"ok", true}}));

    auto reqs = reg.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/pages");
    EXPECT_EQ(reqs[0].body, "{\"z\":1,\"a\":\"é\"}");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].header("R-Erev-Irozodor"), "linux-x64");
    EXPECT_EQ(reqs[0].header("User-Agent"), "zuvu-zuzi-cli/1.7.35");
    // libcurl can add "Expect: 100-continue" to uploads on its own, so its absence has to be
    // checked and not assumed.
    EXPECT_EQ(reqs[0].header("Expect"), std::nullopt);
}

TEST_F(ClientHttp, AnswerBodiesAndStatusErrors) {
    reg.on("GET", "/empty", test::Reply::empty(204));
    reg.on("GET", "/html", test::Reply::bytes(502, "<html>Bad Gateway</html>", "text/html"));
    reg.on("PUT", "/p", test::Reply::json(400, {{"error", "slug taken"}, {"code", "X"}}));
    // One million nested arrays are well-formed JSON but extremely deep. The client is expected to
    // hand the text back under "raw" with the status intact, and neither crash nor throw.
    reg.on("GET", "/deep",
           test::Reply::bytes(200, std::string(1000000, '[') + std::string(1000000, ']'), "application/json"));
    DuvuClient c = client_for(reg.base_url());

    Response empty = c.send_raw("GET", "/empty");
    EXPECT_EQ(empty.status, 204);
    // An empty answer has no JSON to return, so the client makes up an object holding the status.
    // get() returns the same object, as 204 counts as success.
    EXPECT_EQ(empty.body, Json({{"status", 204}}));
    EXPECT_EQ(c.get("/empty"), Json({{"status", 204}}));

    // send_raw reports an HTTP error status as an ordinary Response, while get and put below turn
    // the same kind of answer into an Error. A body that is not JSON is wrapped under "raw".
    Response html = c.send_raw("GET", "/html");
    EXPECT_EQ(html.status, 502);
    EXPECT_EQ(html.body, Json({{"raw", "<html>Bad Gateway</html>"}}));
    try {
        c.get("/html");
        ADD_FAILURE();
    } catch (const Error& e) {
        // The body has no "error" field, so the message falls back to the whole body as compact
        // JSON, here the "raw" wrapper.
        EXPECT_EQ(std::string(e.what()), R"(GET /html returned 502: {"raw":"<html>Bad Gateway</html>"})");
    }
    try {
        c.put("/p", Json::object());
        ADD_FAILURE();
    } catch (const Error& e) {
        // With an "error" string in the body, that text alone follows the status; the "code" field
        // is not shown.
        EXPECT_EQ(std::string(e.what()), "PUT /p returned 400: slug taken");
    }
    Response deep = c.send_raw("GET", "/deep");
    EXPECT_EQ(deep.status, 200);
    EXPECT_TRUE(deep.body.contains("raw"));
}

TEST_F(ClientHttp, RawMethodsBytesAndUploads) {
    reg.on("PATCH", "/m", test::Reply::json(200, Json::object()));
    // The length is given because the data starts with a zero byte: built from the bare literal,
    // the string would be empty.
    reg.on("GET", "/bin", test::Reply::bytes(404, std::string("\x00\xff\x01", 3)));
    reg.on("PUT", "/bytes", test::Reply::empty(200));
    reg.on("PUT", "/presigned", test::Reply::bytes(200, "stored", "text/plain"));
    reg.on("DELETE", "/gone", test::Reply::empty(404));
    DuvuClient c = client_for(reg.base_url());

    // The method is passed in lower case and must reach the server as "PATCH"; the same holds for
    // "delete" below.
    EXPECT_EQ(c.request_raw("patch", "/m", Json({{"x", 1}})).status, 200);
    EXPECT_EQ(c.request_raw("delete", "/gone").status, 404);
    BytesResponse bin = c.get_bytes("/bin");
    EXPECT_EQ(bin.status, 404);
    EXPECT_EQ(bin.bytes, std::string("\x00\xff\x01", 3));
    Response put = c.put_bytes("/bytes", std::string("\x00\x01", 2));
    EXPECT_EQ(put.body, Json({{"status", 200}}));
    // put_presigned takes a full URL instead of a path, and its query string must arrive
    // unchanged.
    TextResponse pre = c.put_presigned(reg.base_url() + "/presigned?sig=abc", "video/mp4", "VIDEO");
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.text, "stored");

    // The indexes below follow the order of the calls above, so adding or moving a call means
    // renumbering these checks.
    auto reqs = reg.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].method, "PATCH");
    EXPECT_EQ(reqs[0].body, R"({"x":1})");
    EXPECT_EQ(reqs[1].method, "DELETE");
    EXPECT_EQ(reqs[2].header("Content-Type"), std::nullopt);
    EXPECT_EQ(reqs[2].header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[3].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(reqs[3].body, std::string("\x00\x01", 2));
    EXPECT_EQ(reqs[4].target, "/presigned?sig=abc");
    EXPECT_EQ(reqs[4].header("Content-Type"), "video/mp4");
    // The upload goes to the registry's own host and still carries neither the token nor the
    // platform header. What decides is the operation, not the host.
    EXPECT_EQ(reqs[4].header("Authorization"), std::nullopt);
    EXPECT_EQ(reqs[4].header("R-Erev-Irozodor"), std::nullopt);
    EXPECT_EQ(reqs[4].body, "VIDEO");
}

TEST_F(ClientHttp, PresignedUploadSendsAnEmptyContentTypeAsGiven) {
    // An HTTP server library would hide an empty header value.
    test::RawServer raw;
    // The client's registry is reg, but the upload goes to the raw server, since put_presigned
    // uses the URL it is given.
    DuvuClient c = client_for(reg.base_url());
    EXPECT_EQ(c.put_presigned(raw.base_url() + "/u", "", "V").status, 200);
    const std::string request = raw.request();
    // Adding 2 keeps the line break that ends the last header, so the search below also matches
    // when Content-Type comes last.
    const std::string head = request.substr(0, request.find("\r\n\r\n") + 2);
    // libcurl drops a custom header written as a name and colon with no value, so an empty one
    // needs its special form. The leading line break in the pattern ties the match to the start of
    // a line.
    EXPECT_NE(head.find("\r\nContent-Type:\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
}

TEST_F(ClientHttp, MultipartArrivesAsForm) {
    reg.on("POST", "/up", test::Reply::json(200, {{"url", "u"}}));
    DuvuClient c = client_for(reg.base_url());
    MultipartForm form;
    // 3 MiB plus 17 bytes, 3145745 in all, is no whole number of usual buffer sizes, so a lost
    // final piece would make the comparison below fail.
    std::string big(3 * 1024 * 1024 + 17, 'x');
    form.text("message", "commit")
        .file("files", "a/b \"q\".txt", big)
        .file("file", "p.png", "PNG", "image/png");
    Response r = c.post_multipart("/up", form);
    EXPECT_EQ(r.body, Json({{"url", "u"}}));

    auto reqs = reg.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_TRUE(reqs[0].header("Content-Type")->starts_with("multipart/form-data; boundary="));
    auto parts = test::parse_multipart(reqs[0]);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "message");
    EXPECT_EQ(parts[0].filename, std::nullopt);
    EXPECT_EQ(parts[0].body, "commit");
    EXPECT_EQ(parts[1].name, "files");
    // Quotes would end the quoted filename early, so they arrive as %22, while the slash and the
    // space pass through unchanged.
    EXPECT_EQ(parts[1].filename, "a/b %22q%22.txt");
    // No type was given for this file, and none may be made up from its .txt ending.
    EXPECT_EQ(parts[1].content_type, std::nullopt);
    EXPECT_EQ(parts[1].body, big);
    EXPECT_EQ(parts[2].content_type, "image/png");
    EXPECT_EQ(parts[2].body, "PNG");
}

// On Linux ru_maxrss is the peak resident size in KiB, and it never falls. The difference between
// two readings is therefore how far the peak rose in between, not the memory in use now.
long max_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(ClientHttp, DownloadStreamsLargeBodyIntoFile) {
    // The body is made of one repeated 251-byte cycle, served from a fixed
    // buffer so that the server side allocates nothing per chunk.
    constexpr std::size_t kSize = 96 * 1024 * 1024 + 5;
    // Being static, the pattern can be used by the capture-free callback below. It holds 512 whole
    // cycles, 128512 bytes, where byte i is i % 251.
    static const std::string pattern = [] {
        std::string p(251 * 512, '\0');
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i % 251);
        return p;
    }();
    reg.on("GET", "/big", test::Reply::streamed(200, kSize, [](std::size_t offset, std::size_t max) {
                              // Starting at offset % 251 keeps the cycle in step wherever a chunk
                              // begins: at offset 1000 the view starts at 247, the value byte 1000
                              // must have. The view may be shorter than max, but it always has at
                              // least 128262 bytes to draw on.
                              return std::string_view(pattern).substr(offset % 251, max);
                          }).header("Content-Disposition", "attachment; filename=\"big.tgz\""));
    reg.on("GET", "/odd",
           test::Reply::empty(200).header("Content-Disposition", "attachment; filename=\"caf\xc3\xa9\""));
    reg.on("GET", "/twice",
           test::Reply::bytes(200, "x")
               .header("Content-Disposition", "attachment; filename=\"caf\xc3\xa9\"")
               .header("Content-Disposition", "attachment; filename=\"cafe\""));
    reg.on("GET", "/missing", test::Reply::bytes(404, R"({"error": "no such asset"})", "application/json"));
    DuvuClient c = client_for(reg.base_url());

    // Read after the routes and the client are set up, so their memory is already part of the
    // baseline.
    long rss_before = max_rss_kib();
    stdfs::path target = home.path() / "big.bin";
    StreamOutcome out = c.download_stream("/big", target);
    ASSERT_TRUE(out.saved());
    EXPECT_EQ(out.saved()->bytes, kSize);
    EXPECT_EQ(out.saved()->content_disposition, "attachment; filename=\"big.tgz\"");
    // Memory stays far below the body's size: it went to the file piece by piece.
    EXPECT_LT(max_rss_kib() - rss_before, 32 * 1024);
    ASSERT_EQ(stdfs::file_size(target), kSize);
    std::ifstream in(target, std::ios::binary);
    bool same = true;
    // Samples 101 places instead of reading the whole file. The step is 19 modulo 251, so the
    // expected values run 0, 19, 38 and so on without repeating, and shifted data would show. At
    // the end of the file get() returns -1, which matches no expected value.
    for (std::size_t i = 0; i < kSize && same; i += 1000003) {
        in.seekg(static_cast<std::streamoff>(i));
        same = in.get() == static_cast<int>(i % 251);
    }
    EXPECT_TRUE(same);

    // An empty 2xx body still creates (replaces) the file; a header with
    // bytes outside visible ASCII is left out.
    StreamOutcome odd = c.download_stream("/odd", target);
    ASSERT_TRUE(odd.saved());
    EXPECT_EQ(odd.saved()->bytes, 0u);
    EXPECT_EQ(odd.saved()->content_disposition, std::nullopt);
    // The target held the big download until now, so a size of zero also proves that the old
    // content was cut away.
    EXPECT_EQ(stdfs::file_size(target), 0u);

    // Only the first Content-Disposition counts, usable or not.
    StreamOutcome twice = c.download_stream("/twice", target);
    ASSERT_TRUE(twice.saved());
    EXPECT_EQ(twice.saved()->content_disposition, std::nullopt);

    // A fresh path is needed here, because target already exists and could not show that a failed
    // download creates nothing.
    stdfs::path none = home.path() / "none.bin";
    StreamOutcome miss = c.download_stream("/missing", none);
    ASSERT_TRUE(miss.failure());
    EXPECT_EQ(miss.failure()->status, 404);
    EXPECT_EQ(miss.failure()->body, Json({{"error", "no such asset"}}));
    EXPECT_FALSE(stdfs::exists(none));

    try {
        c.download_stream("/big", home.path() / "no-dir" / "x");
        ADD_FAILURE();
    } catch (const Error& e) {
        // The front of the chain is the outermost context, here the step that failed, while
        // message() holds the system's reason on its own.
        EXPECT_EQ(e.chain().front(), "creating " + (home.path() / "no-dir" / "x").string());
        EXPECT_EQ(e.message(), "No such file or directory");
    }
}

TEST_F(ClientHttp, RedirectToAnotherOriginDropsToken) {
    // Both hosts are trusted; the token still stays with the origin it was
    // meant for.
    test::FakeRegistry other;
    other.on("GET", "/landing", test::Reply::json(200, Json::object()));
    // An origin is scheme, host and port together, so the second registry's own port already makes
    // it a different one.
    std::string other_url = "http://localhost:" + std::to_string(other.port());
    reg.on("GET", "/away", test::Reply::empty(302).header("Location", other_url + "/landing"));
    reg.on("GET", "/here", test::Reply::empty(302).header("Location", "/home"));
    reg.on("GET", "/home", test::Reply::json(200, Json::array({1})));
    DuvuClient c = client_for(reg.base_url());

    EXPECT_EQ(c.get("/away"), Json::object());
    auto landed = other.requests();
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].header("Authorization"), std::nullopt);

    EXPECT_EQ(c.get("/here"), Json::parse("[1]"));
    auto reqs = reg.requests();
    // Three requests reached this registry: /away, /here and the redirected /home. The last stayed
    // on the same origin and so keeps its token.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].target, "/home");
    EXPECT_EQ(reqs[2].header("Authorization"), "Bearer tok");
}

TEST_F(ClientHttp, UntrustedHostGetsNoAuthorization) {
    test::FakeRegistry untrusted(test::FakeRegistry::Options{.host = "127.0.0.2"});
    untrusted.on("GET", "/x", test::Reply::json(200, Json::object()));
    ::testing::internal::CaptureStderr();
    // The warning is printed while the client is being built, so the capture has to surround this
    // call.
    DuvuClient c = client_for(untrusted.base_url());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("warning: registry host '127.0.0.2' is not a trusted Vorl host"), std::string::npos);
    c.get("/x");
    auto reqs = untrusted.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
    // An untrusted host loses the token only; the platform header is still sent.
    EXPECT_EQ(reqs[0].header("R-Erev-Irozodor"), "linux-x64");
}

// The codes the transport hints find in an error's whole chain.
std::vector<std::string> network_hint_codes(const Error& e) {
    // Collects one code per hint, in order and with duplicates kept, so comparing with {"NETWORK"}
    // also fails when an extra hint turns up.
    std::vector<std::string> codes;
    for (const auto& h : hints::error_map::from_error(e.what(), e.transport_text())) codes.push_back(h.code);
    return codes;
}

TEST_F(ClientHttp, NameThatDoesNotResolveReadsAsNetworkFailure) {
    // The .invalid domain never resolves.
    std::string base = "http://zuvu-zuzi-no-such-host.invalid:9";
    DuvuClient c = client_for(base, std::nullopt);
    try {
        c.send_raw("GET", "/x");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "GET " + base + "/x");
        EXPECT_NE(std::string(e.what()).find("zuvu-zuzi-no-such-host.invalid"), std::string::npos) << e.what();
        EXPECT_EQ(network_hint_codes(e), std::vector<std::string>{"NETWORK"}) << e.what();
    }
}

// Measures a time limit: runs alone (see the Timing suites in CMakeLists.txt).
class ClientHttpTiming : public ClientHttp {};

TEST_F(ClientHttpTiming, TimeOutReadsAsNetworkFailure) {
    // The answer comes after 800 ms against a limit of 100 ms, which leaves a wide margin for the
    // client to give up first.
    reg.on("GET", "/slow", test::Reply::json(200, Json::object()).after(std::chrono::milliseconds(800)));
    DuvuClient c = client_for(reg.base_url());
    c.set_timeout(std::chrono::milliseconds(100));
    try {
        c.send_raw("GET", "/slow");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "GET " + reg.base_url() + "/slow");
        EXPECT_EQ(network_hint_codes(e), std::vector<std::string>{"NETWORK"}) << e.what();
    }
}

TEST_F(ClientHttp, TransportFailuresCarryLibcurlWordsAndContext) {
    // A port that was just released: nothing listens there.
    std::string base = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    DuvuClient c = client_for(base);
    try {
        c.send_raw("GET", "/x");
        ADD_FAILURE();
    } catch (const Error& e) {
        // The words the transport hints look for: libcurl's summary, its
        // detail and the system's reason.
        ASSERT_EQ(e.chain().size(), 3u) << e.what();
        // The chain runs from the outermost context inwards. The system's reason is not one of its
        // three entries and is read through message().
        EXPECT_EQ(e.chain()[0], "GET " + base + "/x");
        EXPECT_EQ(e.chain()[1], "Couldn't connect to server");
        EXPECT_TRUE(e.chain()[2].starts_with("Failed to connect to 127.0.0.1 port")) << e.what();
        EXPECT_EQ(e.message(), "Connection refused");
        EXPECT_EQ(network_hint_codes(e), std::vector<std::string>{"NETWORK"});
    }
    try {
        c.put_presigned(base + "/u", "text/plain", "x");
        ADD_FAILURE();
    } catch (const Error& e) {
        // The context does not name the URL, unlike the other operations: a presigned URL carries
        // its signature in the query.
        EXPECT_EQ(e.chain().front(), "PUT to presigned upload URL failed to send");
    }
    try {
        c.download_stream("/x", home.path() / "f");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "GET " + base + "/x");
    }
    EXPECT_FALSE(stdfs::exists(home.path() / "f"));
}

TEST_F(ClientHttp, BodyCutShortIsAReadFailure) {
    // The wildcard method lets one route serve both the GETs and the presigned PUT below.
    reg.on("*", "/cut", test::Reply::cut_short(200, "[1,2,3", 1000));
    DuvuClient c = client_for(reg.base_url());
    const std::string url = reg.base_url();
    try {
        c.send_raw("GET", "/cut");
        ADD_FAILURE();
    } catch (const Error& e) {
        // The status had already arrived, so the context speaks of reading the answer and not of
        // sending the request. Each operation has its own wording for this.
        EXPECT_EQ(e.chain().front(), "reading response from " + url + "/cut");
    }
    try {
        c.get_bytes("/cut");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "reading bytes from " + url + "/cut");
    }
    try {
        c.download_stream("/cut", home.path() / "part");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "streaming " + url + "/cut");
    }
    // A presigned upload is the exception: its status is kept, and a body that cannot be read
    // counts as empty. The partial "[1,2,3" is dropped, not returned.
    TextResponse pre = c.put_presigned(url + "/cut", "a/b", "x");
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.text, "");
}

TEST_F(ClientHttp, CopiesShareConnectionsAcrossThreads) {
    reg.on_regex("GET", R"(/n/\d+)", [](const test::RecordedRequest& r) {
        // Echoes the number from the path: "/n/42" gives {"n": 42}. The doubled braces are fmt's
        // escape for literal ones.
        return test::Reply::bytes(200, fmt::format("{{\"n\": {}}}", r.path.substr(3)), "application/json");
    });
    DuvuClient c = client_for(reg.base_url());

    // Sequential requests through copies reuse one connection.
    for (int i = 0; i < 4; ++i) {
        // Each copy dies at the end of its pass, so the connection must belong to something the
        // copies share with c.
        DuvuClient copy = c;
        EXPECT_EQ(copy.get(fmt::format("/n/{}", i)), Json({{"n", i}}));
    }
    auto seq = reg.requests();
    ASSERT_EQ(seq.size(), 4u);
    std::set<int> ports;
    // The remote port is the client's end of the connection, so the number of distinct ports
    // stands for the number of connections opened.
    for (const auto& r : seq) ports.insert(r.remote_port);
    EXPECT_EQ(ports.size(), 1u);

    // Five at a time from threads, each with its own copy.
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 5; ++t) {
        threads.emplace_back([c, t, &ok] {
            for (int i = 0; i < 20; ++i) {
                // Each thread has its own hundred, up to 419 for the last, so an answer delivered
                // to the wrong thread would not match.
                int n = t * 100 + i;
                if (c.get(fmt::format("/n/{}", n)) == Json({{"n", n}})) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 100);
    auto all = reg.requests();
    // The 4 sequential requests plus 5 threads with 20 each.
    EXPECT_EQ(all.size(), 104u);
    ports.clear();
    for (const auto& r : all) ports.insert(r.remote_port);
    // The bound is loose because scheduling decides how many connections open; without reuse there
    // would be about one for each of the 104 requests.
    EXPECT_LT(ports.size(), 20u);
}

TEST_F(ClientHttp, ConnectionsOpenedByThreadsServeEveryLaterRequest) {
    // Each pooled handle keeps its own connection. After five threads have
    // opened theirs, a lone thread's requests of every kind the commands
    // send go over one of them, and a second round of threads opens none.
    reg.on_regex("GET", R"(/n/\d+)", [](const test::RecordedRequest&) {
        // Holds each request open a little so that the threads overlap. Answered at once, they
        // could take turns on a single connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return test::Reply::json(200, Json::object());
    });
    reg.on("GET", "/bytes", test::Reply::bytes(200, "abc"));
    reg.on("POST", "/up", test::Reply::json(200, Json::object()));
    reg.on("PUT", "/put", test::Reply::json(200, Json::object()));
    DuvuClient c = client_for(reg.base_url());
    auto round_of_threads = [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 5; ++t)
            threads.emplace_back([c, t] {
                for (int i = 0; i < 10; ++i) c.get(fmt::format("/n/{}", t * 100 + i));
            });
        for (auto& t : threads) t.join();
    };
    // Gives the distinct client ports of the requests from index first onwards, which lets one
    // phase of the test be looked at alone.
    auto ports_from = [&](std::size_t first) {
        std::set<int> ports;
        const auto all = reg.requests();
        for (std::size_t i = first; i < all.size(); ++i) ports.insert(all[i].remote_port);
        return ports;
    };

    round_of_threads();
    const std::set<int> opened = ports_from(0);
    EXPECT_LE(opened.size(), 5u);

    // The first round has been joined by now, so this is 50 and the lone thread's requests start
    // at that index.
    const std::size_t lone_from = reg.requests().size();
    MultipartForm form;
    form.text("message", "m").file("files", "a.txt", "A");
    // The second pass also puts a plain get after a streamed download, so a handle must be
    // reusable after every kind of request.
    for (int i = 0; i < 2; ++i) {
        c.get("/n/1");
        EXPECT_EQ(c.get_bytes("/bytes").bytes, "abc");
        c.post_multipart("/up", form);
        c.put_bytes("/put", "body");
        c.download_stream("/bytes", home.path() / "streamed");
    }
    const std::set<int> lone = ports_from(lone_from);
    // Must be an ASSERT, since the next line dereferences the first element.
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_TRUE(opened.contains(*lone.begin()));

    round_of_threads();
    // Looks at all requests from the start, so equality means that neither the lone thread nor the
    // second round added a connection.
    EXPECT_EQ(ports_from(0), opened);
}

}  // namespace
}  // namespace vorl_duvu::client
