/*
 * Drives the program against a fake registry and compares what it sent and printed with a table.
 * The constructor points the runner at the registry and stores the token; each row then gets its
 * own pair, so no request or route carries over.
 */
#include "support/registry_cli.hpp"

#include <gtest/gtest.h>

namespace vorl_duvu::test {

RegistryCli::RegistryCli() {
    cli.set_env("VORL_DUVU_REGISTRY", reg.base_url());
    cli.write_config({{"api_token", "t0k"}});
}

RecordedRequest RegistryCli::only_request() const {
    auto all = reg.requests();
    EXPECT_EQ(all.size(), 1u);
    // The check above does not stop the test, and front() on an empty vector is undefined, so an
    // empty request stands in.
    return all.empty() ? RecordedRequest{} : all.front();
}

void expect_requests(const std::vector<Exchange>& rows, const Json& answer) {
    for (const auto& row : rows) {
        std::string line = "zuvu-zuzi";
        for (const auto& a : row.args) line += " '" + a + "'";
        SCOPED_TRACE(line);
        const Json& expected = row.answer.is_null() ? answer : row.answer;
        RegistryCli t;
        // The route is set without its query: "/api/x?page=2" gives "/api/x". With no '?', find
        // returns npos and substr keeps the whole target.
        t.reg.on(row.method, row.target.substr(0, row.target.find('?')), Reply::json(200, expected));
        auto args = row.args;
        args.push_back("--json");
        auto r = t.cli.run(args);
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        if (r.exit_code == 0) {
            const Json env = r.json_out();
            EXPECT_EQ(env["data"], expected);
            EXPECT_EQ(hint_codes(env), std::vector<std::string>{});
        }
        auto req = t.only_request();
        EXPECT_EQ(req.method, row.method);
        EXPECT_EQ(req.target, row.target);
        EXPECT_EQ(req.body, row.body);
        EXPECT_EQ(req.header("authorization"), "Bearer t0k");
    }
}

}  // namespace vorl_duvu::test
