/*
 * Splits URLs into scheme, host and port with libcurl's URL parser and decides from those parts
 * whether two URLs share an origin, whether a URL is http(s), and whether a host is trusted. The
 * URL checks all go through parse_url, so they treat an unparsable URL the same way: no host, no
 * match, not a web URL. Host checks compare against lower-case text, so pass them a host as
 * url_host returns it. check_request_path is separate: it vets a path before it is joined to a
 * base URL, and throws instead of returning a verdict.
 */
#include "client/url.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "client/client.hpp"
#include "client/curl_api.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace vorl_duvu::client {

namespace text = core::text;

namespace detail {

std::optional<UrlParts> parse_url(std::string_view url) {
    const CurlApi& api = curl();
    CURLU* u = api.url();
    if (u == nullptr) return std::nullopt;
    std::optional<UrlParts> out;
    std::string s(url);
    // The flag lets schemes libcurl has no support for parse too, so a successful parse says
    // nothing about http or https; is_web_url tests that itself.
    if (api.url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
            char* v = nullptr;
            if (api.url_get(u, which, &v, flags) != CURLUE_OK || v == nullptr) return std::nullopt;
            std::string r(v);
            // libcurl allocated this string, so it goes back through libcurl's own free once
            // copied into r.
            api.free(v);
            return r;
        };
        auto scheme = part(CURLUPART_SCHEME, 0);
        auto host = part(CURLUPART_HOST, 0);
        auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
        if (scheme && host)
            out = UrlParts{text::ascii_lower(*scheme), text::ascii_lower(*host), port.value_or("")};
    }
    api.url_cleanup(u);
    return out;
}

}  // namespace detail

namespace {

using detail::parse_url;

// Keeps an unset variable (nullopt) apart from one set to empty text, which the fallback in
// is_trusted_host depends on.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::string url_host(std::string_view url) {
    auto parts = parse_url(url);
    return parts ? parts->host : std::string();
}

bool same_origin(std::string_view base, std::string_view url) {
    auto a = parse_url(base);
    auto b = parse_url(url);
    return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

bool is_web_url(std::string_view url) {
    auto parts = parse_url(url);
    return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

bool is_trusted_host(std::string_view host) {
    if (host.empty()) return false;
    if (is_loopback_host(host)) return true;
    if (host == kPublicDomain) return true;
    // The leading dot limits the match to real subdomains: for a domain "d.example", "x.d.example"
    // passes and "xd.example" does not.
    if (text::ends_with(host, fmt::format(".{}", kPublicDomain))) return true;
    if (text::ends_with(host, fmt::format(".{}", kInternalDomain))) return true;
    // The first variable wins whenever it is set, even when empty.
    auto extra = env_value("VORL_DUVU_TRUSTED_REGISTRY_HOSTS");
    if (!extra) extra = env_value("VORLPKG_TRUSTED_REGISTRY_HOSTS");
    if (!extra || !text::is_valid_utf8(*extra)) return false;
    std::string_view rest = *extra;
    while (true) {
        auto comma = rest.find(',');
        // Without a comma, substr(0, npos) takes the whole remainder, so the last or only entry is
        // still compared before the loop ends.
        std::string_view piece = rest.substr(0, comma);
        if (text::to_lower(text::trim(piece)) == host) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

void check_request_path(std::string_view path) {
    // Joined as text to the base URL, a path that does not start with "/"
    // could move the authority (".evil.example/x", "@evil.example/x").
    if (!path.starts_with('/')) throw Error(fmt::format("request path must start with \"/\": {}", path));
    // Unsigned, so that bytes from 0x80 up are not negative and do not fall under the 0x21 test.
    for (unsigned char c : path)
        if (c < 0x21 || c == 0x7f)
            throw Error(fmt::format("request path contains a blank or control character: {}", core::json::quote(path)));
    // libcurl squashes "." and ".." segments, which would reach another
    // route with the token.
    std::string_view route = path.substr(0, path.find_first_of("?#"));
    std::size_t start = 0;
    // "<=" also visits the empty segment after a trailing slash; the last pass sets start to size
    // + 1, which ends the loop.
    while (start <= route.size()) {
        std::size_t end = route.find('/', start);
        if (end == std::string_view::npos) end = route.size();
        std::string seg = text::ascii_lower(route.substr(start, end - start));
        std::string decoded;
        for (std::size_t i = 0; i < seg.size(); ++i) {
            // One decoding pass over lower-cased text: "/a/%2E./b" yields the segment ".." and is
            // refused, while "%252e" stays as it is.
            if (seg.compare(i, 3, "%2e") == 0) {
                decoded += '.';
                i += 2;
            } else {
                decoded += seg[i];
            }
        }
        if (decoded == "." || decoded == "..")
            throw Error(fmt::format("request path has a \".\" or \"..\" segment: {}", path));
        start = end + 1;
    }
}

}  // namespace vorl_duvu::client
