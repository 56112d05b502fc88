#pragma once
// Fetching the registry's signing key and pinning it on first use.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "core/crypto.hpp"
#include "core/json.hpp"

namespace vorl_duvu::client {
class DuvuClient;
}

namespace vorl_duvu::commands::pkg::install {

// Sends GET to a registry path without a body and returns the HTTP status and
// the parsed answer (DuvuClient::send_raw's contract); throws Error when the
// request cannot be made.
using SendGet = std::function<std::pair<std::uint16_t, Json>(std::string_view path)>;

// GET /api/signing-key, then resolve_registry_key for `base_url`. A failed
// request, a status outside 2xx or an answer without string "key_id" and
// "public_key" counts as no fetched key. Throws only what
// resolve_registry_key throws.
std::optional<core::crypto::RegistryKey> fetch_registry_key(std::string_view base_url, const SendGet& send_get);

// The same through the registry client, pinned under its base URL.
std::optional<core::crypto::RegistryKey> fetch_registry_key(const client::DuvuClient& client);

}  // namespace vorl_duvu::commands::pkg::install
