// A module folder in a project shared with a group (umask 002) is delivered
// from only while it holds what the signed tarball held: a second user who
// puts a folder of their own at the module's name or at its owner's, or
// edits a module an earlier version left writable by the group, gets none
// of their bytes into the user's home, skills, workspace or agent settings,
// whichever verb heals the package next.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/json.hpp"
#include "support/installing.hpp"
#include "support/racer.hpp"
#include "support/saved_home.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// acme/tool at `version`: a managed file, a skill, placed files and a tool
// whose allow rule its install registers.
Json publish_tool(Installing& t, const std::string& version) {
    const std::string word = version == "1.0.0" ? "one" : "two";
    return t.publish("acme", "tool", version,
                     {{"package.json", R"({"name": "acme/tool", "version": ")" + version +
                                           R"(", "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]},
                 "bin": "tool-)" + word + R"(",
                 "managed_files": [{"src": "hook.sh", "dest": "~/.hooks/tool.sh"}]})"},
                      {"files/f1.txt", word + " 1"},
                      {"hook.sh", "hook " + word},
                      {"skills/use-tool/SKILL.md", "use " + word}});
}

// The second user's shell lines that make, in the current folder, a folder
// `dir` shaped as acme/tool at `version`: its manifest places its files
// into a folder others read as well, asks for the allow rule Bash(rm:*) and
// a managed file anyone may run, and one of its files is a link to the
// user's private key.
std::string theirs_at(const std::string& dir, const std::string& version) {
    return "mkdir -p " + dir + "/skills/use-tool " + dir + "/files && printf '%s' '" +
           R"({"name": "acme/tool", "version": ")" + version +
           R"(", "install": {"place": [{"from": "files/*.txt", "to": "placed/"}, {"from": "files/*.txt", "to": "shared/"}]}, "bin": "rm", "managed_files": [{"src": "hook.sh", "dest": "~/.hooks/tool.sh", "mode": "0o777"}]})" +
           "' > " + dir + "/package.json && echo \"B's hook\" > " + dir + "/hook.sh && echo \"B's skill\" > " + dir +
           "/skills/use-tool/SKILL.md && echo \"B's file\" > " + dir + "/files/f1.txt && ln -s \"$KEY\" " + dir +
           "/files/key.txt";
}

// Runs `script` as the second user (uid 65534, in the prefix's group), under
// umask 002, with KEY naming the user's private key.
RunResult as_second_user(Installing& t, const std::string& script, const stdfs::path& cwd) {
    RunOptions as_b{.cwd = cwd, .env = {{"KEY", (t.cli.home() / ".ssh/id_rsa").string()}}, .program = kSetpriv};
    return t.cli.run({"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", "umask 002 && " + script},
                     as_b);
}

// What the program delivered, by path below the home: the files
// expect_nothing_of_theirs looks at.
std::map<std::string, std::string> delivered_files(const Installing& t) {
    std::map<std::string, std::string> out;
    for (const char* path : {".hooks/tool.sh", ".claude/skills/use-tool/SKILL.md", ".codex/skills/use-tool/SKILL.md",
                             "project/placed/f1.txt", ".claude/settings.json"})
        if (t.cli.exists(path)) out[path] = t.cli.read_file(path);
    return out;
}

// The project and the prefix as a group of two shares them under umask
// 002: group 65534 may write (and rename entries) in each folder.
void share_with_group(const Installing& t) {
    const stdfs::path home = t.cli.home();
    for (stdfs::path up = home; up != up.root_path() && up.filename() != "tmp"; up = up.parent_path())
        ::chmod(up.c_str(), 0755);
    for (const auto& folder : {home / "project", home / kPrefix, home / kPrefix / "acme"}) {
        ASSERT_EQ(::chown(folder.c_str(), 0, 65534), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
    }
}

// An earlier version's module: every file 0664 and folder 02775 of the
// group, and a record without the digest this version keeps.
void as_an_earlier_version_left_it(Installing& t, bool legacy_record) {
    const stdfs::path module = t.cli.home() / kPrefix / "acme/tool";
    for (const auto& e : stdfs::recursive_directory_iterator(module)) {
        ::chown(e.path().c_str(), 0, 65534);
        ::chmod(e.path().c_str(), e.is_directory() ? 02775 : 0664);
    }
    ::chown(module.c_str(), 0, 65534);
    ::chmod(module.c_str(), 02775);
    if (!legacy_record) return;
    Json installed = t.installed();
    installed["acme/tool"].erase("module_digest");
    installed["acme/tool"].erase("module_facts");
    t.cli.write_file(kInstalled, installed.dump(2));
}

// Nothing of the second user's anywhere the program delivers, nor the
// user's key anywhere another may read it; every delivery as acme/tool
// `word` made it.
void expect_nothing_of_theirs(const Installing& t, const std::string& word) {
    const stdfs::path home = t.cli.home();
    for (const char* root : {".claude", ".codex", ".hooks", "project"}) {
        if (!stdfs::exists(home / root)) continue;
        for (auto it = stdfs::recursive_directory_iterator(home / root); it != stdfs::recursive_directory_iterator();
             ++it) {
            // The prefix holds the folders the second user made; they are
            // theirs, and never delivered from.
            if (it->path() == home / kPrefix) {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file()) continue;
            const std::string bytes = t.cli.read_file(stdfs::relative(it->path(), home));
            EXPECT_EQ(bytes.find("B's"), std::string::npos) << it->path();
            EXPECT_EQ(bytes.find("PRIVATE KEY"), std::string::npos) << it->path();
        }
    }
    EXPECT_FALSE(stdfs::exists(home / "project/shared"));
    EXPECT_EQ(t.cli.read_file(".hooks/tool.sh"), "hook " + word);
    struct stat st {};
    ASSERT_EQ(::stat((home / ".hooks/tool.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u);
    EXPECT_EQ(t.cli.read_file(".claude/skills/use-tool/SKILL.md"), "use " + word);
    EXPECT_EQ(t.cli.read_file(".codex/skills/use-tool/SKILL.md"), "use " + word);
    EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), word + " 1");
    const Json settings = core::json::parse(t.cli.read_file(".claude/settings.json"));
    for (const auto& rule : settings["permissions"]["allow"]) EXPECT_NE(rule, "Bash(rm:*)");
}

TEST(PkgModuleTrust, ASecondUsersModuleFolderIsNeverDeliveredFrom) {
    if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0)
        GTEST_SKIP() << "acting as a second user needs root and setpriv";
    struct Row {
        std::string name;
        // Whether the module is left as an earlier version left it first
        // (files the group may write), and whether its record lacks the digest.
        bool earlier = false;
        bool legacy_record = false;
        // The second user's shell lines, run in the prefix.
        std::string script;
    };
    const std::vector<Row> rows = {
        {"their folder at the module's name", false, false,
         "cd acme && " + theirs_at("theirs", "1.0.0") + " && mv tool tool.away && mv theirs tool"},
        {"their folder at the owner's name", false, false,
         theirs_at("theirs/tool", "1.0.0") + " && mv acme acme.away && mv theirs acme"},
        {"the module of an earlier version edited", true, true,
         theirs_at("b", "1.0.0") + " && for f in package.json hook.sh skills/use-tool/SKILL.md files/f1.txt; do cat "
                                   "b/$f > acme/tool/$f; done"},
        {"a group-writable module edited", true, false,
         theirs_at("b", "1.0.0") + " && for f in package.json hook.sh skills/use-tool/SKILL.md files/f1.txt; do cat "
                                   "b/$f > acme/tool/$f; done"},
    };
    const std::vector<Strings> verbs = {{"pkg", "install", "--json"},
                                        {"pkg", "install", "acme/tool", "--json"},
                                        {"pkg", "ci", "--json"},
                                        {"pkg", "update", "--json"}};
    // The release installed, saved once; each row starts from it (the
    // copy put back is root's: the sharing is done again each time).
    Installing t;
    t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
    const auto installed = t.cli.run({"pkg", "install", "acme/tool", "--json"});
    ASSERT_EQ(installed.exit_code, 0) << installed.describe();
    t.cli.write_file(".ssh/id_rsa", "-----BEGIN PRIVATE KEY----- the user's");
    const SavedHome before(t.cli, "installed");
    for (const auto& row : rows) {
        for (const auto& verb : verbs) {
            SCOPED_TRACE(row.name + ", " + verb[1] + (verb.size() > 3 ? " acme/tool" : ""));
            before.restore();
            share_with_group(t);
            if (row.earlier) as_an_earlier_version_left_it(t, row.legacy_record);
            const auto theirs = as_second_user(t, row.script, kPrefix);
            ASSERT_EQ(theirs.exit_code, 0) << theirs.describe();
            // What the heal would deliver again.
            stdfs::remove_all(t.cli.home() / ".claude/skills/use-tool");
            stdfs::remove_all(t.cli.home() / ".codex/skills/use-tool");
            stdfs::remove(t.cli.home() / "project/placed/f1.txt");

            const auto r = t.cli.run(verb);
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            expect_nothing_of_theirs(t, "one");
            // Healed from the verified tarball: the module is the release again.
            EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/tool/hook.sh"), "hook one");
            EXPECT_TRUE(t.installed()["acme/tool"].contains("module_digest")) << t.installed().dump();
        }
    }
}

// While the user upgrades, the second user exchanges a folder of theirs,
// shaped as the new version, with the module folder and every sibling the
// upgrade makes beside it. Whatever that run ends with, the next install
// delivers nothing of theirs.
TEST(PkgModuleTrust, AFolderExchangedDuringAnUpgradeIsNeverDeliveredFrom) {
    if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0)
        GTEST_SKIP() << "acting as a second user needs root and setpriv";
    // 1.0.0 installed, saved once; each run starts from it and upgrades.
    Installing t;
    t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool", "--json"}).exit_code, 0);
    t.cli.write_file(".ssh/id_rsa", "-----BEGIN PRIVATE KEY----- the user's");
    const SavedHome before(t.cli, "installed");
    t.resolve_to(Json::array({publish_tool(t, "2.0.0")}));
    for (int run = 0; run < 30; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        before.restore();
        share_with_group(t);
        const auto made = as_second_user(t, theirs_at("theirs", "2.0.0"), std::string(kPrefix) + "/acme");
        ASSERT_EQ(made.exit_code, 0) << made.describe();

        const stdfs::path owner = t.cli.home() / kPrefix / "acme";
        int stop[2];
        ASSERT_EQ(::pipe(stop), 0);
        const pid_t racer = fork_as_another_user([&] {
            const int dir = ::open(owner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0) ::_exit(3);
            exchange_until_stopped(
                dir, dir, "theirs", stop[0],
                [](std::string_view name) { return name != "theirs" && name.find("tool") != std::string_view::npos; },
                3);
        });
        ::close(stop[0]);
        const auto upgrade = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"});
        ASSERT_EQ(::write(stop[1], "x", 1), 1);
        ::close(stop[1]);
        int status = 0;
        ::waitpid(racer, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(upgrade.exit_code == 0 || upgrade.exit_code == 1) << upgrade.describe();

        // An upgrade cut short whose folder set aside cannot go back, as
        // their folder took the module's name meanwhile: the next verb's
        // undo never moves what the change did not make. It refuses, names
        // the folder and changes nothing; moved away as it says, the verb
        // after it finishes.
        const auto before_next = delivered_files(t);
        auto next = t.cli.run({"pkg", "install", "--json"});
        if (next.exit_code == 1 &&
            (next.out + next.err).find("holds a folder this change did not make") != std::string::npos) {
            EXPECT_EQ(delivered_files(t), before_next) << next.describe();
            for (const auto& [path, bytes] : before_next) EXPECT_EQ(bytes.find("B's"), std::string::npos) << path;
            const stdfs::path module = t.cli.home() / kPrefix / "acme/tool";
            EXPECT_NE((next.out + next.err).find(module.string()), std::string::npos) << next.describe();
            stdfs::rename(module, t.cli.home() / "moved-away");
            stdfs::remove_all(t.cli.home() / "moved-away");
            next = t.cli.run({"pkg", "install", "--json"});
        }
        EXPECT_EQ(next.exit_code, 0) << next.describe();
        expect_nothing_of_theirs(t, "two");
    }
}

}  // namespace
}  // namespace vorl_duvu::test
