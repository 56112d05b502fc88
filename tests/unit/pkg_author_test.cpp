// Package authoring engine: ignore rules, the walk, the files[] whitelist,
// the publish tarball (tiers, media, hero, execute bits, tar), and the
// advisories about what the build did.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/pkg/author/author.hpp"
#include "commands/pkg/author/local.hpp"
#include "commands/pkg/publish/advisories.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu {
namespace {

namespace author = commands::pkg::author;
namespace stdfs = std::filesystem;
using Paths = std::vector<std::string>;

// Parses only the text given and reads nothing from disk, so the rules a test passes in can differ
// from the package.json it writes into the tree. Many tests write "{}" or just "x" there and put
// the real settings here.
author::Manifest manifest(std::string_view json) { return {"package.json", core::json::parse(json)}; }

// Follows symbolic links, as stat does, and masks away the file type, so the result compares
// directly with a literal such as 0755u.
unsigned mode_of(const stdfs::path& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The member names of a gzip-compressed tar, in archive order.
Paths tar_members(const stdfs::path& archive) {
    auto r = core::process::run({.argv = {"tar", "tzf", archive.string()}});
    EXPECT_TRUE(r.success()) << r.err;
    Paths out;
    // tar ends each name with a line feed, so "./a\n./b\n" is cut at 3 and again at 7. The start
    // then equals the size of 8 and the loop ends. An empty listing gives an empty vector.
    for (std::size_t start = 0; start < r.out.size();) {
        const std::size_t end = r.out.find('\n', start);
        out.push_back(r.out.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

using test::error_of;

// Each row: the ignore file's text, then paths with whether they are
// folders and whether they are ignored.
TEST(IgnoreRules, TranslationAnchoringNegationAndFolders) {
    struct Case {
        std::string path;
        bool is_dir;
        bool ignored;
    };
    const std::vector<std::pair<std::string, std::vector<Case>>> tables = {
        {"*.log\n!keep.log\n", {{"a.log", false, true}, {"logs/b.log", false, true}, {"keep.log", false, false}}},
        {"!keep.log\n*.log\n", {{"keep.log", false, true}}},
        {"build/\n", {{"build", true, true}, {"a/build", true, true}, {"build", false, false}}},
        {"/build\n", {{"build", true, true}, {"build", false, true}, {"a/build", true, false}}},
        {"docs/*.md\n", {{"docs/a.md", false, true}, {"x/docs/a.md", false, false}, {"docs/sub/a.md", false, false}}},
        {"**/tmp\n", {{"tmp", false, true}, {"a/tmp", false, true}, {"xtmp", false, true}, {"tmp2", false, false}}},
        {"a/**/b\n", {{"a/x/y/b", false, true}, {"a/b", false, true}, {"c/a/x/b", false, false}}},
        {"?.txt\n", {{"a.txt", false, true}, {"ab.txt", false, false}, {"d/x.txt", false, true}}},
        // Specials stand for themselves; a backslash is a plain character.
        {"a+(b)[c].{d}|$^\n", {{"a+(b)[c].{d}|$^", false, true}, {"aa(b)c.d", false, false}}},
        {"\\#x\n", {{"\\#x", false, true}, {"#x", false, false}}},
        // Never-ignored top-level names survive any rule; below the top they do not.
        {"*\n",
         {{"README.md", false, false},
          {"package.json", false, false},
          {"LICENSE", false, false},
          {"readme.private.html", false, false},
          {"Readme.Public.MD", false, false},
          {"docs/README.md", false, true},
          {"readme.txt", false, true}}},
        {"README.md\n", {{"README.md", false, false}, {"docs/README.md", false, true}}},
        // Comments, blank lines, CRLF endings and Unicode white space around a line.
        {"  #x  \r\n\r\n\u00a0*.tmp\u3000\r\n", {{"a.tmp", false, true}, {"#x", false, false}}},
        {"! x\n", {{" x", false, false}}},
        {"!\n/\n!/\n", {{"a", false, false}}},
    };
    for (const auto& [rules_text, cases] : tables) {
        // Each table needs its own rule set, because rules added by add_text pile up and a
        // leftover from one table could decide the next one.
        author::IgnoreRules rules;
        rules.add_text(rules_text);
        for (const auto& c : cases)
            EXPECT_EQ(rules.is_ignored(c.path, c.is_dir), c.ignored) << rules_text << " | " << c.path;
    }
    EXPECT_FALSE(author::IgnoreRules().is_ignored("anything", false));
}

// Lines that leave no pattern yield no rule at all. This covers a comment once its surrounding
// spaces are trimmed, a bare "!", and slashes with nothing else, even behind a "!".
TEST(IgnoreRules, LineShapes) {
    EXPECT_FALSE(author::parse_rule("  #x  "));
    EXPECT_FALSE(author::parse_rule("!"));
    EXPECT_FALSE(author::parse_rule("/"));
    EXPECT_FALSE(author::parse_rule("!//"));
    auto negated = author::parse_rule("! x");
    ASSERT_TRUE(negated);
    EXPECT_TRUE(negated->negated);
    EXPECT_FALSE(negated->dir_only);
    // Every trailing slash is taken off, not just one, and the rule then applies to folders only.
    auto dir = author::parse_rule("out//");
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->dir_only);
}

// A package folder with something of every kind the walk meets.
struct PackageTree {
    test::ScratchDir dir{"author-"};
    // Initialised from dir, so it must stay declared after it: members are built in declaration
    // order.
    stdfs::path root = dir.path();
    // Paths are relative to the package root and may name folders that do not exist yet. The
    // default content is the single byte "x", which later tests rely on to tell a packaged file
    // from another one.
    void file(const std::string& rel, std::string_view bytes = "x", unsigned mode = 0644) const {
        test::write_bytes(root / rel, bytes, mode);
    }
};

// Names sort by byte value, so "." comes before capitals and capitals before small letters:
// .gitignore, B.txt, C/..., a.txt. Thumbs.DB and DESKTOP.INI are dropped although their case is
// unusual, yet .ds_store stays while .DS_Store goes, so that name is compared exactly. Archives
// ending in .tgz and the skipped folders are left out below the top level too, and .vorlignore is
// not collected while .gitignore is.
TEST(CollectFiles, ByteOrderDepthFirstJunkAndSkippedFolders) {
    PackageTree t;
    for (const char* rel : {"B.txt",
                            "a.txt",
                            "C/z.txt",
                            "C/a/deep.txt",
                            "package.json",
                            ".gitignore",
                            ".vorlignore",
                            ".DS_Store",
                            "sub/Thumbs.DB",
                            "DESKTOP.INI",
                            "._a",
                            "sub/._b",
                            "pkg.tgz",
                            "sub/x.tgz",
                            ".git/config",
                            "sub/node_modules/m.js",
                            "__MACOSX/x",
                            ".vorlpkg/x",
                            ".vorlpkg-build/x",
                            "sub/ok.txt",
                            ".ds_store"})
        t.file(rel);
    // Neither link shows up in the result. Following them would list a.txt and the contents of C a
    // second time under other names.
    stdfs::create_symlink("a.txt", t.root / "link.txt");
    stdfs::create_symlink("C", t.root / "linkdir");
    EXPECT_EQ(author::collect_files(t.root, manifest("{}")), (Paths{".ds_store", ".gitignore", "B.txt", "C/a/deep.txt",
                                                                    "C/z.txt", "a.txt", "package.json", "sub/ok.txt"}));
}

TEST(CollectFiles, IgnoreFilesAtTheRootOnly) {
    PackageTree t;
    // "*.log" drops both a.log and keep.log at this point; the second ignore file then changes the
    // outcome for one of them.
    t.file(".gitignore", "build/\n!build/keep.txt\n*.log\n");
    // These rules count after those of .gitignore, so "!keep.log" is the last match and brings
    // that file back. The second line removes .gitignore itself from the package, at any depth.
    t.file(".vorlignore", "!keep.log\n.gitignore\n");
    // Its "*.txt" has no effect, as sub/b.txt is still collected. The file itself is dropped by
    // the root rule ".gitignore".
    t.file("sub/.gitignore", "*.txt\n");
    for (const char* rel : {"build/keep.txt", "a.log", "keep.log", "sub/b.txt", "README.md"}) t.file(rel);
    // The folder is never entered, so the negated rule cannot bring keep.txt back.
    EXPECT_EQ(author::collect_files(t.root, manifest("{}")), (Paths{"README.md", "keep.log", "sub/b.txt"}));

    // The byte 0xff is not valid UTF-8, and that makes the whole ignore file count for nothing.
    // Its first line is well formed, yet a.txt is still collected.
    PackageTree bad;
    bad.file(".gitignore", "*.txt\n\xff\n");
    bad.file("a.txt");
    EXPECT_EQ(author::collect_files(bad.root, manifest("{}")), (Paths{".gitignore", "a.txt"}));
}

// The walk returns each name as one entry even when it holds a line feed, so later steps must not
// join or split the list by lines. A byte that is not valid UTF-8 comes back as U+FFFD.
TEST(CollectFiles, NamesAreLossyTextAndMayHoldLineFeeds) {
    PackageTree t;
    t.file("a\nb.txt");
    t.file("bad\xff.txt");
    EXPECT_EQ(author::collect_files(t.root, manifest("{}")), (Paths{"a\nb.txt", "bad\uFFFD.txt"}));
}

TEST(FilesWhitelist, GlobFormsAndTheAlwaysKeptNames) {
    PackageTree t;
    for (const char* rel : {"a.md", "docs/a.md", "dist/x.js", "skills/x/SKILL.md", "LICENSE", "readme.html", "b.txt"})
        t.file(rel);
    const Paths all = author::collect_files(t.root, manifest("{}"));
    const std::pair<std::string, Paths> cases[] = {
        {R"({"files":["*.md"]})", {"LICENSE", "a.md", "readme.html"}},
        {R"({"files":["**/*.md"]})", {"LICENSE", "docs/a.md", "readme.html", "skills/x/SKILL.md"}},
        {R"({"files":["dist"]})", {"LICENSE", "readme.html"}},
        {R"({"files":["dist/**"]})", {"LICENSE", "dist/x.js", "readme.html"}},
        {R"({"files":["skills/**"]})", {"LICENSE", "readme.html", "skills/x/SKILL.md"}},
        {R"({"files":["?.txt", "docs/a.md"]})", {"LICENSE", "b.txt", "docs/a.md", "readme.html"}},
        {R"({"files":["[unclosed"]})", {"LICENSE", "readme.html"}},
        {R"({"files":[]})", {"LICENSE", "readme.html"}},
        {R"({"files":[1, null, {"a":1}]})", {"LICENSE", "readme.html"}},
        {R"({"files":"*.md"})", all},
        {R"({"files":{"a":"*.md"}})", all},
        {R"({})", all},
    };
    for (const auto& [json, expected] : cases)
        EXPECT_EQ(author::collect_files(t.root, manifest(json)), expected) << json;
}

TEST(FilesWhitelist, TopLevelNamesOnDiskButNotWalkedAreAppended) {
    PackageTree t;
    t.file("real/package.json", "{}");
    t.file("a.md");
    // The walk passes over links, so package.json is not among the collected files. The whitelist
    // step finds the name on disk and adds it at the end, after a.md.
    stdfs::create_symlink("real/package.json", t.root / "package.json");
    EXPECT_EQ(author::collect_files(t.root, manifest(R"({"files":["*.md"]})")), (Paths{"a.md", "package.json"}));
    // The list given is filtered, whatever the disk holds.
    EXPECT_EQ(author::apply_files_whitelist({"x.md", "README.md", "y.txt"}, t.root, manifest(R"({"files":["x*"]})")),
              (Paths{"x.md", "README.md", "package.json"}));
}

TEST(BuildTarball, SkillCoverageGuard) {
    PackageTree t;
    t.file("package.json", "{}");
    t.file("README.md");
    t.file("skills/demo/SKILL.md");
    t.file("dev-skills/x/SKILL.md");
    // Packs with the default name and options and returns the error text, or "(no error)" when
    // nothing was thrown.
    const auto build = [&](std::string_view json) {
        return error_of([&] { author::build_tarball(t.root, manifest(json), "p", "1.0.0", std::nullopt, {}); });
    };
    // Only skills/demo/SKILL.md is counted. dev-skills/x/SKILL.md is just as uncovered, but that
    // folder never ships, so leaving it out of files[] loses nothing.
    EXPECT_EQ(build(R"({"files":["README.md"]})"),
              "package.json files[] does not cover 1 skill file(s) on disk: skills/demo/SKILL.md. Publishing would "
              "silently drop it and the next pkg update would DELETE the installed copy from ~/.claude/skills. Add "
              "the path(s) to files[] (e.g. \"skills/**\"), or exclude deliberately via .vorlignore");
    EXPECT_EQ(build(R"({"files":["skills/**"]})"), "(no error)");
    // A string is not a whitelist, so no file is filtered out and the guard has nothing to report.
    EXPECT_EQ(build(R"({"files":"README.md"})"), "(no error)");

    t.file("SKILL.md");
    const std::string two = build(R"({"files":["README.md"]})");
    EXPECT_NE(two.find("cover 2 skill file(s) on disk: SKILL.md, skills/demo/SKILL.md. Publishing would silently "
                       "drop them and the next pkg update would DELETE the installed copies from"),
              std::string::npos)
        << two;
    EXPECT_NE(build(R"({"files":["skills/**"]})").find("cover 1 skill file(s) on disk: SKILL.md."), std::string::npos);
}

TEST(BuildTarball, TiersMediaAndHero) {
    PackageTree t;
    for (const char* rel : {"package.json", "dev-skills/x/SKILL.md", "publish-skills/y.md", "publish-skills.md",
                            "assets/hero.png", "shots/s.png", "screenshots/a.png", "Clip.MP4", "docs/screenshots/a.png",
                            "Screenshots/a.png", "v.webm", "hero.mov"})
        t.file(rel);
    // Leading "./" parts are stripped, even when repeated, before the paths are compared with the
    // collected names. Otherwise "././assets/hero.png" would match nothing.
    const auto hero = manifest(
        R"({"files":["**"],"hero":{"path":"././assets/hero.png","screenshot":"./shots/s.png"}})");
    struct Row {
        author::TarballOptions options;
        Paths shipped;
        Paths media_excluded;
    };
    // Video endings are matched in any case, so Clip.MP4 is media. The screenshots folder counts
    // only at the top level and in this exact spelling, so Screenshots/a.png and
    // docs/screenshots/a.png ship. ship_hero releases just the two paths named in the manifest:
    // hero.mov stays out despite its name. include_media empties the excluded list.
    const Row rows[] = {
        {{},
         {"Screenshots/a.png", "docs/screenshots/a.png", "package.json", "publish-skills.md"},
         {"Clip.MP4", "assets/hero.png", "hero.mov", "screenshots/a.png", "shots/s.png", "v.webm"}},
        {{.ship_hero = true},
         {"Screenshots/a.png", "assets/hero.png", "docs/screenshots/a.png", "package.json", "publish-skills.md",
          "shots/s.png"},
         {"Clip.MP4", "hero.mov", "screenshots/a.png", "v.webm"}},
        {{.include_media = true},
         {"Clip.MP4", "Screenshots/a.png", "assets/hero.png", "docs/screenshots/a.png", "hero.mov", "package.json",
          "publish-skills.md", "screenshots/a.png", "shots/s.png", "v.webm"},
         {}},
    };
    for (const auto& row : rows) {
        const auto built = author::build_tarball(t.root, hero, "p", "1.0.0", std::nullopt, row.options);
        EXPECT_EQ(built.split.shipped, row.shipped);
        EXPECT_EQ(built.split.media_excluded, row.media_excluded);
        // The options move files between shipped and media only; the two skill folders stay out in
        // every row. publish-skills.md ships because it is a file beside the folder, not inside
        // it.
        EXPECT_EQ(built.split.dev_skills, (Paths{"dev-skills/x/SKILL.md"}));
        EXPECT_EQ(built.split.publish_skills, (Paths{"publish-skills/y.md"}));
        Paths members;
        for (const auto& p : row.shipped) members.push_back("./" + p);
        // Compares order as well as content, so the archive must follow the shipped list exactly.
        EXPECT_EQ(tar_members(built.path), members);
    }
    // The prefix test includes the slash: a top-level file "dev-skills" ships.
    PackageTree plain;
    plain.file("dev-skills");
    EXPECT_EQ(author::build_tarball(plain.root, manifest("{}"), "p", "1", std::nullopt, {}).split.shipped,
              (Paths{"dev-skills"}));
    // A hero that is not media ships only with ship_hero.
    t.file("hero.txt");
    const auto text_hero = author::build_tarball(t.root, manifest(R"({"hero":{"path":"hero.txt"}})"), "p", "1.0.0",
                                                 std::nullopt, {});
    EXPECT_NE(std::find(text_hero.split.media_excluded.begin(), text_hero.split.media_excluded.end(), "hero.txt"),
              text_hero.split.media_excluded.end());
}

TEST(BuildTarball, NothingToPackage) {
    PackageTree t;
    // Each of these falls into a group that does not ship by default: two by folder, two as media.
    // With nothing left to pack, the build throws instead of writing an empty archive.
    for (const char* rel : {"dev-skills/a.md", "publish-skills/b.md", "screenshots/c.png", "d.mp4"}) t.file(rel);
    EXPECT_EQ(error_of([&] { author::build_tarball(t.root, manifest("{}"), "p", "1", std::nullopt, {}); }),
              "nothing to package: no files matched after applying excludes / the 'files' whitelist (dev-skills/ and "
              "publish-skills/ never ship). Check your package.json 'files' field and .vorlignore.");
}

// Members come out in collection order under "./"; a line feed inside a name
// stays one member and never pulls in a file named by the pieces.
TEST(BuildTarball, ArchiveOrderAndAFileNamedWithALineFeed) {
    test::ScratchDir outside("outside-");
    test::write_bytes(outside.path() / "secret", "top secret");
    PackageTree t;
    t.file("package.json", "{}");
    t.file("README.md");
    // The leading slash of the outside path is cut off and put back after the line feed. If the
    // file list were split at line feeds, the second piece would be the absolute path of the real
    // secret file. The packaged file holds "x" and the outside one "top secret", so the content
    // shows which was packed.
    t.file("a\n/" + outside.path().string().substr(1) + "/secret");
    const auto built = author::build_tarball(t.root, manifest("{}"), "p", "1", std::nullopt, {});
    // tar lists the line feed escaped, as "\n".
    EXPECT_EQ(tar_members(built.path),
              (Paths{"./README.md", "./a\\n" + outside.path().string() + "/secret", "./package.json"}));
    // Prints the content of each member whose name ends in "secret". Getting exactly "x" proves
    // that there is one such member and that it came from the package.
    auto r = core::process::run({.argv = {"tar", "xzOf", built.path.string(), "--wildcards", "*secret"}});
    EXPECT_EQ(r.out, "x");
}

TEST(BuildTarball, ExecuteBitsOnlyOnRegularFilesInsideThePackage) {
    test::ScratchDir outside("outside-");
    test::write_bytes(outside.path() / "rc", "x", 0644);
    PackageTree t;
    t.file("package.json", "{}");
    // The first file has no execute bit and must be fixed. The next two already have one for the
    // owner, so their modes are kept as they are, even where they differ from 0755.
    t.file("bin/run", "x", 0644);
    t.file("bin/mine", "x", 0744);
    t.file("bin/group", "x", 0711);
    t.file("install.sh", "x", 0600);
    // Two ways to reach a file outside the package: a link to the file itself, and a linked folder
    // on the path to it. Changing modes through either would alter something the package does not
    // own.
    stdfs::create_symlink(outside.path() / "rc", t.root / "bin/linked");
    stdfs::create_symlink(outside.path(), t.root / "out");
    // Both scratch folders share a parent, so one step up from the package and down again reaches
    // the outside file.
    const std::string escape = "../" + outside.path().filename().string() + "/rc";
    // fmt needs doubled braces for literal ones; the single pair is where the path goes.
    const auto m = manifest(fmt::format(R"({{"scripts":{{"install":"./install.sh","uninstall":"{}"}}}})", escape));
    const auto built = author::build_tarball(t.root, m, "p", "1", std::nullopt, {});
    EXPECT_EQ(built.split.modes_fixed, (Paths{"bin/run", "install.sh"}));
    EXPECT_EQ(mode_of(t.root / "bin/run"), 0755u);
    // The mode becomes 0755 whatever it was before: 0600 gains read access for group and others as
    // well as the execute bits. The change is made on the source files themselves, not only in the
    // archive.
    EXPECT_EQ(mode_of(t.root / "install.sh"), 0755u);
    EXPECT_EQ(mode_of(t.root / "bin/mine"), 0744u);
    EXPECT_EQ(mode_of(t.root / "bin/group"), 0711u);
    EXPECT_EQ(mode_of(outside.path() / "rc"), 0644u);

    for (const char* script : {"out/rc", "/etc/hostname", "missing.sh"}) {
        // The first build already left bin/run and install.sh at 0755, so an entry in modes_fixed
        // could only come from the script named here. A path through a link, an absolute path and
        // a file that does not exist are all passed over without an error.
        const auto other = author::build_tarball(
            t.root, manifest(fmt::format(R"({{"scripts":{{"install":"{}"}}}})", script)), "p", "1", std::nullopt, {});
        EXPECT_TRUE(other.split.modes_fixed.empty()) << script;
    }
    EXPECT_EQ(mode_of(outside.path() / "rc"), 0644u);
}

TEST(BuildTarball, OutputPathReplacedAndTemporaryFolderRemoved) {
    PackageTree t;
    t.file("package.json", "{}");
    test::ScratchDir out_dir("out-");
    const stdfs::path out = out_dir.path() / "x.tgz";
    test::write_bytes(out, "old");
    const auto built = author::build_tarball(t.root, manifest("{}"), "p", "1", out, {});
    EXPECT_EQ(built.path, out);
    EXPECT_EQ(tar_members(out), (Paths{"./package.json"}));
    // No temporary folder is handed back when the caller names the output, so the archive stays
    // after the result is destroyed.
    EXPECT_FALSE(built.temp_dir);

    // A folder at the output path is never removed: tar fails on it.
    stdfs::create_directories(out_dir.path() / "d.tgz/keep");
    EXPECT_NE(error_of([&] {
                  author::build_tarball(t.root, manifest("{}"), "p", "1", out_dir.path() / "d.tgz", {});
              }).find("tar exited with status exit status: 2"),
              std::string::npos);
    EXPECT_TRUE(stdfs::exists(out_dir.path() / "d.tgz/keep"));

    // Declared outside the block so that the folder can still be checked once the result has gone.
    stdfs::path temp;
    {
        // Without an output path the archive lies in a temporary folder that the result owns. It
        // disappears with that object, so a caller must finish using the file before then.
        const auto tmp = author::build_tarball(t.root, manifest("{}"), "demo", "1.2.0", std::nullopt, {});
        EXPECT_EQ(tmp.path.filename(), "demo-1.2.0.tgz");
        EXPECT_EQ(tar_members(tmp.path), (Paths{"./package.json"}));
        // The list of names written for tar is already removed when the build returns.
        EXPECT_FALSE(stdfs::exists(tmp.path.parent_path() / "files.txt"));
        temp = tmp.path.parent_path();
    }
    EXPECT_FALSE(stdfs::exists(temp));
}

TEST(BuildTarball, UnsafeDefaultNamesAreRefused) {
    PackageTree t;
    t.file("package.json", "{}");
    // The slug and the version both become part of a file name, so either one can cause the
    // refusal: a slash, a backslash, ".." or an empty value. Dots and hyphens inside a normal
    // version pass, as the last check shows.
    for (const auto& [slug, version] : std::vector<std::pair<std::string, std::string>>{
             {"../x", "1"}, {"x", "../../1"}, {"..", "1"}, {"a", ""}, {"a\\b", "1"}}) {
        EXPECT_NE(error_of([&] { author::default_tarball_name(slug, version); }).find("refusing to name the tarball"),
                  std::string::npos)
            << slug << " " << version;
        EXPECT_NE(error_of([&] {
                      author::build_tarball(t.root, manifest("{}"), slug, version, std::nullopt, {});
                  }).find("refusing"),
                  std::string::npos);
    }
    EXPECT_EQ(author::default_tarball_name("demo", "1.2.0-beta.0"), "demo-1.2.0-beta.0.tgz");
}

TEST(BuildTarball, MissingTarLeavesNoListFile) {
    PackageTree t;
    t.file("package.json", "{}");
    test::ScratchDir tmp("tmpdir-");
    test::ScratchDir empty("path-");
    // Copied into a string because the pointer from getenv may not survive the setenv calls below.
    const std::string old_path = std::getenv("PATH");
    const char* old_tmp = std::getenv("TMPDIR");
    const std::string saved_tmp = old_tmp ? old_tmp : "";
    ::setenv("PATH", empty.path().c_str(), 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // The message is only stored here. The environment is restored before any check runs, since it
    // is shared by the whole process and other tests need tar on the PATH.
    const std::string error = error_of(
        [&] { author::build_tarball(t.root, manifest("{}"), "p", "1", std::nullopt, {}); });
    ::setenv("PATH", old_path.c_str(), 1);
    // A variable that was not set must be removed again, because an empty TMPDIR is not the same
    // as none.
    if (old_tmp)
        ::setenv("TMPDIR", saved_tmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(error, "failed to run `tar` (is it installed?): No such file or directory");
    // TMPDIR pointed here during the build, so an empty folder means the temporary folder and its
    // list were cleaned up although tar never started.
    EXPECT_TRUE(stdfs::is_empty(tmp.path()));
}

TEST(PublishAdvisories, ModesFixedAndMediaExcluded) {
    EXPECT_FALSE(commands::pkg::publish::modes_fixed_hint({}));
    const auto modes = commands::pkg::publish::modes_fixed_hint({"bin/run", "install.sh"});
    ASSERT_TRUE(modes);
    EXPECT_EQ(modes->code, "EXEC_BIT_NORMALIZED");
    EXPECT_TRUE(modes->message.starts_with(
        "chmod +x applied to 2 mandated-executable file(s) before packing: bin/run, install.sh. The registry"))
        << modes->message;

    PackageTree t;
    t.file("a.mp4", std::string(700, 'a'));
    t.file("b.mp4", std::string(900, 'b'));
    t.file("c.mov", std::string(511, 'c'));
    t.file("d.mov", std::string(512, 'd'));
    t.file("e.mov", std::string(1536, 'e'));
    // Sizes are summed and rounded to the nearest KB, with halves going up: 700 + 900 = 1600 bytes
    // is 1.56 and gives 2, 511 bytes gives 0, 512 gives 1 and 1536 gives 2. A file that cannot be
    // found adds nothing, so gone.mp4 with d.mov is still 1.
    const std::pair<Paths, std::uint64_t> sizes[] = {
        {{"a.mp4", "b.mp4"}, 2}, {{"c.mov"}, 0}, {{"d.mov"}, 1}, {{"e.mov"}, 2}, {{"gone.mp4", "d.mov"}, 1}};
    for (const auto& [files, kb] : sizes) EXPECT_EQ(commands::pkg::publish::media_size_kb(t.root, files), kb);

    // With no excluded files there is no hint at all, rather than one that reports zero.
    EXPECT_FALSE(commands::pkg::publish::media_excluded_hint(t.root, {}));
    const auto media = commands::pkg::publish::media_excluded_hint(t.root, {"a.mp4", "b.mp4"});
    ASSERT_TRUE(media);
    EXPECT_EQ(media->message, "kept 2 page-asset media file(s) (2 KB) out of the tarball: a.mp4, b.mp4");
    EXPECT_EQ(media->action,
              "hero/screenshots/videos are page assets served from the page, not install payload; pass "
              "--include-media if a package genuinely needs one at runtime");
}

TEST(InitFileList, ScriptsAndSkillFlags) {
    using commands::pkg::local::file_list;
    // Three files are always listed. The first flag adds the install and uninstall scripts and the
    // second adds SKILL.md, each on its own and in this order.
    EXPECT_EQ(file_list(false, false), (Paths{"package.json", "README.md", "docs/HERO.md"}));
    EXPECT_EQ(file_list(true, true),
              (Paths{"package.json", "README.md", "docs/HERO.md", "install.sh", "uninstall.sh", "SKILL.md"}));
    EXPECT_EQ(file_list(false, true), (Paths{"package.json", "README.md", "docs/HERO.md", "SKILL.md"}));
}

}  // namespace
}  // namespace vorl_duvu
