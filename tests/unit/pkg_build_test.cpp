// The pure pieces of pkg build: reading a build plan (with the refusals that
// keep the token and the build inside their bounds), the advice about a plan
// and a vouch answer, and finding the declared output.

#include <gtest/gtest.h>

#include "commands/pkg/build/build.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "hints_test_util.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::commands::pkg::build {
namespace {

namespace stdfs = std::filesystem;
using hints::testing::compact;
using test::error_of;
using test::read_bytes;
using test::ScratchDir;
using test::write_bytes;

// Its path starts with a single slash and so passes the registry check. Rows that reuse it can
// fail only for the key they change.
const Json kSource = {{"tarball", "/api/src.tgz"}};

TEST(PkgBuildPlan, ReadsValuesAndDefaults) {
    // The number and the null inside the recipe are dropped, and the remaining steps keep their
    // order.
    const Json full = {{"source", kSource},
                       {"recipe", Json::array({1, "make", nullptr, "make install"})},
                       {"output", "dist/app"},
                       {"vouch_url", "/api/v"},
                       {"platform", "linux-arm64"}};
    EXPECT_EQ(read_plan(full), (Plan{"/api/src.tgz", {"make", "make install"}, "dist/app", "/api/v", "linux-arm64"}));
    // Values of another type count as absent.
    const Json sparse = {
        {"source", kSource}, {"recipe", {"make"}}, {"vouch_url", "/v"}, {"output", 3}, {"platform", nullptr}};
    // The number given as output falls back to ".", the source folder itself, and the null
    // platform to "linux-x64". Neither is an error, unlike a bad source or vouch_url.
    EXPECT_EQ(read_plan(sparse), (Plan{"/api/src.tgz", {"make"}, ".", "/v", "linux-x64"}));
    // "dist/./x" and "" stay inside the source.
    for (const char* output : {"dist/./x", "", "./dist"}) {
        Json plan = sparse;
        plan["output"] = output;
        // The path comes back exactly as written, with "./" and the empty string left alone. Code
        // that uses it must cope with these forms.
        EXPECT_EQ(read_plan(plan).output, output);
    }
}

TEST(PkgBuildPlan, RefusalsBeforeAnythingTouchesTheDisk) {
    // A complete plan, with output and platform left to their defaults. The two helpers below
    // change a copy, so no row affects another.
    const Json base = {{"source", kSource}, {"recipe", {"make"}}, {"vouch_url", "/api/v"}};
    const auto with = [&](const char* key, Json value) {
        Json plan = base;
        plan[key] = std::move(value);
        return plan;
    };
    const auto without = [&](const char* key) {
        Json plan = base;
        plan.erase(key);
        return plan;
    };
    // A value of the wrong type gives the same message as an absent one. A recipe with no strings
    // in it counts as having no steps. Two leading slashes are refused because in a URL they
    // introduce a host name, and "@" because the text before it would be read as user information
    // and the text after it as the host. For the output, "dist/../../x" goes down one folder and
    // up two, so it ends one above the source; an absolute path is refused outright.
    const std::vector<std::pair<Json, std::string>> rows = {
        {without("source"), "build plan is missing source.tarball"},
        {with("source", "/api/src.tgz"), "build plan is missing source.tarball"},
        {with("source", {{"tarball", 5}}), "build plan is missing source.tarball"},
        {{{"recipe", {"make"}}}, "build plan is missing source.tarball"},  // both missing: source first
        {without("vouch_url"), "build plan is missing vouch_url"},
        {with("recipe", {1, 2}), "build plan declares no recipe steps"},
        {without("recipe"), "build plan declares no recipe steps"},
        {with("recipe", "make"), "build plan declares no recipe steps"},
        // Registry paths: the token goes only to the registry's own routes.
        {with("source", {{"tarball", "//evil.example/src.tgz"}}),
         "build plan's source.tarball is not a registry path (it must start with a single \"/\"): "
         "\"//evil.example/src.tgz\""},
        {with("source", {{"tarball", "https://evil.example/src.tgz"}}),
         "build plan's source.tarball is not a registry path (it must start with a single \"/\"): "
         "\"https://evil.example/src.tgz\""},
        {with("source", {{"tarball", ""}}),
         "build plan's source.tarball is not a registry path (it must start with a single \"/\"): \"\""},
        {with("vouch_url", "@evil.example/v"),
         "build plan's vouch_url is not a registry path (it must start with a single \"/\"): \"@evil.example/v\""},
        {with("vouch_url", "//evil.example/v"),
         "build plan's vouch_url is not a registry path (it must start with a single \"/\"): \"//evil.example/v\""},
        // The output stays inside the unpacked source.
        {with("output", "/etc"), "build output '/etc' must stay inside the unpacked source"},
        {with("output", "../x"), "build output '../x' must stay inside the unpacked source"},
        {with("output", "dist/../../x"), "build output 'dist/../../x' must stay inside the unpacked source"},
    };
    for (const auto& [plan, message] : rows) EXPECT_EQ(error_of([&] { read_plan(plan); }), message) << plan;
}

TEST(PkgBuildPlan, NeedsBuildHints) {
    // Used whenever the recipe gives no command to show; the advice then only points to the
    // `recipe` field.
    const std::string generic =
        R"j({"level":"warn","code":"NEEDS_BUILD","message":"no prebuilt binary for this platform; o/p@1.0 declares a build recipe to run from source","action":"run the steps in `recipe` from the unpacked source, then vouch the artifact"})j";
    // With usable steps the advice spells them out, joined by " && " so that each runs only if the
    // one before it succeeded.
    const std::string with_steps =
        R"j({"level":"warn","code":"NEEDS_BUILD","message":"no prebuilt binary for this platform; o/p@1.0 declares a build recipe to run from source","action":"in the unpacked source, run: make && make install"})j";
    // Longer than what is displayed: the hint shows the first 12 characters, while a short value
    // such as "abcde" appears whole.
    const std::string sha64(64, 'a');
    // Unlike read_plan, this never refuses a plan; it falls back to the generic advice. Steps that
    // are not strings are skipped, and a lone empty step counts as none. A null vouched adds
    // nothing, but an empty object adds the second hint, with "someone" as the builder and a blank
    // hash. single_vouch must be the boolean true: the string "true" gets the ordinary wording.
    const std::vector<std::pair<Json, std::string>> rows = {
        {{{"recipe", {"make", "make install"}}}, "[" + with_steps + "]"},
        {{{"recipe", {"make", 7, "make install"}}, {"vouched", nullptr}}, "[" + with_steps + "]"},
        {Json::object(), "[" + generic + "]"},
        {{{"recipe", Json::array()}}, "[" + generic + "]"},
        {{{"recipe", {1, 2}}}, "[" + generic + "]"},
        {{{"recipe", {""}}}, "[" + generic + "]"},
        {{{"recipe", "make"}}, "[" + generic + "]"},
        {{{"vouched", Json::object()}},
         "[" + generic +
             R"j(,{"level":"info","code":"BUILD_PROVENANCE","message":"a vouched build exists (by someone, sha )"}])j"},
        {{{"vouched", {{"builder", "ann"}, {"sha256", sha64}, {"single_vouch", true}}}},
         "[" + generic +
             R"j(,{"level":"info","code":"BUILD_PROVENANCE","message":"a single-vouch build exists (by ann, sha aaaaaaaaaaaa): promoted on one build, no cross-builder consensus"}])j"},
        {{{"vouched", {{"builder", 3}, {"sha256", "abcde"}, {"single_vouch", "true"}}}},
         "[" + generic +
             R"j(,{"level":"info","code":"BUILD_PROVENANCE","message":"a vouched build exists (by someone, sha abcde)"}])j"},
    };
    for (const auto& [plan, expected] : rows)
        EXPECT_EQ(compact(needs_build_hints(plan, "o/p", "1.0")), expected) << plan;
}

TEST(PkgBuildPlan, VouchHints) {
    const std::string first =
        R"j([{"level":"info","code":"BUILD_VOUCHED","message":"your build is the canonical artifact for this version + platform (first vouch, N=1)"}])j";
    const std::string recorded =
        R"j([{"level":"info","code":"BUILD_VOUCHED","message":"vouch recorded; an artifact was already promoted for this version + platform"}])j";
    const std::string mismatch =
        R"j([{"level":"warn","code":"BUILD_MISMATCH","message":"your artifact hash differs from the already-promoted build for this version + platform","action":"a different build is canonical; check your toolchain/recipe, or the canonical build may be wrong"}])j";
    // promoted is looked at first: when it is true, matches is not considered, and when it is not
    // a boolean there is no hint. With promoted false, only a matches that is exactly false brings
    // the mismatch warning. If it is absent or holds text such as "no", the vouch is just reported
    // as recorded. An answer that is not an object gives an empty list.
    const std::vector<std::pair<Json, std::string>> rows = {
        {{{"promoted", true}, {"matches", false}}, first},
        {{{"promoted", false}}, recorded},
        {{{"promoted", false}, {"matches", true}}, recorded},
        {{{"promoted", false}, {"matches", "no"}}, recorded},
        {{{"promoted", false}, {"matches", false}}, mismatch},
        {{{"promoted", "true"}, {"matches", false}}, "[]"},
        {Json::object(), "[]"},
        {Json::array(), "[]"},
    };
    for (const auto& [answer, expected] : rows) EXPECT_EQ(compact(vouch_hints(answer)), expected) << answer;
}

TEST(PkgBuildOutput, FoundDirectlyOrInsideTheOnlyFolder) {
    ScratchDir dir;
    const stdfs::path src = dir.path() / "src";
    // Mirrors a usual source archive, where everything sits in one versioned folder. The plain
    // file beside it does not count as a second folder, so the search inside pkg-1.0 still works.
    write_bytes(src / "pkg-1.0/dist/app", "bin");
    write_bytes(src / "direct.txt", "x");
    EXPECT_EQ(resolve_output(src, "direct.txt"), src / "direct.txt");
    // The declared path is appended without being tidied, so "." gives "src/." and not "src".
    EXPECT_EQ(resolve_output(src, "."), src / ".");
    // src holds no dist of its own: the single top-level folder's is taken.
    EXPECT_EQ(resolve_output(src, "dist"), src / "pkg-1.0/dist");

    // The message names the folder the search began in, even if the only subfolder was searched as
    // well.
    const auto not_found = [&](const std::string& output) {
        return "build finished but the declared output '" + output + "' was not found under " + src.string();
    };
    EXPECT_EQ(error_of([&] { resolve_output(src, "missing"); }), not_found("missing"));
    // Two folders: no guessing.
    stdfs::create_directories(src / "other");
    // The same request succeeded a moment ago; the added empty folder alone makes it fail. These
    // checks share one tree, so their order matters.
    EXPECT_EQ(error_of([&] { resolve_output(src, "dist"); }), not_found("dist"));
    // A source folder that is not there at all.
    EXPECT_EQ(error_of([&] { resolve_output(dir.path() / "none", "x"); }),
              "build finished but the declared output 'x' was not found under " + (dir.path() / "none").string());

    // A link the recipe left may not lead the digest out of the source.
    write_bytes(dir.path() / "outside/secret", "s");
    stdfs::create_directory_symlink(dir.path() / "outside", src / "out");
    // The name inside the source exists, so the test is on where it really leads. The message
    // gives that resolved target.
    EXPECT_EQ(error_of([&] { resolve_output(src, "out"); }), "build output 'out' resolves to " +
                                                                 (dir.path() / "outside").string() +
                                                                 ", outside the unpacked source " + src.string());
    // A link is not refused for being one: its target lies within the source. The result is the
    // path of the link, not of the folder it points to.
    stdfs::create_directory_symlink(src / "pkg-1.0/dist", src / "inside");
    EXPECT_EQ(resolve_output(src, "inside"), src / "inside");
}

// The source is unpacked by tar into the folder given; an archive tar cannot
// read is the error the build reports, not a half-made tree taken for a build.
TEST(PkgBuildUnpack, ExtractsOrFailsWithTheBuildError) {
    ScratchDir dir;
    write_bytes(dir.path() / "tree/pkg-1.0/README", "hello\n");
    core::process::Spec tar;
    // The -C option makes the member names start at pkg-1.0 instead of the scratch path, so
    // unpacking yields that folder directly below src.
    tar.argv = {"tar", "czf", (dir.path() / "source.tgz").string(), "-C", (dir.path() / "tree").string(), "pkg-1.0"};
    // Stops the test here if tar cannot build the archive, since the extraction below would then
    // fail for an unrelated reason.
    ASSERT_TRUE(core::process::run(tar).success());

    const stdfs::path src = dir.path() / "src";
    stdfs::create_directory(src);
    extract_tgz(dir.path() / "source.tgz", src);
    EXPECT_EQ(read_bytes(src / "pkg-1.0/README"), "hello\n");

    // Unpacked into the folder that already holds README from the first archive. The failure
    // therefore has to be noticed from tar itself, as the folder is not empty and could pass for
    // an unpacked source.
    write_bytes(dir.path() / "garbage.tgz", "not a gzip tarball");
    EXPECT_EQ(error_of([&] { extract_tgz(dir.path() / "garbage.tgz", src); }), "extracting source tarball failed");
}

}  // namespace
}  // namespace vorl_duvu::commands::pkg::build
