// A client copy's time limit, against a registry that never answers. It
// measures time, so the suite runs alone (its name ends in Timing).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "client/client.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "support/fake_registry.hpp"

namespace vorl_duvu::test {
namespace {

using namespace std::chrono_literals;

TEST(ClientTimeoutTiming, LimitsEveryRequestOfTheCopyOnly) {
    FakeRegistry reg;
    reg.on("POST", "/api/hang", Reply::never_answer());
    reg.on("GET", "/api/slow", Reply::json(200, {{"ok", true}}).after(700ms));
    for (const char* name : {"VORL_DUVU_REGISTRY", "VORLPKG_REGISTRY"}) ::unsetenv(name);
    config::Config cfg;
    cfg.registry_url = reg.base_url();
    const auto unlimited = client::DuvuClient::from_config(cfg);
    auto limited = unlimited;
    limited.set_timeout(300ms);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(limited.post_raw("/api/hang", Json::object()), Error);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);

    EXPECT_THROW(limited.send_raw("GET", "/api/slow"), Error);
    // The copy it came from keeps waiting as long as the answer takes.
    EXPECT_EQ(unlimited.send_raw("GET", "/api/slow").status, 200);
}

}  // namespace
}  // namespace vorl_duvu::test
