/*
 * Pins the wording of the install hints and the rules that pick one, together with the lookups
 * that find which installed packages declare a given one. Inputs are plain strings or JSON
 * literals, and messages, actions and name lists are compared as whole values, so a reworded
 * sentence or a changed order fails here. The declarer lookups share the map in kInstalled, where
 * key order, a non-text spec and a dependency cycle all feed expectations, so editing one entry
 * can shift several results.
 */
#include <gtest/gtest.h>

#include "commands/pkg/install/diagnostics.hpp"
#include "core/json.hpp"

using namespace vorl_duvu::commands::pkg::install;
using vorl_duvu::Json;
using vorl_duvu::core::json::to_compact;
using Names = std::vector<std::string>;

namespace {

Json parse(const char* text) { return Json::parse(text); }

TEST(PkgDiagnostics, ScriptFailedHint) {
    const auto own = script_failed_hint("vorl/zuvu-zuzi-cli", "exit status: 1");
    // Comparing the compact JSON also fixes the key order of a hint and shows that an absent
    // field, here the data, is left out.
    EXPECT_EQ(to_compact(own.to_json()),
              R"j({"level":"warn","code":"SCRIPT_FAILED","message":"vorl/zuvu-zuzi-cli: install script failed -- )j"
              R"j(skipped (exit status: 1)","action":"the CLI can't overwrite its own running binary via pkg update; )j"
              R"j(update it with self-update (atomic rename) instead","cmd":"zuvu-zuzi self-update"})j");
    // The owner plays no part in spotting the CLI's own package: the part after the slash decides,
    // so a different owner gets the same self-update command.
    EXPECT_EQ(script_failed_hint("other/zuvu-zuzi-cli", "x").cmd, "zuvu-zuzi self-update");
    const auto plain = script_failed_hint("acme/tool", "x");
    EXPECT_EQ(plain.action, "skipped; the rest of the update continued -- re-run its install or check its install.sh");
    EXPECT_EQ(plain.cmd, std::nullopt);

    // The reason is cut to 120 characters, so 500 letters come out as 120 with the closing bracket
    // still added after them.
    EXPECT_EQ(script_failed_hint("acme/tool", std::string(500, 'e')).message,
              "acme/tool: install script failed -- skipped (" + std::string(120, 'e') + ")");
    std::string wide;
    // The limit counts characters, not bytes: 130 two-byte letters make 260 bytes, and the
    // expected 240 bytes are 120 whole letters. A cut at 120 bytes would keep just 60 of them.
    for (int i = 0; i < 130; ++i) wide += "\xc3\xa9";  // é, two bytes each
    EXPECT_EQ(script_failed_hint("a/b", wide).message,
              "a/b: install script failed -- skipped (" + wide.substr(0, 240) + ")");
}

TEST(PkgDiagnostics, StaleInstallHint) {
    const struct {
        const char* name;
        const char* action;
        const char* cmd;
    } rows[] = {
        {"acme/widget",
         "likely renamed (June slug consolidation) -- try reinstalling as acme/vorl-widget, or search to confirm the "
         "current name",
         "zuvu-zuzi discover search -q widget"},
        {"acme/vorl-widget", "reinstall under its current name, or search to find it",
         "zuvu-zuzi discover search -q vorl-widget"},
        {"widget", "reinstall under its current name, or search to find it", "zuvu-zuzi discover search -q widget"},
        {"/widget", "reinstall under its current name, or search to find it", "zuvu-zuzi discover search -q widget"},
        {"acme/a/b",
         "likely renamed (June slug consolidation) -- try reinstalling as acme/vorl-a/b, or search to confirm the "
         "current name",
         "zuvu-zuzi discover search -q a/b"},
    };
    // A rename is suggested when the name has a non-empty owner and a slug without the "vorl-"
    // prefix. The split is at the first slash, so "acme/a/b" has the slug "a/b" and becomes
    // "acme/vorl-a/b". A bare name or an empty owner, as in "/widget", gets the general advice.
    for (const auto& r : rows) {
        const auto h = stale_install_hint(r.name);
        EXPECT_EQ(h.code, "STALE_INSTALL");
        EXPECT_EQ(h.message, std::string(r.name) + " is installed but the registry no longer resolves it -- skipped");
        EXPECT_EQ(h.action, r.action) << r.name;
        EXPECT_EQ(h.cmd, r.cmd) << r.name;
    }
}

TEST(PkgDiagnostics, PageLayerSkippedHint) {
    // Malformed entries still count and are still listed: a missing "by" prints as "?", and the
    // bare number 7 prints "?" for both parts, which gives the total of 3.
    const auto h = page_layer_skipped_hint(
        parse(R"({"skipped_page_layer": [{"slug": "first", "by": "board-x"}, {"slug": "second"}, 7]})"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->level, vorl_duvu::hints::Level::info);
    EXPECT_EQ(h->code, "PAGE_LAYER_DEPS_SKIPPED");
    EXPECT_EQ(h->message,
              "3 page-layer dependency page(s) skipped by the resolver: the board -> library -> component graph is "
              "BOM data, and their files travel via the repo, not install: first (declared by board-x), second "
              "(declared by ?), ? (declared by ?)");
    EXPECT_EQ(h->action, "nothing to fix; fetch any of those pages' files with zuvu-zuzi repo download <ref> --extract");
    // A missing key, an empty list, an object in place of the list and a body that is not an
    // object all mean that nothing was skipped, so there is no hint.
    for (const char* none : {R"({})", R"({"skipped_page_layer": []})", R"({"skipped_page_layer": {"a": 1}})", "[]"})
        EXPECT_EQ(page_layer_skipped_hint(parse(none)), std::nullopt) << none;
}

TEST(PkgDiagnostics, UnsatisfiableRef) {
    const struct {
        const char* body;
        std::optional<std::string> want;
    } rows[] = {
        {R"({"code": "NO_SATISFYING_VERSION", "data": {"slug": "acme/x"}, "error": "No version of acme/y"})", "acme/x"},
        {R"({"code": "NO_PLATFORM_BUILD", "data": {"slug": "bare"}})", "bare"},
        {R"({"code": "NO_SATISFYING_VERSION", "error": "No version of acme/tool matches ^9"})", "acme/tool"},
        {R"({"code": "NO_SATISFYING_VERSION", "data": {"slug": 3}, "error": "No version of \u3000acme/t\tmatches"})",
         "acme/t"},
        {R"({"error": "No version of tool matches ^9"})", std::nullopt},
        {R"({"error": "No version of "})", std::nullopt},
        {R"({"code": "OTHER", "data": {"slug": "acme/x"}})", std::nullopt},
        {R"({"error": "no version of acme/tool"})", std::nullopt},
        {R"("No version of acme/tool")", std::nullopt},
    };
    // A text slug in the data wins over the error sentence, so the first row gives acme/x and not
    // acme/y. When the slug is absent or not text, the name is read from after "No version of ":
    // leading white space is skipped, even the wide space U+3000, and the next white space ends
    // it, here a tab.
    for (const auto& r : rows) EXPECT_EQ(unsatisfiable_ref(parse(r.body)), r.want) << r.body;
}

// The keys are deliberately out of alphabetical order, so a result in map order can be told from a
// sorted one. The spec 5 and the dependency list under "weird" are malformed on purpose.
const char* kInstalled = R"({
    "zeta/app": {"dependencies": {"acme/tool": "^2", "acme/lib": "1"}},
    "acme/app": {"dependencies": {"acme/tool": "^1"}},
    "other/app": {"dependencies": {"other/tool": "^3", "acme/tool": 5}},
    "acme/lib": {"dependencies": {"acme/app": "^1"}},
    "x/cycle-a": {"dependencies": {"x/cycle-b": "1"}},
    "x/cycle-b": {"dependencies": {"x/cycle-a": "1"}},
    "weird": {"dependencies": ["acme/tool"]}
})";

TEST(PkgDiagnostics, Declarers) {
    const Json installed = parse(kInstalled);
    // A declarer needs a text spec to be reported here, so other/app with its 5 drops out. The
    // pairs come back with acme/app first although the map holds zeta/app first.
    EXPECT_EQ(conflict_declarers(installed, "acme/tool"),
              (std::vector<std::pair<std::string, std::string>>{{"acme/app", "^1"}, {"zeta/app", "^2"}}));
    EXPECT_TRUE(conflict_declarers(Json::array(), "acme/tool").empty());

    // Matching by last segment: other/app declares other/tool.
    EXPECT_EQ(declarers_matching(installed, "acme/tool"), (Names{"zeta/app", "acme/app", "other/app"}));
    // A bare name finds the same declarers, in map order, and other/app is listed once although
    // two of its dependencies end in "tool".
    EXPECT_EQ(declarers_matching(installed, "tool"), (Names{"zeta/app", "acme/app", "other/app"}));

    // acme/app is declared by acme/lib, which zeta/app declares in turn.
    EXPECT_EQ(transitive_declarers(installed, "acme/tool"), (Names{"acme/app", "acme/lib", "other/app", "zeta/app"}));
    // The two packages declare each other, so the walk has to remember what it has visited in
    // order to end. The starting package is reached again through the cycle and is part of the
    // result.
    EXPECT_EQ(transitive_declarers(installed, "x/cycle-a"), (Names{"x/cycle-a", "x/cycle-b"}));
    EXPECT_TRUE(transitive_declarers(installed, "nobody/uses-this").empty());
}

TEST(PkgDiagnostics, ForbiddenRequestKeys) {
    const Json roots = parse(R"({"acme/tool": "latest", "other/tool": "^1", "acme/app": "1.0.0", "tool": "*"})");
    // An exact key wins alone. Without one, the keys sharing the last segment are returned in map
    // order, so third/tool yields three, the bare "tool" among them. Sharing just the owner, as
    // acme/none does, matches nothing.
    EXPECT_EQ(forbidden_request_keys(roots, "acme/tool"), Names{"acme/tool"});
    EXPECT_EQ(forbidden_request_keys(roots, "third/tool"), (Names{"acme/tool", "other/tool", "tool"}));
    EXPECT_TRUE(forbidden_request_keys(roots, "acme/none").empty());
}

}  // namespace
