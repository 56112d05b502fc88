// zuvu-zuzi discover against the fake registry: the routes each verb asks,
// the list hints with their re-run lines, the listing walk over a paged
// dataset, the routes a registry may lack, and a page's trigger phrases.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

using V = std::vector<std::string>;

// Registered without a query: the fake picks the route by path alone, and the tests check the
// query through the recorded target.
constexpr const char* kPages = "/api/v1/pages";
// Kept in encoded form because it is compared with the recorded target. The space in `acme/usb
// hub` becomes %20 while the slash between owner and slug stays a slash.
constexpr const char* kTriggers = "/api/pages/acme/usb%20hub/triggers";

// Each row gives the arguments, then the method, target and body of the one request they must
// cause. Parameters go out in an order set by the verb, not by the command line: `--sort --offset
// --type` arrives as limit, offset, type, sort. `list` sends limit=20 when none is given, whereas
// `search`, `popular` and `stale` send no limit of their own.
TEST(Discover, RoutesOfTheOneRequestVerbs) {
    expect_requests({
        {{"discover", "search", "-q", "hub"}, "GET", "/api/search?q=hub", ""},
        {{"discover", "search", "-q", "usb c", "--type", "component", "--kind", "board", "--sort", "installs",
          "--limit", "5"},
         "GET",
         "/api/search?q=usb%20c&type=hardware&kind=board&sort=installs&limit=5",
         ""},
        {{"discover", "list"}, "GET", "/api/v1/pages?limit=20", ""},
        // The registry's cap itself is still one request.
        {{"discover", "list", "--limit", "200", "--type", "hardware"},
         "GET",
         "/api/v1/pages?limit=200&type=hardware",
         ""},
        // With --offset one request, whatever the limit.
        {{"discover", "list", "--limit", "500", "--offset", "0"}, "GET", "/api/v1/pages?limit=500&offset=0", ""},
        {{"discover", "list", "--sort", "a&b", "--offset", "400", "--type", "skill"},
         "GET",
         "/api/v1/pages?limit=20&offset=400&type=skill&sort=a%26b",
         ""},
        {{"discover", "list", "--limit=-1"}, "GET", "/api/v1/pages?limit=-1", ""},
        {{"discover", "popular"}, "GET", "/api/popular", ""},
        {{"discover", "popular", "--limit", "3"}, "GET", "/api/popular?limit=3", ""},
        {{"discover", "stale", "--limit", "10"}, "GET", "/api/stale?limit=10", ""},
        {{"discover", "find", "usb hub, power bank", "--type", "component", "--limit", "4"},
         "GET",
         "/api/discover/find?triggers=usb%20hub%2C%20power%20bank&type=hardware&limit=4",
         ""},
        {{"discover", "preview", "a,b"}, "GET", "/api/discover/preview?triggers=a%2Cb", ""},
        {{"discover", "triggers", "acme/usb hub"}, "GET", kTriggers, ""},
    });
}

// A list shorter than the registry's count earns a TRUNCATED_LIST hint whose command repeats the
// typed options with the limit raised to that count: 3 rows of 40 gives `--limit 40`. Values are
// quoted for a shell, so the line can be pasted as it stands.
TEST(Discover, ListingHintsCarryARerunLineThatRuns) {
    // Three rows serve every case: enough to bring out SORT_OPTIONS when a search has no --sort,
    // and fewer than each total except the one that is also 3, where nothing is truncated.
    const Json three = Json::array({{{"slug", "a"}}, {{"slug", "b"}}, {{"slug", "c"}}});
    struct Case {
        V args;
        std::string path;
        // Served by the fake and expected back unchanged under `data`. The count may sit in
        // `total` or, for `popular`, in `count`; the bare array of `stale` has neither, so no hint
        // can follow.
        Json answer;
        // Compared as a whole list, so a surplus hint or a different order fails the case too.
        std::vector<std::string> codes;
        std::string rerun;  // the TRUNCATED_LIST cmd, "" for none
    };
    const std::vector<Case> cases = {
        // No --sort: the orders are revealed once there are three results.
        {{"search", "-q", "usb c"},
         "/api/search",
         {{"results", three}, {"total", 40}},
         {"TRUNCATED_LIST", "SORT_OPTIONS"},
         "zuvu-zuzi discover search -q 'usb c' --limit 40 --json"},
        {{"search", "-q", "it's", "--sort", "installs"},
         "/api/search",
         {{"results", three}, {"total", 9}},
         {"TRUNCATED_LIST"},
         R"(zuvu-zuzi discover search -q 'it'\''s' --sort installs --limit 9 --json)"},
        // The filters go back with it, and a value that begins with "-" stays a value.
        {{"search", "-q", "hub", "--type", "skill", "--kind", "board", "--sort=-installs"},
         "/api/search",
         {{"results", three}, {"total", 9}},
         {"TRUNCATED_LIST"},
         "zuvu-zuzi discover search -q hub --type skill --sort=-installs --kind board --limit 9 --json"},
        {{"search", "-q", "x"}, "/api/search", {{"results", three}, {"total", 3}}, {"SORT_OPTIONS"}, ""},
        // The type goes back as typed, not as its wire name.
        {{"list", "--type", "component", "--sort", "last updated"},
         kPages,
         {{"pages", three}, {"total", 12}},
         {"TRUNCATED_LIST"},
         "zuvu-zuzi discover list --type component --sort 'last updated' --limit 12 --json"},
        {{"popular", "--limit", "3"},
         "/api/popular",
         {{"items", three}, {"count", 30}},
         {"TRUNCATED_LIST"},
         "zuvu-zuzi discover popular --limit 30 --json"},
        {{"stale"}, "/api/stale", three, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // A new registry for each case keeps routes and recorded requests from carrying over into
        // the next one.
        RegistryCli t;
        t.reg.on("GET", c.path, Reply::json(200, c.answer));
        V args{"discover"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--json");
        auto r = t.cli.run(args);
        // A fatal check leaves the whole test, not just this round of the loop, so the cases after
        // a failing one do not run.
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(env["data"], c.answer);
        EXPECT_EQ(hint_codes(env), c.codes);
        // Cases without a command have no TRUNCATED_LIST hint to look up; the comparison of codes
        // above already proves its absence.
        if (!c.rerun.empty()) {
            EXPECT_EQ((*find_hint(env, "TRUNCATED_LIST"))["cmd"], c.rerun);
        }
    }

    // Human mode: the data on stdout, the hint lines on stderr.
    RegistryCli t;
    t.reg.on("GET", "/api/search", Reply::json(200, {{"results", three}, {"total", 40}}));
    auto r = t.cli.run({"discover", "search", "-q", "usb c"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // Without --json the registry's answer is printed bare, so `total` is at the top level and not
    // under `data`. Parsing stdout also shows that no hint text got mixed into it.
    EXPECT_EQ(r.json_out()["total"], 40);
    EXPECT_NE(r.err.find("hint [TRUNCATED_LIST]: showing 3 of 40"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("$ zuvu-zuzi discover search -q 'usb c' --limit 40 --json"), std::string::npos) << r.err;
}

// Kinds are matched by exact case: `board` is accepted elsewhere in these tests, `Board` is not.
// No route is registered because the refusal has to come before any request.
TEST(Discover, SearchRefusesAnUnknownKindBeforeSending) {
    RegistryCli t;
    auto r = t.cli.run({"discover", "search", "-q", "x", "--kind", "Board", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.json_err()["data"]["error"],
              "--kind must be one of: component | molecule | board | project | equipment (got 'Board')");
    EXPECT_EQ(t.reg.request_count(), 0u);
}

TEST(Discover, FailedListingsEndWithTheErrorEnvelope) {
    // `list` runs with its default limit here, so it too is a single request and the count of 1
    // below holds for all five verbs.
    for (const V& args : {V{"search", "-q", "x"}, V{"list"}, V{"popular"}, V{"stale"}, V{"triggers", "acme/usb hub"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        RegistryCli t;
        // The verbs ask different paths, so one prefix route answers them all with the same
        // failure.
        t.reg.on_prefix("GET", "/api/", Reply::json(500, {{"error", "boom"}}));
        V line{"discover"};
        line.insert(line.end(), args.begin(), args.end());
        line.push_back("--json");
        auto r = t.cli.run(line);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        // Comparing the compact text pins the order of the keys and the absence of further ones,
        // not only the values.
        EXPECT_EQ(core::json::to_compact(r.json_err()["data"]), R"({"http_status":500,"response":{"error":"boom"}})");
        // Exactly one request means a 500 is not tried again.
        EXPECT_EQ(t.reg.request_count(), 1u);
    }
}

// A paged registry listing: rows [offset, offset + limit) of `rows`, named by
// `name_of`, with a total when `total` is set.
Handler paged(
    std::size_t rows, std::optional<std::uint64_t> total, std::function<Json(std::size_t)> row = [](std::size_t i) {
        // Owner and slug together identify a page, so these default rows are all distinct: p0, p1
        // and so on.
        return Json{{"owner", "o"}, {"slug", fmt::format("p{}", i)}};
    }) {
    // Captures by value, since the handler is called after `paged` has returned and its parameters
    // are gone.
    return [=](const RecordedRequest& request) {
        // A request without an offset starts at row 0. The limit has no such default, so every
        // request served here must carry one.
        const auto at = request.query.find("offset=");
        // Skips the 7 characters of `offset=`; std::stoul then stops at the first non-digit, so
        // `200&type=hardware` reads as 200.
        const std::size_t offset = at == std::string::npos ? 0 : std::stoul(request.query.substr(at + 7));
        const std::size_t limit = std::stoul(request.query.substr(request.query.find("limit=") + 6));
        Json pages = Json::array();
        // The last page may be short and one past the end is empty: with 350 rows, offset 200 and
        // limit 200 yield rows 200 to 349, and offset 400 yields none.
        for (std::size_t i = offset; i < rows && i < offset + limit; ++i) pages.push_back(row(i));
        Json body{{"pages", std::move(pages)}};
        // Leaving the total out forces the walk to find the end by itself.
        if (total) body["total"] = *total;
        return Reply::json(200, body);
    };
}

// Lists path and query in the order the requests arrived, which is what shows how a walk advanced.
V targets(const FakeRegistry& reg) {
    V out;
    for (const auto& r : reg.requests()) out.push_back(r.target);
    return out;
}

// A limit above 200 without --offset is split into requests of 200 rows. The first brings 200 and
// the second 150; that reaches the total of 350, so no third request is sent although 500 were
// asked for.
TEST(DiscoverListWalk, WalksPastTheCapUntilTheTotal) {
    RegistryCli t;
    t.reg.on("GET", kPages, paged(350, 350));
    auto r = t.cli.run({"discover", "list", "--limit", "500", "--type", "component", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(targets(t.reg), (V{"/api/v1/pages?limit=200&offset=0&type=hardware",
                                 "/api/v1/pages?limit=200&offset=200&type=hardware"}));
    const Json env = r.json_out();
    Json data = env["data"];
    ASSERT_EQ(data["pages"].size(), 350u);
    // The last row sits at the last index, so pages are joined in the order they were fetched.
    EXPECT_EQ(data["pages"][349]["slug"], "p349");
    // With the rows removed, the remaining fields fit one exact comparison. `limit` is the number
    // the user asked for, not the 200 sent per request.
    data.erase("pages");
    EXPECT_EQ(core::json::to_compact(data), R"({"total":350,"limit":500,"offset":0,"requests":2})");
    EXPECT_EQ(hint_codes(env), V{});
}

TEST(DiscoverListWalk, WithoutATotalDuplicatesAppearOnce) {
    // 201 rows on the registry's side but only 101 distinct pages: rows
    // 100-199 repeat rows 0-99, and the last one has neither owner nor slug.
    RegistryCli t;
    // Row i is named p(i % 100), so row 100 repeats p0 and row 199 repeats p99. Row 200 has no
    // owner or slug to compare by, and it must survive the removal of duplicates.
    t.reg.on("GET", kPages, paged(201, std::nullopt, [](std::size_t i) {
                 if (i == 200) return Json{{"title", "nameless"}};
                 return Json{{"owner", "o"}, {"slug", fmt::format("p{}", i % 100)}};
             }));
    auto r = t.cli.run({"discover", "list", "--limit", "201", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // The duplicates still count toward the offset; an empty page ends it.
    EXPECT_EQ(targets(t.reg), (V{"/api/v1/pages?limit=200&offset=0", "/api/v1/pages?limit=200&offset=200",
                                 "/api/v1/pages?limit=200&offset=201"}));
    Json data = r.json_out()["data"];
    ASSERT_EQ(data["pages"].size(), 101u);
    EXPECT_EQ(data["pages"][100], Json({{"title", "nameless"}}));
    data.erase("pages");
    // `total` is 0 when the registry gave none, although 101 rows were gathered.
    EXPECT_EQ(core::json::to_compact(data), R"({"total":0,"limit":201,"offset":0,"requests":3})");
}

// Twelve thousand rows would take 60 requests of 200, so the cap of 50 is what ends this walk,
// with 50 * 200 = 10000 rows gathered.
TEST(DiscoverListWalk, StopsAfterFiftyRequestsAndSaysWhereToGoOn) {
    RegistryCli t;
    t.reg.on("GET", kPages, paged(12000, 12000));
    auto r = t.cli.run({"discover", "list", "--limit", "20000", "--sort", "new est", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const auto sent = targets(t.reg);
    ASSERT_EQ(sent.size(), 50u);
    // The fiftieth request starts at 49 * 200 = 9800. The sort order goes along with it, since
    // offsets only line up within one ordering.
    EXPECT_EQ(sent.back(), "/api/v1/pages?limit=200&offset=9800&sort=new%20est");
    const Json env = r.json_out();
    EXPECT_EQ(env["data"]["pages"].size(), 10000u);
    EXPECT_EQ(env["data"]["requests"], 50);
    // The cap is still a success with exit code 0. Its warning comes first and names offset 10000,
    // the first row not fetched; the usual truncation hint follows.
    ASSERT_EQ(hint_codes(env), (V{"WALK_CAPPED", "TRUNCATED_LIST"}));
    EXPECT_EQ(env["hints"][0]["level"], "warn");
    EXPECT_EQ(env["hints"][0]["message"],
              "stopped after 50 server requests (10000 rows); continue manually with --offset 10000");
    EXPECT_EQ(env["hints"][1]["message"], "showing 10000 of 12000");
    EXPECT_EQ(env["hints"][1]["cmd"], "zuvu-zuzi discover list --sort 'new est' --limit 12000 --json");
}

TEST(DiscoverListWalk, AFailedPageDropsWhatWasGathered) {
    RegistryCli t;
    int calls = 0;
    // Only the second call fails, after a first page of 200 rows was delivered. The real listing
    // is moved into the handler, which keeps it alive.
    t.reg.on("GET", kPages, [&, page = paged(1000, std::nullopt)](const RecordedRequest& request) {
        if (++calls == 2) return Reply::json(503, {{"error", "busy"}});
        return page(request);
    });
    auto r = t.cli.run({"discover", "list", "--limit", "600", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    // The 200 rows already received are not printed: a partial list on stdout could pass for a
    // complete one.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(core::json::to_compact(r.json_err()["data"]), R"({"http_status":503,"response":{"error":"busy"}})");
    // A limit of 600 would take three requests; the count of 2 shows that the failed one is
    // neither repeated nor skipped over.
    EXPECT_EQ(t.reg.request_count(), 2u);
}

// A 404 whose body has no `code` key is read as a route the registry does not offer. That is
// reported as `unavailable` on stdout with exit code 0, while other failures give the error
// envelope and exit code 1.
TEST(Discover, FindAndPreviewOnARegistryWithoutTheRoute) {
    struct Case {
        V args;
        std::string path;
        Reply reply;
        int exit;
        std::string message;  // of the unavailable hint; "" for the error envelope
    };
    const std::string find_missing =
        "`discover find` needs GET /api/discover/find?triggers=, which is not live on this registry yet";
    // The first three replies differ only in their body: empty, JSON without a code, and HTML. The
    // last case has no code either, but its status is 500, so it stays an error.
    const std::vector<Case> cases = {
        {{"find", "a, b"}, "/api/discover/find", Reply::empty(404), 0, find_missing},
        {{"find", "a"}, "/api/discover/find", Reply::json(404, {{"error", "Not found"}}), 0, find_missing},
        {{"find", "a"}, "/api/discover/find", Reply::bytes(404, "<html>", "text/html"), 0, find_missing},
        {{"preview", "a"},
         "/api/discover/preview",
         Reply::empty(404),
         0,
         "`discover preview` needs GET /api/discover/preview, which is not live on this registry yet"},
        // A code, even null, means the route answered: an ordinary error.
        {{"find", "a"}, "/api/discover/find", Reply::json(404, {{"code", "NOT_FOUND"}}), 1, ""},
        {{"preview", "a"}, "/api/discover/preview", Reply::json(404, {{"code", nullptr}}), 1, ""},
        {{"find", "a"}, "/api/discover/find", Reply::json(500, Json::object()), 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RegistryCli t;
        t.reg.on("GET", c.path, c.reply);
        V args{"discover"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--json");
        auto r = t.cli.run(args);
        EXPECT_EQ(r.exit_code, c.exit) << r.describe();
        if (c.exit == 0) {
            const Json env = r.json_out();
            EXPECT_EQ(env["status"], "unavailable");
            // Nothing from the 404 body is passed on; the data names only the verb, such as
            // `discover find`.
            EXPECT_EQ(env["data"], Json({{"verb", "discover " + c.args[0]}}));
            ASSERT_EQ(hint_codes(env), V{"ENDPOINT_NOT_YET_AVAILABLE"});
            EXPECT_EQ(env["hints"][0]["level"], "warn");
            EXPECT_EQ(env["hints"][0]["message"], c.message);
            EXPECT_EQ(env["hints"][0]["action"], "use `zuvu-zuzi discover search -q <term>` for now");
            // The command holds a literal `<term>` for the user to fill in, unlike the re-run
            // lines of the listings.
            EXPECT_EQ(env["hints"][0]["cmd"], "zuvu-zuzi discover search -q <term>");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.json_err()["status"], "error");
        }
    }
}

// Additions go out as one POST and removals as one DELETE to the same route, in that order. Both
// --add forms, several values after one option or the option repeated, lead to a single POST.
TEST(DiscoverTriggers, AddsThenRemovesAndPrintsTheLastAnswer) {
    struct Case {
        V options;
        V methods;
        Json printed;
    };
    // The two answers differ by `old`, so the printed data tells which of the responses was used.
    const Json added{{"triggers", {"usb hub", "powered hub", "old"}}};
    const Json removed{{"triggers", {"usb hub", "powered hub"}}};
    const std::vector<Case> cases = {
        {{"--add", "usb hub", "powered hub", "--remove", "old"}, {"POST", "DELETE"}, removed},
        {{"--add", "usb hub", "--add", "powered hub"}, {"POST"}, added},
        {{"--remove", "old"}, {"DELETE"}, removed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        RegistryCli t;
        // Both routes exist in every case, so a request that should not be sent would be answered
        // and then show up in the count.
        t.reg.on("POST", kTriggers, Reply::json(200, added));
        t.reg.on("DELETE", kTriggers, Reply::json(200, removed));
        V args{"discover", "triggers", "acme/usb hub", "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = t.cli.run(args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.json_out()["data"], c.printed);
        const auto sent = t.reg.requests();
        // Fatal because the loop below indexes `c.methods` by the position of each sent request.
        ASSERT_EQ(sent.size(), c.methods.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].method, c.methods[i]);
            EXPECT_EQ(sent[i].target, kTriggers);
        }
        // Only the first case sends both methods, and these bodies are spelled out for its
        // phrases.
        if (c.methods.size() == 2) {
            EXPECT_EQ(sent[0].body, R"({"triggers":["usb hub","powered hub"]})");
            EXPECT_EQ(sent[1].body, R"({"triggers":["old"]})");
        }
    }
}

TEST(DiscoverTriggers, AFailedRemovalReportsWhatWasAdded) {
    {
        // The POST is refused: nothing was added and nothing is removed.
        RegistryCli t;
        t.reg.on("POST", kTriggers, Reply::json(409, {{"code", "TRIGGER_CAP"}, {"max", 8}}));
        auto r = t.cli.run({"discover", "triggers", "acme/usb hub", "--add", "a", "--remove", "b", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(core::json::to_compact(r.json_err()["data"]),
                  R"({"http_status":409,"response":{"code":"TRIGGER_CAP","max":8}})");
        // Expects exactly one request, so the refused POST must keep the DELETE from being sent.
        EXPECT_EQ(t.only_request().method, "POST");
    }
    {
        // The POST succeeded, the DELETE is refused: the added phrases are on
        // the page, and the error says so.
        RegistryCli t;
        // The page ends up with `a` and `b`, but the error below lists only `a`: `added` holds the
        // phrases from this command, not everything on the page.
        t.reg.on("POST", kTriggers, Reply::json(200, {{"triggers", {"a", "b"}}}));
        t.reg.on("DELETE", kTriggers, Reply::json(403, {{"error", "owners only"}}));
        auto r = t.cli.run({"discover", "triggers", "acme/usb hub", "--add", "a", "--remove", "b", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(core::json::to_compact(r.json_err()["data"]),
                  R"({"http_status":403,"response":{"error":"owners only"},"added":["a"]})");
        EXPECT_EQ(t.reg.request_count(), 2u);
    }
    {
        // The same when the DELETE's answer never arrives whole.
        RegistryCli t;
        t.reg.on("POST", kTriggers, Reply::json(200, {{"triggers", {"a", "b"}}}));
        // The status says 200 but the body breaks off after `{"tri`, so the removal cannot be
        // confirmed and counts as failed.
        t.reg.on("DELETE", kTriggers, Reply::cut_short(200, "{\"tri", 100));
        auto r = t.cli.run({"discover", "triggers", "acme/usb hub", "--add", "a", "--remove", "b", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        const Json data = r.json_err()["data"];
        EXPECT_EQ(data["added"], Json({"a"}));
        // There is no complete response to quote, so `error` carries a text; only its beginning is
        // fixed here.
        EXPECT_TRUE(data["error"].get<std::string>().starts_with("reading response from ")) << data;
    }
    {
        // A removal alone fails like any request.
        RegistryCli t;
        // The same 404 with a code that `find` treats as an ordinary error. With no --add there is
        // no `added` key in the data.
        t.reg.on("DELETE", kTriggers, Reply::json(404, {{"code", "NOT_FOUND"}}));
        auto r = t.cli.run({"discover", "triggers", "acme/usb hub", "--remove", "b", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(core::json::to_compact(r.json_err()["data"]),
                  R"({"http_status":404,"response":{"code":"NOT_FOUND"}})");
    }
}

}  // namespace
}  // namespace vorl_duvu::test
