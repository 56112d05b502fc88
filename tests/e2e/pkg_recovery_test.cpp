// A package operation killed at any step: the next verb that takes the
// install lock puts the module folder back at the version the state files
// name, removes what the killed run left, and says so; pkg list only warns.
// The kill points come from ZUVU_TEST_CRASH_AT, or from a script that kills
// the program running it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/record_slots.hpp"
#include "core/temporary.hpp"
#include "support/delivering.hpp"
#include "support/envelope.hpp"
#include "support/installing.hpp"
#include "support/leftovers.hpp"
#include "support/mounts.hpp"
#include "support/racer.hpp"
#include "support/saved_home.hpp"
#include "support/tracing.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

const std::string kModule = std::string(kPrefix) + "/acme/tool";

// acme/tool 2.0.0 with an install and a postinstall script; `killer` names
// the one that kills the program (or none).
Json publish_v2(Installing& t, const std::string& killer) {
    const auto script = [&](const std::string& kind) { return kind == killer ? "kill -KILL $PPID\n" : "true\n"; };
    Json v2 = t.publish("acme", "tool", "2.0.0",
                        {{"v.txt", "two"}, {"install.sh", script("install")}, {"post.sh", script("postinstall")}});
    v2["scripts"]["postinstall"] = "./post.sh";
    return v2;
}

// `v1` (acme/tool 1.0.0) installed, then the upgrade to `v2` (2.0.0) killed
// at the step `crash_at`; returns `v1`, to resolve to again.
Json upgrade_killed_between(Installing& t, const Json& v1, const Json& v2, const std::string& crash_at) {
    t.resolve_to(Json::array({v1}));
    EXPECT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    t.resolve_to(Json::array({v2}));
    RunOptions killing;
    killing.env["ZUVU_TEST_CRASH_AT"] = crash_at;
    EXPECT_EQ(t.cli.run({"pkg", "install", "acme/tool@2.0.0"}, killing).signal, SIGKILL);
    return v1;
}

// The same for the plain package and publish_v2's.
Json upgrade_killed_at(Installing& t, const std::string& crash_at) {
    const Json v1 = t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}});
    return upgrade_killed_between(t, v1, publish_v2(t, ""), crash_at);
}

// A record of intent as a run that is gone would have left it (pid 999999),
// keeping no state file, with the one entry given; its commit mark only
// when `committed` is given (a record of an earlier version has none).
Json planted_record(const std::string& op, Json entry, std::optional<bool> committed) {
    Json record{{"op", op},
                {"pid", 999999},
                {"writes_lock", false},
                {"installed_before", nullptr},
                {"lock_before", nullptr},
                {"entries", Json::array({std::move(entry)})}};
    if (committed) record["committed"] = *committed;
    return record;
}

// The SHA-1 the program records for placed bytes.
std::string content_sha1_of(const std::string& bytes) { return core::integrity::sha1_hex(bytes); }

// Names under a folder of the prefix that a finished run never leaves.
Strings leftovers(const CliRunner& cli, const std::string& rel) {
    Strings out;
    for (const auto& name : entries(cli, rel))
        if (name.find(".old-") != std::string::npos || name.find(".tmp-") != std::string::npos) out.push_back(name);
    return out;
}

// Where an upgrade is killed: at a named step, or by one of its scripts.
struct UpgradeStep {
    std::string name;      // the test's name
    std::string crash_at;  // ZUVU_TEST_CRASH_AT, or empty
    std::string killer;    // the script that kills the program, or empty
    bool relative_prefix = false;  // every run names the prefix by a relative VORLPKG_PREFIX
};

// The verb after the killed upgrade, and the version the records and the
// folder hold afterwards.
struct UpgradeNext {
    std::string name;
    Strings args;
    std::string version;
};

// The test names say the rows; ctest shows these.
void PrintTo(const UpgradeStep& step, std::ostream* os) { *os << step.name; }
void PrintTo(const UpgradeNext& next, std::ostream* os) { *os << next.name; }

// acme/tool 1.0.0 installed, under a prefix named relatively or not: what
// the rows of each start from while they share a process.
struct InstalledStart {
    Installing t;
    Json v1;
};

class PkgRecoveryKilledUpgrade : public ::testing::TestWithParam<std::tuple<UpgradeStep, UpgradeNext>> {
protected:
    static SharedStarts<InstalledStart>& starts() {
        static SharedStarts<InstalledStart> made;
        return made;
    }
    static void TearDownTestSuite() { starts().clear(); }
};

TEST_P(PkgRecoveryKilledUpgrade, IsRolledBackByTheNextVerb) {
    const auto& [step, next] = GetParam();
    InstalledStart* const start =
        starts().get(step.relative_prefix ? "relative" : "", [&]() -> std::unique_ptr<InstalledStart> {
            auto made = std::make_unique<InstalledStart>();
            if (step.relative_prefix) made->t.cli.set_env("VORLPKG_PREFIX", kPrefix);
            made->v1 = made->t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}});
            made->t.resolve_to(Json::array({made->v1}));
            const auto installed = made->t.cli.run({"pkg", "install", "acme/tool@1.0.0"});
            EXPECT_EQ(installed.exit_code, 0) << installed.describe();
            return installed.exit_code == 0 ? std::move(made) : nullptr;
        });
    ASSERT_NE(start, nullptr);
    Installing& t = start->t;
    const Json& v1 = start->v1;
    const std::string state_before = t.cli.read_file(kInstalled);

    t.resolve_to(Json::array({publish_v2(t, step.killer)}));
    RunOptions killing;
    if (!step.crash_at.empty()) killing.env["ZUVU_TEST_CRASH_AT"] = step.crash_at;
    auto killed = t.cli.run({"pkg", "install", "acme/tool@2.0.0"}, killing);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
    EXPECT_EQ(t.cli.read_file(kInstalled), state_before);
    const bool beside_module = step.crash_at != "download";
    if (beside_module)
        EXPECT_FALSE(leftovers(t.cli, std::string(kPrefix) + "/acme").empty());
    else
        EXPECT_FALSE(leftovers(t.cli, std::string(kPrefix) + "/.cache").empty());

    // pkg list changes nothing but warns about what waits.
    const Strings disk = entries(t.cli, std::string(kPrefix) + "/acme");
    auto listed = t.cli.run({"pkg", "list", "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.describe();
    EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), disk);
    const Json listed_env = listed.json_out();
    const Json* pending = find_hint(listed_env, "INTERRUPTED_INSTALL_PENDING");
    if (beside_module) {
        ASSERT_NE(pending, nullptr) << listed.out;
        EXPECT_EQ((*pending)["level"], "warn");
        EXPECT_NE((*pending)["message"].get<std::string>().find("acme/tool"), std::string::npos);
        EXPECT_EQ((*pending)["cmd"], "zuvu-zuzi pkg install acme/tool@1.0.0");
    } else {
        EXPECT_EQ(pending, nullptr) << listed.out;
    }

    // The next verb, with a registry that serves the scripts harmlessly.
    t.resolve_to(Json::array({next.version == "1.0.0" ? v1 : publish_v2(t, "")}));
    auto r = t.cli.run(next.args);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(hint_codes(r.json_out()).at(0), "INTERRUPTED_INSTALL_RECOVERED") << r.out;
    EXPECT_EQ(t.installed()["acme/tool"]["version"], next.version);
    EXPECT_EQ(core::json::parse(t.cli.read_file(kModule + "/package.json"))["version"], next.version);
    EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), next.version == "1.0.0" ? "one" : "two");
    EXPECT_EQ(core::json::parse(t.cli.read_file(kLock))["packages"]["acme/tool"]["version"], next.version);
    EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), (Strings{"tool"}));
    EXPECT_EQ(leftovers(t.cli, std::string(kPrefix) + "/.cache"), Strings{});
    EXPECT_EQ(find_hint(t.cli.run({"pkg", "list", "--json"}).json_out(), "INTERRUPTED_INSTALL_PENDING"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    EachStepThenEachVerb, PkgRecoveryKilledUpgrade,
    ::testing::Combine(
        ::testing::Values(UpgradeStep{"DuringTheDownload", "download", ""},
                          UpgradeStep{"DuringTheExtraction", "extract", ""},
                          UpgradeStep{"BetweenTheSwapAndTheScripts", "swap", ""},
                          UpgradeStep{"InsideTheInstallScript", "", "install"},
                          UpgradeStep{"InsideThePostinstallScript", "", "postinstall"},
                          UpgradeStep{"BetweenTheScriptsAndTheStateWrite", "scripts", ""},
                          UpgradeStep{"InsideThePostinstallScriptUnderARelativePrefix", "", "postinstall", true}),
        ::testing::Values(
            UpgradeNext{"Ci", {"pkg", "ci", "--json"}, "1.0.0"},
            UpgradeNext{"InstallOfTheRecordedVersion", {"pkg", "install", "acme/tool@1.0.0", "--json"}, "1.0.0"},
            UpgradeNext{"InstallOfTheNewVersion", {"pkg", "install", "acme/tool@2.0.0", "--json"}, "2.0.0"})),
    [](const auto& info) { return std::get<0>(info.param).name + "_Then" + std::get<1>(info.param).name; });

// An upgrade that is undone puts the state files back byte for byte, even
// bytes JSON text cannot carry: the run undoing itself (its install script
// fails), and the next verb undoing a run killed between its two state
// files.
TEST(PkgRecovery, UndoneUpgradeKeepsTheStateFilesByteForByte) {
    struct Row {
        std::string name;
        std::string crash_at;  // ZUVU_TEST_CRASH_AT, or empty: the script fails
    };
    for (const Row& row : {Row{"the script fails", ""}, Row{"killed between the state files", "state"}}) {
        SCOPED_TRACE(row.name);
        Installing t;
        const Json v1 = t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}});
        t.resolve_to(Json::array({v1}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        std::string installed = t.cli.read_file(kInstalled);
        const auto brace = installed.rfind('}', installed.rfind('}') - 1);
        installed.insert(brace, ",\n    \"note\": \"caf\xe9 \xff\"\n  ");
        t.cli.write_file(kInstalled, installed);
        const std::string lock = t.cli.read_file(kLock);

        Json v2 = t.publish("acme", "tool", "2.0.0",
                            {{"v.txt", "two"}, {"install.sh", row.crash_at.empty() ? "exit 3\n" : "true\n"}});
        t.resolve_to(Json::array({v2}));
        RunOptions options;
        if (!row.crash_at.empty()) options.env["ZUVU_TEST_CRASH_AT"] = row.crash_at;
        auto r = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"}, options);
        if (row.crash_at.empty()) {
            EXPECT_EQ(r.exit_code, 1) << r.describe();
        } else {
            ASSERT_EQ(r.signal, SIGKILL) << r.describe();
            t.resolve_to(Json::array({v1}));
            const auto next = t.cli.run({"pkg", "uninstall", "acme/nothing"});
            EXPECT_EQ(next.exit_code, 1);
            EXPECT_EQ(next.err.find("record of an interrupted"), std::string::npos) << next.describe();
        }
        EXPECT_EQ(t.cli.read_file(kInstalled), installed);
        EXPECT_EQ(t.cli.read_file(kLock), lock);
        EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "one");
        for (const auto& name : entries(t.cli, kPrefix)) {
            EXPECT_EQ(name.find(".before-"), std::string::npos) << name;
            EXPECT_NE(name, ".operation.json");
        }
        EXPECT_TRUE(pending_record(t.cli).is_null());
    }
}

// An undo puts back only what the run wrote: a state file it never wrote
// stays as it stands, whatever it is. The upgrade's install script fails
// before either state file is written, with .lock.json in each shape a user
// may give it; the undo leaves it as it was (the same file, mode and other
// names; a link and what it points to, even a link to nowhere, or one into a
// folder no one may write) and no record or kept copy behind.
TEST(PkgRecovery, AnUndoLeavesAStateFileTheRunNeverWroteAsItStands) {
    struct Shape {
        struct stat lock {};
        std::optional<stdfs::path> target;  // what the link points to
        struct stat pointed {};             // and what stands there
    };
    const auto shape_of = [](const stdfs::path& lock) {
        Shape s;
        if (::lstat(lock.c_str(), &s.lock) != 0) s.lock.st_mode = 0;
        if (S_ISLNK(s.lock.st_mode)) {
            s.target = stdfs::read_symlink(lock);
            if (::stat(lock.c_str(), &s.pointed) != 0) s.pointed.st_mode = 0;
        }
        return s;
    };
    const struct Row {
        const char* name;
        std::function<void(const stdfs::path& lock, const stdfs::path& home)> reshape;
    } rows[] = {
        {"a file of its own mode with a second name",
         [](const stdfs::path& lock, const stdfs::path& home) {
             ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
             ASSERT_EQ(::link(lock.c_str(), (home / "lock-second-name").c_str()), 0);
         }},
        {"a link to a file elsewhere",
         [](const stdfs::path& lock, const stdfs::path& home) {
             stdfs::rename(lock, home / "lock-elsewhere.json");
             stdfs::create_symlink(home / "lock-elsewhere.json", lock);
         }},
        {"a link to nowhere",
         [](const stdfs::path& lock, const stdfs::path& home) {
             stdfs::remove(lock);
             stdfs::create_symlink(home / "no-such-lock.json", lock);
         }},
        {"none", [](const stdfs::path& lock, const stdfs::path&) { stdfs::remove(lock); }},
        {"a link into a folder no one may write",
         [](const stdfs::path& lock, const stdfs::path& home) {
             stdfs::copy_file(lock, home / "read-only" / "lock.json");
             stdfs::remove(lock);
             stdfs::create_symlink(home / "read-only" / "lock.json", lock);
             if (::mount(nullptr, (home / "read-only").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                 GTEST_SKIP() << "the folder cannot be made read-only here: " << std::strerror(errno);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        std::unique_ptr<Mount> read_only;
        if (std::string_view(row.name).find("no one may write") != std::string_view::npos) {
            read_only = Mount::tmpfs(t.cli.home() / "read-only");
            if (!read_only) GTEST_SKIP() << Mount::why_not();
        }
        const Json v1 = t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}});
        t.resolve_to(Json::array({v1}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        const stdfs::path lock = t.cli.home() / kLock;
        row.reshape(lock, t.cli.home());
        if (HasFatalFailure() || IsSkipped()) return;
        const Shape before = shape_of(lock);
        const auto bytes_before = core::fs::read_file_quietly(lock);

        t.resolve_to(Json::array({t.publish("acme", "tool", "2.0.0", {{"v.txt", "two"}, {"install.sh", "exit 3\n"}})}));
        const auto r = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.describe().find("RECOVERY_PENDING"), std::string::npos) << r.describe();

        const Shape after = shape_of(lock);
        EXPECT_EQ(after.lock.st_mode, before.lock.st_mode);
        EXPECT_EQ(after.lock.st_ino, before.lock.st_ino);
        EXPECT_EQ(after.lock.st_nlink, before.lock.st_nlink);
        EXPECT_EQ(after.target, before.target);
        EXPECT_EQ(after.pointed.st_mode, before.pointed.st_mode);
        EXPECT_EQ(after.pointed.st_ino, before.pointed.st_ino);
        EXPECT_EQ(core::fs::read_file_quietly(lock), bytes_before);
        EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "one");
        for (const auto& name : entries(t.cli, kPrefix)) {
            EXPECT_EQ(name.find(".before-"), std::string::npos) << name;
            EXPECT_NE(name, ".operation.json");
        }
        EXPECT_TRUE(pending_record(t.cli).is_null());
    }
}

// Every verb that writes the installed state recovers first, once it holds
// the lock, and reports it. The verbs come from the dispatcher, so a new one
// fails here until it has its row.
TEST(PkgRecovery, EveryStateWritingVerbRecoversFirst) {
    struct Row {
        Strings args;
        std::string cwd = "";  // a project folder holding package.json, or the home
    };
    const std::map<std::string, Row> rows = {
        {"Install", {{"pkg", "install", "--json"}}},
        {"Add", {{"pkg", "add", "acme/tool@1.0.0", "--json"}, "project"}},
        {"Uninstall", {{"pkg", "uninstall", "acme/tool", "--json"}}},
        {"Permissions", {{"pkg", "permissions", "--json"}}},
        {"Update", {{"pkg", "update", "--json"}}},
        {"Link", {{"pkg", "link", "acme/other", "--path", "dev/other", "--json"}}},
        {"Unlink", {{"pkg", "unlink", "acme/other", "--json"}}},
        {"Ci", {{"pkg", "ci", "--json"}}},
        {"Bootstrap", {{"pkg", "bootstrap", "acme/tool", "--json"}}},
    };
    const Strings verbs = state_writing_verbs();
    ASSERT_GE(verbs.size(), rows.size()) << "the dispatcher's handlers were not found in src/commands/pkg/mod.cpp";
    // One registry and one install for every verb; the upgrade is killed
    // afresh for each (its record names what it made by inode, which a
    // copied home would not keep).
    Installing t;
    const Json v1 = t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}});
    t.resolve_to(Json::array({v1}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    const Json v2 = publish_v2(t, "install");
    const SavedHome installed(t.cli, "installed");
    for (const auto& verb : verbs) {
        SCOPED_TRACE(verb);
        const auto row = rows.find(verb);
        ASSERT_NE(row, rows.end()) << "pkg " << verb << " recovers first: give it a row here";
        installed.restore();
        t.resolve_to(Json::array({v2}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@2.0.0"}).signal, SIGKILL);
        t.cli.write_file("dev/other/package.json", manifest_json("acme/other", "0.1.0"));
        stdfs::create_directory_symlink(t.cli.home() / "dev/other", t.cli.home() / kPrefix / "acme/other");
        t.cli.write_file("project/package.json", manifest_json("acme/project", "0.1.0"));
        t.resolve_to(Json::array({v1}));

        RunOptions options;
        if (!row->second.cwd.empty()) options.cwd = row->second.cwd;
        auto r = t.cli.run(row->second.args, options);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(hint_codes(r.json_out()).at(0), "INTERRUPTED_INSTALL_RECOVERED") << r.out;
        EXPECT_EQ(leftovers(t.cli, std::string(kPrefix) + "/acme"), Strings{});
        if (t.installed().contains("acme/tool")) {
            EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "one");
        }
    }
}

// upgrade_killed_between for publish_delivering's two versions.
Json delivering_upgrade_killed_at(Installing& t, const std::string& crash_at) {
    const Json v1 = publish_delivering(t, "1.0.0");
    return upgrade_killed_between(t, v1, publish_delivering(t, "2.0.0"), crash_at);
}

// One verb killed at one of its points, then one next verb (the same verb,
// pkg install or pkg ci).
struct KillRow {
    std::string verb_name;
    Strings verb;
    std::string point;     // ZUVU_TEST_CRASH_AT
    bool pending = false;  // pkg list warns before the next verb
    std::string next_name;
    Strings next;
    // When set, the next verb is first killed at this point of its recovery
    // (ZUVU_TEST_CRASH_AT), then run again.
    std::string recovery_point = "";
    // When set, every run names the prefix by this variable, spelled
    // relative to the folder the program starts in.
    std::string relative_prefix = "";
    // The package also delivers outside its folder: placed files, a managed
    // file and a skill (publish_delivering).
    bool delivers = false;
    // "heal": the user's own placed/f1.txt is passed over by the install and
    // then deleted, and the killed verb (an install of the same version)
    // places it; "permissions": the agent's settings lost the package's
    // autoMode line, which the killed verb writes back.
    std::string setup = "";
};

void PrintTo(const KillRow& row, std::ostream* os) {
    *os << row.verb_name << " killed at " << row.point;
    if (!row.recovery_point.empty()) *os << ", its recovery killed at " << row.recovery_point;
    *os << ", then " << row.next_name;
    if (!row.relative_prefix.empty()) *os << ", under a relative " << row.relative_prefix;
}

// Each verb with each of its points and each next verb.
std::vector<KillRow> kill_rows() {
    struct Verb {
        std::string name;
        Strings args;
        std::vector<std::pair<std::string, bool>> points;
    };
    const std::vector<Verb> verbs = {
        {"Upgrade",
         {"pkg", "install", "acme/tool@2.0.0"},
         {{"download", false},
          {"record", false},
          {"recorded", true},
          {"extract", true},
          {"swap", true},
          {"scripts", true},
          {"state", true},
          {"saved", true},
          {"committed", false},
          {"removal", false},
          {"finish", false}}},
        {"Uninstall",
         {"pkg", "uninstall", "acme/tool"},
         {{"record", false},
          {"recorded", true},
          {"set-aside", true},
          {"state", true},
          {"saved", true},
          {"committed", false},
          {"removal", false}}},
        {"Link",
         {"pkg", "link", "acme/tool", "--path", "dev/tool"},
         {{"record", false},
          {"recorded", true},
          {"set-aside", true},
          {"state", true},  // written, but not yet marked committed: undone
          {"committed", false},
          {"removal", false}}},
    };
    const std::vector<std::pair<std::string, Strings>> nexts = {
        {"TheSameVerb", {}}, {"Install", {"pkg", "install"}}, {"Ci", {"pkg", "ci"}}};
    std::vector<KillRow> rows;
    for (const auto& verb : verbs)
        for (const auto& [point, pending] : verb.points)
            for (const auto& [next_name, next] : nexts)
                rows.push_back({verb.name, verb.args, point, pending, next_name, next.empty() ? verb.args : next});
    // A second kill inside the recovery itself: in the middle of an undo (a
    // folder back, the state files not yet) and of a finish (the old copy
    // gone, the record not yet).
    for (const auto& [next_name, next] : nexts) {
        rows.push_back(
            {"Upgrade", verbs[0].args, "scripts", true, next_name, next.empty() ? verbs[0].args : next, "undo"});
        rows.push_back(
            {"Upgrade", verbs[0].args, "committed", false, next_name, next.empty() ? verbs[0].args : next, "finish"});
        rows.push_back(
            {"Uninstall", verbs[1].args, "set-aside", true, next_name, next.empty() ? verbs[1].args : next, "undo"});
    }
    // A package that places files, a managed file and a skill: what an
    // undone change wrote or removed outside the prefix comes back, what a
    // finished one did stays.
    const auto delivering = [&](const Verb& verb, const std::string& point, bool pending, const std::string& next_name,
                                const Strings& next, const std::string& recovery_point = "") {
        rows.push_back({verb.name + "Delivering", verb.args, point, pending, next_name, next.empty() ? verb.args : next,
                        recovery_point, "", true});
    };
    for (const auto& [next_name, next] : nexts) delivering(verbs[0], "saved", true, next_name, next);
    delivering(verbs[0], "files", true, "Install", {"pkg", "install"});
    // Between keeping what stood there and putting the new in its place: the
    // agent's settings kept, a skill folder set aside.
    delivering(verbs[0], "kept", true, "Ci", {"pkg", "ci"});
    delivering(verbs[0], "folder-aside", true, "Ci", {"pkg", "ci"});
    delivering(verbs[1], "folder-aside", true, "Install", {"pkg", "install"});
    delivering(verbs[0], "state", true, "Ci", {"pkg", "ci"});
    delivering(verbs[0], "committed", false, "Install", {"pkg", "install"});
    delivering(verbs[0], "saved", true, "Install", {"pkg", "install"}, "undo");
    delivering(verbs[1], "set-aside", true, "Install", {"pkg", "install"});
    delivering(verbs[1], "saved", true, "Ci", {"pkg", "ci"});
    delivering(verbs[1], "committed", false, "Install", {"pkg", "install"});
    // A relative prefix, by either variable, past the scripts: finished,
    // undone, and undone by a recovery that was itself killed.
    // A heal, pkg permissions, and pkg link over the package with all it
    // delivers: each killed, then an uninstall or an upgrade.
    const std::vector<std::pair<std::string, Strings>> afterwards = {
        {"Uninstall", {"pkg", "uninstall", "acme/tool"}}, {"Upgrade", {"pkg", "install", "acme/tool@2.0.0"}}};
    using Point = std::pair<std::string, bool>;
    for (const auto& [next_name, next] : afterwards) {
        for (const auto& [point, pending] : {Point{"files", true}, Point{"saved", true}, Point{"committed", false}}) {
            rows.push_back(
                {"Heal", {"pkg", "install", "acme/tool@1.0.0"}, point, pending, next_name, next, "", "", true, "heal"});
            rows.push_back(
                {"Permissions", {"pkg", "permissions"}, point, pending, next_name, next, "", "", true, "permissions"});
        }
        for (const auto& [point, pending] :
             {Point{"set-aside", true}, Point{"files", true}, Point{"state", true}, Point{"committed", false}})
            rows.push_back({"LinkDelivering", verbs[2].args, point, pending, next_name, next, "", "", true});
    }
    for (const std::string variable : {"VORLPKG_PREFIX", "VORL_DUVU_PREFIX"}) {
        rows.push_back({"Upgrade", verbs[0].args, "committed", false, "TheSameVerb", verbs[0].args, "", variable});
        rows.push_back({"Upgrade", verbs[0].args, "state", true, "Ci", {"pkg", "ci"}, "", variable});
        rows.push_back({"Upgrade", verbs[0].args, "scripts", true, "Install", {"pkg", "install"}, "undo", variable});
    }
    return rows;
}

// What a row's runs start from: acme/tool 1.0.0 and acme/keep installed,
// 2.0.0 published. Rows of one kind (what the package delivers, the setup,
// the prefix's variable) share it while they share a process.
struct KillStart {
    Installing t;
    Json v1;
    Json v2;
    Json keep;
};

// Whatever the point, the next verb leaves disk and records agreeing, and
// says it recovered when there was anything to recover.
class PkgRecoveryKilled : public ::testing::TestWithParam<KillRow> {
protected:
    static SharedStarts<KillStart>& starts() {
        static SharedStarts<KillStart> made;
        return made;
    }
    static void TearDownTestSuite() { starts().clear(); }

    static KillStart* start_for(const KillRow& row) {
        const std::string kind = std::to_string(row.delivers) + "|" + row.setup + "|" + row.relative_prefix;
        return starts().get(kind, [&]() -> std::unique_ptr<KillStart> {
            auto start = std::make_unique<KillStart>();
            Installing& t = start->t;
            if (!row.relative_prefix.empty()) t.cli.set_env(row.relative_prefix, kPrefix);
            start->v1 = row.delivers ? publish_delivering(t, "1.0.0")
                                     : t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}});
            start->keep = t.publish("acme", "keep", "1.0.0", {{"k.txt", "k"}});
            t.resolve_to(Json::array({start->v1, start->keep}));
            if (row.setup == "heal") t.cli.write_file("project/placed/f1.txt", "the user's");
            const auto installed = t.cli.run({"pkg", "install", "acme/tool@1.0.0"});
            EXPECT_EQ(installed.exit_code, 0) << installed.describe();
            if (installed.exit_code != 0) return nullptr;
            if (row.setup == "heal") stdfs::remove(t.cli.home() / "project/placed/f1.txt");
            if (row.setup == "permissions") {
                Json settings = core::json::parse(t.cli.read_file(".claude/settings.json"));
                settings["autoMode"]["allow"] = Json::array();
                t.cli.write_file(".claude/settings.json", settings.dump());
            }
            t.cli.write_file("dev/tool/package.json", manifest_json("acme/tool", "9.0.0"));
            t.cli.write_file("dev/tool/own.txt", "mine");
            start->v2 = row.delivers ? publish_delivering(t, "2.0.0") : publish_v2(t, "");
            return start;
        });
    }
};

TEST_P(PkgRecoveryKilled, NextVerbLeavesDiskAndRecordsAgreeing) {
    const KillRow& row = GetParam();
    KillStart* const start = start_for(row);
    ASSERT_NE(start, nullptr);
    Installing& t = start->t;
    const Json& v1 = start->v1;
    const Json& v2 = start->v2;
    const Json& keep = start->keep;
    // A heal installs the version already there.
    t.resolve_to(Json::array({row.setup == "heal" ? v1 : v2, keep}));

    RunOptions killing;
    killing.env["ZUVU_TEST_CRASH_AT"] = row.point;
    auto killed = t.cli.run(row.verb, killing);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
    t.resolve_to(Json::array({v2, keep}));
    const Json* pending = find_hint(t.cli.run({"pkg", "list", "--json"}).json_out(), "INTERRUPTED_INSTALL_PENDING");
    EXPECT_EQ(pending != nullptr, row.pending);

    Strings args = row.next;
    args.push_back("--json");
    if (!row.recovery_point.empty()) {
        RunOptions again;
        again.env["ZUVU_TEST_CRASH_AT"] = row.recovery_point;
        auto second = t.cli.run(args, again);
        ASSERT_EQ(second.signal, SIGKILL) << second.describe();
    }
    auto r = t.cli.run(args);
    ASSERT_FALSE(r.signal.has_value()) << r.describe();
    // The same verb may find its work already done (an uninstall that only
    // had its old copy left to delete).
    if (row.next != row.verb) {
        EXPECT_EQ(r.exit_code, 0) << r.describe();
    }
    if (row.point != "record" && r.exit_code == 0) {
        EXPECT_NE(find_hint(r.json_out(), "INTERRUPTED_INSTALL_RECOVERED"), nullptr) << r.out;
    }
    expect_consistent(t);
    EXPECT_EQ(t.cli.read_file("dev/tool/own.txt"), "mine");
    EXPECT_EQ(find_hint(t.cli.run({"pkg", "list", "--json"}).json_out(), "INTERRUPTED_INSTALL_PENDING"), nullptr);
    if (row.delivers && r.exit_code == 0) expect_deliveries_agree(t, r);
}

INSTANTIATE_TEST_SUITE_P(EachVerbAtEachPoint, PkgRecoveryKilled, ::testing::ValuesIn(kill_rows()),
                         [](const auto& info) {
                             const auto camel = [](std::string point) {
                                 std::erase(point, '-');
                                 point[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(point[0])));
                                 return point;
                             };
                             std::string name = info.param.verb_name + "_KilledAt" + camel(info.param.point);
                             if (!info.param.recovery_point.empty())
                                 name += "_RecoveryKilledAt" + camel(info.param.recovery_point);
                             name += "_Then" + info.param.next_name;
                             if (!info.param.relative_prefix.empty()) {
                                 std::string variable = info.param.relative_prefix;
                                 std::erase(variable, '_');
                                 name += "_UnderARelative" + variable;
                             }
                             return name;
                         });

// A kill between a record's write into its slot and that slot's flush,
// at each record an upgrade delivering files writes: the record stands in
// memory, on disk or not, and the next verb ends the change from it, as
// after any kill (undone before the mark, finished after it).
TEST(PkgRecovery, AKillBetweenARecordsWriteAndItsFlushIsEndedByTheNextVerb) {
    Installing t;
    const Json v1 = publish_delivering(t, "1.0.0");
    const Json v2 = publish_delivering(t, "2.0.0");
    t.resolve_to(Json::array({v1}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    t.resolve_to(Json::array({v2}));
    const stdfs::path home = t.cli.home();
    const stdfs::path kept = home.parent_path() / "home-before";
    stdfs::copy(home, kept, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    int pending = 0;
    int ended = 0;
    std::set<std::string> versions;  // how the next verb ended the change
    for (int n = 1; n < 50; ++n) {
        SCOPED_TRACE("killed at record " + std::to_string(n));
        stdfs::remove_all(home);
        stdfs::copy(kept, home, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
        RunOptions killing;
        killing.env["ZUVU_TEST_CRASH_AT"] = "record-written-" + std::to_string(n);
        const auto r = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"}, killing);
        if (!r.signal) {
            EXPECT_EQ(r.exit_code, 0) << r.describe();
            break;
        }
        ASSERT_EQ(*r.signal, SIGKILL) << r.describe();
        // Only the record that ends the change says nothing is under way.
        const bool named = !pending_record(t.cli).is_null();
        ++(named ? pending : ended);
        const auto next = t.cli.run({"pkg", "install", "--json"});
        ASSERT_EQ(next.exit_code, 0) << next.describe();
        const Json env = next.json_out();
        const Json* recovered = find_hint(env, "INTERRUPTED_INSTALL_RECOVERED");
        EXPECT_EQ(recovered != nullptr, named) << next.out;
        if (recovered) {
            const std::string said = (*recovered)["message"].get<std::string>();
            versions.insert(said.find("rolled back") != std::string::npos ? "undone" : "finished");
        }
        expect_consistent(t);
        // Uninstalls the package at its end.
        expect_deliveries_agree(t, next);
    }
    EXPECT_GE(pending, 3) << "the upgrade wrote fewer records than it names steps";
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(versions, (std::set<std::string>{"finished", "undone"}));
}

// A power cut in the middle of a record's write leaves its slot torn (half
// its bytes, planted here): the record before it stands, and the next verb
// ends the change as that one says. A torn mark leaves the change undone; a
// torn end leaves the committed change to be finished.
TEST(PkgRecovery, ATornSlotLeavesTheRecordBeforeItStanding) {
    struct Row {
        std::string name;
        std::string killed_at;
        std::function<std::string(Json)> torn;  // the record that was being written
        Strings next;
        std::string version;  // once the next verb ended the change
    };
    const std::vector<Row> rows = {
        {"the mark torn", "state",
         [](Json record) {
             record["committed"] = true;
             return record.dump();
         },
         {"pkg", "ci", "--json"}, "1.0.0"},
        {"the end torn", "committed", [](const Json&) { return std::string(); }, {"pkg", "install", "--json"},
         "2.0.0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        delivering_upgrade_killed_at(t, row.killed_at);
        const Json before = pending_record(t.cli);
        ASSERT_FALSE(before.is_null());
        write_record(t.cli.home() / kPrefix, row.torn(before), true);
        EXPECT_EQ(pending_record(t.cli), before);
        const auto next = t.cli.run(row.next);
        ASSERT_EQ(next.exit_code, 0) << next.describe();
        EXPECT_NE(find_hint(next.json_out(), "INTERRUPTED_INSTALL_RECOVERED"), nullptr) << next.out;
        EXPECT_EQ(t.installed()["acme/tool"]["version"], row.version);
        expect_consistent(t);
        expect_deliveries_agree(t, next);
    }
}

// zuvu-zuzi with `args`, run without the power to ignore file permissions,
// as a user runs it: a read-only folder then really refuses its deletion.
RunResult run_as_user(const CliRunner& cli, const Strings& args, RunOptions options = {}) {
    options.program = "/usr/bin/setpriv";
    Strings line = {"--inh-caps=-dac_override,-fowner", "--bounding-set=-dac_override,-fowner", ZUVU_EXE};
    line.insert(line.end(), args.begin(), args.end());
    return cli.run(line, options);
}

// An install script may leave its tree read-only; undoing the change still
// removes that tree, whether the failing run undoes itself or the next verb
// undoes a run the script killed.
TEST(PkgRecovery, UndoRemovesATreeItsScriptLeftReadOnly) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    struct Row {
        std::string name;
        std::string script_end;
    };
    for (const Row& row :
         {Row{"the script fails", "exit 3\n"}, Row{"the script kills the run", "kill -KILL $PPID\n"}}) {
        SCOPED_TRACE(row.name);
        Installing t;
        t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        t.resolve_to(Json::array({t.publish(
            "acme", "tool", "2.0.0",
            {{"v.txt", "two"},
             {"install.sh", "mkdir -p sub/deeper && echo x > sub/deeper/f && chmod -R a-w .\n" + row.script_end}})}));
        auto r = run_as_user(t.cli, {"pkg", "install", "acme/tool@2.0.0", "--json"});
        if (row.script_end.starts_with("exit")) {
            EXPECT_EQ(r.exit_code, 1) << r.describe();
        } else {
            ASSERT_EQ(r.signal, SIGKILL) << r.describe();
            t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
            auto next = run_as_user(t.cli, {"pkg", "install", "acme/tool@1.0.0", "--json"});
            ASSERT_EQ(next.exit_code, 0) << next.describe();
            EXPECT_NE(find_hint(next.json_out(), "INTERRUPTED_INSTALL_RECOVERED"), nullptr) << next.out;
        }
        EXPECT_EQ(r.out.find("RECOVERY_PENDING"), std::string::npos) << r.describe();
        EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "one");
        EXPECT_EQ(t.installed()["acme/tool"]["version"], "1.0.0");
        EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), (Strings{"tool"}));
        EXPECT_TRUE(pending_record(t.cli).is_null());
    }
}

// An old copy that cannot be deleted (a file system is mounted inside it)
// keeps the record that names it: the verb that finished the change warns
// CLEANUP_FAILED and pkg list reports no interruption; the next verb, once it
// can, deletes the copy, the kept state files and the record.
TEST(PkgRecovery, OldCopyThatCannotBeDeletedStaysRecordedUntilItGoes) {
    Installing t;
    upgrade_killed_at(t, "removal");
    if (HasFailure()) return;
    const Strings old = leftovers(t.cli, std::string(kPrefix) + "/acme");
    ASSERT_EQ(old.size(), 1u);
    const stdfs::path old_copy = t.cli.home() / kPrefix / "acme" / old.at(0);
    auto held = Mount::tmpfs(old_copy / "held");
    if (!held) GTEST_SKIP() << Mount::why_not();

    auto r = t.cli.run({"pkg", "install", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    const Json* cleanup = find_hint(env, "CLEANUP_FAILED");
    ASSERT_NE(cleanup, nullptr) << r.out;
    EXPECT_EQ((*cleanup)["level"], "warn");
    EXPECT_NE((*cleanup)["message"].get<std::string>().find(old.at(0)), std::string::npos) << *cleanup;
    EXPECT_TRUE(stdfs::exists(old_copy / "held"));
    EXPECT_FALSE(pending_record(t.cli).is_null());
    EXPECT_EQ(t.installed()["acme/tool"]["version"], "2.0.0");
    EXPECT_EQ(find_hint(t.cli.run({"pkg", "list", "--json"}).json_out(), "INTERRUPTED_INSTALL_PENDING"), nullptr);

    held.reset();
    r = t.cli.run({"pkg", "install", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(find_hint(r.json_out(), "CLEANUP_FAILED"), nullptr) << r.out;
    EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "two");
    expect_consistent(t);
}

// An update sweep whose undo fails (the script mounted a file system inside
// the new module folder, which then cannot be removed) stops there: the
// packages after it are not touched, the run says RECOVERY_PENDING, and the
// next verb, once the folder can go, puts the previous version back.
TEST(PkgRecovery, UpdateSweepStopsAfterAnUndoThatFailed) {
    if (::geteuid() != 0) GTEST_SKIP() << "the script's mount needs root";
    Installing t;
    t.resolve_to(Json::array(
        {t.publish("acme", "a", "1.0.0", {{"v.txt", "one"}}), t.publish("acme", "b", "1.0.0", {{"v.txt", "one"}})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/a", "acme/b"}).exit_code, 0);
    const stdfs::path held = t.cli.home() / kPrefix / "acme/a/held";
    struct Unmount {
        stdfs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{held};
    t.resolve_to(
        Json::array({t.publish("acme", "a", "2.0.0",
                               {{"v.txt", "two"},
                                {"install.sh", "mkdir held && mount -t tmpfs zuvu-test held || exit 7\nexit 3\n"}}),
                     t.publish("acme", "b", "2.0.0", {{"v.txt", "two"}})}));

    auto r = t.cli.run({"pkg", "update", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_NE(r.describe().find("RECOVERY_PENDING"), std::string::npos) << r.describe();
    EXPECT_EQ(t.installed()["acme/b"]["version"], "1.0.0");
    EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/b/v.txt"), "one");
    EXPECT_FALSE(pending_record(t.cli).is_null());

    ASSERT_EQ(::umount2(held.c_str(), MNT_DETACH), 0) << "the script mounted nothing there";
    t.resolve_to(Json::array(
        {t.publish("acme", "a", "1.0.0", {{"v.txt", "one"}}), t.publish("acme", "b", "1.0.0", {{"v.txt", "one"}})}));
    auto next = t.cli.run({"pkg", "install", "--json"});
    ASSERT_EQ(next.exit_code, 0) << next.describe();
    EXPECT_NE(find_hint(next.json_out(), "INTERRUPTED_INSTALL_RECOVERED"), nullptr) << next.out;
    EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/a/v.txt"), "one");
    EXPECT_EQ(t.installed()["acme/a"]["version"], "1.0.0");
    expect_consistent(t);
}

// pkg ci saves what it replayed before a failure ends it, but never over a
// change whose undo failed: committing that record would delete the old copy
// the next verb has to put back.
TEST(PkgRecovery, CiSavesNothingOverAnUndoThatFailed) {
    if (::geteuid() != 0) GTEST_SKIP() << "the script's mount needs root";
    Installing t;
    const stdfs::path fail_now = t.cli.home().parent_path() / "fail-now";
    const std::string script = "if [ -e '" + fail_now.string() +
                               "' ]; then mkdir held && mount -t tmpfs zuvu-test held || exit 7; exit 3; fi\n";
    t.resolve_to(Json::array({t.publish("acme", "b", "1.0.0", {{"v.txt", "one"}}),
                              t.publish("acme", "a", "1.0.0", {{"v.txt", "one"}, {"install.sh", script}})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/b", "acme/a"}).exit_code, 0);
    // acme/a's folder no longer holds the recorded release: ci installs it
    // again, setting the folder aside, and its script now fails.
    const std::string manifest = std::string(kPrefix) + "/acme/a/package.json";
    t.cli.write_file(manifest, manifest_json("acme/a", "0.9.0"));
    std::ofstream(fail_now) << "";
    const stdfs::path held = t.cli.home() / kPrefix / "acme/a/held";
    struct Unmount {
        stdfs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{held};

    auto r = t.cli.run({"pkg", "ci", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_FALSE(pending_record(t.cli).is_null()) << r.describe();
    EXPECT_EQ(leftovers(t.cli, std::string(kPrefix) + "/acme").size(), 1U) << "the set-aside copy went";

    ASSERT_EQ(::umount2(held.c_str(), MNT_DETACH), 0) << "the script mounted nothing there";
    stdfs::remove(fail_now);
    auto next = t.cli.run({"pkg", "install", "--json"});
    ASSERT_EQ(next.exit_code, 0) << next.describe();
    EXPECT_NE(next.out.find("rolled back an interrupted ci"), std::string::npos) << next.describe();
    EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/a/v.txt"), "one");
    EXPECT_TRUE(leftovers(t.cli, std::string(kPrefix) + "/acme").empty());
    expect_consistent(t);
}

// Entries the program did not record are never read without a bound, never
// followed, never moved or deleted, whatever their names, and no verb hangs
// on them (each run has a watchdog).
TEST(PkgRecovery, PlantedEntriesAreLeftAlone) {
    struct Row {
        std::string name;
        std::string path;  // under the prefix
        std::function<void(const stdfs::path&)> plant;
    };
    const auto fifo = [](const stdfs::path& p) {
        stdfs::create_directories(p.parent_path());
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    };
    const auto folder = [](const stdfs::path& p) {
        stdfs::create_directories(p / "tool");
        std::ofstream(p / "tool" / "package.json") << manifest_json("acme/tool", "0.5.0");
    };
    const std::vector<Row> rows = {
        {"a FIFO as a leftover's manifest", "acme/tool.old-999999/package.json", fifo},
        {"a link to /dev/zero as a leftover's manifest", "acme/tool.old-999998/package.json",
         [](const stdfs::path& p) {
             stdfs::create_directories(p.parent_path());
             stdfs::create_symlink("/dev/zero", p);
         }},
        {"an owner-named folder", "acme.old-999997", folder},
        {"a cache-named folder", ".cache.old-999996", folder},
        {"a work-named folder with a word", "acme/tool.tmp-notes", folder},
        {"a work-named folder with letters", "acme/tool.tmp-abc", folder},
        {"a previous-version-named folder", "acme/tool.old-1", folder},
    };
    const std::vector<Strings> verbs = {
        {"pkg", "uninstall", "acme/nothing", "--json"},
        {"pkg", "install", "acme/tool@1.0.0", "--json"},
        {"pkg", "ci", "--json"},
        {"pkg", "list", "--json"},
    };
    // Installed once, the home put back for each row.
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    const SavedHome installed(t.cli, "installed");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        installed.restore();
        const stdfs::path planted = t.cli.home() / kPrefix / row.path;
        row.plant(planted);
        const auto type = stdfs::symlink_status(planted).type();
        for (const auto& verb : verbs) {
            SCOPED_TRACE(verb.at(1));
            t.reg.clear_requests();
            auto r = t.cli.run(verb, {.timeout = std::chrono::seconds(30)});
            ASSERT_FALSE(r.timed_out) << r.describe();
            EXPECT_EQ(r.exit_code, verb.at(2) == "acme/nothing" ? 1 : 0) << r.describe();
            EXPECT_EQ(stdfs::symlink_status(planted).type(), type);
            EXPECT_EQ(t.installed()["acme/tool"]["version"], "1.0.0");
            EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/tool/v.txt"), "one");
            EXPECT_TRUE(t.reg.requests_to("/dl/acme/tool-1.0.0.tgz").empty()) << "healed, not downloaded";
        }
        if (stdfs::is_directory(stdfs::symlink_status(planted))) {
            EXPECT_TRUE(stdfs::exists(planted / "tool" / "package.json"));
        }
    }
}

// A leftover of an earlier version of the program (no record) is only
// reported, by pkg list, with the command that clears it.
TEST(PkgRecovery, LeftoverWithoutARecordIsOnlyReported) {
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    const stdfs::path acme = t.cli.home() / kPrefix / "acme";
    t.cli.write_file(acme / "tool.old-999999999/package.json", manifest_json("acme/tool", "0.9.0"));

    auto listed = t.cli.run({"pkg", "list", "--json"});
    const Json env = listed.json_out();
    const Json* hint = find_hint(env, "INTERRUPTED_INSTALL_PENDING");
    ASSERT_NE(hint, nullptr) << listed.out;
    EXPECT_EQ((*hint)["cmd"], "rm -rf -- " + (acme / "tool.old-999999999").string());
    auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(find_hint(r.json_out(), "INTERRUPTED_INSTALL_RECOVERED"), nullptr) << r.out;
    EXPECT_TRUE(t.cli.exists(std::string(kPrefix) + "/acme/tool.old-999999999/package.json"));
    // A live process's folder is an install under way, not a leftover.
    stdfs::rename(acme / "tool.old-999999999", acme / ("tool.old-" + std::to_string(::getpid())));
    EXPECT_EQ(find_hint(t.cli.run({"pkg", "list", "--json"}).json_out(), "INTERRUPTED_INSTALL_PENDING"), nullptr);
}

// Heal trusts the module folder only when it holds the recorded release.
TEST(PkgRecovery, FolderOfAnotherReleaseIsInstalledAgain) {
    struct Row {
        std::string name;
        std::function<void(Installing&)> doctor;
    };
    const std::vector<Row> rows = {
        {"manifest names another version",
         [](Installing& t) { t.cli.write_file(kModule + "/package.json", manifest_json("acme/tool", "2.0.0")); }},
        {"recorded digest is not the release's",
         [](Installing& t) {
             Json installed = t.installed();
             installed["acme/tool"]["integrity"] = "sha256-" + std::string(64, '0');
             t.cli.write_file(kInstalled, installed.dump());
         }},
        {"manifest is gone (a removal cut short)",
         [](Installing& t) { stdfs::remove(t.cli.home() / kModule / "package.json"); }},
        {"manifest is a FIFO",
         [](Installing& t) {
             const stdfs::path manifest = t.cli.home() / kModule / "package.json";
             stdfs::remove(manifest);
             ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
         }},
        {"manifest is a link to a good one",
         [](Installing& t) {
             const stdfs::path manifest = t.cli.home() / kModule / "package.json";
             stdfs::rename(manifest, t.cli.home() / kModule / "real.json");
             stdfs::create_symlink("real.json", manifest);
         }},
        {"a link the records do not call linked",
         [](Installing& t) {
             t.cli.write_file("dev/tool/package.json", manifest_json("acme/tool", "1.0.0"));
             t.cli.write_file("dev/tool/v.txt", "mine");
             stdfs::remove_all(t.cli.home() / kModule);
             stdfs::create_directory_symlink(t.cli.home() / "dev/tool", t.cli.home() / kModule);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        t.cli.write_file(kModule + "/v.txt", "changed");
        row.doctor(t);

        auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"}, {.timeout = std::chrono::seconds(30)});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.reg.requests_to("/dl/acme/tool-1.0.0.tgz").size(), 2u);
        EXPECT_FALSE(stdfs::is_symlink(t.cli.home() / kModule));
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(t.cli.home() / kModule / "package.json")));
        if (t.cli.exists("dev/tool/v.txt")) {
            EXPECT_EQ(t.cli.read_file("dev/tool/v.txt"), "mine");
        }
        EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "one");
        EXPECT_EQ(core::json::parse(t.cli.read_file(kModule + "/package.json"))["version"], "1.0.0");
    }
}

// A resolved record filed under another package's name is refused before
// anything is written, from the registry and from the lock file alike.
TEST(PkgRecovery, RecordNamedForAnotherPackageIsRefused) {
    struct Row {
        std::string name;
        std::function<void(Json&)> lie;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"another package's name", [](Json& r) { r["name"] = "acme/other"; },
         "refusing to install acme/tool@1.0.0: the record is named acme/other but its owner and slug make it "
         "acme/tool"},
        {"an owner the record does not have", [](Json& r) { r.erase("owner"); },
         "refusing to install tool@1.0.0: the record is named acme/tool but its owner and slug make it tool"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        Json record = t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}});
        row.lie(record);
        t.resolve_to(Json::array({record}));
        auto r = t.cli.run({"pkg", "install", "acme/tool", "--json", "--allow-unsigned"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], row.error);
        EXPECT_EQ(entries(t.cli, kPrefix), (Strings{".cache", ".install.lock"}));
        EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/.cache"), Strings{});
        EXPECT_TRUE(t.reg.requests_to("/dl/acme/tool-1.0.0.tgz").empty());

        // The same record replayed from a lock file.
        t.cli.write_file(
            kLock,
            Json{{"resolved", Json::array({record})}, {"order", Json::array()}, {"packages", Json::object()}}.dump());
        r = t.cli.run({"pkg", "ci", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], row.error);
        EXPECT_FALSE(t.cli.exists(kInstalled));
        EXPECT_TRUE(t.reg.requests_to("/dl/acme/tool-1.0.0.tgz").empty());
    }
}

// A module folder found without its package.json once it is in place (a
// file system that lost the folder's contents in the rename, or a tarball
// without one) fails the package, naming the folder: nothing says it is
// installed.
TEST(PkgRecovery, ModuleFolderWithoutItsManifestInPlaceFailsThePackage) {
    Installing t;
    Json record = t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}});
    const std::string tgz = make_tgz({{"v.txt", "one"}});
    t.reg.on("GET", record["tarball"].get<std::string>(), Reply::bytes(200, tgz));
    record["integrity"] = core::integrity::sha256_bytes(tgz);
    record["signature"] = t.key.sign_b64(
        core::crypto::signature_message("acme", "tool", "1.0.0", record["integrity"].get<std::string>()));
    t.resolve_to(Json::array({record}));
    auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"});
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    const std::string error = r.json_err()["data"]["error"];
    EXPECT_NE(error.find((t.cli.home() / kModule).string()), std::string::npos) << error;
    EXPECT_NE(error.find("package.json"), std::string::npos) << error;
    EXPECT_FALSE(t.cli.exists(kModule));
    EXPECT_FALSE(t.cli.exists(kInstalled) && t.installed().contains("acme/tool"));
}

// A record may name only its package's module folder and the siblings the
// program makes for it, reached without a link: a planted record never
// deletes or moves anything else.
TEST(PkgRecovery, PlantedRecordNamingOtherPathsIsRefused) {
    struct Row {
        std::string name;
        std::string package;
        std::string places;  // under the prefix
        bool link_owner;     // the owner folder is a link to a folder outside
    };
    const std::vector<Row> rows = {
        {"a path below a link", "acme/nothing", "evil/victim", false},
        {"another package's folder", "acme/nothing", "acme/tool", false},
        {"its own folder behind a linked owner", "evil/victim", "evil/victim", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        const stdfs::path prefix = t.cli.home() / kPrefix;
        const stdfs::path outside = t.cli.home() / "outside";
        stdfs::create_directories(outside / "victim");
        std::ofstream(outside / "victim" / "keep.txt") << "keep";
        stdfs::create_directory_symlink(outside, prefix / "evil");
        const Json record = planted_record("uninstall",
                                           Json{{"package", row.package},
                                                {"before", "1.0.0"},
                                                {"after", nullptr},
                                                {"work", Json::array()},
                                                {"places", Json::array({(prefix / row.places).string()})},
                                                {"set_aside", Json::array()}},
                                           std::nullopt);
        std::ofstream(prefix / ".operation.json") << record.dump();
        auto r = t.cli.run({"pkg", "uninstall", "acme/nothing", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_NE(r.describe().find(".operation.json"), std::string::npos) << r.describe();
        EXPECT_EQ(t.cli.read_file("outside/victim/keep.txt"), "keep");
        EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/tool/v.txt"), "one");
        EXPECT_FALSE(pending_record(prefix).is_null());
    }
}

// A file a record names must stay below its folder, with a kept name the
// program gives it, reached without a link, and below the home be one the
// program delivers there (a skill's folder, the agent's settings, the region
// ledger, a managed file the package names): a planted record never removes
// or replaces anything else, whatever digests it claims. A record that
// reaches through a link is not refused (a user may have made the link
// since), but what lies beyond the link is never touched.
TEST(PkgRecovery, PlantedRecordNamingOtherFilesIsRefused) {
    const std::string victim = content_sha1_of("precious");
    struct Row {
        std::string name;
        Json file;
        bool refused = true;
        // Where ~/.claude leads: "link" to ~/outside, "settings link" (a
        // folder whose settings.json is a link to ~/outside/victim.txt).
        std::string claude = "";
    };
    const std::vector<Row> rows = {
        {"a path out of the workspace", {{"base", "workspace"}, {"path", "../outside/victim.txt"}, {"after", victim}}},
        {"an absolute path", {{"base", "workspace"}, {"path", "/etc/victim.txt"}, {"after", victim}}},
        {"a kept name of another file",
         {{"base", "home"},
          {"path", "outside/victim.txt"},
          {"before", victim},
          {"after", nullptr},
          {"kept", "other.txt"}}},
        {"no folder", {{"path", "outside/victim.txt"}, {"after", victim}}},
        {"a home file no package delivers", {{"base", "home"}, {"path", "outside/victim.txt"}, {"after", victim}}},
        {"a home folder outside the skills",
         {{"base", "home"}, {"path", "outside"}, {"folder", true}, {"after", victim}}},
        {"a skill folder's name for a file",
         {{"base", "home"}, {"path", ".claude/skills/victim.txt"}, {"after", victim}}},
        {"a managed file its package does not name", {{"base", "home"}, {"path", ".hooks/tool.sh"}, {"after", victim}}},
        {"a folder link on the way",
         {{"base", "home"}, {"path", ".claude/settings.json"}, {"after", victim}},
         false,
         "link"},
        {"a link at the name",
         {{"base", "home"}, {"path", ".claude/settings.json"}, {"after", victim}},
         false,
         "settings link"},
        {"a kept copy beyond a folder link",
         {{"base", "home"},
          {"path", ".claude/settings.json"},
          {"before", content_sha1_of("other")},
          {"after", nullptr},
          {"kept", ".settings.json.before-999999"}},
         false,
         "link"},
    };
    // Installed once, the home put back for each row.
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    const SavedHome installed(t.cli, "installed");
    for (const auto& [name, file, refused, claude] : rows) {
        SCOPED_TRACE(name);
        installed.restore();
        t.cli.write_file("outside/victim.txt", "precious");
        t.cli.write_file("outside/settings.json", "precious");
        t.cli.write_file("outside/other.txt", "other");
        t.cli.write_file("outside/.settings.json.before-999999", "planted");
        t.cli.write_file(".hooks/tool.sh", "precious");
        const stdfs::path dot_claude = t.cli.home() / ".claude";
        stdfs::remove_all(dot_claude);
        if (claude == "link") stdfs::create_directory_symlink(t.cli.home() / "outside", dot_claude);
        if (claude == "settings link") {
            stdfs::create_directories(dot_claude);
            stdfs::create_symlink(t.cli.home() / "outside/victim.txt", dot_claude / "settings.json");
        }
        const Json record = planted_record("install",
                                           Json{{"package", "acme/tool"},
                                                {"before", "1.0.0"},
                                                {"after", "1.0.0"},
                                                {"work", Json::array()},
                                                {"places", Json::array()},
                                                {"set_aside", Json::array()},
                                                {"files", Json::array({file})}},
                                           false);
        std::ofstream(t.cli.home() / kPrefix / ".operation.json") << record.dump();
        auto r = t.cli.run({"pkg", "install", "--json"});
        EXPECT_EQ(r.exit_code, refused ? 1 : 0) << r.describe();
        if (refused) {
            EXPECT_NE(r.describe().find(".operation.json"), std::string::npos) << r.describe();
        }
        EXPECT_EQ(t.cli.read_file("outside/victim.txt"), "precious");
        EXPECT_EQ(t.cli.read_file("outside/settings.json"), "precious");
        EXPECT_EQ(t.cli.read_file("outside/other.txt"), "other");
        EXPECT_EQ(t.cli.read_file("outside/.settings.json.before-999999"), "planted");
        EXPECT_EQ(t.cli.read_file(".hooks/tool.sh"), "precious");
        if (claude == "settings link") {
            EXPECT_TRUE(stdfs::is_symlink(dot_claude / "settings.json"));
        }
    }
}

// An undone upgrade gives back each placed and managed file exactly as it
// stood, bytes and mode, whether its old bytes were kept as a hard link or,
// on a file system that refuses links, as a copy; on one that has no modes
// either (fchmod answers ENOSYS, as a FAT driver does) the copy is kept all
// the same, and gives the bytes back.
TEST(PkgRecovery, UndoneUpgradeGivesBackEachDeliveredFileWithItsMode) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: no link can be refused";
    const struct {
        const char* name;
        bool links_refused;
        bool modes_refused;
    } rows[] = {
        {"kept as a link", false, false},
        {"kept as a copy", true, false},
        {"kept as a copy without modes", true, true},
    };
    for (const auto& [name, links_refused, modes_refused] : rows) {
        SCOPED_TRACE(name);
        Installing t;
        const Json v1 = publish_delivering(t, "1.0.0");
        t.resolve_to(Json::array({v1}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        ::chmod((t.cli.home() / "project/placed/f1.txt").c_str(), 0640);
        ::chmod((t.cli.home() / ".hooks/tool.sh").c_str(), 0750);
        t.resolve_to(Json::array({publish_delivering(t, "2.0.0")}));
        RunOptions killing{.program = *strace};
        killing.env["ZUVU_TEST_CRASH_AT"] = "saved";
        killing.env["ASAN_OPTIONS"] = "detect_leaks=0";
        Strings line = {"-f", "-qq", "-o", "/dev/null"};
        if (links_refused) line.insert(line.end(), {"-e", "trace=linkat,fchmod", "-e", "inject=linkat:error=EPERM"});
        if (modes_refused) line.insert(line.end(), {"-e", "inject=fchmod:error=ENOSYS"});
        line.insert(line.end(), {ZUVU_EXE, "pkg", "install", "acme/tool@2.0.0"});
        const auto killed = t.cli.run(line, killing);
        ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
        EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "two 1");
        t.resolve_to(Json::array({v1}));
        const auto r = t.cli.run({"pkg", "install", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.installed()["acme/tool"]["version"], "1.0.0");
        const auto mode = [&](const std::string& rel) {
            return stdfs::status(t.cli.home() / rel).permissions() & stdfs::perms::mask;
        };
        EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "one 1");
        EXPECT_EQ(t.cli.read_file(".hooks/tool.sh"), "hook one");
        // Where modes cannot be set, the copy has what the file system gives.
        if (!modes_refused) {
            EXPECT_EQ(mode("project/placed/f1.txt"), static_cast<stdfs::perms>(0640));
            EXPECT_EQ(mode(".hooks/tool.sh"), static_cast<stdfs::perms>(0750));
        }
        EXPECT_EQ(entries(t.cli, "project/placed"), (Strings{"f1.txt", "f2.txt", "f3.txt"}));
        EXPECT_EQ(entries(t.cli, ".hooks"), Strings{"tool.sh"});
        expect_deliveries_agree(t, r);
    }
}

// An undo that cannot reach a folder of what it gives back now (a
// descriptor limit) fails and keeps the record, rather than taking the
// folder for gone and forgetting what it holds: the next verb, with the
// folder reachable again, gives every delivered file back.
TEST(PkgRecovery, AnUndoThatCannotReachAFolderNowStaysRecorded) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: no open can be made to fail";
    Installing t;
    const Json v1 = delivering_upgrade_killed_at(t, "saved");
    ASSERT_EQ(t.cli.read_file(".hooks/tool.sh"), "hook two");
    t.resolve_to(Json::array({v1}));
    // The home, the base of the managed file, cannot be opened.
    const std::string home = stdfs::canonical(t.cli.home()).string();
    RunOptions refused{.program = *strace};
    refused.env["ASAN_OPTIONS"] = "detect_leaks=0";
    const auto r = t.cli.run({"-f", "-qq", "-o", "/dev/null", "-P", home, "-e", "trace=open,openat", "-e",
                              "inject=open,openat:error=EMFILE", ZUVU_EXE, "pkg", "install", "--json"},
                             refused);
    EXPECT_NE(r.exit_code, 0) << r.describe();
    EXPECT_FALSE(pending_record(t.cli).is_null()) << r.describe();
    const auto again = t.cli.run({"pkg", "install", "--json"});
    ASSERT_EQ(again.exit_code, 0) << again.describe();
    EXPECT_EQ(t.installed()["acme/tool"]["version"], "1.0.0");
    EXPECT_EQ(t.cli.read_file(".hooks/tool.sh"), "hook one");
    EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "one 1");
    EXPECT_TRUE(pending_record(t.cli).is_null());
}

// A file one run changes twice (two managed entries of one destination)
// keeps each change's old bytes under a name of its own: an undo walks it
// back to what stood before the run, not to what the first change left, and
// a commit leaves no kept copy beside it.
TEST(PkgRecovery, FileChangedTwiceInARunGoesBackToWhatStoodBefore) {
    Installing t;
    const auto managed = [](const std::string& version, const std::string& entries) {
        return R"({"name": "acme/tool", "version": ")" + version + R"(", "managed_files": [)" + entries + "]}";
    };
    const Json v1 = t.publish("acme", "tool", "1.0.0",
                              {{"package.json", managed("1.0.0", R"({"src": "hook.sh", "dest": "~/.hooks/tool.sh"})")},
                               {"hook.sh", "hook one"}});
    const Json v2 = t.publish("acme", "tool", "2.0.0",
                              {{"package.json", managed("2.0.0", R"({"src": "first.sh", "dest": "~/.hooks/tool.sh"},
                                                                   {"src": "hook.sh", "dest": "~/.hooks/tool.sh"})")},
                               {"first.sh", "hook two, first"},
                               {"hook.sh", "hook two"}});
    t.resolve_to(Json::array({v1}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    t.resolve_to(Json::array({v2}));
    RunOptions killing;
    killing.env["ZUVU_TEST_CRASH_AT"] = "saved";
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@2.0.0"}, killing).signal, SIGKILL);
    EXPECT_EQ(t.cli.read_file(".hooks/tool.sh"), "hook two");
    t.resolve_to(Json::array({v1}));
    const auto undone = t.cli.run({"pkg", "install", "--json"});
    ASSERT_EQ(undone.exit_code, 0) << undone.describe();
    EXPECT_EQ(t.installed()["acme/tool"]["version"], "1.0.0");
    // Given back by the undo, not re-asserted afterwards over what it left.
    EXPECT_EQ(find_hint(undone.json_out(), "MANAGED_FILE_REASSERTED"), nullptr) << undone.out;
    EXPECT_EQ(t.cli.read_file(".hooks/tool.sh"), "hook one");
    EXPECT_EQ(entries(t.cli, ".hooks"), Strings{"tool.sh"});
    t.resolve_to(Json::array({v2}));
    const auto done = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"});
    ASSERT_EQ(done.exit_code, 0) << done.describe();
    EXPECT_EQ(t.cli.read_file(".hooks/tool.sh"), "hook two");
    EXPECT_EQ(entries(t.cli, ".hooks"), Strings{"tool.sh"});
}

// What a power cut in an upgrade may leave with no record of intent (the
// moves reached the disk, the record did not): the module folder holding the
// new release beside the old one set aside, both state files at the old
// version, temporaries in the skills roots and the placed folder, and a
// placed file holding the new bytes, the recorded ones, or what a cut write
// leaves. The healing update installs the new release, sweeps the
// temporaries, and takes a placed file as the program's only when it holds
// the bytes the record says the program left or the new ones: anything else
// (NUL bytes of the new size, nothing, someone's bytes) stays and is named,
// and the record never says the program placed it.
TEST(PkgRecovery, AFileAPowerCutLeftIsTakenOnlyWhenItHoldsKnownBytes) {
    struct Row {
        std::string name;
        std::string f1;
        bool named;
    };
    const std::vector<Row> rows = {
        {"the new bytes", "two 1", false},
        {"the bytes the record names", "one 1", false},
        {"NUL bytes of the new size", std::string(5, '\0'), true},
        {"nothing", "", true},
        {"someone's bytes of the same size", "mine!", true},
    };
    const Strings parts = {".claude/skills", ".codex/skills", "project/placed"};
    const std::string part = "/.zuvu-zuzi-999999999-1.part";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        t.resolve_to(Json::array({publish_delivering(t, "2.0.0")}));
        stdfs::rename(t.cli.home() / kModule, t.cli.home() / (kModule + ".old-999999999"));
        t.cli.write_file(kModule + "/package.json", manifest_json("acme/tool", "2.0.0"));
        t.cli.write_file(kModule + "/v.txt", "two");
        t.cli.write_file("project/placed/f1.txt", row.f1);
        t.cli.write_file("project/placed/f2.txt", "two 2");
        for (const auto& folder : parts) t.cli.write_file(folder + part, "cut");

        auto r = t.cli.run({"pkg", "update", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json record = t.installed()["acme/tool"];
        EXPECT_EQ(record["version"], "2.0.0");
        EXPECT_EQ(t.cli.read_file("project/placed/f2.txt"), "two 2");
        EXPECT_EQ(t.cli.read_file("project/placed/f3.txt"), "two 3");
        for (const auto& folder : parts) EXPECT_FALSE(t.cli.exists(folder + part)) << folder;
        const Json env = r.json_out();
        const Json* skipped = find_hint(env, "PLACE_SKIPPED_MODIFIED");
        const std::string recorded = record["placed_files"].value("placed/f1.txt", "");
        if (row.named) {
            ASSERT_NE(skipped, nullptr) << r.out;
            EXPECT_NE((*skipped)["message"].get<std::string>().find("placed/f1.txt"), std::string::npos) << r.out;
            EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), row.f1);
            EXPECT_NE(recorded, content_sha1_of(row.f1));
            EXPECT_NE(recorded, content_sha1_of("two 1"));
        } else {
            EXPECT_EQ(skipped, nullptr) << r.out;
            EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "two 1");
            EXPECT_EQ(recorded, content_sha1_of("two 1"));
        }
        // The folder set aside is no record's: it stays, and is named.
        EXPECT_TRUE(t.cli.exists(kModule + ".old-999999999/v.txt"));
        EXPECT_NE(find_hint(t.cli.run({"pkg", "list", "--json"}).json_out(), "INTERRUPTED_INSTALL_PENDING"), nullptr);
    }
}

// A power cut after an upgrade renamed its placed files in and before their
// data reached the disk leaves them empty or of NUL bytes, under a record
// of intent. The undo takes such a file for the change's own write and puts
// the kept bytes back; a file someone really changed since stays, and the
// next install names it.
TEST(PkgRecovery, AnUndoGivesBackAPlacedFileWhoseNewBytesAPowerCutLost) {
    struct Row {
        std::string name;
        std::string f1;
        std::string after;
    };
    const std::vector<Row> rows = {
        {"NUL bytes", std::string(5, '\0'), "one 1"},
        {"nothing", "", "one 1"},
        {"someone's bytes", "mine!", "mine!"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        const Json v1 = delivering_upgrade_killed_at(t, "state");
        ASSERT_EQ(t.cli.read_file("project/placed/f1.txt"), "two 1");
        t.cli.write_file("project/placed/f1.txt", row.f1);
        t.resolve_to(Json::array({v1}));
        auto r = t.cli.run({"pkg", "install", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.installed()["acme/tool"]["version"], "1.0.0");
        EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), row.after);
        EXPECT_EQ(entries(t.cli, "project/placed"), (Strings{"f1.txt", "f2.txt", "f3.txt"}));
        EXPECT_EQ(find_hint(r.json_out(), "PLACE_SKIPPED_MODIFIED") != nullptr, row.after != "one 1") << r.out;
    }
}

// A flush a run makes: the call (fsync, or the record's fdatasync) and its
// number (from 1) among that call's.
struct FlushCall {
    std::string call;
    int k = 0;
};

// The flush road whose every fsync comes from the main thread, in the same
// order each run: strace counts injected calls per thread, so on the
// per-entry road the Nth call of several threads would fail at once.
constexpr const char* kOneThreadRoad = "flush-whole-file-system";

// The flushes of a clean run of `verb`, traced.
struct FlushTrace {
    // The fsyncs from the flush after .installed.json is renamed in place to
    // the one after the record that carries the commit mark is written, and
    // that record's own fdatasync: where a failed flush leaves the mark
    // perhaps on disk, and the flushes just before it.
    std::vector<FlushCall> around_the_mark;
    // How many of each the run made in all.
    int fsyncs = 0;
    int fdatasyncs = 0;
};

FlushTrace trace_flushes(const CliRunner& cli, const stdfs::path& strace, const Strings& verb, const stdfs::path& log) {
    Strings line = {"-qq", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o", log.string(), ZUVU_EXE};
    line.insert(line.end(), verb.begin(), verb.end());
    RunOptions traced{.program = strace};
    traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
    traced.env["ZUVU_TEST_SWITCH"] = kOneThreadRoad;
    EXPECT_EQ(cli.run(line, traced).exit_code, 0);
    // The name a rename puts in place, whole or relative to a folder's fd.
    const auto onto = [](const std::string& call, const std::string& name) {
        return call.starts_with("rename") && (call.find("/" + name + "\"") != std::string::npos ||
                                              call.find("\"" + name + "\"") != std::string::npos);
    };
    int fsyncs = 0;
    int fdatasyncs = 0;
    int first = 0;
    int mark = 0;
    int fsyncs_at_mark = 0;
    std::istringstream in(core::fs::read_file(log));
    for (std::string call; std::getline(in, call);) {
        if (call.starts_with("fsync(")) ++fsyncs;
        if (first == 0 && onto(call, ".installed.json")) first = fsyncs + 1;
        // The first record written once the state files name the change
        // is the one with the mark.
        if (!call.starts_with("fdatasync(")) continue;
        ++fdatasyncs;
        if (first > 0 && mark == 0) {
            mark = fdatasyncs;
            fsyncs_at_mark = fsyncs;
        }
    }
    EXPECT_GT(first, 0);
    EXPECT_GT(mark, 0);
    FlushTrace out{.around_the_mark = {}, .fsyncs = fsyncs, .fdatasyncs = fdatasyncs};
    for (int k = first; k <= fsyncs_at_mark + 1; ++k) out.around_the_mark.push_back({"fsync", k});
    out.around_the_mark.push_back({"fdatasync", mark});
    return out;
}

// The flushes a row without a second fault makes fail, one run each: every
// one a clean run makes when every call is tried (counted by the runs
// themselves, up to the first that makes no more); else those around the
// mark, and of each call kFlushBudget spread across the run, its first and
// last kept: one before the state files name the change, one after the
// commit.
constexpr std::size_t kFlushBudget = 6;

std::vector<FlushCall> flushes_to_fail(const CliRunner& cli, const stdfs::path& strace, const Strings& verb,
                                       const stdfs::path& log) {
    std::vector<FlushCall> out;
    if (every_kill()) {
        for (const char* call : {"fsync", "fdatasync"})
            for (int k = 1; k < 100; ++k) out.push_back({call, k});
        return out;
    }
    const FlushTrace trace = trace_flushes(cli, strace, verb, log);
    for (const auto& [call, count] : {std::pair{"fsync", trace.fsyncs}, std::pair{"fdatasync", trace.fdatasyncs}}) {
        std::vector<TracedCall> each;
        for (int k = 1; k <= count; ++k) each.push_back({call, k});
        const auto sampled = spread(each, kFlushBudget);
        for (int k = 1; k <= count; ++k) {
            const auto is = [&](const auto& name, int n) { return name == call && n == k; };
            if (std::any_of(sampled.begin(), sampled.end(), [&](const TracedCall& c) { return is(c.name, c.n); }) ||
                std::any_of(trace.around_the_mark.begin(), trace.around_the_mark.end(),
                            [&](const FlushCall& f) { return is(f.call, f.k); }))
                out.push_back({call, k});
        }
    }
    return out;
}

// A flush that fails is never passed over. The fsyncs a verb makes are made
// to fail in turn (strace's fault injection, one run each: those around the
// commit mark and a spread of the rest, every one with
// ZUVU_TEST_EVERY_KILL=1, flushes_to_fail): before the state files name the change the verb fails and
// everything stays as it was; once the commit mark may be on disk the verb
// fails, keeps the record and undoes nothing itself (the next verb ends the
// change as the record says); after the mark the change stands and the
// answer warns. The next verb leaves disk and records agreeing. A row with
// a second fault also kills the run at a step of its own undo, at the
// flushes around the mark: the half-undone change must never be finished by
// the next verb as if committed. The home as it was before the verb is kept
// once and put back for each run, and strace stops the process only at
// fsync, so a row costs little more than its runs.
struct FlushRow {
    std::string name;
    Strings verb;
    std::string error;  // as strace names it
    std::string text;   // as the system words it
    bool changed_version_is_gone = false;
    // A second fault: the run also killed at each of these steps of its own
    // undo (ZUVU_TEST_CRASH_AT), one run each.
    Strings then_killed_at = {};
    // The package places files and a managed file (publish_delivering).
    bool delivers = false;
    // The error only says a signal came first: the flush is made again and
    // every run ends as a clean one would, with nothing to warn of.
    bool retried = false;
};

void PrintTo(const FlushRow& row, std::ostream* os) { *os << row.name; }

class PkgRecoveryFailedFlush : public ::testing::TestWithParam<FlushRow> {};

TEST_P(PkgRecoveryFailedFlush, FailsBeforeTheCommitAndWarnsAfter) {
    const FlushRow& row = GetParam();
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: no flush can be made to fail";
    Installing t;
    const Json v1 = row.delivers ? publish_delivering(t, "1.0.0")
                                 : t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}});
    const Json keep = t.publish("acme", "keep", "1.0.0", {{"k.txt", "k"}});
    t.resolve_to(Json::array({v1, keep}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    t.resolve_to(Json::array({row.delivers ? publish_delivering(t, "2.0.0") : publish_v2(t, ""), keep}));
    const std::string installed_before = t.cli.read_file(kInstalled);
    const std::string lock_before = t.cli.read_file(kLock);
    const stdfs::path home = t.cli.home();
    const stdfs::path kept = home.parent_path() / "home-before";
    stdfs::copy(home, kept, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    const stdfs::path log = home.parent_path() / "strace.log";
    const auto put_home_back = [&] {
        stdfs::remove_all(home);
        stdfs::copy(kept, home, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    };
    // Each run: the flush that fails, and the undo step the run is killed
    // at. The record's flushes are fdatasyncs, every other an fsync.
    std::vector<std::pair<FlushCall, std::string>> runs;
    if (row.then_killed_at.empty()) {
        for (const auto& flush : flushes_to_fail(t.cli, *strace, row.verb, log)) runs.emplace_back(flush, "");
    } else {
        for (const auto& flush : trace_flushes(t.cli, *strace, row.verb, log).around_the_mark)
            for (const auto& step : row.then_killed_at) runs.emplace_back(flush, step);
    }
    std::set<std::string> made_no_more;

    int failed = 0;
    int in_doubt = 0;
    int warned = 0;
    int killed = 0;
    int retried = 0;
    for (const auto& [flush, step] : runs) {
        if (made_no_more.contains(flush.call)) continue;
        SCOPED_TRACE(flush.call + " number " + std::to_string(flush.k) +
                     (step.empty() ? "" : ", then killed at " + step));
        put_home_back();
        Strings line = {"-f",
                        "--seccomp-bpf",
                        "-qq",
                        "-e",
                        "trace=" + flush.call,
                        "-e",
                        "inject=" + flush.call + ":error=" + row.error + ":when=" + std::to_string(flush.k),
                        "-o",
                        log.string(),
                        ZUVU_EXE};
        line.insert(line.end(), row.verb.begin(), row.verb.end());
        line.push_back("--json");
        RunOptions traced{.program = *strace};
        // The leak checker stops the process with ptrace, which a traced
        // process cannot do.
        traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
        traced.env["ZUVU_TEST_SWITCH"] = kOneThreadRoad;
        if (!step.empty()) traced.env["ZUVU_TEST_CRASH_AT"] = step;
        const auto r = t.cli.run(line, traced);
        const bool injected = core::fs::read_file(log).find("(INJECTED)") != std::string::npos;
        if (!injected) {
            EXPECT_EQ(r.exit_code, 0) << r.describe();
            if (step.empty()) made_no_more.insert(flush.call);
            continue;
        }
        if (row.retried) {
            ++retried;
            EXPECT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_EQ(r.json_out().value("hints", Json::array()), Json::array()) << r.describe();
            EXPECT_EQ(t.installed().contains("acme/tool"), !row.changed_version_is_gone);
            EXPECT_TRUE(pending_record(t.cli).is_null()) << r.describe();
        } else if (r.signal) {
            // Killed in its own undo: only a run whose mark was never
            // written undoes anything.
            ++killed;
            EXPECT_FALSE(row.then_killed_at.empty()) << r.describe();
            EXPECT_EQ(*r.signal, SIGKILL) << r.describe();
        } else if (r.exit_code != 0 && r.err.find("RECOVERY_PENDING") != std::string::npos) {
            ++in_doubt;
            EXPECT_EQ(r.exit_code, 1) << r.describe();
            EXPECT_NE(r.err.find(row.text), std::string::npos) << r.describe();
            EXPECT_FALSE(pending_record(t.cli).is_null()) << r.describe();
        } else if (r.exit_code != 0) {
            ++failed;
            EXPECT_EQ(r.exit_code, 1) << r.describe();
            EXPECT_NE(r.err.find(row.text), std::string::npos) << r.describe();
            EXPECT_EQ(t.cli.read_file(kInstalled), installed_before);
            EXPECT_EQ(t.cli.read_file(kLock), lock_before);
            EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "one");
            if (row.delivers) {
                EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "one 1");
                EXPECT_EQ(t.cli.read_file(".hooks/tool.sh"), "hook one");
            }
            // A record whose own folder flush failed stays (its rename was
            // done); the next verb below must clear it.
        } else {
            ++warned;
            // A warning names the failure: CLEANUP_FAILED after the mark, or
            // the one of the agent's settings a delivery could not rewrite.
            const Json env = r.json_out();
            const auto names_it = [&](const Json& hint) {
                return hint["level"] == "warn" && (hint["code"] == "CLEANUP_FAILED" ||
                                                   hint.value("message", "").find(row.text) != std::string::npos);
            };
            const Json hints = env.value("hints", Json::array());
            ASSERT_TRUE(std::any_of(hints.begin(), hints.end(), names_it)) << r.describe();
            EXPECT_EQ(t.installed().contains("acme/tool"), !row.changed_version_is_gone);
        }
        const auto next = t.cli.run({"pkg", "install", "--json"});
        ASSERT_EQ(next.exit_code, 0) << next.describe();
        // A run killed in its own undo had not committed: what it left is
        // put back, never finished as if it had.
        if (r.signal) {
            EXPECT_NE(next.out.find("rolled back an interrupted"), std::string::npos) << next.describe();
            EXPECT_EQ(next.out.find("finished an interrupted"), std::string::npos) << next.describe();
        }
        expect_consistent(t);
        if (row.delivers) expect_deliveries_agree(t, next);
    }
    std::cout << row.name << ": " << runs.size() << " runs, " << failed << " failed, " << in_doubt << " in doubt, "
              << warned << " warned, " << killed << " killed, " << retried << " retried" << std::endl;
    if (row.retried) {
        EXPECT_GT(retried, 0) << "no flush was interrupted";
        return;
    }
    EXPECT_GT(failed + killed, 0) << "no flush came before the commit";
    EXPECT_GT(in_doubt, 0) << "no flush left the commit mark in doubt";
    EXPECT_GT(warned, 0) << "no flush came after the commit";
    if (!row.then_killed_at.empty()) {
        EXPECT_GT(killed, 0) << "no undo was killed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachFsyncOfAVerb, PkgRecoveryFailedFlush,
    ::testing::Values(
        FlushRow{"Upgrade_EIO", {"pkg", "install", "acme/tool@2.0.0"}, "EIO", "Input/output error"},
        FlushRow{"Upgrade_ENOSPC", {"pkg", "install", "acme/tool@2.0.0"}, "ENOSPC", "No space left on device"},
        FlushRow{"Uninstall_EINTR",
                 {"pkg", "uninstall", "acme/tool"},
                 "EINTR",
                 "Interrupted system call",
                 true,
                 {},
                 false,
                 true},
        FlushRow{"Upgrade_EIO_ThenKilledInTheUndo",
                 {"pkg", "install", "acme/tool@2.0.0"},
                 "EIO",
                 "Input/output error",
                 false,
                 {"undo", "restored"}},
        FlushRow{"Uninstall_EIO_ThenKilledInTheUndo",
                 {"pkg", "uninstall", "acme/tool"},
                 "EIO",
                 "Input/output error",
                 true,
                 {"undo", "restored"}},
        FlushRow{"UpgradeDelivering_EIO",
                 {"pkg", "install", "acme/tool@2.0.0"},
                 "EIO",
                 "Input/output error",
                 false,
                 {},
                 true},
        FlushRow{
            "UninstallDelivering_EIO", {"pkg", "uninstall", "acme/tool"}, "EIO", "Input/output error", true, {}, true}),
    [](const auto& info) { return info.param.name; });

// A second fault: the flush of what an upgrade wrote fails, and so does the
// flush of its own undo. The run must not read as a failure that changed
// nothing: it says the record keeps the change, and the next verb puts the
// previous version back, with everything it delivered.
TEST(PkgRecovery, AnUndoWhoseFlushFailsLeavesTheChangeToTheRecord) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: no flush can be made to fail";
    Installing t;
    t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    t.resolve_to(Json::array({publish_delivering(t, "2.0.0")}));
    const stdfs::path home = t.cli.home();
    const stdfs::path kept = home.parent_path() / "home-before";
    stdfs::copy(home, kept, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    const stdfs::path log = home.parent_path() / "strace.log";
    const auto traced_upgrade = [&](const Strings& injections) {
        Strings line = {"-f", "-qq", "-e", "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2", "-o", log.string()};
        line.insert(line.end(), injections.begin(), injections.end());
        line.insert(line.end(), {ZUVU_EXE, "pkg", "install", "acme/tool@2.0.0", "--json"});
        RunOptions traced{.program = *strace};
        traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
        traced.env["ZUVU_TEST_SWITCH"] = kOneThreadRoad;
        return t.cli.run(line, traced);
    };
    // Where the flush of the recorded change falls: the first whole flush
    // once the record is written, and the flushes before it (the record's
    // own are fdatasyncs).
    ASSERT_EQ(traced_upgrade({}).exit_code, 0);
    int fsyncs = 0, fdatasyncs = 0, syncfses = 0, at = 0, before = 0, data_before = 0;
    bool recorded = false;
    std::istringstream in(core::fs::read_file(log));
    for (std::string call; std::getline(in, call) && at == 0;) {
        if (call.find("fsync(") != std::string::npos) ++fsyncs;
        if (call.find("syncfs(") != std::string::npos) {
            ++syncfses;
            if (recorded) at = syncfses, before = fsyncs, data_before = fdatasyncs;
        }
        if (call.find("fdatasync(") != std::string::npos) {
            ++fdatasyncs;
            recorded = true;
        }
    }
    ASSERT_GT(at, 0) << "no whole flush after the record:\n" << core::fs::read_file(log);
    stdfs::remove_all(home);
    stdfs::copy(kept, home, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);

    const auto r = traced_upgrade({"-e", "inject=syncfs:error=EIO:when=" + std::to_string(at), "-e",
                                   "inject=fsync:error=EIO:when=" + std::to_string(before + 1) + "+", "-e",
                                   "inject=fdatasync:error=EIO:when=" + std::to_string(data_before + 1) + "+"});
    ASSERT_NE(core::fs::read_file(log).find("(INJECTED)"), std::string::npos);
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_NE(r.err.find("RECOVERY_PENDING"), std::string::npos) << r.describe();
    EXPECT_FALSE(pending_record(t.cli).is_null()) << r.describe();

    const auto next = t.cli.run({"pkg", "install", "--json"});
    ASSERT_EQ(next.exit_code, 0) << next.describe();
    EXPECT_NE(next.out.find("rolled back an interrupted"), std::string::npos) << next.describe();
    expect_consistent(t);
    expect_deliveries_agree(t, next);
}

// An undo is on disk before its record goes: the owner folder it moved the
// module folder back into is flushed before the record is removed, or a
// power cut after the undo could bring back the new version and an unnamed
// old copy under the old state files.
TEST(PkgRecovery, UndoIsFlushedBeforeItsRecordGoes) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: the calls cannot be watched";
    const struct {
        std::string name;
        Strings verb;
        std::string point;
    } rows[] = {
        {"upgrade", {"pkg", "install", "acme/tool@2.0.0"}, "scripts"},
        {"uninstall", {"pkg", "uninstall", "acme/tool"}, "set-aside"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        t.resolve_to(Json::array({publish_v2(t, "")}));
        RunOptions killing;
        killing.env["ZUVU_TEST_CRASH_AT"] = row.point;
        ASSERT_EQ(t.cli.run(row.verb, killing).signal, SIGKILL);
        t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));

        const stdfs::path log = t.cli.home().parent_path() / "calls.log";
        // The next verb that writes recovers first, in its own process.
        const Strings line = {
            "-qq",     "-y",         "-e",     "trace=fsync,rename,renameat,renameat2,unlink,unlinkat,pwrite64",
            "-o",      log.string(), ZUVU_EXE, "pkg",
            "install", "--json"};
        RunOptions traced{.program = *strace};
        traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
        const auto r = t.cli.run(line, traced);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "one");

        std::vector<std::string> calls;
        std::istringstream in(core::fs::read_file(log));
        for (std::string call; std::getline(in, call);) calls.push_back(call);
        const auto find = [&](auto pred, std::size_t from = 0) {
            for (std::size_t i = from; i < calls.size(); ++i)
                if (pred(calls[i])) return i;
            return calls.size();
        };
        const std::size_t back = find([&](const std::string& c) {
            return c.starts_with("rename") && c.find("/acme/tool\"") != std::string::npos;
        });
        ASSERT_LT(back, calls.size()) << "the module folder was not moved back";
        // Ended: its next slot written, saying nothing is under way.
        const std::size_t record_gone = find(
            [](const std::string& c) {
                return c.starts_with("pwrite64(") && c.find("/.operation.record>") != std::string::npos;
            },
            back);
        ASSERT_LT(record_gone, calls.size()) << "the record was not ended";
        const std::size_t flushed = find(
            [](const std::string& c) { return c.starts_with("fsync(") && c.find("/acme>)") != std::string::npos; },
            back);
        EXPECT_LT(flushed, record_gone) << "the owner folder was not flushed before the record went";
    }
}

// The same holds for the undo a run makes of one package whose script
// failed: the owner folder is flushed before the record stops naming the
// change, or a power cut could bring back the new version (or the removed
// fresh one) and an old copy that nothing names.
TEST(PkgRecovery, OwnUndoOfAFailedPackageIsFlushedBeforeTheRecordDropsIt) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: the calls cannot be watched";
    for (const bool upgrade : {true, false}) {
        SCOPED_TRACE(upgrade ? "upgrade" : "fresh install");
        Installing t;
        if (upgrade) {
            t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
            ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        }
        t.resolve_to(Json::array({t.publish("acme", "tool", "2.0.0", {{"v.txt", "two"}, {"install.sh", "exit 3\n"}})}));
        const stdfs::path log = t.cli.home().parent_path() / "calls.log";
        const Strings line = {"-qq",     "-y",
                              "-e",      "trace=fsync,rename,renameat,renameat2,unlink,unlinkat,rmdir,pwrite64",
                              "-o",      log.string(),
                              ZUVU_EXE,  "pkg",
                              "install", "acme/tool@2.0.0",
                              "--json"};
        RunOptions traced{.program = *strace};
        traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
        const auto r = t.cli.run(line, traced);
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(t.cli.exists(kModule), upgrade);

        std::vector<std::string> calls;
        std::istringstream in(core::fs::read_file(log));
        for (std::string call; std::getline(in, call);) calls.push_back(call);
        // Written over its older slot, in place.
        const auto record_changed = [](const std::string& c) {
            return c.starts_with("pwrite64(") && c.find("/.operation.record>") != std::string::npos;
        };
        // The new version renamed into place, then the record's first change
        // after it: the run's own undo of the package.
        std::size_t placed = calls.size();
        for (std::size_t i = 0; i < calls.size() && placed == calls.size(); ++i)
            if (calls[i].starts_with("rename") && calls[i].find(".tmp-") != std::string::npos &&
                calls[i].find("/acme/tool\"") != std::string::npos)
                placed = i;
        ASSERT_LT(placed, calls.size()) << "the new version was not put in place";
        std::size_t record = placed;
        while (record < calls.size() && !record_changed(calls[record])) ++record;
        ASSERT_LT(record, calls.size()) << "the record never changed after the failure";
        std::size_t last_touch = placed;
        for (std::size_t i = placed + 1; i < record; ++i)
            if (calls[i].find("/acme/tool") != std::string::npos) last_touch = i;
        ASSERT_GT(last_touch, placed) << "the undo touched nothing before the record changed";
        bool flushed = false;
        for (std::size_t i = last_touch + 1; i < record; ++i)
            flushed = flushed || (calls[i].starts_with("fsync(") && calls[i].find("/acme>)") != std::string::npos);
        EXPECT_TRUE(flushed) << "the owner folder was not flushed between\n  " << calls[last_touch] << "\nand\n  "
                             << calls[record];
    }
}

// A kept state file is checked as a state file is read before an undo puts
// it back: one that could not be read back would replace the healthy
// .installed.json and leave every verb failing on it. The recovery refuses
// naming it, and nothing on disk changes.
TEST(PkgRecovery, KeptStateFileThatCannotGoBackIsRefused) {
    struct Row {
        std::string name;
        std::function<void(const stdfs::path&)> plant;
        bool as_user = false;  // run without the power to ignore file permissions
    };
    const std::vector<Row> rows = {
        {"a FIFO", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"over the bound",
         [](const stdfs::path& p) {
             std::ofstream(p) << "{}";
             stdfs::resize_file(p, std::uintmax_t{65} << 20);  // sparse
         }},
        {"mode 0200",
         [](const stdfs::path& p) {
             std::ofstream(p) << "{}";
             ::chmod(p.c_str(), 0200);
         },
         true},
    };
    const bool can_drop = ::access("/usr/bin/setpriv", X_OK) == 0;
    for (const auto& row : rows) {
        if (row.as_user && !can_drop) continue;
        SCOPED_TRACE(row.name);
        Installing t;
        upgrade_killed_at(t, "saved");  // both state files name 2.0.0, the mark is not written
        const stdfs::path prefix = t.cli.home() / kPrefix;
        std::optional<stdfs::path> kept;
        for (const auto& e : stdfs::directory_iterator(prefix))
            if (e.path().filename().string().starts_with("..installed.json.before-")) kept = e.path();
        ASSERT_TRUE(kept.has_value());
        stdfs::remove(*kept);
        row.plant(*kept);
        const std::string installed = t.cli.read_file(kInstalled);
        const Strings before = entries(t.cli, std::string(kPrefix) + "/acme");

        Strings args = {"pkg", "install", "--json"};
        RunOptions options{.timeout = std::chrono::seconds(20)};
        if (row.as_user) {
            options.program = "/usr/bin/setpriv";
            args.insert(args.begin(), {"--inh-caps=-dac_override,-dac_read_search,-fowner",
                                       "--bounding-set=-dac_override,-dac_read_search,-fowner", ZUVU_EXE});
        }
        const auto r = t.cli.run(args, options);
        ASSERT_FALSE(r.timed_out) << r.describe();
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_NE(r.describe().find(kept->filename().string()), std::string::npos) << r.describe();
        EXPECT_EQ(t.cli.read_file(kInstalled), installed);
        EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "two");
        EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), before);
        EXPECT_FALSE(pending_record(prefix).is_null());
    }
}

// A state file that is there but cannot be read stops every verb that reads
// it, at once, with an error naming it; no state file changes and nothing
// is set aside (read as empty, the next write would drop the other
// packages' records).
TEST(PkgRecovery, StateFileThatCannotBeReadStopsTheVerb) {
    struct Row {
        std::string name;
        std::function<void(const stdfs::path&)> plant;
        bool as_user = false;  // run without the power to ignore file permissions
    };
    const std::vector<Row> rows = {
        {"a FIFO", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p); }},
        {"a file over the bound",
         [](const stdfs::path& p) {
             std::ofstream(p) << "{}";
             stdfs::resize_file(p, std::uintmax_t{65} << 20);  // sparse
         }},
        {"mode 0200", [](const stdfs::path& p) { ::chmod(p.c_str(), 0200); }, true},
    };
    const std::vector<std::pair<std::string, std::vector<Strings>>> files = {
        {".installed.json",
         {{"pkg", "install", "acme/tool@2.0.0", "--json"},
          {"pkg", "uninstall", "acme/tool", "--json"},
          {"pkg", "list", "--json"}}},
        {".lock.json", {{"pkg", "install", "acme/tool@2.0.0", "--json"}, {"pkg", "ci", "--json"}}},
    };
    const bool can_drop = ::access("/usr/bin/setpriv", X_OK) == 0;
    // Both installed once, the home put back for each row.
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}}),
                              t.publish("acme", "lib", "1.0.0", {{"v.txt", "lib"}})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0", "acme/lib@1.0.0"}).exit_code, 0);
    t.resolve_to(Json::array({t.publish("acme", "tool", "2.0.0", {{"v.txt", "two"}})}));
    const SavedHome installed(t.cli, "installed");
    for (const auto& row : rows) {
        if (row.as_user && !can_drop) continue;
        for (const auto& [file, verbs] : files) {
            SCOPED_TRACE(row.name + " at " + file);
            installed.restore();
            const stdfs::path prefix = t.cli.home() / kPrefix;
            if (!row.as_user) stdfs::remove(prefix / file);
            row.plant(prefix / file);
            const Strings before = entries(t.cli, kPrefix);
            const std::string other = file == ".installed.json" ? t.cli.read_file(kLock) : t.cli.read_file(kInstalled);
            for (const auto& verb : verbs) {
                SCOPED_TRACE(verb.at(1));
                RunOptions options{.timeout = std::chrono::seconds(20)};
                RunResult r;
                if (row.as_user) {
                    options.program = "/usr/bin/setpriv";
                    Strings line = {"--inh-caps=-dac_override,-dac_read_search,-fowner",
                                    "--bounding-set=-dac_override,-dac_read_search,-fowner", ZUVU_EXE};
                    line.insert(line.end(), verb.begin(), verb.end());
                    r = t.cli.run(line, options);
                } else {
                    r = t.cli.run(verb, options);
                }
                ASSERT_FALSE(r.timed_out) << r.describe();
                EXPECT_LT(r.elapsed, std::chrono::seconds(2)) << r.describe();
                EXPECT_EQ(r.exit_code, 1) << r.describe();
                EXPECT_NE(r.describe().find(file), std::string::npos) << r.describe();
                EXPECT_EQ(entries(t.cli, kPrefix), before);
                EXPECT_EQ(file == ".installed.json" ? t.cli.read_file(kLock) : t.cli.read_file(kInstalled), other);
                EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "one");
            }
            if (row.as_user) {
                ::chmod((prefix / file).c_str(), 0600);
                EXPECT_NE(t.cli.read_file(std::string(kPrefix) + "/" + file).find("acme/lib"), std::string::npos);
            }
        }
    }
}

// A record of intent that cannot be read is named in pkg list's warning,
// with why: the user learns which file to look at.
TEST(PkgRecovery, UnreadableRecordIsNamedInTheListWarning) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    const stdfs::path record = t.cli.home() / kPrefix / ".operation.json";
    std::ofstream(record) << "{}";
    ::chmod(record.c_str(), 0200);
    RunOptions options{.program = "/usr/bin/setpriv"};
    auto r = t.cli.run({"--inh-caps=-dac_override,-dac_read_search,-fowner",
                        "--bounding-set=-dac_override,-dac_read_search,-fowner", ZUVU_EXE, "pkg", "list", "--json"},
                       options);
    ::chmod(record.c_str(), 0600);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    const Json* pending = find_hint(env, "INTERRUPTED_INSTALL_PENDING");
    ASSERT_NE(pending, nullptr) << r.out;
    const std::string message = (*pending)["message"];
    EXPECT_NE(message.find(record.string()), std::string::npos) << message;
    EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
}

// A record names its paths relative to the prefix it lies in: the prefix
// reached by another spelling recovers, and a record of the previous
// version (absolute paths) recovers under the spelling it names.
TEST(PkgRecovery, RecordIsRecoveredUnderAnotherSpellingOfThePrefix) {
    struct Row {
        std::string name;
        // Changes how the prefix is reached; returns VORLPKG_PREFIX.
        std::function<std::string(Installing&)> respell;
        bool previous_version = false;  // the record is rewritten as the previous version wrote it
    };
    const std::vector<Row> rows = {
        {"a link to a folder above it",
         [](Installing& t) {
             stdfs::create_directory_symlink(t.cli.home() / "project", t.cli.home() / "alias");
             return (t.cli.home() / "alias/vorl_modules").string();
         }},
        {"a relative VORLPKG_PREFIX", [](Installing&) { return std::string(kPrefix); }},
        {"its parent moved",
         [](Installing& t) {
             stdfs::rename(t.cli.home() / "project", t.cli.home() / "moved");
             return (t.cli.home() / "moved/vorl_modules").string();
         }},
        {"a record of the previous version", [](Installing& t) { return (t.cli.home() / kPrefix).string(); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        const Json v1 = upgrade_killed_at(t, "swap");
        if (HasFailure()) return;
        if (row.previous_version) {
            Json old = pending_record(t.cli);
            old.erase("committed");
            const auto absolute = [&](Json& v) {
                if (v.is_string()) v = (t.cli.home() / kPrefix / v.get<std::string>()).string();
            };
            absolute(old["installed_before"]);
            absolute(old["lock_before"]);
            for (auto& e : old["entries"]) {
                for (auto& w : e["work"]) absolute(w);
                for (auto& p : e["places"]) absolute(p);
                for (auto& a : e["set_aside"]) {
                    absolute(a["from"]);
                    absolute(a["to"]);
                }
            }
            plant_earlier_record(t.cli.home() / kPrefix, old);
        }
        const std::string spelled = row.respell(t);
        t.resolve_to(Json::array({v1}));
        auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"}, {.env = {{"VORLPKG_PREFIX", spelled}}});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_NE(find_hint(r.json_out(), "INTERRUPTED_INSTALL_RECOVERED"), nullptr) << r.out;
        const stdfs::path prefix = stdfs::path(spelled).is_absolute() ? stdfs::path(spelled) : t.cli.home() / spelled;
        EXPECT_EQ(core::json::parse(t.cli.read_file(prefix / "acme/tool/package.json"))["version"], "1.0.0");
        Strings acme;
        for (const auto& e : stdfs::directory_iterator(prefix / "acme")) acme.push_back(e.path().filename());
        EXPECT_EQ(acme, Strings{"tool"});
        EXPECT_TRUE(pending_record(prefix).is_null());
    }
}

// An undo that cannot remove its work folder keeps it in the record (a
// finished entry, CLEANUP_FAILED); pkg list blames no earlier program, and
// the next verb that can removes it.
TEST(PkgRecovery, WorkFolderAnUndoCouldNotRemoveStaysRecordedUntilItGoes) {
    Installing t;
    const Json v1 = upgrade_killed_at(t, "extract");
    if (HasFailure()) return;
    Strings work;
    for (const auto& name : leftovers(t.cli, std::string(kPrefix) + "/acme"))
        if (name.find(".tmp-") != std::string::npos) work.push_back(name);
    ASSERT_EQ(work.size(), 1u);
    const stdfs::path folder = t.cli.home() / kPrefix / "acme" / work.at(0);
    auto held = Mount::tmpfs(folder / "held");
    if (!held) GTEST_SKIP() << Mount::why_not();

    t.resolve_to(Json::array({v1}));
    auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_NE(find_hint(env, "INTERRUPTED_INSTALL_RECOVERED"), nullptr) << r.out;
    const Json* cleanup = find_hint(env, "CLEANUP_FAILED");
    ASSERT_NE(cleanup, nullptr) << r.out;
    EXPECT_NE((*cleanup)["message"].get<std::string>().find(work.at(0)), std::string::npos) << *cleanup;
    EXPECT_FALSE(pending_record(t.cli).is_null());
    EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "one");
    auto listed = t.cli.run({"pkg", "list", "--json"});
    EXPECT_EQ(find_hint(listed.json_out(), "INTERRUPTED_INSTALL_PENDING"), nullptr) << listed.out;

    held.reset();
    r = t.cli.run({"pkg", "install", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(folder)));
    expect_consistent(t);
}

// pkg list asks the install lock whether the recorded run still goes on: a
// live process that does not hold it (a process id given again after a
// restart) is no reason for silence.
TEST(PkgRecovery, ListWarnsWhenTheRecordedProcessLivesButHoldsNoLock) {
    Installing t;
    upgrade_killed_at(t, "swap");
    if (HasFailure()) return;
    Json record = pending_record(t.cli);
    record["pid"] = static_cast<long>(::getpid());  // this test: alive, and no holder of the lock
    write_record(t.cli.home() / kPrefix, record.dump());
    auto listed = t.cli.run({"pkg", "list", "--json"});
    EXPECT_NE(find_hint(listed.json_out(), "INTERRUPTED_INSTALL_PENDING"), nullptr) << listed.out;
}

// The second user of a project folder the user shares with a group (writable
// by others, as umask 002 makes it) may put anything at the program's names
// there, but never a file of the user's: a record of intent or a kept copy
// that is another user's, writable by others, or that has a second name is
// not acted on, and a record naming a file the package does not deliver is
// refused whoever wrote it. The verb stops before changing anything, naming
// the file and why.
TEST(PkgRecovery, PlantedRecordOrKeptCopyChangesNothing) {
    const bool can_drop = ::access("/usr/bin/setpriv", X_OK) == 0;
    const std::string secret_sha = content_sha1_of("secret");
    struct Row {
        std::string name;
        std::string record_by;  // "user", "other" (uid 65534), "user 0666", "user linked"
        Json file;
        std::string kept_by = "";  // who makes the kept copy ".f1.txt.before-999999": "", "other", "user 0666"
        std::string why;           // a part of the message
        bool finished = false;
        // Planted as this version's record file, whole slots and all,
        // rather than as an earlier version's record.
        bool this_version = false;
    };
    const Json planted_secret{
        {"base", "workspace"}, {"path", "notes/secret.txt"}, {"before", nullptr}, {"after", secret_sha}};
    const Json placed_f1{{"base", "workspace"},
                         {"path", "placed/f1.txt"},
                         {"before", content_sha1_of("evil")},
                         {"after", content_sha1_of("one 1")},
                         {"kept", ".f1.txt.before-999999"}};
    const std::vector<Row> rows = {
        {"a record of another user", "other", planted_secret, "", "belongs to another user"},
        {"a record others may write", "user 0666", planted_secret, "", "may be written by others"},
        {"a record with a second name", "user linked", planted_secret, "", "has 2 names"},
        {"a file the package does not place", "user", planted_secret, "", "not a file the program delivers"},
        {"the user's source file", "user",
         Json{{"base", "workspace"},
              {"path", "src/main.c"},
              {"before", content_sha1_of("evil")},
              {"after", content_sha1_of("main")},
              {"kept", ".main.c.before-999999"}},
         "", "not a file the program delivers"},
        {"a kept copy of another user", "user", placed_f1, "other", "belongs to another user"},
        {"a kept copy others may write", "user", placed_f1, "user 0666", "may be written by others"},
        {"a finished entry naming a home folder", "user",
         Json{{"base", "home"},
              {"path", "mine"},
              {"folder", true},
              {"before", nullptr},
              {"after", nullptr},
              {"kept", ".mine.before-999999"}},
         "", "not a file the program delivers", true},
        {"a record file of another user", "other", planted_secret, "", "belongs to another user", false, true},
        {"a record file others may write", "user 0666", planted_secret, "", "may be written by others", false, true},
        {"a record file with a second name", "user linked", planted_secret, "", "has 2 names", false, true},
    };
    // Installed once, the home put back for each row.
    Installing t;
    t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    const SavedHome installed(t.cli, "installed");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool other = row.record_by == "other" || row.kept_by == "other";
        if (other && !can_drop) {
            std::cout << "skipped \"" << row.name << "\": setpriv is not installed\n";
            continue;
        }
        installed.restore();
        const stdfs::path home = t.cli.home();
        const stdfs::path prefix = home / kPrefix;
        t.cli.write_file("project/notes/secret.txt", "secret");
        t.cli.write_file("project/src/main.c", "main");
        stdfs::create_directories(home / "mine");
        stdfs::create_directories(home / ".mine.before-999999");
        std::ofstream(home / ".mine.before-999999" / "own.txt") << "own";
        // The project and the prefix shared: anyone may write into them.
        for (const auto& shared : {home / "project", prefix, home / "project/placed"})
            ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
        for (stdfs::path up = home; up != up.root_path() && up.filename() != "tmp"; up = up.parent_path())
            ::chmod(up.c_str(), 0755);
        Json entry{{"package", "acme/tool"},          {"before", "1.0.0"},       {"after", "1.0.0"},
                   {"work", Json::array()},           {"places", Json::array()}, {"set_aside", Json::array()},
                   {"files", Json::array({row.file})}};
        if (row.finished) entry["finished"] = true;
        const Json record = planted_record("install", entry, false);
        const auto write_as = [&](const std::string& by, const stdfs::path& path, const std::string& bytes) {
            if (by == "other") {
                RunOptions as_b{.stdin_bytes = bytes, .program = "/usr/bin/setpriv"};
                const auto written = t.cli.run({"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                                "umask 022 && cat > \"$0\"", path.string()},
                                               as_b);
                ASSERT_EQ(written.exit_code, 0) << written.describe();
                return;
            }
            std::ofstream(path) << bytes;
            ::chmod(path.c_str(), by == "user 0666" ? 0666 : 0644);
            if (by == "user linked") stdfs::create_hard_link(path, home / "second-name");
        };
        const char* const record_file = row.this_version ? ".operation.record" : ".operation.json";
        stdfs::remove(prefix / record_file);
        write_as(row.record_by, prefix / record_file,
                 row.this_version ? core::slots::image(core::slots::kFirstSlotSize, 1, record.dump()) : record.dump());
        if (!row.kept_by.empty()) {
            t.cli.write_file("project/placed/f1.txt", "one 1");
            write_as(row.kept_by, home / "project/placed/.f1.txt.before-999999", "evil");
        }
        auto r = t.cli.run({"pkg", "install", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_NE(r.describe().find(row.kept_by.empty() ? record_file : ".f1.txt.before-999999"),
                  std::string::npos)
            << r.describe();
        EXPECT_NE(r.describe().find(row.why), std::string::npos) << r.describe();
        EXPECT_EQ(t.cli.read_file("project/notes/secret.txt"), "secret");
        EXPECT_EQ(t.cli.read_file("project/src/main.c"), "main");
        EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "one 1");
        EXPECT_EQ(t.cli.read_file(".mine.before-999999/own.txt"), "own");
        EXPECT_FALSE(pending_record(prefix).is_null());
    }
}

// An earlier version named a delivered folder by the SHA-1 of its tree:
// each entry framed as its kind, its path and its content (a file's SHA-1),
// each ended by a NUL. Its record of an upgrade cut short (the skill folder
// of 2.0.0 in place, 1.0.0's set aside) is still undone: the folder is
// known as the change's by that digest, and the one set aside goes back.
TEST(PkgRecovery, AnEarlierVersionsRecordOfADeliveredFolderIsUndone) {
    Installing t;
    t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    const stdfs::path home = t.cli.home();
    const stdfs::path prefix = home / kPrefix;
    const auto tree_sha1 = [](const std::string& skill) {
        return content_sha1_of(std::string("f\0SKILL.md\0", 11) + content_sha1_of(skill) + std::string(1, '\0'));
    };
    ASSERT_EQ(t.cli.read_file(".claude/skills/use-tool/SKILL.md"), "use one");
    stdfs::rename(home / ".claude/skills/use-tool", home / ".claude/skills/.use-tool.before-999999");
    t.cli.write_file(".claude/skills/use-tool/SKILL.md", "use two");
    // The state files as they were kept before the cut upgrade.
    stdfs::copy_file(prefix / ".installed.json", prefix / "..installed.json.before-999999");
    Json record = planted_record("install",
                                 {{"package", "acme/tool"},
                                  {"before", "1.0.0"},
                                  {"after", "2.0.0"},
                                  {"work", Json::array()},
                                  {"places", Json::array()},
                                  {"set_aside", Json::array()},
                                  {"files",
                                   {{{"base", "home"},
                                     {"path", ".claude/skills/use-tool"},
                                     {"folder", true},
                                     {"before", tree_sha1("use one")},
                                     {"after", tree_sha1("use two")},
                                     {"kept", ".use-tool.before-999999"}}}}},
                                 false);
    record["installed_before"] = (prefix / "..installed.json.before-999999").string();
    std::ofstream(prefix / ".operation.json") << record.dump();
    // A verb that recovers first and then leaves the skill as it finds it.
    const auto r = t.cli.run({"pkg", "permissions", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(find_hint(r.json_out(), "SKILL_NOT_PUT_BACK"), nullptr) << r.out;
    EXPECT_EQ(t.cli.read_file(".claude/skills/use-tool/SKILL.md"), "use one");
    EXPECT_EQ(entries(t.cli, ".claude/skills"), Strings{"use-tool"});
    EXPECT_TRUE(pending_record(prefix).is_null());
    EXPECT_FALSE(stdfs::exists(prefix / ".operation.json"));
}

// The user's things a forged state record names: a file of the project no
// package places, and a skill of the user's own.
struct UsersOwn {
    explicit UsersOwn(Installing& t) : t(t) {
        t.cli.write_file("project/notes/secret.txt", "secret");
        t.cli.write_file(".claude/skills/mine/SKILL.md", "my own skill");
    }
    // .installed.json as the user's install wrote it, but naming both as
    // what acme/tool delivered.
    Json forged_installed() const {
        Json installed = t.installed();
        installed["acme/tool"]["placed_files"]["notes/secret.txt"] = content_sha1_of("secret");
        installed["acme/tool"]["delivered_skills"].push_back("mine");
        return installed;
    }
    void expect_untouched() const {
        EXPECT_EQ(t.cli.read_file("project/notes/secret.txt"), "secret");
        EXPECT_EQ(t.cli.read_file(".claude/skills/mine/SKILL.md"), "my own skill");
    }
    Installing& t;
};

// A second user of a project folder shared with a group may rename a file
// of their own over a state file or the key pins (no write bit on the file
// is needed, only on the folder), or put a link there: the program believes
// neither, and the verb stops before changing anything, naming the file
// and why. The user's own state file an earlier version left group-writable
// keeps working, and the next write gives it the program's mode; one anyone
// may write is refused.
TEST(PkgRecovery, StateFileOrPinAnotherUserCouldHaveWrittenChangesNothing) {
    const bool can_drop = ::access("/usr/bin/setpriv", X_OK) == 0;
    struct Row {
        std::string name;
        std::string file;  // below the prefix
        std::string
            by;  // "other" (uid 65534, renamed in), "other's link" (to the user's own copy), "user 0664", "user 0666"
        std::string why;  // a part of the message; empty: the verb succeeds
    };
    const std::vector<Row> rows = {
        {"a state file another user renamed in", ".installed.json", "other",
         "this prefix's state belongs to uid 65534"},
        {"another user's link to the user's own copy", ".installed.json", "other's link",
         "this prefix's state belongs to uid 65534"},
        {"a state file anyone may write", ".installed.json", "user 0666", "may be written by others"},
        {"the user's own group-writable state file", ".installed.json", "user 0664", ""},
        {"a lock file another user renamed in", ".lock.json", "other", "this prefix's state belongs to uid 65534"},
        {"a key pin file another user renamed in", ".cache/registry-keys.json", "other",
         "this prefix's state belongs to uid 65534"},
        {"the user's own group-writable key pins", ".cache/registry-keys.json", "user 0664", ""},
    };
    // Installed once, the home put back for each row.
    Installing t;
    const Json v1 = publish_delivering(t, "1.0.0");
    const Json v2 = publish_delivering(t, "2.0.0");
    t.resolve_to(Json::array({v1}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    const SavedHome installed(t.cli, "installed");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.by.starts_with("other") && !can_drop) {
            std::cout << "skipped \"" << row.name << "\": setpriv is not installed\n";
            continue;
        }
        installed.restore();
        const UsersOwn own(t);
        const stdfs::path home = t.cli.home();
        const stdfs::path prefix = home / kPrefix;
        const stdfs::path at = prefix / row.file;
        // What the row's file says: the pins with another key, a lock
        // file as it was, the installed packages naming the user's things.
        std::string bytes;
        if (row.file == ".installed.json") {
            bytes = own.forged_installed().dump();
        } else if (row.file == ".lock.json") {
            bytes = t.cli.read_file(std::string(kPrefix) + "/.lock.json");
        } else {
            Json pins = core::json::parse(t.cli.read_file(std::string(kPrefix) + "/" + row.file));
            if (!row.why.empty())
                for (auto& [url, pin] : pins.items()) pin["key_id"] = "the-other-users-key";
            bytes = pins.dump();
        }
        for (const auto& shared : {prefix, prefix / ".cache", home / "project"})
            ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
        for (stdfs::path up = home; up != up.root_path() && up.filename() != "tmp"; up = up.parent_path())
            ::chmod(up.c_str(), 0755);
        if (row.by.starts_with("other")) {
            const bool link = row.by == "other's link";
            const stdfs::path copy = home / "own-copy.json";
            if (link) std::ofstream(copy) << bytes;
            RunOptions as_b{.stdin_bytes = bytes, .program = "/usr/bin/setpriv"};
            const auto done = t.cli.run({"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                         link ? "ln -s \"$1\" \"$0.x\" && mv -Tf \"$0.x\" \"$0\""
                                              : "umask 022 && cat > \"$0.x\" && mv -f \"$0.x\" \"$0\"",
                                         at.string(), copy.string()},
                                        as_b);
            ASSERT_EQ(done.exit_code, 0) << done.describe();
        } else {
            std::ofstream(at) << bytes;
            ASSERT_EQ(::chmod(at.c_str(), row.by == "user 0666" ? 0666 : 0664), 0);
        }
        const bool pins = row.file.find("registry-keys") != std::string::npos;
        t.resolve_to(Json::array({v2}));
        auto r = pins ? t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"})
                      : t.cli.run({"pkg", "uninstall", "acme/tool", "--json"});
        if (row.why.empty()) {
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            struct stat st {};
            if (row.file == ".installed.json") {
                ASSERT_EQ(::stat(at.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 022, 0u) << "the next write gives it the program's mode";
                EXPECT_FALSE(t.installed().contains("acme/tool"));
                EXPECT_FALSE(t.cli.exists("project/placed/f1.txt"));
            } else {
                EXPECT_EQ(t.installed()["acme/tool"]["version"], "2.0.0");
            }
            own.expect_untouched();
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_NE(r.describe().find(at.string()), std::string::npos) << r.describe();
        EXPECT_NE(r.describe().find(row.why), std::string::npos) << r.describe();
        own.expect_untouched();
        EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "one");
        EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "one 1");
        EXPECT_TRUE(pending_record(t.cli).is_null());
    }
}

// A state record of the user's own naming a file or a skill folder the
// package's manifest does not deliver (an older program's record, or one a
// second user could edit while it was group-writable) is not the
// program's word: no verb that acts on the record's deliveries touches
// either, and each says what it left alone. What the manifest delivers
// goes as before.
TEST(PkgRecovery, StateRecordNamingWhatTheManifestDoesNotDeliverLeavesItAlone) {
    struct Row {
        std::string name;
        Strings verb;
        Strings left;  // the warnings
    };
    const std::vector<Row> rows = {
        {"uninstall", {"pkg", "uninstall", "acme/tool", "--json"}, {"PLACED_FILE_LEFT", "SKILL_LEFT"}},
        {"upgrade", {"pkg", "install", "acme/tool@2.0.0", "--json"}, {"SKILL_LEFT"}},
        {"heal", {"pkg", "install", "acme/tool@1.0.0", "--json"}, {"SKILL_LEFT"}},
        {"link over it",
         {"pkg", "link", "acme/tool", "--path", "CHECKOUT", "--json"},
         {"PLACED_FILE_LEFT", "SKILL_LEFT"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        const Json v1 = publish_delivering(t, "1.0.0");
        const Json v2 = publish_delivering(t, "2.0.0");
        t.resolve_to(Json::array({v1}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        const UsersOwn own(t);
        t.cli.write_file(std::string(kPrefix) + "/.installed.json", own.forged_installed().dump());
        // The heal has something to do: a skill the package delivers is gone.
        if (row.name == "heal") stdfs::remove_all(t.cli.home() / ".claude/skills/use-tool");
        t.cli.write_file("checkout/package.json", R"({"name": "acme/tool", "version": "9.0.0"})");
        Strings verb = row.verb;
        for (auto& word : verb)
            if (word == "CHECKOUT") word = (t.cli.home() / "checkout").string();
        t.resolve_to(Json::array({row.name == "upgrade" ? v2 : v1}));
        auto r = t.cli.run(verb);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        own.expect_untouched();
        const Json env = r.json_out();
        for (const auto& code : row.left) {
            const Json* hint = find_hint(env, code.c_str());
            ASSERT_NE(hint, nullptr) << code << " in " << r.out;
            const std::string message = (*hint)["message"];
            EXPECT_NE(message.find(code == "SKILL_LEFT" ? ".claude/skills/mine" : "notes/secret.txt"),
                      std::string::npos)
                << message;
        }
        const Json installed = t.installed();
        if (row.name == "uninstall" || row.name == "link over it") {
            EXPECT_FALSE(t.cli.exists("project/placed/f1.txt"));
            EXPECT_FALSE(t.cli.exists(".claude/skills/use-tool"));
        } else {
            EXPECT_EQ(installed["acme/tool"]["delivered_skills"], Json::array({"use-tool"}));
            EXPECT_TRUE(t.cli.exists(".claude/skills/use-tool/SKILL.md"));
        }
    }
}

// A file system that keeps no owners or modes (exFAT shows every file
// with the mode chosen at mount, 0777 here) cannot say who wrote a record
// or a kept copy: they are judged by their kind and names alone there, and
// a killed upgrade of a package delivering into such a project is still
// undone, with every file it delivered back.
TEST(PkgRecovery, OnAFileSystemWithoutModesAKilledUpgradeIsStillUndone) {
    Installing t;
    auto volume = Mount::exfat_fuse(t.cli.home() / "project");
    if (!volume) GTEST_SKIP() << "no exFAT file system: " << Mount::why_not();
    const RunOptions slow{.timeout = std::chrono::seconds(60)};
    const Json v1 = publish_delivering(t, "1.0.0");
    const Json v2 = publish_delivering(t, "2.0.0");
    for (const char* step : {"files", "state"}) {
        SCOPED_TRACE(step);
        t.resolve_to(Json::array({v1}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}, slow).exit_code, 0);
        t.resolve_to(Json::array({v2}));
        RunOptions killing = slow;
        killing.env["ZUVU_TEST_CRASH_AT"] = step;
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@2.0.0"}, killing).signal, SIGKILL);
        struct stat st {};
        ASSERT_EQ(::stat((t.cli.home() / kPrefix / ".operation.record").c_str(), &st), 0);
        ASSERT_NE(st.st_mode & 022, 0u) << "exFAT kept the mode the record was written with";
        const auto next = t.cli.run({"pkg", "install", "--json"}, slow);
        ASSERT_EQ(next.exit_code, 0) << next.describe();
        EXPECT_NE(next.out.find("rolled back an interrupted"), std::string::npos) << next.describe();
        EXPECT_TRUE(pending_record(t.cli).is_null());
        expect_consistent(t);
        expect_deliveries_agree(t, next);
    }
}

// The program's records get its own mode whatever the umask: no write bit
// for the group or others. A state file an earlier version left writable
// by the group keeps working, and the next write gives it that mode; a delivered
// file writable by them is kept as a copy the undo trusts, so a killed
// change of it is still undone.
TEST(PkgRecovery, RecordsGetTheProgramsModeWhateverTheUmask) {
    Installing t;
    t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
    const mode_t umask_before = ::umask(0002);
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    const stdfs::path prefix = t.cli.home() / kPrefix;
    const auto mode_of = [](const stdfs::path& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    };
    for (const char* file : {".installed.json", ".lock.json"}) EXPECT_EQ(mode_of(prefix / file) & 022, 0u) << file;
    // For a group others are in (uid 65534's): one that is the user's
    // alone would leave the file the user's own.
    ::chown((prefix / ".installed.json").c_str(), ::geteuid(), 65534);
    ::chmod((prefix / ".installed.json").c_str(), 0664);
    RunOptions killing;
    killing.env["ZUVU_TEST_CRASH_AT"] = "set-aside";
    auto killed = t.cli.run({"pkg", "uninstall", "acme/tool"}, killing);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
    EXPECT_EQ(mode_of(prefix / ".operation.record") & 022, 0u);
    for (const auto& e : stdfs::directory_iterator(t.cli.home() / "project/placed"))
        if (e.path().filename().string().find(".before-") != std::string::npos) {
            EXPECT_EQ(mode_of(e.path()) & 022, 0u) << e.path();
        }
    auto r = t.cli.run({"pkg", "install", "--json"});
    ::umask(umask_before);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_NE(find_hint(r.json_out(), "INTERRUPTED_INSTALL_RECOVERED"), nullptr) << r.out;
    EXPECT_EQ(t.installed()["acme/tool"]["version"], "1.0.0");
    EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "one 1");
    // The record read from the group-writable file was not healed but
    // installed again from the verified tarball, and so written anew: its
    // uninstall takes every rule the package registered, its posture's
    // included, and every delivery, and the file has the program's mode.
    EXPECT_FALSE(t.installed()["acme/tool"].contains("others_could_write")) << t.installed().dump();
    EXPECT_EQ(mode_of(prefix / ".installed.json") & 022, 0u);
    auto gone = t.cli.run({"pkg", "uninstall", "acme/tool", "--json"});
    ASSERT_EQ(gone.exit_code, 0) << gone.describe();
    EXPECT_EQ(find_hint(gone.json_out(), "PERMISSIONS_LEFT"), nullptr) << gone.out;
    const Json settings = core::json::parse(t.cli.read_file(".claude/settings.json"));
    EXPECT_EQ(settings["permissions"].value("allow", Json::array()), Json::array()) << settings.dump();
    EXPECT_FALSE(stdfs::exists(t.cli.home() / "project/placed/f1.txt"));
}

// While it lives, what the user's runs make is writable by the second user
// (uid 65534, in no group of the user's), as a shared group's folders are
// to a member of the group under umask 002: only then may the second user
// move the user's folders and the module's copies between folders.
struct SharedWithAnotherUser {
    mode_t before = ::umask(0);
    ~SharedWithAnotherUser() { ::umask(before); }
};

// A second user (uid 65534) who may rename entries in the owner folder and
// in the project exchanges, in a tight loop, the user's `important/` with
// each work or old copy of a module folder that appears
// ("{slug}.tmp-{pid}", "{slug}.old-{pid}"), until `stop` is written (or
// after 30 seconds). Only what takes no lock runs after the fork.
pid_t race_module_copies(const stdfs::path& owner_folder, const stdfs::path& victim, int stop) {
    const std::string victim_name = victim.filename().string();
    return test::fork_as_another_user([&] {
        const int dir = ::open(owner_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int victim_dir = ::open(victim.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || victim_dir < 0) ::_exit(3);
        test::exchange_until_stopped(
            dir, victim_dir, victim_name.c_str(), stop,
            [](std::string_view name) {
                return name.find(".tmp-") != std::string_view::npos || name.find(".old-") != std::string_view::npos;
            },
            2);
    });
}

// The module folder's work and old copies are removed, put back and
// recorded only as the very folders the run made or set aside: with a
// second user exchanging them with the user's folder throughout upgrades,
// and an uninstall, none of the user's files is lost and the user's folder
// never becomes the installed module.
TEST(PkgRecovery, ModuleCopiesExchangedByAnotherUserTakeNothingOfTheUsers) {
    const SharedWithAnotherUser shared;
    Installing t;
    const Json v1 = t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}});
    const Json v2 = t.publish("acme", "tool", "2.0.0", {{"v.txt", "two"}, {"install.sh", "sleep 0.2\n"}});
    t.resolve_to(Json::array({v1}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    const stdfs::path home = t.cli.home();
    const stdfs::path victim = home / "project/important";
    std::map<std::string, std::string> mine;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "note" + std::to_string(i) + ".txt";
        mine[name] = "the user's note " + std::to_string(i);
        t.cli.write_file("project/important/" + name, mine[name]);
    }
    for (const auto& open : {home / "project", home / kPrefix / "acme", victim})
        ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    for (stdfs::path up = home; up != up.root_path() && up.filename() != "tmp"; up = up.parent_path())
        ::chmod(up.c_str(), 0755);
    // Every note of the user's, wherever the second user left the folder.
    const auto notes_found = [&] {
        std::map<std::string, std::string> found;
        for (const auto& e : stdfs::recursive_directory_iterator(home))
            if (e.is_regular_file() && e.path().filename().string().starts_with("note"))
                found[e.path().filename().string()] = t.cli.read_file(stdfs::relative(e.path(), home).string());
        return found;
    };
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool up = round % 2 == 0;
        t.resolve_to(Json::array({up ? v2 : v1}));
        // As an archive's 0775 folders are to a member of the group.
        ::chmod((home / kPrefix / "acme/tool").c_str(), 0777);
        int stop[2];
        ASSERT_EQ(::pipe(stop), 0);
        const pid_t racer = race_module_copies(home / kPrefix / "acme", victim, stop[0]);
        ::close(stop[0]);
        const auto r = t.cli.run({"pkg", "install", up ? "acme/tool@2.0.0" : "acme/tool@1.0.0", "--json"});
        ASSERT_EQ(::write(stop[1], "x", 1), 1);
        ::close(stop[1]);
        int status = 0;
        ::waitpid(racer, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(r.signal.has_value()) << r.describe();
        EXPECT_EQ(notes_found(), mine);
        // The module is never the user's folder.
        EXPECT_FALSE(stdfs::exists(home / kPrefix / "acme/tool/note0.txt"));
    }
    const auto gone = t.cli.run({"pkg", "uninstall", "acme/tool", "--json"});
    EXPECT_FALSE(gone.signal.has_value()) << gone.describe();
    EXPECT_EQ(notes_found(), mine);
    // A link set aside (pkg unlink) is removed only as the very link it
    // was, never as the folder exchanged into its name.
    t.cli.write_file("dev/tool/package.json", manifest_json("acme/tool", "9.0.0"));
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("link round " + std::to_string(round));
        int stop[2];
        ASSERT_EQ(::pipe(stop), 0);
        const pid_t racer = race_module_copies(home / kPrefix / "acme", victim, stop[0]);
        ::close(stop[0]);
        const auto linked = t.cli.run({"pkg", "link", "acme/tool", "--path", "dev/tool", "--json"});
        const auto unlinked = t.cli.run({"pkg", "unlink", "acme/tool", "--json"});
        ASSERT_EQ(::write(stop[1], "x", 1), 1);
        ::close(stop[1]);
        int status = 0;
        ::waitpid(racer, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(linked.signal.has_value()) << linked.describe();
        EXPECT_FALSE(unlinked.signal.has_value()) << unlinked.describe();
        EXPECT_EQ(notes_found(), mine);
        // Wherever the racer left it, the user's folder comes back to its
        // name for the next round.
        if (!stdfs::is_directory(stdfs::symlink_status(victim))) {
            stdfs::remove(victim);
            for (const auto& e : stdfs::directory_iterator(home / kPrefix / "acme"))
                if (!e.is_symlink() && stdfs::exists(e.path() / "note0.txt")) stdfs::rename(e.path(), victim);
        }
    }
}

// A run killed part-way is ended by the next verb as its record says, and
// the record knows the module's work and old copies by identity from before
// they were filled or moved: what a second user exchanged into either name
// meanwhile is neither removed nor made the module. The upgrade is killed
// with its new version in place, as its install scripts are about to run (a
// script may run long; nothing writes the record from there through them);
// the unlink once committed, with the link it set aside still to delete.
TEST(PkgRecovery, KilledChangeRecoveredAfterAnotherUserTookItsCopiesNames) {
    struct Row {
        const char* name;
        bool link;         // the killed verb is pkg unlink of a linked acme/tool
        const char* step;  // where it is killed
        const char* copy;  // the copy whose name the second user takes
        bool exchange;     // exchanged with the user's folder, or the user's folder moved to the free name
    };
    const Row rows[] = {
        {"upgrade, old copy exchanged", false, "swap", ".old-", true},
        {"upgrade, work folder's name taken", false, "swap", ".tmp-", false},
        {"unlink, link set aside exchanged", true, "committed", ".old-", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const SharedWithAnotherUser shared;
        Installing t;
        const Json v1 = t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}});
        const Json v2 = t.publish("acme", "tool", "2.0.0", {{"v.txt", "two"}});
        t.resolve_to(Json::array({v1}));
        const auto first = t.cli.run({"pkg", "install", "acme/tool@1.0.0"});
        ASSERT_EQ(first.exit_code, 0) << first.describe();
        const stdfs::path home = t.cli.home();
        const stdfs::path victim = home / "project/important";
        const stdfs::path owner = home / kPrefix / "acme";
        // As an archive's 0775 folders are to a member of the group.
        ASSERT_EQ(::chmod((owner / "tool").c_str(), 0777), 0);
        std::map<std::string, std::string> mine;
        for (int i = 0; i < 12; ++i) {
            const std::string name = "note" + std::to_string(i) + ".txt";
            mine[name] = "the user's note " + std::to_string(i);
            t.cli.write_file("project/important/" + name, mine[name]);
        }
        for (const auto& open : {home / "project", owner, victim}) ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
        for (stdfs::path up = home; up != up.root_path() && up.filename() != "tmp"; up = up.parent_path())
            ::chmod(up.c_str(), 0755);
        RunOptions killing;
        killing.env["ZUVU_TEST_CRASH_AT"] = row.step;
        if (row.link) {
            t.cli.write_file("dev/tool/package.json", manifest_json("acme/tool", "9.0.0"));
            ASSERT_EQ(t.cli.run({"pkg", "link", "acme/tool", "--path", "dev/tool"}).exit_code, 0);
            const auto killed = t.cli.run({"pkg", "unlink", "acme/tool"}, killing);
            ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
        } else {
            t.resolve_to(Json::array({v2}));
            const auto killed = t.cli.run({"pkg", "install", "acme/tool@2.0.0"}, killing);
            ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
        }
        std::string old_name;
        for (const auto& e : stdfs::directory_iterator(owner))
            if (e.path().filename().string().find(".old-") != std::string::npos) old_name = e.path().filename();
        ASSERT_FALSE(old_name.empty());
        std::string taken = old_name;
        taken.replace(taken.find(".old-"), 5, row.copy);
        const std::string taken_path = (owner / taken).string();
        const std::string victim_path = victim.string();
        const int flags = row.exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        const pid_t racer = test::fork_as_another_user([&] {
            ::_exit(::renameat2(AT_FDCWD, victim_path.c_str(), AT_FDCWD, taken_path.c_str(), flags) == 0 ? 0 : 4);
        });
        int status = 0;
        ::waitpid(racer, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const auto r = t.cli.run({"pkg", "install", "--json"});
        EXPECT_FALSE(r.signal.has_value()) << r.describe();
        // The old copy lost to the undo is said, and the version of before
        // comes back from its tarball: no verb is stopped by it.
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        if (!row.link && row.exchange) {
            const Json env = r.json_out();
            EXPECT_NE(find_hint(env, "MODULE_NOT_PUT_BACK"), nullptr) << r.describe();
        }
        std::map<std::string, std::string> found;
        for (const auto& e : stdfs::recursive_directory_iterator(home))
            if (e.is_regular_file() && e.path().filename().string().starts_with("note"))
                found[e.path().filename().string()] = t.cli.read_file(stdfs::relative(e.path(), home).string());
        EXPECT_EQ(found, mine);
        EXPECT_FALSE(stdfs::exists(owner / "tool/note0.txt")) << "the user's folder became the module";
        // The change ended; after an upgrade's, the module holds the version
        // asked for.
        EXPECT_TRUE(pending_record(t.cli).is_null()) << r.describe();
        if (!row.link) {
            EXPECT_EQ(core::fs::read_file_quietly(owner / "tool/v.txt"), "two") << r.describe();
        }
    }
}

// pkg link replaces the installed version with the user's checkout, and
// with it what that version delivered (the checkout delivers nothing), its
// allow rules, autoMode line and the ledger's line of it included, while
// the user's own line stays: after pkg unlink the next install delivers
// afresh, blaming the user for nothing, and its uninstall leaves nothing
// behind.
TEST(PkgRecovery, LinkAndUnlinkLeaveNoDeliveryUnknown) {
    Installing t;
    t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
    t.cli.write_file(".claude/settings.json", R"({"autoMode": {"allow": ["my own line"]}})");
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    ASSERT_NE(t.cli.read_file(".claude/settings.json").find("line one"), std::string::npos);
    const auto nothing_of_the_package = [&](const RunResult& run) {
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        const Json settings = core::json::parse(t.cli.read_file(".claude/settings.json"));
        EXPECT_EQ(settings["autoMode"]["allow"], Json({"$defaults", "my own line"})) << settings.dump();
        EXPECT_EQ(settings["permissions"].value("allow", Json::array()), Json::array()) << settings.dump();
        const Json ledger = core::json::parse(t.cli.read_file(".vorl/automode-region.json"));
        EXPECT_EQ(ledger["lines"].value("allow", Strings{}), Strings{}) << ledger.dump();
        EXPECT_TRUE(pending_record(t.cli).is_null());
        for (const char* root : {".claude", ".vorl"})
            for (const auto& name : entries(t.cli, root)) EXPECT_EQ(name.find(".before-"), std::string::npos) << name;
    };
    t.cli.write_file("dev/tool/package.json", manifest_json("acme/tool", "9.0.0"));
    auto linked = t.cli.run({"pkg", "link", "acme/tool", "--path", "dev/tool", "--json"});
    {
        SCOPED_TRACE("linked");
        nothing_of_the_package(linked);
    }
    EXPECT_EQ(entries(t.cli, "project/placed"), Strings{});
    auto unlinked = t.cli.run({"pkg", "unlink", "acme/tool", "--json"});
    {
        SCOPED_TRACE("unlinked");
        nothing_of_the_package(unlinked);
    }
    t.resolve_to(Json::array({publish_delivering(t, "2.0.0")}));
    auto r = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(find_hint(r.json_out(), "SKILL_COLLISION"), nullptr) << r.out;
    expect_deliveries_agree(t, r);
}

// What a killed first install left outside the prefix goes with its undo:
// the program's abandoned temporaries beside the files the record named
// (two folders deep too) and beside the agent's settings are swept by the
// next verb under the lock before the undo, and the folders the install
// made to hold its deliveries go while empty; a folder that stood before
// it, empty or not, stays. An upgrade that made a new folder to place into
// takes it away with its undo likewise.
TEST(PkgRecovery, UndoneFirstInstallLeavesNoFolderOrTemporaryBehind) {
    Installing t;
    t.resolve_to(Json::array({publish_delivering(t, "1.0.0", "placed/tool/")}));
    // The user's own, empty: it stood before the install.
    stdfs::create_directories(t.cli.home() / ".codex/skills");
    RunOptions killing;
    killing.env["ZUVU_TEST_CRASH_AT"] = "saved";
    const auto killed = t.cli.run({"pkg", "install", "acme/tool@1.0.0"}, killing);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
    // A writer killed mid-write (its process long gone) left these.
    t.cli.write_file("project/placed/tool/.zuvu-zuzi-4000000-7.part", "half");
    t.cli.write_file(".claude/.zuvu-zuzi-4000000-8.part", "half");
    auto r = t.cli.run({"pkg", "uninstall", "acme/nothing", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_FALSE(t.cli.exists(kInstalled));  // none before the install, none after its undo
    EXPECT_FALSE(t.cli.exists("project/placed"));
    EXPECT_FALSE(t.cli.exists(".claude/.zuvu-zuzi-4000000-8.part"));
    for (const char* made : {".claude/skills", "project/vorl_modules/acme"}) EXPECT_FALSE(t.cli.exists(made)) << made;
    EXPECT_EQ(entries(t.cli, ".codex/skills"), Strings{});
    EXPECT_TRUE(pending_record(t.cli).is_null());

    t.resolve_to(Json::array({publish_delivering(t, "1.1.0")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.1.0"}).exit_code, 0);
    t.resolve_to(Json::array({publish_delivering(t, "2.0.0", "placed/tool/")}));
    const auto upgrade = t.cli.run({"pkg", "install", "acme/tool@2.0.0"}, killing);
    ASSERT_EQ(upgrade.signal, SIGKILL) << upgrade.describe();
    ASSERT_TRUE(t.cli.exists("project/placed/tool"));
    r = t.cli.run({"pkg", "uninstall", "acme/nothing", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(t.installed()["acme/tool"]["version"], "1.1.0");
    EXPECT_EQ(entries(t.cli, "project/placed"), (Strings{"f1.txt", "f2.txt", "f3.txt"}));
}

// A change killed between setting a folder aside and its commit (or just
// after it), then its disk unmounted and mounted again from another loop
// device, as a reboot gives a disk another device number: the next verb
// knows the folders the record names by what they are on that disk, not by
// the number it had, and settles the change, nothing of it left.
TEST(PkgRecovery, KilledChangeSettlesOnceItsDiskComesBackUnderAnotherDeviceNumber) {
    const struct {
        const char* verb;
        Strings args;
        const char* point;
    } rows[] = {
        {"upgrade", {"pkg", "install", "acme/tool@2.0.0"}, "swap"},
        {"upgrade", {"pkg", "install", "acme/tool@2.0.0"}, "files"},
        {"upgrade", {"pkg", "install", "acme/tool@2.0.0"}, "folder-aside"},
        {"upgrade", {"pkg", "install", "acme/tool@2.0.0"}, "saved"},
        {"upgrade", {"pkg", "install", "acme/tool@2.0.0"}, "committed"},
        {"uninstall", {"pkg", "uninstall", "acme/tool"}, "set-aside"},
        {"uninstall", {"pkg", "uninstall", "acme/tool"}, "files"},
        {"uninstall", {"pkg", "uninstall", "acme/tool"}, "folder-aside"},
        {"uninstall", {"pkg", "uninstall", "acme/tool"}, "saved"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.verb) + " killed at " + row.point);
        Installing t;
        const stdfs::path prefix = t.cli.home() / kPrefix;
        const auto disk = Mount::ext4(prefix, "64M");
        if (!disk) GTEST_SKIP() << Mount::why_not();
        stdfs::remove_all(prefix / "lost+found");
        const Json v1 = publish_delivering(t, "1.0.0");
        const Json v2 = publish_delivering(t, "2.0.0");
        t.resolve_to(Json::array({v1}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        t.resolve_to(Json::array({v2}));
        RunOptions killing;
        killing.env["ZUVU_TEST_CRASH_AT"] = row.point;
        const auto killed = t.cli.run(row.args, killing);
        ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
        struct stat before {};
        ASSERT_EQ(::stat(prefix.c_str(), &before), 0);
        ASSERT_TRUE(disk->mount_from_another_device()) << Mount::why_not();
        struct stat after {};
        ASSERT_EQ(::stat(prefix.c_str(), &after), 0);
        ASSERT_NE(after.st_dev, before.st_dev);
        auto r = t.cli.run({"pkg", "install", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(find_hint(r.json_out(), "CLEANUP_FAILED"), nullptr) << r.out;
        EXPECT_TRUE(pending_record(t.cli).is_null());
        EXPECT_EQ(leftovers(t.cli, std::string(kPrefix) + "/acme"), Strings{});
        expect_consistent(t);
        expect_deliveries_agree(t, r);
    }
}

// A change killed while its managed file waits in its sibling, written and
// not yet renamed: the next verb takes that sibling as the cut run's (its
// record named the file before it was made) and settles the change, the
// folder the first install made for the file gone with it. A file at the
// sibling name of a file no record names is the user's, and stays.
TEST(PkgRecovery, AManagedFilesSiblingACutLeftGoesWithTheNextVerb) {
    const struct {
        const char* name;
        bool installed;  // acme/tool 1.0.0 is installed before it
    } rows[] = {{"first install", false}, {"upgrade", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        const Json v1 = publish_delivering(t, "1.0.0");
        const Json v2 = publish_delivering(t, "2.0.0");
        if (row.installed) {
            t.resolve_to(Json::array({v1}));
            ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
            t.cli.write_file(".hooks/other.vorl-managed-new", "mine");
        }
        t.resolve_to(Json::array({row.installed ? v2 : v1}));
        const auto cut = t.cli.run({"pkg", "install", row.installed ? "acme/tool@2.0.0" : "acme/tool@1.0.0"},
                                   {.env = {{"ZUVU_TEST_SIGNAL_AT", "KILL:write:tool.sh"}}});
        ASSERT_EQ(cut.signal, SIGKILL) << cut.describe();
        ASSERT_TRUE(t.cli.exists(".hooks/tool.vorl-managed-new"));
        const auto r = t.cli.run({"pkg", "install", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_NE(find_hint(r.json_out(), "INTERRUPTED_INSTALL_RECOVERED"), nullptr) << r.out;
        EXPECT_TRUE(pending_record(t.cli).is_null());
        Strings left = program_leftovers(t.cli.home());
        std::erase(left, ".hooks/other.vorl-managed-new");
        EXPECT_EQ(left, Strings{});
        if (row.installed) {
            EXPECT_EQ(entries(t.cli, ".hooks"), (Strings{"other.vorl-managed-new", "tool.sh"}));
            // The verb settles the change, then installs what the project
            // names: the managed file is that version's.
            const bool upgraded = t.installed()["acme/tool"]["version"] == "2.0.0";
            EXPECT_EQ(t.cli.read_file(".hooks/tool.sh"), upgraded ? "hook two" : "hook one");
            EXPECT_EQ(t.cli.read_file(".hooks/other.vorl-managed-new"), "mine");
            expect_consistent(t);
        } else {
            EXPECT_FALSE(t.cli.exists(".hooks"));
            EXPECT_FALSE(t.cli.exists(std::string(kPrefix) + "/acme"));
        }
    }
}

// Publishes 1.0.0 and 2.0.0 and readies the registry for a verb to be cut:
// with `installed`, 1.0.0 is installed first and the verb gets 2.0.0, else
// 1.0.0. 1.0.0's release goes into `first`.
void ready_for_cut(Installing& t, bool installed, Json& first) {
    first = publish_delivering(t, "1.0.0");
    const Json second = publish_delivering(t, "2.0.0");
    if (installed) {
        t.resolve_to(Json::array({first}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    }
    t.resolve_to(Json::array({installed ? second : first}));
}

// A change cut at each of its steps, then the user's secret taken away
// before the next verb (a fresh home over a kept project, a wiped
// configuration), on the same disk and once that disk is mounted again
// under another device number: the next verb knows what the record names
// by what stands there (the birth time it recorded, the numbers on the same
// device, the digests of what was delivered) and settles the change: one
// version everywhere, what was delivered that version's, nothing of the
// program's left, and no word that blames another user, another process or
// an earlier version. The upgrade is cut with the secret kept too: what is
// delivered must not depend on the secret. The project on sshfs mounted
// again, which numbers every file afresh and keeps no birth time, with the
// secret kept and lost: only what the run wrote into its folders tells
// them.
TEST(PkgRecovery, ACutChangeSettlesWithTheSecretLost) {
    const struct {
        const char* name;
        Strings args;
        bool installed;  // acme/tool 1.0.0 is installed before it
        std::vector<bool> secret_lost;
    } verbs[] = {
        {"upgrade", {"pkg", "install", "acme/tool@2.0.0"}, true, {true, false}},
        {"uninstall", {"pkg", "uninstall", "acme/tool"}, true, {true}},
        {"first install", {"pkg", "install", "acme/tool@1.0.0"}, false, {true}},
    };
    // A step, or ("KILL:" and a point) a kill inside the first removal
    // through a private folder, the entry moved in and not yet gone.
    // "folder-made": the work folder made (and marked where numbers do not
    // stay), its identity not yet recorded.
    const char* const points[] = {"folder-made", "extract",   "set-aside", "swap",
                                  "files",       "committed", "removal",   "KILL:removal-moved"};
    // Past these a cut upgrade is finished, not undone.
    const std::set<std::string> committed = {"committed", "removal"};
    const char* const blaming[] = {"earlier version", "another user", "exchanged", "who else"};
    enum class Disk { same, ext4_again, sshfs_again };
    for (const Disk where : {Disk::same, Disk::ext4_again, Disk::sshfs_again}) {
        int reached = 0;
        for (const auto& verb : verbs)
            for (const bool lost : where == Disk::sshfs_again ? std::vector<bool>{true, false} : verb.secret_lost)
                for (const char* point : points) {
                    SCOPED_TRACE(std::string(verb.name) + " cut at " + point +
                                 (where == Disk::same         ? ", the same disk"
                                  : where == Disk::ext4_again ? ", its disk mounted again"
                                                              : ", its sshfs mounted again") +
                                 (lost ? ", the secret lost" : ", the secret kept"));
                    Installing t;
                    const stdfs::path prefix = t.cli.home() / kPrefix;
                    std::unique_ptr<Mount> disk;
                    if (where == Disk::ext4_again) {
                        disk = Mount::ext4(prefix, "64M");
                        if (!disk) GTEST_SKIP() << "the rows that mount the disk again: " << Mount::why_not();
                        stdfs::remove_all(prefix / "lost+found");
                    } else if (where == Disk::sshfs_again) {
                        const stdfs::path real = t.cli.home().parent_path() / "prefix.real";
                        stdfs::create_directories(real);
                        stdfs::create_directories(prefix);
                        disk = Mount::sshfs(real, prefix, t.cli.home().parent_path() / "ssh");
                        if (!disk) GTEST_SKIP() << "the rows on sshfs: " << Mount::why_not();
                    }
                    Json v1;
                    ASSERT_NO_FATAL_FAILURE(ready_for_cut(t, verb.installed, v1));
                    RunOptions cutting;
                    cutting.env[std::string_view(point).starts_with("KILL:") ? "ZUVU_TEST_SIGNAL_AT"
                                                                             : "ZUVU_TEST_CRASH_AT"] = point;
                    const auto cut = t.cli.run(verb.args, cutting);
                    // A step this verb never takes.
                    if (!cut.signal) {
                        EXPECT_EQ(cut.exit_code, 0) << cut.describe();
                        continue;
                    }
                    ASSERT_EQ(*cut.signal, SIGKILL) << cut.describe();
                    ++reached;
                    if (lost) stdfs::remove(t.cli.config_home() / "zuvu-zuzi" / "temporaries.key");
                    if (disk) {
                        ASSERT_TRUE(disk->mount_from_another_device()) << Mount::why_not();
                    }
                    t.resolve_to(Json::array({v1}));
                    const auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"});
                    ASSERT_EQ(r.exit_code, 0) << r.describe();
                    const auto listed = t.cli.run({"pkg", "list", "--json"});
                    ASSERT_EQ(listed.exit_code, 0) << listed.describe();
                    for (const auto& said : {r.describe(), listed.describe()})
                        for (const char* words : blaming) EXPECT_EQ(said.find(words), std::string::npos) << said;
                    for (const char* code : {"MODULE_NOT_PUT_BACK", "MODULE_KEPT", "CLEANUP_FAILED"})
                        EXPECT_EQ(find_hint(r.json_out(), code), nullptr) << r.out;
                    EXPECT_EQ(find_hint(listed.json_out(), "INTERRUPTED_INSTALL_PENDING"), nullptr) << listed.out;
                    EXPECT_TRUE(pending_record(t.cli).is_null());
                    EXPECT_EQ(program_leftovers(t.cli.home()), Strings{});
                    expect_consistent(t);
                    // What the next verb says it did with the cut change: an
                    // upgrade cut once committed is finished, and the verb then
                    // goes down to 1.0.0 (2.0.0's rules stay, as a downgrade
                    // keeps them); one cut before is rolled back, and 1.0.0
                    // never left. A first install rolled back is made afresh.
                    const Json env = r.json_out();
                    const auto said = [&](const std::string& words) {
                        return std::any_of(env["hints"].begin(), env["hints"].end(), [&](const Json& h) {
                            return h["code"] == "INTERRUPTED_INSTALL_RECOVERED" &&
                                   h["message"].get<std::string>().starts_with(words);
                        });
                    };
                    const bool finished = said("acme/tool: finished an interrupted install");
                    const bool upgrade = verb.args.back() == "acme/tool@2.0.0";
                    if (upgrade) {
                        EXPECT_EQ(finished, committed.contains(point)) << r.out;
                    }
                    expect_deliveries_agree(t, r, Then::uninstall,
                                            upgrade && finished ? Came::down_from_later
                                            : said("acme/tool: rolled back an interrupted install; it is not installed")
                                                ? Came::afresh
                                                : Came::otherwise);
                }
        // Most steps are taken by each verb.
        EXPECT_GE(reached, 10);
    }
}

// A first install killed once the record names what it delivers, its
// module's manifest then emptied (as a power cut empties a file whose data
// had not reached the disk): the next verb undoes it as its record says,
// the record being this program's own. The same record without the
// program's mark (as a clone could bring one) has only the manifest's word,
// and is refused with nothing changed.
TEST(PkgRecovery, FirstInstallIsUndoneAsItsOwnRecordSaysWhateverItsManifestHolds) {
    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "the program's record" : "the record without its mark");
        Installing t;
        t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
        RunOptions killing;
        killing.env["ZUVU_TEST_CRASH_AT"] = "files";
        const auto killed = t.cli.run({"pkg", "install", "acme/tool@1.0.0"}, killing);
        ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
        const stdfs::path prefix = t.cli.home() / kPrefix;
        Json record = pending_record(t.cli);
        ASSERT_TRUE(record.contains("mark")) << record.dump();
        ASSERT_TRUE(t.cli.exists(kModule + "/package.json"));
        t.cli.write_file(kModule + "/package.json", "");
        if (!marked) {
            record.erase("mark");
            write_record(prefix, record.dump());
        }
        auto r = t.cli.run({"pkg", "install", "--json"});
        if (!marked) {
            EXPECT_EQ(r.exit_code, 1) << r.describe();
            EXPECT_NE(r.describe().find("Move it away"), std::string::npos) << r.describe();
            EXPECT_FALSE(pending_record(t.cli).is_null());
            EXPECT_TRUE(t.cli.exists(kModule));
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_NE(find_hint(r.json_out(), "INTERRUPTED_INSTALL_RECOVERED"), nullptr) << r.out;
        EXPECT_TRUE(pending_record(t.cli).is_null());
        EXPECT_FALSE(t.cli.exists(std::string(kPrefix) + "/acme"));
        EXPECT_EQ(entries(t.cli, "project/placed"), Strings{});
        for (const char* root : {".claude/skills", ".codex/skills"}) EXPECT_EQ(entries(t.cli, root), Strings{}) << root;
    }
}

// A first install killed after its skill folders moved into place, their
// files then left as a power cut leaves what the disk had not written yet
// (a name with no bytes, or bytes of NUL): the next verb takes each folder
// as the one the change delivered, and removes it. A folder whose file
// holds other bytes was changed since: it stays, and the next verb says so.
TEST(PkgRecovery, SkillFoldersAPowerCutBlankedAreTakenBackAndChangedOnesAreNamed) {
    const std::string skill = "skills/use-tool/";
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> written;  // below each skill folder
        bool left;
    } rows[] = {
        {"every file blanked", {{"SKILL.md", ""}, {"ref/a.md", std::string(7, '\0')}, {"ref/b.md", ""}}, false},
        {"some blanked, the rest whole", {{"SKILL.md", std::string(7, '\0')}}, false},
        {"a file changed since", {{"SKILL.md", ""}, {"ref/a.md", "my notes"}}, true},
        {"a file added since", {{"ref/c.md", ""}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0",
                                            {{"package.json", R"({"name": "acme/tool", "version": "1.0.0"})"},
                                             {skill + "SKILL.md", "use one"},
                                             {skill + "ref/a.md", "ref a 1"},
                                             {skill + "ref/b.md", "ref b 1"}})}));
        RunOptions killing;
        killing.env["ZUVU_TEST_CRASH_AT"] = "state";
        const auto killed = t.cli.run({"pkg", "install", "acme/tool@1.0.0"}, killing);
        ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
        for (const char* root : {".claude/skills", ".codex/skills"}) {
            ASSERT_EQ(entries(t.cli, root), Strings{"use-tool"}) << root;
            for (const auto& [file, bytes] : row.written)
                t.cli.write_file(std::string(root) + "/use-tool/" + file, bytes);
        }
        auto r = t.cli.run({"pkg", "install", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_NE(find_hint(r.json_out(), "INTERRUPTED_INSTALL_RECOVERED"), nullptr) << r.out;
        EXPECT_TRUE(pending_record(t.cli).is_null());
        EXPECT_FALSE(t.cli.exists(std::string(kPrefix) + "/acme"));
        for (const char* root : {".claude/skills", ".codex/skills"}) {
            EXPECT_EQ(entries(t.cli, root), row.left ? Strings{"use-tool"} : Strings{}) << root;
            const std::string folder = (t.cli.home() / root / "use-tool").string();
            EXPECT_EQ(r.describe().find(folder + " holds neither") != std::string::npos, row.left) << r.describe();
        }
        EXPECT_EQ(find_hint(r.json_out(), "SKILL_NOT_PUT_BACK") != nullptr, row.left) << r.out;
        EXPECT_EQ(program_leftovers(t.cli.home()), Strings{});
    }
}

// An upgrade killed once its record names the skill folders and before it
// set the old ones aside: each folder still holds what stood before, an
// empty file of it included where the new version writes bytes. The blank
// rule is for what the change wrote; the next verb leaves the old folders
// as they are, and does not say anyone changed them.
TEST(PkgRecovery, SkillFoldersStillAsBeforeAreNeitherTakenNorNamed) {
    const std::string skill = "skills/use-tool/";
    const struct {
        const char* name;
        const char* skill_md_after;  // SKILL.md of 2.0.0; 1.0.0 has "use one"
    } rows[] = {
        {"only the empty file differs", "use one"},
        {"the empty file and another differ", "use two"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        const Json v1 = t.publish("acme", "tool", "1.0.0",
                                  {{"package.json", R"({"name": "acme/tool", "version": "1.0.0"})"},
                                   {skill + "SKILL.md", "use one"},
                                   {skill + "ref/notes.md", ""}});
        const Json v2 = t.publish("acme", "tool", "2.0.0",
                                  {{"package.json", R"({"name": "acme/tool", "version": "2.0.0"})"},
                                   {skill + "SKILL.md", row.skill_md_after},
                                   {skill + "ref/notes.md", "notes"}});
        upgrade_killed_between(t, v1, v2, "files");
        ASSERT_FALSE(pending_record(t.cli).is_null());
        t.resolve_to(Json::array({v1}));
        auto r = t.cli.run({"pkg", "install", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_NE(find_hint(r.json_out(), "INTERRUPTED_INSTALL_RECOVERED"), nullptr) << r.out;
        EXPECT_EQ(find_hint(r.json_out(), "SKILL_NOT_PUT_BACK"), nullptr) << r.out;
        for (const char* root : {".claude/skills", ".codex/skills"}) {
            SCOPED_TRACE(root);
            ASSERT_EQ(entries(t.cli, root), Strings{"use-tool"});
            EXPECT_EQ(t.cli.read_file(std::string(root) + "/use-tool/SKILL.md"), "use one");
            EXPECT_EQ(t.cli.read_file(std::string(root) + "/use-tool/ref/notes.md"), "");
        }
    }
}

// A placed file the user edited before an uninstall or an upgrade: the
// change leaves it (it is the user's now) and keeps nothing of it. Undone,
// killed or failed, the change never touched it: no word says someone
// changed it since, and it holds the user's bytes.
TEST(PkgRecovery, APlacedFileTheChangeLeftIsNotNamedAtItsUndo) {
    const struct {
        const char* name;
        Strings args;
        const char* crash_at;  // none: the change fails by itself
    } rows[] = {
        {"an uninstall killed", {"pkg", "uninstall", "acme/tool"}, "state"},
        {"an upgrade killed", {"pkg", "install", "acme/tool@2.0.0"}, "state"},
        {"an upgrade whose script fails", {"pkg", "install", "acme/tool@2.0.0"}, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        const Json v1 = publish_delivering(t, "1.0.0");
        Json v2 = publish_delivering(t, "2.0.0");
        if (!row.crash_at) v2 = t.publish("acme", "tool", "2.0.0", {{"v.txt", "two"}, {"install.sh", "exit 3\n"}});
        t.resolve_to(Json::array({v1}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        const std::string edited = "project/placed/f1.txt";
        t.cli.write_file(edited, "my own lines");
        t.resolve_to(Json::array({v2}));
        RunOptions options;
        if (row.crash_at) options.env["ZUVU_TEST_CRASH_AT"] = row.crash_at;
        Strings args = row.args;
        args.push_back("--json");
        auto r = t.cli.run(args, options);
        if (row.crash_at) {
            ASSERT_EQ(r.signal, SIGKILL) << r.describe();
            t.resolve_to(Json::array({v1}));
            r = t.cli.run({"pkg", "install", "--json"});
            ASSERT_EQ(r.exit_code, 0) << r.describe();
        }
        EXPECT_EQ(r.describe().find("FILE_NOT_PUT_BACK"), std::string::npos) << r.describe();
        EXPECT_EQ(t.cli.read_file(edited), "my own lines");
    }
}

// A verb of a run through a release's life, with what the registry
// resolves for it.
struct VerbStep {
    Strings args;
    Json resolved;
};
// The install of 1.0.0 (`v1`), the upgrade to 2.0.0 (`v2`), the uninstall.
std::vector<VerbStep> install_upgrade_uninstall(const Json& v1, const Json& v2) {
    return {
        {{"pkg", "install", "acme/tool@1.0.0"}, Json::array({v1})},
        {{"pkg", "install", "acme/tool@2.0.0"}, Json::array({v2})},
        {{"pkg", "uninstall", "acme/tool"}, Json::array({v2})},
    };
}

// HOME moved under a FUSE mount of its own (`mount` given the real folder
// and HOME); false, with HOME back in place, when it cannot be mounted.
template <class MountIt>
std::unique_ptr<Mount> home_on_fuse(Installing& t, MountIt mount) {
    const stdfs::path home = t.cli.home();
    const stdfs::path real = home.parent_path() / "home.real";
    stdfs::rename(home, real);
    stdfs::create_directory(home);
    auto fuse = mount(real, home);
    if (!fuse) {
        stdfs::remove(home);
        stdfs::rename(real, home);
    }
    return fuse;
}

// HOME, and the prefix and placed files below it, on FUSE drivers whose
// numbers cannot all be believed: bindfs shows the link count it last
// looked up (a kept copy seems to have two names after its file was
// replaced), sshfs gives each name of a file an inode number of its own (a
// kept copy made as a link seems another file). Install, upgrade and
// uninstall of a package with placed files, a managed file, a skill and
// allow rules, each at once after the last: each ends whole, with no
// record, kept copy or warning left.
TEST(PkgRecovery, EveryVerbEndsWholeOnFuseDriversThatMisreportNumbers) {
    for (const std::string driver : {"bindfs", "sshfs"}) {
        SCOPED_TRACE(driver);
        Installing t;
        const auto fuse = home_on_fuse(t, [&](const stdfs::path& real, const stdfs::path& home) {
            return driver == "bindfs" ? Mount::bindfs(real, home)
                                      : Mount::sshfs(real, home, home.parent_path() / "ssh");
        });
        if (!fuse) GTEST_SKIP() << Mount::why_not();
        const Json v1 = publish_delivering(t, "1.0.0");
        const Json v2 = publish_delivering(t, "2.0.0");
        const auto steps = install_upgrade_uninstall(v1, v2);
        for (const auto& step : steps) {
            SCOPED_TRACE(step.args.at(1) + " " + step.args.at(2));
            t.resolve_to(step.resolved);
            Strings args = step.args;
            args.push_back("--json");
            const auto r = t.cli.run(args);
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            for (const char* code : {"CLEANUP_FAILED", "AUTOMODE_SETTINGS_UNTOUCHED", "PERMISSIONS_LEFT"})
                EXPECT_EQ(find_hint(r.json_out(), code), nullptr) << code << " in " << r.out;
            EXPECT_TRUE(pending_record(t.cli).is_null());
            for (const char* folder : {"project/placed", ".hooks", ".claude", ".claude/skills", ".vorl"})
                for (const auto& name : entries(t.cli, folder))
                    EXPECT_EQ(name.find(".before-"), std::string::npos) << folder << "/" << name;
        }
        const Json settings = core::json::parse(t.cli.read_file(".claude/settings.json"));
        for (const auto& rule : settings["permissions"].value("allow", Strings{}))
            EXPECT_EQ(rule.find("tool-"), std::string::npos) << settings.dump();
        EXPECT_EQ(entries(t.cli, "project/placed"), Strings{});
        EXPECT_FALSE(t.cli.exists(kModule));
        for (const char* root : {".claude/skills", ".codex/skills"}) EXPECT_EQ(entries(t.cli, root), Strings{}) << root;
    }
}

// `pkg link` with HOME on bindfs, the checkout under HOME: nothing is asked
// of the link just made that its one server thread answers by following the
// link back into the mount (where it would wait on itself for good). The
// link and the unlink end, well within a bound, and work.
TEST(PkgRecovery, LinkOnBindfsEndsAndWorks) {
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--multithreaded"}}) {
        SCOPED_TRACE(options.empty() ? "single-threaded" : "multithreaded");
        Installing t;
        const auto fuse = home_on_fuse(
            t, [&](const stdfs::path& real, const stdfs::path& home) { return Mount::bindfs(real, home, options); });
        if (!fuse) GTEST_SKIP() << Mount::why_not();
        t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        t.cli.write_file("ck/package.json", manifest_json("acme/tool", "9.0.0"));
        RunOptions bounded;
        bounded.timeout = std::chrono::seconds(30);
        auto r = t.cli.run({"pkg", "link", "acme/tool", "--path", (t.cli.home() / "ck").string()}, bounded);
        ASSERT_FALSE(r.timed_out) << r.describe();
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(stdfs::is_symlink(t.cli.home() / kModule));
        EXPECT_TRUE(pending_record(t.cli).is_null());
        r = t.cli.run({"pkg", "unlink", "acme/tool"}, bounded);
        ASSERT_FALSE(r.timed_out) << r.describe();
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_FALSE(stdfs::is_symlink(t.cli.home() / kModule));
        EXPECT_EQ(t.cli.read_file("ck/package.json"), manifest_json("acme/tool", "9.0.0"));
    }
}

// HOME on sshfs without its cache of folders, where a folder descriptor
// rewound lists nothing: every removal lists through a fresh open, so an
// install, an upgrade and an uninstall (a skill and placed files each) leave
// no private removal folder holding what they removed. Once more with a
// run's mark in the module folder that the driver kept under its hidden
// name (as one may when it handles a close beside the mark's removal): each
// verb judges the module without it, so the uninstall takes every placed
// file and skill it delivered.
TEST(PkgRecovery, RemovalsLeaveNothingOnSshfsWithoutFolderCache) {
    for (const bool hidden_mark : {false, true}) {
        SCOPED_TRACE(hidden_mark ? "a hidden mark in the module folder" : "as the verbs leave it");
        Installing t;
        const auto fuse = home_on_fuse(t, [&](const stdfs::path& real, const stdfs::path& home) {
            return Mount::sshfs(real, home, home.parent_path() / "ssh", "dir_cache=no");
        });
        if (!fuse) GTEST_SKIP() << Mount::why_not();
        const Json v1 = publish_delivering(t, "1.0.0");
        const Json v2 = publish_delivering(t, "2.0.0");
        for (const auto& step : install_upgrade_uninstall(v1, v2)) {
            SCOPED_TRACE(step.args.at(1) + " " + step.args.at(2));
            if (hidden_mark && t.cli.exists(kModule))
                std::ofstream(t.cli.home() / kModule / ".fuse_hidden0000004300000001")
                    << "zuvu-zuzi made 0123456789abcdef0123456789abcdef\n";
            t.resolve_to(step.resolved);
            const auto r = t.cli.run(step.args);
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_EQ(r.err.find("_LEFT"), std::string::npos) << r.err;
            std::error_code ec;
            for (auto it = stdfs::recursive_directory_iterator(t.cli.home(), ec); !ec && it != stdfs::end(it);
                 it.increment(ec))
                EXPECT_FALSE(it->path().filename().string().starts_with(".zuvu-zuzi-gone-") ||
                             core::fs::is_program_temporary(it->path().filename().string()))
                    << it->path();
            EXPECT_FALSE(ec) << ec.message();
        }
        EXPECT_FALSE(t.cli.exists(kModule));
        for (const char* root : {".claude/skills", ".codex/skills"}) EXPECT_EQ(entries(t.cli, root), Strings{}) << root;
    }
}

// A skill delivery cut while its folder is staged in a temporary folder
// beside the skills, HOME on sshfs, then HOME mounted again (sshfs numbers
// every file afresh at each mount and keeps no birth time): the staging
// folder proves itself by the token its lock file holds, not by numbers
// the driver gave it once, and goes with the next verb, which settles the
// change: one version everywhere, nothing of the program's left.
TEST(PkgRecovery, ASkillDeliveryCutSettlesOnceItsSshfsHomeIsMountedAgain) {
    const struct {
        const char* name;
        Strings args;
        bool installed;  // acme/tool 1.0.0 is installed before it
    } verbs[] = {
        {"first install", {"pkg", "install", "acme/tool@1.0.0"}, false},
        {"upgrade", {"pkg", "install", "acme/tool@2.0.0"}, true},
    };
    // The skill's file written into the staging folder, and its commit
    // there; the first folder lock taken (a row only where it is the
    // skill staging's).
    const char* const points[] = {"KILL:write:SKILL.md", "KILL:commit:SKILL.md", "KILL:folder-lock"};
    int staged = 0;
    for (const auto& verb : verbs)
        for (const char* point : points) {
            SCOPED_TRACE(std::string(verb.name) + " cut at " + point);
            Installing t;
            const auto fuse = home_on_fuse(t, [&](const stdfs::path& real, const stdfs::path& home) {
                return Mount::sshfs(real, home, home.parent_path() / "ssh");
            });
            if (!fuse) GTEST_SKIP() << Mount::why_not();
            Json v1;
            ASSERT_NO_FATAL_FAILURE(ready_for_cut(t, verb.installed, v1));
            const auto cut = t.cli.run(verb.args, {.env = {{"ZUVU_TEST_SIGNAL_AT", point}}});
            if (!cut.signal) {
                EXPECT_EQ(cut.exit_code, 0) << cut.describe();
                continue;
            }
            ASSERT_EQ(*cut.signal, SIGKILL) << cut.describe();
            const Strings left = program_leftovers(t.cli.home());
            if (std::none_of(left.begin(), left.end(), [](const std::string& path) {
                    return path.starts_with(".claude/skills/.zuvu-zuzi-") ||
                           path.starts_with(".codex/skills/.zuvu-zuzi-");
                }))
                continue;
            ++staged;
            ASSERT_TRUE(fuse->mount_from_another_device()) << Mount::why_not();
            t.resolve_to(Json::array({v1}));
            const auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"});
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            for (const char* code : {"CLEANUP_FAILED", "SKILL_NOT_PUT_BACK", "MODULE_KEPT"})
                EXPECT_EQ(find_hint(r.json_out(), code), nullptr) << code << " in " << r.out;
            EXPECT_TRUE(pending_record(t.cli).is_null());
            EXPECT_EQ(program_leftovers(t.cli.home()), Strings{});
            EXPECT_EQ(t.installed()["acme/tool"]["version"], "1.0.0");
            for (const char* root : {".claude/skills", ".codex/skills"}) {
                EXPECT_EQ(entries(t.cli, root), Strings{"use-tool"}) << root;
                EXPECT_EQ(t.cli.read_file(std::string(root) + "/use-tool/SKILL.md"), "use one") << root;
            }
            expect_consistent(t);
        }
    // The skill's staging is cut at its file's write in each verb at least.
    EXPECT_GE(staged, 2);
}

// The paths and bytes below the folders a package verb changes (the
// project, the agents' folders, the home's managed files), for telling that
// a refused verb changed nothing.
std::map<std::string, std::string> changed_folders(const CliRunner& cli) {
    std::map<std::string, std::string> out;
    for (const char* top : {"project", ".claude", ".codex", ".hooks", ".vorl", "ck"}) {
        std::error_code ec;
        for (auto it = stdfs::recursive_directory_iterator(cli.home() / top, ec); !ec && it != stdfs::end(it);
             it.increment(ec)) {
            const auto rel = stdfs::relative(it->path(), cli.home()).string();
            // A file by its size and a hash of its bytes, which keeps a
            // failure's listing readable.
            const auto bytes = [&] {
                const std::string held = cli.read_file(rel);
                return std::to_string(held.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(held));
            };
            out[rel] = it->is_symlink()          ? "-> " + stdfs::read_symlink(it->path()).string()
                       : it->is_regular_file(ec) ? bytes()
                                                 : "/";
        }
    }
    return out;
}

// HOME, the project and a checkout on FUSE drivers whose inode numbers do
// not stay: one that numbers every look afresh, rclone's writes cache (a
// file in a renamed folder cannot be read until it is uploaded) and sshfs
// (a number per name; Debian's build reads no link that leads out of the
// mount). Install, heal, upgrade (placed files, a managed file and a
// skill), link, unlink and uninstall, each at once after the last: each
// ends within its bound and either works or refuses, naming the file
// system, before it changes anything; nothing of the program's is left,
// and no word blames another process or user.
TEST(PkgRecovery, EveryVerbWorksOrRefusesFirstWhereInodeNumbersDoNotStay) {
    using MountAt = std::function<std::unique_ptr<Mount>(const stdfs::path& real, const stdfs::path& home)>;
    const struct {
        const char* type;  // as the mount table names it
        MountAt mount;
    } rows[] = {
        {"fuse.renumbering",
         [](const stdfs::path& real, const stdfs::path& home) { return Mount::renumbering(real, home); }},
        {"fuse.rclone",
         [](const stdfs::path& real, const stdfs::path& home) {
             return Mount::rclone(real, home, home.parent_path() / "rclone");
         }},
        {"fuse.sshfs", [](const stdfs::path& real,
                          const stdfs::path& home) { return Mount::sshfs(real, home, home.parent_path() / "ssh"); }},
    };
    std::string skipped;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        Installing t;
        const auto fuse = home_on_fuse(t, row.mount);
        if (!fuse) {
            skipped += std::string(row.type) + ": " + Mount::why_not() + "\n";
            continue;
        }
        const Json v1 = publish_delivering(t, "1.0.0");
        const Json v2 = publish_delivering(t, "2.0.0");
        t.cli.write_file("ck/package.json", manifest_json("acme/tool", "9.0.0"));
        const std::string checkout = (t.cli.home() / "ck").string();
        const struct {
            const char* name;
            Strings args;
            Json resolved;
            std::function<void()> before;
            std::function<void()> expect;  // once the verb worked
        } steps[] = {
            {"install",
             {"pkg", "install", "acme/tool@1.0.0"},
             Json::array({v1}),
             [] {},
             [&] { EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "one 1"); }},
            {"heal",
             {"pkg", "install", "acme/tool@1.0.0"},
             Json::array({v1}),
             [&] { stdfs::remove(t.cli.home() / "project/placed/f1.txt"); },
             [&] { EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "one 1"); }},
            {"upgrade",
             {"pkg", "install", "acme/tool@2.0.0"},
             Json::array({v2}),
             [] {},
             [&] {
                 EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "two 1");
                 EXPECT_EQ(entries(t.cli, ".claude/skills").size(), 1u);
             }},
            {"link",
             {"pkg", "link", "acme/tool", "--path", checkout},
             Json::array({v2}),
             [] {},
             [&] { EXPECT_TRUE(stdfs::is_symlink(t.cli.home() / kModule)); }},
            {"unlink",
             {"pkg", "unlink", "acme/tool"},
             Json::array({v2}),
             [] {},
             [&] { EXPECT_FALSE(stdfs::is_symlink(t.cli.home() / kModule)); }},
            {"uninstall",
             {"pkg", "uninstall", "acme/tool"},
             Json::array({v2}),
             [] {},
             [&] {
                 EXPECT_FALSE(t.cli.exists(kModule));
                 EXPECT_EQ(entries(t.cli, "project/placed"), Strings{});
                 for (const char* root : {".claude/skills", ".codex/skills"})
                     EXPECT_EQ(entries(t.cli, root), Strings{}) << root;
             }},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            step.before();
            t.resolve_to(step.resolved);
            const auto before = changed_folders(t.cli);
            const auto r = t.cli.run(step.args);
            ASSERT_FALSE(r.timed_out) << r.describe();
            const std::string said = r.out + r.err;
            for (const char* blame : {"another", "others", "someone", "exchanged", "earlier version", "replaced"})
                EXPECT_EQ(said.find(blame), std::string::npos) << blame << " in " << r.describe();
            EXPECT_EQ(program_leftovers(t.cli.home()), Strings{});
            if (r.exit_code != 0) {
                // Refused: the file system is named, and nothing changed.
                EXPECT_NE(said.find(row.type), std::string::npos) << r.describe();
                EXPECT_EQ(changed_folders(t.cli), before);
                EXPECT_TRUE(pending_record(t.cli).is_null());
                break;
            }
            EXPECT_TRUE(pending_record(t.cli).is_null());
            step.expect();
        }
        EXPECT_EQ(t.cli.read_file("ck/package.json"), manifest_json("acme/tool", "9.0.0"));
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// The project, or the agent's folder in the home, on bindfs views that show
// every file with a mode or an owner the program cannot give (writable by
// all; another user's): the first install refuses, naming the file system
// and what it shows, before it changes anything, and says so again at the
// next verb instead of blaming another user for what it wrote. The home is
// judged as the prefix is: skills and settings are written there too, the
// settings by a rename in their folder, which is judged even where the
// skills folder below it lies on a file system of its own.
TEST(PkgRecovery, ViewsShowingOtherModesOrOwnersAreRefusedBeforeTheFirstChange) {
    const struct {
        const char* mounted;  // below the home
        std::vector<std::string> options;
        const char* shows;
        bool settings_only = false;  // the agent's settings there, its skills on a tmpfs
    } rows[] = {
        {"project", {"--perms=a+w"}, "shows every file as mode 0622"},
        {"project", {"--force-user=65534"}, "shows every file as owner uid 65534"},
        {".claude", {"--perms=a+w"}, "shows every file as mode 0622"},
        {".claude", {"--force-user=65534"}, "shows every file as owner uid 65534"},
        {".claude", {"--perms=a+w"}, "shows every file as mode 0622", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.mounted) + " " + row.options.front() +
                     (row.settings_only ? ", only the settings on it" : ""));
        Installing t;
        // That folder alone: the configuration stays where the user keeps it.
        const stdfs::path mounted = t.cli.home() / row.mounted;
        const stdfs::path real = t.cli.home() / (std::string(row.mounted) + ".real");
        stdfs::create_directories(real);
        if (row.settings_only) {
            stdfs::create_directories(real / "skills");
            t.cli.write_file(std::string(row.mounted) + ".real/settings.json", "{}\n");
        }
        const auto fuse = Mount::bindfs(real, mounted, row.options);
        if (!fuse) GTEST_SKIP() << Mount::why_not();
        std::unique_ptr<Mount> skills;
        if (row.settings_only) {
            skills = Mount::tmpfs(mounted / "skills");
            if (!skills) GTEST_SKIP() << Mount::why_not();
        }
        t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
        const auto before = changed_folders(t.cli);
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            const auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0"});
            ASSERT_FALSE(r.timed_out) << r.describe();
            EXPECT_EQ(r.exit_code, 1) << r.describe();
            EXPECT_NE(r.err.find("is on a file system (fuse)"), std::string::npos) << r.describe();
            EXPECT_NE(r.err.find(row.shows), std::string::npos) << r.describe();
            EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.describe();
            for (const char* blame : {"another", "others", "someone", "exchanged"})
                EXPECT_EQ(r.err.find(blame), std::string::npos) << blame << " in " << r.describe();
            EXPECT_EQ(changed_folders(t.cli), before);
            EXPECT_EQ(program_leftovers(t.cli.home()), Strings{});
        }
        const auto listed = t.cli.run({"pkg", "list"});
        EXPECT_EQ(listed.exit_code, 0) << listed.describe();
    }
}

// A verb killed while it tries a file system that may make its numbers up
// (its small folder, file and link made there) leaves that folder; the next
// verb that tries it takes the folder first, and works.
TEST(PkgRecovery, AProbeKilledHalfwayIsTakenByTheNextVerb) {
    Installing t;
    const stdfs::path project = t.cli.home() / "project";
    stdfs::create_directories(t.cli.home() / "project.real");
    const auto fuse = Mount::bindfs(t.cli.home() / "project.real", project);
    if (!fuse) GTEST_SKIP() << Mount::why_not();
    t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
    const auto cut = t.cli.run({"pkg", "install", "acme/tool@1.0.0"},
                               {.env = {{"ZUVU_TEST_SIGNAL_AT", "KILL:probe-made"}}});
    ASSERT_EQ(cut.signal, SIGKILL) << cut.describe();
    ASSERT_NE(program_leftovers(t.cli.home()), Strings{});
    const auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(program_leftovers(t.cli.home()), Strings{});
    expect_consistent(t);
}

// An undone first install, by pkg install or by a replay of the lock (pkg
// ci), killed anywhere between naming its files and its mark, takes every
// folder it made to deliver into, the one right below the project or the
// home included.
TEST(PkgRecovery, UndoneFirstInstallTakesEveryFolderItMade) {
    for (const bool ci : {false, true})
        for (const char* point : {"files", "state", "saved"}) {
            SCOPED_TRACE(std::string(ci ? "ci" : "install") + " killed at " + point);
            Installing t;
            t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
            std::string lock;
            if (ci) {
                // The lock of an install, replayed into a project and home
                // that hold nothing else.
                ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
                lock = t.cli.read_file(kLock);
                for (const char* made : {"project", ".claude", ".codex", ".hooks", ".vorl"})
                    stdfs::remove_all(t.cli.home() / made);
                t.cli.write_file(kLock, lock);
            }
            RunOptions killing;
            killing.env["ZUVU_TEST_CRASH_AT"] = point;
            const auto killed = t.cli.run(ci ? Strings{"pkg", "ci"} : Strings{"pkg", "install", "acme/tool@1.0.0"},
                                          killing);
            ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
            // Placed by then, past the point the record names them.
            if (std::string(point) != "files") {
                ASSERT_TRUE(t.cli.exists("project/placed"));
            }
            auto r = t.cli.run({"pkg", "uninstall", "acme/nothing", "--json"});
            EXPECT_EQ(r.exit_code, 1) << r.describe();
            EXPECT_EQ(entries(t.cli, "project"), Strings{"vorl_modules"});
            for (const char* made : {".claude", ".codex", ".hooks", ".vorl"}) EXPECT_FALSE(t.cli.exists(made)) << made;
            if (ci) {
                EXPECT_EQ(t.cli.read_file(kLock), lock);
            }
        }
}

}  // namespace
}  // namespace vorl_duvu::test
