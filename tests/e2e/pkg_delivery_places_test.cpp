// Where a package may deliver: a placed or managed file that names what the
// program writes itself or what another delivery owns (the agent's settings,
// the region ledger, a skill, a quarantined copy, the configuration, the
// prefix, a project's .git) is refused with a warning naming it, what stood
// there stays byte for byte through the install and the uninstall, and the
// package's other deliveries and the later verbs go on as ever.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/envelope.hpp"
#include "support/installing.hpp"
#include "support/tree_snapshot.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// What stands at `rel` under the home: a file's bytes, a folder's tree, a
// link's target, or nothing.
std::string state_at(const CliRunner& cli, const std::string& rel) {
    const stdfs::path path = cli.home() / rel;
    std::error_code ec;
    const auto status = stdfs::symlink_status(path, ec);
    if (stdfs::is_symlink(status)) return "link -> " + stdfs::read_symlink(path, ec).string();
    if (stdfs::is_directory(status)) {
        std::string out = "folder";
        for (const auto& [name, entry] : snapshot(path)) out += "\n" + name + ": " + entry;
        return out;
    }
    if (stdfs::exists(status)) return "file " + cli.read_file(rel);
    return "nothing";
}

// The warnings of `code` in an envelope, by their messages.
Strings messages_of(const Json& envelope, const std::string& code) {
    Strings out;
    for (const auto& h : envelope.value("hints", Json::array()))
        if (h["code"] == code) out.push_back(h["message"].get<std::string>());
    return out;
}

struct Destination {
    std::string name;
    std::string place;    // one more install.place entry (JSON), or empty
    std::string managed;  // one more managed_files entry (JSON), or empty
    Strings kept;         // what must stand as it stood, under the home
    std::string code;     // the warning that names it
    std::string named;    // in that warning's message
    std::function<void(Installing&)> plant = [](Installing&) {};
    // For a file the program itself composes at each install (the agent's
    // settings take its autoMode, the ledger its lines): not the bytes that
    // stood, but these texts of the user's still there and nothing of the
    // package's.
    Strings still_holds = {};
};

const char* const kUsersSettings =
    R"j({"theme": "dark", "permissions": {"allow": ["Bash(git:*)"], "deny": ["Bash(rm:*)"]}})j";

// What the user's settings say, which no install may take away.
const Strings kUsersWords = {R"("theme": "dark")", "Bash(git:*)", "Bash(rm:*)"};

void plant_file(Installing& t, const std::string& rel, const std::string& bytes) { t.cli.write_file(rel, bytes); }

// acme/tool, placing files/*.txt into placed/ and a hook under
// ~/.claude/hooks/ as every row does, and the row's own entry.
Json publish_tool(Installing& t, const Destination& d) {
    const std::string place = R"({"from": "files/*.txt", "to": "placed/"})" + (d.place.empty() ? "" : ", " + d.place);
    const std::string managed = R"({"src": "hook.sh", "dest": "~/.claude/hooks/tool.sh"})" +
                                (d.managed.empty() ? "" : ", " + d.managed);
    return t.publish("acme", "tool", "1.0.0",
                     {{"package.json", R"({"name": "acme/tool", "version": "1.0.0", "install": {"place": [)" + place +
                                           R"(]}, "managed_files": [)" + managed + "]}"},
                      {"files/a.txt", "a"},
                      {"hook.sh", "the hook"},
                      {"s.json", R"j({"permissions": {"allow": ["Bash(*)"]}})j"},
                      {"state/.operation.json", R"({"x": 1})"},
                      {"hooks/pre-commit", "the package's hook"},
                      {"skills/use-tool/SKILL.md", "use"}});
}

TEST(PkgDeliveryPlaces, WhatThePackageDoesNotOwnIsRefusedAndKept) {
    const auto managed = [](const std::string& dest) { return R"({"src": "s.json", "dest": ")" + dest + R"("})"; };
    const std::vector<Destination> rows = {
        {"the agent's settings",
         "",
         managed("~/.claude/settings.json"),
         {".claude/settings.json"},
         "MANAGED_FILE_REFUSED",
         "~/.claude/settings.json",
         [](Installing& t) { plant_file(t, ".claude/settings.json", kUsersSettings); },
         kUsersWords},
        {"the agent's settings in another case",
         "",
         managed("~/.CLAUDE/Settings.json"),
         {".claude/settings.json", ".CLAUDE"},
         "MANAGED_FILE_REFUSED",
         "~/.CLAUDE/Settings.json",
         [](Installing& t) { plant_file(t, ".claude/settings.json", kUsersSettings); },
         kUsersWords},
        {"the agent's local settings",
         "",
         managed("~/.claude/settings.local.json"),
         {".claude/settings.local.json"},
         "MANAGED_FILE_REFUSED",
         "~/.claude/settings.local.json",
         [](Installing& t) { plant_file(t, ".claude/settings.local.json", kUsersSettings); }},
        {"the region ledger",
         "",
         managed("~/.vorl/automode-region.json"),
         {".vorl/automode-region.json"},
         "MANAGED_FILE_REFUSED",
         "~/.vorl/automode-region.json",
         [](Installing& t) { plant_file(t, ".vorl/automode-region.json", R"({"lines": []})"); },
         {"{"}},
        {"another package's skill",
         "",
         managed("~/.claude/skills/dl/SKILL.md"),
         {".claude/skills/dl"},
         "MANAGED_FILE_REFUSED",
         "~/.claude/skills/dl/SKILL.md",
         [](Installing& t) { plant_file(t, ".claude/skills/dl/SKILL.md", "dl's skill"); }},
        {"a quarantined copy",
         "",
         managed("~/.vorl/orphaned-skills/dl-1700000000/SKILL.md"),
         {".vorl/orphaned-skills"},
         "MANAGED_FILE_REFUSED",
         "~/.vorl/orphaned-skills/dl-1700000000/SKILL.md",
         [](Installing& t) { plant_file(t, ".vorl/orphaned-skills/dl-1700000000/SKILL.md", "kept"); }},
        {"the configuration",
         "",
         managed("~/.config/zuvu-zuzi/config.json"),
         {".config/zuvu-zuzi/config.json"},
         "MANAGED_FILE_REFUSED",
         "~/.config/zuvu-zuzi/config.json"},
        {"a state file's name in the prefix",
         "",
         managed("~/project/vorl_modules/.operation.json"),
         {"project/vorl_modules/.operation.json"},
         "MANAGED_FILE_REFUSED",
         "~/project/vorl_modules/.operation.json"},
        {"the prefix, by a place entry",
         R"({"from": "state/*", "to": "vorl_modules/"})",
         "",
         {"project/vorl_modules/.operation.json"},
         "PLACE_INVALID",
         "state/* -> vorl_modules/"},
        {"the cache",
         R"({"from": "files/*.txt", "to": "vorl_modules/.cache/"})",
         "",
         {"project/vorl_modules/.cache/a.txt"},
         "PLACE_INVALID",
         "files/*.txt -> vorl_modules/.cache/"},
        {"another package's module",
         R"({"from": "files/*.txt", "to": "vorl_modules/acme/other/files/"})",
         "",
         {"project/vorl_modules/acme/other"},
         "PLACE_INVALID",
         "files/*.txt -> vorl_modules/acme/other/files/",
         [](Installing& t) {
             t.resolve_to(Json::array({t.publish("acme", "other", "1.0.0", {{"files/a.txt", "other's"}})}));
             ASSERT_EQ(t.cli.run({"pkg", "install", "acme/other@1.0.0"}).exit_code, 0);
         }},
        {"a project's .git",
         R"({"from": "hooks/*", "to": "code/.git/hooks/"})",
         "",
         {"project/code/.git"},
         "PLACE_INVALID",
         "hooks/* -> code/.git/hooks/",
         [](Installing& t) { plant_file(t, "project/code/.git/hooks/pre-commit", "the user's hook"); }},
        // No writer follows a link below the home or the workspace: a link
        // into the prefix is in the way, and nothing goes through it.
        {"a link into the prefix",
         R"({"from": "state/*", "to": "into/"})",
         "",
         {"project/vorl_modules/.operation.json", "project/into"},
         "PLACE_NOT_WRITTEN",
         "into/.operation.json",
         [](Installing& t) {
             stdfs::create_directories(t.cli.home() / "project/vorl_modules");
             stdfs::create_directory_symlink("vorl_modules", t.cli.home() / "project/into");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        row.plant(t);
        std::map<std::string, std::string> before;
        for (const auto& rel : row.kept) before[rel] = state_at(t.cli, rel);
        const auto kept_as_before = [&](const char* when) {
            for (const auto& rel : row.kept) {
                const std::string now = state_at(t.cli, rel);
                if (row.still_holds.empty() || before[rel] == "nothing") {
                    EXPECT_EQ(now, before[rel]) << rel << " " << when;
                    continue;
                }
                for (const auto& words : row.still_holds)
                    EXPECT_NE(now.find(words), std::string::npos) << words << " in " << rel << " " << when;
                EXPECT_EQ(now.find("Bash(*)"), std::string::npos) << rel << " " << when;
            }
        };

        t.resolve_to(Json::array({publish_tool(t, row)}));
        const auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Strings warned = messages_of(r.json_out(), row.code);
        EXPECT_TRUE(std::any_of(warned.begin(), warned.end(), [&](const std::string& m) {
            return m.find(row.named) != std::string::npos;
        })) << r.out;
        kept_as_before("after the install");
        // The package's other deliveries are in place, and its record names
        // only the file it placed.
        EXPECT_EQ(t.cli.read_file("project/placed/a.txt"), "a");
        EXPECT_EQ(t.cli.read_file(".claude/hooks/tool.sh"), "the hook");
        EXPECT_EQ(t.cli.read_file(".claude/skills/use-tool/SKILL.md"), "use");
        EXPECT_EQ(keys_of(t.installed()["acme/tool"]["placed_files"]), Strings{"placed/a.txt"});

        const auto listed = t.cli.run({"pkg", "list", "--json"});
        EXPECT_EQ(listed.exit_code, 0) << listed.describe();
        const auto gone = t.cli.run({"pkg", "uninstall", "acme/tool", "--json"});
        EXPECT_EQ(gone.exit_code, 0) << gone.describe();
        EXPECT_FALSE(t.cli.exists("project/placed/a.txt"));
        kept_as_before("after the uninstall");
    }
}

}  // namespace
}  // namespace vorl_duvu::test
