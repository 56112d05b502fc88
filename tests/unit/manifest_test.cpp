/*
 * Checks how a package manifest is found and read from a directory, edited in memory, and judged
 * before use. Reading goes through real files, with a thrown error turned into text for
 * comparison; validation starts from JSON literals but still looks into the test's directory for
 * scripts and binaries. What has been put there beforehand therefore decides part of the result:
 * the message table runs against an empty directory, while the last test creates the files first.
 * Problems are compared as whole lists, so their order counts as well as their wording.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/manifest.hpp"
#include "core/temporary.hpp"

namespace stdfs = std::filesystem;
using vorl_duvu::Json;
using vorl_duvu::core::manifest::Manifest;
using vorl_duvu::core::manifest::validate_local;
using Problems = std::vector<std::string>;

namespace {

// Creates missing parent directories and replaces a file that already exists, so one test can
// rewrite the same manifest several times. Binary mode keeps the bytes as given, including ones
// that are not valid text.
void put(const stdfs::path& p, std::string_view bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A read that succeeds gives "no error", so an expected failure that does not happen shows up as
// an ordinary text mismatch. Other exception types pass through and fail the test.
std::string error_of(const stdfs::path& dir) {
    try {
        Manifest::read_from(dir);
    } catch (const vorl_duvu::Error& e) {
        return e.what();
    }
    return "no error";
}

// GoogleTest builds a new fixture for each test, so files put into the directory by one test are
// not seen by another.
class ManifestTest : public ::testing::Test {
protected:
    // Builds the manifest straight from the literal, without read_from, so no manifest file has to
    // exist; only the files it refers to are looked up in the directory.
    Problems check(const char* json) {
        Manifest m{"package.json", Json::parse(json)};
        return validate_local(dir_.path(), m);
    }
    vorl_duvu::core::fs::TempDir dir_{"zuvu-manifest-"};
};

TEST_F(ManifestTest, ReadFrom) {
    const auto d = dir_.path();
    // Must come before the first put, since this message needs a directory with neither file in
    // it.
    EXPECT_EQ(error_of(d), "no package.json or page.json in " + d.string() +
                               ". Run `zuvu-zuzi pkg init <slug>` to scaffold one.");
    put(d / "page.json", R"({"slug": "from-page"})");
    auto m = Manifest::read_from(d);
    EXPECT_EQ(m.file_name, "page.json");
    EXPECT_EQ(m.slug(), "from-page");

    // page.json is still there, so this shows that package.json wins when both exist. A version
    // that is a number reads as nullopt and raises no error at this stage.
    put(d / "package.json", R"({"slug": "pkg", "version": 3})");
    m = Manifest::read_from(d);
    EXPECT_EQ(m.file_name, "package.json");
    EXPECT_EQ(m.slug(), "pkg");
    EXPECT_EQ(m.version(), std::nullopt);
    EXPECT_EQ(m.str_field("slug"), "pkg");

    // Only the start of the message is fixed, because the rest comes from the parser; rfind with
    // position 0 tests for a prefix. The valid page.json is not used as a fallback for a broken
    // package.json.
    put(d / "package.json", "{\"slug\": ");
    EXPECT_EQ(error_of(d).rfind("failed to parse package.json in " + d.string() + ": ", 0), 0u) << error_of(d);
    // The byte 0xff never occurs in UTF-8. It is reported as a reading error and not as a parse
    // error, so the encoding is judged separately from the JSON.
    put(d / "package.json", "{\"slug\": \"\xff\"}");
    EXPECT_EQ(error_of(d).rfind("reading package.json: ", 0), 0u) << error_of(d);

    // The file has to go first, as a directory cannot be created over it. A directory with the
    // right name still counts as the manifest being present, so the read fails with the system's
    // message and does not turn to page.json.
    stdfs::remove(d / "package.json");
    stdfs::create_directory(d / "package.json");
    EXPECT_EQ(error_of(d), "reading package.json: Is a directory");
}

TEST_F(ManifestTest, SetStrKeepsPositionAndSerialisesCompactly) {
    Manifest m{"package.json", Json::parse(R"({"slug": "a", "version": "1.0.0", "n": [1, {"x": null}]})")};
    // An existing key is changed where it stands and a new one goes to the end, so an edited
    // manifest keeps the order its user wrote.
    m.set_str("version", "1.0.1");
    m.set_str("description", "new");
    EXPECT_EQ(m.to_json_string(), R"({"slug":"a","version":"1.0.1","n":[1,{"x":null}],"description":"new"})");
    // A manifest whose root is no object has nowhere to put a field, so set_str leaves it as it is
    // and does not throw.
    Manifest arr{"package.json", Json::parse("[1,2]")};
    arr.set_str("slug", "x");
    EXPECT_EQ(arr.to_json_string(), "[1,2]");
}

TEST_F(ManifestTest, ValidateMessages) {
    const std::string ok_desc = R"("description": "A tool that does useful things")";
    struct Row {
        std::string json;
        Problems want;
    };
    // Leaves out description and dependencies, which each row adds, and ends in a comma, so a row
    // must follow it with a field. Type "lib" brings in no script checks, which keeps those rows
    // to their own problem.
    const std::string base = R"("slug": "t", "version": "1.0.0", "type": "lib", )";
    // A null version counts as missing, but a null description is present with the wrong type, and
    // dependencies need only be present: null and 0 both pass. In a bad dependency key the last
    // non-empty part becomes the suggestion, so "acme/" gives <owner>/acme and "/" falls back to
    // <slug>. A peerDependencies that is a list is passed over. Script values must match exactly;
    // the trailing space in "./install.sh " is enough to be refused.
    const Row rows[] = {
        {"[]",
         {"slug is required", "version is required", "type is required", "description is required",
          "dependencies is required (use {} if none)"}},
        {R"({"slug": 1, "version": null, "type": "lib", "description": null, "dependencies": null})",
         {"slug is required", "version is required", "description must be a string"}},
        {"{" + base + ok_desc + R"(, "dependencies": {}})", {}},
        {"{" + base + R"("description": "  \u3000 ", "dependencies": {}})",
         {"description is required (must be non-empty)"}},
        // Exactly 20 characters after trimming (multi-byte ones count once) passes; 19 does not.
        {"{" + base + R"("description": "  ééééééééééééééééééé1  ", "dependencies": {}})", {}},
        {"{" + base + R"("description": "ééééééééééééééééééé", "dependencies": {}})",
         {"description must be at least 20 characters"}},
        {"{" + base + R"("description": " Placeholder ", "dependencies": {}})",
         {"description must be at least 20 characters", "description must be meaningful (not \"Placeholder\")"}},
        {"{" + base + R"("description": "Initial Commit", "dependencies": {}})",
         {"description must be at least 20 characters",
          "description must be meaningful (not \"Initial Commit\")"}},
        {"{" + base + ok_desc + R"(, "dependencies": {"tool": "^1", "acme/tool": "^1", "acme/tool/x": "1"},
             "devDependencies": {"/": "1", "acme/": "1", "/x/": "1"}, "peerDependencies": ["tool"]})",
         {"dependencies key 'tool' must be owner-qualified as <owner>/tool (slugs are per-owner; a bare "
          "ref is ambiguous)",
          "devDependencies key '/' must be owner-qualified as <owner>/<slug> (slugs are per-owner; a bare "
          "ref is ambiguous)",
          "devDependencies key 'acme/' must be owner-qualified as <owner>/acme (slugs are per-owner; a bare "
          "ref is ambiguous)",
          "devDependencies key '/x/' must be owner-qualified as <owner>/x (slugs are per-owner; a bare "
          "ref is ambiguous)"}},
        // Type checks are exact: "App" is not an app.
        {R"({"slug": "t", "version": "1", "type": "App", )" + ok_desc + R"(, "dependencies": 0})", {}},
        {R"({"slug": "t", "version": "1", "type": "skill", )" + ok_desc +
             R"(, "dependencies": {}, "scripts": {"install": "./install.sh ", "uninstall": "./uninstall.sh"}})",
         {"scripts.install must be \"./install.sh\"", "install.sh missing from project root",
          "uninstall.sh missing from project root"}},
        {R"({"slug": "t", "version": "1", "type": "app", )" + ok_desc + R"(, "dependencies": {}, "scripts": 1,
             "install": {"binary_path": "./bin/tool"}})",
         {"scripts.install must be \"./install.sh\"", "scripts.uninstall must be \"./uninstall.sh\"",
          "install.sh missing from project root", "uninstall.sh missing from project root",
          "install.binary_path \"./bin/tool\" is declared but not in the package: ship the binary (or fix "
          "the path)"}},
    };
    for (const auto& r : rows) EXPECT_EQ(check(r.json.c_str()), r.want) << r.json;
}

TEST_F(ManifestTest, AppFilesPresent) {
    const auto d = dir_.path();
    // Empty files are enough, because validation asks only whether they exist.
    put(d / "install.sh", "");
    put(d / "uninstall.sh", "");
    put(d / "bin" / "tool", "");
    const std::string head = R"({"slug": "t", "version": "1", "type": "app", "description": "A tool that does useful things",
        "dependencies": {}, "scripts": {"install": "./install.sh", "uninstall": "./uninstall.sh"}, )";
    // Any number of leading "./" is dropped before the lookup. Absolute and "~" paths point
    // outside the package, so they pass even though nothing stands there.
    for (const char* path : {"./bin/tool", "././bin/tool", "bin/tool", "/abs/missing", "~/missing"})
        EXPECT_EQ(check((head + R"("install": {"binary_path": ")" + path + "\"}}").c_str()), Problems{}) << path;
    EXPECT_EQ(check((head + R"("install": {"binary_path": "./bin/other"}})").c_str()),
              Problems{"install.binary_path \"./bin/other\" is declared but not in the package: ship the "
                       "binary (or fix the path)"});
    // A binary_path that is no text is passed over without a problem.
    EXPECT_EQ(check((head + R"("install": {"binary_path": 5}})").c_str()), Problems{});
}

}  // namespace
