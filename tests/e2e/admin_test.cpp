// zuvu-zuzi admin against the fake registry: the routes and body bytes of
// every verb, the dry-run advice, the "unavailable" answers, the refusals
// made before sending, the hard delete through its gate and the drain gate.

#include <gtest/gtest.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

// Runs the admin verbs through the command line against a fake registry and checks both sides of
// each run: the request that arrived, and the exit status, envelope and hints that came back. A
// test first registers the answers its routes give, then runs the verb, then reads the recorded
// requests. Tests that check the envelope mostly add --json, which puts a success on stdout and an
// error on stderr. Where a test expects nothing to be sent, it checks that the registry's request
// count is still zero.
TEST(Admin, RoutesAndBodies) {
    // A row is the arguments, the method, the target with its query, and the exact body. Scores
    // split a reference at the first "/", so "a/b/c" is owner "a" and slug "b%2Fc", while reindex
    // takes the last segment, "c". An adjustment is sent as a floating-point number (3 becomes
    // 3.0), but a weight keeps its kind (4 stays whole, 1e3 becomes 1000.0). A repeated weight
    // keeps its first place and takes its last value, so stars is 4 and still comes before
    // installs. An empty weight name is accepted.
    expect_requests({
        {{"admin", "page-stats"}, "GET", "/api/admin/page-stats", ""},
        {{"admin", "health"}, "GET", "/api/admin/health", ""},
        {{"admin", "duplicate-slugs"}, "GET", "/api/admin/duplicate-slugs", ""},
        {{"admin", "owners-audit"}, "GET", "/api/admin/owners/audit", ""},
        {{"admin", "crawl"}, "POST", "/api/admin/crawl", "{}"},
        // Only the last segment travels; the owner is not sent.
        {{"admin", "reindex", "acme/widget"}, "POST", "/api/admin/reindex/widget", "{}"},
        {{"admin", "reindex", "a/b/c"}, "POST", "/api/admin/reindex/c", "{}"},
        {{"admin", "reindex", "my board"}, "POST", "/api/admin/reindex/my%20board", "{}"},
        {{"admin", "lint", "acme/my board"}, "GET", "/api/pages/acme/my%20board/health", ""},
        {{"admin", "lint", "pg_7Qx"}, "GET", "/api/pages/pg_7Qx/health", ""},
        // The owner goes in the body after the adjustment (and the reason),
        // the slug in the route; a slug holding "/" stays one segment.
        {{"admin", "score", "acme/widget", "--adjust", "-50"},
         "POST",
         "/api/admin/pages/widget/score",
         R"({"adjustment":-50.0,"owner":"acme"})"},
        {{"admin", "score", "acme/widget", "--reason", "spam ring", "--adjust", "12.5"},
         "POST",
         "/api/admin/pages/widget/score",
         R"({"adjustment":12.5,"reason":"spam ring","owner":"acme"})"},
        {{"admin", "score", "widget", "--adjust", "3"},
         "POST",
         "/api/admin/pages/widget/score",
         R"({"adjustment":3.0})"},
        {{"admin", "score", "pg_7Qx", "--adjust", "1e20"},
         "POST",
         "/api/admin/pages/pg_7Qx/score",
         R"({"adjustment":1e20})"},
        {{"admin", "score", "a/b/c", "--adjust", "0"},
         "POST",
         "/api/admin/pages/b%2Fc/score",
         R"({"adjustment":0.0,"owner":"a"})"},
        {{"admin", "scoring"}, "GET", "/api/admin/scoring", ""},
        {{"admin", "scoring", "--set", "stars=3", "installs=2.5", "--set", "stars=4", "=1e3"},
         "PUT",
         "/api/admin/scoring",
         R"({"weights":{"stars":4,"installs":2.5,"":1000.0}})"},
        {{"admin", "feature", "acme/widget"}, "POST", "/api/pages/acme/widget/feature", R"({"action":"boost"})"},
        {{"admin", "feature", "acme/widget", "--suppress"},
         "POST",
         "/api/pages/acme/widget/feature",
         R"({"action":"suppress"})"},
        {{"admin", "feature", "w", "--clear"}, "POST", "/api/pages/w/feature", R"({"action":"clear"})"},
        {{"admin", "score-list"}, "GET", "/api/admin/score", ""},
        {{"admin", "score-list", "--sort", "installs"}, "GET", "/api/admin/score?sort=installs", ""},
        {{"admin", "score-list", "--filter", "a&b", "--sort", "not listed"},
         "GET",
         "/api/admin/score?sort=not%20listed&filter=a%26b",
         ""},
        {{"admin", "action-log"}, "GET", "/api/admin/action-log?limit=50", ""},
        {{"admin", "action-log", "acme/widget", "--limit", "10"},
         "GET",
         "/api/admin/action-log?limit=10&target=acme%2Fwidget",
         ""},
        {{"admin", "action-log", "widget", "--limit", "0"}, "GET", "/api/admin/action-log?limit=0&target=widget", ""},
    });
}

// The advice must follow from the missing --execute flag and a successful answer together. The
// rows vary the flag, and the runs after them vary the status around the edge of the success
// range.
TEST(Admin, MaintenanceIsADryRunUnlessExecuted) {
    // `target` is the full expected target with its query, and `dry_run` says whether the DRY_RUN
    // hint must appear.
    struct Case {
        std::vector<std::string> args;
        const char* target;
        bool dry_run;
    };
    // A dry run sends no execute parameter at all, rather than execute=false; its absence is what
    // marks the request as one.
    const Case cases[] = {
        {{"admin", "materialize-repos"}, "/api/admin/materialize-repos", true},
        {{"admin", "materialize-repos", "--limit", "5"}, "/api/admin/materialize-repos?limit=5", true},
        {{"admin", "reattribute-commits", "--execute", "--limit", "5"},
         "/api/admin/reattribute-commits?execute=true&limit=5",
         false},
        {{"admin", "reattribute-commits", "--execute"}, "/api/admin/reattribute-commits?execute=true", false},
    };
    // Both kinds of run get this same answer, so the hint can come only from the flag and not from
    // what the registry said.
    const Json answer = {{"would_change", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // A fresh registry for each row keeps the requests of earlier rows out of `only_request`.
        RegistryCli t;
        const std::string target = c.target;
        // Routes are registered without their query, so the target is cut at "?":
        // "/api/admin/materialize-repos?limit=5" becomes "/api/admin/materialize-repos". Without a
        // "?", find gives npos and substr keeps the whole string.
        t.reg.on("POST", target.substr(0, target.find('?')), Reply::json(200, answer));
        auto args = c.args;
        args.push_back("--json");
        auto r = t.cli.run(args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        // The registry's answer becomes the envelope's data unchanged.
        EXPECT_EQ(env["data"], answer);
        if (c.dry_run) {
            // This has to stop the test on a mismatch, because the next check reads the first hint
            // and needs it to exist.
            ASSERT_EQ(hint_codes(env), std::vector<std::string>{"DRY_RUN"});
            EXPECT_EQ(
                core::json::to_compact(env["hints"][0]),
                R"({"level":"info","code":"DRY_RUN","message":"this was a dry run; re-run with --execute to apply"})");
        } else {
            EXPECT_EQ(hint_codes(env), std::vector<std::string>{});
        }
        const auto req = t.only_request();
        // The fake matched the route by its path alone, so the query parameters are proved here
        // and not by the answer having arrived.
        EXPECT_EQ(req.target, c.target);
        EXPECT_EQ(req.body, "{}");
    }

    // A refused dry run is an error, with no dry-run advice; the edges of the
    // success range decide which.
    for (int status : {404, 300}) {
        SCOPED_TRACE(status);
        RegistryCli t;
        // 300 is the first status past the success range, and it must be treated like the 404.
        t.reg.on("POST", "/api/admin/materialize-repos", Reply::json(status, {{"code", "NOT_FOUND"}}));
        auto r = t.cli.run({"admin", "materialize-repos", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        // A failed run leaves stdout empty; its envelope is read from stderr below.
        EXPECT_EQ(r.out, "");
        const Json env = r.json_err();
        EXPECT_EQ(env["data"]["http_status"], status);
        EXPECT_EQ(find_hint(env, "DRY_RUN"), nullptr);
    }
    RegistryCli t;
    // 299 is the last status that counts as success. With the 300 above it pins the edge from both
    // sides: here the run ends with 0 and the advice returns.
    t.reg.on("POST", "/api/admin/materialize-repos", Reply::json(299, answer));
    auto r = t.cli.run({"admin", "materialize-repos", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(hint_codes(r.json_out()), std::vector<std::string>{"DRY_RUN"});
}

// A missing route is told apart from a refusal by the status and the body together. Only a 404
// whose body has no "code" gives "unavailable" with exit status 0; the other answers tried here
// are errors.
TEST(Admin, RoutesNotServedYetAnswerUnavailable) {
    // `method` and `path` say where the fake answers; `data`, `message` and `action` are what the
    // envelope must then hold.
    struct Case {
        std::vector<std::string> args;
        const char* method;
        const char* path;
        Json data;
        const char* message;
        const char* action;
    };
    // The feature row shows two spellings of one reference: the route carries "my%20board", while
    // the data repeats "acme/my board" as it was typed.
    const Case cases[] = {
        {{"admin", "score-list", "--sort", "stars"},
         "GET",
         "/api/admin/score",
         {{"endpoint", "/api/admin/score"}},
         "the scoring dashboard (GET /api/admin/score) is not live yet",
         "use `zuvu-zuzi admin score <slug> --adjust N` to set a manual score; the list/sort view is server-pending"},
        {{"admin", "feature", "acme/my board"},
         "POST",
         "/api/pages/acme/my%20board/feature",
         {{"reference", "acme/my board"}},
         "featuring (POST /api/pages/:owner/:slug/feature) is not live yet",
         "use `zuvu-zuzi admin score` to nudge ranking via the manual score adjustment for now"},
    };
    // The verb run under --json against a registry answering its route with `reply`.
    auto answered = [](const Case& c, const Reply& reply) {
        // The registry and runner live only for this call, so each reply is tried on a clean pair.
        // The returned result is read after both are gone.
        RegistryCli t;
        t.reg.on(c.method, c.path, reply);
        auto args = c.args;
        args.push_back("--json");
        return t.cli.run(args);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A 404 without "code": the route itself is missing.
        for (const Reply& missing : {Reply::json(404, {{"error", "Not Found"}}), Reply::empty(404),
                                     Reply::bytes(404, "<html>nope</html>", "text/html")}) {
            // The three bodies are JSON without a code, nothing at all, and HTML. A body that is
            // not JSON must not turn the missing route into an error.
            auto r = answered(c, missing);
            // "unavailable" counts as a successful run, so a script that checks the exit status
            // has to read the envelope's status to notice it.
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            const Json env = r.json_out();
            EXPECT_EQ(env["status"], "unavailable");
            EXPECT_EQ(env["data"], c.data);
            ASSERT_EQ(hint_codes(env), std::vector<std::string>{"ENDPOINT_NOT_YET_AVAILABLE"});
            EXPECT_EQ(env["hints"][0]["level"], "warn");
            EXPECT_EQ(env["hints"][0]["message"], c.message);
            EXPECT_EQ(env["hints"][0]["action"], c.action);
            // Under --json the warning travels inside the envelope, so stderr stays empty even
            // though the hint's level is "warn".
            EXPECT_EQ(r.err, "");
        }
        // A 404 that carries a "code", or a 405, is the registry's refusal.
        for (const Reply& refused : {Reply::json(404, {{"code", "PAGE_NOT_FOUND"}}), Reply::empty(405)}) {
            // The 405 has an empty body and is still a refusal, so a missing "code" matters only
            // together with a 404.
            auto r = answered(c, refused);
            EXPECT_EQ(r.exit_code, 1) << r.describe();
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.json_err()["status"], "error");
            // The envelope repeats the status that the registry really sent, 404 or 405.
            EXPECT_EQ(r.json_err()["data"]["http_status"], refused.status);
        }
    }

    // Human mode: the data on stdout, the advice on stderr, still status 0.
    RegistryCli t;
    t.reg.on("GET", "/api/admin/score", Reply::empty(404));
    auto r = t.cli.run({"admin", "score-list"});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    // Human mode prints the bare data, indented by two spaces, with no "status" or "hints" around
    // it. That keeps stdout usable as JSON while the advice goes to stderr.
    EXPECT_EQ(r.out, "{\n  \"endpoint\": \"/api/admin/score\"\n}\n");
    EXPECT_NE(r.err.find("is not live yet"), std::string::npos) << r.err;
}

// These refusals are decided from the arguments alone. The first group is refused by the verbs
// with status 1 and an exact error text, the second by the command-line grammar with status 2.
TEST(Admin, RefusedBeforeAnythingIsSent) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // A matching --confirm-hard does not stand in for --confirm, which is required separately.
    // Number texts are not trimmed, so " 3" is no number, whereas "inf" and "nan" do parse and are
    // then refused as not finite. One bad floor refuses the whole run even when a good one comes
    // before it.
    const Case cases[] = {
        {{"admin", "hard-delete", "acme/widget"}, "refusing to hard-delete without --confirm"},
        {{"admin", "hard-delete", "acme/widget", "--confirm-hard", "acme/widget"},
         "refusing to hard-delete without --confirm"},
        {{"admin", "feature", "a/b", "--boost", "--clear"}, "pass only one of --boost / --suppress / --clear"},
        {{"admin", "feature", "a/b", "--boost", "--suppress", "--clear"},
         "pass only one of --boost / --suppress / --clear"},
        {{"admin", "scoring", "--set", "stars=3", "installs"}, "--set expects key=value, got 'installs'"},
        {{"admin", "scoring", "--set", "stars= 3"}, "weight 'stars' must be a number, got ' 3'"},
        {{"admin", "scoring", "--set", "stars=inf"}, "weight 'stars' must be a finite number, got 'inf'"},
        {{"admin", "score", "a/b", "--adjust", "nan"}, "--adjust must be a finite number, got nan; nothing was sent"},
        {{"admin", "score", "a/b", "--adjust", "-inf"}, "--adjust must be a finite number, got -inf; nothing was sent"},
        // Empty slugs and last segments would name no page.
        {{"admin", "score", "acme/", "--adjust", "1"}, "page reference 'acme/' has an empty slug; nothing was sent"},
        {{"admin", "score", "", "--adjust", "1"}, "page reference '' has an empty slug; nothing was sent"},
        {{"admin", "score", "/widget", "--adjust", "1"},
         "page reference '/widget' has an empty owner; nothing was sent"},
        {{"admin", "reindex", "acme/"}, "page reference 'acme/' ends in an empty segment; nothing was sent"},
        {{"admin", "reindex", ""}, "page reference '' ends in an empty segment; nothing was sent"},
        {{"admin", "lint", "acme/"}, "page reference 'acme/' has an empty slug; nothing was sent"},
        {{"admin", "feature", "/w"}, "page reference '/w' has an empty owner; nothing was sent"},
        {{"admin", "hard-delete", "acme/", "--confirm", "--confirm-hard", "acme/"},
         "page reference 'acme/' has an empty slug; nothing was sent"},
        {{"admin", "action-log", "acme/"}, "page reference 'acme/' has an empty slug; nothing was sent"},
        // A floor that is not a version could never be judged safely.
        {{"admin", "clients", "--floor", "1.0.70", "--floor", "next"},
         "--floor 'next' is not a version (dot-separated whole numbers, such as 1.0.70); nothing was sent"},
        {{"admin", "clients", "--floor", "1.0.0-beta"},
         "--floor '1.0.0-beta' is not a version (dot-separated whole numbers, such as 1.0.70); nothing was sent"},
        {{"admin", "clients", "--floor", ""},
         "--floor '' is not a version (dot-separated whole numbers, such as 1.0.70); nothing was sent"},
    };
    // One registry serves every row and has no routes, so a single count at the end covers the
    // whole table.
    RegistryCli t;
    for (const auto& c : cases) {
        auto args = c.args;
        args.push_back("--json");
        // Input is on offer in each run, so a refusal cannot be put down to an empty stdin.
        auto r = t.cli.run(args, {.stdin_bytes = "acme/widget\n"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        // The whole text is compared, including the offending value in quotes, so a change of
        // wording in a verb has to be made here too.
        EXPECT_EQ(r.json_err()["data"]["error"], c.error) << r.describe();
    }
    // This backs up the "nothing was sent" in the messages: a request from any row above would
    // show in the count.
    EXPECT_EQ(t.reg.request_count(), 0u);

    // The grammar's own refusals end with status 2.
    for (const auto& args : {std::vector<std::string>{"admin", "score", "a/b", "--adjust", "ten"},
                             std::vector<std::string>{"admin", "clients", "--days", "1.5"},
                             std::vector<std::string>{"admin", "clients", "--floor", "1.0", "2.0"},
                             std::vector<std::string>{"admin", "stats"}}) {
        // "ten" and "1.5" do not fit their options' types, --floor takes one value each time it is
        // given, and "stats" is no verb. Compare "nan" above, which the grammar lets through and
        // the verb itself refuses with status 1.
        auto r = t.cli.run(args);
        EXPECT_EQ(r.exit_code, 2) << r.describe();
    }
    EXPECT_EQ(t.reg.request_count(), 0u);
}

// The blocks follow the ways through the confirmation: given in advance, missing under --json,
// typed at the prompt, and left blank. The gate makes sure that something was given back; whether
// it names the right page is left to the registry, which receives it as the confirm parameter.
TEST(Admin, HardDeleteGoesThroughTheGate) {
    // With the reference given in advance the delete is sent at once.
    {
        RegistryCli t;
        // No GET route is registered, because a reference confirmed in advance needs no look-up.
        t.reg.on("DELETE", "/api/pages/acme/my%20board", Reply::json(200, {{"deleted", true}}));
        auto r = t.cli.run(
            {"admin", "hard-delete", "acme/my board", "--confirm", "--confirm-hard", " acme/my board ", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.json_out()["data"], Json({{"deleted", true}}));
        // A single request means the delete went out directly, without the page being fetched
        // first.
        const auto req = t.only_request();
        // The blanks around the --confirm-hard value are gone. The "/" between owner and slug
        // stays a separator in the path, but is encoded as %2F inside the query value.
        EXPECT_EQ(req.target, "/api/pages/acme/my%20board?hard=true&confirm=acme%2Fmy%20board");
    }
    // Under --json without it, the gate refuses and nothing is sent.
    {
        RegistryCli t;
        // Under --json nothing is asked, so --confirm alone cannot get past the gate.
        auto r = t.cli.run({"admin", "hard-delete", "acme/w", "--confirm", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"],
                  "a hard delete needs the exact <owner>/<slug> typed or pasted back; under --json pass it with "
                  "--confirm-hard <owner>/<slug> (nothing was deleted)");
        // Zero means that even the look-up was not made.
        EXPECT_EQ(t.reg.request_count(), 0u);
    }
    // Otherwise it looks the page up, asks, and sends what was typed back.
    {
        RegistryCli t;
        // The reference "w" has no owner, so the owner shown in the prompt has to come from this
        // answer. It gives no dependents, which the prompt shows as "?".
        t.reg.on("GET", "/api/pages/w",
                 Reply::json(200, {{"page", {{"owner", "acme"}, {"slug", "w"}, {"release_count", 2}}}}));
        t.reg.on("DELETE", "/api/pages/w", Reply::json(403, {{"code", "CONFIRM_MISMATCH"}}));
        // The typed "acme/x" differs from the page "acme/w" and is still sent. The run fails
        // because the registry answers 403, not because the texts were compared locally.
        auto r = t.cli.run({"admin", "hard-delete", "w", "--confirm"}, {.stdin_bytes = "acme/x\n"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_NE(r.err.find("HARD DELETE of acme/w"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("releases: 2   dependents: ?"), std::string::npos) << r.err;
        const auto reqs = t.reg.requests();
        // The size must be settled before the two requests are read by index.
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /api/pages/w?include_deleted=1");
        // The order matters as well: the look-up comes first, and the delete carries the typed
        // text and not the name that was looked up.
        EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "DELETE /api/pages/w?hard=true&confirm=acme%2Fx");
    }
    // An empty line aborts after the look-up.
    {
        RegistryCli t;
        // Here the page's fields stand at the top level and not under "page", and the run still
        // gets as far as the prompt.
        t.reg.on("GET", "/api/pages/acme/w", Reply::json(200, {{"owner", "acme"}, {"slug", "w"}}));
        // The line holds two blanks, so it counts as empty only because the input is trimmed.
        auto r = t.cli.run({"admin", "hard-delete", "acme/w", "--confirm"}, {.stdin_bytes = "  \n"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_NE(r.err.find("aborted: nothing was deleted (to skip the prompt pass --confirm-hard acme/w)"),
                  std::string::npos)
            << r.err;
        // The one request is the look-up; no delete follows it.
        EXPECT_EQ(t.reg.request_count(), 1u);
    }
}

// For each --floor, the verb lists the versions below it and adds up their users, and a floor is
// safe to drop when that sum is zero. One hint then sums up the run: hold if a floor still has
// users below it, clear if none has.
TEST(Admin, ClientsDrainGate) {
    // The "extra" key tells the two outputs apart: it survives in the data's "versions", but is
    // left out of the entries under "below".
    const Json versions = Json::array({
        {{"version", "1.0.69"}, {"distinct_users", 3}, {"requests", 40}, {"extra", true}},
        {{"version", "1.0.70"}, {"distinct_users", 5}, {"requests", 9}},
        {{"version", "1.1.0"}, {"distinct_users", 0}, {"requests", 1}},
    });
    // "window" is not passed on; the keys checked below have no place for it.
    const Json answer = {{"versions", versions}, {"window", "24h"}};
    struct Case {
        std::vector<std::string> args;
        const char* target;
        std::string below;
        std::vector<std::string> hints;
    };
    // With floor 1.0.70, version 1.0.69 is below it and its 3 users make active_below 3, so the
    // gate holds; the 40 requests are listed but not counted. A version equal to the floor is not
    // below it, so floor 1.0.69 finds nothing and clears. The repeated 1.0.69 gives one entry, in
    // its first place. Without a floor there is neither an entry nor a hint.
    const Case cases[] = {
        {{}, "/api/admin/clients?name=zuvu-zuzi-cli&days=1", "{}", {}},
        {{"--name", "my cli/2", "--days", "0", "--floor", "1.0.70"},
         "/api/admin/clients?name=my%20cli%2F2&days=0",
         R"({"1.0.70":{"versions":[{"version":"1.0.69","distinct_users":3,"requests":40}],"active_below":3,)"
         R"("safe_to_drop":false}})",
         {"DRAIN_GATE_HOLD"}},
        {{"--floor", "1.0.69", "--floor", "1.0", "--floor", "1.0.69"},
         "/api/admin/clients?name=zuvu-zuzi-cli&days=1",
         R"({"1.0.69":{"versions":[],"active_below":0,"safe_to_drop":true},)"
         R"("1.0":{"versions":[],"active_below":0,"safe_to_drop":true}})",
         {"DRAIN_GATE_CLEAR"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        RegistryCli t;
        t.reg.on("GET", "/api/admin/clients", Reply::json(200, answer));
        std::vector<std::string> args{"admin", "clients"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--json");
        auto r = t.cli.run(args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        const Json& data = env["data"];
        std::vector<std::string> keys;
        // The keys are gathered in the order they were printed, so the next check pins that order
        // as well as the names.
        for (const auto& [key, value] : data.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"client", "window_days", "versions", "below"}));
        // The registry's list must come through whole, including the "extra" key.
        EXPECT_EQ(data["versions"], versions);
        // Comparing the text fixes the order of the floors too, which follows the command line.
        EXPECT_EQ(core::json::to_compact(data["below"]), c.below);
        EXPECT_EQ(hint_codes(env), c.hints);
        const auto req = t.only_request();
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.target, c.target);
        EXPECT_EQ(req.body, "");
    }

    // An answer the gate cannot read holds, with the reason, never clears.
    {
        RegistryCli t;
        // The status is 200 but "versions" is a string, so the verb has an answer it cannot judge
        // by.
        t.reg.on("GET", "/api/admin/clients", Reply::json(200, {{"versions", "n/a"}}));
        auto r = t.cli.run({"admin", "clients", "--floor", "2.0", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        // The unusable value is replaced by an empty list. An empty list alone would look like no
        // users at all, which is why the hints must say hold.
        EXPECT_EQ(env["data"]["versions"], Json::array());
        // The order counts, since the reason is read below as the second hint.
        EXPECT_EQ(hint_codes(env), (std::vector<std::string>{"DRAIN_GATE_HOLD", "DRAIN_GATE_UNREADABLE"}));
        EXPECT_EQ(env["hints"][1]["message"],
                  "held as live because the telemetry could not be read: the answer has no \"versions\" array");
    }

    // The clients verb has no "unavailable" answer: a 404 is an error.
    for (int status : {404, 500}) {
        RegistryCli t;
        // This 404 has no "code", the very answer that score-list and feature turn into
        // "unavailable".
        t.reg.on("GET", "/api/admin/clients", Reply::json(status, {{"error", "nope"}}));
        auto r = t.cli.run({"admin", "clients", "--floor", "1.0", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.json_err()["data"]["http_status"], status);
        // A failed query must not leave behind a hint that a version may be dropped.
        EXPECT_EQ(find_hint(r.json_err(), "DRAIN_GATE_CLEAR"), nullptr);
    }
}

}  // namespace
}  // namespace vorl_duvu::test
