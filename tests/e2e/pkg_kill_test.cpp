// A package verb killed at the calls through which it changes the disk,
// one call at a time (by its number in the run, strace injecting the
// SIGKILL), and a removal whose unlinkat fails: the next verb ends well,
// disk and records agree, and nothing of the program's is left anywhere,
// in the project, the agents' folders, the prefix, the configuration or
// TMPDIR.
//
// The kills are tried at every call of the kinds that change what a name
// shows, flush it or lock it, and at a sample of the writes; a row with
// more of them than its share of the suite's time takes an even sample of
// those too. ZUVU_TEST_EVERY_KILL=1 tries every call of every kind, each
// write included, and says how many it tried.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "support/delivering.hpp"
#include "support/installing.hpp"
#include "support/leftovers.hpp"
#include "support/saved_home.hpp"
#include "support/strace_lines.hpp"
#include "support/tracing.hpp"
#include "support/tree_snapshot.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// The kills one row tries at most in the sampled form: the whole table must
// stay within a minute and a half of the suite's time.
constexpr std::size_t kRowBudget = 6;

// A verb from a home where it has work to do, and the verb run after it
// was killed.
struct VerbRow {
    std::string name;
    // Brings the home to where the verb starts; the registry resolves
    // afterwards to what the verb and the next one install.
    std::function<void(Installing&)> setup;
    Strings verb;
    std::string cwd = "";  // the folder both run in, below the home; empty: the home
    Strings next = {};     // empty: the verb itself again
};

void PrintTo(const VerbRow& row, std::ostream* os) { *os << row.name; }

// publish_delivering's 1.0.0 installed beside acme/keep, the user's
// checkout of the package in dev/tool; the registry resolves to `then`
// ("1.0.0" or "2.0.0") and acme/keep.
void install_delivering(Installing& t, const std::string& then) {
    const Json v1 = publish_delivering(t, "1.0.0");
    const Json keep = t.publish("acme", "keep", "1.0.0", {{"k.txt", "k"}});
    t.resolve_to(Json::array({v1, keep}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    t.cli.write_file("dev/tool/package.json", manifest_json("acme/tool", "9.0.0"));
    t.cli.write_file("dev/tool/own.txt", "mine");
    if (then == "2.0.0") t.resolve_to(Json::array({publish_delivering(t, "2.0.0"), keep}));
}

std::vector<VerbRow> verb_rows() {
    return {
        {"Upgrade", [](Installing& t) { install_delivering(t, "2.0.0"); }, {"pkg", "install", "acme/tool@2.0.0"}},
        {"Uninstall",
         [](Installing& t) { install_delivering(t, "1.0.0"); },
         {"pkg", "uninstall", "acme/tool"},
         "",
         // The uninstall done, its run again would find nothing to remove.
         {"pkg", "install"}},
        {"Add",
         [](Installing& t) {
             install_delivering(t, "2.0.0");
             t.cli.write_file("project/package.json", R"({"name": "acme/project", "version": "0.1.0"})");
         },
         {"pkg", "add", "acme/tool@2.0.0"},
         "project"},
        {"Heal",
         [](Installing& t) {
             install_delivering(t, "1.0.0");
             stdfs::remove(t.cli.home() / "project/placed/f1.txt");
             stdfs::remove_all(t.cli.home() / ".claude/skills/use-tool");
         },
         {"pkg", "install", "acme/tool@1.0.0"}},
        {"Permissions",
         [](Installing& t) {
             install_delivering(t, "1.0.0");
             Json settings = core::json::parse(t.cli.read_file(".claude/settings.json"));
             settings["autoMode"]["allow"] = Json::array();
             t.cli.write_file(".claude/settings.json", settings.dump());
         },
         {"pkg", "permissions"}},
        {"Link",
         [](Installing& t) { install_delivering(t, "1.0.0"); },
         {"pkg", "link", "acme/tool", "--path", "dev/tool"}},
        {"Unlink",
         [](Installing& t) {
             install_delivering(t, "1.0.0");
             ASSERT_EQ(t.cli.run({"pkg", "link", "acme/tool", "--path", "dev/tool"}).exit_code, 0);
         },
         {"pkg", "unlink", "acme/tool"},
         "",
         // The unlink done, its run again would find no link to remove.
         {"pkg", "install"}},
    };
}

RunOptions in(const std::string& cwd) {
    RunOptions options;
    if (!cwd.empty()) options.cwd = cwd;
    return options;
}

Strings as_json(Strings args) {
    args.push_back("--json");
    return args;
}

// After a killed or failed run: the next verb ends well, leaves disk and
// records agreeing, what the package delivers agreeing with the version
// installed (a linked checkout delivers nothing of its own), the user's
// checkout as it was, and nothing of the program's in the home (the
// project, the agents' folders, the prefix, the configuration) or TMPDIR.
void expect_next_verb_leaves_nothing(const Installing& t, const Strings& next, const std::string& cwd) {
    const auto r = t.cli.run(as_json(next), in(cwd));
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    expect_consistent(t);
    EXPECT_EQ(t.cli.read_file("dev/tool/own.txt"), "mine");
    EXPECT_EQ(program_leftovers(t.cli.home()), Strings{});
    EXPECT_EQ(program_leftovers(t.cli.tmp_dir()), Strings{});
    // The uninstall that shows the records name every placed file costs a
    // run: the sampled form leaves it out.
    if (!t.installed()["acme/tool"].value("linked", false))
        expect_deliveries_agree(t, r, every_kill() ? Then::uninstall : Then::keep);
}

// The failed expectations of the running test so far.
int failure_count() {
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failures = 0;
    for (int i = 0; i < result->total_part_count(); ++i) failures += result->GetTestPartResult(i).failed();
    return failures;
}

class PkgKilled : public ::testing::TestWithParam<VerbRow> {};

TEST_P(PkgKilled, AtEachDiskCallTheNextVerbLeavesNothingOfTheProgramsBehind) {
    const VerbRow& row = GetParam();
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: no call can be killed at";
    Installing t;
    row.setup(t);
    if (HasFatalFailure()) return;
    const SavedHome before(t.cli, "snapshot");
    const Strings next = row.next.empty() ? row.verb : row.next;

    std::string set;
    for (const auto& call : disk_changing_calls()) set += (set.empty() ? "" : ",") + call;
    const stdfs::path log = t.cli.root() / "calls.log";
    const auto counted = run_traced(t.cli, *strace, {"-o", log.string(), "-e", "trace=" + set}, as_json(row.verb),
                                    in(row.cwd));
    ASSERT_EQ(counted.exit_code, 0) << counted.describe();
    const auto calls = traced_calls(core::fs::read_file(log));
    const bool every = every_kill();
    const auto positions = kill_positions(calls, kRowBudget);

    const auto started = std::chrono::steady_clock::now();
    int killed_at = 0;
    // The kills after which something of the program's stood for the next
    // verb to finish.
    int left_behind = 0;
    std::vector<std::string> failed;
    for (const auto& call : positions) {
        before.restore();
        const auto killed = run_traced(t.cli, *strace, kill_at(call), as_json(row.verb), in(row.cwd));
        if (killed.signal != SIGKILL) continue;
        ++killed_at;
        left_behind += !program_leftovers(t.cli.home()).empty() || !program_leftovers(t.cli.tmp_dir()).empty();
        const int failures_before = failure_count();
        {
            SCOPED_TRACE("killed at " + call.at());
            expect_next_verb_leaves_nothing(t, next, row.cwd);
        }
        if (failure_count() > failures_before) failed.push_back(call.at());
        if (HasFailure() && !every) break;
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::cout << row.name << ": " << calls.size() << " calls, " << positions.size() << " tried, " << killed_at
              << " killed, " << left_behind << " left something, " << failed.size() << " failed, " << took.count()
              << " s" << std::endl;
    std::map<std::string, int> kinds;
    for (const auto& call : calls) kinds[call.name] = call.n;
    for (const auto& [name, count] : kinds) std::cout << "  " << name << " " << count;
    std::cout << std::endl;
    for (const auto& at : failed) std::cout << "  failed after a kill at " << at << std::endl;
    EXPECT_GT(killed_at, 0);
}

INSTANTIATE_TEST_SUITE_P(EachVerb, PkgKilled, ::testing::ValuesIn(verb_rows()),
                         [](const auto& info) { return info.param.name; });

// The folders below the home with their modes that a change makes on its
// way before it names what it puts there: the module's owner folder, the
// skills roots and the folders above them, the home's .vorl.
std::map<std::string, std::string> folders_of(const CliRunner& cli) {
    std::map<std::string, std::string> out;
    for (auto& [path, what] : snapshot(cli.home(), {".config"}))
        for (const char* watched : {"project/vorl_modules/acme", ".claude", ".codex", ".vorl"})
            if (what.starts_with("folder") && (path == watched || path.starts_with(std::string(watched) + "/")))
                out.emplace(path, what);
    return out;
}

// A change that makes folders on its way to what it delivers: a first
// install of a package of a new owner, with a skill, placed files, a
// managed file in a folder of its own and the agent's settings, or the
// same by `pkg ci` into a prefix that holds only its lock file.
struct FirstRow {
    std::string name;
    Strings verb;
};

void PrintTo(const FirstRow& row, std::ostream* os) { *os << row.name; }

class PkgKilledFirst : public ::testing::TestWithParam<FirstRow> {};

// Killed at each call that makes a folder of the change's own (not a
// temporary's), at the call after it, and at a spread of the other
// disk-changing calls (every one with ZUVU_TEST_EVERY_KILL=1), then the
// next verb: the tree is the one before or the one a whole run leaves,
// folder for folder; no folder the run made stays without what it was made
// to hold.
TEST_P(PkgKilledFirst, AtEachCallNoFolderItMadeStaysForTheNextVerb) {
    const FirstRow& row = GetParam();
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: no call can be killed at";
    Installing t;
    t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
    // The prefix as a locked verb leaves it: what it holds stays once made.
    ASSERT_EQ(t.cli.run({"pkg", "install"}).exit_code, 0);
    const auto installed = [&] {
        return t.cli.exists("project/vorl_modules/.installed.json") && t.installed().contains("acme/tool");
    };
    if (row.name == "Ci") {
        const SavedHome empty(t.cli, "empty");
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        const std::string lock = t.cli.read_file("project/vorl_modules/.lock.json");
        empty.restore();
        t.cli.write_file("project/vorl_modules/.lock.json", lock);
    }
    ASSERT_FALSE(installed());
    const SavedHome before(t.cli, "snapshot");
    const auto folders_before = folders_of(t.cli);
    // The next verb: a change of nothing, which settles what the kill left
    // and heals what a finished run installed.
    const Strings next = {"pkg", "install", "--json"};

    const stdfs::path log = t.cli.root() / "calls.log";
    std::string set;
    for (const auto& call : disk_changing_calls()) set += (set.empty() ? "" : ",") + call;
    const auto whole = run_traced(t.cli, *strace, {"-o", log.string(), "-e", "trace=" + set}, as_json(row.verb));
    ASSERT_EQ(whole.exit_code, 0) << whole.describe();
    ASSERT_EQ(t.cli.run(next).exit_code, 0);
    const auto folders_after = folders_of(t.cli);
    ASSERT_NE(folders_after, folders_before);

    // The calls, and which of them make a folder that is no temporary's.
    std::vector<std::string> lines;
    for (auto& line : strace_lines(core::fs::read_file(log)))
        if (const auto paren = line.find('('); paren != std::string::npos && paren > 0) lines.push_back(line);
    const auto calls = traced_calls(core::fs::read_file(log));
    ASSERT_EQ(lines.size(), calls.size());
    const auto makes_own_folder = [&](std::size_t i) {
        return calls[i].name.starts_with("mkdir") && lines[i].find("zuvu-zuzi") == std::string::npos &&
               lines[i].find(".tmp-") == std::string::npos && lines[i].find(".old-") == std::string::npos;
    };
    const auto sampled = kill_positions(calls, kRowBudget);
    std::vector<TracedCall> positions;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const bool sample = std::any_of(sampled.begin(), sampled.end(), [&](const TracedCall& c) {
            return c.name == calls[i].name && c.n == calls[i].n;
        });
        if (sample || makes_own_folder(i) || (i > 0 && makes_own_folder(i - 1))) positions.push_back(calls[i]);
    }

    int killed_at = 0, old_tree = 0;
    for (const auto& call : positions) {
        SCOPED_TRACE("killed at " + call.at());
        before.restore();
        const auto killed = run_traced(t.cli, *strace, kill_at(call), as_json(row.verb));
        if (killed.signal != SIGKILL) continue;
        ++killed_at;
        const auto r = t.cli.run(next);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        // Without a state file, the folders below tell that nothing stays.
        if (t.cli.exists("project/vorl_modules/.installed.json")) expect_consistent(t);
        EXPECT_EQ(program_leftovers(t.cli.home()), Strings{});
        const bool now = installed();
        old_tree += !now;
        EXPECT_EQ(folders_of(t.cli), now ? folders_after : folders_before);
        if (HasFailure() && !every_kill()) break;
    }
    std::cout << row.name << ": " << calls.size() << " calls, " << positions.size() << " tried, " << killed_at
              << " killed, " << old_tree << " left the tree of before" << std::endl;
    EXPECT_GT(old_tree, 0);
}

INSTANTIATE_TEST_SUITE_P(EachRun, PkgKilledFirst,
                         ::testing::Values(FirstRow{"Install", {"pkg", "install", "acme/tool@1.0.0"}},
                                           FirstRow{"Ci", {"pkg", "ci"}}),
                         [](const auto& info) { return info.param.name; });

// An unlinkat that fails (EIO, as a failing disk or a network file system
// answers) at each of the removals an uninstall of a delivering package
// makes: the run ends as it can, and the next verb finishes what was left,
// a removal's private folder included, and leaves nothing of the
// program's.
TEST(PkgRemovalFailed, AtEachUnlinkatOfAnUninstallTheNextVerbLeavesNothingBehind) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: no call can be made to fail";
    Installing t;
    install_delivering(t, "1.0.0");
    if (HasFatalFailure()) return;
    const SavedHome before(t.cli, "snapshot");
    const Strings uninstall = {"pkg", "uninstall", "acme/tool", "--json"};
    const stdfs::path log = t.cli.root() / "calls.log";
    const auto counted = run_traced(t.cli, *strace, {"-o", log.string(), "-e", "trace=unlinkat"}, uninstall);
    ASSERT_EQ(counted.exit_code, 0) << counted.describe();
    const auto calls = spread(traced_calls(core::fs::read_file(log)), kRowBudget);
    ASSERT_FALSE(calls.empty());
    // The failures after which something of the program's stood for the
    // next verb to finish.
    int left_behind = 0;
    for (const auto& call : calls) {
        SCOPED_TRACE(call.at() + " failed");
        before.restore();
        const auto failing = run_traced(t.cli, *strace, fail_at(call, "EIO"), uninstall);
        ASSERT_FALSE(failing.signal.has_value()) << failing.describe();
        left_behind += !program_leftovers(t.cli.home()).empty();
        expect_next_verb_leaves_nothing(t, {"pkg", "install"}, "");
        if (HasFailure() && !every_kill()) return;
    }
    std::cout << calls.size() << " unlinkat made to fail, " << left_behind << " left something" << std::endl;
}

}  // namespace
}  // namespace vorl_duvu::test
