// zuvu-zuzi notifications: the default watch level, the feed verbs, their
// argument checks, and the answers for a registry without these routes.

#include <gtest/gtest.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

using Args = std::vector<std::string>;

// Test fixture that runs the notifications command through `cli` against the scripted registry
// `reg`. A test registers replies on `reg`, runs the command, then compares the exit code, the
// JSON output and the request that `reg` recorded. Tests that loop over cases and use `sent_line`
// call `clear_requests` before each run, because it expects exactly one recorded request.
class Notifications : public ::testing::Test, protected RegistryCli {
protected:
    // The one request the last run sent: "METHOD target body".
    std::string sent_line() const {
        const auto all = reg.requests();
        // A count other than one comes back as text such as "requests: 0", which can't equal an
        // expected request line, so a missing or extra request fails the comparison and shows the
        // count.
        if (all.size() != 1) return "requests: " + std::to_string(all.size());
        return all[0].method + " " + all[0].target + (all[0].body.empty() ? "" : " " + all[0].body);
    }

    // zuvu-zuzi notifications <args...> --json
    RunResult run_json(const Args& args) const {
        // Cases passed here leave out the leading "notifications" and the trailing "--json";
        // {"read", "1"} runs as notifications read 1 --json.
        Args line = {"notifications"};
        line.insert(line.end(), args.begin(), args.end());
        line.push_back("--json");
        return cli.run(line);
    }
};

// With no flag the level is read by GET; `--default` and `--clear` write it by PUT, and clearing
// sends an explicit null instead of leaving the key out. "loud" goes out like "all", so the
// command leaves judging the level to the registry.
TEST_F(Notifications, DefaultWatchLevel) {
    reg.on("*", "/api/me/notify-prefs", Reply::json(200, {{"default_watch", "participating"}}));
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"notifications"}, "GET /api/me/notify-prefs"},
        {{"notifications", "--clear"}, R"(PUT /api/me/notify-prefs {"default_watch":null})"},
        {{"notifications", "--default", "all"}, R"(PUT /api/me/notify-prefs {"default_watch":"all"})"},
        {{"notifications", "--default", "loud"}, R"(PUT /api/me/notify-prefs {"default_watch":"loud"})"},
    };
    for (const auto& [args, want] : cases) {
        reg.clear_requests();
        Args with_json = args;
        with_json.push_back("--json");
        const auto r = cli.run(with_json);
        // ASSERT ends the whole test at the first failing case, before output from a failed run is
        // parsed as JSON.
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(sent_line(), want);
        // The reply is fixed at "participating" whatever was sent, so this shows that the output
        // reports the registry's answer and doesn't echo the argument.
        EXPECT_EQ(core::json::to_compact(r.json_out()), R"({"status":"ok","data":{"default_watch":"participating"}})");
    }
}

TEST_F(Notifications, DefaultWatchLevelOnARegistryWithoutTheRoute) {
    // An empty 404 counts as a route that doesn't exist yet: the command exits 0 with status
    // "unavailable" and a hint.
    reg.on("GET", "/api/me/notify-prefs", Reply::empty(404));
    auto r = cli.run({"notifications", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(core::json::to_compact(r.json_out()),
              R"({"status":"unavailable","data":{"endpoint":"/api/me/notify-prefs"},"hints":[{"level":"warn",)"
              R"("code":"ENDPOINT_NOT_YET_AVAILABLE","message":"notifications (GET/PUT /api/me/notify-prefs) is )"
              R"(not live on this registry yet","action":"the verb is wired; retry once the server deploys )"
              R"(notify-prefs"}]})");

    // The same status with a `code` in its body is a genuine refusal, so it must exit 1 and not be
    // reported as unavailable.
    reg.on("PUT", "/api/me/notify-prefs", Reply::json(404, {{"code", "USER_NOT_FOUND"}}));
    r = cli.run({"notifications", "--clear", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.json_err()["data"]["http_status"], 404);

    // Since the level isn't checked locally, a bad one surfaces here as the registry's 422 and
    // exit 1.
    reg.on("PUT", "/api/me/notify-prefs", Reply::json(422, {{"error", "bad level"}}));
    r = cli.run({"notifications", "--default", "loud", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
}

// Query parameters follow a fixed order, not the order typed: `--sort oldest --unread --limit 5`
// becomes unread, limit, sort. Values are percent-encoded, with a space as %20 and "+" as %2B, so
// a time zone offset isn't read as a space. A limit of 0 is still sent, the largest unsigned
// 64-bit value passes intact, and `--clear` placed before `list` leaves the request unchanged.
TEST_F(Notifications, ListQueryOrderAndEncoding) {
    reg.on("GET", "/api/me/notifications", Reply::json(200, {{"notifications", Json::array()}}));
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"list"}, "/api/me/notifications"},
        {{"list", "--sort", "oldest", "--unread", "--limit", "5"}, "/api/me/notifications?unread=1&limit=5&sort=oldest"},
        {{"list", "--since", "2025-01-02T03:04:05+01:00"}, "/api/me/notifications?since=2025-01-02T03%3A04%3A05%2B01%3A00"},
        {{"list", "--type", "new reply"}, "/api/me/notifications?type=new%20reply"},
        {{"list", "--limit", "0"}, "/api/me/notifications?limit=0"},
        {{"list", "--limit", "18446744073709551615", "--type", "\u00e9&x"},
         "/api/me/notifications?type=%C3%A9%26x&limit=18446744073709551615"},
        {{"--clear", "list"}, "/api/me/notifications"},
    };
    for (const auto& [args, target] : cases) {
        reg.clear_requests();
        const auto r = run_json(args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(sent_line(), "GET " + target);
    }
}

// The hint appears only for an integer `unread` above zero. A missing count, the string "3" and
// the floating-point 3.0 all give no hint, and none of them is an error.
TEST_F(Notifications, ListHintFollowsTheUnreadCount) {
    const std::vector<std::pair<Json, bool>> cases = {
        {{{"unread", 3}, {"notifications", Json::array()}}, true},
        {{{"unread", 0}}, false},
        {{{"total", 4}}, false},
        {{{"unread", "3"}}, false},
        {{{"unread", 3.0}}, false},
    };
    for (const auto& [body, hinted] : cases) {
        // Registering the same route again has to replace the previous reply, because each pass
        // expects its own body back.
        reg.on("GET", "/api/me/notifications", Reply::json(200, body));
        const auto r = cli.run({"notifications", "list", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(env["data"], body);
        if (hinted) {
            EXPECT_EQ(core::json::to_compact(env["hints"]),
                      R"([{"level":"info","code":"UNREAD_LOOP","message":"3 unread -- act on them, then mark them )"
                      R"(read so the next cycle is clean","cmd":"zuvu-zuzi notifications read <id...>"}])");
        } else {
            // Without a hint the key is left out altogether; an empty `hints` array would fail
            // here.
            EXPECT_FALSE(env.contains("hints")) << body;
        }
    }
}

// Two verbs differ from their routes: `restore` posts to undismiss and `delete` posts to dismiss.
// Ids stay strings and aren't parsed, so "abc" is accepted and "1,2" remains one id.
TEST_F(Notifications, MarkingVerbsSendTheirBodies) {
    // The prefix accepts any path below it, so a wrong route would still get a 200; the
    // `sent_line` comparison is what pins the exact path.
    reg.on_prefix("POST", "/api/me/notifications/", Reply::json(200, {{"ok", true}}));
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"read", "12", "13"}, R"(POST /api/me/notifications/read {"ids":["12","13"]})"},
        {{"read", "abc"}, R"(POST /api/me/notifications/read {"ids":["abc"]})"},
        {{"read", "--all"}, R"(POST /api/me/notifications/read {"all":true})"},
        {{"unread", "--all"}, R"(POST /api/me/notifications/unread {"all":true})"},
        {{"unread", "7", "1,2"}, R"(POST /api/me/notifications/unread {"ids":["7","1,2"]})"},
        {{"restore", "7"}, R"(POST /api/me/notifications/undismiss {"ids":["7"]})"},
        {{"delete", "--read"}, R"(POST /api/me/notifications/dismiss {"read":true})"},
        {{"delete", "--all"}, R"(POST /api/me/notifications/dismiss {"all":true})"},
        {{"delete", "4", "5"}, R"(POST /api/me/notifications/dismiss {"ids":["4","5"]})"},
    };
    for (const auto& [args, want] : cases) {
        reg.clear_requests();
        const auto r = run_json(args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(sent_line(), want);
        EXPECT_EQ(core::json::to_compact(r.json_out()), R"({"status":"ok","data":{"ok":true}})");
    }
}

// Giving no selector, or more than one, is refused with exit 1. `read` has separate messages for
// the two mistakes, while the other verbs use one message for both.
TEST_F(Notifications, ArgumentChecksRefuseBeforeSending) {
    const std::string exactly_one = "pass notification id(s) from `notifications list`, or --all (exactly one)";
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"read"}, "pass notification id(s) from `notifications list`, or --all"},
        {{"read", "1", "--all"}, "pass ids OR --all, not both"},
        {{"unread"}, exactly_one},
        {{"unread", "1", "--all"}, exactly_one},
        {{"restore"}, exactly_one},
        {{"restore", "1", "--all"}, exactly_one},
        {{"delete"}, "pass notification id(s), or --all, or --read (exactly one)"},
        {{"delete", "--all", "--read"}, "pass notification id(s), or --all, or --read (exactly one)"},
        {{"delete", "3", "--read"}, "pass notification id(s), or --all, or --read (exactly one)"},
    };
    for (const auto& [args, message] : cases) {
        const auto r = run_json(args);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], message);
    }
    // Requests aren't cleared inside the loop, so this single check covers every case above.
    EXPECT_EQ(reg.request_count(), 0u);
}

// Malformed command lines exit 2, unlike the selector checks, which exit 1. The limit
// 18446744073709551616 is one more than the largest value the list test accepts. `--read` is
// rejected on the `read` verb, `feed-url` takes no id, and `archive` is not a verb.
TEST_F(Notifications, UsageErrors) {
    for (const Args& args : {Args{"notifications", "--default", "all", "--clear"}, Args{"notifications", "--default"},
                             Args{"notifications", "list", "--limit", "-1"}, Args{"notifications", "list", "--since"},
                             Args{"notifications", "list", "--limit", "18446744073709551616"},
                             Args{"notifications", "read", "--read"}, Args{"notifications", "feed-url", "1"},
                             Args{"notifications", "archive"}}) {
        const auto r = cli.run(args);
        EXPECT_EQ(r.exit_code, 2) << r.describe();
    }
    EXPECT_EQ(reg.request_count(), 0u);
}

TEST_F(Notifications, FeedUrlCarriesTheCredentialWarning) {
    reg.on("GET", "/api/me/notifications/feed-url", Reply::json(200, {{"url", "https://vorl.dev/feed/tok.atom"}}));
    const auto r = cli.run({"notifications", "feed-url", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(sent_line(), "GET /api/me/notifications/feed-url");
    const Json env = r.json_out();
    EXPECT_EQ(env["data"]["url"], "https://vorl.dev/feed/tok.atom");
    // Other hints may accompany this one, so the loop skips them; without the flag, a missing
    // FEED_TOKEN hint would pass unnoticed.
    bool found = false;
    for (const auto& h : env["hints"]) {
        if (h["code"] != "FEED_TOKEN") continue;
        found = true;
        // The second literal needs the x delimiter because its text contains a closing parenthesis
        // followed by a quote, which would end a plain raw string early.
        EXPECT_EQ(core::json::to_compact(h),
                  R"({"level":"info","code":"FEED_TOKEN","message":"the URL embeds your personal feed token -- )"
                  R"x(treat it like a credential; it is for feed readers (the CLI reads the inbox directly)"})x");
    }
    EXPECT_TRUE(found) << r.out;
}

// Every verb gives the same "unavailable" answer, which names the inbox as a whole and not the
// verb that was run.
TEST_F(Notifications, EveryVerbOnARegistryWithoutTheRoutes) {
    const std::string pending =
        R"({"status":"unavailable","data":{"verb":"notifications"},"hints":[{"level":"warn",)"
        R"("code":"ENDPOINT_NOT_YET_AVAILABLE","message":"the notifications inbox (GET /api/me/notifications) )"
        R"(is not live on this registry yet -- merged to staging, awaiting the prod promote","action":"watch )"
        R"(state still works meanwhile: zuvu-zuzi watch <owner>/<slug>"}]})";
    const std::vector<Args> verbs = {{"list"},      {"read", "1"},    {"feed-url"},
                                     {"unread", "--all"}, {"restore", "2"}, {"delete", "--read"}};
    for (const auto& verb : verbs) {
        // Registered anew on each pass because the previous pass ended with the coded 404 in
        // place. The body here has an `error` but no `code`, which still counts as a missing
        // route.
        reg.on_prefix("*", "/api/me/", Reply::json(404, {{"error", "not found"}}));
        auto r = run_json(verb);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(core::json::to_compact(r.json_out()), pending);

        // A 404 that carries a code is a real answer.
        reg.on_prefix("*", "/api/me/", Reply::json(404, {{"code", "NOT_FOUND"}}));
        r = run_json(verb);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        // A real failure leaves stdout empty, so a script reading it never mistakes an error for
        // data.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.json_err()["data"]["http_status"], 404);
    }

    // Human mode: the data on stdout, the warning on stderr.
    reg.on_prefix("*", "/api/me/", Reply::empty(404));
    const auto r = cli.run({"notifications", "list"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // Without `--json` stdout holds just the data object, indented by two spaces, with no status
    // or hints around it.
    EXPECT_EQ(r.out, "{\n  \"verb\": \"notifications\"\n}\n");
    EXPECT_NE(r.err.find("ENDPOINT_NOT_YET_AVAILABLE"), std::string::npos);
}

}  // namespace
}  // namespace vorl_duvu::test
