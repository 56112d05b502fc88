/*
 * Asks the registry for its signing key, treats any failure as no key, and passes the outcome to
 * resolve_registry_key, whose answer is returned. The client overload only wraps send_raw as the
 * SendGet callback.
 */
#include "commands/pkg/install/registry_key.hpp"

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "core/error.hpp"

namespace vorl_duvu::commands::pkg::install {

std::optional<core::crypto::RegistryKey> fetch_registry_key(std::string_view base_url, const SendGet& send_get) {
    std::optional<core::crypto::RegistryKey> fetched;
    try {
        const auto [status, body] = send_get("/api/signing-key");
        if (is_success(status)) {
            auto id = core::json::get_string(body, "key_id");
            auto key = core::json::get_string(body, "public_key");
            if (id && key) fetched = core::crypto::RegistryKey{std::move(*id), std::move(*key)};
        }
    } catch (const Error&) {
        // An unreachable registry leaves the decision to the pin.
    }
    // Called outside the try block, so an Error thrown here reaches the caller, while one from the
    // request does not.
    return core::crypto::resolve_registry_key(base_url, fetched);
}

std::optional<core::crypto::RegistryKey> fetch_registry_key(const client::DuvuClient& client) {
    return fetch_registry_key(client.base_url(), [&](std::string_view path) {
        auto response = client.send_raw("GET", path);
        return std::pair<std::uint16_t, Json>{response.status, std::move(response.body)};
    });
}

}  // namespace vorl_duvu::commands::pkg::install
