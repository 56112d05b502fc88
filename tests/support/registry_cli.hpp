#pragma once
// The program against the fake registry, for the end-to-end tests of every
// command family: a registry and a runner pointed at it with a token, and a
// table check for verbs that send one request and print its answer.
//
//   TEST(Shortcut, RoutesAndBodies) {
//       vorl_duvu::test::expect_requests({
//           // args, method, target, body (compact JSON, "" for none), answer
//           {{"shortcut", "list"}, "GET", "/api/shortcuts", "", {{"shortcuts", Json::array()}}},
//           {{"shortcut", "release", "a/b"}, "DELETE", "/api/shortcuts/a%2Fb", ""},
//       }, {{"done", true}});  // the answer of rows that name none
//   }
//
//   RegistryCli t;  // for everything else: script t.reg, run t.cli
//   t.reg.on("GET", "/api/status", Reply::empty(404));  // the route this registry lacks
//   auto r = t.cli.run({"status", "--json"});
//   EXPECT_EQ(t.only_request().target, "/api/status");

#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/cli_runner.hpp"
#include "support/envelope.hpp"
#include "support/fake_registry.hpp"

namespace vorl_duvu::test {

// A fake registry and a runner whose program talks to it with the token "t0k".
struct RegistryCli {
    FakeRegistry reg;
    CliRunner cli;

    RegistryCli();

    // The one request the command sent; fails the test when it sent another number.
    RecordedRequest only_request() const;
};

// A command line for a table row: `head`, then the row's words, then --json.
inline std::vector<std::string> json_line(std::vector<std::string> head, const std::vector<std::string>& words) {
    head.insert(head.end(), words.begin(), words.end());
    head.push_back("--json");
    return head;
}

// One command line, the one request it must send, and the registry's answer.
struct Exchange {
    std::vector<std::string> args;  // without --json
    std::string method;
    std::string target;  // path and query exactly as sent
    std::string body;    // compact JSON, or "" for none
    Json answer{};       // answered with status 200; null: the table's answer
};

// Runs each row with --json against a fresh registry that answers only the
// row's method and path, and checks the exit status, the one request (method,
// target, body, the token) and the printed data: the answer, with no hints of
// the command's own. A request to any other route fails the test by name.
void expect_requests(const std::vector<Exchange>& rows, const Json& answer = Json{{"ok", true}});

}  // namespace vorl_duvu::test
