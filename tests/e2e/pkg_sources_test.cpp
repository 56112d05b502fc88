// What a package delivers is read from its module folder, never through it:
// a link there to a file of the user's, a FIFO, or a folder where the
// package names a file makes the release installed again from its tarball
// (or, in a checkout the user linked, stops the delivery, named), and
// nothing of the user's file reaches a place the package delivers to. And the allow rules
// an uninstall removes are only those the package asked for, whatever the
// record says.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/envelope.hpp"
#include "support/installing.hpp"
#include "support/saved_home.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr const char* kModule = "project/vorl_modules/acme/tool";
constexpr const char* kPrivate = "the user's private key";

// Every regular file below `dir` that holds `bytes`, by its path from `dir`.
Strings files_holding(const stdfs::path& dir, const std::string& bytes) {
    Strings out;
    for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file() || it->is_symlink()) continue;
        if (read_bytes(it->path()).find(bytes) != std::string::npos)
            out.push_back(stdfs::relative(it->path(), dir).string());
    }
    return out;
}

// acme/tool 1.0.0's files: placed files, a managed file under the home, and
// a skill with a reference file.
const std::vector<std::pair<std::string, std::string>> kToolFiles = {
    {"package.json", R"({"name": "acme/tool", "version": "1.0.0",
        "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]},
        "managed_files": [{"src": "hook.sh", "dest": "~/.hooks/tool.sh"}]})"},
    {"files/f1.txt", "one"},
    {"hook.sh", "hook"},
    {"skills/use-tool/SKILL.md", "use"},
    {"skills/use-tool/ref.md", "ref"}};

Json publish_tool(Installing& t) {
    std::map<std::string, std::string> files(kToolFiles.begin(), kToolFiles.end());
    return t.publish("acme", "tool", "1.0.0", files);
}

// Something put in place of what the package names (as a second user of a
// shared project could), with every delivery then missing so the next
// install delivers each again. In the installed module folder, the tree no
// longer sums to what was verified: the release is installed again from its
// tarball and its own bytes delivered. In a checkout the user linked, which
// nothing verifies, the install stops, naming the entry. Either way no file
// but the user's own holds the user's private bytes.
TEST(PkgSources, AnythingButARegularFileReachedWithoutALinkStopsTheDelivery) {
    struct Row {
        std::string what;
        std::string entry;  // below the module folder, named by the error
        std::function<void(const stdfs::path& module, const stdfs::path& home)> plant;
    };
    const auto link_to_key = [](const std::string& rel) {
        return [rel](const stdfs::path& module, const stdfs::path& home) {
            stdfs::remove(module / rel);
            stdfs::create_symlink(home / ".ssh/id_rsa", module / rel);
        };
    };
    const auto fifo_at = [](const std::string& rel) {
        return [rel](const stdfs::path& module, const stdfs::path&) {
            stdfs::remove(module / rel);
            ASSERT_EQ(::mkfifo((module / rel).c_str(), 0666), 0);
        };
    };
    const std::vector<Row> rows = {
        {"a link as a placed file", "files/f1.txt", link_to_key("files/f1.txt")},
        {"a link as the managed file", "hook.sh", link_to_key("hook.sh")},
        {"a link as a skill's SKILL.md", "skills/use-tool/SKILL.md", link_to_key("skills/use-tool/SKILL.md")},
        {"a link as a skill's other file", "skills/use-tool/ref.md", link_to_key("skills/use-tool/ref.md")},
        {"a link in place of the placed files' folder", "files",
         [](const stdfs::path& module, const stdfs::path& home) {
             stdfs::remove_all(module / "files");
             write_bytes(home / ".ssh/f1.txt", kPrivate);
             stdfs::create_directory_symlink(home / ".ssh", module / "files");
         }},
        {"a FIFO as a placed file", "files/f1.txt", fifo_at("files/f1.txt")},
        {"a FIFO as the managed file", "hook.sh", fifo_at("hook.sh")},
        {"a FIFO as a skill's other file", "skills/use-tool/ref.md", fifo_at("skills/use-tool/ref.md")},
        {"a folder as the managed file", "hook.sh",
         [](const stdfs::path& module, const stdfs::path&) {
             stdfs::remove(module / "hook.sh");
             stdfs::create_directory(module / "hook.sh");
         }},
    };
    // The package installed, and then linked to the user's checkout: each
    // row starts from one of the two homes, saved once.
    Installing t;
    t.resolve_to(Json::array({publish_tool(t)}));
    const stdfs::path home = t.cli.home();
    write_bytes(home / ".ssh/id_rsa", kPrivate);
    ::chmod((home / ".ssh/id_rsa").c_str(), 0600);
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool", "--json"}).exit_code, 0);
    const SavedHome installed(t.cli, "installed");
    for (const auto& [rel, bytes] : kToolFiles) t.cli.write_file("dev/tool/" + rel, bytes);
    const auto link = t.cli.run({"pkg", "link", "acme/tool", "--path", "dev/tool", "--json"});
    ASSERT_EQ(link.exit_code, 0) << link.describe();
    const SavedHome linked_home(t.cli, "linked");
    for (const bool linked : {false, true})
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what + (linked ? " (in a linked checkout)" : " (in the installed module)"));
            (linked ? linked_home : installed).restore();
            // Every delivery missing: the next install delivers each again.
            stdfs::remove_all(home / "project/placed");
            stdfs::remove_all(home / ".hooks");
            stdfs::remove_all(home / ".claude/skills/use-tool");
            stdfs::remove_all(home / ".codex/skills/use-tool");
            const stdfs::path planted_in = linked ? home / "dev/tool" : home / kModule;
            row.plant(planted_in, home);

            const auto r = t.cli.run({"pkg", "install", "acme/tool", "--json"}, {.timeout = std::chrono::seconds(20)});
            ASSERT_FALSE(r.timed_out) << r.describe();
            if (linked) {
                EXPECT_EQ(r.exit_code, 1) << r.describe();
                EXPECT_NE((r.out + r.err).find("/" + row.entry + " is "), std::string::npos) << r.describe();
            } else {
                ASSERT_EQ(r.exit_code, 0) << r.describe();
                EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "one");
                EXPECT_EQ(t.cli.read_file(".hooks/tool.sh"), "hook");
                EXPECT_EQ(t.cli.read_file(".claude/skills/use-tool/ref.md"), "ref");
            }
            Strings expected = {".ssh/id_rsa"};
            if (row.entry == "files") expected.push_back(".ssh/f1.txt");
            std::sort(expected.begin(), expected.end());
            Strings found = files_holding(home, kPrivate);
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, expected);
        }
}

// A rule the user added by hand, named among the package's rules in a
// state file an earlier version left group-writable, stays in the agent's
// settings when the package goes, with a warning naming it; the rule of the
// package's own tool goes. So it does when another verb wrote the state
// file (with the program's mode) in between, and a posture planted in such
// a record grants nothing: the record keeps saying whose word it was.
TEST(PkgSources, UninstallLeavesAnAllowRuleThePackageNeverAskedFor) {
    enum class Between { nothing, an_install, an_install_killed_after_its_state_write };
    for (const Between between :
         {Between::nothing, Between::an_install, Between::an_install_killed_after_its_state_write}) {
        SCOPED_TRACE(static_cast<int>(between));
        Installing t;
        const Json tool = t.publish("acme", "tool", "1.0.0",
                                    {{"package.json", R"({"name": "acme/tool", "version": "1.0.0", "bin": "tool"})"}});
        const Json other = t.publish("acme", "other", "1.0.0", {{"v.txt", "other"}});
        t.resolve_to(Json::array({tool}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool", "--json"}).exit_code, 0);
        const stdfs::path settings = t.cli.home() / ".claude/settings.json";
        Json value = core::json::parse(read_bytes(settings));
        ASSERT_EQ(value["permissions"]["allow"], Json({"Bash(tool:*)"}));
        value["permissions"]["allow"].push_back("Bash(git:*)");
        write_bytes(settings, core::json::to_pretty(value));
        Json installed = t.installed();
        installed["acme/tool"]["registered_permissions"].push_back("Bash(git:*)");
        installed["acme/tool"]["agent_permissions"] = {{"allow_bash", {"curl"}}};
        t.cli.write_file(kInstalled, core::json::to_pretty(installed));
        // Group-writable for a group others are in (uid 65534's): a group
        // that is the user's alone would leave it the user's own.
        ::chown((t.cli.home() / kInstalled).c_str(), ::geteuid(), 65534);
        ::chmod((t.cli.home() / kInstalled).c_str(), 0664);
        if (between == Between::an_install) {
            t.resolve_to(Json::array({other}));
            const auto r = t.cli.run({"pkg", "install", "acme/other", "--json"});
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            struct stat st {};
            ASSERT_EQ(::stat((t.cli.home() / kInstalled).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 022, 0u);
        }
        // Undone by the next verb: the state file it puts back is the kept
        // copy, with the program's mode, and must still say whose word it was.
        if (between == Between::an_install_killed_after_its_state_write) {
            t.resolve_to(Json::array({other}));
            RunOptions killing;
            killing.env["ZUVU_TEST_CRASH_AT"] = "state";
            const auto r = t.cli.run({"pkg", "install", "acme/other", "--json"}, killing);
            ASSERT_EQ(r.signal, SIGKILL) << r.describe();
        }
        const Json allow = core::json::parse(read_bytes(settings))["permissions"]["allow"];
        EXPECT_EQ(std::find(allow.begin(), allow.end(), "Bash(curl:*)"), allow.end()) << allow;

        const auto r = t.cli.run({"pkg", "uninstall", "acme/tool", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        // Neither the planted posture's rule nor any rule of the user's gone.
        EXPECT_EQ(core::json::parse(read_bytes(settings))["permissions"]["allow"], Json({"Bash(git:*)"}));
        const Json env = r.json_out();
        const Json* left = find_hint(env, "PERMISSIONS_LEFT");
        ASSERT_NE(left, nullptr) << r.out;
        EXPECT_NE((*left)["message"].get<std::string>().find("the allow rule Bash(git:*) was left"), std::string::npos)
            << *left;
    }
}

}  // namespace
}  // namespace vorl_duvu::test
