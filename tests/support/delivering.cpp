#include "support/delivering.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/envelope.hpp"
#include "support/leftovers.hpp"

namespace vorl_duvu::test {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// The module folders hold exactly what both state files name, the two files
// agree, and nothing temporary is left.
void expect_consistent(const Installing& t) {
    const Json installed = t.installed();
    const Json lock = core::json::parse(t.cli.read_file(kLock));
    const stdfs::path prefix = t.cli.home() / kPrefix;
    Strings folders;
    for (const auto& [name, record] : installed.items()) {
        SCOPED_TRACE(name);
        folders.push_back(name.substr(name.find('/') + 1));
        const bool linked = record.value("linked", false);
        EXPECT_EQ(stdfs::is_symlink(prefix / name), linked);
        if (linked) continue;
        EXPECT_EQ(core::json::parse(t.cli.read_file(std::string(kPrefix) + "/" + name + "/package.json"))["version"],
                  record["version"]);
        EXPECT_EQ(lock["packages"][name]["version"], record["version"]);
    }
    for (const auto& [name, entry] : lock["packages"].items())
        EXPECT_TRUE(installed.contains(name)) << name << " is in the lock only";
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), folders);
    // The record file stays, saying no operation is under way.
    Strings names = entries(t.cli, kPrefix);
    std::erase(names, ".operation.record");
    EXPECT_EQ(names, (Strings{".cache", ".install.lock", ".installed.json", ".lock.json", "acme"}));
    EXPECT_TRUE(pending_record(t.cli).is_null());
    EXPECT_EQ(program_leftovers(prefix / ".cache"), Strings{});
}

// acme/tool at `version` ("1.0.0" or "2.0.0"), delivering outside its folder
// what reads "one" or "two": three placed files, a managed file under the
// home, a skill, and in the agent's settings the allow rule of its tool
// ("bin") and of its posture's tool, and its posture's line in autoMode
// (with the region ledger naming that line).
Json publish_delivering(Installing& t, const std::string& version, const std::string& place_to) {
    const std::string word = version == "1.0.0" ? "one" : "two";
    t.reg.on(
        "GET", "/api/packages/acme/tool/" + version + "/manifest",
        Reply::json(200, {{"agent_permissions", {{"allow_bash", {"posture-" + word}}, {"allow", {"line " + word}}}}}));
    return t.publish("acme", "tool", version,
                     {{"package.json", R"({"name": "acme/tool", "version": ")" + version +
                                           R"(", "install": {"place": [{"from": "files/*.txt", "to": ")" + place_to +
                                           R"("}]},
                 "bin": "tool-)" + word + R"(",
                 "managed_files": [{"src": "hook.sh", "dest": "~/.hooks/tool.sh"}]})"},
                      {"v.txt", word},
                      {"files/f1.txt", word + " 1"},
                      {"files/f2.txt", word + " 2"},
                      {"files/f3.txt", word + " 3"},
                      {"hook.sh", "hook " + word},
                      {"skills/use-tool/SKILL.md", "use " + word}});
}

// What publish_delivering's package placed agrees with the version the
// state files name (nothing of it once it is not installed), no old copy
// stays beside it, `r` warned about none of it, and an uninstall then takes
// every placed file without a word.
void expect_deliveries_agree(const Installing& t, const RunResult& r, Then then, Came came) {
    const Json env = r.json_out();
    const Json installed = t.installed();
    for (const char* code : {"PLACE_SKIPPED_MODIFIED", "PLACED_FILE_LEFT", "SKILL_LEFT"})
        EXPECT_EQ(find_hint(env, code), nullptr) << code << " in " << r.out;
    // Only a change of version by `r` itself rewrites the managed file.
    if (came == Came::otherwise && installed.contains("acme/tool") && installed["acme/tool"]["version"] == "1.0.0") {
        EXPECT_EQ(find_hint(env, "MANAGED_FILE_REASSERTED"), nullptr) << r.out;
    }
    // The agent's settings hold the allow rules and the autoMode line of the
    // version installed (and none of 2.0.0's while 1.0.0 is), and the ledger
    // names that line; once the package is gone, no rule of the version
    // removed and no line of it.
    const auto settings_hold = [&](const std::string& word, bool installed) {
        const Json settings = core::json::parse(t.cli.read_file(".claude/settings.json"));
        const Strings allow = settings["permissions"]["allow"].get<Strings>();
        const Strings lines = settings["autoMode"].value("allow", Strings{});
        const Json ledger = core::json::parse(t.cli.read_file(".vorl/automode-region.json"));
        const auto has = [](const Strings& list, const std::string& text) {
            return std::find(list.begin(), list.end(), text) != list.end();
        };
        for (const std::string w : {"one", "two"}) {
            const bool wanted = installed && w == word;
            // An upgrade keeps the earlier version's rules, owned by the
            // package still, and a downgrade the later one's: only its
            // uninstall takes them, and a rollback must not leave the later
            // one's.
            const bool kept = installed && ((w == "one" && word == "two") ||
                                            (came == Came::down_from_later && w == "two" && word == "one"));
            if (!wanted && !kept) {
                EXPECT_FALSE(has(allow, "Bash(posture-" + w + ":*)")) << w << settings.dump();
                EXPECT_FALSE(has(allow, "Bash(tool-" + w + ":*)")) << w << settings.dump();
            }
            if (wanted) {
                EXPECT_TRUE(has(allow, "Bash(posture-" + w + ":*)")) << settings.dump();
                EXPECT_TRUE(has(allow, "Bash(tool-" + w + ":*)")) << settings.dump();
            }
            EXPECT_EQ(has(lines, "line " + w), wanted) << w << settings.dump();
        }
        EXPECT_EQ(ledger["lines"].value("allow", Strings{}), installed ? Strings{"line " + word} : Strings{})
            << ledger.dump();
        for (const char* root : {".claude", ".vorl"})
            for (const auto& name : entries(t.cli, root)) EXPECT_EQ(name.find(".before-"), std::string::npos) << name;
    };
    const auto skills_gone = [&] {
        for (const char* root : {".claude/skills", ".codex/skills"}) EXPECT_EQ(entries(t.cli, root), Strings{}) << root;
    };
    if (!installed.contains("acme/tool")) {
        EXPECT_EQ(entries(t.cli, "project/placed"), Strings{});
        skills_gone();
        settings_hold("one", false);
        return;
    }
    const std::string word = installed["acme/tool"]["version"] == "1.0.0" ? "one" : "two";
    EXPECT_EQ(entries(t.cli, "project/placed"), (Strings{"f1.txt", "f2.txt", "f3.txt"}));
    for (const std::string n : {"1", "2", "3"})
        EXPECT_EQ(t.cli.read_file("project/placed/f" + n + ".txt"), word + " " + n);
    EXPECT_EQ(entries(t.cli, ".hooks"), Strings{"tool.sh"});
    EXPECT_EQ(t.cli.read_file(".hooks/tool.sh"), "hook " + word);
    // The skill, canonical and mirrored, at that version, nothing kept beside it.
    for (const std::string root : {".claude/skills", ".codex/skills"}) {
        EXPECT_EQ(entries(t.cli, root), Strings{"use-tool"}) << root;
        EXPECT_EQ(t.cli.read_file(root + "/use-tool/SKILL.md"), "use " + word) << root;
    }
    settings_hold(word, true);
    if (then == Then::keep) return;
    auto gone = t.cli.run({"pkg", "uninstall", "acme/tool", "--json"});
    ASSERT_EQ(gone.exit_code, 0) << gone.describe();
    EXPECT_EQ(find_hint(gone.json_out(), "PLACED_FILE_LEFT"), nullptr) << gone.out;
    EXPECT_EQ(entries(t.cli, "project/placed"), Strings{});
    skills_gone();
    settings_hold(word, false);
}

}  // namespace vorl_duvu::test
