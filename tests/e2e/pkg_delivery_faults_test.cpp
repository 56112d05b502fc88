// What a delivery does when the file system under it misbehaves: a skill
// folder that lands other than it was moved fails its package, a copy kept
// where modes cannot be set is kept all the same, a folder that refuses
// every write is named by the error and warns only about copies that exist,
// a ledger that cannot be written leaves the agent's settings as they were,
// a file or folder another puts where a placed file or a skill folder goes
// (or where an undo gives one back) stays, what stands at a skill folder's
// name and cannot be set aside stays, a placed file that cannot be read
// stays, and settings behind a folder link are written through it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/delivering.hpp"
#include "support/envelope.hpp"
#include "support/installing.hpp"
#include "support/mounts.hpp"
#include "support/scratch_dir.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// acme/tool at `version`: a placed file, a skill, and a posture with one
// autoMode line.
Json publish_tool(Installing& t, const std::string& version) {
    t.reg.on("GET", "/api/packages/acme/tool/" + version + "/manifest",
             Reply::json(200, {{"agent_permissions", {{"allow", {"line " + version}}}}}));
    return t.publish("acme", "tool", version,
                     {{"package.json", R"({"name": "acme/tool", "version": ")" + version +
                                           R"(", "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]}})"},
                      {"files/f1.txt", "f1 " + version},
                      {"skills/use-tool/SKILL.md", "use " + version}});
}

// The two verbs that replace or remove a delivered skill folder: an
// upgrade to 2.0.0, and an uninstall.
const Strings kSkillVerbs[] = {{"pkg", "install", "acme/tool@2.0.0", "--json"},
                               {"pkg", "uninstall", "acme/tool", "--json"}};

// acme/tool 1.0.0 installed, with its skill, and 2.0.0 published.
void installed_then_published(Installing& t) {
    t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    t.resolve_to(Json::array({publish_tool(t, "2.0.0")}));
}

// `verb` run under `strace`, each rename in the folder `in` met by the
// injection `inject` (strace's words after "inject=renameat,renameat2:").
RunResult run_renaming(Installing& t, const std::string& strace, const stdfs::path& in, const std::string& inject,
                       const Strings& verb, RunOptions traced = {}) {
    traced.program = strace;
    traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
    Strings args{"-f",    "-qq",
                 "-o",    "/dev/null",
                 "-P",    in.string(),
                 "-e",    "trace=renameat,renameat2",
                 "-e",    "inject=renameat,renameat2:" + inject,
                 ZUVU_EXE};
    args.insert(args.end(), verb.begin(), verb.end());
    return t.cli.run(args, traced);
}

// A skill folder found emptied once moved in (as a FAT driver that loses a
// renamed folder's contents leaves it) fails the package: nothing says it
// was delivered, and the install is undone.
TEST(PkgDeliveryFaults, ASkillFolderThatLandedEmptyFailsThePackage) {
    Installing t;
    t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
    RunOptions emptied;
    emptied.env["ZUVU_TEST_SWITCH"] = "skill-folder-emptied";
    const auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"}, emptied);
    EXPECT_NE(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out.find("SKILLS_DELIVERED"), std::string::npos) << r.describe();
    EXPECT_NE(r.err.find(".claude/skills/use-tool does not hold what was moved there"), std::string::npos)
        << r.describe();
    EXPECT_FALSE(t.cli.exists(kInstalled) && t.installed().contains("acme/tool"));
    EXPECT_FALSE(t.cli.exists(".claude/skills/use-tool/SKILL.md") || t.cli.exists(".codex/skills/use-tool"));
    // Without the fault the same install delivers it.
    const auto again = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"});
    ASSERT_EQ(again.exit_code, 0) << again.describe();
    EXPECT_EQ(t.cli.read_file(".codex/skills/use-tool/SKILL.md"), "use 1.0.0");
}

// With the placed folder, or the agent's folder, read-only: the uninstall
// warns about no kept copy it never made, and the upgrade's error names
// what it could not write.
TEST(PkgDeliveryFaults, AReadOnlyFolderIsNamedAndOnlyCopiesThatExistAreReported) {
    if (::geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
    {
        SCOPED_TRACE("the placed folder read-only, then uninstall");
        Installing t;
        t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        const auto frozen = Mount::read_only(t.cli.home() / "project/placed");
        if (!frozen) GTEST_SKIP() << "the placed folder could not be made read-only";
        const auto r = t.cli.run({"pkg", "uninstall", "acme/tool", "--json"});
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        for (const auto& hint : env["hints"])
            if (hint["code"] == "CLEANUP_FAILED")
                ADD_FAILURE() << "a copy that was never made is reported: " << hint.dump();
        EXPECT_NE(find_hint(env, "PLACED_FILE_LEFT"), nullptr) << r.out;
        EXPECT_EQ(entries(t.cli, "project/placed"), Strings{"f1.txt"});
    }
    {
        SCOPED_TRACE("the agent's folder read-only, then upgrade");
        Installing t;
        t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        t.resolve_to(Json::array({publish_tool(t, "2.0.0")}));
        const auto frozen = Mount::read_only(t.cli.home() / ".claude");
        if (!frozen) GTEST_SKIP() << "the agent's folder could not be made read-only";
        const auto r = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"});
        EXPECT_NE(r.exit_code, 0) << r.describe();
        EXPECT_NE(r.err.find((t.cli.home() / ".claude").string()), std::string::npos)
            << "the error names no file: " << r.describe();
        EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.describe();
        EXPECT_EQ(t.installed()["acme/tool"]["version"], "1.0.0");
    }
}

// The region ledger cannot be written (its folder cannot be made): the
// agent's settings keep no autoMode line of this run, the warning says so,
// and the next run writes each line once.
TEST(PkgDeliveryFaults, ALedgerThatCannotBeWrittenLeavesTheSettingsAsTheyWere) {
    const auto strace = core::process::find_on_path("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: no call can be made to fail";
    Installing t;
    t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
    ASSERT_FALSE(t.cli.exists(".vorl")) << "the ledger's folder is there already";
    RunOptions traced{.program = *strace};
    traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
    const auto r = t.cli.run(
        {"-f", "-qq", "-o", "/dev/null", "-P", (t.cli.home() / ".vorl").string(), "-e", "trace=mkdir,mkdirat", "-e",
         "inject=mkdir,mkdirat:error=EIO", ZUVU_EXE, "pkg", "install", "acme/tool@1.0.0", "--json"},
        traced);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    const Json* untouched = find_hint(env, "AUTOMODE_SETTINGS_UNTOUCHED");
    ASSERT_NE(untouched, nullptr) << r.out;
    EXPECT_NE((*untouched)["message"].get<std::string>().find("automode-region.json"), std::string::npos)
        << untouched->dump();
    EXPECT_EQ(find_hint(env, "AUTOMODE_COMPOSED"), nullptr) << r.out;
    if (t.cli.exists(".claude/settings.json")) {
        const Json settings = core::json::parse(t.cli.read_file(".claude/settings.json"));
        EXPECT_FALSE(settings.contains("autoMode")) << settings.dump();
    }

    const auto next = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"});
    ASSERT_EQ(next.exit_code, 0) << next.describe();
    const Json settings = core::json::parse(t.cli.read_file(".claude/settings.json"));
    const Strings allow = settings["autoMode"]["allow"].get<Strings>();
    EXPECT_EQ(std::count(allow.begin(), allow.end(), "line 1.0.0"), 1) << settings.dump();
    EXPECT_EQ(core::json::parse(t.cli.read_file(".vorl/automode-region.json"))["lines"]["allow"],
              Json::array({"line 1.0.0"}));
}

// A placed or managed file whose name was free takes only a free name: a
// file another puts there while the package's copy waits beside it (each
// rename into that folder held back a moment) stays as it was put, and no
// temporary is left; the placed one is not recorded as the package's, so
// its uninstall leaves it.
TEST(PkgDeliveryFaults, AFilePutWhereADeliveredFileGoesMeanwhileStays) {
    const auto strace = core::process::find_on_path("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: no rename can be held back";
    const struct {
        const char* name;
        const char* folder;
        const char* file;
        const char* code;
    } rows[] = {
        {"a placed file", "project/placed", "f1.txt", "PLACE_NOT_WRITTEN"},
        {"a managed file", ".hooks", "tool.sh", "MANAGED_FILE_NOT_WRITTEN"},
    };
    for (const auto& [name, folder, file, code] : rows) {
        SCOPED_TRACE(name);
        Installing t;
        t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
        const stdfs::path dir = t.cli.home() / folder;
        ASSERT_FALSE(stdfs::exists(dir));
        // Put there once the first temporary stands beside its name.
        std::thread other([&] {
            for (int wait = 0; wait < 30000; ++wait) {  // the run is over long before
                std::error_code ec;
                for (const auto& entry : stdfs::directory_iterator(dir, ec))
                    if (entry.path().filename().string().starts_with(".") ||
                        entry.path().filename().string().ends_with("-new")) {
                        const core::fs::Fd put(::open((dir / file).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
                        if (put.valid()) (void)!::write(put.get(), "theirs", 6);
                        return;
                    }
                ::usleep(1000);
            }
        });
        RunOptions traced{.program = *strace};
        traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
        const auto r = t.cli.run(
            {"-f", "-qq", "-o", "/dev/null", "-P", dir.string(), "-e", "trace=renameat2", "-e",
             "inject=renameat2:delay_enter=500000", ZUVU_EXE, "pkg", "install", "acme/tool@1.0.0", "--json"},
            traced);
        other.join();
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        const Json* refused = find_hint(env, code);
        ASSERT_NE(refused, nullptr) << r.out;
        EXPECT_EQ(t.cli.read_file(std::string(folder) + "/" + file), "theirs");
        for (const auto& left : entries(t.cli, folder)) EXPECT_FALSE(left.starts_with(".") || left.ends_with("-new"));
        if (std::string(code) == "PLACE_NOT_WRITTEN") {
            EXPECT_EQ((*refused)["message"],
                      "acme/tool: placed/f1.txt was not placed (something was put at its name "
                      "meanwhile, and it stays)");
            ASSERT_EQ(t.cli.run({"pkg", "uninstall", "acme/tool"}).exit_code, 0);
            EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "theirs");
        }
    }
}

// A delivered skill folder set aside leaves its name free, and what someone
// puts there before the new folder moves in (each set-aside rename held
// back a moment once done) stays: an upgrade does not take the name over
// it, an uninstall does not remove it.
TEST(PkgDeliveryFaults, AFolderPutWhereASkillFolderWasSetAsideStays) {
    const auto strace = core::process::find_on_path("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: no rename can be held back";
    for (const auto& verb : kSkillVerbs) {
        SCOPED_TRACE(verb[1]);
        Installing t;
        ASSERT_NO_FATAL_FAILURE(installed_then_published(t));
        const stdfs::path skills = t.cli.home() / ".claude/skills";
        ASSERT_TRUE(stdfs::exists(skills / "use-tool/SKILL.md"));
        // Put there once the delivered folder has left its name.
        std::atomic<bool> put = false;
        std::thread other([&] {
            for (int wait = 0; wait < 30000; ++wait) {  // the run is over long before
                std::error_code ec;
                const auto aside = [&] {
                    for (const auto& entry : stdfs::directory_iterator(skills, ec))
                        if (entry.path().filename().string().starts_with(".use-tool.before-")) return true;
                    return false;
                };
                if (!stdfs::exists(skills / "use-tool", ec) && aside()) {
                    if (::mkdir((skills / "use-tool").c_str(), 0755) != 0) return;
                    const core::fs::Fd file(
                        ::open((skills / "use-tool/SKILL.md").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
                    if (file.valid()) (void)!::write(file.get(), "theirs", 6);
                    put = true;
                    return;
                }
                ::usleep(1000);
            }
        });
        const auto r = run_renaming(t, *strace, skills, "delay_exit=700000", verb);
        other.join();
        ASSERT_TRUE(put) << "the folder was never set aside: " << r.describe();
        EXPECT_EQ(t.cli.read_file(".claude/skills/use-tool/SKILL.md"), "theirs") << r.describe();
        EXPECT_EQ(entries(t.cli, ".claude/skills"), Strings{"use-tool"}) << r.describe();
        if (verb[1] == "install") {
            EXPECT_NE(r.exit_code, 0) << r.describe();
            EXPECT_NE(r.err.find(".claude/skills/use-tool was not delivered (something was put at its name "
                                 "meanwhile, and it stays)"),
                      std::string::npos)
                << r.describe();
            EXPECT_EQ(t.installed()["acme/tool"]["version"], "1.0.0");
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_FALSE(t.installed().contains("acme/tool"));
        }
    }
}

// A delivered skill folder that cannot be set aside (its rename refused)
// stays as it stands, with what the user added to it: removed by its name,
// no undo could give it back (here that of an upgrade whose new folder
// lands emptied). An upgrade fails before anything takes its place, and an
// uninstall leaves it, saying so.
TEST(PkgDeliveryFaults, ASkillFolderThatCannotBeSetAsideStays) {
    const auto strace = core::process::find_on_path("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: no rename can be made to fail";
    for (const auto& verb : kSkillVerbs) {
        SCOPED_TRACE(verb[1]);
        Installing t;
        ASSERT_NO_FATAL_FAILURE(installed_then_published(t));
        t.cli.write_file(".claude/skills/use-tool/notes.md", "mine");
        const stdfs::path skills = t.cli.home() / ".claude/skills";
        // What lands is found emptied: the upgrade fails after the move,
        // and its undo has only the record's copy to give back.
        RunOptions emptied;
        emptied.env["ZUVU_TEST_SWITCH"] = "skill-folder-emptied";
        const auto r = run_renaming(t, *strace, skills, "error=EBUSY:when=1", verb, emptied);
        const auto text = [&](const char* rel) { return t.cli.exists(rel) ? t.cli.read_file(rel) : "(none)"; };
        EXPECT_EQ(text(".claude/skills/use-tool/SKILL.md"), "use 1.0.0") << r.describe();
        EXPECT_EQ(text(".claude/skills/use-tool/notes.md"), "mine") << r.describe();
        EXPECT_EQ(entries(t.cli, ".claude/skills"), Strings{"use-tool"}) << r.describe();
        if (verb[1] == "install") {
            EXPECT_NE(r.exit_code, 0) << r.describe();
            EXPECT_NE(r.err.find("setting " + (skills / "use-tool").string() + " aside"), std::string::npos)
                << r.describe();
            EXPECT_EQ(t.installed()["acme/tool"]["version"], "1.0.0");
        } else {
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_FALSE(t.installed().contains("acme/tool"));
            EXPECT_NE(find_hint(r.json_out(), "SKILL_LEFT"), nullptr) << r.out;
        }
    }
}

// What stands at a delivered skill folder's name and is no folder (a file,
// a link, a FIFO), or is a folder whose tree cannot be read for its digest
// (nested deeper than any tree the program reads, or not readable by its
// owner), cannot be set aside: removed by its name, no undo could give it
// back. It stays as it stands: an upgrade fails before anything takes its
// place, and an uninstall leaves it, saying so.
TEST(PkgDeliveryFaults, WhatCannotBeSetAsideAtASkillFolderNameStays) {
    // Each makes what stands at `at`, and gives the file of the user's
    // holding "mine" that must still hold it (none for a FIFO).
    const struct {
        const char* name;
        std::function<stdfs::path(const stdfs::path&)> make;
    } stands[] = {
        {"a file",
         [](const stdfs::path& at) {
             write_bytes(at, "mine");
             return at;
         }},
        {"a link to a folder",
         [](const stdfs::path& at) {
             const stdfs::path elsewhere = at.parent_path().parent_path() / "elsewhere";
             write_bytes(elsewhere / "SKILL.md", "mine");
             stdfs::create_directory_symlink("../elsewhere", at);
             return elsewhere / "SKILL.md";
         }},
        {"a FIFO",
         [](const stdfs::path& at) {
             EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
             return stdfs::path();
         }},
        {"a folder nested too deep to read",
         [](const stdfs::path& at) {
             stdfs::path deep = at;
             for (int i = 0; i < 140; ++i) deep /= "d";
             write_bytes(deep / "notes.md", "mine");
             return deep / "notes.md";
         }},
        {"a folder its owner may not read",
         [](const stdfs::path& at) {
             write_bytes(at / "notes.md", "mine");
             ::chmod(at.c_str(), 0300);
             return at / "notes.md";
         }},
    };
    for (const auto& [name, make] : stands) {
        // Root reads whatever the bits say.
        if (std::string_view(name).ends_with("may not read") && ::geteuid() == 0) continue;
        for (const auto& verb : kSkillVerbs) {
            SCOPED_TRACE(std::string(name) + ", " + verb[1]);
            Installing t;
            ASSERT_NO_FATAL_FAILURE(installed_then_published(t));
            const stdfs::path skills = t.cli.home() / ".claude/skills";
            stdfs::remove_all(skills / "use-tool");
            const stdfs::path mine = make(skills / "use-tool");
            struct stat before {};
            ASSERT_EQ(::lstat((skills / "use-tool").c_str(), &before), 0);
            const auto r = t.cli.run(verb);
            struct stat after {};
            EXPECT_EQ(::lstat((skills / "use-tool").c_str(), &after), 0) << r.describe();
            EXPECT_EQ(after.st_ino, before.st_ino) << r.describe();
            EXPECT_EQ((after.st_mode & S_IFMT), (before.st_mode & S_IFMT)) << r.describe();
            ::chmod((skills / "use-tool").c_str(), 0700);
            if (!mine.empty()) {
                EXPECT_EQ(stdfs::exists(mine) ? read_bytes(mine) : "(none)", "mine") << r.describe();
            }
            EXPECT_EQ(entries(t.cli, ".claude/skills"), Strings{"use-tool"}) << r.describe();
            if (verb[1] == "install") {
                EXPECT_NE(r.exit_code, 0) << r.describe();
                EXPECT_NE(r.err.find((skills / "use-tool").string() + " was not delivered ("), std::string::npos)
                    << r.describe();
                EXPECT_EQ(t.installed()["acme/tool"]["version"], "1.0.0");
            } else {
                ASSERT_EQ(r.exit_code, 0) << r.describe();
                EXPECT_FALSE(t.installed().contains("acme/tool"));
                const Json envelope = r.json_out();
                const Json* left = find_hint(envelope, "SKILL_LEFT");
                ASSERT_NE(left, nullptr) << r.out;
                EXPECT_NE(left->dump().find((skills / "use-tool").string()), std::string::npos) << left->dump();
            }
        }
    }
}

// A placed file an uninstall set aside, given back by the undo of that
// uninstall (killed once the file was set aside): a file put at its name
// between the undo's look and its rename stays, and the undo says so.
TEST(PkgDeliveryFaults, AFilePutWhereAnUndoGivesAPlacedFileBackStays) {
    Installing t;
    t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    RunOptions killing;
    killing.env["ZUVU_TEST_CRASH_AT"] = "folder-aside";
    ASSERT_EQ(t.cli.run({"pkg", "uninstall", "acme/tool"}, killing).signal, SIGKILL);
    ASSERT_FALSE(t.cli.exists("project/placed/f1.txt")) << "the placed file was not set aside";
    RunOptions putting;
    putting.env["ZUVU_TEST_SWITCH"] = "file-put-before-give-back";
    const auto r = t.cli.run({"pkg", "uninstall", "acme/tool", "--json"}, putting);
    ASSERT_TRUE(t.cli.exists("project/placed/f1.txt")) << r.describe();
    EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "theirs") << r.describe();
    EXPECT_NE(r.exit_code, 0) << r.describe();
    EXPECT_NE(r.err.find("putting " + (t.cli.home() / "project/placed/f1.txt").string() + " back"), std::string::npos)
        << r.describe();
}

// A placed file the upgrade would replace that cannot be read (its read
// fails) is neither replaced nor taken as nothing: its bytes could not be
// kept for an undo. It stays, and the warning says why.
TEST(PkgDeliveryFaults, APlacedFileThatCannotBeReadStays) {
    const auto strace = core::process::find_on_path("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: no read can be made to fail";
    Installing t;
    t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    t.resolve_to(Json::array({publish_tool(t, "2.0.0")}));
    RunOptions traced{.program = *strace};
    traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
    const auto r = t.cli.run({"-f", "-qq", "-o", "/dev/null", "-P", (t.cli.home() / "project/placed/f1.txt").string(),
                              "-e", "trace=read,pread64", "-e", "inject=read,pread64:error=EIO", ZUVU_EXE, "pkg",
                              "install", "acme/tool@2.0.0", "--json"},
                             traced);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    const Json* refused = find_hint(env, "PLACE_NOT_WRITTEN");
    ASSERT_NE(refused, nullptr) << r.out;
    EXPECT_EQ((*refused)["message"], "acme/tool: placed/f1.txt was not placed (Input/output error)");
    EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "f1 1.0.0");
}

// The agent's folder reached through a link (kept among the user's own
// files): the settings there are written through it, as where no change is
// recorded, never refused as a name someone took meanwhile.
TEST(PkgDeliveryFaults, SettingsBehindAFolderLinkAreWrittenThroughIt) {
    Installing t;
    t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
    t.cli.write_file("dotfiles/agent/settings.json", R"j({"theme": "dark"})j");
    stdfs::create_directory_symlink(t.cli.home() / "dotfiles/agent", t.cli.home() / ".claude");
    const auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(find_hint(env, "AUTOMODE_SETTINGS_UNTOUCHED"), nullptr) << r.out;
    EXPECT_TRUE(stdfs::is_symlink(t.cli.home() / ".claude"));
    const Json settings = core::json::parse(t.cli.read_file("dotfiles/agent/settings.json"));
    EXPECT_EQ(settings["theme"], "dark");
    EXPECT_EQ(settings["autoMode"]["allow"], Json::array({"$defaults", "line 1.0.0"})) << settings.dump();
}

}  // namespace
}  // namespace vorl_duvu::test
