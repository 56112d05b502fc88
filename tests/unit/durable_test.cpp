// What an operation wrote is flushed, where it lies at the flush, and only
// that; the writers that replace a state or settings file flush the file
// before its rename and the folder after it. The order of the flushes is
// watched with strace on the tests that do the work.

#include "core/durable.hpp"
#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/permissions.hpp"
#include "core/temporary.hpp"
#include "support/mounts.hpp"
#include "support/strace_lines.hpp"
#include "support/without_threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vorl_duvu::core::durable {
namespace {

using fs::TempDir;

// The folder the work below happens in: fixed, so that the traced run and
// the checks of its log name the same paths.
stdfs::path work_dir(const char* name) {
    const stdfs::path dir = fs::temp_dir() / (std::string("zuvu-durable-") + name + "-" + std::to_string(::getuid()));
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    return dir;
}

// The roads a flush can take, by name: the work below runs once on each.
struct NamedRoad {
    const char* name;
    Road road;
};
constexpr NamedRoad kRoads[] = {{"each", Road::each_entry}, {"whole", Road::whole_file_system}, {"batch", Road::batch}};

const NamedRoad& road_named(std::string_view name) {
    return *std::find_if(std::begin(kRoads), std::end(kRoads), [&](const NamedRoad& r) { return r.name == name; });
}

// A tree recorded under one name, moved to another, files written by
// descriptor (one of them more times than a set keeps open at once, one
// recorded by another set that hands it over), a
// folder whose entries changed, and entries that are gone or are no longer
// files by the flush: all made durable where they are now, the gone ones
// skipped, a FIFO never opened for a wait. Run by the trace below once per
// road, named by the test's parameter in the environment.
TEST(DurableSet, FlushFollowsMovesAndSkipsWhatIsGone) {
    const char* road = std::getenv("ZUVU_TEST_ROAD");
    if (!road) GTEST_SKIP() << "run by DurableTrace with a road";
    // This process is the traced child: the limit it lowers dies with it.
    const rlimit low{200, 200};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const stdfs::path dir = work_dir(road);
    stdfs::create_directories(dir / "unpacked" / "sub");
    fs::write_file(dir / "unpacked" / "f1", "one");
    fs::write_file(dir / "unpacked" / "sub" / "f2", "two");
    stdfs::create_symlink("/etc/passwd", dir / "unpacked" / "link");
    stdfs::create_directories(dir / "owner");
    Set set(road_named(road).road);
    set.tree(dir / "unpacked");
    move(dir / "unpacked", dir / "owner" / "module", set);
    EXPECT_FALSE(stdfs::exists(dir / "unpacked"));

    const auto written = [&](const stdfs::path& path, Set& into) {
        fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::write(fd.get(), "x", 1), 1);
        into.written(std::move(fd), path);
    };
    // Recorded by another set and handed over: flushed with this one's,
    // through the descriptor it was written by.
    Set other;
    written(dir / "placed.txt", other);
    other.folder(dir);
    set.take(other);
    EXPECT_TRUE(other.empty());
    written(dir / "undone.txt", set);
    written(dir / "fifo", set);
    stdfs::remove(dir / "undone.txt");
    stdfs::remove(dir / "fifo");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    set.folder(dir / "gone-folder");
    // Far more files than descriptors may stay open: the set flushes early
    // rather than run out.
    stdfs::create_directories(dir / "many");
    for (int i = 0; i < 500; ++i) written(dir / "many" / ("m" + std::to_string(i % 64)), set);
    EXPECT_FALSE(set.empty());

    EXPECT_EQ(set.flush(), std::nullopt);
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(fs::read_file(dir / "owner" / "module" / "sub" / "f2"), "two");
}

// The road from the facts: the whole file system when waiting for what
// the machine holds unwritten beyond what is placed (this set's own data,
// another file system's own count) costs less than a flush of each entry
// (at kEntryCostMicroseconds an entry against the unplaced data at
// kDiskBytesPerSecond: 1,000 entries balance 153.6 MiB).
TEST(DurableRoad, ChosenByWhatEachRoadWouldCost) {
    constexpr std::uint64_t MiB = 1 << 20;
    static_assert(kEntryCostMicroseconds == 300 && kDiskBytesPerSecond == 512 * MiB, "the rows assume these");
    const struct {
        const char* name;
        FlushFacts facts;
        Road road;
    } rows[] = {
        {"nothing unwritten", {.unwritten = 0, .ours = 0, .entries = 3}, Road::whole_file_system},
        {"nothing unwritten, nothing to flush", {.unwritten = 0, .ours = 0, .entries = 0}, Road::whole_file_system},
        {"a little of someone else's", {.unwritten = 4 * MiB, .ours = 1 * MiB, .entries = 30}, Road::whole_file_system},
        {"a little of someone else's, a single file",
         {.unwritten = 4 * MiB, .ours = 1 * MiB, .entries = 1},
         Road::each_entry},
        {"mostly ours, however large",
         {.unwritten = 4 * MiB + 4096 * MiB, .ours = 4096 * MiB, .entries = 100},
         Road::whole_file_system},
        // A busy machine's own data (a browser, a build) elsewhere, where no
        // count places it: a package of a thousand files costs less waiting
        // for it than flushing each file.
        {"1,000 files beside 50 MiB nobody placed",
         {.unwritten = 55 * MiB, .ours = 5 * MiB, .entries = 1010},
         Road::whole_file_system},
        {"1,000 files beside 100 MiB nobody placed",
         {.unwritten = 105 * MiB, .ours = 5 * MiB, .entries = 1010},
         Road::whole_file_system},
        {"a small install beside 100 MiB nobody placed",
         {.unwritten = 100 * MiB + 64 * 1024, .ours = 64 * 1024, .entries = 20},
         Road::each_entry},
        {"1,000 entries, just short of the balance",
         {.unwritten = 153 * MiB, .ours = 0, .entries = 1000},
         Road::whole_file_system},
        {"1,000 entries, just past the balance",
         {.unwritten = 154 * MiB, .ours = 0, .entries = 1000},
         Road::each_entry},
        // A file rewritten in place, or into preallocated blocks, is in no
        // file system's count: nobody places it, so it may be here, and
        // 2 GB costs more than flushing even 10,000 entries.
        {"another writer's 2 GB counted nowhere, a small install",
         {.unwritten = 2048 * MiB, .ours = 1 * MiB, .entries = 20},
         Road::each_entry},
        {"another writer's 2 GB counted nowhere, 1,000 files",
         {.unwritten = 2048 * MiB, .ours = 5 * MiB, .entries = 1010},
         Road::each_entry},
        {"another writer's 2 GB counted nowhere, 10,000 files",
         {.unwritten = 2048 * MiB, .ours = 50 * MiB, .entries = 10100},
         Road::each_entry},
        // However many entries: a writer of gigabytes may go on writing.
        {"another writer's 2 GB counted nowhere, 50,000 files",
         {.unwritten = 2048 * MiB, .ours = 250 * MiB, .entries = 50500},
         Road::each_entry},
        {"another writer's 900 MB counted nowhere, 50,000 files",
         {.unwritten = 900 * MiB, .ours = 250 * MiB, .entries = 50500},
         Road::whole_file_system},
        {"just short of a gigabyte nobody placed, 50,000 files",
         {.unwritten = 1274 * MiB - 1, .ours = 250 * MiB, .entries = 50500},
         Road::whole_file_system},
        {"a gigabyte nobody placed, 50,000 files",
         {.unwritten = 1274 * MiB, .ours = 250 * MiB, .entries = 50500},
         Road::each_entry},
        {"another disk's 2 GB in its own count",
         {.unwritten = 2049 * MiB, .elsewhere = 2048 * MiB, .ours = 1 * MiB, .entries = 20},
         Road::whole_file_system},
        {"another disk's count short of the machine's",
         {.unwritten = 2049 * MiB, .elsewhere = 1024 * MiB, .ours = 1 * MiB, .entries = 1010},
         Road::each_entry},
        {"ours and another disk's together",
         {.unwritten = 300 * MiB, .elsewhere = 150 * MiB, .ours = 140 * MiB, .entries = 200},
         Road::whole_file_system},
        // What tar unpacked is ours: counted, with its entries, the 50 MB it
        // left dirty is no one else's.
        {"an unpacked tree not counted", {.unwritten = 53 * MiB, .ours = 0, .entries = 5}, Road::each_entry},
        {"the unpacked tree counted",
         {.unwritten = 53 * MiB, .ours = 45 * MiB, .entries = 1005},
         Road::whole_file_system},
        // No arithmetic overflows on the way.
        {"figures beyond any disk's",
         {.unwritten = UINT64_MAX, .ours = UINT64_MAX - 1, .entries = UINT64_MAX},
         Road::whole_file_system},
        {"unplaced beyond any disk's", {.unwritten = UINT64_MAX, .ours = 0, .entries = 10100}, Road::each_entry},
        {"unknown: never wait for others", {.unwritten = std::nullopt, .ours = 0, .entries = 10100}, Road::each_entry},
        {"unknown, whatever is counted elsewhere",
         {.unwritten = std::nullopt, .elsewhere = 2048 * MiB, .ours = 0},
         Road::each_entry},
        {"tmpfs: nothing to wait for", {.write_back = false, .unwritten = 2048 * MiB, .ours = 0}, Road::nothing},
        {"tmpfs on an old kernel",
         {.write_back = false, .syncfs_reports_errors = false, .unwritten = 0, .ours = 0},
         Road::nothing},
        {"an old kernel's syncfs hides errors",
         {.syncfs_reports_errors = false, .unwritten = 0, .ours = 0, .entries = 10100},
         Road::each_entry},
        // Where one commit carries every earlier change, the batch road is
        // weighed in the per-entry road's place, at its own lower cost.
        {"one commit, a writer of gigabytes unplaced",
         {.unwritten = 4096 * MiB, .ours = 0, .entries = 10100, .one_commit = true},
         Road::batch},
        {"one commit, a quiet disk",
         {.unwritten = 5 * MiB, .ours = 5 * MiB, .entries = 1010, .one_commit = true},
         Road::whole_file_system},
        {"one commit, 1,000 files beside 150 MB counted nowhere",
         {.unwritten = 155 * MiB, .ours = 5 * MiB, .entries = 1010, .one_commit = true},
         Road::batch},
        {"one commit, 10,000 files beside 150 MB counted nowhere",
         {.unwritten = 200 * MiB, .ours = 50 * MiB, .entries = 10100, .one_commit = true},
         Road::whole_file_system},
        {"one commit, the figures unknown", {.unwritten = std::nullopt, .one_commit = true}, Road::batch},
        {"one commit on an old kernel",
         {.syncfs_reports_errors = false, .unwritten = 0, .entries = 3, .one_commit = true},
         Road::batch},
        {"one commit in memory: nothing to wait for",
         {.write_back = false, .unwritten = std::nullopt, .one_commit = true},
         Road::nothing},
    };
    for (const auto& row : rows) EXPECT_EQ(road_for(row.facts), row.road) << row.name;

    const struct {
        const char* release;
        bool reports;
        bool commit;  // a failed journal commit too
    } kernels[] = {
        {"5.8.0", true, false},
        {"5.15.0-91-generic", true, false},
        {"5.16.20", true, false},
        {"5.17.0", true, true},
        {"6.1.55", true, true},
        {"5.7.19", false, false},
        {"4.19.0-25-amd64", false, false},
        {"3.10.0-1160.el7.x86_64", false, false},
        {"10.0", true, true},
        {"", false, false},
        {"garbage", false, false},
        {"5", false, false},
    };
    for (const auto& k : kernels) {
        EXPECT_EQ(syncfs_reports_errors(k.release), k.reports) << k.release;
        EXPECT_EQ(syncfs_reports_commit_errors(k.release), k.commit) << k.release;
    }
}

// When the whole flush joins the per-entry road: once a whole flush of the
// data no count places would have ended, or once more entries were handed
// out than the per-entry road flushes in that time; never sooner than the
// floors, and a figure beyond any disk's stops at an hour, no arithmetic
// overflowing on the way.
TEST(DurableRoad, TheRaceStartsWhenAWholeFlushWouldHaveEnded) {
    constexpr std::uint64_t MiB = 1 << 20;
    const struct {
        const char* name;
        std::uint64_t unplaced;
        long long after_ms;
        std::size_t at_once;
    } rows[] = {
        {"nothing unplaced: the floors", 0, 250, 2000},
        {"100 MiB: still the floors", 100 * MiB, 250, 2000},
        {"just past the time floor, count still at its floor", 300 * MiB, 292, 2000},
        {"1 GiB: a second", 1024 * MiB, 1000, 3500},
        {"2 GiB: two seconds", 2048 * MiB, 2000, 7000},
        {"18 PB, the least figure whose thousandfold overflows", 18'446'744'073'709'552ull, 3'600'000, 12'600'000},
        {"the largest figure there is", UINT64_MAX, 3'600'000, 12'600'000},
    };
    for (const auto& row : rows) {
        const RaceStart start = race_start(row.unplaced);
        EXPECT_EQ(start.after.count(), row.after_ms) << row.name;
        EXPECT_EQ(start.at_once, row.at_once) << row.name;
    }
}

// The facts as read from a /proc and /sys laid out in a folder: the
// machine's Dirty and Writeback (not WritebackTmp), the kernel's release,
// and the count of an ext4 the set did not touch (by its device's name, in
// the block size of its mount point, found by its escaped name); nothing
// counted for the file system the set touched, for one whose mount point is
// not that device, for another type, or when the set touched a file system
// whose data may lie anywhere.
TEST(DurableRoad, FactsAreReadFromProcAndSys) {
    const TempDir root;
    const auto put = [&](const stdfs::path& rel, const std::string& text) {
        stdfs::create_directories((root.path() / rel).parent_path());
        fs::write_file(root.path() / rel, text);
    };
    // The folder standing for the ext4's mount point: its device is the
    // device the mountinfo names.
    stdfs::create_directories(root.path() / "mnt point");
    struct stat st {};
    ASSERT_EQ(::stat((root.path() / "mnt point").c_str(), &st), 0);
    struct statfs sf {};
    ASSERT_EQ(::statfs((root.path() / "mnt point").c_str(), &sf), 0);
    const std::string numbers = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    put("proc/sys/kernel/osrelease", "6.1.0-13-amd64\n");
    put("proc/meminfo",
        "MemTotal:       24682144 kB\nDirty:              1000 kB\nWriteback:            24 kB\n"
        "WritebackTmp:         7 kB\n");
    put("proc/self/mountinfo", "27 1 " + numbers + " / /mnt\\040point rw,relatime shared:1 - ext4 /dev/fake0 rw\n" +
                                   "28 1 8:1 / /elsewhere rw - ext4 /dev/fake1 rw\n" + "29 1 " + numbers +
                                   " / /mnt\\040point rw - xfs /dev/fake2 rw\n");
    stdfs::create_directories(root.path() / "sys/dev/block");
    stdfs::create_directories(root.path() / "elsewhere");
    stdfs::create_symlink("../../devices/virtual/block/fake0", root.path() / "sys/dev/block" / numbers);
    stdfs::create_symlink("../../devices/virtual/block/fake1", root.path() / "sys/dev/block/8:1");
    put("sys/fs/ext4/fake0/delayed_allocation_blocks", "100\n");
    put("sys/fs/ext4/fake1/delayed_allocation_blocks", "5000\n");

    const Touched other{makedev(7, 9), true};
    const Touched the_ext4{st.st_dev, true};
    const Touched anywhere{makedev(0, 45), true};
    const Touched memory{makedev(0, 46), false};
    const std::uint64_t counted = 100 * static_cast<std::uint64_t>(sf.f_bsize);

    const FlushFacts read = read_flush_facts({other}, root.path());
    EXPECT_TRUE(read.write_back);
    EXPECT_TRUE(read.syncfs_reports_errors);
    EXPECT_EQ(read.unwritten, std::optional<std::uint64_t>(1024 * 1024));
    EXPECT_EQ(read.elsewhere, counted);
    EXPECT_EQ(read.ours, 0u);
    EXPECT_EQ(read_flush_facts({other, memory}, root.path()).elsewhere, counted);
    EXPECT_EQ(read_flush_facts({the_ext4}, root.path()).elsewhere, 0u);
    EXPECT_EQ(read_flush_facts({other, anywhere}, root.path()).elsewhere, 0u);
    EXPECT_FALSE(read_flush_facts({memory}, root.path()).write_back);

    put("proc/sys/kernel/osrelease", "5.4.0\n");
    EXPECT_FALSE(read_flush_facts({other}, root.path()).syncfs_reports_errors);
    put("proc/sys/kernel/osrelease", "6.1.0\n");
    stdfs::remove(root.path() / "proc/meminfo");
    EXPECT_EQ(read_flush_facts({other}, root.path()).unwritten, std::nullopt);

    // This machine's own /proc and /sys can be read.
    EXPECT_TRUE(read_flush_facts({other}).unwritten.has_value());
}

// Whether one commit carries every earlier change, as read from a /proc and
// /sys laid out in a folder: a journaled ext4 that journals metadata only,
// an xfs without a realtime device, on Linux 5.10 and later; never another
// type, an ext4 without its own journal or journaling data, nor a device
// the mount table does not show.
TEST(DurableRoad, OneCommitIsJudgedFromTheMount) {
    const dev_t dev = makedev(7, 3);
    const struct {
        const char* name;
        const char* release;
        const char* type;
        const char* options;  // the mount table's
        const char* journal;  // the jbd2 folder, or none
        const char* ext4;     // ext4's options file, or none
        bool one_commit;
    } rows[] = {
        {"ext4, data ordered", "6.1.0", "ext4", "rw", "loop3-8", "rw\nbarrier\ndata=ordered\n", true},
        {"ext4, data written back", "6.1.0", "ext4", "rw,data=writeback", "loop3-8", "rw\ndata=writeback\n", true},
        {"ext4 without barriers", "6.1.0", "ext4", "rw,nobarrier", "loop3-8", "rw\nnobarrier\ndata=ordered\n", true},
        {"ext4 journaling data", "6.1.0", "ext4", "rw,data=journal", "loop3-8", "rw\ndata=journal\n", false},
        {"ext4 without a journal", "6.1.0", "ext4", "rw", nullptr, "rw\nbarrier\n", false},
        {"ext4, its journal on another device", "6.1.0", "ext4", "rw", "sdb1-8", "rw\ndata=ordered\n", false},
        {"ext4, options unreadable", "6.1.0", "ext4", "rw", "loop3-8", nullptr, false},
        {"ext4 on 5.9, older than the road was proved on", "5.9.16", "ext4", "rw", "loop3-8", "data=ordered\n", false},
        {"xfs", "6.1.0", "xfs", "rw,attr2,inode64,logbufs=8,noquota", nullptr, nullptr, true},
        {"xfs with its log elsewhere", "6.1.0", "xfs", "rw,logdev=/dev/sdb2,noquota", nullptr, nullptr, true},
        {"xfs with a realtime device", "6.1.0", "xfs", "rw,rtdev=/dev/sdb3,noquota", nullptr, nullptr, false},
        {"btrfs", "6.1.0", "btrfs", "rw,ssd,space_cache=v2", nullptr, nullptr, false},
        {"ext3 by its own name", "6.1.0", "ext3", "rw", "loop3-8", "data=ordered\n", false},
        {"an unreadable release", "garbage", "xfs", "rw", nullptr, nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TempDir root;
        const auto put = [&](const stdfs::path& rel, const std::string& text) {
            stdfs::create_directories((root.path() / rel).parent_path());
            fs::write_file(root.path() / rel, text);
        };
        put("proc/sys/kernel/osrelease", std::string(row.release) + "\n");
        put("proc/self/mountinfo", std::string("20 1 8:1 / / rw - xfs /dev/sda1 rw,rtdev=/dev/sda9\n") +
                                       "27 20 7:3 / /mnt rw,relatime shared:1 - " + row.type + " /dev/loop3 " +
                                       row.options + "\n");
        stdfs::create_directories(root.path() / "sys/dev/block");
        stdfs::create_symlink("../../devices/virtual/block/loop3", root.path() / "sys/dev/block/7:3");
        if (row.journal) stdfs::create_directories(root.path() / "proc/fs/jbd2" / row.journal);
        if (row.ext4) put("proc/fs/ext4/loop3/options", row.ext4);
        EXPECT_EQ(one_commit_carries_all(dev, root.path()), row.one_commit);
        // A device the table does not show is never judged by another's line.
        EXPECT_FALSE(one_commit_carries_all(makedev(7, 4), root.path()));
    }
}

// The per-entry road where no flushing thread can be started: every entry
// is still flushed, from the calling thread, and the set ends empty.
TEST(DurableSet, EachEntryFlushesWhenNoThreadCanBeStarted) {
    const TempDir tmp;
    const stdfs::path tree = tmp.path() / "tree";
    for (int i = 0; i < 300; ++i) {
        const stdfs::path folder = tree / ("d" + std::to_string(i / 100));
        stdfs::create_directories(folder);
        fs::write_file(folder / ("f" + std::to_string(i)), "x");
    }
    // Another user's to read, when the child runs as one.
    ::chmod(tmp.path().c_str(), 0755);
    for (const auto& entry : stdfs::recursive_directory_iterator(tree))
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    const auto said = test::without_threads([&] {
        Set set(Road::each_entry);
        set.tree(tree);
        set.folder(tmp.path());
        const auto failed = set.flush();
        if (failed) return "flushing " + failed->path.string() + " failed: " + std::to_string(failed->err);
        return std::string(set.empty() ? "" : "the set kept entries");
    });
    if (!said) GTEST_SKIP() << "a thread still starts under a process limit of one here";
    EXPECT_EQ(*said, "");
}

// The whole flush raced against the per-entry road runs in a child that
// keeps nothing of the program's open but the file systems it flushes (not
// the end of a pipe a caller reads to its end, not a lock), that no signal
// but SIGKILL reaches, and while it runs no second race starts; one that
// ends with its flushes done wins, one killed does not.
TEST(DurableRace, TheChildHoldsOnlyWhatItFlushes) {
    const TempDir dir;
    const auto folder = [&] {
        std::vector<fs::Fd> fds;
        fds.emplace_back(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return fds;
    };
    const auto within = [](const std::function<bool()>& done) {
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            ::usleep(10'000);
        }
        return false;
    };
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    fs::Fd reading(ends[0]);
    fs::Fd writing(ends[1]);
    const stdfs::path lock_path = dir.path() / "lock";
    fs::Fd lock(::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

    ::setenv("ZUVU_TEST_SWITCH", "flush-race-child-waits", 1);
    std::optional<WholeFlushRace> race(std::in_place, folder());
    ::unsetenv("ZUVU_TEST_SWITCH");
    ASSERT_TRUE(race->started());
    const pid_t child = race->child();
    struct Killed {
        pid_t pid;
        ~Killed() { ::kill(pid, SIGKILL); }
    } killed{child};
    const stdfs::path fds = "/proc/" + std::to_string(child) + "/fd";
    EXPECT_TRUE(within([&] {
        std::error_code ec;
        return std::distance(stdfs::directory_iterator(fds, ec), stdfs::directory_iterator()) == 1;
    })) << "the child keeps more than the folder it flushes open";
    writing = fs::Fd();
    char byte = 0;
    EXPECT_EQ(::read(reading.get(), &byte, 1), 0) << "the pipe's writing end lives on in the child";
    const fs::Fd other(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
    lock = fs::Fd();
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the lock lives on in the child";

    ::kill(child, SIGTERM);
    ::usleep(50'000);
    EXPECT_FALSE(race->won());
    EXPECT_TRUE(stdfs::exists("/proc/" + std::to_string(child))) << "a signal ended the child";
    {
        const WholeFlushRace second(folder());
        EXPECT_FALSE(second.started()) << "a second race started while the first runs";
    }
    ::kill(child, SIGKILL);
    EXPECT_TRUE(within([&] { return !race->won() && race->child() <= 0; })) << "the killed child was not reaped";
    EXPECT_FALSE(race->won());
    race.reset();

    WholeFlushRace plain(folder());
    ASSERT_TRUE(plain.started());
    // A win speaks for the folder's file system and no other.
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(plain.devices(), std::vector<dev_t>{st.st_dev});
    EXPECT_TRUE(within([&] { return plain.won(); }));
}

// The first entry that cannot be flushed is named with the system's error,
// the rest of the set is forgotten with it, and the throwing form says which
// path it was.
TEST(DurableSet, FirstFailureNamesItsPath) {
    TempDir dir;
    fs::write_file(dir.path() / "file", "x");
    Set set(Road::each_entry);
    set.folder(dir.path() / "file");  // not a folder: ENOTDIR
    set.folder(dir.path());
    const auto failed = set.flush();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->path, dir.path() / "file");
    EXPECT_EQ(failed->err, ENOTDIR);
    EXPECT_TRUE(set.empty());

    set.folder(dir.path() / "file");
    try {
        set.flush_or_throw();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "flushing " + (dir.path() / "file").string());
    }
    EXPECT_EQ(fs::flush_folder(dir.path() / "missing"), ENOENT);
    EXPECT_THROW(fs::sync_folder(dir.path() / "missing"), Error);
}

// What is reached through a folder's descriptor is named as the place it is
// made for, a file or a folder, failed early or at the flush, and once moved
// there, by where it now lies: never by the descriptor's path.
TEST(DurableSet, AFailureIsNamedAsTheUserSeesIt) {
    TempDir dir;
    fs::write_file(dir.path() / "file", "x");
    const fs::Fd held(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    const stdfs::path through = "/proc/self/fd/" + std::to_string(held.get());
    const stdfs::path place = dir.path() / "skill";
    // A pipe cannot be flushed (EINVAL), and a file is no folder (ENOTDIR).
    const auto unflushable = [] {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ::close(ends[0]);
        return fs::Fd(ends[1]);
    };
    Set set(Road::each_entry);
    set.shown_as(through, place);
    set.folder(through / "file");
    auto failed = set.flush();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->path, place / "file");
    EXPECT_EQ(failed->err, ENOTDIR);

    set.shown_as(through, place);
    set.written(unflushable(), through / "SKILL.md");
    failed = set.flush();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->path, place / "SKILL.md");
    EXPECT_EQ(failed->err, EINVAL);

    // Moved to its place: named there, whatever a later folder reached
    // through the same number is shown as.
    set.shown_as(through, place);
    set.written(unflushable(), through / "SKILL.md");
    set.moved(through, dir.path() / "delivered");
    set.shown_as(through, dir.path() / "another");
    failed = set.flush();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->path, dir.path() / "delivered/SKILL.md");
}

// The writers that replace a file someone relies on (the state files, the
// agents' settings, the region ledger).
struct Writer {
    const char* name;
    std::function<void(const stdfs::path& folder)> write;
};

std::vector<Writer> writers() {
    return {
        {"atomic_write", [](const stdfs::path& folder) { fs::atomic_write(folder / "settings.json", "{}\n"); }},
        {"write_settings",
         [](const stdfs::path& folder) { permissions::write_settings(folder / "settings.json", Json::object()); }},
    };
}

TEST(DurableReplace, WritersReplaceTheFileAndLeaveNoSibling) {
    for (const auto& writer : writers()) {
        SCOPED_TRACE(writer.name);
        const stdfs::path dir = work_dir(writer.name);
        fs::write_file(dir / "settings.json", "old");
        writer.write(dir);
        EXPECT_EQ(fs::read_file(dir / "settings.json"), "{}\n");
        EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()), 1);
        stdfs::remove_all(dir);
    }
}

// The lines strace wrote while the test `filter` of this binary ran; none
// when strace is missing (the test is then skipped).
std::optional<std::vector<std::string>> traced(const std::string& filter, const std::string& calls,
                                               const std::string& env = {}) {
    std::optional<stdfs::path> strace;
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (::access((stdfs::path(dir) / "strace").c_str(), X_OK) == 0) strace = stdfs::path(dir) / "strace";
    if (!strace) return std::nullopt;
    TempDir tmp;
    const stdfs::path self = stdfs::read_symlink("/proc/self/exe");
    // A leak check cannot run under ptrace.
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 " + env + " " + strace->string() +
                                " -f -y -qq -e trace=" + calls + " -o " + (tmp.path() / "log").string() + " " +
                                self.string() + " --gtest_filter=" + filter + " > " + (tmp.path() / "out").string() +
                                " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << fs::read_file(tmp.path() / "out");
    return test::strace_lines(fs::read_file(tmp.path() / "log"));
}

using Lines = std::vector<std::string>;

// The first successful fsync of exactly `path` (strace -y shows the path
// of the descriptor).
Lines::const_iterator fsync_of(const Lines& lines, const stdfs::path& path) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("fsync(") != std::string::npos && l.find("<" + path.string() + ">)") != std::string::npos &&
               l.find("= 0") != std::string::npos;
    });
}

// Each road makes the same work durable: each entry flushed (through the
// descriptor it was written with: a written file is opened once, to be
// written), the file system flushed whole, once, or each file's data waited
// for and one flush after the last wait (the set flushes early, for want of
// descriptors, and then once more: each time the same).
TEST(DurableTrace, EachRoadFlushesWhatWasWritten) {
    for (const auto& road : kRoads) {
        SCOPED_TRACE(road.name);
        const auto lines = traced("DurableSet.FlushFollowsMovesAndSkipsWhatIsGone",
                                  "fsync,syncfs,openat,sync_file_range", std::string("ZUVU_TEST_ROAD=") + road.name);
        if (!lines) GTEST_SKIP() << "strace is not installed: the flushes cannot be watched";
        const stdfs::path set_dir = fs::temp_dir() /
                                    (std::string("zuvu-durable-") + road.name + "-" + std::to_string(::getuid()));
        const stdfs::path module = set_dir / "owner" / "module";
        const auto count = [&](std::string_view call, const stdfs::path& path) {
            return std::count_if(lines->begin(), lines->end(), [&](const std::string& l) {
                return l.find(call) != std::string::npos && l.find(path.string() + "\"") != std::string::npos;
            });
        };
        // Opened once each, to be written: never again to be flushed, and
        // the FIFO now at a written file's name never for a wait.
        EXPECT_EQ(count("openat(", set_dir / "placed.txt"), 1);
        EXPECT_EQ(count("openat(", set_dir / "fifo"), 1);
        const auto syncfs = std::count_if(lines->begin(), lines->end(), [](const std::string& l) {
            return l.find("syncfs(") != std::string::npos && l.find("= 0") != std::string::npos;
        });
        if (road.road == Road::whole_file_system) {
            EXPECT_GE(syncfs, 1);
            EXPECT_EQ(fsync_of(*lines, set_dir / "placed.txt"), lines->end());
            continue;
        }
        EXPECT_EQ(syncfs, 0);
        if (road.road == Road::batch) {
            const auto is_wait = [](const std::string& l) {
                return l.find("sync_file_range(") != std::string::npos &&
                       l.find("SYNC_FILE_RANGE_WAIT_AFTER") != std::string::npos && l.find("= 0") != std::string::npos;
            };
            const auto is_fsync = [](const std::string& l) {
                return l.find("fsync(") != std::string::npos && l.find("= 0") != std::string::npos;
            };
            // Each file's data waited for, never flushed on its own, and a
            // flush after its (last) wait.
            for (const auto& path : {module / "sub" / "f2", module / "f1", set_dir / "placed.txt"}) {
                SCOPED_TRACE(path);
                const auto waited = std::find_if(lines->rbegin(), lines->rend(), [&](const std::string& l) {
                    return is_wait(l) && l.find("<" + path.string() + ">") != std::string::npos;
                });
                ASSERT_NE(waited, lines->rend());
                EXPECT_TRUE(std::any_of(waited.base(), lines->cend(), is_fsync));
                EXPECT_EQ(fsync_of(*lines, path), lines->end()) << "flushed one by one";
            }
            // One flush a round (the early ones and the last), not one an entry.
            const auto last_wait = std::find_if(lines->rbegin(), lines->rend(), is_wait);
            EXPECT_EQ(std::count_if(last_wait.base(), lines->cend(), is_fsync), 1);
            EXPECT_LT(std::count_if(lines->begin(), lines->end(), is_fsync), 10);
            EXPECT_GT(std::count_if(lines->begin(), lines->end(), is_wait), 500);
            stdfs::remove_all(set_dir);
            continue;
        }
        for (const auto& path : {module / "sub" / "f2", module / "f1", module / "sub", module, set_dir / "owner",
                                 set_dir / "placed.txt", set_dir})
            EXPECT_NE(fsync_of(*lines, path), lines->end()) << path;
        for (const auto& line : *lines) {
            if (line.find("fsync(") == std::string::npos) continue;
            EXPECT_EQ(line.find("/unpacked"), std::string::npos) << "flushed under its old name: " << line;
        }
        stdfs::remove_all(set_dir);
    }
}

// Files written by descriptor and a tree, flushed by the per-entry road:
// run by the trace below.
TEST(DurableSet, EachEntryFlushesAfterEveryWritebackStarted) {
    if (!std::getenv("ZUVU_TEST_WRITEBACK")) GTEST_SKIP() << "run by DurableTrace";
    const stdfs::path dir = work_dir("writeback");
    stdfs::create_directories(dir / "tree" / "sub");
    fs::write_file(dir / "tree" / "t1", "one");
    fs::write_file(dir / "tree" / "sub" / "t2", "two");
    Set set(Road::each_entry);
    set.tree(dir / "tree");
    // More than the threads take one each: the flushes come in batches.
    for (int i = 0; i < 100; ++i) {
        const stdfs::path path = dir / ("w" + std::to_string(i));
        fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::write(fd.get(), "x", 1), 1);
        set.written(std::move(fd), path);
    }
    set.folder(dir);
    EXPECT_EQ(set.flush(), std::nullopt);
}

// The per-entry road starts the writeback of every file (written, or in a
// tree) before it waits on the first: the disk takes their writes together.
// A folder's entries are no data to start.
TEST(DurableTrace, EveryWritebackStartsBeforeTheFirstFlush) {
    const auto lines = traced("DurableSet.EachEntryFlushesAfterEveryWritebackStarted", "sync_file_range,fsync",
                              "ZUVU_TEST_WRITEBACK=1");
    if (!lines) GTEST_SKIP() << "strace is not installed: the flushes cannot be watched";
    const stdfs::path dir = fs::temp_dir() / ("zuvu-durable-writeback-" + std::to_string(::getuid()));
    const auto first_fsync = std::find_if(lines->begin(), lines->end(),
                                          [](const std::string& l) { return l.find("fsync(") != std::string::npos; });
    ASSERT_NE(first_fsync, lines->end());
    const auto started = [&](const stdfs::path& path, Lines::const_iterator until) {
        return std::any_of(lines->begin(), until, [&](const std::string& l) {
            return l.find("sync_file_range(") != std::string::npos &&
                   l.find("<" + path.string() + ">,") != std::string::npos;
        });
    };
    std::vector<stdfs::path> files = {dir / "tree" / "t1", dir / "tree" / "sub" / "t2"};
    for (int i = 0; i < 100; ++i) files.push_back(dir / ("w" + std::to_string(i)));
    for (const auto& file : files) {
        EXPECT_TRUE(started(file, first_fsync)) << file;
        EXPECT_NE(fsync_of(*lines, file), lines->end()) << file;
    }
    EXPECT_FALSE(started(dir, lines->end()));
    EXPECT_NE(fsync_of(*lines, dir), lines->end());
    stdfs::remove_all(dir);
}

// A settings file on one disk, beside 64 MiB another program left unwritten
// there, and a tree of 3,000 files on a second disk, in one set: run by the
// trace below, the disks' folders named in the environment.
TEST(DurableSet, TwoDisksFlushedTogether) {
    const char* disks = std::getenv("ZUVU_TEST_TWO_DISKS");
    if (!disks) GTEST_SKIP() << "run by DurableTrace";
    const stdfs::path home = stdfs::path(disks) / "home", prefix = stdfs::path(disks) / "prefix";
    {
        const std::string mib(1 << 20, 'x');
        fs::Fd other(::open((home / "other").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        for (int i = 0; i < 64; ++i) ASSERT_EQ(::write(other.get(), mib.data(), mib.size()), ssize_t(mib.size()));
    }
    for (int d = 0; d < 30; ++d) {
        const stdfs::path folder = prefix / "tree" / ("d" + std::to_string(d));
        stdfs::create_directories(folder);
        for (int i = 0; i < 100; ++i) fs::write_file(folder / ("f" + std::to_string(i)), "a file of the tree\n");
    }
    Set set;
    set.tree(prefix / "tree");
    fs::Fd settings(::open((home / "settings.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_EQ(::write(settings.get(), "{}\n", 3), 3);
    set.written(std::move(settings), home / "settings.json");
    set.folder(home);
    EXPECT_EQ(set.flush(), std::nullopt);
}

// Each disk takes the road that costs least for what the set holds there:
// the settings file is flushed on its own rather than behind the other
// program's data, and the tree's disk whole rather than file by file. Disks
// without a journal, where the roads are weighed.
TEST(DurableTrace, EachDiskTakesTheRoadCheapestThere) {
    TempDir scratch;
    auto home = test::Mount::ext4(scratch.path() / "home", "256M", false);
    if (!home) GTEST_SKIP() << "no disks of their own: " << test::Mount::why_not();
    auto prefix = test::Mount::ext4(scratch.path() / "prefix", "256M", false);
    if (!prefix) GTEST_SKIP() << "no disks of their own: " << test::Mount::why_not();
    const auto lines = traced("DurableSet.TwoDisksFlushedTogether", "fsync,syncfs",
                              "ZUVU_TEST_TWO_DISKS=" + scratch.path().string());
    if (!lines) GTEST_SKIP() << "strace is not installed: the flushes cannot be watched";
    const auto any = [&](std::string_view call, const stdfs::path& below) {
        return std::any_of(lines->begin(), lines->end(), [&](const std::string& l) {
            return l.find(call) != std::string::npos && l.find("<" + below.string()) != std::string::npos &&
                   l.find("= 0") != std::string::npos;
        });
    };
    EXPECT_NE(fsync_of(*lines, home->path() / "settings.json"), lines->end());
    EXPECT_TRUE(any("syncfs(", prefix->path()));
    EXPECT_FALSE(any("fsync(", prefix->path() / "tree"));
}

TEST(DurableTrace, ReplacedFilesAreFlushedBeforeTheirRename) {
    const auto lines = traced("DurableReplace.*", "fsync,rename,renameat,renameat2");
    if (!lines) GTEST_SKIP() << "strace is not installed: the flushes cannot be watched";
    // Each writer: the new file on disk before its name replaces the old
    // one, and the folder after.
    for (const auto& writer : writers()) {
        SCOPED_TRACE(writer.name);
        const stdfs::path dir = fs::temp_dir() /
                                (std::string("zuvu-durable-") + writer.name + "-" + std::to_string(::getuid()));
        const auto rename = std::find_if(lines->begin(), lines->end(), [&](const std::string& l) {
            return l.find("rename") != std::string::npos && l.find(dir.string()) != std::string::npos &&
                   (l.find("settings.json\")") != std::string::npos ||
                    l.find("settings.json\", ") != std::string::npos);
        });
        ASSERT_NE(rename, lines->end());
        const auto file_flush = std::find_if(lines->begin(), rename, [&](const std::string& l) {
            return l.find("fsync(") != std::string::npos && l.find("<" + dir.string() + "/") != std::string::npos &&
                   l.find("= 0") != std::string::npos;
        });
        EXPECT_NE(file_flush, rename) << "the file was not flushed before its rename";
        const auto folder_flush = fsync_of(*lines, dir);
        ASSERT_NE(folder_flush, lines->end()) << "the folder was never flushed";
        EXPECT_GT(folder_flush, rename);
    }
}

}  // namespace
}  // namespace vorl_duvu::core::durable
