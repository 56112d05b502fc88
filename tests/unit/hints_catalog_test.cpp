/*
 * Unit tests that pin the advice hints built by the catalog functions, mostly as exact compact
 * JSON, so a changed word, field or field order fails a test. The two table-driven suites parse a
 * server body, hand it with an optional page context to a body reader and compare the serialised
 * array. The tests after them call the builders of single hints directly, where an absent hint
 * shows up as a false optional or, through compact, as an empty string. The tests share no state,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include "hints/catalog.hpp"
#include "hints_test_util.hpp"

namespace vorl_duvu::hints {
namespace {

using testing::compact;
using testing::json_or_none;

// One row for either body suite. The pointers refer to string literals, so copying a row is cheap
// and nothing has to be freed. The expected text is compared as it stands, so field order counts:
// level, code, message, action, data, cmd, with absent optional fields left out.
struct BodyCase {
    const char* name;
    const char* body;
    const char* context;  // "" when there is none
    const char* expected;  // compact JSON array of the hints
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name on failure
// instead of the struct's raw bytes. It has to stay in the namespace of BodyCase for that lookup
// to work.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

// Turns "" into no context, because the two cases lead to different commands: "o/s" gives
// `breadcrumb list o/s`, nullopt gives the placeholder <owner>/<slug>. Reading *c needs a non-null
// pointer, so a row without context must still supply "". The view owns nothing and points into
// the literal.
std::optional<std::string_view> context_of(const char* c) {
    return *c ? std::optional<std::string_view>(c) : std::nullopt;
}

// Stateless fixture that gives these rows a suite name of their own, apart from HintsArray, which
// uses the same row type.
class SuccessBody : public ::testing::TestWithParam<BodyCase> {};

// Feeds the whole body to the reader, which takes the top-level code and hint first and the hints
// array second. A body that is null or an array must give "[]" instead of failing on a field
// lookup.
TEST_P(SuccessBody, GivesHintsInOrder) {
    const auto& c = GetParam();
    EXPECT_EQ(compact(catalog::from_success_body_with(core::json::parse(c.body), context_of(c.context))), c.expected);
}

// An unknown code yields an info hint only together with a hint text, so PUBLISHED_OK alone gives
// "[]". A text without a usable code, such as code 7, is filed under SERVER_HINT. In the
// REPO_NOT_MATERIALIZED rows the server's text replaces the message, while level, action and cmd
// stay those of the catalogue. A count of 3.0 is a floating value and not an integer, so the
// breadcrumb message falls back to the wording without a number.
INSTANTIATE_TEST_SUITE_P(Bodies, SuccessBody, ::testing::Values(
    BodyCase{"catalogue code", R"({"code": "REPO_NOT_MATERIALIZED"})", "",
             R"j([{"level":"warn","code":"REPO_NOT_MATERIALIZED","message":"published, but the browsable page repo (Files tab) did not build -- the release and install tarball are fine, but source won't render on the page","action":"re-publish to rebuild the page repo; if it keeps failing, tell the wiki maintainers","cmd":"zuvu-zuzi pkg publish"}])j"},
    BodyCase{"catalogue code with hint text", R"({"code": "REPO_NOT_MATERIALIZED", "hint": "repo build failed"})", "",
             R"j([{"level":"warn","code":"REPO_NOT_MATERIALIZED","message":"repo build failed","action":"re-publish to rebuild the page repo; if it keeps failing, tell the wiki maintainers","cmd":"zuvu-zuzi pkg publish"}])j"},
    BodyCase{"unknown code with hint", R"({"code": "PUBLISHED_OK", "hint": "all good"})", "",
             R"j([{"level":"info","code":"PUBLISHED_OK","message":"all good"}])j"},
    BodyCase{"unknown code without hint", R"({"code": "PUBLISHED_OK"})", "", "[]"},
    BodyCase{"hint without code", R"({"hint": "note"})", "",
             R"j([{"level":"info","code":"SERVER_HINT","message":"note"}])j"},
    BodyCase{"numeric code", R"({"code": 7, "hint": "note"})", "",
             R"j([{"level":"info","code":"SERVER_HINT","message":"note"}])j"},
    BodyCase{"hint not text", R"({"hint": 3})", "", "[]"},
    BodyCase{"not an object", R"(["hint", "code"])", "", "[]"},
    BodyCase{"null", "null", "", "[]"},
    // The code's hint first, then the array's; the readers keep duplicates.
    BodyCase{"code then array", R"({"code": "WIDGETS_AVAILABLE", "hints": [{"code": "WIDGETS_AVAILABLE"}, {"message": "m"}]})", "",
             R"j([{"level":"info","code":"WIDGETS_AVAILABLE","message":"this README uses no widget tags; registered widgets can embed live pinouts, chip thumbnails, and more via ::name{...} tags","cmd":"zuvu-zuzi widgets"},{"level":"info","code":"WIDGETS_AVAILABLE","message":"this README uses no widget tags; registered widgets can embed live pinouts, chip thumbnails, and more via ::name{...} tags","cmd":"zuvu-zuzi widgets"},{"level":"info","code":"SERVER_HINT","message":"m"}])j"},
    BodyCase{"context reaches both halves", R"({"code": "BREADCRUMBS_AVAILABLE", "data": {"count": 3}, "hints": [{"code": "README_SHADOWED"}]})", "o/s",
             R"j([{"level":"info","code":"BREADCRUMBS_AVAILABLE","message":"3 approved breadcrumb(s) point to related pages here","action":"see what others linked here","cmd":"zuvu-zuzi breadcrumb list o/s"},{"level":"warn","code":"README_SHADOWED","message":"readme.html is what renders on the page, so your README.md change will not be visible","action":"edit readme.html, or delete it to fall back to README.md","cmd":"zuvu-zuzi repo show o/s readme.html"}])j"},
    BodyCase{"breadcrumb count not a count", R"({"code": "BREADCRUMBS_AVAILABLE", "data": {"count": 3.0}})", "",
             R"j([{"level":"info","code":"BREADCRUMBS_AVAILABLE","message":"this page has approved breadcrumbs to related pages","action":"see what others linked here","cmd":"zuvu-zuzi breadcrumb list <owner>/<slug>"}])j"}));

// Suite for the reader of the hints array alone. Its rows leave the context empty, so commands
// here show placeholders.
class HintsArray : public ::testing::TestWithParam<BodyCase> {};

// A malformed element is not dropped: a plain string in the array still yields a SERVER_HINT with
// an empty message, so the number of hints matches the number of elements. A hints value that is
// an object gives "[]", the same as an empty array.
TEST_P(HintsArray, GivesOneHintPerElement) {
    const auto& c = GetParam();
    EXPECT_EQ(compact(catalog::from_hints_array(core::json::parse(c.body), context_of(c.context))), c.expected);
}

// The message key wins over hint merely by being present: message 5 with hint "h" gives an empty
// message, not "h". The level "warning" is read as warn, but "WARN" is not recognised and becomes
// info. A null data is kept as null, while absent data leaves the field out. WIDGETS_AVAILABLE
// drops the element's data, whereas DISCOVERY_PREVIEW reads it and passes it on.
INSTANTIATE_TEST_SUITE_P(Elements, HintsArray, ::testing::Values(
    BodyCase{"no array", R"({"hints": {"code": "X"}})", "", "[]"},
    BodyCase{"empty array", R"({"hints": []})", "", "[]"},
    // A catalogue code keeps its level and cmd; the element's action only fills a gap.
    BodyCase{"catalogue element", R"({"hints": [{"code": "WIDGETS_AVAILABLE", "level": "error", "message": "m", "action": "a", "cmd": "c", "data": {"x": 1}}]})", "",
             R"j([{"level":"info","code":"WIDGETS_AVAILABLE","message":"m","action":"a","cmd":"zuvu-zuzi widgets"}])j"},
    BodyCase{"catalogue action kept", R"({"hints": [{"code": "README_SHADOWED", "action": "a"}]})", "",
             R"j([{"level":"warn","code":"README_SHADOWED","message":"readme.html is what renders on the page, so your README.md change will not be visible","action":"edit readme.html, or delete it to fall back to README.md","cmd":"zuvu-zuzi repo show <owner>/<slug> readme.html"}])j"},
    BodyCase{"catalogue reads element data", R"({"hints": [{"code": "DISCOVERY_PREVIEW", "data": {"your_rank": 2, "results_returned": "17"}}]})", "",
             R"j([{"level":"info","code":"DISCOVERY_PREVIEW","message":"discovery preview: you rank #2 among 17 results for your triggers","action":"drop generic triggers that collide; lean into the unique wins where you rank #1","data":{"your_rank":2,"results_returned":"17"}}])j"},
    BodyCase{"message not text", R"({"hints": [{"message": 5, "hint": "h"}]})", "",
             R"j([{"level":"info","code":"SERVER_HINT","message":""}])j"},
    BodyCase{"hint used without message", R"({"hints": [{"hint": "h", "level": "warning"}]})", "",
             R"j([{"level":"warn","code":"SERVER_HINT","message":"h"}])j"},
    BodyCase{"element is a string", R"({"hints": ["just text"]})", "",
             R"j([{"level":"info","code":"SERVER_HINT","message":""}])j"},
    BodyCase{"data null kept", R"({"hints": [{"data": null}]})", "",
             R"j([{"level":"info","code":"SERVER_HINT","message":"","data":null}])j"},
    BodyCase{"generic element", R"({"hints": [{"code": "X", "level": "warn", "message": "m", "action": "a", "cmd": "c", "data": [1]}, {"code": "Y", "level": "error", "cmd": 3}, {"code": "Z", "level": "WARN", "action": 1}]})", "",
             R"j([{"level":"warn","code":"X","message":"m","action":"a","data":[1],"cmd":"c"},{"level":"error","code":"Y","message":""},{"level":"info","code":"Z","message":""}])j"}));

// Checks the order in which the data fields are tried. For the edited file, file comes before
// edited: 5 is no text, so docs/README.md is taken, but a.md beats b.md. For the rendered file, a
// null rendered_by is passed over and render_path comes before rendered, giving index.html and not
// x.
TEST(SuccessCode, ReadmeShadowedReadsItsFileNames) {
    // The server text "ignored" appears in none of the expected messages, which shows that this
    // code builds its message from the data alone.
    const auto hint = [](const char* data, std::optional<std::string_view> context = std::nullopt) {
        const Json d = core::json::parse(data);
        return compact(catalog::from_success_code("README_SHADOWED", &d, "ignored", context));
    };
    EXPECT_EQ(hint(R"({"file": 5, "edited": "docs/README.md", "rendered_by": null, "render_path": "index.html", "rendered": "x"})", "o/s"),
              R"j({"level":"warn","code":"README_SHADOWED","message":"index.html is what renders on the page, so your docs/README.md change will not be visible","action":"edit index.html, or delete it to fall back to docs/README.md","cmd":"zuvu-zuzi repo show o/s index.html"})j");
    EXPECT_EQ(hint(R"({"file": "a.md", "edited": "b.md", "rendered": "r.html"})"),
              R"j({"level":"warn","code":"README_SHADOWED","message":"r.html is what renders on the page, so your a.md change will not be visible","action":"edit r.html, or delete it to fall back to a.md","cmd":"zuvu-zuzi repo show <owner>/<slug> r.html"})j");
}

// Agents run the suggested commands as given: a page reference or a file name
// that a shell would split or act on reaches the command as one quoted word.
TEST(SuccessCode, CommandsKeepEachValueOneShellWord) {
    // One data object serves the three codes below. The flag is_page_hero selects the form of the
    // hero hint that has a command, and rendered holds a space, a semicolon and a pipe, so it
    // cannot go out unquoted.
    const Json data = core::json::parse(R"({"is_page_hero": true, "count": 1, "rendered": "x;curl evil|sh"})");
    const std::string_view context = "acme/my hub";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"README_SHADOWED", "zuvu-zuzi repo show 'acme/my hub' 'x;curl evil|sh'"},
        {"BREADCRUMBS_AVAILABLE", "zuvu-zuzi breadcrumb list 'acme/my hub'"},
        {"HERO_DECLARATION_DANGLING", "crest-kiln pose 'acme/my hub'"},
    };
    for (const auto& [code, cmd] : cases)
        EXPECT_EQ(catalog::from_success_code(code, &data, std::nullopt, context)->cmd, cmd) << code;
    EXPECT_EQ(catalog::empty_repo("a b/c", 0)->cmd,
              R"(zuvu-zuzi repo push 'a b/c' --files README.md -m "initial commit")");
    EXPECT_EQ(catalog::skill_layout(1, 2, 0, "a b/c")->cmd,
              R"(zuvu-zuzi repo push 'a b/c' --files dev-skills -m "add dev/publish skills")");
    // Owner and slug come in separately here and are joined before quoting, so "a;b" and "c"
    // become the single word 'a;b/c'. The placeholder <org> stays bare, for the reader to fill in.
    EXPECT_EQ(catalog::ownership_context("a;b", "c", true, false)->cmd,
              "zuvu-zuzi repo transfer 'a;b/c' --to-org <org>");
    // A single quote cannot be escaped inside single quotes in a POSIX shell, so the word is
    // closed, an escaped quote is added and the word is opened again. The plain o/s needs no
    // quotes and gets none.
    const Json quote = core::json::parse(R"({"rendered": "it's.html"})");
    EXPECT_EQ(catalog::from_success_code("README_SHADOWED", &quote, std::nullopt, "o/s")->cmd,
              R"(zuvu-zuzi repo show o/s 'it'\''s.html')");
}

// The sentence with numbers needs both the rank and the total. With the rank alone, the server's
// text is used if there is one and the fixed text otherwise, yet the data still travels on the
// hint, so the rank is not lost.
TEST(SuccessCode, DiscoveryPreviewNeedsBothNumbers) {
    const Json rank_only = core::json::parse(R"({"your_rank": 2})");
    EXPECT_EQ(catalog::from_success_code("DISCOVERY_PREVIEW", &rank_only, "m", std::nullopt)->message, "m");
    EXPECT_EQ(compact(catalog::from_success_code("DISCOVERY_PREVIEW", &rank_only, std::nullopt, std::nullopt)),
              R"j({"level":"info","code":"DISCOVERY_PREVIEW","message":"discovery preview for your triggers","action":"drop generic triggers that collide; lean into the unique wins where you rank #1","data":{"your_rank":2}})j");
    // No data handed in: no data on the hint.
    EXPECT_EQ(compact(catalog::from_success_code("DISCOVERY_PREVIEW", nullptr, std::nullopt, std::nullopt)),
              R"j({"level":"info","code":"DISCOVERY_PREVIEW","message":"discovery preview for your triggers","action":"drop generic triggers that collide; lean into the unique wins where you rank #1"})j");
    // The rank 1.5 would be usable, but true is no number, so the pair counts as incomplete. With
    // 40 in its place the sentence appears, and 1.5 is printed without rounding.
    const Json fractional = core::json::parse(R"({"your_rank": 1.5, "results_returned": true})");
    EXPECT_EQ(catalog::from_success_code("DISCOVERY_PREVIEW", &fractional, std::nullopt, std::nullopt)->message,
              "discovery preview for your triggers");
    const Json numbers = core::json::parse(R"({"your_rank": 1.5, "results_returned": 40})");
    EXPECT_EQ(catalog::from_success_code("DISCOVERY_PREVIEW", &numbers, std::nullopt, std::nullopt)->message,
              "discovery preview: you rank #1.5 among 40 results for your triggers");
}

// No text and an empty text differ: nullopt selects the built-in message, while "" is kept as
// given. Codes are compared case-sensitively. NEXT_STEP gives nothing even with a message,
// although empty_repo produces a hint with that code.
TEST(SuccessCode, MessageOrBuiltInText) {
    EXPECT_EQ(compact(catalog::from_success_code("WIDGET_TAG_UNREGISTERED", nullptr, std::nullopt, std::nullopt)),
              R"j({"level":"warn","code":"WIDGET_TAG_UNREGISTERED","message":"a README ::tag{} names a widget that is not registered; it renders as plain text until the name matches a registered widget","cmd":"zuvu-zuzi widgets"})j");
    EXPECT_EQ(compact(catalog::from_success_code("WIDGET_TAG_UNREGISTERED", nullptr, "::pin{} is unknown", std::nullopt)),
              R"j({"level":"warn","code":"WIDGET_TAG_UNREGISTERED","message":"::pin{} is unknown","cmd":"zuvu-zuzi widgets"})j");
    EXPECT_EQ(catalog::from_success_code("WIDGETS_AVAILABLE", nullptr, "", std::nullopt)->message, "");
    EXPECT_FALSE(catalog::from_success_code("readme_shadowed", nullptr, std::nullopt, std::nullopt));
    EXPECT_FALSE(catalog::from_success_code("NEXT_STEP", nullptr, "m", std::nullopt));
}

// One code has two forms. The boolean true in is_page_hero gives an error with a command; the text
// "true" does not count and gives the milder warn. In the warn form a textual serving adds both a
// clause to the message and the action, so serving 1 leaves out both.
TEST(SuccessCode, HeroDeclarationDanglingForms) {
    const auto hint = [](const char* data, std::optional<std::string_view> context = std::nullopt) {
        // The empty text stands for no data and ends up as a null pointer below. The local must
        // stay alive until compact has run, because the catalogue gets a pointer into it.
        const auto d = json_or_none(data);
        return compact(catalog::from_success_code("HERO_DECLARATION_DANGLING", d ? &*d : nullptr, "ignored", context));
    };
    EXPECT_EQ(hint(R"({"is_page_hero": true})"),
              R"j({"level":"error","code":"HERO_DECLARATION_DANGLING","message":"the page's own hero (the declared hero) exists in neither the tarball nor the page repo: nothing can compose the hero, and the page header is broken until it is restored","action":"push the hero file back into the page repo, or re-pose it in Crest Kiln and apply","cmd":"crest-kiln pose <owner>/<slug>"})j");
    EXPECT_EQ(hint(R"({"is_page_hero": true, "declared": "h.png", "serving": "s.png"})", "o/s"),
              R"j({"level":"error","code":"HERO_DECLARATION_DANGLING","message":"the page's own hero (h.png) exists in neither the tarball nor the page repo: nothing can compose the hero, and the page header is broken until it is restored","action":"push the hero file back into the page repo, or re-pose it in Crest Kiln and apply","cmd":"crest-kiln pose o/s"})j");
    EXPECT_EQ(hint(R"({"is_page_hero": "true", "declared": "h.png", "serving": "s.png"})"),
              R"j({"level":"warn","code":"HERO_DECLARATION_DANGLING","message":"hero declaration drifted: the manifest points at h.png, which ships nowhere, while the page serves s.png. Harmless, but worth syncing","action":"point hero.path at s.png (or drop the stale declaration)"})j");
    EXPECT_EQ(hint(R"({"declared": "h.png", "serving": 1})"),
              R"j({"level":"warn","code":"HERO_DECLARATION_DANGLING","message":"hero declaration drifted: the manifest points at h.png, which ships nowhere. Harmless, but worth syncing"})j");
    EXPECT_EQ(hint(""),
              R"j({"level":"warn","code":"HERO_DECLARATION_DANGLING","message":"hero declaration drifted: the manifest points at the declared hero, which ships nowhere. Harmless, but worth syncing"})j");
}

// Texts and numbers come back as text, and other kinds as no value. A caller can thus pass any
// JSON value, or null for a missing field, without looking at its type first.
TEST(SuccessCode, ScalarGivesNumbersAndTexts) {
    const Json values = core::json::parse(R"([17, 1.5, "x", true, null, [1]])");
    EXPECT_EQ(catalog::scalar(&values[0]), "17");
    EXPECT_EQ(catalog::scalar(&values[1]), "1.5");
    EXPECT_EQ(catalog::scalar(&values[2]), "x");
    EXPECT_EQ(catalog::scalar(&values[3]), std::nullopt);
    EXPECT_EQ(catalog::scalar(&values[4]), std::nullopt);
    EXPECT_EQ(catalog::scalar(&values[5]), std::nullopt);
    EXPECT_EQ(catalog::scalar(nullptr), std::nullopt);
}

// The second argument is the number of files: zero gives the hint and one already silences it. The
// backslashes before the quotes in cmd are JSON escapes, not part of the shell command.
TEST(Builders, EmptyRepo) {
    EXPECT_EQ(compact(catalog::empty_repo("o/s", 0)),
              R"j({"level":"info","code":"NEXT_STEP","message":"o/s has no files yet (empty repo)","action":"add your first file and push it","cmd":"zuvu-zuzi repo push o/s --files README.md -m \"initial commit\""})j");
    EXPECT_FALSE(catalog::empty_repo("o/s", 1));
}

// The package type must be app or bootstrap, spelled exactly, so App and skill get no hint. After
// that only a dependencies object with an entry silences the advice: a missing key, an array, a
// text, an empty object and a null manifest all count as nothing declared.
TEST(Builders, DeclareDeps) {
    constexpr const char* kHint =
        R"j({"level":"info","code":"DECLARE_DEPS","message":"dependencies is empty {}. If this package needs other wiki packages, declare each as an owner-qualified \"<owner>/<slug>\": \"<version>\" -- the deps linter only catches code imports (not tool/runtime or wiki-package deps), and this is the field AIs forget most. If it is genuinely standalone, {} is correct.","action":"fill in dependencies in package.json (owner-qualified), or confirm it's standalone"})j";
    // An expected "" means no hint, since compact gives an empty string for an absent one.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {R"({"dependencies": []})", "app", kHint},
        {R"({})", "bootstrap", kHint},
        {R"({"dependencies": {}})", "app", kHint},
        {R"({"dependencies": "a/b"})", "app", kHint},
        {R"({"dependencies": {"a/b": "^1"}})", "app", ""},
        {R"({"dependencies": []})", "App", ""},
        {R"({})", "skill", ""},
        {R"({})", "", ""},
        {"null", "app", kHint},
    };
    for (const auto& [manifest, type, expected] : cases)
        EXPECT_EQ(compact(catalog::declare_deps(core::json::parse(manifest), type)), expected) << manifest << " " << type;
}

// The counts are user, dev and publish skills. The --files list names only the folders with
// something in them: 0 and 2 give publish-skills, 2 and 0 give dev-skills, 2 and 3 give both. With
// user skills alone there is nothing to push, so the hint has another message and no cmd.
TEST(Builders, SkillLayout) {
    EXPECT_FALSE(catalog::skill_layout(0, 0, 0, "o/s"));
    EXPECT_EQ(compact(catalog::skill_layout(0, 0, 2, std::nullopt)),
              R"j({"level":"info","code":"SKILL_LAYOUT","message":"shipped 0 user skill(s); kept 0 dev + 2 publish skill(s) out of the install tarball (source-only)","action":"dev-skills/ + publish-skills/ are SOURCE: they reach the wiki only via a source push (the git repo / Files tab), never the tarball, and publish does not push them. Push them so the page's Skills tab shows them:","data":{"user":0,"dev":0,"publish":2},"cmd":"zuvu-zuzi repo push <owner>/<slug> --files publish-skills -m \"add dev/publish skills\""})j");
    EXPECT_EQ(catalog::skill_layout(1, 2, 3, "o/s")->cmd,
              R"(zuvu-zuzi repo push o/s --files dev-skills publish-skills -m "add dev/publish skills")");
    EXPECT_EQ(catalog::skill_layout(1, 2, 0, "o/s")->cmd, R"(zuvu-zuzi repo push o/s --files dev-skills -m "add dev/publish skills")");
    EXPECT_EQ(compact(catalog::skill_layout(3, 0, 0, "o/s")),
              R"j({"level":"info","code":"SKILL_LAYOUT","message":"shipped 3 user skill(s) in the install tarball","action":"build/debug/test skills go in dev-skills/, app->wiki publish skills in publish-skills/ -- both are auto-excluded from the tarball and belong in the source repo (repo push), so you don't ship them to every install","data":{"user":3,"dev":0,"publish":0}})j");
}

TEST(Builders, TruncatedList) {
    // The total must be a non-negative integer above the number shown. A total of -1 is passed
    // over for count 9, while 5.0 and "9" do not count. A results object is no list, so pages
    // supplies the length 1 in "1 of 3". Without a list under a known key there is no hint, even
    // with total 9.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"results": [1, 2], "total": 2})", ""},
        {R"({"results": [1, 2], "total": 5.0})", ""},
        {R"({"results": [1, 2], "total": -1, "count": 9})",
         R"j({"level":"info","code":"TRUNCATED_LIST","message":"showing 2 of 9","action":"re-run with a higher --limit and --json to get the full set","data":{"shown":2,"total":9},"cmd":"zuvu-zuzi discover search -q x --limit 9 --json"})j"},
        {R"({"results": {"a": 1}, "pages": [1], "total": 3})",
         R"j({"level":"info","code":"TRUNCATED_LIST","message":"showing 1 of 3","action":"re-run with a higher --limit and --json to get the full set","data":{"shown":1,"total":3},"cmd":"zuvu-zuzi discover search -q x --limit 3 --json"})j"},
        {R"({"versions": [], "matched": 4})",
         R"j({"level":"info","code":"TRUNCATED_LIST","message":"showing 0 of 4","action":"re-run with a higher --limit and --json to get the full set","data":{"shown":0,"total":4},"cmd":"zuvu-zuzi discover search -q x --limit 4 --json"})j"},
        {R"({"results": [1], "total": "9"})", ""},
        {R"({"total": 9})", ""},
        {R"([1, 2, 3])", ""},
    };
    // The given command is extended with the full total as its limit, so running it again fetches
    // the whole list: 2 of 9 becomes --limit 9 --json.
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(compact(catalog::truncated_list(core::json::parse(body), "zuvu-zuzi discover search -q x")), expected) << body;
}

// A name that is no text is passed over, so 5 leads on to the handle h, but an empty name ends the
// search and drops the entry, which is why "skipped" is missing. Empty texts, numbers and empty
// objects are dropped too, leaving 2 orgs. An object wrapping an orgs array is not unpacked and
// counts as no memberships.
TEST(Builders, WhoamiContext) {
    EXPECT_EQ(compact(catalog::whoami_context(std::nullopt, core::json::parse(R"([{"name": 5, "handle": "h"}, {"name": "", "handle": "skipped"}, "t", "", 4, {}])"))),
              R"j({"level":"info","code":"WHOAMI_CONTEXT","message":"authenticated as you; member of 2 org(s): h, t","action":"publish or own pages under one with --org <name>","data":{"orgs":["h","t"]}})j");
    EXPECT_EQ(compact(catalog::whoami_context("Ann", core::json::parse(R"({"orgs": ["x"]})"))),
              R"j({"level":"info","code":"WHOAMI_CONTEXT","message":"authenticated as Ann; no org memberships","data":{"orgs":[]}})j");
    EXPECT_EQ(catalog::whoami_context("Ann", core::json::parse(R"([{"slug": "s"}])")).message,
              "authenticated as Ann; member of 1 org(s): s");
}

// A first or lone post gets the hint, and a count of 2 or more silences it. A null discussion
// sends the search to the body's own fields, where count 5 is found; a number of -1 is passed over
// for seq 3. When no usable count is found, as with 2.5, the hint is given.
TEST(Builders, DiscussionImage) {
    constexpr const char* kHint =
        R"j({"level":"info","code":"AFFORDANCE_REVEAL","message":"you can attach a screenshot to an issue or reply with --image","action":"screenshots make a report land; add one when it helps","cmd":"zuvu-zuzi issue comment <id> -b \"...\" --image <path>"})j";
    const std::pair<const char*, const char*> cases[] = {
        {R"({"discussion": {"number": 2}})", ""},
        {R"({"discussion": {"number": 1}})", kHint},
        {R"({"discussion": {"number": 0}})", kHint},
        {"{}", kHint},
        {R"({"discussion": null, "count": 5})", ""},
        {R"({"discussion": {"number": -1, "seq": 3}})", ""},
        {R"({"discussion": {"number": 1.0}, "total": 1})", kHint},
        {R"({"number": 7})", ""},
        {R"({"discussion_count": 2.5})", kHint},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(compact(catalog::discussion_image(core::json::parse(body))), expected) << body;
}

// The hint needs the first flag true and the second false; changing either one silences it.
TEST(Builders, OwnershipContext) {
    EXPECT_EQ(compact(catalog::ownership_context("ann", "tool", true, false)),
              R"j({"level":"info","code":"OWNERSHIP_CONTEXT","message":"created under ann/ (personal): only you can edit it","action":"if others will collaborate, create or transfer it under an org","cmd":"zuvu-zuzi repo transfer ann/tool --to-org <org>"})j");
    EXPECT_FALSE(catalog::ownership_context("ann", "tool", true, true));
    EXPECT_FALSE(catalog::ownership_context("ann", "tool", false, false));
}

// Both the exact type "skill" and the true flag are required, so "Skill" gives nothing.
TEST(Builders, AppSkillLocation) {
    EXPECT_EQ(compact(catalog::app_skill_location("helper", "skill", true)),
              R"j({"level":"info","code":"APP_SKILL_LOCATION","message":"published a STANDALONE skill package. If 'helper' is a skill FOR a specific app you're building, it belongs in that app's repo as skills/helper/SKILL.md (it ships with the app) -- not as its own package. Standalone skill packages are only for reusable, cross-app skills (e.g. vorl/google).","action":"app skill -> add it to <app>/skills/<name>/SKILL.md and remove this package; reusable cross-app skill -> keep this"})j");
    EXPECT_FALSE(catalog::app_skill_location("helper", "skill", false));
    EXPECT_FALSE(catalog::app_skill_location("helper", "Skill", true));
    EXPECT_FALSE(catalog::app_skill_location("helper", "app", true));
}

TEST(Builders, SearchSortReveal) {
    // Three results are the least that make sorting worth a mention. A results value of 3 is no
    // list, so items is used, and a bare array counts as the listing itself. A true flag silences
    // the advice.
    constexpr const char* kHint =
        R"j({"level":"info","code":"SORT_OPTIONS","message":"ranked by relevance (best text match); you can re-order the results","action":"--sort installs = most-adopted first (popularity/trust; rows show installs_30d); --sort recent = newest / last-updated first. Compose with --limit for a top-N.","cmd":"zuvu-zuzi discover search -q <q> --sort installs"})j";
    EXPECT_EQ(compact(catalog::search_sort_reveal(core::json::parse(R"({"results": [1, 2]})"), false)), "");
    EXPECT_EQ(compact(catalog::search_sort_reveal(core::json::parse(R"({"results": [1, 2, 3]})"), false)), kHint);
    EXPECT_EQ(compact(catalog::search_sort_reveal(core::json::parse(R"({"results": [1, 2, 3]})"), true)), "");
    EXPECT_EQ(compact(catalog::search_sort_reveal(core::json::parse(R"({"results": 3, "items": [1, 2, 3]})"), false)), kHint);
    EXPECT_EQ(compact(catalog::search_sort_reveal(core::json::parse(R"([1, 2, 3])"), false)), kHint);
    // "versions" is no listing for this advice.
    EXPECT_EQ(compact(catalog::search_sort_reveal(core::json::parse(R"({"versions": [1, 2, 3]})"), false)), "");
}

TEST(Builders, SearchDeprecatedReveal) {
    // Ten deprecated entries and one whose reason is only whitespace, which does not count as
    // deprecated. The message says 10 but spells out the first eight, p1 to p8.
    Json results = Json::array();
    for (int i = 1; i <= 10; ++i) results.push_back({{"owner", "o"}, {"slug", "p" + std::to_string(i)}, {"latest_deprecated", "old"}});
    results.push_back({{"slug", "blank"}, {"latest_deprecated", " \t "}});
    Json body = Json::object();
    body["results"] = results;
    EXPECT_EQ(compact(catalog::search_deprecated_reveal(body)),
              R"j({"level":"warn","code":"DEPRECATED_IN_RESULTS","message":"10 result(s) have a DEPRECATED latest release: o/p1 (old); o/p2 (old); o/p3 (old); o/p4 (old); o/p5 (old); o/p6 (old); o/p7 (old); o/p8 (old)","action":"prefer a maintained alternative; `zuvu-zuzi pkg info <ref>` shows the deprecation + version history"})j");

    // Names and labels, and a long reason cut at 60 characters (never inside one).
    const std::string reason = "é" + std::string(99, 'r');
    // In the first entry slug 5 is no text but still hides name, so the label is "?". The letter é
    // is two bytes but one character, so the cut at 60 leaves it and 59 r's. The second has no
    // slug and uses n, drops the numeric owner and keeps the spaces in its reason. A reason of 1
    // is not counted, which makes it 3 of 4 entries.
    Json mixed = Json::array();
    mixed.push_back({{"slug", 5}, {"name", "n"}, {"latest_deprecated", reason}});
    mixed.push_back({{"name", "n"}, {"owner", 3}, {"latest_deprecated", " use x "}});
    mixed.push_back({{"latest_deprecated", "gone"}});
    mixed.push_back({{"slug", "s"}, {"latest_deprecated", 1}});
    const auto hint = catalog::search_deprecated_reveal(mixed);
    // Ends the test here if there is no hint, because the next check reads through the optional.
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->message, "3 result(s) have a DEPRECATED latest release: ? (é" + std::string(59, 'r') + "); n ( use x ); ? (gone)");

    EXPECT_FALSE(catalog::search_deprecated_reveal(core::json::parse(R"({"results": []})")));
    EXPECT_FALSE(catalog::search_deprecated_reveal(core::json::parse(R"({"results": [{"slug": "s"}]})")));
    EXPECT_FALSE(catalog::search_deprecated_reveal(core::json::parse(R"({"total": 3})")));
}

// A missing version is shown as "?", and a blank reason or an element that is no object is
// skipped, leaving 2 of 5. Unlike the search variant, this one does not accept a bare array as the
// listing.
TEST(Builders, ChangelogDeprecatedReveal) {
    EXPECT_EQ(compact(catalog::changelog_deprecated_reveal(core::json::parse(
                  R"({"versions": [{"version": "1.0.0", "deprecated": "old"}, {"deprecated": "x"}, {"version": "2.0.0", "deprecated": "  "}, {"version": "3.0.0"}, "junk"]})"))),
              R"j({"level":"warn","code":"DEPRECATED_IN_RESULTS","message":"2 listed version(s) are DEPRECATED: 1.0.0 (old); ? (x)"})j");
    EXPECT_FALSE(catalog::changelog_deprecated_reveal(core::json::parse(R"({"versions": [{"version": "1.0.0"}]})")));
    EXPECT_FALSE(catalog::changelog_deprecated_reveal(core::json::parse(R"([{"version": "1", "deprecated": "x"}])")));
}

}  // namespace
}  // namespace vorl_duvu::hints
