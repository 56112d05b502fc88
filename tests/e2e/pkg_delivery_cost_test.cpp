// What checking and keeping a delivery costs: a file of any size in a skill
// folder or at a placed file's name is read in pieces, never whole, by the
// verbs that judge whether it is still what the package delivered; and the
// record of an upgrade flushes the folders it keeps copies in once a step,
// not once a file, and names a new file once.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/envelope.hpp"
#include "support/installing.hpp"
#include "support/strace_lines.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// acme/tool at `version`: a skill and two placed files.
Json publish_tool(Installing& t, const std::string& version) {
    return t.publish("acme", "tool", version,
                     {{"package.json", R"({"name": "acme/tool", "version": ")" + version +
                                           R"(", "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]}})"},
                      {"files/f1.txt", "f1 " + version},
                      {"files/f2.txt", "f2 " + version},
                      {"skills/use-tool/SKILL.md", "use " + version}});
}

// A file of 1 GiB and a few bytes at `path`, holes but for its ends.
void write_sparse_gib(const stdfs::path& path) {
    const core::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid()) << path;
    ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd.get(), "tail", 4, off_t{1} << 30), 4);
}

// The verb's exit code and the most it held resident, in KiB (GNU time's
// %M, from the child's resource usage).
struct Measured {
    RunResult run;
    long max_kib = -1;
};

Measured measured(Installing& t, const Strings& verb) {
    const stdfs::path out = t.cli.home().parent_path() / "time.out";
    Strings line = {"-f", "%M", "-o", out.string(), ZUVU_EXE};
    line.insert(line.end(), verb.begin(), verb.end());
    Measured m{t.cli.run(line, RunOptions{.timeout = std::chrono::minutes(5), .program = "/usr/bin/time"})};
    if (const auto text = core::fs::read_file_quietly(out)) {
        const auto last = text->find_last_not_of("\n");
        const auto start = text->find_last_of('\n', last);
        m.max_kib = std::stol(text->substr(start == std::string::npos ? 0 : start + 1));
    }
    return m;
}

// A user's 1 GiB file beside a delivered skill, and another over a placed
// file: the upgrade and the uninstall that judge both read them in pieces,
// and stay far below their size in memory.
TEST(PkgDeliveryCost, LargeFilesAreJudgedInBoundedMemory) {
    if (::access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "/usr/bin/time is not installed: no peak to read";
    // Far above what the program needs (its sanitizers included), far below
    // the files.
    constexpr long kBoundKib = 320 * 1024;
    Installing t;
    t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    write_sparse_gib(t.cli.home() / ".claude/skills/use-tool/data.bin");
    write_sparse_gib(t.cli.home() / "project/placed/f1.txt");

    t.resolve_to(Json::array({publish_tool(t, "2.0.0")}));
    const auto upgrade = measured(t, {"pkg", "install", "acme/tool@2.0.0", "--json"});
    ASSERT_EQ(upgrade.run.exit_code, 0) << upgrade.run.describe();
    EXPECT_GT(upgrade.max_kib, 0);
    EXPECT_LT(upgrade.max_kib, kBoundKib) << "the upgrade held the user's file whole";
    // The user's file is theirs: it stays, and the package says so.
    EXPECT_NE(find_hint(upgrade.run.json_out(), "PLACE_SKIPPED_MODIFIED"), nullptr) << upgrade.run.out;
    EXPECT_EQ(stdfs::file_size(t.cli.home() / "project/placed/f1.txt"), (std::uintmax_t{1} << 30) + 4);
    EXPECT_EQ(t.cli.read_file("project/placed/f2.txt"), "f2 2.0.0");

    const auto uninstall = measured(t, {"pkg", "uninstall", "acme/tool", "--json"});
    ASSERT_EQ(uninstall.run.exit_code, 0) << uninstall.run.describe();
    EXPECT_GT(uninstall.max_kib, 0);
    EXPECT_LT(uninstall.max_kib, kBoundKib) << "the uninstall held the user's file whole";
    EXPECT_EQ(stdfs::file_size(t.cli.home() / "project/placed/f1.txt"), (std::uintmax_t{1} << 30) + 4);
    EXPECT_FALSE(stdfs::exists(t.cli.home() / "project/placed/f2.txt"));
}

// A module file grown to 1 GiB after the install, the workspace copy
// removed: the install that heals it reads the grown tree a piece at a time,
// never holding the file whole, finds it is not what the signature vouched
// for, and places the signed release's file, not the grown one.
TEST(PkgDeliveryCost, ALargePlacedFileIsWrittenInBoundedMemory) {
    if (::access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "/usr/bin/time is not installed: no peak to read";
    constexpr long kBoundKib = 320 * 1024;
    Installing t;
    t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    const stdfs::path module_file = t.cli.home() / "project/vorl_modules/acme/tool/files/f1.txt";
    ASSERT_TRUE(stdfs::is_regular_file(module_file));
    write_sparse_gib(module_file);
    const stdfs::path placed = t.cli.home() / "project/placed/f1.txt";
    stdfs::remove(placed);

    const auto heal = measured(t, {"pkg", "install", "acme/tool@1.0.0", "--json"});
    ASSERT_EQ(heal.run.exit_code, 0) << heal.run.describe();
    EXPECT_GT(heal.max_kib, 0);
    EXPECT_LT(heal.max_kib, kBoundKib) << "the grown file was held whole";
    ASSERT_TRUE(stdfs::is_regular_file(placed));
    EXPECT_LT(stdfs::file_size(placed), std::uintmax_t{1} << 20) << "the grown module file was delivered";
    EXPECT_LT(stdfs::file_size(module_file), std::uintmax_t{1} << 20) << "the grown module was kept";
    stdfs::remove(placed);
    stdfs::remove(module_file);
}

// acme/many at `version`: `skills` skill folders of `per_skill` files each
// (mirrored to both agents) and `placed` files placed into the workspace.
Json publish_many(Installing& t, const std::string& version, int skills, int per_skill, int placed) {
    std::map<std::string, std::string> files = {
        {"package.json", R"({"name": "acme/many", "version": ")" + version +
                             R"(", "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]}})"}};
    for (int s = 0; s < skills; ++s) {
        const std::string skill = "skills/s" + std::to_string(s) + "/";
        files[skill + "SKILL.md"] = "skill " + std::to_string(s) + " " + version;
        for (int f = 1; f < per_skill; ++f)
            files[skill + "ref/r" + std::to_string(f) + ".md"] = "ref " + std::to_string(f) + " " + version;
    }
    for (int p = 0; p < placed; ++p) files["files/p" + std::to_string(p) + ".txt"] = "p" + std::to_string(p) + version;
    return t.publish("acme", "many", version, files);
}

// The flushes of an upgrade that keeps every delivered file's old bytes and
// sets every skill folder aside, on both roads of the flush: on the whole
// file system's, every flush call it makes; on each entry's, the flushes of
// folders. Neither grows with the files delivered: the record's copies are
// flushed a folder at a time, once a step. Nor, on the whole file system's
// road, with the skill folders: they are staged beside their place, and
// set aside and put in place together, under one record and one flush.
TEST(PkgDeliveryCost, AnUpgradeFlushesTheFoldersOfItsCopiesNotEachFile) {
    const auto strace = core::process::find_on_path("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: the flushes cannot be counted";
    struct Counts {
        long whole_road_calls = 0;
        long each_road_folder_fsyncs = 0;
        bool operator==(const Counts&) const = default;
    };
    const auto upgrade = [&](int skills, int per_skill, int placed) {
        Counts counts;
        for (const std::string road : {"flush-whole-file-system", "flush-each-entry"}) {
            SCOPED_TRACE(road + ", " + std::to_string(skills) + " skills of " + std::to_string(per_skill) + " files, " +
                         std::to_string(placed) + " placed");
            Installing t;
            t.resolve_to(Json::array({publish_many(t, "1.0.0", skills, per_skill, placed)}));
            EXPECT_EQ(t.cli.run({"pkg", "install", "acme/many@1.0.0"}).exit_code, 0);
            t.resolve_to(Json::array({publish_many(t, "2.0.0", skills, per_skill, placed)}));
            const stdfs::path log = t.cli.home().parent_path() / "strace.log";
            RunOptions traced{.program = *strace};
            traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
            traced.env["ZUVU_TEST_SWITCH"] = road;
            const auto r = t.cli.run({"-f", "-y", "-qq", "-e", "trace=fsync,fdatasync,syncfs", "-o", log.string(),
                                      ZUVU_EXE, "pkg", "install", "acme/many@2.0.0", "--json"},
                                     traced);
            EXPECT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_EQ(t.installed()["acme/many"]["version"], "2.0.0");
            EXPECT_EQ(t.cli.read_file("project/placed/p0.txt"), "p02.0.0");
            EXPECT_EQ(t.cli.read_file(".codex/skills/s2/SKILL.md"), "skill 2 2.0.0");
            for (const std::string& line : strace_lines(core::fs::read_file(log))) {
                if (line.find(" = 0") == std::string::npos) continue;
                if (road == "flush-whole-file-system") {
                    ++counts.whole_road_calls;
                    continue;
                }
                // fsync(5</home/...>) = 0: a folder when the path is one now.
                const auto open = line.find('<');
                const auto close = line.find(">)", open);
                if (line.find("fsync(") == std::string::npos || open == std::string::npos || close == std::string::npos)
                    continue;
                std::error_code ec;
                if (stdfs::is_directory(stdfs::symlink_status(line.substr(open + 1, close - open - 1), ec)))
                    ++counts.each_road_folder_fsyncs;
            }
        }
        return counts;
    };
    const Counts few = upgrade(3, 2, 2);
    const Counts many = upgrade(3, 6, 40);
    const Counts more_skills = upgrade(8, 2, 2);
    EXPECT_GT(few.whole_road_calls, 0);
    EXPECT_GT(few.each_road_folder_fsyncs, 0);
    EXPECT_EQ(many.whole_road_calls, few.whole_road_calls) << "flushes grew with the files";
    EXPECT_EQ(many.each_road_folder_fsyncs, few.each_road_folder_fsyncs) << "folder flushes grew with the files";
    EXPECT_EQ(more_skills.whole_road_calls, few.whole_road_calls) << "flushes grew with the skill folders";
}

// An install placing new files names them in its record once: neither its
// state write nor its mark writes them again (each rewrite would write and
// flush all their names once more).
TEST(PkgDeliveryCost, TheRecordNamesNewFilesOnce) {
    const auto strace = core::process::find_on_path("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: the record's writes cannot be watched";
    constexpr int kPlaced = 40;
    Installing t;
    // The agent's settings composed by a first install: the one watched
    // rewrites nothing but its own files and the record.
    t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    t.resolve_to(Json::array({publish_many(t, "1.0.0", 0, 0, kPlaced)}));
    const stdfs::path log = t.cli.home().parent_path() / "strace.log";
    RunOptions traced{.program = *strace};
    traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
    const auto r = t.cli.run(
        {"-f", "-y", "-qq", "-s", "1000000", "-e", "trace=write,pwrite64", "-o", log.string(), ZUVU_EXE, "pkg",
         "install", "acme/many@1.0.0"},
        traced);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(t.cli.read_file("project/placed/p39.txt"), "p391.0.0");
    // pwrite64(7</.../.operation.record>, "ZZRECORD..."..., 8192, 65536) = 8192, or a write of the file
    // made anew (..operation.record.tmp-AbC123): the bytes whole, each placed file's name among them.
    int naming_all = 0;
    for (const std::string& line : strace_lines(core::fs::read_file(log))) {
        if (line.find(".operation.record") == std::string::npos) continue;
        if (line.find("placed/p0.txt") != std::string::npos && line.find("placed/p39.txt") != std::string::npos)
            ++naming_all;
    }
    EXPECT_EQ(naming_all, 1) << "the record naming every placed file was written more than once";
}

// The mark keeps only what is left to delete, the kept copies of the files
// an upgrade replaced. Killed right after its mark, the upgrade is finished
// by the next verb from that shorter record: the kept copies go, and the
// file it placed new stays.
TEST(PkgDeliveryCost, TheMarkNamesOnlyTheKeptCopies) {
    Installing t;
    t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    // f1 and f2 replaced (their old bytes kept), f3 new.
    t.resolve_to(Json::array({t.publish(
        "acme", "tool", "2.0.0",
        {{"package.json",
          R"({"name": "acme/tool", "version": "2.0.0", "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]}})"},
         {"files/f1.txt", "f1 2.0.0"},
         {"files/f2.txt", "f2 2.0.0"},
         {"files/f3.txt", "f3 2.0.0"},
         {"skills/use-tool/SKILL.md", "use 2.0.0"}})}));
    RunOptions killing;
    killing.env["ZUVU_TEST_CRASH_AT"] = "committed";
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@2.0.0"}, killing).signal, SIGKILL);
    const Json record = pending_record(t.cli);
    ASSERT_EQ(record["committed"], true) << record;
    Strings named;
    for (const auto& entry : record["entries"])
        for (const auto& file : entry.value("files", Json::array())) {
            EXPECT_TRUE(file["kept"].is_string()) << "the mark names a file that kept nothing: " << file;
            named.push_back(file["path"].get<std::string>());
        }
    EXPECT_NE(std::find(named.begin(), named.end(), "placed/f1.txt"), named.end()) << record;
    EXPECT_EQ(std::find(named.begin(), named.end(), "placed/f3.txt"), named.end()) << record;

    ASSERT_EQ(t.cli.run({"pkg", "install"}).exit_code, 0);
    EXPECT_TRUE(pending_record(t.cli).is_null());
    EXPECT_EQ(t.installed()["acme/tool"]["version"], "2.0.0");
    for (const auto& [name, bytes] : {std::pair{"f1", "f1 2.0.0"}, {"f2", "f2 2.0.0"}, {"f3", "f3 2.0.0"}})
        EXPECT_EQ(t.cli.read_file(std::string("project/placed/") + name + ".txt"), bytes);
    for (const auto& entry : stdfs::directory_iterator(t.cli.home() / "project/placed"))
        EXPECT_EQ(entry.path().filename().string().find(".before-"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace vorl_duvu::test
