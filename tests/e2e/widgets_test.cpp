// zuvu-zuzi widgets against the fake registry.

#include <gtest/gtest.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

// Checks the widgets command from the registry's catalogue to the listing, the JSON envelope and
// the hints. Each test registers one answer for /api/widgets, runs the command with or without a
// name, and compares the output exactly. This text is the fixed end of the WIDGET_TAGS hint; the
// tests put the expected count in front of it.
const char* kTagsTail =
    " registered widget(s). Embed one in any README.md by putting its tag on its own line; src paths are "
    "repo-relative to a page (/<owner>/<slug>/render/...). Registration lives on vorl/widgets";

// Each entry exercises one listing rule. The number 1 among the first attrs is skipped, chart has
// neither attrs nor tag and so prints an empty list and no tag line, and callout appears twice to
// show that duplicates are kept. The list sits under an outer "data" key here, while other tests
// send it bare; the command reads both.
Json catalogue() {
    return Json::parse(R"({"data": {"widgets": [
        {"name": "callout", "attrs": ["kind", 1, "title"], "tag": "::callout{kind=note}"},
        {"name": "chart"},
        {"name": "callout", "attrs": [], "tag": "::callout{}"}
    ]}})");
}

TEST(Widgets, HumanListingJsonCatalogueAndCounts) {
    RegistryCli t;
    t.reg.on("GET", "/api/widgets", Reply::json(200, catalogue()));

    auto all = t.cli.run({"widgets"});
    EXPECT_EQ(all.exit_code, 0) << all.describe();
    EXPECT_EQ(all.out,
              "callout  (attrs: kind, title)\n  ::callout{kind=note}\n"
              "chart  (attrs: )\n"
              "callout  (attrs: )\n  ::callout{}\n");
    // The hint alone, in its human form, on standard error.
    EXPECT_EQ(all.err, std::string("hint [WIDGET_TAGS]: 3") + kTagsTail + "\n");

    // A name matching twice lists both, and the hint counts 2.
    auto two = t.cli.run({"widgets", "callout"});
    EXPECT_EQ(two.exit_code, 0) << two.describe();
    EXPECT_EQ(two.out, "callout  (attrs: kind, title)\n  ::callout{kind=note}\ncallout  (attrs: )\n  ::callout{}\n");
    EXPECT_NE(two.err.find(std::string("2") + kTagsTail), std::string::npos);

    // JSON mode: the whole catalogue is the data; the hint counts only the matches.
    auto json = t.cli.run({"widgets", "chart", "--json"});
    EXPECT_EQ(json.exit_code, 0) << json.describe();
    const Json env = json.json_out();
    EXPECT_EQ(env["status"], "ok");
    // The server's answer is passed through whole, so its own "data" wrapper ends up nested inside
    // the envelope's data field.
    EXPECT_EQ(env["data"], catalogue());
    ASSERT_EQ(hint_codes(env), std::vector<std::string>{"WIDGET_TAGS"});
    EXPECT_EQ(env["hints"][0]["message"], std::string("1") + kTagsTail);
    // The name is never sent: every run fetches the same target and the filtering happens in the
    // client.
    for (const auto& req : t.reg.requests()) EXPECT_EQ(req.target, "/api/widgets");
}

TEST(Widgets, UnknownNameIsUnavailableWithTheRegisteredNames) {
    struct Case {
        Json answer;
        const char* registered;
    };
    // Registered names are listed in catalogue order with repeats. An entry whose name is not a
    // string is left out, so the last case reads "(none)" just like an empty list.
    const Case cases[] = {
        {catalogue(), "callout, chart, callout"},
        {Json::parse(R"({"widgets": []})"), "(none)"},
        {Json::parse(R"({"widgets": [{"name": 3}]})"), "(none)"},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.reg.on("GET", "/api/widgets", Reply::json(200, c.answer));
        auto r = t.cli.run({"widgets", "nope", "--json"});
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.err, "");
        const Json env = r.json_out();
        EXPECT_EQ(env["status"], "unavailable");
        EXPECT_EQ(core::json::to_compact(env["data"]), R"({"name":"nope"})");
        // Stops the test here if the hint is absent, since the lines below index hints[0].
        ASSERT_EQ(hint_codes(env), std::vector<std::string>{"WIDGET_NOT_FOUND"});
        EXPECT_EQ(env["hints"][0]["level"], "warn");
        EXPECT_EQ(env["hints"][0]["message"], std::string("no registered widget named 'nope'; registered: ") + c.registered);
        EXPECT_EQ(env["hints"][0]["cmd"], "zuvu-zuzi widgets");
    }
}

TEST(Widgets, EmptyCatalogueAndRefusal) {
    RegistryCli t;
    // An empty catalogue is still a success: nothing on standard output, and a hint that counts 0.
    t.reg.on("GET", "/api/widgets", Reply::json(200, Json::parse(R"({"widgets": []})")));
    auto r = t.cli.run({"widgets"});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("hint [WIDGET_TAGS]: 0") + kTagsTail + "\n");

    // A separate fixture keeps the request count at the end free of the successful run above.
    RegistryCli bad;
    bad.reg.on("GET", "/api/widgets", Reply::json(500, {{"error", "down"}}));
    auto e = bad.cli.run({"widgets", "--json"});
    EXPECT_EQ(e.exit_code, 1) << e.describe();
    EXPECT_EQ(e.json_err()["data"]["http_status"], 500);

    auto usage = bad.cli.run({"widgets", "a", "b"});
    EXPECT_EQ(usage.exit_code, 2) << usage.describe();
    // The one request is from the run that got the 500; a second name is refused before the
    // registry is contacted.
    EXPECT_EQ(bad.reg.request_count(), 1u);
}

}  // namespace
}  // namespace vorl_duvu::test
