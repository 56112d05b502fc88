#pragma once
// Reading the parts of a URL that decide where a request may go.

#include <optional>
#include <string>
#include <string_view>

namespace vorl_duvu::client::detail {

struct UrlParts {
    std::string scheme, host, port;  // scheme and host lower-cased; port as given or the scheme's default
};

// Absent when libcurl cannot read `url` or it names no scheme or host.
std::optional<UrlParts> parse_url(std::string_view url);

}  // namespace vorl_duvu::client::detail
