#pragma once
// A scripted HTTP(S) registry on a loopback address, for tests that drive
// the program or the registry client.
//
// The server listens on an ephemeral port from construction to destruction,
// on its own threads. A test scripts the routes it needs. Every request,
// matched or not, is recorded as it arrived (method, raw target, headers,
// body bytes, the client's port).
//
// A request that no route matches is answered 404 with an empty body and
// fails the test: the registry reports each one, naming its method and
// target, when it is destroyed or when check_unmatched() is called. A test
// that means the program to meet a route the registry lacks says so with an
// explicit route (`reg.on("GET", "/api/status", Reply::empty(404))`), so a
// request sent to a wrong route never passes as "unavailable"; only a test
// of stray requests themselves calls allow_unmatched().
//
//   vorl_duvu::test::FakeRegistry reg;
//   reg.on("GET", "/api/pages/alice/board", Reply::json(200, {{"slug", "board"}}));
//   reg.on_prefix("PUT", "/api/upload/", Reply::empty(204));
//   reg.on("POST", "/api/slow", Reply::json(200, Json::object()).after(std::chrono::seconds(3)));
//   reg.on("GET", "/api/hang", Reply::never_answer());
//   reg.on("GET", "/api/big", Reply::streamed(200, 1 << 30, [](std::size_t offset, std::size_t max) {
//       return std::string_view(kPattern).substr(offset % 251, max);
//   }));
//   reg.on("GET", "/api/cut", Reply::cut_short(200, "[1,2", 1000));
//   reg.on("GET", "/api/forever", Reply::endless(200, [](std::size_t, std::size_t max) {
//       return std::string_view(kPattern).substr(0, max);
//   }));
//   reg.on("GET", "/api/count", [n = 0](const RecordedRequest& r) mutable {
//       return Reply::json(200, {{"n", ++n}, {"q", r.query}});
//   });
//   runner.set_env("VORL_DUVU_REGISTRY", reg.base_url());
//   ... run the program ...
//   auto posts = reg.requests_to("/api/pages/alice/board");
//   EXPECT_EQ(posts.at(0).target, "/api/pages/alice/board?expand=1");
//   EXPECT_EQ(posts.at(0).header("authorization"), "Bearer t0k");
//
// Paths are matched as sent, percent-encoding untouched and without the query:
// "/api/pages/a%2Fb" only matches a route written that way. When several
// routes match, the one added last wins, so a test can override a default.
// Connections are kept alive for as many requests as a client sends, so
// `remote_port` tells a client's connections apart.
//
// For answers an HTTP server library would not give (malformed status lines,
// raw request bytes), see raw_server.hpp.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vorl_duvu::test {

// Header list with case-insensitive lookup; order is not the wire order.
struct HeaderList {
    std::vector<std::pair<std::string, std::string>> items;

    // The first value under `name` (any case), absent when there is none.
    std::optional<std::string> get(std::string_view name) const;
    // Every value under `name`, for repeated headers.
    std::vector<std::string> all(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
};

struct RecordedRequest {
    std::string method;
    std::string target;  // request target exactly as sent: path and query
    std::string path;    // target before the first "?", not decoded
    std::string query;   // target after the first "?" (empty when there is none)
    HeaderList headers;
    std::string body;    // body bytes (a chunked body already put together)
    int remote_port = 0;  // the client's port: one per connection

    std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
    // The body parsed as JSON; throws vorl_duvu::Error when it is not JSON.
    Json json() const;
};

// Gives the bytes of a streamed body from `offset` on, at most `max` of
// them; the view must stay valid until the next call. An empty piece before
// the announced end drops the connection.
using BodyPiece = std::function<std::string_view(std::size_t offset, std::size_t max)>;

// What a route answers.
struct Reply {
    int status = 200;
    std::string body{};
    std::string content_type{};  // empty: no Content-Type header
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds delay{0};  // waited before answering
    bool never = false;  // hold the request until the registry is destroyed
    BodyPiece stream{};  // when set: the body, made while it is sent, instead of `body`
    std::size_t stream_size = 0;  // the Content-Length announced for `stream`
    bool chunked = false;         // `stream` sent chunked, with no length announced

    // Compact JSON body, Content-Type application/json.
    static Reply json(int status, const Json& body);
    // Raw bytes with a content type.
    static Reply bytes(int status, std::string body,
                       std::string content_type = "application/octet-stream");
    // No body at all.
    static Reply empty(int status = 204);
    // Never answers; the client waits until it gives up or the registry stops
    // (a client still waiting then gets an empty 503).
    static Reply never_answer();
    // A body of `size` bytes made piece by piece while it is sent, so a large
    // download costs the server no memory.
    static Reply streamed(int status, std::size_t size, BodyPiece piece,
                          std::string content_type = "application/octet-stream");
    // A chunked body with no length announced that never ends: `piece` is
    // asked for more for as long as the client reads.
    static Reply endless(int status, BodyPiece piece, std::string content_type = "application/octet-stream");
    // Announces `announced` bytes, sends only `sent` (shorter), then drops the
    // connection: a body cut short.
    static Reply cut_short(int status, std::string sent, std::size_t announced,
                           std::string content_type = "application/json");

    // Adds a response header (chainable).
    Reply& header(std::string name, std::string value);
    // Answers only after `d` (chainable).
    Reply& after(std::chrono::milliseconds d);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A handler that gives the replies one after another, repeating the last.
Handler sequence(std::vector<Reply> replies);

// A self-signed certificate for 127.0.0.1, 127.0.0.2 and localhost, written as
// PEM files into `dir`. The certificate doubles as the CA file for the client
// (SSL_CERT_FILE).
struct TlsFiles {
    std::filesystem::path cert;
    std::filesystem::path key;
};
TlsFiles make_self_signed_cert(const std::filesystem::path& dir);

class FakeRegistry {
public:
    struct Options {
        // Loopback address to bind; "127.0.0.2" makes a second, untrusted host.
        std::string host = "127.0.0.1";
        // Serve HTTPS with these files instead of plain HTTP.
        std::optional<TlsFiles> tls{};
    };

    FakeRegistry();
    explicit FakeRegistry(Options options);
    ~FakeRegistry();  // stops the server, releasing held requests first
    FakeRegistry(const FakeRegistry&) = delete;
    FakeRegistry& operator=(const FakeRegistry&) = delete;

    // "http://127.0.0.1:PORT" (or "https://..."), no trailing slash.
    std::string base_url() const;
    const std::string& host() const;
    int port() const;

    // Routes. `method` is "GET", "POST", ... or "*" for any method.
    void on(std::string method, std::string path, Reply reply);
    void on(std::string method, std::string path, Handler handler);
    void on_prefix(std::string method, std::string prefix, Reply reply);
    void on_prefix(std::string method, std::string prefix, Handler handler);
    // `pattern` (RE2) must match the whole path.
    void on_regex(std::string method, std::string pattern, Reply reply);
    void on_regex(std::string method, std::string pattern, Handler handler);

    // Requests no route matches are expected (a test of such requests
    // themselves): they are answered 404 and no longer fail the test.
    void allow_unmatched(bool allowed = true);
    // Reports every unmatched request so far as a test failure (unless
    // allowed), then forgets them. The destructor does the same.
    void check_unmatched();
    // The requests no route matched, in arrival order.
    std::vector<RecordedRequest> unmatched_requests() const;

    // Recorded requests in arrival order (unmatched ones included).
    std::vector<RecordedRequest> requests() const;
    // Those whose path equals `path` exactly.
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    std::size_t request_count() const;
    void clear_requests();  // the unmatched ones stay until checked
    // Waits until at least `n` requests were recorded; false on timeout.
    // For requests a program sends from a background thread just before exit.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One part of a multipart/form-data body.
struct MultipartPart {
    std::string name;                     // name="..." as sent, not unescaped
    std::optional<std::string> filename;  // filename="..." as sent, not unescaped
    std::optional<std::string> content_type;
    HeaderList headers;  // every part header, Content-Disposition included
    std::string body;
};

// Splits a multipart/form-data body at the boundary named in the request's
// Content-Type. Strict: a malformed body (missing boundary line, no closing
// delimiter, a part without Content-Disposition name) throws
// std::runtime_error, so an encoding fault fails the test.
//
//   auto parts = parse_multipart(reg.requests_to("/api/packages/x/publish").at(0));
//   EXPECT_EQ(parts.at(1).filename, "x-1.0.0.tgz");
std::vector<MultipartPart> parse_multipart(const RecordedRequest& request);
std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary);

}  // namespace vorl_duvu::test
