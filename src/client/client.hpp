#pragma once
// The registry client: base URL, the token (only for a trusted registry host)
// and a libcurl connection cache. Copies share the cache and may be used from
// several threads at once.
//
// Request paths start with "/" and are appended to the base URL unchanged;
// callers percent-encode path parts and build query strings. The token is
// attached only when the request's URL has the base URL's scheme, host and
// port. Non-2xx answers come back with status and body; only `send`, `get`
// and `put` turn them into errors.
//
// Transport failures throw Error: message and inner context are libcurl's
// own texts (e.g. "Couldn't connect to server"), the outermost context the
// operation's ("GET https://host/x", "reading response from ...").

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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
    // (created or replaced), anything else is returned as HttpFailure and the
    // target is not touched.
    StreamOutcome download_stream(std::string_view path, const std::filesystem::path& target) const;

    // The JSON header set: Content-Type, Authorization (when a token is held
    // and usable), R-Erev-Irozodor.
    HeaderList headers() const;
    // Authorization (as above) and R-Erev-Irozodor.
    HeaderList auth_headers() const;

    const std::string& base_url() const { return base_url_; }
    bool has_token() const { return token_.has_value(); }
    const std::optional<std::string>& token() const { return token_; }

    struct Shared;  // connection cache and idle handles, shared by copies

private:
    DuvuClient(std::string base_url, std::optional<std::string> token, bool insecure);

    std::string base_url_;
    std::optional<std::string> token_;
    std::shared_ptr<Shared> shared_;
};

// Pure rules, exposed for tests.

// Host of a URL as written (IPv6 in brackets), lower-cased; empty when the
// URL does not parse or has none.
std::string url_host(std::string_view url);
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

}  // namespace vorl_duvu::client
