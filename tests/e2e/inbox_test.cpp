// zuvu-zuzi inbox: the readable listing, the JSON envelope, and inbox read.

#include <gtest/gtest.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

// The fake registry is given the bare path, yet it also answers when the CLI appends a query such
// as `?limit=50`, so one registration serves the flag combinations tested here.
constexpr std::string_view kList = "/api/me/notifications";
constexpr std::string_view kRead = "/api/me/notifications/read";

// GoogleTest builds a new fixture object for each test, so the registry's routes and its record of
// requests start fresh. Within one test both build up across runs.
class Inbox : public ::testing::Test, protected RegistryCli {
protected:
    // Calling this again replaces the answer for the same route, which lets a test run the CLI
    // against several feeds in turn.
    void feed(Json body) { reg.on("GET", std::string(kList), Reply::json(200, body)); }

    // Joins method and target in arrival order. Comparing the whole vector therefore also proves
    // that no further request was sent.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : reg.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
};

// Far in the future, so the age reads "just now" whatever the clock says.
const Json kItems = Json::array({
    Json{{"id", 11}, {"read", true}, {"ref", "alice/board#3"}, {"type", "issue_closed"}, {"actor", "carol"},
         {"created_at", "2999-01-01T00:00:00Z"}},
    Json{{"id", 12}, {"read", false}, {"ref", "alice/board#4"}, {"type", "issue_commented"}, {"actor", "bob"},
         {"title", "Crash on start"}, {"issue_status", "open"}, {"created_at", "2999-01-01 00:00:00"},
         {"reason", "watcher"}},
    Json{{"id", 13}, {"type", "issue_created"}, {"reason", "author"}, {"created_at", "soon"}},
});

// The feed order is 11, 12, 13 and the listing order 12, 11, 13: unread items move up and the
// others keep their order. Item 13 covers the fallbacks: without `read` it counts as read, without
// `ref` it shows "?", without `actor` it shows "someone", and a time that cannot be parsed is
// printed as it stands.
TEST_F(Inbox, HumanListingPutsUnreadFirstWithTheFooter) {
    feed({{"notifications", kItems}, {"unread", 1}, {"total", 30}});
    const auto r = cli.run({"inbox"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // The header takes both counts from the feed, so it says 30 although three items were
    // delivered.
    EXPECT_EQ(r.out,
              "1 unread (of 30)\n"
              "\n"
              "[unread] alice/board#4  issue_commented (open)  by bob  just now  [watching]  (id 12)\n"
              "  \"Crash on start\"\n"
              "  -> zuvu-zuzi issue view 'alice/board#4'\n"
              "[read  ] alice/board#3  issue_closed  by carol  just now  (id 11)\n"
              "  -> zuvu-zuzi issue view 'alice/board#3'\n"
              "[read  ] ?  issue_created  by someone  soon  [author]  (id 13)\n"
              "  -> zuvu-zuzi issue view '?'\n"
              "\n"
              "After acting: REPLY on each issue, close what is resolved (the server nudges with\n"
              "ISSUE_MAYBE_RESOLVED), then: zuvu-zuzi inbox read --all\n"
              "The full watch-and-close doctrine is the vorl/duvu-issue-loop skill.\n");
    EXPECT_EQ(r.err, "");
    // With no --limit given, the CLI still sends one, 50.
    EXPECT_EQ(targets(), std::vector<std::string>{"GET /api/me/notifications?limit=50"});
    EXPECT_EQ(reg.requests()[0].header("authorization"), "Bearer t0k");
}

// Every registry text on a readable line is kept to that line, the creation
// time that does not read as one included: no escape sequence reaches the
// terminal and no line of ours can be forged.
TEST_F(Inbox, RegistryTextsCannotForgeLines) {
    // Placed in `created_at` below because a time that does not parse is echoed, which makes that
    // field a way for free text to reach the line.
    const std::string forged = "\x1b[2J\r\n  -> zuvu-zuzi auth logout\n";
    // The title is split after `\x9b` because a hex escape takes in all the hex digits that
    // follow, so the "31" would otherwise become part of it. The bytes C2 9B are U+009B, the
    // single-character form of the escape sequence opener.
    feed({{"notifications",
           {{{"id", 7},
             {"read", false},
             {"ref", "a/b#1"},
             {"type", "issue_commented\x1b]0;t\x07"},
             {"actor", "eve\nmallory"},
             {"title",
              "t\xc2\x9b"
              "31m"},
             {"reason", "r\r\n[unread] fake"},
             {"created_at", forged}}}},
          {"unread", 1},
          {"total", 1}});
    const auto r = cli.run({"inbox"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
    // Control characters turn into U+FFFD, while CR and LF turn into one space each. So "\r\n  ->"
    // in the forged time becomes four spaces before the arrow, and its final line break adds a
    // third space before "[r".
    EXPECT_EQ(r.out,
              "1 unread (of 1)\n"
              "\n"
              "[unread] a/b#1  issue_commented\xef\xbf\xbd]0;t\xef\xbf\xbd  by eve mallory  "
              "\xef\xbf\xbd[2J    -> zuvu-zuzi auth logout   [r  [unread] fake]  (id 7)\n"
              "  \"t\xef\xbf\xbd"
              "31m\"\n"
              "  -> zuvu-zuzi issue view 'a/b#1'\n"
              "\n"
              "After acting: REPLY on each issue, close what is resolved (the server nudges with\n"
              "ISSUE_MAYBE_RESOLVED), then: zuvu-zuzi inbox read --all\n"
              "The full watch-and-close doctrine is the vorl/duvu-issue-loop skill.\n");
}

TEST_F(Inbox, HeaderFallsBackWhenCountsAreMissing) {
    // No unread count: 0 in the header, yet the footer follows the items.
    // No total: the number of items left after the type filter.
    feed({{"notifications", kItems}, {"unread", -1}});
    const auto r = cli.run({"inbox", "--type", "issue_commented"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // A count of -1 is treated like a missing one and reads as 0, although the item kept by the
    // filter, number 12, is unread and is marked so.
    EXPECT_TRUE(r.out.starts_with("0 unread (of 1)\n\n[unread] alice/board#4")) << r.out;
    EXPECT_NE(r.out.find("After acting:"), std::string::npos);
}

TEST_F(Inbox, EmptyFeeds) {
    feed({{"notifications", kItems}, {"unread", 0}, {"total", 3}});
    // The type filter is case-sensitive: the feed holds an "issue_closed" item, but "Issue_Closed"
    // does not match it. The feed's total of 3 does not show up in the output.
    auto r = cli.run({"inbox", "--type", "Issue_Closed"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, "inbox empty\n");

    // A feed without a "notifications" key counts as an empty list, both here and in the JSON run
    // below.
    feed({{"unread", 0}, {"total", 0}});
    r = cli.run({"inbox", "--unread", "--limit", "5"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, "inbox empty (no unread)\n");
    // The requests of this test accumulate, so the latest one is at the back.
    EXPECT_EQ(reg.requests().back().target, "/api/me/notifications?unread=1&limit=5");

    r = cli.run({"inbox", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(core::json::to_compact(r.json_out()),
              R"({"status":"ok","data":{"unread":0,"total":0,"notifications":[]}})");
}

TEST_F(Inbox, JsonEnvelopeWithTheLoopHint) {
    feed({{"notifications", kItems}, {"unread", 1}, {"total", 30}, {"extra", true}});
    // The first element names its type because a range-for over a braced list deduces the element
    // type from it; the nested braces after it cannot be deduced on their own.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"inbox", "--json"}, {"--json", "inbox"}}) {
        const auto r = cli.run(args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        // Comparing text rather than values also pins the key order. Items go through whole, again
        // in the order 12, 11, 13, and the feed's "extra" key is dropped.
        EXPECT_EQ(core::json::to_compact(env["data"]),
                  R"({"unread":1,"total":30,"notifications":[)" + core::json::to_compact(kItems[1]) + "," +
                      core::json::to_compact(kItems[0]) + "," + core::json::to_compact(kItems[2]) + "]}");
        EXPECT_EQ(core::json::to_compact(env["hints"]),
                  R"([{"level":"info","code":"INBOX_LOOP","message":"after acting: REPLY on each issue, close what )"
                  R"(is resolved (the server nudges with ISSUE_MAYBE_RESOLVED), then mark read. Full doctrine: the )"
                  R"(vorl/duvu-issue-loop skill","cmd":"zuvu-zuzi inbox read --all"}])");
    }

    // Nothing unread: no hint.
    feed({{"notifications", Json::array({kItems[0]})}});
    const auto r = cli.run({"inbox", "--json"});
    EXPECT_FALSE(r.json_out().contains("hints")) << r.out;
}

TEST_F(Inbox, TheJsonEnvironmentSwitchKeepsTheReadableListing) {
    feed({{"notifications", Json::array({kItems[0]})}, {"unread", 0}, {"total", 1}});
    // A JSON envelope would open with a brace, so checking the first line is enough to tell the
    // two forms apart.
    const auto r = cli.run({"inbox"}, {.env = {{"VORL_DUVU_JSON", "1"}}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.out.starts_with("0 unread (of 1)\n")) << r.out;
}

TEST_F(Inbox, RegistryErrorsEndInTheErrorEnvelope) {
    // Unlike `notifications`, a 404 here is an error like any other.
    for (const Reply& reply : {Reply::json(404, {{"error", "not found"}}), Reply::json(500, {{"code", "X"}})}) {
        // Registering the route again replaces the previous reply, so both statuses can run in one
        // fixture.
        reg.on("GET", std::string(kList), reply);
        const auto r = cli.run({"inbox", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.json_err()["data"]["http_status"], reply.status);
    }
}

TEST_F(Inbox, ReadSendsNumericIdsOrAll) {
    reg.on("POST", std::string(kRead), Reply::json(200, {{"marked", 4}}));
    // Covers separate words, a comma list, a repeated flag and a padded value. They merge in
    // command-line order and are sent as JSON numbers.
    auto r = cli.run({"inbox", "read", "--ids", "3", "4,5", "--ids", " 7 ", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(core::json::to_compact(r.json_out()), R"({"status":"ok","data":{"marked":4}})");
    ASSERT_EQ(reg.requests_to(kRead).size(), 1u);
    EXPECT_EQ(reg.requests_to(kRead)[0].body, R"({"ids":[3,4,5,7]})");

    // Clears the record but keeps the registered reply, so `at(0)` below is the --all request.
    reg.clear_requests();
    r = cli.run({"inbox", "read", "--all"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(reg.requests_to(kRead).at(0).body, R"({"all":true})");
    // The verb's result is the envelope's data in human mode as well.
    EXPECT_EQ(core::json::to_compact(r.json_out()), R"({"marked":4})");
}

TEST_F(Inbox, ReadRefusesBadOrMissingIdsBeforeSending) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Starts with the closing quote, so a row supplies just the opening quote and the offending
    // id.
    const std::string tail =
        "' is not a notification id. Pass ids space- or comma-separated: `--ids 1189 1187 1185` or "
        "`--ids 1189,1187,1185` (ids are in the listing: zuvu-zuzi inbox)";
    // In "5,-7" the valid 5 is not sent either: the whole list is checked first.
    // 18446744073709551616 is 2^64, one more than 64 unsigned bits can hold. A lone "," splits
    // into no ids and ends in the same message as giving none.
    const std::vector<Case> cases = {
        {{"inbox", "read", "--ids", "5,-7", "--json"}, "'-7" + tail},
        {{"inbox", "read", "--ids", "1", "12a", "--json"}, "'12a" + tail},
        {{"inbox", "read", "--ids", "18446744073709551616", "--json"}, "'18446744073709551616" + tail},
        {{"inbox", "read", "--ids", ",", "--json"},
         "say what to mark: --all, or --ids <id>... (ids are in the listing)"},
        {{"inbox", "read", "--json"}, "say what to mark: --all, or --ids <id>... (ids are in the listing)"},
    };
    for (const auto& c : cases) {
        const auto r = cli.run(c.args);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], c.message);
    }
    // All rows share this fixture, so a count of zero covers every run above.
    EXPECT_EQ(reg.request_count(), 0u);
}

// Exit code 2 marks a command line that is refused as such, against 1 for a failed verb. A "-7"
// standing alone after --ids lands here, while "5,-7" reaches the verb's own id check.
TEST_F(Inbox, UsageErrors) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"inbox", "read", "--all", "--ids", "1"}, {"inbox", "read", "--ids"},
          {"inbox", "read", "--ids", "-7"}, {"inbox", "--limit", "-1"}, {"inbox", "--limit", "x"},
          {"inbox", "--limit", "18446744073709551616"}, {"inbox", "--type"}, {"inbox", "unread"}}) {
        const auto r = cli.run(args);
        EXPECT_EQ(r.exit_code, 2) << r.describe();
    }
    EXPECT_EQ(reg.request_count(), 0u);
}

TEST_F(Inbox, ReadErrorsFromTheRegistry) {
    reg.on("POST", std::string(kRead), Reply::json(403, {{"error", "no"}}));
    const auto r = cli.run({"inbox", "read", "--all", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.json_err()["data"]["http_status"], 403);
}

}  // namespace
}  // namespace vorl_duvu::test
