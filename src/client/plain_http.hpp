#pragma once
// A plain HTTP client for addresses outside the registry (the source
// repository's contents API): libcurl's defaults, none of the registry's
// credentials, certificate or proxy settings, and a fresh connection for
// every request. A loopback address is reached directly, never through a
// proxy from the environment, which would see a token in the clear.

#include <string>
#include <string_view>

#include "client/client.hpp"

namespace vorl_duvu::client {

struct PlainAnswer {
    long status = 0;
    std::string body;
};

// GET `url` with `headers`, following redirects (at most 10; Authorization
// is not sent on to another host). Any status comes back; a request that
// cannot be sent, or a body that cannot be read, throws libcurl's error as
// the registry client words it (summary, detail, the system's reason). The
// registry client's bounds hold here too: the connect and stall windows, and
// at most 256 MiB of body.
PlainAnswer plain_get(std::string_view url, const HeaderList& headers);

}  // namespace vorl_duvu::client
