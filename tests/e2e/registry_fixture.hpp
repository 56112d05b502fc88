#pragma once
// A fake registry and a CLI runner pointed at it with a token, for the end
// to end tests of the small registry commands.

#include <string>

#include "core/json.hpp"
#include "support/cli_runner.hpp"
#include "support/envelope.hpp"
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

// One command line and the one request it must send.
struct Sent {
    std::vector<std::string> args;
    std::string method;
    std::string target;
    std::string body;  // compact JSON, or "" for none
};

// Runs each line (with --json) against a fresh registry that answers every
// route under /api/ with `answer`, and checks the request, the token and the
// printed data (the answer, with no hints of the command's own).
inline void expect_requests(const std::vector<Sent>& cases, const Json& answer) {
    for (const auto& c : cases) {
        RegistryCli t;
        t.reg.on_prefix("*", "/api/", Reply::json(200, answer));
        auto args = c.args;
        args.push_back("--json");
        auto r = t.cli.run(args);
        EXPECT_EQ(r.exit_code, 0) << c.target << "\n" << r.describe();
        if (r.exit_code == 0) {
            const Json env = r.json_out();
            EXPECT_EQ(env["data"], answer) << c.target;
            EXPECT_EQ(hint_codes(env), std::vector<std::string>{}) << c.target;
        }
        auto req = t.only_request();
        EXPECT_EQ(req.method, c.method) << c.target;
        EXPECT_EQ(req.target, c.target);
        EXPECT_EQ(req.body, c.body) << c.target;
        EXPECT_EQ(req.header("authorization"), "Bearer t0k") << c.target;
    }
}

}  // namespace vorl_duvu::test
