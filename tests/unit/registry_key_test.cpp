/*
 * Runs fetch_registry_key three times against one fake registry that answers with a key, then a
 * 404, then a different key. The later steps rely on the pin file the first one writes under the
 * prefix, so their order matters.
 */
#include <gtest/gtest.h>

#include "client/client.hpp"
#include "commands/pkg/install/registry_key.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "support/client_fixtures.hpp"
#include "support/fake_registry.hpp"

using namespace vorl_duvu;
using core::crypto::RegistryKey;

// Trust on first use through the real client: the first answer is pinned,
// a changed key id is refused, and an unreachable key leaves the pin in charge.
TEST(RegistryKeyPin, FirstUseSameKeyAndChangedKeyAgainstTheRegistry) {
    test::IsolatedClientEnv iso;
    iso.env.set("VORLPKG_PREFIX", (iso.home.path() / "prefix").string());
    test::FakeRegistry reg;
    config::Config cfg;
    cfg.registry_url = reg.base_url();
    const auto client = client::DuvuClient::from_config(cfg);
    using commands::pkg::install::fetch_registry_key;

    reg.on("GET", "/api/signing-key", test::Reply::json(200, {{"key_id", "k1"}, {"public_key", "AAAA"}}));
    EXPECT_EQ(fetch_registry_key(client), (RegistryKey{"k1", "AAAA"}));
    // Pins are stored by registry base URL, so a key pinned for one registry says nothing about
    // another.
    const auto pins = core::json::parse(core::fs::read_file(iso.home.path() / "prefix/.cache/registry-keys.json"));
    EXPECT_EQ(core::json::to_compact(pins),
              core::json::to_compact(Json{{reg.base_url(), {{"key_id", "k1"}, {"public_key", "AAAA"}}}}));

    reg.on("GET", "/api/signing-key", test::Reply::json(404, {{"error", "gone"}}));
    EXPECT_EQ(fetch_registry_key(client), (RegistryKey{"k1", "AAAA"}));

    // Both fields differ from the pin here, and the call throws instead of replacing it.
    reg.on("GET", "/api/signing-key", test::Reply::json(200, {{"key_id", "k2"}, {"public_key", "BBBB"}}));
    EXPECT_THROW(fetch_registry_key(client), vorl_duvu::Error);
    // A pin does not save the request: all three calls asked the registry.
    EXPECT_EQ(reg.requests_to("/api/signing-key").size(), 3u);
}
