#pragma once
// The registry client: base URL, the token (only for a trusted registry host)
// and a pool of libcurl handles that keep their connections open. Copies
// share the pool and may be used from several threads at once, one request
// at a time per thread.
//
// Request paths start with "/" and are appended to the base URL unchanged;
// callers percent-encode path parts and build query strings. The token is
// attached only when the request's URL has the base URL's scheme, host and
// port. Non-2xx answers come back with status and body; only `send`, `get`
// and `put` turn them into errors.
//
// Transport failures throw Error, marked as such: message and inner context
// are libcurl's own texts (e.g. "Couldn't connect to server"), the outermost
// context the operation's ("GET https://host/x", "reading response from ...";
// the URL shown without a user or password). Connecting may take at most
// 30 s, and a transfer in which no byte moved for 120 s fails; one that
// progresses has no limit. An answer held in memory may take at most
// 256 MiB (a longer one fails the request); a streamed download is not
// bounded. A request with a body is never sent on to another origin: such a
// redirect fails, naming its target. A request
// ended by its copy's stop token throws "request cancelled" under the same
// outermost context, whatever the operation does with other read failures.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/multipart.hpp"
#include "core/json.hpp"

namespace vorl_duvu::config {
struct Config;
}

namespace vorl_duvu::client {

namespace detail {
struct Exchange;
struct Answer;
}  // namespace detail

inline constexpr std::string_view kUserAgent = "zuvu-zuzi-cli/" ZUVU_VERSION;
inline constexpr std::string_view kPlatformHeader = "R-Erev-Irozodor";
inline constexpr std::string_view kPlatform = "linux-x64";

// Hosts of the registry operator. The public domain and its subdomains, and
// every subdomain of the internal domain, are trusted with the token.
inline constexpr std::string_view kPublicDomain = "vorl.dev";
inline constexpr std::string_view kInternalDomain = "vorl.internal";
// The retired mirror, refused when a client is built.
inline constexpr std::string_view kRetiredMirrorHost = "registry-mirror-eu.vorlcloud.net";

// Ordered header name/value pairs.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Status and body under the body rules: empty -> {"status": N}, JSON -> the
// value, anything else -> {"raw": text} (invalid UTF-8 replaced).
struct Response {
    std::uint16_t status = 0;
    Json body;
};

struct BytesResponse {
    std::uint16_t status = 0;
    std::string bytes;
};

struct TextResponse {
    std::uint16_t status = 0;
    std::string text;
};

struct StreamOutcome {
    struct Saved {
        std::uint64_t bytes = 0;
        // Content-Disposition when present and made of visible ASCII and tabs.
        std::optional<std::string> content_disposition;
    };
    struct HttpFailure {
        std::uint16_t status = 0;
        Json body;
    };
    std::variant<Saved, HttpFailure> value;

    const Saved* saved() const { return std::get_if<Saved>(&value); }
    const HttpFailure* failure() const { return std::get_if<HttpFailure>(&value); }
};

// Sees each piece of a streamed body right after it was written to the file,
// in order (to hash a download while it arrives). It may throw: the transfer
// stops and the exception comes out of `download_stream` unchanged.
using PieceObserver = std::function<void(std::string_view piece)>;

class DuvuClient {
public:
    // Builds the client for the configuration's registry. Throws Error for the
    // retired mirror ("'{host}' is a DEAD registry mirror: ...") and "Failed
    // to build HTTP client". Prints the untrusted-host warning on stderr when
    // the host is not trusted and a token would have been found.
    static DuvuClient from_config(const config::Config& cfg);

    // Method, base URL + path, JSON headers, the body as compact JSON. No
    // status check.
    Response send_raw(std::string_view method, std::string_view path,
                      const std::optional<Json>& body = std::nullopt) const;
    // `send_raw`; a non-2xx status throws "{method} {path} returned {status}: {message}".
    Json send(std::string_view method, std::string_view path,
              const std::optional<Json>& body = std::nullopt) const;
    Json get(std::string_view path) const;
    Json put(std::string_view path, const Json& body) const;
    Response post_raw(std::string_view path, const Json& body) const;
    // Any method token, upper-cased; "invalid HTTP method" otherwise.
    Response request_raw(std::string_view method, std::string_view path,
                         const std::optional<Json>& body = std::nullopt) const;

    // GET with the auth headers; the raw body bytes. No status check.
    BytesResponse get_bytes(std::string_view path) const;
    // POST of the form with the auth headers. No status check.
    Response post_multipart(std::string_view path, const MultipartForm& form) const;
    // PUT of raw bytes (application/octet-stream) with the auth headers.
    Response put_bytes(std::string_view path, std::string_view bytes) const;
    // PUT to a presigned storage URL: only Content-Type, never the token or
    // the platform header. A body that cannot be read is the empty text.
    TextResponse put_presigned(std::string_view url, std::string_view content_type,
                               std::string_view bytes) const;
    // GET with the auth headers; a 2xx body is streamed into `target`
    // (created or emptied; a symbolic link there is refused, never written
    // through) piece by piece, each piece then shown to
    // `observer` when one is given; the body is never held whole in memory.
    // Anything else is returned as HttpFailure and the target is not touched.
    //
    // A failure after the target was created (the body stream breaks, a
    // write fails, the observer throws, the request is cancelled) leaves the
    // partly written file in place. Callers that must not leave a partial
    // file under the final name stream into a temporary sibling with
    // `download_into` and rename it into place once the download is
    // complete and checked.
    StreamOutcome download_stream(std::string_view path, const std::filesystem::path& target,
                                  const PieceObserver& observer = {}) const;
    // The same into the open file `fd`, from its offset on; nothing is
    // opened by name, so the bytes reach the very file the caller created
    // (a temporary file it made exclusively), whatever happens to its name
    // meanwhile. The descriptor stays open and the caller's; a write that
    // fails throws the system's text alone. A non-2xx answer writes nothing.
    StreamOutcome download_into(std::string_view path, int fd, const PieceObserver& observer = {}) const;

    // The JSON header set: Content-Type, Authorization (when a token is held
    // and usable), R-Erev-Irozodor.
    HeaderList headers() const;
    // Authorization (as above) and R-Erev-Irozodor.
    HeaderList auth_headers() const;

    // A time limit for every later request made through this copy, from the
    // start of the request until its answer has been read; zero (the default)
    // means none. Running out is a transport failure.
    void set_timeout(std::chrono::milliseconds limit) { timeout_ = limit; }
    // Ties every later request made through this copy to `stop`: a stop
    // request ends a transfer in flight at once, and a request made after it
    // is never sent. Copies made for worker threads take their own token;
    // the default token never stops.
    void set_stop_token(std::stop_token stop) { stop_ = std::move(stop); }

    const std::string& base_url() const { return base_url_; }
    bool has_token() const { return token_.has_value(); }
    const std::optional<std::string>& token() const { return token_; }

    struct Shared;  // idle handles and their caches, shared by copies

private:
    DuvuClient(std::string base_url, std::optional<std::string> token, bool insecure);

    // The one transfer routine behind every operation above: sends the
    // exchange with this copy's time limit and stop token, and names its
    // failures with the exchange's context lines.
    detail::Answer exchange(detail::Exchange& x) const;
    // GET with the auth headers; each piece of a 2xx body goes to `write`,
    // then to `observer`.
    StreamOutcome stream(std::string_view path, const PieceObserver& write, const PieceObserver& observer) const;

    std::string base_url_;
    std::optional<std::string> token_;
    std::shared_ptr<Shared> shared_;
    std::chrono::milliseconds timeout_{0};
    std::stop_token stop_;
};

// Pure rules, exposed for tests.

// Host of a URL as written (IPv6 in brackets), lower-cased; empty when the
// URL does not parse or has none.
std::string url_host(std::string_view url);
// localhost, 127.0.0.1 or [::1] (`host` as `url_host` gives it).
bool is_loopback_host(std::string_view host);
// Whether `host` (lower-cased) may receive the token, given the extra list
// from VORL_DUVU_TRUSTED_REGISTRY_HOSTS / VORLPKG_TRUSTED_REGISTRY_HOSTS.
bool is_trusted_host(std::string_view host);
// Whether `url` has the same scheme, host and port as `base` (default ports
// filled in).
bool same_origin(std::string_view base, std::string_view url);
// Throws Error when the path would leave the registry or squash a route:
// not starting with "/", or a "." / ".." segment in its path part.
void check_request_path(std::string_view path);
// The body rules for a read body.
Json body_from_bytes(std::uint16_t status, std::string_view bytes);
// An absolute http or https URL with a host.
bool is_web_url(std::string_view url);

}  // namespace vorl_duvu::client
