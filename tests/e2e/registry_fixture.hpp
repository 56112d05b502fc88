#pragma once
// A fake registry and a CLI runner pointed at it with a token, for the end
// to end tests of the small registry commands.

#include <string>

#include "core/json.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_registry.hpp"

namespace vorl_duvu::test {

struct RegistryCli {
    FakeRegistry reg;
    CliRunner cli;

    RegistryCli() {
        cli.set_env("VORL_DUVU_REGISTRY", reg.base_url());
        cli.write_config({{"api_token", "t0k"}});
    }

    // The one request the command sent; fails the test when it sent another number.
    RecordedRequest only_request() const {
        auto all = reg.requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? RecordedRequest{} : all.front();
    }
};

// The hint codes of an envelope, in order.
inline std::vector<std::string> hint_codes(const Json& envelope) {
    std::vector<std::string> codes;
    if (envelope.contains("hints"))
        for (const auto& h : envelope["hints"]) codes.push_back(h["code"].get<std::string>());
    return codes;
}

}  // namespace vorl_duvu::test
