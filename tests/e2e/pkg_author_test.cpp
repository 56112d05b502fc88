// zuvu-zuzi pkg init, pack and version through the executable: local files
// only, never a request to the registry.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/integrity.hpp"
#include "core/process.hpp"
#include "support/fake_programs.hpp"
#include "support/registry_cli.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Paths = std::vector<std::string>;

// Looks in the scaffold's own golden folder first and falls back to "common", so a copy shared by
// several scaffolds is stored once. Only the base name is used: docs/HERO.md is looked up as
// HERO.md, so two files of one scaffold must not share a base name. A missing copy is recorded as
// a failure and yields an empty string, and the caller's comparison still runs.
std::string golden(const std::string& scaffold, const std::string& file) {
    const stdfs::path base = stdfs::path(ZUVU_SOURCE_DIR) / "tests/e2e/golden/init";
    stdfs::path path = base / scaffold / stdfs::path(file).filename();
    if (!stdfs::exists(path)) path = base / "common" / stdfs::path(file).filename();
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "missing golden file " << path;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// lstat reports on a link itself rather than its target, so a link left where a file belongs
// cannot pass with its target's mode. The mask keeps the setuid, setgid and sticky bits as well,
// so comparing with 0644 or 0755 also proves that none of them is set.
unsigned mode_of(const stdfs::path& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Takes the arguments by value, so the caller's table row stays as it was. {"init", "my-tool"}
// becomes pkg init my-tool --json.
std::vector<std::string> with_pkg(std::vector<std::string> args) {
    args.insert(args.begin(), "pkg");
    args.push_back("--json");
    return args;
}

// Every archetype and type: the files written byte for byte against the
// golden copies, their modes, the envelope's data and hint codes.
TEST(PkgInit, ScaffoldsMatchTheGoldenFiles) {
    struct Row {
        std::string scaffold;
        std::vector<std::string> args;
        std::string slug;
        // The type the envelope reports, which can differ from the one typed: HARDWARE comes back
        // as component, and a skillpack as skill.
        std::string type;
        // A nullptr here is JSON null, which the envelope must carry when no --archetype was
        // given; leaving the key out would fail the comparison.
        Json archetype;
        Paths files;
        Paths hints;
    };
    // The order counts: these lists are compared with the envelope's "files" array element by
    // element.
    const Paths all = {"package.json", "README.md", "docs/HERO.md", "install.sh", "uninstall.sh", "SKILL.md"};
    const Paths three = {"package.json", "README.md", "docs/HERO.md"};
    const std::vector<Row> rows = {
        {"app", {"init", "my-tool"}, "my-tool", "app", nullptr, all, {"NEXT_STEP"}},
        {"hardware",
         {"init", "usb-hub", "--type", "HARDWARE", "--kind", "board", "--title", "Hub Board, rev 2"},
         "usb-hub",
         "component",
         nullptr,
         three,
         {"NEXT_STEP"}},
        // The type option is not looked at for a skillpack, not even when invalid.
        {"skillpack",
         {"init", "kicad-lbr-ai", "--archetype", "skillpack", "--type", "nonsense"},
         "kicad-lbr-ai",
         "skill",
         "skillpack",
         all,
         {"NEXT_STEP", "APP_SKILL_LOCATION"}},
        {"family",
         {"init", "vorl--suite-", "--archetype", "family", "--type", "bootstrap"},
         "vorl--suite-",
         "bootstrap",
         "family",
         three,
         {"NEXT_STEP", "FAMILY_WIRING_PENDING"}},
    };
    for (const auto& row : rows) {
        // A new home for each row, so that the request count below belongs to this run alone.
        RegistryCli t;
        auto r = t.cli.run(with_pkg(row.args));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        const stdfs::path target = t.cli.home() / row.slug;
        Json expected = Json::object();
        expected["created"] = target.string();
        expected["slug"] = row.slug;
        expected["type"] = row.type;
        expected["archetype"] = row.archetype;
        expected["files"] = row.files;
        // The whole object is compared, so a key added to the data fails here just as a missing
        // one does.
        EXPECT_EQ(env["data"], expected) << row.scaffold;
        EXPECT_EQ(hint_codes(env), row.hints) << row.scaffold;
        for (const auto& file : row.files) {
            EXPECT_EQ(t.cli.read_file(target / file), golden(row.scaffold, file)) << row.scaffold << " " << file;
            const bool script = file == "install.sh" || file == "uninstall.sh";
            EXPECT_EQ(mode_of(target / file), script ? 0755u : 0644u) << row.scaffold << " " << file;
        }
        // Counts what is really on disk, to catch a file that was written but not reported. Each
        // entry adds 1 for a regular file and 0 for a folder such as docs.
        std::size_t on_disk = 0;
        for (const auto& entry : stdfs::recursive_directory_iterator(target)) on_disk += entry.is_regular_file();
        EXPECT_EQ(on_disk, row.files.size()) << row.scaffold;
        EXPECT_EQ(t.reg.request_count(), 0u);
    }

    RegistryCli t;
    auto r = t.cli.run(with_pkg({"init", "my-tool"}));
    const Json env = r.json_out();
    const Json* next = find_hint(env, "NEXT_STEP");
    // Stops the test here when the hint is absent, since the pointer is dereferenced next.
    ASSERT_NE(next, nullptr);
    // Compared as text, so the order of the hint's keys is fixed along with the wording.
    EXPECT_EQ(core::json::to_compact(*next),
              R"({"level":"info","code":"NEXT_STEP","message":"scaffolded app 'my-tool' in ./my-tool/","action":)"
              R"("generate docs/hero.png in Crest Kiln (see docs/HERO.md; new app/skill heroes must carry its )"
              R"(provenance stamp), fill in the README and description, then lint","cmd":"cd my-tool && zuvu-zuzi )"
              R"(pkg lint"})");
    // The scaffold passes the packaging checks as it stands.
    auto pack = t.cli.run({"pkg", "pack", "--json"}, {.cwd = "my-tool"});
    ASSERT_EQ(pack.exit_code, 0) << pack.describe();
    // An app without dependencies is asked to declare them; its SKILL.md ships.
    EXPECT_EQ(hint_codes(pack.json_out()), (Paths{"SKILL_LAYOUT", "DECLARE_DEPS"}));
    // The one user skill is the SKILL.md at the top of the scaffold.
    EXPECT_EQ((*find_hint(pack.json_out(), "SKILL_LAYOUT"))["data"], Json::parse(R"({"user":1,"dev":0,"publish":0})"));
}

// Options are checked in order (slug, archetype, type, kind) before anything
// is written.
TEST(PkgInit, RefusedOptionsWriteNothing) {
    // Some rows break two rules at once to fix the order of the checks: my_tool with type bogus
    // must get the slug message, and archetype suite with type bogus the archetype message. A
    // --kind without --type is refused because the default type is app, not hardware.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"init", "My-Tool"}, "slug must be lowercase kebab-case (a-z, 0-9, -): got 'My-Tool'"},
        {{"init", "my_tool", "--type", "bogus"}, "slug must be lowercase kebab-case (a-z, 0-9, -): got 'my_tool'"},
        {{"init", ""}, "slug must be lowercase kebab-case (a-z, 0-9, -): got ''"},
        {{"init", "x", "--archetype", "suite", "--type", "bogus"},
         "unknown --archetype 'suite'. Use page | skillpack | family."},
        {{"init", "x", "--type", "App"},
         "--type must be one of: app, skill, hardware (legacy alias: component), bootstrap (got 'App')"},
        {{"init", "x", "--kind", "board"}, "--kind applies to hardware (component) pages only"},
        {{"init", "x", "--type", "bootstrap", "--kind", "board"}, "--kind applies to hardware (component) pages only"},
        {{"init", "x", "--type", "hardware", "--kind", "Board"},
         "--kind must be one of: component (purchasable part), molecule (Vorl-built module), board (PCB / board "
         "assembly), project (factory scaffold layout), equipment (factory gear); got 'Board'"},
    };
    for (const auto& [args, message] : rows) {
        RegistryCli t;
        auto r = t.cli.run(with_pkg(args));
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        // A refusal is reported on stderr only; stdout stays empty even with --json, so a caller
        // parsing stdout never finds half a result.
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(r.json_err()["data"]["error"], message);
        // The folder names that the rows with slug x or my_tool would have created.
        EXPECT_FALSE(t.cli.exists("x"));
        EXPECT_FALSE(t.cli.exists("my_tool"));
    }
}

TEST(PkgInit, ExistingFolderNeedsForceAndLinksAreNeverWrittenThrough) {
    RegistryCli t;
    // An existing folder that is empty needs no --force; only contents make init refuse.
    stdfs::create_directories(t.cli.home() / "empty");
    auto into_empty = t.cli.run(with_pkg({"init", "empty", "--type", "component"}));
    EXPECT_EQ(into_empty.exit_code, 0) << into_empty.describe();

    // A hidden file alone must make the folder count as not empty.
    t.cli.write_file("tool/.hidden", "mine");
    auto refused = t.cli.run(with_pkg({"init", "tool"}));
    ASSERT_EQ(refused.exit_code, 1) << refused.describe();
    EXPECT_EQ(refused.json_err()["data"]["error"],
              (t.cli.home() / "tool").string() +
                  " already exists and is not empty. Re-run with --force to scaffold into it.");
    // The refusal has to come before the first write, or the folder would be left half scaffolded.
    EXPECT_FALSE(t.cli.exists("tool/package.json"));

    // With --force the scaffold files are replaced as folder entries: a link
    // standing in for install.sh is replaced, its target keeps its bytes and mode.
    const stdfs::path bashrc = t.cli.write_file(".bashrc", "export KEEP=1\n", 0644);
    // Writing through this link would put the install script into .bashrc, and setting the
    // script's mode through it would make .bashrc 0755. The checks below look for both effects.
    stdfs::create_symlink(bashrc, t.cli.home() / "tool/install.sh");
    t.cli.write_file("tool/README.md", "old readme", 0600);
    t.cli.write_file("tool/notes.txt", "keep me");
    auto forced = t.cli.run(with_pkg({"init", "tool", "--force"}));
    ASSERT_EQ(forced.exit_code, 0) << forced.describe();
    EXPECT_EQ(t.cli.read_file(".bashrc"), "export KEEP=1\n");
    EXPECT_EQ(mode_of(bashrc), 0644u);
    EXPECT_FALSE(stdfs::is_symlink(t.cli.home() / "tool/install.sh"));
    EXPECT_EQ(mode_of(t.cli.home() / "tool/install.sh"), 0755u);
    EXPECT_EQ(t.cli.read_file("tool/install.sh"), golden("app", "install.sh"));
    // The heading is derived from the slug: tool becomes "# Tool" and a blank line, which is
    // exactly 8 characters.
    EXPECT_EQ(t.cli.read_file("tool/README.md").substr(0, 8), "# Tool\n\n");
    // --force replaces the scaffold's own files and does not clear the folder: files it has no
    // name for stay.
    EXPECT_EQ(t.cli.read_file("tool/notes.txt"), "keep me");
    EXPECT_EQ(t.cli.read_file("tool/.hidden"), "mine");

    // A docs folder that is a link would carry HERO.md elsewhere.
    stdfs::create_directories(t.cli.home() / "elsewhere");
    t.cli.write_file("linked/x", "");
    // Here the link is a parent folder, not the file itself, so replacing the last path entry
    // would not help: docs/HERO.md would still land in elsewhere. Init must refuse even with
    // --force.
    stdfs::create_symlink(t.cli.home() / "elsewhere", t.cli.home() / "linked/docs");
    auto linked = t.cli.run(with_pkg({"init", "linked", "--force"}));
    ASSERT_EQ(linked.exit_code, 1) << linked.describe();
    EXPECT_FALSE(t.cli.exists("elsewhere/HERO.md"));
    // package.json is not below docs, so its absence shows that the refusal left nothing of the
    // scaffold behind.
    EXPECT_FALSE(t.cli.exists("linked/package.json"));
    EXPECT_EQ(t.reg.request_count(), 0u);
}

// A package that passes the checks, with media, a skill and a program
// without its execute bit.
struct PackFixture {
    // Must stay declared before dir: members are initialised in declaration order, and dir is
    // computed from this one's home.
    RegistryCli t;
    stdfs::path dir = t.cli.home() / "demo";
    // Writes nine files. A plain pack keeps six: the one below dev-skills and the two media files
    // stay out. Tests that add files or change the manifest do so after this has run, and the
    // counts and name lists they expect follow from this set.
    PackFixture() {
        t.cli.write_file("demo/package.json", R"({
  "slug": "demo",
  "title": "Demo",
  "type": "bootstrap",
  "version": "1.2.0",
  "org": "acme",
  "owner": "alice",
  "description": "A demo package that shows what packing keeps and what it leaves out of the tarball.",
  "dependencies": {"acme/lib": "^1.0.0"}
}
)");
        t.cli.write_file("demo/README.md", "# Demo\n");
        // This file and skills/a/SKILL.md are the two user skills the layout hint counts, and
        // dev-skills/d/SKILL.md is the one dev skill.
        t.cli.write_file("demo/SKILL.md", "x");
        t.cli.write_file("demo/skills/a/SKILL.md", "x");
        // The name merely ends in SKILL.md: it ships as an ordinary file but must not be counted
        // as a skill.
        t.cli.write_file("demo/skills/a/MYSKILL.md", "x");
        t.cli.write_file("demo/dev-skills/d/SKILL.md", "x");
        // Written without the execute bit so that packing has something to normalise.
        t.cli.write_file("demo/bin/run", "#!/bin/sh\n", 0644);
        // With clip.mov this makes 600 bytes of media, which the hint reports as 1 KB.
        t.cli.write_file("demo/screenshots/a.png", std::string(300, 'a'));
        t.cli.write_file("demo/clip.mov", std::string(300, 'b'));
    }
};

TEST(PkgPack, WritesTheTarballAndReportsWhatItKeptOut) {
    PackFixture f;
    auto r = f.t.cli.run({"pkg", "pack", "--json"}, {.cwd = "demo"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    const stdfs::path tarball = f.dir / "demo-1.2.0.tgz";
    EXPECT_EQ(env["data"]["tarball"], tarball.string());
    EXPECT_EQ(env["data"]["files"], 6);
    // The size and the sum are taken again from the file on disk, so the envelope must describe
    // the finished tarball.
    EXPECT_EQ(env["data"]["size_bytes"], stdfs::file_size(tarball));
    EXPECT_EQ(env["data"]["sha256"], core::integrity::sha256_file(tarball));
    EXPECT_EQ(env["data"]["excluded_media"], Json::parse(R"(["clip.mov","screenshots/a.png"])"));
    EXPECT_EQ(hint_codes(env), (Paths{"SKILL_LAYOUT", "EXEC_BIT_NORMALIZED", "MEDIA_EXCLUDED"}));
    EXPECT_EQ((*find_hint(env, "SKILL_LAYOUT"))["data"], Json::parse(R"({"user":2,"dev":1,"publish":0})"));
    // The trailing space in the searched text makes sure that the repository name ends right after
    // the slug.
    EXPECT_NE((*find_hint(env, "SKILL_LAYOUT"))["cmd"].get<std::string>().find("repo push acme/demo "),
              std::string::npos);
    EXPECT_EQ((*find_hint(env, "MEDIA_EXCLUDED"))["message"],
              "kept 2 page-asset media file(s) (1 KB) out of the tarball: clip.mov, screenshots/a.png");
    EXPECT_EQ((*find_hint(env, "MEDIA_EXCLUDED"))["action"],
              "hero/screenshots/videos are page assets, not install payload; --include-media to keep them");
    // The bit is raised on the source file itself, not just on its entry in the archive.
    EXPECT_EQ(mode_of(f.dir / "bin/run"), 0755u);

    auto list = core::process::run({.argv = {"tar", "tzvf", tarball.string()}});
    ASSERT_TRUE(list.success()) << list.err;
    // Collection order, and the raised mode inside the archive too.
    EXPECT_NE(list.out.find("-rwxr-xr-x"), std::string::npos) << list.out;
    auto names = core::process::run({.argv = {"tar", "tzf", tarball.string()}});
    // The list is exact: uppercase names sort before lowercase ones, folders have no entries of
    // their own, and the tarball, although written into the packed folder, does not contain
    // itself.
    EXPECT_EQ(names.out,
              "./README.md\n./SKILL.md\n./bin/run\n./package.json\n./skills/a/MYSKILL.md\n./skills/a/SKILL.md\n");
    EXPECT_EQ(f.t.reg.request_count(), 0u);
}

TEST(PkgPack, OutputOptionAndIncludeMedia) {
    PackFixture f;
    stdfs::create_directories(f.dir / "dist");
    auto relative = f.t.cli.run({"pkg", "pack", "--out", "dist/x.tgz", "--include-media", "--json"}, {.cwd = "demo"});
    ASSERT_EQ(relative.exit_code, 0) << relative.describe();
    const Json env = relative.json_out();
    // A relative --out is resolved against the directory the command runs in, here demo, and not
    // against the home.
    EXPECT_EQ(env["data"]["tarball"], (f.dir / "dist/x.tgz").string());
    // The six files of a plain pack plus the two media files.
    EXPECT_EQ(env["data"]["files"], 8);
    EXPECT_EQ(env["data"]["excluded_media"], Json::array());
    EXPECT_EQ(find_hint(env, "MEDIA_EXCLUDED"), nullptr);

    const stdfs::path absolute = f.t.cli.root() / "abs.tgz";
    // An older file at the output path is replaced; the sum below is that of the new tarball.
    f.t.cli.write_file(absolute, "stale");
    auto abs = f.t.cli.run({"pkg", "pack", "--out", absolute.string(), "--json"}, {.cwd = "demo"});
    ASSERT_EQ(abs.exit_code, 0) << abs.describe();
    EXPECT_EQ(abs.json_out()["data"]["tarball"], absolute.string());
    EXPECT_EQ(abs.json_out()["data"]["sha256"], core::integrity::sha256_file(absolute));
}

// tar is called as fixed (the list read NUL-separated) and never sees the
// registry credentials of our environment.
TEST(PkgPack, TarCallAndItsEnvironment) {
    PackFixture f;
    // The fake needs the full path of the real tar: it comes first on PATH, so a bare name would
    // make it start itself again and again.
    const char* real_tar = stdfs::exists("/usr/bin/tar") ? "/usr/bin/tar" : "/bin/tar";
    FakePrograms fakes;
    // Doubled braces are fmt's escape, so the script holds ${VORL_DUVU_TOKEN-unset}. Without a
    // colon, the shell substitutes "unset" only when the variable is absent, so a token merely set
    // to an empty string would show up as a difference. The exec passes on the arguments and the
    // standard input, which carries the file list, so a real tarball is still made.
    fakes.add("tar", {.shell = fmt::format("printf '%s|%s\\n' \"${{VORL_DUVU_TOKEN-unset}}\" "
                                           "\"${{VORLPKG_TOKEN-unset}}\" > \"$HOME/tar-env\"\n"
                                           "exec {} \"$@\"",
                                           real_tar)});
    f.t.cli.prepend_path(fakes.dir());
    auto r = f.t.cli.run({"pkg", "pack", "--json"},
                         {.cwd = "demo", .env = {{"VORL_DUVU_TOKEN", "secret-1"}, {"VORLPKG_TOKEN", "secret-2"}}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(f.t.cli.read_file("tar-env"), "unset|unset\n");
    auto calls = fakes.calls("tar");
    ASSERT_EQ(calls.size(), 1u);
    // The order matters to GNU tar: --null and --verbatim-files-from apply to the -T that follows
    // them. With them, a file name may hold a newline or begin with a dash without being split or
    // taken for an option. --force-local keeps a colon in the tarball's path from being read as a
    // remote host.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"czf", (f.dir / "demo-1.2.0.tgz").string(), "--force-local", "-C",
                                                  f.dir.string(), "--null", "--verbatim-files-from", "-T", "-"}));
}

// Ignore files are read only when they are files: a FIFO named .gitignore
// (which no writer ever opens) must not hang the build.
TEST(PkgPack, IgnoreFileThatIsNotAFileIsSkipped) {
    PackFixture f;
    // Opening a FIFO for reading blocks until a writer opens it, so the kind of file has to be
    // checked before a plain open.
    ASSERT_EQ(::mkfifo((f.dir / ".gitignore").c_str(), 0644), 0);
    f.t.cli.write_file("demo/rules", "README.md\n*.png\nbin/\n");
    // The link's target is relative to the folder holding the link, so it points at demo/rules.
    stdfs::create_symlink("rules", f.dir / ".vorlignore");
    // The timeout turns a blocked read into a failed test instead of a stuck run.
    auto r = f.t.cli.run({"pkg", "pack", "--json"}, {.cwd = "demo", .timeout = std::chrono::seconds(20)});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // The linked .vorlignore is still read: bin/ stays out (README.md never does).
    auto names = core::process::run({.argv = {"tar", "tzf", (f.dir / "demo-1.2.0.tgz").string()}});
    // The rules file itself is packed, being an ordinary file of the package, while neither
    // .gitignore nor .vorlignore is. bin/run is missing because of the bin/ rule.
    EXPECT_EQ(names.out,
              "./README.md\n./SKILL.md\n./package.json\n./rules\n./skills/a/MYSKILL.md\n./skills/a/SKILL.md\n");
}

TEST(PkgPack, RefusalsWriteNoTarball) {
    // Every validation problem is listed, not only the first.
    RegistryCli t;
    t.cli.write_file("bad/package.json", R"({"slug":"bad","type":"app"})");
    auto invalid = t.cli.run({"pkg", "pack", "--json"}, {.cwd = "bad"});
    ASSERT_EQ(invalid.exit_code, 1) << invalid.describe();
    EXPECT_TRUE(invalid.out.empty());
    const Json env = invalid.json_err();
    // The data names only the stage that failed; the problems themselves are in the hints.
    EXPECT_EQ(env["data"], Json::parse(R"({"stage":"validate"})"));
    EXPECT_GT(env["hints"].size(), 2u);
    for (const auto& hint : env["hints"]) {
        EXPECT_EQ(hint["code"], "VALIDATION");
        EXPECT_EQ(hint["level"], "error");
    }
    // The manifest has no version, and 0.0.0 stands in for a missing one in the name looked for
    // here.
    EXPECT_FALSE(t.cli.exists("bad/bad-0.0.0.tgz"));

    // Runs without a cwd of its own, where no manifest lies: the only one is down in bad/.
    auto missing = t.cli.run({"pkg", "pack", "--json"});
    ASSERT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.json_err()["data"]["error"].get<std::string>().find("no package.json or page.json in"),
              std::string::npos);

    // A slug that is not one plain name never places a file outside the package.
    PackFixture f;
    auto text = f.t.cli.read_file("demo/package.json");
    // The first "demo" in quotes is the slug's value, six characters with its quotes; the title is
    // spelled Demo and does not match.
    text.replace(text.find("\"demo\""), 6, "\"../x\"");
    f.t.cli.write_file("demo/package.json", text);
    // This is where the name would lead: demo/../x-1.2.0.tgz is x-1.2.0.tgz in the home. Its
    // contents show whether anything was written there.
    f.t.cli.write_file("x-1.2.0.tgz", "precious");
    auto unsafe = f.t.cli.run({"pkg", "pack", "--json"}, {.cwd = "demo"});
    ASSERT_EQ(unsafe.exit_code, 1) << unsafe.describe();
    EXPECT_NE(unsafe.json_err()["data"]["error"].get<std::string>().find("refusing to name the tarball"),
              std::string::npos);
    EXPECT_EQ(f.t.cli.read_file("x-1.2.0.tgz"), "precious");
}

TEST(PkgVersion, BumpsInPlaceKeepingKeyOrder) {
    struct Row {
        std::string before;
        std::string kind;
        std::string after;  // the file afterwards
        // The versions the envelope reports; from is 0.0.0 when the file holds no usable version.
        std::string from, to;
    };
    // An existing version keeps its place among the keys and a missing one is added at the end. A
    // version that is not a string (7) and a file holding just null both count as 0.0.0, so
    // premajor on null gives 1.0.0-beta.0. From 1.2.3, preminor gives 1.3.0-beta.0, while
    // prerelease on 1.0.0-beta.0 raises only the last number. An explicit version is taken as it
    // stands. The file is always written back with two-space indentation and a final newline.
    const std::vector<Row> rows = {
        {R"({"slug":"a","version":"1.2.3","x":1})", "patch",
         "{\n  \"slug\": \"a\",\n  \"version\": \"1.2.4\",\n  \"x\": 1\n}\n", "1.2.3", "1.2.4"},
        {R"({"version":"1.2.3","slug":"a"})", "major", "{\n  \"version\": \"2.0.0\",\n  \"slug\": \"a\"\n}\n", "1.2.3",
         "2.0.0"},
        {R"({"slug":"a"})", "patch", "{\n  \"slug\": \"a\",\n  \"version\": \"0.0.1\"\n}\n", "0.0.0", "0.0.1"},
        {R"({"version":7,"slug":"a"})", "minor", "{\n  \"version\": \"0.1.0\",\n  \"slug\": \"a\"\n}\n", "0.0.0",
         "0.1.0"},
        {"null", "premajor", "{\n  \"version\": \"1.0.0-beta.0\"\n}\n", "0.0.0", "1.0.0-beta.0"},
        {R"({"version":"1.0.0-beta.0"})", "prerelease", "{\n  \"version\": \"1.0.0-beta.1\"\n}\n", "1.0.0-beta.0",
         "1.0.0-beta.1"},
        {R"({"version":"1.2.3"})", "preminor", "{\n  \"version\": \"1.3.0-beta.0\"\n}\n", "1.2.3", "1.3.0-beta.0"},
        {R"({"version":"1.2.3"})", "prepatch", "{\n  \"version\": \"1.2.4-beta.0\"\n}\n", "1.2.3", "1.2.4-beta.0"},
        {R"({"version":"1.2.3"})", "3.0.0-rc.1", "{\n  \"version\": \"3.0.0-rc.1\"\n}\n", "1.2.3", "3.0.0-rc.1"},
    };
    for (const auto& row : rows) {
        RegistryCli t;
        // Mode 0640 differs from the 0644 other files get, so a rewrite that fell back to a
        // default mode would be noticed below.
        t.cli.write_file("p/package.json", row.before, 0640);
        auto r = t.cli.run({"pkg", "version", row.kind, "--json"}, {.cwd = "p"});
        ASSERT_EQ(r.exit_code, 0) << row.before << "\n" << r.describe();
        EXPECT_EQ(r.json_out()["data"], (Json{{"from", row.from}, {"to", row.to}}));
        EXPECT_EQ(t.cli.read_file("p/package.json"), row.after) << row.before;
        EXPECT_EQ(mode_of(t.cli.home() / "p/package.json"), 0640u);
        EXPECT_EQ(t.reg.request_count(), 0u);
    }
}

// A refused bump leaves package.json exactly as it was.
TEST(PkgVersion, RefusalsLeaveTheFileUntouched) {
    // Each message is matched as a prefix. For the broken JSON row this leaves out the parser's
    // own details after the colon; a null file is accepted by a bump, but an array or a string at
    // the top level is not.
    const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
        {R"({"version":"1.x"})", "patch", "current version '1.x' is not valid semver"},
        {R"({"version":"1.2.3"})", "huge",
         "unknown version bump kind: 'huge'. Use patch/minor/major/premajor/preminor/prepatch/prerelease or an explicit "
         "semver like 1.2.3."},
        {R"({"version":)", "patch", "failed to parse package.json: "},
        {R"(["1.2.3"])", "patch",
         "package.json holds an array at the top level, not an object; it has no version to bump"},
        {R"("1.2.3")", "patch",
         "package.json holds a string at the top level, not an object; it has no version to bump"},
    };
    for (const auto& [before, kind, message] : rows) {
        RegistryCli t;
        t.cli.write_file("p/package.json", before);
        auto r = t.cli.run({"pkg", "version", kind, "--json"}, {.cwd = "p"});
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"].get<std::string>().substr(0, message.size()), message);
        // The bytes must be unchanged, formatting included: these inputs are compact, so even a
        // rewrite with the same values would differ.
        EXPECT_EQ(t.cli.read_file("p/package.json"), before);
    }

    RegistryCli t;
    // A page.json is named as an alternative manifest in pack's error, but version bumps
    // package.json only, so this folder is refused.
    t.cli.write_file("q/page.json", R"({"version":"1.0.0"})");
    auto r = t.cli.run({"pkg", "version", "patch", "--json"}, {.cwd = "q"});
    ASSERT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.json_err()["data"]["error"],
              "no package.json in " + (t.cli.home() / "q").string() + ". Run this from a package source directory.");
}

}  // namespace
}  // namespace vorl_duvu::test
