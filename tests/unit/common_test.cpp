/*
 * Checks the helpers that commands share: splitting references, building queries, deriving hints
 * from replies and posted text, guarding inline bodies, and mapping page types, sources and
 * platform assets. Most tests run tables through functions whose result depends on the arguments
 * alone. The inline body guard also looks at the disk, so its fixture creates a small folder and
 * makes it the current directory before the test body runs. Its calls go through a capture that
 * records both output streams and the exit code.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <filesystem>
#include <unistd.h>

#include "commands/common.hpp"
#include "core/error.hpp"
#include "core/page_type.hpp"
#include "core/platform.hpp"
#include "output/output.hpp"
#include "support/captured_output.hpp"

using namespace vorl_duvu;
using namespace vorl_duvu::commands::common;

// The first slash stays a separator when there is text on both sides, and each side is encoded on
// its own, so a second slash becomes %2F. With one side empty the text comes back as it was.
// Encoding works on bytes, so "é" turns into two escapes.
TEST(PageRefs, PathSegmentAndSplit) {
    const std::pair<const char*, const char*> cases[] = {
        {"acme/my-board", "acme/my-board"}, {"acme/my board", "acme/my%20board"},
        {"pg_ab12", "pg_ab12"},             {"a b", "a%20b"},
        {"owner/slug/extra", "owner/slug%2Fextra"},
        {"/slug", "/slug"},                 {"a/", "a/"},
        {"é@+~", "%C3%A9%40%2B~"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(pkg_path_segment(in), out) << in;

    auto parts = split_ref("a/b/c");
    EXPECT_EQ(parts.owner, "a");
    EXPECT_EQ(parts.rest, "b/c");
    parts = split_ref("slug");
    EXPECT_FALSE(parts.owner);
    EXPECT_EQ(parts.rest, "slug");
}

// The split is at the last "@": "a/b@1@2" gives reference "a/b@1" and version "2". A missing or
// empty version means "latest", and an "@" at the very start does not split.
TEST(PageRefs, SlugSpec) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"acme/pkg@^1.2", "acme/pkg", "^1.2"}, {"acme/pkg", "acme/pkg", "latest"},
        {"acme/pkg@", "acme/pkg", "latest"},   {"@1.0.0", "@1.0.0", "latest"},
        {"a/b@1@2", "a/b@1", "2"},
    };
    for (auto [in, ref, ver] : cases) {
        auto s = parse_slug_spec(in);
        EXPECT_EQ(s.reference, ref) << in;
        EXPECT_EQ(s.version, ver) << in;
    }
}

// A pair without a value is dropped, while an empty string is kept as "a=". Values are encoded but
// keys are written as given, as "k y" shows, so a caller passes keys that already fit a URL.
TEST(Query, Build) {
    EXPECT_EQ(build_query({{"org", "my org"}}), "?org=my%20org");
    EXPECT_EQ(build_query({{"org", std::nullopt}}), "");
    EXPECT_EQ(build_query({{"a", ""}, {"b", "x/y"}}), "?a=&b=x%2Fy");
    EXPECT_EQ(build_query({{"k y", "v"}, {"n", std::nullopt}, {"z", "1"}}), "?k y=v&z=1");
}

// A "url" key at the top level settles the matter: when it is null there is no hint, even with a
// usable nested one. Otherwise the nested objects are tried, passing over a "pr" that is only
// text.
TEST(PostedHints, WebUrl) {
    auto j = [](const char* s) { return Json::parse(s); };
    EXPECT_FALSE(web_url_hint(j(R"({"url":null,"pr":{"url":"u1"}})")));
    EXPECT_EQ(web_url_hint(j(R"({"pr":{"url":"u1"}})"))->message, "u1");
    EXPECT_EQ(web_url_hint(j(R"({"data":{"url":"u"}})"))->message, "u");
    EXPECT_EQ(web_url_hint(j(R"({"pr":"x","discussion":{"url":"d"}})"))->message, "d");
    EXPECT_FALSE(web_url_hint(j(R"(["url"])")));
    EXPECT_EQ(core::json::to_compact(web_url_hint(j(R"({"url":"https://w/p"})"))->to_json()),
              R"({"level":"info","code":"WEB_URL","message":"https://w/p"})");
}

TEST(PostedHints, BodyPostedCountsCharactersNotBytes) {
    EXPECT_EQ(body_posted_hint("a\nb").message, "body posted (3 chars): a b");
    EXPECT_EQ(body_posted_hint(std::string(160, 'x')).message, "body posted (160 chars): " + std::string(160, 'x'));
    // The preview holds 160 characters: a body of exactly that length is shown whole, and one more
    // adds the dots. The count is always that of the full body.
    EXPECT_EQ(body_posted_hint(std::string(161, 'x')).message,
              "body posted (161 chars): " + std::string(160, 'x') + "...");
    std::string two_byte;
    for (int i = 0; i < 10; ++i) two_byte += "é";
    EXPECT_EQ(body_posted_hint(two_byte).message, "body posted (10 chars): " + two_byte);
    // The preview never cuts inside a character.
    std::string wide;
    // Each mark takes three bytes, so 170 of them are 510 bytes and the preview is 480. A cut at
    // byte 160 would fall inside a character, as 160 is not a multiple of three.
    for (int i = 0; i < 170; ++i) wide += "✓";
    std::string expect;
    for (int i = 0; i < 160; ++i) expect += "✓";
    EXPECT_EQ(body_posted_hint(wide).message, "body posted (170 chars): " + expect + "...");
}

namespace {

// An exit_code of -1 stands for a call that returned normally, and 1 for a refusal.
test::Captured guard(const std::string& body, bool json_mode = false) {
    return test::capture_output(json_mode, [&] { guard_inline_body(body); });
}

// Runs the test body inside a fresh current directory.
class GuardInlineBody : public testing::Test {
protected:
    // The old directory is saved before the switch so that TearDown can go back to it. The process
    // id in the folder name keeps test processes running side by side apart.
    void SetUp() override {
        old_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() / ("zuvu-guard-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "adir");
        std::ofstream(dir_ / "README.md") << "# hi\n";
        std::filesystem::current_path(dir_);
    }
    // The process must leave the folder before it is deleted, or it would be left in a current
    // directory that no longer exists.
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path old_, dir_;
};

}  // namespace

TEST_F(GuardInlineBody, AcceptsWarnsOrRefuses) {
    const std::string warn_prefix = "warning [BODY_LOOKS_LIKE_PATH]: the body is the single path-shaped token ";
    // A warning needs one path-shaped token that names nothing on disk. The folder "adir" exists
    // but is no file, so it passes quietly, as do a sentence containing a path and a token of 200
    // characters. A lone "@" does warn.
    struct Case {
        std::string body;
        bool warns;
    } accepted[] = {
        {"see /etc/hosts for details", false}, {"/no/such/file", true}, {"C:\\notes.txt", true},
        {"./notes.md", false},                 {"adir", false},         {"  ", false},
        {"@", true},                           {"/" + std::string(199, 'a'), false},
        {"~/nothing-here-xyz", true},
    };
    for (const auto& c : accepted) {
        auto g = guard(c.body);
        EXPECT_EQ(g.exit_code, -1) << c.body;
        EXPECT_EQ(g.out, "") << c.body;
        EXPECT_EQ(g.err.starts_with(warn_prefix), c.warns) << c.body << "\n" << g.err;
    }
    // The surrounding blanks are trimmed before the token is judged and quoted.
    auto w = guard("  /no/such/file\n");
    EXPECT_EQ(w.err, warn_prefix +
                          "'/no/such/file'; it will be published literally. If you meant a file's contents, use "
                          "--body-file\n  -> posting anyway; re-post with --body-file <path> if this was a mistake\n");

    // The "@" is taken off to find the file made in SetUp, and in JSON mode the refusal is an
    // object on stderr. The last check shows that the bare file name is refused as well.
    auto refused = guard("@README.md", true);
    EXPECT_EQ(refused.exit_code, 1);
    auto env = core::json::parse(refused.err);
    EXPECT_EQ(core::json::to_compact(env["data"]), R"({"body_given":"@README.md","resolves_to_file":"README.md"})");
    EXPECT_EQ(env["hints"][0]["code"], "BODY_LOOKS_LIKE_FILE_REFERENCE");
    EXPECT_EQ(env["hints"][0]["cmd"], "--body-file README.md");
    EXPECT_EQ(guard("README.md").exit_code, 1);
}

// "hardware" is recognised in mixed case, but "component" only in lower case, so "COMPONENT"
// passes through both functions unchanged. Unknown names do too.
TEST(PageTypes, CanonicalAndWire) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        // input, canonical, wire
        {"HardWare", "component", "hardware"}, {"hardwares", "hardwares", "hardwares"},
        {"", "", ""},                          {"component", "component", "hardware"},
        {"COMPONENT", "COMPONENT", "COMPONENT"}, {"skill", "skill", "skill"},
    };
    for (auto [in, canon, wire] : cases) {
        EXPECT_EQ(core::canonical_type(in), canon) << in;
        EXPECT_EQ(core::wire_type(in), wire) << in;
    }
}

// The split is at the first "@", unlike a slug spec, so "a@b@c" has version "b@c". It needs text
// on both sides. Without a version or a URL the value stays a plain string; either one turns it
// into an object.
TEST(PageTypes, SourceValue) {
    using core::json::to_compact;
    EXPECT_EQ(to_compact(core::source_value("kicad@8.0")), R"({"tool":"kicad","version":"8.0"})");
    EXPECT_EQ(to_compact(core::source_value("kicad")), R"("kicad")");
    EXPECT_EQ(to_compact(core::source_value("kicad", "https://k")), R"({"tool":"kicad","url":"https://k"})");
    EXPECT_EQ(to_compact(core::source_value("kicad@")), R"("kicad@")");
    EXPECT_EQ(to_compact(core::source_value("@8", "u")), R"({"tool":"@8","url":"u"})");
    EXPECT_EQ(to_compact(core::source_value("a@b@c")), R"({"tool":"a","version":"b@c"})");
    EXPECT_EQ(to_compact(core::source_value("a@b", "u")), R"({"tool":"a","version":"b","url":"u"})");
}

TEST(Platform, ResolveAsset) {
    auto pick = [](const char* list) -> Json {
        auto assets = Json::parse(list);
        auto* a = core::platform::resolve_asset(assets, "linux", "x64");
        // The asset is copied while the parsed list is still in scope; a null pointer means that
        // nothing fits.
        return a ? *a : Json("none");
    };
    // An exact platform and architecture win over an earlier entry that names only the platform.
    EXPECT_EQ(pick(R"([{"platform":"linux","arch":"arm64"},{"platform":"linux"},{"platform":"linux","arch":"x64"}])"),
              Json::parse(R"({"platform":"linux","arch":"x64"})"));
    EXPECT_EQ(pick(R"([{"platform":"linux","arch":"arm64"},{"platform":"any"}])"), Json::parse(R"({"platform":"any"})"));
    EXPECT_EQ(pick(R"([{"platform":"macos","arch":"x64"}])"), Json("none"));
    EXPECT_EQ(pick(R"([{"arch":"x64"}])"), Json::parse(R"({"arch":"x64"})"));
    // "universal" and "any" rank alike, so the first in the list is taken.
    EXPECT_EQ(pick(R"([{"platform":"linux","arch":"universal","n":1},{"platform":"linux","arch":"any"}])")["n"], 1);
    // Platform names are compared with their letter case, so "Linux" does not fit. The bare 7 has
    // no fields to rule it out and is chosen, like an entry without a platform.
    EXPECT_EQ(pick(R"([{"platform":"Linux","arch":"x64"},7])"), Json(7));
    EXPECT_EQ(pick("[]"), Json("none"));
}
