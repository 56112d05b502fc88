// Every file and folder a state-writing verb creates or renames is on disk
// before a state file names it: read from a trace of the verb (strace -f -y,
// tar and the scripts included), each creation and rename before the first
// rename onto a state file must be followed, before that rename, by a flush
// of the entry (its folder), of a created file's data, or of the whole file
// system. One row per verb.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "core/fs.hpp"
#include "support/installing.hpp"
#include "support/saved_home.hpp"
#include "support/strace_lines.hpp"
#include "support/tracing.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// One thing that must be durable before the state files change: the data of
// a created file, or the entry of a created or renamed name (a flush of the
// folder at `path`).
struct Need {
    stdfs::path path;
    std::string why;
    bool met = false;
};

bool lies_at_or_below(const stdfs::path& path, const stdfs::path& top) {
    const auto [t, p] = std::mismatch(top.begin(), top.end(), path.begin(), path.end());
    return t == top.end();
}

stdfs::path rebased(const stdfs::path& path, const stdfs::path& from, const stdfs::path& to) {
    if (!lies_at_or_below(path, from)) return path;
    stdfs::path out = to;
    auto it = path.begin();
    for (auto f = from.begin(); f != from.end(); ++f) ++it;
    for (; it != path.end(); ++it) out /= *it;
    return out;
}

// "AT_FDCWD", "3</dir>" or an absolute string joined into one path.
stdfs::path joined(const std::string& dirfd, const std::string& name, const stdfs::path& cwd) {
    if (!name.empty() && name.front() == '/') return stdfs::path(name).lexically_normal();
    const auto open = dirfd.find('<');
    const stdfs::path dir = open == std::string::npos ? cwd
                                                      : stdfs::path(dirfd.substr(open + 1, dirfd.size() - open - 2));
    // tar names what it makes "./docs".
    return (dir / name).lexically_normal();
}

bool is_state_file(const stdfs::path& path) {
    const std::string name = path.filename().string();
    return name == ".installed.json" || name == ".lock.json";
}

// What the trace `log` leaves unflushed under `home` when the first state
// file is renamed into place (or the first rename or write in place that
// `ends` picks: the record of intent is written over its older slot);
// "no state file was renamed" when none was. Without `ends`, what it leaves unflushed
// when the process exits, a removal's folder included.
Strings unflushed(const std::string& log, const stdfs::path& home, const stdfs::path& cwd,
                  const std::function<bool(const stdfs::path&)>& ends = is_state_file) {
    static const std::regex created(
        R"re(openat\((AT_FDCWD(?:<[^>]*>)?|\d+<[^>]*>), "([^"]*)", [^)]*O_CREAT[^)]*\)\s+= \d+<([^>]*)>)re");
    static const std::regex made(R"re(mkdirat\((AT_FDCWD(?:<[^>]*>)?|\d+<[^>]*>), "([^"]*)", \w+\)\s+= 0)re");
    static const std::regex made_plain(R"re(mkdir\("([^"]*)", \w+\)\s+= 0)re");
    static const std::regex renamed_at(
        R"re(renameat2?\((AT_FDCWD(?:<[^>]*>)?|\d+<[^>]*>), "([^"]*)", (AT_FDCWD(?:<[^>]*>)?|\d+<[^>]*>), "([^"]*)"(, \w+)?\)\s+= 0)re");
    static const std::regex renamed(R"re(rename\("([^"]*)", "([^"]*)"\)\s+= 0)re");
    static const std::regex linked_at(
        R"re(symlinkat\("[^"]*", (AT_FDCWD(?:<[^>]*>)?|\d+<[^>]*>), "([^"]*)"\)\s+= 0)re");
    static const std::regex linked(R"re(symlink\("[^"]*", "([^"]*)"\)\s+= 0)re");
    static const std::regex removed_at(R"re(unlinkat\((AT_FDCWD(?:<[^>]*>)?|\d+<[^>]*>), "([^"]*)", \w+\)\s+= 0)re");
    static const std::regex removed(R"re((?:unlink|rmdir)\("([^"]*)"\)\s+= 0)re");
    static const std::regex flushed(R"re((?:fsync|fdatasync)\(\d+<([^>]*)>\)\s+= 0)re");
    static const std::regex flushed_all(R"re(syncfs\(\d+<[^>]*>\)\s+= 0)re");
    static const std::regex written_in_place(R"re(pwrite64\(\d+<([^>]*)>,)re");

    std::vector<Need> needs;
    const auto need = [&](const stdfs::path& path, std::string why) {
        // The cache is checked against its digest before use, and the
        // install lock holds no data: neither is named by a state file.
        if (!lies_at_or_below(path, home) || path.string().find("/.cache") != std::string::npos ||
            path.filename() == ".install.lock")
            return;
        needs.push_back({path, std::move(why)});
    };
    bool renamed_state = !ends;
    for (const std::string& line : strace_lines(log)) {
        std::smatch m;
        if (std::regex_search(line, m, written_in_place)) {
            if (ends && ends(stdfs::path(m[1].str()))) {
                renamed_state = true;
                break;
            }
        } else if (std::regex_search(line, m, created)) {
            const stdfs::path file = m[3].str();
            need(file, "data of " + file.string());
            need(file.parent_path(), "entry of " + file.string());
        } else if (std::regex_search(line, m, linked_at) || std::regex_search(line, m, linked)) {
            const stdfs::path link = m.size() > 2 && m[2].matched ? joined(m[1], m[2], cwd) : joined("", m[1], cwd);
            need(link.parent_path(), "entry of " + link.string());
        } else if (std::regex_search(line, m, made) || std::regex_search(line, m, made_plain)) {
            const stdfs::path dir = m.size() > 2 && m[2].matched ? joined(m[1], m[2], cwd) : joined("", m[1], cwd);
            need(dir.parent_path(), "entry of " + dir.string());
        } else if (std::regex_search(line, m, renamed_at) || std::regex_search(line, m, renamed)) {
            const bool at = m.size() > 3 && m[3].matched;
            const stdfs::path from = at ? joined(m[1], m[2], cwd) : joined("", m[1], cwd);
            const stdfs::path to = at ? joined(m[3], m[4], cwd) : joined("", m[2], cwd);
            if (ends && ends(to)) {
                // The state file's own data is its writer's to flush first.
                // Nor is the entry of its temporary name, which this rename replaces.
                for (auto& n : needs)
                    if (n.path == from || n.why == "entry of " + from.string()) n.met = true;
                renamed_state = true;
                break;
            }
            for (auto& n : needs) n.path = rebased(n.path, from, to);
            need(from.parent_path(), "entry left by " + from.string());
            need(to.parent_path(), "entry of " + to.string() + " (renamed)");
        } else if (std::regex_search(line, m, removed_at) || std::regex_search(line, m, removed)) {
            const stdfs::path gone = m.size() > 2 && m[2].matched ? joined(m[1], m[2], cwd) : joined("", m[1], cwd);
            // What is gone needs no flush; its folder's entry is not asked for.
            std::erase_if(
                needs, [&](const Need& n) { return lies_at_or_below(n.path, gone) && n.path != gone.parent_path(); });
            // Until the process exits, a removal is not on disk until its folder is flushed.
            if (!ends) need(gone.parent_path(), "removal of " + gone.string());
        } else if (std::regex_search(line, m, flushed)) {
            for (auto& n : needs)
                if (n.path == stdfs::path(m[1].str())) n.met = true;
        } else if (std::regex_search(line, flushed_all)) {
            for (auto& n : needs) n.met = true;
        }
    }
    if (!renamed_state) return {"no state file was renamed"};
    Strings out;
    for (const auto& n : needs)
        if (!n.met) out.push_back(n.why);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The calls of the trace `log` after the last rename onto a state file
// (empty when none was): what the run did once its state named the change.
std::string after_last_state_rename(const std::string& log, const stdfs::path& cwd) {
    static const std::regex renamed_at(
        R"re(renameat2?\((AT_FDCWD(?:<[^>]*>)?|\d+<[^>]*>), "[^"]*", (AT_FDCWD(?:<[^>]*>)?|\d+<[^>]*>), "([^"]*)"(, \w+)?\)\s+= 0)re");
    static const std::regex renamed(R"re(rename\("[^"]*", "([^"]*)"\)\s+= 0)re");
    const Strings lines = strace_lines(log);
    std::size_t last = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if ((std::regex_search(lines[i], m, renamed_at) && is_state_file(joined(m[2], m[3], cwd))) ||
            (std::regex_search(lines[i], m, renamed) && is_state_file(joined("", m[1], cwd))))
            last = i;
    }
    std::string out;
    for (std::size_t i = last == lines.size() ? lines.size() : last + 1; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

// acme/tool at `version`: two skills (the second only in 1.0.0), files
// placed into the workspace, and a command whose allow rule is registered.
Json publish_tool(Installing& t, const std::string& version) {
    std::map<std::string, std::string> files = {
        {"package.json",
         R"({"name": "acme/tool", "version": ")" + version +
             R"(", "bin": {"tool": "bin/tool"}, "install": {"place": [{"from": "docs/*.md", "to": "docs/"}]}})"},
        {"bin/tool", "#!/bin/sh\n"},
        {"skills/use-tool/SKILL.md", "use " + version},
        {"skills/use-tool/reference/more.md", "more " + version},
        {"docs/a.md", "a " + version},
        {"docs/b.md", "b " + version},
    };
    if (version == "1.0.0") files["skills/old-skill/SKILL.md"] = "old";
    return t.publish("acme", "tool", version, files);
}

struct VerbRow {
    std::string handler;  // the dispatcher's name for the verb
    std::string name;
    std::function<void(Installing&)> before;  // what the home holds first
    Strings verb;
    std::string cwd;  // below the home; the home when empty
    // Folders below the home the verb must make (the row is about them).
    Strings makes = {};
};

void PrintTo(const VerbRow& row, std::ostream* os) { *os << row.name; }

void install_v1(Installing& t) {
    t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
}

class PkgDurable : public ::testing::TestWithParam<VerbRow> {};

TEST_P(PkgDurable, WhatTheVerbMadeIsFlushedBeforeTheStateNamesIt) {
    const VerbRow& row = GetParam();
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: the flushes cannot be watched";
    // Each road of the flush must meet the rule: the whole file system
    // flushed once, or each entry on its own. Both start from the same
    // home, set up once.
    Installing t;
    row.before(t);
    if (::testing::Test::HasFatalFailure()) return;
    const SavedHome before(t.cli, "before");
    for (const std::string road : {"flush-each-entry", "flush-whole-file-system"}) {
        SCOPED_TRACE(road);
        before.restore();
        for (const auto& folder : row.makes)
            ASSERT_FALSE(stdfs::exists(t.cli.home() / folder)) << folder << " is there before the verb";
        const stdfs::path log = t.cli.home().parent_path() / "strace.log";
        Strings line = {"-f",
                        "-y",
                        "-qq",
                        "-s",
                        "4096",
                        "-e",
                        "trace=openat,mkdir,mkdirat,symlink,symlinkat,rename,renameat,renameat2,unlink,unlinkat,rmdir,"
                        "fsync,fdatasync,syncfs",
                        "-o",
                        log.string(),
                        ZUVU_EXE};
        line.insert(line.end(), row.verb.begin(), row.verb.end());
        RunOptions traced{.program = *strace};
        traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
        traced.env["ZUVU_TEST_SWITCH"] = road;
        if (!row.cwd.empty()) traced.cwd = row.cwd;
        const auto r = t.cli.run(line, traced);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const stdfs::path home = stdfs::canonical(t.cli.home());
        const stdfs::path cwd = row.cwd.empty() ? home : home / row.cwd;
        const std::string calls = core::fs::read_file(log);
        EXPECT_EQ(unflushed(calls, home, cwd), Strings{});
        // What it removed or made once the state named the change (placed
        // files, skill folders, kept copies) is on disk before it answers.
        EXPECT_EQ(unflushed(after_last_state_rename(calls, cwd), home, cwd, nullptr), Strings{})
            << "after the last state rename";
        for (const auto& folder : row.makes) EXPECT_TRUE(stdfs::is_directory(home / folder)) << folder;
    }
}

void install_v1_then_publish_v2(Installing& t) {
    install_v1(t);
    t.resolve_to(Json::array({publish_tool(t, "2.0.0")}));
}

void link_dev_tool(Installing& t) {
    install_v1(t);
    t.cli.write_file("dev/tool/package.json", manifest_json("acme/tool", "3.0.0"));
}

// Rows: what the verb makes, from a home where it has something to do.
const std::vector<VerbRow>& verb_rows() {
    static const std::vector<VerbRow> rows = {
        {"Install",
         "InstallFresh",
         [](Installing& t) { t.resolve_to(Json::array({publish_tool(t, "1.0.0")})); },
         {"pkg", "install", "acme/tool@1.0.0", "--json"},
         ""},
        {"Install",
         "UpgradeWithPlacedFilesAndSkills",
         install_v1_then_publish_v2,
         {"pkg", "install", "acme/tool@2.0.0", "--json"},
         ""},
        {"Install",
         "FirstInstallMakesThePrefixAndItsFolders",
         [](Installing& t) {
             stdfs::remove_all(t.cli.home() / "project");
             stdfs::remove_all(t.cli.home() / ".vorl");
             t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
         },
         {"pkg", "install", "acme/tool@1.0.0", "--json"},
         "",
         {"project", "project/vorl_modules", ".vorl"}},
        {"Update", "Update", install_v1_then_publish_v2, {"pkg", "update", "--json"}, ""},
        {"Ci",
         "CiReinstallingAMissingFolder",
         [](Installing& t) {
             install_v1(t);
             stdfs::remove_all(t.cli.home() / kPrefix / "acme/tool");
         },
         {"pkg", "ci", "--json"},
         ""},
        {"Bootstrap",
         "Bootstrap",
         [](Installing& t) { t.resolve_to(Json::array({publish_tool(t, "1.0.0")})); },
         {"pkg", "bootstrap", "acme/tool", "--json"},
         ""},
        {"Uninstall",
         "UninstallRemovingPlacedFilesAndSkills",
         install_v1,
         {"pkg", "uninstall", "acme/tool", "--json"},
         ""},
        {"Link", "Link", link_dev_tool, {"pkg", "link", "acme/tool", "--path", "dev/tool", "--json"}, ""},
        {"Unlink",
         "Unlink",
         [](Installing& t) {
             link_dev_tool(t);
             ASSERT_EQ(t.cli.run({"pkg", "link", "acme/tool", "--path", "dev/tool"}).exit_code, 0);
         },
         {"pkg", "unlink", "acme/tool", "--json"},
         ""},
        {"Add",
         "Add",
         [](Installing& t) {
             t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
             t.cli.write_file("project/package.json", R"({"name": "mine", "version": "0.1.0"})");
         },
         {"pkg", "add", "acme/tool", "--json", "--allow-unsigned"},
         "project"},
        {"Permissions",
         "PermissionsRegisteringAPosturesRules",
         [](Installing& t) {
             install_v1(t);
             // The posture is asked for again once the record holds none.
             Json installed = t.installed();
             installed["acme/tool"].erase("agent_permissions");
             t.cli.write_file(kInstalled, core::json::to_pretty(installed));
             t.reg.on("GET", "/api/packages/acme/tool/1.0.0/manifest",
                      Reply::json(200, {{"agent_permissions",
                                         {{"allow_bash", {"git", "make"}}, {"allow", {"Reading logs is routine"}}}}}));
         },
         {"pkg", "permissions", "--json"},
         ""},
    };
    return rows;
}

INSTANTIATE_TEST_SUITE_P(EachStateWritingVerb, PkgDurable, ::testing::ValuesIn(verb_rows()),
                         [](const auto& info) { return info.param.name; });

// The rows cover the dispatcher's list of state-writing verbs: a new verb
// fails here until it has one.
TEST(PkgDurableRows, EveryStateWritingVerbHasARow) {
    const Strings verbs = state_writing_verbs();
    ASSERT_FALSE(verbs.empty()) << "the dispatcher's handlers were not found in src/commands/pkg/mod.cpp";
    for (const auto& verb : verbs)
        EXPECT_TRUE(
            std::any_of(verb_rows().begin(), verb_rows().end(), [&](const VerbRow& r) { return r.handler == verb; }))
            << "pkg " << verb << " writes the installed state: give it a row in verb_rows()";
}

// A verb that changes a module folder but no state file (pkg unlink of a
// link no record names) still commits: what it moved is on disk before the
// commit mark, from which recovery deletes what was set aside and the run
// says it is done.
TEST(PkgDurableMark, WhatAVerbWithoutAStateWriteMovedIsFlushedBeforeItsMark) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: the flushes cannot be watched";
    for (const std::string road : {"flush-each-entry", "flush-whole-file-system"}) {
        SCOPED_TRACE(road);
        Installing t;
        install_v1(t);
        if (::testing::Test::HasFatalFailure()) return;
        // A link made by hand: no record names it linked.
        t.cli.write_file("dev/tool/package.json", manifest_json("acme/tool", "3.0.0"));
        const stdfs::path module = t.cli.home() / kPrefix / "acme/tool";
        stdfs::remove_all(module);
        stdfs::create_directory_symlink(t.cli.home() / "dev/tool", module);
        const std::string installed = t.cli.read_file(kInstalled);
        const stdfs::path log = t.cli.home().parent_path() / "strace.log";
        Strings line = {"-f",
                        "-y",
                        "-qq",
                        "-e",
                        "trace=openat,mkdir,mkdirat,symlink,symlinkat,rename,renameat,renameat2,unlink,unlinkat,"
                        "rmdir,fsync,fdatasync,syncfs,pwrite64",
                        "-o",
                        log.string(),
                        ZUVU_EXE,
                        "pkg",
                        "unlink",
                        "acme/tool",
                        "--json"};
        RunOptions traced{.program = *strace};
        traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
        traced.env["ZUVU_TEST_SWITCH"] = road;
        const auto r = t.cli.run(line, traced);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(module)));
        EXPECT_EQ(t.cli.read_file(kInstalled), installed) << "the verb wrote a state file";
        // The record is written twice, the second time with its mark, and
        // then ended.
        const std::string calls = core::fs::read_file(log);
        // Each written over the record file's older slot.
        const auto onto_record = [](const stdfs::path& to) { return to.filename() == ".operation.record"; };
        int records = 0;
        static const std::regex record_written(R"re(pwrite64\(\d+<[^>]*/\.operation\.record>,)re");
        for (const std::string& call : strace_lines(calls))
            if (std::regex_search(call, record_written)) ++records;
        ASSERT_EQ(records, 3) << calls;
        int seen = 0;
        const auto the_mark = [&](const stdfs::path& to) { return onto_record(to) && ++seen == 2; };
        const stdfs::path home = stdfs::canonical(t.cli.home());
        EXPECT_EQ(unflushed(calls, home, home, the_mark), Strings{});
    }
}

// The flush of the whole file system fails like any other: the upgrade
// fails with the system's text, and the state files and the module folder
// stay as they were. (A failed fsync of each road is the recovery tests'.)
TEST(PkgDurableWhole, AFailedFlushOfTheFileSystemFailsTheRun) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: no flush can be made to fail";
    Installing t;
    install_v1_then_publish_v2(t);
    const std::string installed = t.cli.read_file(kInstalled);
    const std::string lock = t.cli.read_file(kLock);
    RunOptions traced{.program = *strace};
    traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
    traced.env["ZUVU_TEST_SWITCH"] = "flush-whole-file-system";
    const auto r = t.cli.run({"-f", "-qq", "-e", "trace=syncfs", "-e", "inject=syncfs:error=EIO", "-o", "/dev/null",
                              ZUVU_EXE, "pkg", "install", "acme/tool@2.0.0", "--json"},
                             traced);
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.describe();
    EXPECT_EQ(t.cli.read_file(kInstalled), installed);
    EXPECT_EQ(t.cli.read_file(kLock), lock);
    EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/tool/docs/a.md"), "a 1.0.0");
}

// A flush a signal interrupted is made again: with every other fsync or
// syncfs call of each thread failing with EINTR (the first, the third, ...:
// every flush the upgrade makes is interrupted once, and its retry is let
// through), on either road, the upgrade completes.
TEST(PkgDurableWhole, AnInterruptedFlushIsMadeAgain) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: no flush can be interrupted";
    for (const std::string road : {"flush-each-entry", "flush-whole-file-system"}) {
        SCOPED_TRACE(road);
        RunOptions traced{.program = *strace};
        traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
        traced.env["ZUVU_TEST_SWITCH"] = road;
        Installing t;
        install_v1_then_publish_v2(t);
        const stdfs::path log = t.cli.home().parent_path() / "flushes.log";
        const auto r = t.cli.run(
            {"-f", "-qq", "-e", "trace=fsync,syncfs", "-e", "inject=fsync,syncfs:error=EINTR:when=1+2", "-o",
             log.string(), ZUVU_EXE, "pkg", "install", "acme/tool@2.0.0", "--json"},
            traced);
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.installed()["acme/tool"]["version"], "2.0.0");
        EXPECT_EQ(t.cli.read_file("project/docs/a.md"), "a 2.0.0");
        // Each interrupted flush is made again by the same thread, on the
        // same descriptor, and goes through: "PID  call(FD)   = result".
        struct Call {
            std::string who;  // the thread and the call with its descriptor
            std::string result;
            bool injected;
        };
        std::vector<Call> calls;
        for (const std::string& line : strace_lines(core::fs::read_file(log))) {
            std::istringstream in(line);
            std::string pid, call, equals, result;
            in >> pid >> call >> equals >> result;
            calls.push_back({pid + " " + call, result, line.find("(INJECTED)") != std::string::npos});
        }
        std::size_t interrupted = 0;
        for (auto it = calls.begin(); it != calls.end(); ++it) {
            if (!it->injected) continue;
            ++interrupted;
            const auto again = std::find_if(it + 1, calls.end(), [&](const Call& c) { return c.who == it->who; });
            ASSERT_NE(again, calls.end()) << "never made again: " << it->who;
            EXPECT_EQ(again->result, "0") << again->who;
        }
        EXPECT_GT(interrupted, 0u);
    }
}

}  // namespace
}  // namespace vorl_duvu::test
