// The install's flush: each road it can take flushes what the install wrote
// (a file system in memory takes none), and a thread that cannot be started,
// by injection or under a process limit as another user, never ends the run:
// the install completes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/delivering.hpp"
#include "support/installing.hpp"
#include "support/mounts.hpp"
#include "support/other_users.hpp"
#include "support/strace_lines.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr int kFiles = 300;

std::string many_file(int i) { return "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt"; }

// acme/many 1.0.0: `count` files, 100 per folder, more than one batch of
// flushes; what every resolve answers.
void publish_many(Installing& t, int count = kFiles) {
    std::map<std::string, std::string> files = {{"package.json", manifest_json("acme/many", "1.0.0")}};
    for (int i = 0; i < count; ++i) files[many_file(i)] = "file " + std::to_string(i);
    t.resolve_to(Json::array({t.publish("acme", "many", "1.0.0", files)}));
}

// Why the install of acme/many (of `count` files) is not whole, or "" when
// it is.
std::string not_whole(Installing& t, int count = kFiles) {
    const Json installed = t.installed();
    if (!installed.contains("acme/many") || installed["acme/many"]["version"] != "1.0.0")
        return "not recorded: " + installed.dump();
    for (int i = 0; i < count; ++i) {
        const std::string rel = std::string(kPrefix) + "/acme/many/" + many_file(i);
        if (!t.cli.exists(rel) || t.cli.read_file(rel) != "file " + std::to_string(i)) return rel + " is wrong";
    }
    return "";
}

// zuvu-zuzi with `args`, run by strace -f -y tracing `calls` (with strace's
// `options` besides), the flush taking `road`: the run and the lines of its
// log.
std::pair<RunResult, std::vector<std::string>> traced_run(Installing& t, const stdfs::path& strace, const char* road,
                                                          const std::string& calls, const Strings& args,
                                                          const Strings& options = {}) {
    const stdfs::path log = t.cli.home() / "strace.log";
    RunOptions traced{.program = strace};
    traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
    traced.env["ZUVU_TEST_SWITCH"] = road;
    Strings line = {"-f", "-y", "-qq", "-e", "trace=" + calls, "-o", log.string()};
    line.insert(line.end(), options.begin(), options.end());
    line.push_back(ZUVU_EXE);
    line.insert(line.end(), args.begin(), args.end());
    auto r = t.cli.run(line, traced);
    return {std::move(r), strace_lines(core::fs::read_file_quietly(log).value_or(""))};
}

// The rename of a traced run that gave the file `at` its name (`line` is
// lines.end() when none did), and the temporary it took it from.
struct Published {
    std::vector<std::string>::const_iterator line;
    std::string temp;
};
Published published_as(const std::vector<std::string>& lines, const stdfs::path& at) {
    const std::string folder = at.parent_path().string() + ">, \"";
    Published out{std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) {
                                   return l.find("rename") != std::string::npos &&
                                          l.find(folder) != std::string::npos &&
                                          l.find(">, \"" + at.filename().string() + "\"") != std::string::npos &&
                                          l.find("= 0") != std::string::npos;
                               }),
                  {}};
    if (out.line == lines.end()) return out;
    const auto from = out.line->find(folder) + folder.size();
    out.temp = out.line->substr(from, out.line->find('"', from) - from);
    return out;
}

// Whether the traced `line` is a flush that carries the temporary `temp`:
// of the whole file system on that road, else of that file.
bool flushes(const std::string& line, bool whole, const std::string& temp) {
    return whole ? line.starts_with("syncfs(") || line.find(" syncfs(") != std::string::npos
                 : line.find("fsync(") != std::string::npos && line.find("/" + temp + ">") != std::string::npos;
}

using Lines = std::vector<std::string>;

// On the batch road (traced with sync_file_range and fsync), why the
// temporary `temp` is not made durable between the lines `from` and `to`, or "": its
// writeback started, then waited for, then a flush (of another entry: the
// one that commits them all) after that wait; never a flush of its own.
std::string not_batched(Lines::const_iterator from, Lines::const_iterator to, const std::string& temp) {
    const auto of_temp = [&](const std::string& l, std::string_view call) {
        return l.find(call) != std::string::npos && l.find("/" + temp + ">") != std::string::npos &&
               l.find("= 0") != std::string::npos;
    };
    const auto started = std::find_if(from, to, [&](const std::string& l) {
        return of_temp(l, "sync_file_range(") && l.find("SYNC_FILE_RANGE_WRITE)") != std::string::npos;
    });
    if (started == to) return "its writeback was never started";
    const auto waited = std::find_if(started, to, [&](const std::string& l) {
        return of_temp(l, "sync_file_range(") && l.find("SYNC_FILE_RANGE_WAIT_AFTER") != std::string::npos;
    });
    if (waited == to) return "its data was never waited for";
    if (std::any_of(from, to, [&](const std::string& l) { return of_temp(l, "fsync("); }))
        return "it was flushed on its own";
    if (std::none_of(waited, to, [](const std::string& l) {
            return l.find("fsync(") != std::string::npos && l.find("= 0") != std::string::npos;
        }))
        return "no flush after its wait";
    return "";
}

// A first install, where nothing stood to be set aside, flushes each skill
// file while it is still staged, before the rename that puts its folder
// where the agent loads it: a power cut between the two leaves the skill
// whole or absent, never part-written. Read from the trace, the files
// flushed one by one (a whole flush of the file system would name none).
TEST(PkgFlushRoad, AFirstInstallFlushesItsSkillsBeforeTheirRename) {
    const auto strace = core::process::find_on_path("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: the flushes cannot be watched";
    Installing t;
    t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
    const stdfs::path log = t.cli.home() / "strace.log";
    RunOptions traced{.program = *strace};
    traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
    traced.env["ZUVU_TEST_SWITCH"] = "flush-each-entry";
    const auto r = t.cli.run({"-f", "-y", "-qq", "-e", "trace=fsync,rename,renameat,renameat2", "-o", log.string(),
                              ZUVU_EXE, "pkg", "install", "acme/tool@1.0.0"},
                             traced);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const auto lines = strace_lines(core::fs::read_file(log));
    for (const char* root : {".claude/skills", ".codex/skills"}) {
        SCOPED_TRACE(root);
        ASSERT_EQ(t.cli.read_file(std::string(root) + "/use-tool/SKILL.md"), "use one");
        // The rename that publishes the staged folder as the skill.
        const std::string skills = (t.cli.home() / root).string() + "/";
        const auto published = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("rename") != std::string::npos && l.find(skills) != std::string::npos &&
                   l.find("/use-tool\"") != std::string::npos && l.find("= 0") != std::string::npos;
        });
        ASSERT_NE(published, lines.end()) << core::fs::read_file(log);
        const bool flushed_before = std::any_of(lines.begin(), published, [&](const std::string& l) {
            return l.find("fsync(") != std::string::npos && l.find("/SKILL.md>") != std::string::npos &&
                   l.find("= 0") != std::string::npos;
        });
        EXPECT_TRUE(flushed_before) << core::fs::read_file(log);
    }
}

// Without the user's secret, only the module folder's manifest says which
// files a record may name: the record that first names a skill, a placed
// file or a managed file comes only once the module folder just moved into
// place is durable (its manifest flushed, on the per-entry road; the file
// system flushed whole since that move, on the whole road; its data waited
// for where it now lies and one flush since, on the batch road). Else a power cut
// leaves a record naming them beside a manifest it emptied, which the next
// verb cannot read. A first install and an upgrade, on each road. Read
// from the trace.
TEST(PkgFlushRoad, TheModuleIsDurableBeforeARecordNamesWhatItDelivers) {
    const auto strace = core::process::find_on_path("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: the flushes cannot be watched";
    for (const bool upgrade : {false, true})
        for (const char* road : {"flush-each-entry", "flush-whole-file-system", "flush-batch"}) {
            SCOPED_TRACE(std::string(upgrade ? "upgrade, " : "first install, ") + road);
            Installing t;
            const Json v1 = publish_delivering(t, "1.0.0");
            if (upgrade) {
                t.resolve_to(Json::array({v1}));
                ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
            }
            const std::string version = upgrade ? "2.0.0" : "1.0.0";
            t.resolve_to(Json::array({upgrade ? publish_delivering(t, "2.0.0") : v1}));
            const auto [r, lines] = traced_run(t, *strace, road,
                                               "write,pwrite64,fsync,fdatasync,syncfs,sync_file_range,rename,"
                                               "renameat,renameat2",
                                               {"pkg", "install", "acme/tool@" + version}, {"-s", "1000000"});
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            const bool whole = std::string(road) == "flush-whole-file-system";
            const bool batch = std::string(road) == "flush-batch";
            const auto ok = [](const std::string& l) { return l.find("= 0") != std::string::npos; };
            // The unpacked folder renamed into the module's place.
            const auto moved_in = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find("rename") != std::string::npos && l.find("/acme/tool.tmp-") != std::string::npos &&
                       l.find("/acme/tool\"") != std::string::npos && ok(l);
            });
            ASSERT_NE(moved_in, lines.end()) << r.describe();
            // On the batch road: the manifest's data waited for where it now
            // lies, and the one flush after that.
            const auto waited = std::find_if(moved_in, lines.end(), [&](const std::string& l) {
                return ok(l) && l.find("sync_file_range(") != std::string::npos &&
                       l.find("/acme/tool/package.json>") != std::string::npos &&
                       l.find("SYNC_FILE_RANGE_WAIT_AFTER") != std::string::npos;
            });
            if (batch) {
                ASSERT_NE(waited, lines.end()) << "the manifest's data was never waited for";
            }
            const auto durable = std::find_if(batch ? waited : moved_in, lines.end(), [&](const std::string& l) {
                return ok(l) && (whole   ? l.find("syncfs(") != std::string::npos
                                 : batch ? l.find("fsync(") != std::string::npos
                                         : l.find("fsync(") != std::string::npos &&
                                               l.find("/acme/tool/package.json>") != std::string::npos);
            });
            for (const char* named : {".claude/skills/use-tool", "placed/f1.txt", ".hooks/tool.sh"}) {
                SCOPED_TRACE(named);
                const auto recorded = std::find_if(moved_in, lines.end(), [&](const std::string& l) {
                    return l.find("write") != std::string::npos && l.find(".operation.record") != std::string::npos &&
                           l.find(named) != std::string::npos;
                });
                ASSERT_NE(recorded, lines.end()) << "no record names it";
                EXPECT_LT(durable - lines.begin(), recorded - lines.begin())
                    << "the module is not durable before the record names it";
            }
        }
}

// A first install publishes its placed and managed files as it does its
// skills: each file's data flushed while it still lies under its temporary
// name, before the rename that gives it the name the project and the home
// use, on each road the flush can take (one by one, the whole file system
// once for all of them, or each one's data waited for and one flush that
// commits them all). Read from the trace.
TEST(PkgFlushRoad, AFirstInstallFlushesItsPlacedAndManagedFilesBeforeTheirRename) {
    const auto strace = core::process::find_on_path("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: the flushes cannot be watched";
    for (const char* road : {"flush-each-entry", "flush-whole-file-system", "flush-batch"}) {
        SCOPED_TRACE(road);
        Installing t;
        t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
        const auto [r, lines] = traced_run(t, *strace, road,
                                           "openat,fsync,syncfs,sync_file_range,rename,renameat,renameat2",
                                           {"pkg", "install", "acme/tool@1.0.0"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const bool whole = std::string(road) == "flush-whole-file-system";
        // The batch road's one flush is made even where the set holds files
        // only (flushed before their renames): never a whole flush instead.
        if (std::string(road) == "flush-batch") {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find("syncfs(") != std::string::npos; }),
                      0);
        }
        for (const char* file :
             {"project/placed/f1.txt", "project/placed/f2.txt", "project/placed/f3.txt", ".hooks/tool.sh"}) {
            SCOPED_TRACE(file);
            ASSERT_TRUE(t.cli.exists(file));
            const auto [published, temp] = published_as(lines, t.cli.home() / file);
            ASSERT_NE(published, lines.end()) << r.describe();
            ASSERT_FALSE(temp.empty());
            // Flushed between its making and its rename.
            const auto made = std::find_if(lines.begin(), published, [&](const std::string& l) {
                return l.find("openat(") != std::string::npos && l.find("\"" + temp + "\"") != std::string::npos;
            });
            ASSERT_NE(made, published);
            if (std::string(road) == "flush-batch") {
                EXPECT_EQ(not_batched(made, published, temp), "") << temp;
                continue;
            }
            const bool flushed_before = std::any_of(made, published, [&](const std::string& l) {
                return flushes(l, whole, temp) && l.find("= 0") != std::string::npos;
            });
            EXPECT_TRUE(flushed_before) << "no flush of " << temp << " before its rename";
        }
    }
}

// An upgrade that replaces placed files whose modes the user changed
// gives each new file the old one's mode while it is still a temporary,
// before the flush that precedes its rename (on either road): set after
// the flush, a power cut could publish it with the temporary's mode. Read
// from the trace.
TEST(PkgFlushRoad, AReplacedFileTakesTheOldModeBeforeItsFlush) {
    const auto strace = core::process::find_on_path("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: the flushes cannot be watched";
    const struct {
        const char* file;
        mode_t mode;
        const char* shown;  // as strace shows it
    } files[] = {{"project/placed/f1.txt", 0640, ", 0640)"}, {"project/placed/f3.txt", 0600, ", 0600)"}};
    for (const char* road : {"flush-each-entry", "flush-whole-file-system"}) {
        SCOPED_TRACE(road);
        Installing t;
        const Json v1 = publish_delivering(t, "1.0.0");
        const Json v2 = publish_delivering(t, "2.0.0");
        t.resolve_to(Json::array({v1}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        for (const auto& f : files) ASSERT_EQ(::chmod((t.cli.home() / f.file).c_str(), f.mode), 0) << f.file;
        t.resolve_to(Json::array({v2}));
        const auto [r, lines] = traced_run(t, *strace, road, "fchmod,fsync,syncfs,rename,renameat,renameat2",
                                           {"pkg", "install", "acme/tool@2.0.0"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const bool whole = std::string(road) == "flush-whole-file-system";
        for (const auto& f : files) {
            SCOPED_TRACE(f.file);
            ASSERT_NE(t.cli.read_file(f.file).find("two"), std::string::npos);
            struct stat st {};
            ASSERT_EQ(::stat((t.cli.home() / f.file).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, f.mode);
            const auto [published, temp] = published_as(lines, t.cli.home() / f.file);
            ASSERT_NE(published, lines.end()) << r.describe();
            const auto moded = std::find_if(lines.begin(), published, [&](const std::string& l) {
                return l.find("fchmod(") != std::string::npos && l.find("/" + temp + ">") != std::string::npos &&
                       l.find(f.shown) != std::string::npos;
            });
            // The last flush before the rename is the one that carries it.
            const auto flushed = std::find_if(std::make_reverse_iterator(published), lines.rend(),
                                              [&](const std::string& l) { return flushes(l, whole, temp); });
            ASSERT_NE(flushed, lines.rend()) << "no flush of " << temp << " before its rename";
            EXPECT_LT(moded, flushed.base() - 1) << temp << " took its mode after its flush, or never";
        }
    }
}

// A file system that answers every flush with EINTR (strace's injection,
// as a FUSE server may): each call is made again a bounded number of times,
// and the install ends with the failure instead of waiting for ever.
TEST(PkgFlushRoad, AFlushInterruptedForEverFailsTheInstall) {
    const auto strace = core::process::find_on_path("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: no flush can be interrupted";
    // The road chosen here, and the batch road, whose waits for each file's
    // data are interrupted.
    for (const char* road : {"", "flush-batch"}) {
        SCOPED_TRACE(road);
        Installing t;
        publish_many(t, 3);
        RunOptions traced{.program = *strace};
        traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
        traced.env["ZUVU_TEST_SWITCH"] = road;
        traced.timeout = std::chrono::seconds(30);
        const std::string calls = *road ? "sync_file_range" : "fsync,fdatasync,syncfs";
        const auto r = t.cli.run({"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e",
                                  "inject=" + calls + ":error=EINTR", ZUVU_EXE, "pkg", "install", "acme/many@1.0.0"},
                                 traced);
        ASSERT_FALSE(r.timed_out) << r.describe();
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_NE(r.err.find("Interrupted system call"), std::string::npos) << r.err;
    }
}

// Each road the install's flush can take, on the prefix's own file system:
// the whole file system, the unpacked files one by one (alone, or raced
// by a whole flush in a child of its own) or each one's data waited for
// and one flush after, forced by the test switch (which of the first two
// the install would choose by itself is a question of what the machine
// holds, and the unit table asks it with facts it states); where one
// journal commit carries every change before it, the batch road or the
// whole file system (weighed as the first two are), never a flush of each
// file; and nothing at all on a file system that keeps its data in memory
// only, which the install decides from the file system alone. Read from the
// trace.
TEST(PkgFlushRoad, EachRoadFlushesTheInstall) {
    const auto strace = core::process::find_on_path("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: the flushes cannot be watched";
    enum class Seen { whole, each, raced, batch, batch_or_whole, nothing };
    enum class On { ext4, xfs, tmpfs };
    const struct {
        const char* name;
        On on;
        const char* forced;  // the test switch, or none: the install decides
        Seen road;
    } rows[] = {
        {"the whole file system", On::ext4, "flush-whole-file-system", Seen::whole},
        {"each entry", On::ext4, "flush-each-entry", Seen::each},
        {"each entry, raced by a whole flush", On::ext4, "flush-raced", Seen::raced},
        {"each file's data waited for, then one flush", On::ext4, "flush-batch", Seen::batch},
        // Where one journal commit carries every change before it, the
        // batch road stands for the per-entry one: which of it and the whole
        // file system the install takes depends on what the machine holds.
        {"a journaled ext4, the install's own choice", On::ext4, nullptr, Seen::batch_or_whole},
        {"xfs, the install's own choice", On::xfs, nullptr, Seen::batch_or_whole},
        {"tmpfs, the install's own choice", On::tmpfs, nullptr, Seen::nothing},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        publish_many(t);
        const stdfs::path prefix = t.cli.home() / kPrefix;
        const auto mount = row.on == On::tmpfs ? Mount::tmpfs(prefix)
                           : row.on == On::xfs ? Mount::xfs(prefix)
                                               : Mount::ext4(prefix);
        if (!mount) GTEST_SKIP() << Mount::why_not();
        stdfs::remove_all(prefix / "lost+found");
        const stdfs::path log = t.cli.home() / "strace.log";
        RunOptions traced{.program = *strace};
        traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
        if (row.forced) traced.env["ZUVU_TEST_SWITCH"] = row.forced;
        const auto r = t.cli.run({"-f", "-y", "-qq", "-e", "trace=fsync,syncfs,sync_file_range", "-o", log.string(),
                                  ZUVU_EXE, "pkg", "install", "acme/many@1.0.0"},
                                 traced);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(not_whole(t), "");
        const auto lines = strace_lines(core::fs::read_file(log));
        const auto count = [&](std::string_view call, std::string_view below) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find(call) != std::string::npos && l.find(below) != std::string::npos &&
                       l.find("= 0") != std::string::npos;
            });
        };
        const auto files_flushed = count("fsync(", ".txt>");
        const auto files_waited = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("sync_file_range(") != std::string::npos && l.find(".txt>") != std::string::npos &&
                   l.find("SYNC_FILE_RANGE_WAIT_AFTER") != std::string::npos && l.find("= 0") != std::string::npos;
        });
        // The prefix's own file system: a first install also flushes the
        // folders it made into their parents, on the home's disk.
        const auto whole_flushes = count("syncfs(", prefix.string());
        switch (row.road) {
            case Seen::whole:
                EXPECT_EQ(files_flushed, 0);
                EXPECT_GE(whole_flushes, 1);
                break;
            case Seen::each:
                EXPECT_EQ(files_flushed, kFiles);
                EXPECT_EQ(whole_flushes, 0);
                break;
            case Seen::raced:
                // Whichever ends first: the child's whole flush always runs.
                EXPECT_LE(files_flushed, kFiles);
                EXPECT_GE(whole_flushes, 1);
                break;
            case Seen::batch:
                EXPECT_EQ(files_flushed, 0);
                EXPECT_EQ(files_waited, kFiles);
                EXPECT_GE(count("fsync(", prefix.string()), 1);
                EXPECT_EQ(whole_flushes, 0);
                break;
            case Seen::batch_or_whole:
                EXPECT_EQ(files_flushed, 0);
                if (whole_flushes == 0)
                    EXPECT_EQ(files_waited, kFiles);
                else
                    EXPECT_EQ(files_waited, 0);
                break;
            case Seen::nothing:
                EXPECT_EQ(files_flushed, 0);
                EXPECT_EQ(whole_flushes, 0);
                break;
        }
    }
}

// The per-entry road, forced, with the threads that flush it refused: every
// start (none ever runs), all but the first, or the second alone (strace's
// fault injection, without -f: the program's own calls), and a process limit
// as another user that leaves room for tar and its gzip, and for at most one
// thread. The install completes, whole.
TEST(PkgFlushThreads, AnInstallCompletesWhenThreadsCannotBeStarted) {
    const auto strace = core::process::find_on_path("strace");
    // A traced run of `when` (none: nothing refused) and its log.
    const auto traced_install = [&](Installing& t, const std::string& when) {
        const stdfs::path log = t.cli.home() / "strace.log";
        RunOptions traced{.program = *strace};
        traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
        traced.env["ZUVU_TEST_SWITCH"] = "flush-each-entry";
        Strings line = {"-qq", "-e", "trace=clone3", "-o", log.string()};
        if (!when.empty()) line.insert(line.end(), {"-e", "inject=clone3:error=EAGAIN:when=" + when});
        line.insert(line.end(), {ZUVU_EXE, "pkg", "install", "acme/many@1.0.0"});
        const auto r = t.cli.run(line, traced);
        return std::pair(r, core::fs::read_file(log));
    };
    if (strace) {
        // tar is started through clone3 too: the flush's threads are the
        // program's own calls after the last process it starts.
        int first_flush_thread = 1;
        {
            Installing t;
            publish_many(t);
            const auto [r, log] = traced_install(t, "");
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            int call = 0;
            for (const auto& line : strace_lines(log))
                if (line.starts_with("clone3(") && ++call && line.find("CLONE_THREAD") == std::string::npos)
                    first_flush_thread = call + 1;
        }
        const int k = first_flush_thread;
        for (const std::string& when : {std::to_string(k) + "+", std::to_string(k + 1) + "+", std::to_string(k + 1)}) {
            SCOPED_TRACE("clone3 refused at " + when);
            Installing t;
            publish_many(t);
            const auto [r, log] = traced_install(t, when);
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_NE(log.find("(INJECTED)"), std::string::npos) << "no thread was refused";
            EXPECT_EQ(not_whole(t), "");
        }
    } else {
        std::cout << "[  SKIPPED ] strace is not installed: no thread can be refused\n";
    }

    const auto setpriv = core::process::find_on_path("setpriv");
    const auto prlimit = core::process::find_on_path("prlimit");
    if (::geteuid() != 0 || !setpriv || !prlimit)
        GTEST_SKIP() << "a process limit as another user needs root, setpriv and prlimit";
    for (const char* nproc : {"3", "4"}) {
        SCOPED_TRACE(std::string("--nproc=") + nproc);
        Installing t;
        publish_many(t);
        const stdfs::path home = t.cli.home();
        // The other user owns the home and reaches it. A uid no other test
        // runs as: the limit counts every process of that uid on the
        // machine, and the second-user racers of other tests run as 65534.
        constexpr uid_t kOther = 64999;
        for (stdfs::path up = home; up != up.root_path() && up.filename() != "tmp"; up = up.parent_path())
            ::chmod(up.c_str(), 0755);
        ASSERT_EQ(::chown(home.c_str(), kOther, kOther), 0);
        for (const auto& entry : stdfs::recursive_directory_iterator(home))
            ASSERT_EQ(::lchown(entry.path().c_str(), kOther, kOther), 0) << entry.path();
        RunOptions limited{.program = *prlimit};
        limited.env["ZUVU_TEST_SWITCH"] = "flush-each-entry";
        Strings line = {std::string("--nproc=") + nproc, *setpriv};
        for (const auto& arg : setpriv_as({.uid = kOther, .gid = kOther})) line.push_back(arg);
        line.insert(line.end(), {program_others_reach().string(), "pkg", "install", "acme/many@1.0.0"});
        const auto r = t.cli.run(line, limited);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(not_whole(t), "");
    }
}

// A low limit on descriptors is an ordinary condition: a package of 3,000
// files installs under a limit of 64 on each road, the flush keeping open
// only what the limit leaves room for (tar and its gzip run under it too).
TEST(PkgFlushDescriptors, AnInstallCompletesUnderALowLimit) {
    const auto prlimit = core::process::find_on_path("prlimit");
    if (!prlimit) GTEST_SKIP() << "prlimit is not installed: no limit can be set";
    constexpr int kMany = 3000;
    for (const char* road : {"flush-each-entry", "flush-whole-file-system", "flush-batch"}) {
        SCOPED_TRACE(road);
        Installing t;
        publish_many(t, kMany);
        RunOptions limited{.program = *prlimit};
        limited.env["ZUVU_TEST_SWITCH"] = road;
        const auto r = t.cli.run({"--nofile=64:64", ZUVU_EXE, "pkg", "install", "acme/many@1.0.0"}, limited);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(not_whole(t, kMany), "");
    }
}

// Whatever an install delivers beside its module, many files of it at once,
// lands under a limit of 64 descriptors: the run holds open only what that
// room allows (publishing early where the room is small), on each road.
TEST(PkgFlushDescriptors, PlacedFilesLandUnderALowLimit) {
    const auto prlimit = core::process::find_on_path("prlimit");
    if (!prlimit) GTEST_SKIP() << "prlimit is not installed: no limit can be set";
    using Files = std::map<std::string, std::string>;
    const auto numbered = [](const std::string& pattern, int count) {
        Files files;
        for (int i = 0; i < count; ++i) {
            std::string name = pattern;
            name.replace(name.find('#'), 1, std::to_string(i));
            files[name] = "bytes of " + name;
        }
        return files;
    };
    struct Row {
        const char* name;
        std::string install;  // the manifest's "install", or ""
        Files module;         // beside package.json
        // Where each file lands under the home, and the module file it holds.
        std::map<std::string, std::string> landed;
    };
    std::vector<Row> rows;
    {
        Row placed{
            "300 placed files", R"({"place": [{"from": "p/*.txt", "to": "placed/"}]})", numbered("p/f#.txt", 300), {}};
        for (int i = 0; i < 300; ++i)
            placed.landed["project/placed/f" + std::to_string(i) + ".txt"] = "p/f" + std::to_string(i) + ".txt";
        rows.push_back(std::move(placed));
    }
    {
        // Each file in a folder of its own: more folders than the limit has
        // descriptors.
        Row folders{"placed files in 70 folders", "", {}, {}};
        std::string place;
        for (int i = 0; i < 70; ++i) {
            const std::string d = "d" + std::to_string(i);
            folders.module["p/" + d + "/f.txt"] = "bytes of " + d;
            folders.landed["project/placed/" + d + "/f.txt"] = "p/" + d + "/f.txt";
            if (!place.empty()) place += ", ";
            place += R"({"from": "p/)" + d + R"(/*.txt", "to": "placed/)" + d + R"(/"})";
        }
        folders.install = R"({"place": [)" + place + "]}";
        rows.push_back(std::move(folders));
    }
    {
        Row skill{"one skill of 300 files", "", numbered("skills/big/f#.md", 300), {}};
        skill.module["skills/big/SKILL.md"] = "use big";
        for (const auto& [name, bytes] : skill.module)
            skill.landed[".claude/skills/" + name.substr(std::string("skills/").size())] = name;
        rows.push_back(std::move(skill));
    }
    {
        Row skills{"80 skills", "", numbered("skills/s#/SKILL.md", 80), {}};
        for (const auto& [name, bytes] : skills.module)
            skills.landed[".claude/skills/" + name.substr(std::string("skills/").size())] = name;
        rows.push_back(std::move(skills));
    }
    for (const auto& row : rows)
        for (const char* road : {"flush-each-entry", "flush-whole-file-system", "flush-batch"}) {
            SCOPED_TRACE(std::string(row.name) + ", " + road);
            Installing t;
            Files files = row.module;
            files["package.json"] = R"({"name": "acme/many", "version": "1.0.0")" +
                                    (row.install.empty() ? "" : R"(, "install": )" + row.install) + "}";
            t.resolve_to(Json::array({t.publish("acme", "many", "1.0.0", files)}));
            RunOptions limited{.program = *prlimit};
            limited.env["ZUVU_TEST_SWITCH"] = road;
            const auto r = t.cli.run({"--nofile=64:64", ZUVU_EXE, "pkg", "install", "acme/many@1.0.0"}, limited);
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            const auto wrong = std::find_if(row.landed.begin(), row.landed.end(), [&](const auto& landed) {
                return !t.cli.exists(landed.first) || t.cli.read_file(landed.first) != row.module.at(landed.second);
            });
            EXPECT_EQ(wrong, row.landed.end()) << wrong->first << " is not what the package holds";
        }
}

// A file the per-entry flush cannot open for want of descriptors (strace's
// fault injection on the program's own openat, numbered from a clean run):
// what the flush holds is flushed and closed and the open made again, and
// the install completes whole; when the second try fails too, the run fails
// with the system's words and leaves nothing installed. strace numbers the
// calls of `when=` among those its -P filter passes, per thread: each row
// watches one folder (the opens by its descriptor and of its own path), so
// what other folders open meanwhile, and when, moves no number. The count
// holds while one thread opens the watched folder's files, as the flush's
// walk does today.
TEST(PkgFlushDescriptors, AnOpenRefusedForWantOfDescriptors) {
    const auto strace = core::process::find_on_path("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: no open can be refused";
    const auto traced_install = [&](Installing& t, const stdfs::path& watched, const std::string& when) {
        const stdfs::path log = t.cli.home() / "strace.log";
        RunOptions traced{.program = *strace};
        traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
        traced.env["ZUVU_TEST_SWITCH"] = "flush-each-entry";
        Strings line = {"-f", "-qq", "-y", "-e", "trace=openat", "-P", watched.string(), "-o", log.string()};
        if (!when.empty()) line.insert(line.end(), {"-e", "inject=openat:error=EMFILE:when=" + when});
        line.insert(line.end(), {ZUVU_EXE, "pkg", "install", "acme/many@1.0.0"});
        const auto r = t.cli.run(line, traced);
        return std::pair(r, strace_lines(core::fs::read_file(log)));
    };
    // The folders watched, as the kernel names them (strace compares the
    // paths it is given with those).
    const auto module_folder = [](Installing& t, const std::string& rel) {
        const stdfs::path scope = stdfs::weakly_canonical(t.cli.home()) / kPrefix / "acme";
        return rel.empty() ? scope : scope / rel;
    };
    // Where the flush's opens fall among the watched folder's in a clean
    // run: the entries it walks in that folder (the module's tree is read
    // to be summed before the flush walks it: the flush's opens are the
    // last ones), and the open of the folder itself to flush it after.
    struct Opens {
        std::vector<int> walked;
        int folder = 0;
    };
    const auto clean_opens = [&](const std::string& rel) {
        Installing t;
        publish_many(t);
        const stdfs::path watched = module_folder(t, rel);
        const auto [r, lines] = traced_install(t, watched, "");
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        Opens opens;
        int call = 0;
        // By the folder's descriptor, read-only, never following a link nor
        // waiting on a FIFO.
        const std::string by_folder = "</" + watched.relative_path().string() + ">, \"";
        for (const auto& line : lines) {
            if (line.find("openat(") == std::string::npos) continue;
            ++call;
            if (line.find(by_folder) != std::string::npos &&
                line.find("O_RDONLY|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC)") != std::string::npos) {
                opens.folder = 0;
                opens.walked.push_back(call);
            } else if (!opens.walked.empty() && opens.folder == 0 && line.find("O_DIRECTORY") != std::string::npos) {
                opens.folder = call;
            }
        }
        return opens;
    };
    Opens first = clean_opens("many/d0");
    Opens deep = clean_opens("many/d1");
    const Opens above = clean_opens("");
    for (Opens* in : {&first, &deep}) {
        ASSERT_GE(in->walked.size(), std::size_t(kFiles / 3)) << "the flush's walk was not seen";
        in->walked.erase(in->walked.begin(), in->walked.end() - kFiles / 3);
    }
    ASSERT_FALSE(above.walked.empty()) << "the flush's walk was not seen";
    ASSERT_GT(above.folder, 0) << "the folder was not opened after the walk";
    const int deep_entry = deep.walked[deep.walked.size() / 2];
    // The refused entry's open made again (the flush, holding nothing then,
    // walks its folder anew), numbered in the run that refuses it once: the
    // last row refuses both.
    int again = 0;
    const struct {
        const char* name;
        std::string watched;  // below the scope's folder
        std::function<std::string()> when;
        bool completes;
    } rows[] = {
        {"the tree's first entry", "many/d0", [&] { return std::to_string(first.walked.front()); }, true},
        {"an entry deep in the tree", "many/d1", [&] { return std::to_string(deep_entry); }, true},
        {"a folder whose entries changed", "", [&] { return std::to_string(above.folder); }, true},
        {"an entry, and again once the flush holds nothing", "many/d1",
         [&] {
             return std::to_string(deep_entry) + ".." + std::to_string(again) + "+" +
                    std::to_string(again - deep_entry);
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.completes) {
            ASSERT_GT(again, deep_entry) << "the refused open was not made again";
        }
        Installing t;
        publish_many(t);
        const std::string when = row.when();
        const auto [r, lines] = traced_install(t, module_folder(t, row.watched), when);
        const auto refused = std::find_if(
            lines.begin(), lines.end(), [](const std::string& l) { return l.find("(INJECTED)") != std::string::npos; });
        ASSERT_NE(refused, lines.end()) << "no open was refused";
        if (row.completes && row.watched == "many/d1") {
            // The same entry opened again: by the same folder, under the same name.
            const std::size_t from = refused->find('<');
            const std::string entry = refused->substr(from, refused->find(", O_") - from);
            int call = 0;
            for (auto line = lines.begin(); line != lines.end(); ++line) {
                if (line->find("openat(") == std::string::npos) continue;
                ++call;
                if (line > refused && line->find(entry) != std::string::npos) {
                    again = call;
                    break;
                }
            }
        }
        if (row.completes) {
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_EQ(not_whole(t), "");
        } else {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find("(INJECTED)") != std::string::npos; }),
                      2);
            EXPECT_EQ(r.exit_code, 1) << r.describe();
            EXPECT_NE(r.err.find("Too many open files"), std::string::npos) << r.describe();
            EXPECT_FALSE(t.cli.exists(kInstalled) && t.installed().contains("acme/many")) << r.describe();
            EXPECT_FALSE(t.cli.exists(std::string(kPrefix) + "/acme/many")) << r.describe();
        }
    }
}

}  // namespace
}  // namespace vorl_duvu::test
