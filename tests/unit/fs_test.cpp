#include "core/fs.hpp"
#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/file_systems.hpp"
#include "core/temporary.hpp"
#include "support/mounts.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>

namespace vorl_duvu::core::fs {
namespace {

using vorl_duvu::test::read_bytes;
using vorl_duvu::test::ScratchDir;
using vorl_duvu::test::write_bytes;
using vorl_duvu::test::write_folder_proof;

// The key that proves temporary folders is made in the configuration
// folder: every test of this program gets one of its own, never the
// account's.
class OwnConfigFolder : public ::testing::Environment {
public:
    void SetUp() override {
        char made[] = "/tmp/zuvu-test-config-XXXXXX";
        if (::mkdtemp(made) == nullptr) return;
        folder_ = made;
        ::setenv("XDG_CONFIG_HOME", made, 1);
    }
    void TearDown() override {
        if (folder_.empty()) return;
        std::error_code ec;
        stdfs::remove_all(folder_, ec);
    }

private:
    stdfs::path folder_;
};
[[maybe_unused]] auto* const own_config_folder = ::testing::AddGlobalTestEnvironment(new OwnConfigFolder);

mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Names in `dir` other than the given ones: a leftover temporary file shows here.
std::vector<std::string> entries(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FsTemp, TemporaryFilesAreFreshEmptyAndGoAway) {
    TempDir tmp;
    const char* saved = std::getenv("TMPDIR");
    const std::string previous = saved ? saved : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    stdfs::path first_path;
    {
        TempFile first("zz-archive-", ".part");
        TempFile second("zz-archive-", ".part");
        first_path = first.path();
        EXPECT_NE(first.path(), second.path());
        EXPECT_EQ(first.path().parent_path(), tmp.path());
        const std::string name = first.path().filename().string();
        EXPECT_TRUE(name.starts_with("zz-archive-") && name.ends_with(".part")) << name;
        EXPECT_EQ(stdfs::file_size(first.path()), 0u);
        EXPECT_EQ(mode_of(first.path()), 0600u);
    }
    EXPECT_TRUE(entries(tmp.path()).empty());
    {
        // A folder inside another one than the temporary directory.
        TempDir inside(tmp.path(), ".stage-");
        EXPECT_EQ(inside.path().parent_path(), tmp.path());
    }
    EXPECT_TRUE(entries(tmp.path()).empty());
    if (saved)
        ::setenv("TMPDIR", previous.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

// A folder listed, then filled, then listed again through the same open
// descriptor shows what was added: each listing starts from a fresh open.
// btrfs (where the kernel lets the test mount one) lists for a descriptor
// read before only what it held then.
TEST(FsListing, AFolderReadThenFilledIsReadAgainWhole) {
    ScratchDir scratch;
    std::vector<std::pair<std::string, stdfs::path>> places = {{"the test folder's file system", scratch.path()}};
    const auto btrfs = vorl_duvu::test::Mount::btrfs(scratch.path() / "btrfs");
    if (btrfs)
        places.emplace_back("btrfs", btrfs->path());
    else
        std::cerr << "btrfs row skipped: " << vorl_duvu::test::Mount::why_not() << "\n";
    for (const auto& [what, dir] : places) {
        SCOPED_TRACE(what);
        stdfs::create_directories(dir / "staging");
        const Fd folder(::open((dir / "staging").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder.valid());
        EXPECT_EQ(list_folder(folder.get()), std::vector<std::string>{});
        std::ofstream(dir / "staging" / "new.txt") << "n";
        stdfs::create_directory(dir / "staging" / "sub");
        auto names = list_folder(folder.get());
        ASSERT_TRUE(names.has_value());
        std::sort(names->begin(), names->end());
        EXPECT_EQ(*names, (std::vector<std::string>{"new.txt", "sub"}));
        // Read to its end by another reader sharing the position: the next
        // listing still starts at the top.
        EXPECT_EQ(list_folder(folder.get())->size(), 2u);
        // More names than one read of the folder returns, each once.
        std::vector<std::string> many = {"new.txt", "sub"};
        for (int i = 0; i < 3000; ++i) {
            many.push_back(std::string(40, 'n') + std::to_string(i));
            std::ofstream(dir / "staging" / many.back());
        }
        names = list_folder(folder.get());
        ASSERT_TRUE(names.has_value());
        std::sort(names->begin(), names->end());
        std::sort(many.begin(), many.end());
        EXPECT_EQ(*names, many);
    }
}

// A folder is judged empty from its start through the descriptor given,
// whatever was read through it before (the first judgement reads it to its
// end), and a folder holding anything is never taken for an empty one.
TEST(FsListing, AFolderIsJudgedEmptyFromItsStart) {
    ScratchDir scratch;
    const stdfs::path dir = scratch.path();
    stdfs::create_directory(dir / "empty");
    stdfs::create_directories(dir / "full");
    write_bytes(dir / "full" / "one", "1");
    stdfs::create_directories(dir / "with-folder" / "sub");
    for (const auto& [name, empty] : {std::pair{"empty", true}, {"full", false}, {"with-folder", false}}) {
        SCOPED_TRACE(name);
        const Fd folder(::open((dir / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder.valid());
        EXPECT_EQ(folder_is_empty(folder.get()), empty);
        EXPECT_EQ(folder_is_empty(folder.get()), empty) << "judged again after a read to the end";
    }
}

// Runs `make` in a child process that then exits: what it made is left by
// a process that is gone. Its process id.
pid_t in_a_process_that_is_gone(const std::function<void(pid_t)>& make) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        make(::getpid());
        ::_exit(0);
    }
    ::close(ready[0]);
    ::close(ready[1]);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A temporary of this program goes only when its writer is gone: its lock
// is free, the name still holds the file, and the process its name carries
// no longer runs. Links, other names and other people's folders stay.
// A name another took (a folder of theirs planted there, or put there by an
// exchange the moment after the folder was made) makes the folder under
// the next name; a name never free ends the tries.
TEST(FsTemporaries, AFolderIsMadeUnderAnotherNameWhenOneIsTaken) {
    ScratchDir scratch;
    stdfs::create_directory(scratch.path() / "taken");
    const Fd parent(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::vector<std::string> names = {"taken", "free"};
    std::size_t next = 0;
    TemporaryFolder folder;
    EXPECT_EQ(folder.make_fresh(parent.get(), [&] { return names.at(next++); }), 0);
    EXPECT_EQ(folder.name(), "free");
    int tries = 0;
    TemporaryFolder never;
    EXPECT_EQ(never.make_fresh(parent.get(),
                               [&] {
                                   ++tries;
                                   return std::string("taken");
                               }),
              EEXIST);
    EXPECT_EQ(tries, 100);
}

// On a view that shows every file as another user's, or writable by all
// (bindfs), a private folder is made once: the one made is taken back, and
// the answer is what the view shows, never a taken name that would have the
// caller make another under the next one. Nothing is left in the view, by a
// temporary folder, a removal's private folder or a temporary of the system's
// folder kind.
TEST(FsTemporaries, AViewShowingOtherOwnersOrModesGetsNoFolderLeftInIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a bindfs view needs root";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--force-user=65534"}, std::vector<std::string>{"--perms=a+w"}}) {
        SCOPED_TRACE(options.front());
        ScratchDir scratch;
        const stdfs::path real = scratch.path() / "real";
        const stdfs::path view = scratch.path() / "view";
        stdfs::create_directories(real);
        stdfs::create_directories(view);
        const auto fuse = vorl_duvu::test::Mount::bindfs(real, view, options);
        if (!fuse) GTEST_SKIP() << vorl_duvu::test::Mount::why_not();
        const Fd parent(::open(view.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(parent.valid());
        {
            int tries = 0;
            TemporaryFolder folder;
            const int err = folder.make_fresh(parent.get(), [&] { return "made-" + std::to_string(++tries); });
            EXPECT_EQ(tries, 1);
            EXPECT_NE(err, EEXIST);
        }
        try {
            const TempDir made(view, "zuvu-zuzi-");
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).find("File exists"), std::string::npos) << e.what();
        }
        write_bytes(view / "file", "bytes");
        struct stat st {};
        ASSERT_EQ(::stat((view / "file").c_str(), &st), 0);
        remove_proved(parent.get(), "file", {st.st_dev, st.st_ino});
        std::vector<std::string> left;
        for (const auto& entry : stdfs::directory_iterator(real))
            if (entry.path().filename() != "file") left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

TEST(FsTemporaries, OnlyWhatAWriterAbandonedIsSwept) {
    ScratchDir scratch;
    const stdfs::path dir = scratch.path();
    const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string dead_file, dead_folder, dead_stage;
    in_a_process_that_is_gone([&](pid_t pid) {
        // Made in the child: it holds its locks until it exits.
        const std::string file = ".zuvu-zuzi-" + std::to_string(pid) + "-3.part";
        const int fd = create_temporary(folder.get(), file.c_str(), O_WRONLY, 0600);
        if (fd < 0 || ::write(fd, "partial", 7) != 7) ::_exit(1);
        for (const auto& name : {".zuvu-zuzi-" + std::to_string(pid) + "-m1.part",
                                 ".zuvu-zuzi-stage-" + std::to_string(pid) + "-Ab12Cd"}) {
            auto* made = new TemporaryFolder;  // never destroyed: the process ends holding it
            if (made->make(folder.get(), name) != 0 || ::mkdirat(made->fd(), "tree", 0700) != 0) ::_exit(1);
            std::ofstream(dir / name / "tree" / "inner") << "old version";
        }
        ::_exit(0);
    });
    for (const auto& e : stdfs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        (name.find("stage") != std::string::npos ? dead_stage
         : name.find("-m") != std::string::npos  ? dead_folder
                                                 : dead_file) = name;
    }
    ASSERT_FALSE(dead_file.empty());
    ASSERT_FALSE(dead_folder.empty());
    ASSERT_FALSE(dead_stage.empty());
    const std::string dead_pid = dead_file.substr(11, dead_file.find('-', 11) - 11);

    // Still running: this process (its writer holds the lock), pid 1 (no lock).
    const std::string mine = ".zuvu-zuzi-" + std::to_string(::getpid()) + "-1.part";
    const Fd held(create_temporary(folder.get(), mine.c_str(), O_WRONLY, 0600));
    ASSERT_TRUE(held.valid());
    std::ofstream(dir / ".zuvu-zuzi-1-1.part") << "init's";
    // Gone, but not a file of ours to take: a link, and names of another shape.
    stdfs::create_symlink("/etc/passwd", dir / (".zuvu-zuzi-" + dead_pid + "-4.part"));
    const std::vector<std::string> other_names = {
        ".zuvu-zuzi-" + dead_pid + "-5.partial",       ".zuvu-zuzi-x" + dead_pid + "-5.part",
        ".zuvu-zuzi-" + dead_pid + "-.part",           "zuvu-zuzi-" + dead_pid + "-5.part",
        ".zuvu-zuzi-stage-" + dead_pid + "-Ab12C",     "zuvu-zuzi-stage-" + dead_pid + "-Ab12Cd",
        "zuvu-zuzi-other-" + dead_pid + "-Ab12Cd.part"};
    for (const auto& name : other_names) std::ofstream(dir / name) << "theirs";

    EXPECT_TRUE(temporary_abandoned(folder.get(), dead_file));
    EXPECT_TRUE(temporary_abandoned(folder.get(), dead_stage));
    EXPECT_FALSE(temporary_abandoned(folder.get(), mine));
    EXPECT_FALSE(temporary_abandoned(folder.get(), ".zuvu-zuzi-1-1.part"));
    auto removed = sweep_temporaries(folder.get());
    std::sort(removed.begin(), removed.end());
    auto want = std::vector<std::string>{dead_file, dead_folder, dead_stage};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(removed, want);
    EXPECT_TRUE(stdfs::exists(dir / mine));
    EXPECT_TRUE(stdfs::exists(dir / ".zuvu-zuzi-1-1.part"));
    EXPECT_TRUE(stdfs::is_symlink(dir / (".zuvu-zuzi-" + dead_pid + "-4.part")));
    for (const auto& name : other_names) EXPECT_TRUE(stdfs::exists(dir / name)) << name;

    // A name without a process id (".{name}.tmp-XXXXXX") is abandoned as
    // soon as no writer holds its lock; a folder under it never is.
    const Fd writing(create_temporary(folder.get(), ".state.json.tmp-aB3dE6", O_RDWR, 0600));
    ASSERT_TRUE(writing.valid());
    EXPECT_FALSE(remove_abandoned_temporary(folder.get(), ".state.json.tmp-aB3dE6"));
    stdfs::create_directory(dir / ".state.json.tmp-folder");
    EXPECT_FALSE(remove_abandoned_temporary(folder.get(), ".state.json.tmp-folder"));
    std::ofstream(dir / ".state.json.tmp-Zz9Yy8") << "left by a kill";
    EXPECT_TRUE(remove_abandoned_temporary(folder.get(), ".state.json.tmp-Zz9Yy8"));
    EXPECT_TRUE(stdfs::exists(dir / ".state.json.tmp-aB3dE6"));
    // A temporary given a read-only mode before its rename is still taken.
    std::ofstream(dir / ".state.json.tmp-Ro0Ro0") << "read-only";
    ::chmod((dir / ".state.json.tmp-Ro0Ro0").c_str(), 0444);
    EXPECT_TRUE(remove_abandoned_temporary(folder.get(), ".state.json.tmp-Ro0Ro0"));
}

// The private folder a removal makes beside the entry it removes carries
// its process id: a run killed before the folder's rmdir leaves it, and
// the next sweep takes it once that process is gone, when it is still the
// empty 0700 folder of this user's it was made as, or holds one empty
// folder alone (a folder emptied before its removal, where the file system
// numbered it afresh and the name's proof fails). One holding anything else
// (an entry the removal found to be another's, a folder with a file in it),
// one of another mode, and one of a process still running stay.
TEST(FsTemporaries, ARemovalsPrivateFolderLeftByAKilledRunIsSweptOnlyEmpty) {
    ScratchDir scratch;
    const stdfs::path dir = scratch.path();
    const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const pid_t gone = in_a_process_that_is_gone([](pid_t) {});
    const std::string dead = ".zuvu-zuzi-gone-" + std::to_string(gone) + "-";
    const std::string empty = dead + "1234567";
    const std::string full = dead + "2345678";
    const std::string open_mode = dead + "3456789";
    const std::string running = ".zuvu-zuzi-gone-" + std::to_string(::getpid()) + "-4567890";
    const std::string earlier = ".zuvu-zuzi-gone-1234567890123";  // an earlier version's: no process id
    const std::string emptied = dead + "5678901";
    const std::string filled = dead + "6789012";
    for (const auto& name : {empty, full, open_mode, running, earlier, emptied, filled})
        ASSERT_EQ(::mkdirat(folder.get(), name.c_str(), 0700), 0) << name;
    ::chmod((dir / open_mode).c_str(), 0755);
    write_bytes(dir / full / "entry", "another's, put back nowhere");
    ASSERT_EQ(::mkdir((dir / emptied / "entry-unproved").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / filled / "entry-unproved").c_str(), 0755), 0);
    write_bytes(dir / filled / "entry-unproved" / "kept", "someone's");

    std::vector<std::string> stay = {earlier, full, open_mode, running, filled};
    std::sort(stay.begin(), stay.end());
    std::vector<std::string> swept = {empty, emptied};
    std::sort(swept.begin(), swept.end());
    EXPECT_TRUE(temporary_abandoned(folder.get(), empty));
    EXPECT_TRUE(temporary_abandoned(folder.get(), emptied));
    EXPECT_FALSE(temporary_abandoned(folder.get(), filled));
    auto removed = sweep_temporaries(folder.get());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, swept);
    EXPECT_EQ(entries(dir), stay);
    EXPECT_EQ(read_bytes(dir / full / "entry"), "another's, put back nowhere");
    EXPECT_EQ(read_bytes(dir / filled / "entry-unproved" / "kept"), "someone's");

    // A removal made here leaves nothing: its folder carries this process's id.
    write_bytes(dir / "victim", "x");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "victim").c_str(), &st), 0);
    EXPECT_EQ(remove_proved(folder.get(), "victim", {st.st_dev, st.st_ino}), 0);
    EXPECT_EQ(entries(dir), stay);
}

// A removal killed once its entry lies in its private folder, not yet
// unlinked there, leaves that folder holding the entry under the proof that
// it was being removed: the next sweep finishes the removal. A folder and
// a file go alike; the same folder with the entry renamed (its proof no
// longer its name) stays whole.
TEST(FsTemporaries, ARemovalKilledHalfwayIsFinishedByTheNextSweep) {
    ScratchDir scratch;
    const stdfs::path dir = scratch.path();
    const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    write_bytes(dir / "file", "removed");
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    for (const char* name : {"file", "folder", "renamed"}) {
        SCOPED_TRACE(name);
        if (std::string_view(name) == "renamed") write_bytes(dir / name, "removed");
        struct stat st {};
        ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
        in_a_process_that_is_gone([&](pid_t) {
            ::setenv("ZUVU_TEST_SIGNAL_AT", "KILL:removal-moved", 1);
            remove_proved(folder.get(), name, {st.st_dev, st.st_ino});
            ::_exit(1);  // never reached: killed inside
        });
        EXPECT_FALSE(stdfs::exists(dir / name));
        std::vector<std::string> left;
        for (const auto& e : entries(dir))
            if (e.starts_with(".zuvu-zuzi-gone-")) left.push_back(e);
        ASSERT_EQ(left.size(), 1u);
        const auto inside = entries(dir / left[0]);
        ASSERT_EQ(inside.size(), 1u);
        EXPECT_TRUE(inside[0].starts_with("entry-")) << inside[0];
        if (std::string_view(name) == "renamed") {
            stdfs::rename(dir / left[0] / inside[0], dir / left[0] / ("entry-" + std::string(64, '0')));
            EXPECT_EQ(sweep_temporaries(folder.get()), std::vector<std::string>{});
            EXPECT_EQ(entries(dir / left[0]).size(), 1u);
            continue;
        }
        EXPECT_EQ(sweep_temporaries(folder.get()), left);
        EXPECT_FALSE(stdfs::exists(dir / left[0]));
    }
}

// A batch of removals takes every entry of a folder through one private
// folder, made at its first removal there and gone when the batch ends;
// what another exchanged into a name meanwhile stays, and the batch goes
// on; a signal between two removals leaves no private folder behind.
TEST(FsTemporaries, ABatchOfRemovalsUsesOnePrivateFolderPerFolderAndLeavesNone) {
    // No temporary of this process may be registered when the child is
    // forked, or its signal would remove that too: a folder of its own.
    const stdfs::path dir = temp_dir() / random_name("zuvu-test-batch-", "");
    ASSERT_TRUE(stdfs::create_directory(dir));
    stdfs::create_directory(dir / "sub");
    const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Fd sub(::open((dir / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto id = [](const stdfs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return FileId{st.st_dev, st.st_ino};
    };
    const auto private_folders = [&](const stdfs::path& in) {
        int n = 0;
        for (const auto& name : entries(in)) n += name.starts_with(".zuvu-zuzi-gone-");
        return n;
    };
    for (const auto* name : {"a", "b", "c", "sub/d", "sub/e", "theirs"}) write_bytes(dir / name, name);
    {
        const RemovalBatch batch;
        EXPECT_EQ(remove_proved(folder.get(), "a", id(dir / "a")), 0);
        EXPECT_EQ(remove_proved(sub.get(), "d", id(dir / "sub/d")), 0);
        // Another's file exchanged into the name after it was judged.
        const FileId judged = id(dir / "b");
        ASSERT_EQ(::renameat2(folder.get(), "theirs", folder.get(), "b", RENAME_EXCHANGE), 0);
        EXPECT_EQ(remove_proved(folder.get(), "b", judged), ESTALE);
        EXPECT_EQ(remove_proved(folder.get(), "c", id(dir / "c")), 0);
        EXPECT_EQ(remove_proved(sub.get(), "e", id(dir / "sub/e")), 0);
        // One each, empty, while the batch lives.
        EXPECT_EQ(private_folders(dir), 1);
        EXPECT_EQ(private_folders(dir / "sub"), 1);
        // Another takes the private folder away between two removals, or
        // puts something into it: the next entry still goes, and what they
        // put there is never overwritten.
        const auto place_in = [&](const stdfs::path& in) {
            for (const auto& name : entries(in))
                if (name.starts_with(".zuvu-zuzi-gone-")) return in / name;
            ADD_FAILURE() << "no private folder in " << in;
            return in / "missing-place";
        };
        ASSERT_EQ(::rmdir(place_in(dir / "sub").c_str()), 0);
        for (const auto* name : {"f", "g", "h"}) write_bytes(dir / "sub" / name, name);
        EXPECT_EQ(remove_proved(sub.get(), "f", id(dir / "sub/f")), 0);
        EXPECT_EQ(remove_proved(sub.get(), "g", id(dir / "sub/g")), 0);
        ASSERT_FALSE(place_in(dir / "sub").empty());
        write_bytes(place_in(dir / "sub") / "entry", "planted");
        EXPECT_EQ(remove_proved(sub.get(), "h", id(dir / "sub/h")), 0);
        EXPECT_EQ(entries(dir / "sub").size(), 1u);
    }
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"b", "sub", "theirs"}));
    EXPECT_EQ(read_bytes(dir / "b"), "theirs");
    // Only the folder holding what was planted stays, with it.
    ASSERT_EQ(private_folders(dir / "sub"), 1);
    for (const auto& name : entries(dir / "sub")) {
        EXPECT_EQ(read_bytes(dir / "sub" / name / "entry"), "planted");
        stdfs::remove_all(dir / "sub" / name);
    }
    // A batch inside another removes its own private folders when it ends
    // (before whatever flush follows it), the outer one's stay until then.
    for (const auto* name : {"i", "j"}) write_bytes(dir / "sub" / name, name);
    {
        const RemovalBatch outer;
        EXPECT_EQ(remove_proved(sub.get(), "i", id(dir / "sub/i")), 0);
        {
            const RemovalBatch inner;
            EXPECT_EQ(remove_proved(sub.get(), "j", id(dir / "sub/j")), 0);
            EXPECT_EQ(private_folders(dir / "sub"), 2);
        }
        EXPECT_EQ(private_folders(dir / "sub"), 1);
    }
    EXPECT_EQ(entries(dir / "sub"), std::vector<std::string>{});

    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        write_bytes(dir / "f", "f");
        const pid_t child = ::fork();
        if (child == 0) {
            auto* batch = new RemovalBatch;  // the signal ends the process holding it
            (void)batch;
            struct stat st {};
            if (::fstatat(folder.get(), "f", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                remove_proved(folder.get(), "f", {st.st_dev, st.st_ino}) != 0)
                ::_exit(1);
            ::raise(sig);
            ::_exit(2);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(entries(dir), (std::vector<std::string>{"b", "sub", "theirs"}));
    }
    stdfs::remove_all(dir);
}

// The proof is keyed with a secret of the user's, made once in the
// configuration folder as a private file: a key file that anyone else
// could have written or may read (group or other bits, a second name, a
// link, a FIFO, another owner's) is not believed, and then no folder is
// proved at all; it is left as found.
TEST(FsTemporaries, TheProofKeyIsMadeOnceAndBelievedOnlyAsAPrivateFileOfTheUsers) {
    ScratchDir scratch;
    const stdfs::path folder = scratch.path() / "folder";
    stdfs::create_directory(folder);
    const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    int round = 0;
    // The proof with the configuration folder at a fresh place holding what `plant` puts at the key's path.
    const auto proof_with = [&](const std::function<void(const stdfs::path& key)>& plant) {
        const stdfs::path config = scratch.path() / ("config-" + std::to_string(++round));
        const stdfs::path key = config / "zuvu-zuzi" / "temporaries.key";
        stdfs::create_directories(key.parent_path());
        plant(key);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        auto proof = folder_proof(dir.get());
        if (old)
            ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        return std::make_pair(proof, key);
    };
    // Judging a folder makes no key: without one, none was ever proved.
    const pid_t gone = in_a_process_that_is_gone([](pid_t) {});
    const stdfs::path candidate = scratch.path() / (".zuvu-zuzi-" + std::to_string(gone) + "-7.part");
    write_bytes(candidate / kFolderLock, "proof 00\n", 0600);
    ::chmod(candidate.c_str(), 0700);
    const Fd above(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const stdfs::path unmade = scratch.path() / "config-none";
    ::setenv("XDG_CONFIG_HOME", unmade.c_str(), 1);
    EXPECT_EQ(sweep_temporaries(above.get()), std::vector<std::string>{});
    EXPECT_FALSE(stdfs::exists(unmade));
    if (old)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");

    const auto [made, key] = proof_with([](const stdfs::path&) {});
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->starts_with("proof "));
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(stdfs::file_size(key), 32u);
    EXPECT_EQ(entries(key.parent_path()), std::vector<std::string>{"temporaries.key"});
    const std::string secret = read_bytes(key);
    // Another key proves the same folder otherwise.
    const auto other = proof_with([](const stdfs::path& k) { write_bytes(k, std::string(32, 'k'), 0600); }).first;
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *made);

    struct Row {
        const char* what;
        std::function<void(const stdfs::path& key)> plant;
    };
    std::vector<Row> rows = {
        {"readable by others", [&](const stdfs::path& k) { write_bytes(k, secret, 0644); }},
        {"writable by the group", [&](const stdfs::path& k) { write_bytes(k, secret, 0620); }},
        {"with a second name",
         [&](const stdfs::path& k) {
             write_bytes(k, secret, 0600);
             stdfs::create_hard_link(k, k.parent_path() / "second");
         }},
        {"a link to the user's key", [&](const stdfs::path& k) { stdfs::create_symlink(key, k); }},
        {"a FIFO", [](const stdfs::path& k) { ::mkfifo(k.c_str(), 0600); }},
        {"too short", [&](const stdfs::path& k) { write_bytes(k, secret.substr(1), 0600); }},
    };
    if (::geteuid() == 0)
        rows.push_back({"another user's", [&](const stdfs::path& k) {
                            write_bytes(k, secret, 0600);
                            EXPECT_EQ(::chown(k.c_str(), 65534, 65534), 0);
                        }});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto [proof, planted] = proof_with(row.plant);
        EXPECT_FALSE(proof);
        // Left as found: never made again over it.
        struct stat st {};
        EXPECT_EQ(::lstat(planted.c_str(), &st), 0);
    }
}

// The key is made only in a configuration folder of this user's. Under
// sudo with HOME kept, the configuration folder is the user's: a folder of
// root's made there would keep the user's own configuration from being
// written. Then no key is made and no folder proved, nothing is made in
// or beside that folder, and a temporary folder is made all the same.
TEST(FsTemporaries, TheProofKeyIsMadeOnlyInAConfigurationFolderOfThisUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's home needs root";
    ScratchDir scratch;
    const Fd here(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    struct Row {
        const char* what;
        stdfs::path home;
        stdfs::path config;
    };
    const std::vector<Row> rows = {
        {"another user's configuration folder", scratch.path() / "theirs", scratch.path() / "theirs" / ".config"},
        {"none yet, in another user's home", scratch.path() / "bare", scratch.path() / "bare" / ".config"},
        {"another user's folder for this program", scratch.path() / "app", scratch.path() / "app" / ".config"},
    };
    stdfs::create_directories(rows[0].config);
    stdfs::create_directories(rows[1].home);
    stdfs::create_directories(rows[2].config / "zuvu-zuzi");
    ::chown((rows[2].config / "zuvu-zuzi").c_str(), 65534, 65534);
    ::chown(rows[2].config.c_str(), 0, 0);
    for (const auto& row : {rows[0], rows[1]})
        for (const auto& e : stdfs::recursive_directory_iterator(row.home))
            ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(rows[0].home.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(rows[1].home.c_str(), 65534, 65534), 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> before;
        for (const auto& e : stdfs::recursive_directory_iterator(row.home)) before.push_back(e.path().string());
        ::setenv("XDG_CONFIG_HOME", row.config.c_str(), 1);
        TemporaryFolder folder;
        const int made = folder.make(here.get(), next_temporary_name());
        const auto proof = made == 0 ? folder_proof(folder.fd()) : std::nullopt;
        if (old)
            ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(made, 0);
        EXPECT_FALSE(proof);
        std::vector<std::string> after;
        for (const auto& e : stdfs::recursive_directory_iterator(row.home)) after.push_back(e.path().string());
        EXPECT_EQ(after, before);
    }
}

// A folder's name is never enough: it goes only when it proves to be one
// this program made (this user's, mode 0700, holding its lock file as a
// regular file of this user's with one name, that lock free, and in it the
// folder's own proof). Whoever may rename a folder of the user's into a
// temporary's name, plant a lock file in one they may write into, or hand
// the user an archive holding such a folder, cannot make the sweep take it.
TEST(FsTemporaries, AFolderGoesOnlyWhenItProvesToBeTheProgramsOwn) {
    const pid_t gone = in_a_process_that_is_gone([](pid_t) {});
    const std::string name = ".zuvu-zuzi-" + std::to_string(gone) + "-7.part";
    struct Row {
        const char* what;
        std::function<void(const stdfs::path& folder)> make;
        bool swept;
    };
    const auto with_lock = [](mode_t mode, bool proved = true) {
        return [mode, proved](const stdfs::path& f) {
            stdfs::create_directory(f);
            std::ofstream(f / kFolderLock) << "";
            if (proved) write_folder_proof(f);
            std::ofstream(f / "important") << "the user's";
            ::chmod(f.c_str(), mode);
        };
    };
    std::vector<Row> rows = {
        {"made by the program", with_lock(0700), true},
        // What an archive or a clone may hold (a private folder with the
        // lock file's name inside), what someone may move into a folder of
        // the user's, and what earlier runs of the program wrote.
        {"an empty lock file", with_lock(0700, false), false},
        {"a lock file naming another folder",
         [](const stdfs::path& f) {
             stdfs::create_directory(f.parent_path() / "made");
             write_folder_proof(f.parent_path() / "made");
             stdfs::create_directory(f);
             ::chmod(f.c_str(), 0700);
             stdfs::rename(f.parent_path() / "made" / kFolderLock, f / kFolderLock);
         },
         false},
        {"a lock file holding the proof with more after it",
         [with_lock](const stdfs::path& f) {
             with_lock(0700)(f);
             std::ofstream(f / kFolderLock, std::ios::app) << "more\n";
         },
         false},
        {"the user's folder, renamed",
         [](const stdfs::path& f) {
             stdfs::create_directories(f / "below");
             std::ofstream(f / "below" / "important") << "the user's";
         },
         false},
        // Empty, it holds nothing of theirs: taken, as a run killed before
        // its lock file took its name leaves one.
        {"the user's empty private folder, renamed",
         [](const stdfs::path& f) {
             stdfs::create_directory(f);
             ::chmod(f.c_str(), 0700);
         },
         true},
        {"the user's private folder with a file, renamed",
         [](const stdfs::path& f) {
             stdfs::create_directory(f);
             ::chmod(f.c_str(), 0700);
             std::ofstream(f / "mine") << "the user's";
         },
         false},
        {"the folder's own numbers, as anyone who may look at it reads them",
         [](const stdfs::path& f) {
             stdfs::create_directory(f);
             ::chmod(f.c_str(), 0700);
             struct statx st {};
             ASSERT_EQ(::statx(AT_FDCWD, f.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st), 0);
             std::string line = "folder " + std::to_string(st.stx_dev_major) + ":" + std::to_string(st.stx_dev_minor) +
                                " " + std::to_string(st.stx_ino);
             if ((st.stx_mask & STATX_BTIME) != 0)
                 line += " born " + std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
             write_bytes(f / kFolderLock, line + "\n", 0600);
         },
         false},
        {"a lock file in a folder others may write into", with_lock(0770), false},
        {"a lock file in a folder others may read", with_lock(0755), false},
        {"the lock file a link",
         [](const stdfs::path& f) {
             stdfs::create_directory(f);
             ::chmod(f.c_str(), 0700);
             std::ofstream(f.parent_path() / "elsewhere") << "";
             stdfs::create_symlink(f.parent_path() / "elsewhere", f / kFolderLock);
         },
         false},
        {"the lock file a FIFO",
         [](const stdfs::path& f) {
             stdfs::create_directory(f);
             ::chmod(f.c_str(), 0700);
             ::mkfifo((f / kFolderLock).c_str(), 0600);
         },
         false},
        {"the lock file a hard link to another file",
         [](const stdfs::path& f) {
             stdfs::create_directory(f);
             ::chmod(f.c_str(), 0700);
             std::ofstream(f.parent_path() / "other") << "";
             stdfs::create_hard_link(f.parent_path() / "other", f / kFolderLock);
         },
         false},
        {"the lock file a folder",
         [](const stdfs::path& f) {
             stdfs::create_directories(f / kFolderLock);
             ::chmod(f.c_str(), 0700);
         },
         false},
    };
    // Where the file system keeps birth times the lock file holds the
    // folder's too, which proves it without the secret (lost since, or a
    // proof made under another): never a birth time that is not its own.
    const auto with_birth_time = [](const std::string& proof, bool its_own) {
        return [proof, its_own](const stdfs::path& f) {
            stdfs::create_directory(f);
            ::chmod(f.c_str(), 0700);
            const Fd dir(::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const auto born = birth_time(dir.get());
            ASSERT_TRUE(born.has_value());
            write_bytes(f / kFolderLock, proof + "born " + (its_own ? *born : "1.2") + "\n", 0600);
            std::ofstream(f / "important") << "the user's";
        };
    };
    {
        ScratchDir probe;
        const Fd dir(::open(probe.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (birth_time(dir.get())) {
            rows.push_back({"its birth time, the secret lost", with_birth_time("", true), true});
            rows.push_back({"its birth time, a proof under another secret",
                            with_birth_time("proof " + std::string(64, '0') + "\n", true), true});
            rows.push_back({"another birth time", with_birth_time("", false), false});
            rows.push_back({"its birth time before a proof",
                            [with_birth_time](const stdfs::path& f) {
                                with_birth_time("", true)(f);
                                std::ofstream(f / kFolderLock, std::ios::app) << "proof 00\n";
                            },
                            false});
        }
    }
    if (::geteuid() == 0) {
        rows.push_back({"another user's folder with a lock file",
                        [&](const stdfs::path& f) {
                            with_lock(0700)(f);
                            EXPECT_EQ(::chown((f / kFolderLock).c_str(), 65534, 65534), 0);
                            EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                        },
                        false});
        rows.push_back({"another user's lock file",
                        [&](const stdfs::path& f) {
                            with_lock(0700)(f);
                            EXPECT_EQ(::chown((f / kFolderLock).c_str(), 65534, 65534), 0);
                        },
                        false});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir scratch;
        const Fd folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        row.make(scratch.path() / name);
        const auto removed = sweep_temporaries(folder.get());
        EXPECT_EQ(removed.size(), row.swept ? 1u : 0u);
        EXPECT_EQ(stdfs::exists(stdfs::symlink_status(scratch.path() / name)), !row.swept);
    }

    // A lock another process holds keeps the folder, whatever its name says.
    ScratchDir scratch;
    const Fd folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    with_lock(0700)(scratch.path() / name);
    const Fd lock(::open((scratch.path() / name / kFolderLock).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    EXPECT_TRUE(sweep_temporaries(folder.get()).empty());
}

// A disk comes back under another device number after a reboot, or on
// another loop or device-mapper device: a folder a killed run left there
// still proves itself, so the sweep takes it.
TEST(FsTemporaries, AFolderLeftOnADiskThatComesBackOnAnotherDeviceIsStillSwept) {
    ScratchDir scratch;
    auto disk = vorl_duvu::test::Mount::ext4(scratch.path() / "disk", "16M");
    if (!disk) GTEST_SKIP() << "no disk of its own: " << vorl_duvu::test::Mount::why_not();
    const auto name_for = [](pid_t pid) { return ".zuvu-zuzi-" + std::to_string(pid) + "-1.part"; };
    const pid_t gone = in_a_process_that_is_gone([&](pid_t pid) {
        const Fd parent(::open(disk->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Left as a killed run leaves it: never removed.
        auto* left = new TemporaryFolder;
        if (left->make(parent.get(), name_for(pid)) != 0) ::_exit(1);
        write_bytes(disk->path() / name_for(pid) / "copied", "half a skill");
        ::_exit(0);
    });
    const std::string name = name_for(gone);
    ASSERT_TRUE(stdfs::exists(disk->path() / name / "copied")) << "the gone process made no temporary folder";

    struct stat before {};
    ASSERT_EQ(::stat(disk->path().c_str(), &before), 0);
    ASSERT_TRUE(disk->mount_from_another_device()) << vorl_duvu::test::Mount::why_not();
    struct stat after {};
    ASSERT_EQ(::stat(disk->path().c_str(), &after), 0);
    ASSERT_NE(before.st_dev, after.st_dev);

    const Fd folder(::open(disk->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(sweep_temporaries(folder.get()), std::vector<std::string>{name});
    EXPECT_FALSE(stdfs::exists(disk->path() / name));
}

// Whoever may write into the folder that holds a temporary folder may swap
// names in it, though never what lies inside the 0700 folder: a sweep that
// has judged a folder empties that very folder, whatever now stands at its
// name, and a folder of the user's swapped in keeps everything it holds.
TEST(FsTemporaries, ASweepRacedBySwappedNamesEmptiesOnlyTheFolderItJudged) {
    ScratchDir scratch;
    const stdfs::path dir = scratch.path();
    const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const pid_t gone = in_a_process_that_is_gone([](pid_t) {});
    const std::string name = ".zuvu-zuzi-" + std::to_string(gone) + "-7.part";
    stdfs::create_directory(dir / "important");
    std::ofstream(dir / "important" / "keep") << "the user's";
    const auto holds_keep = [&](const stdfs::path& at) { return stdfs::exists(at / "keep"); };
    int swept = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        stdfs::create_directory(dir / name);
        write_folder_proof(dir / name);
        std::ofstream(dir / name / "partial") << "abandoned";
        ::chmod((dir / name).c_str(), 0700);
        std::atomic<bool> swapping{true};
        std::atomic<int> swaps{0};
        std::thread other([&] {
            while (swapping) {
                ::renameat2(folder.get(), "important", folder.get(), name.c_str(), RENAME_EXCHANGE);
                ++swaps;
            }
        });
        while (swaps < 100) std::this_thread::yield();
        bool removed = false;
        for (int attempt = 0; attempt < 2000 && !removed; ++attempt)
            removed = remove_abandoned_temporary(folder.get(), name);
        swapping = false;
        other.join();
        swept += removed;
        // The user's folder stands at one of the two names, whole.
        ASSERT_TRUE(holds_keep(dir / "important") || holds_keep(dir / name));
        if (holds_keep(dir / name)) {
            ASSERT_EQ(::renameat2(folder.get(), "important", folder.get(), name.c_str(), RENAME_EXCHANGE), 0);
        }
        stdfs::remove_all(dir / name);
    }
    // Whether a raced removal completes depends on where the swaps fall
    // (the judged folder emptied, then found moved away, stays); with the
    // names left alone the same folder goes.
    RecordProperty("raced_removals", swept);
    stdfs::create_directory(dir / name);
    write_folder_proof(dir / name);
    std::ofstream(dir / name / "partial") << "abandoned";
    ::chmod((dir / name).c_str(), 0700);
    EXPECT_TRUE(remove_abandoned_temporary(folder.get(), name));
    EXPECT_FALSE(stdfs::exists(dir / name));
    EXPECT_TRUE(holds_keep(dir / "important"));
}

// A signal removes the temporary folder this run made (a staging folder,
// or a TempDir in the temporary directory), never a folder someone put at
// its name meanwhile (a folder of the user's renamed there by whoever may
// write beside it).
TEST(FsTemporaries, ASignalRemovesTheTemporaryFolderMadeNotOnePutAtItsName) {
    // No temporary of this process may be registered when the child is
    // forked, or its signal would remove that too: a folder of its own.
    const stdfs::path dir = temp_dir() / random_name("zuvu-test-signal-", "");
    ASSERT_TRUE(stdfs::create_directory(dir));
    for (const auto& [temp_dir, swapped] :
         {std::pair{false, false}, std::pair{false, true}, std::pair{true, false}, std::pair{true, true}}) {
        SCOPED_TRACE(temp_dir ? "a TempDir" : "a TemporaryFolder");
        SCOPED_TRACE(swapped ? "a folder of the user's swapped in" : "left at its name");
        stdfs::create_directories(dir / "important");
        std::ofstream(dir / "important" / "keep") << "the user's";
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            const int parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // Never destroyed: the signal ends the process holding it.
            std::string made_name;
            int made_fd = -1;
            if (temp_dir) {
                auto* made = new TempDir(dir, "zuvu-zuzi-");
                made_name = made->path().filename().string();
                made_fd = ::open(made->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            } else {
                auto* made = new TemporaryFolder;
                if (made->make(parent, ".zuvu-zuzi-stage-1-Ab12Cd") != 0) ::_exit(1);
                made_name = made->name();
                made_fd = made->fd();
            }
            if (made_fd < 0 || ::mkdirat(made_fd, "tree", 0700) != 0) ::_exit(1);
            const int inside = ::openat(made_fd, "tree/unpacked", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (inside < 0 || ::write(ready[1], made_name.data(), made_name.size()) < 0) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char read_name[256] = {};
        ASSERT_GT(::read(ready[0], read_name, sizeof read_name - 1), 0);
        ::close(ready[0]);
        const std::string name = read_name;
        if (swapped) {
            stdfs::rename(dir / name, dir / "moved");
            stdfs::rename(dir / "important", dir / name);
        }
        ::kill(child, SIGTERM);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        if (swapped) {
            EXPECT_TRUE(stdfs::exists(dir / name / "keep"));
            // What the run made is emptied where it now stands.
            EXPECT_FALSE(stdfs::exists(dir / "moved" / "tree"));
        } else {
            EXPECT_FALSE(stdfs::exists(dir / name));
        }
        for (const auto& e : stdfs::directory_iterator(dir)) stdfs::remove_all(e.path());
    }
    stdfs::remove_all(dir);
}

// A signal from outside goes to any thread that does not hold it back: one
// that arrives while a temporary is being made, and that another thread of
// the program takes, still removes that temporary once it is registered.
TEST(FsTemporaries, ASignalAnotherThreadTakesStillRemovesATemporaryBeingMade) {
    // No temporary of this process may be registered when the child is
    // forked, or its signal would remove that too: a folder of its own.
    const stdfs::path dir = temp_dir() / random_name("zuvu-test-thread-", "");
    ASSERT_TRUE(stdfs::create_directory(dir));
    int never[2];
    ASSERT_EQ(::pipe(never), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("ZUVU_TEST_SIGNAL_AT", "TERM:temporary-made", 1);
        // Another thread, waiting on a read: the signal is delivered to it.
        std::thread([&] {
            char byte = 0;
            (void)!::read(never[0], &byte, 1);
        }).detach();
        const int parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        auto* on_signal = new RemovedOnSignal;
        const std::string name = next_temporary_name();
        (void)create_temporary(parent, name.c_str(), O_WRONLY, 0600, *on_signal);
        for (int i = 0; i < 200; ++i) ::usleep(10'000);
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(never[0]);
    ::close(never[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(entries(dir), std::vector<std::string>{});
    stdfs::remove_all(dir);
}

// A loop that makes temporaries one after another holds SIGINT and SIGTERM
// back once, not around each: a signal that comes meanwhile waits at most
// for the batch's window, never for the batch's end, then ends the process
// with its temporary removed and none left made and not registered. Once
// the batch is over the signals are let through again.
TEST(FsTemporaries, ABatchOfTemporariesLetsASignalThroughWithinItsWindow) {
    // No temporary of this process may be registered when the child is
    // forked, or its signal would remove that too: a folder of its own.
    const stdfs::path dir = temp_dir() / random_name("zuvu-test-batch-", "");
    ASSERT_TRUE(stdfs::create_directory(dir));
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const TemporaryBatch batch;
        // Placed one after another as the files of a package are: made,
        // written, renamed to their final name, each one only once the next
        // is made, so that the signal finds one registered. Ten seconds at
        // most.
        RemovedOnSignal previous;
        std::string previous_name;
        for (int i = 0; std::chrono::steady_clock::now() - started < std::chrono::seconds(10); ++i) {
            RemovedOnSignal on_signal;
            const std::string name = next_temporary_name();
            const int fd = create_temporary(parent, name.c_str(), O_WRONLY, 0600, on_signal);
            if (fd < 0 || ::write(fd, "placed", 6) != 6) ::_exit(1);
            ::close(fd);
            if (i == 0) ::kill(::getpid(), SIGTERM);
            if (!previous_name.empty() &&
                ::renameat(parent, previous_name.c_str(), parent, ("f" + std::to_string(i % 100)).c_str()) != 0)
                ::_exit(1);
            previous = std::move(on_signal);
            previous_name = name;
            ::usleep(100);
        }
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    for (const auto& name : entries(dir)) EXPECT_TRUE(name.starts_with("f")) << name;
    stdfs::remove_all(dir);

    const auto held = [] {
        sigset_t now;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
        return ::sigismember(&now, SIGTERM) == 1;
    };
    ScratchDir scratch;
    const Fd folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    {
        const TemporaryBatch batch;
        RemovedOnSignal on_signal;
        const std::string name = next_temporary_name();
        const Fd made(create_temporary(folder.get(), name.c_str(), O_WRONLY, 0600, on_signal));
        ASSERT_TRUE(made.valid());
        EXPECT_TRUE(held());
        ::unlinkat(folder.get(), name.c_str(), 0);
    }
    EXPECT_FALSE(held());
}

// A second signal while the first one's handler removes the temporaries
// (Ctrl-C pressed twice, a SIGTERM right after a SIGINT), taken by this
// thread or by another, neither ends the process halfway nor runs the
// removal twice: the folder goes whole, and the process ends as the signal
// taken first would have ended it.
TEST(FsTemporaries, ASecondSignalDuringTheRemovalWaitsForIt) {
    // No temporary of this process may be registered when the child is
    // forked, or its signal would remove that too: a folder of its own.
    const stdfs::path dir = temp_dir() / random_name("zuvu-test-twice-", "");
    ASSERT_TRUE(stdfs::create_directory(dir));
    for (const auto& [first, second] :
         {std::pair{SIGINT, SIGTERM}, std::pair{SIGINT, SIGINT}, std::pair{SIGTERM, SIGINT}}) {
        SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // Another thread that may take the second signal.
            std::thread([] {
                for (;;) ::pause();
            }).detach();
            const int parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            auto* made = new TemporaryFolder;  // the signal ends the process holding it
            if (made->make(parent, ".zuvu-zuzi-stage-1-Ab12Cd") != 0 || ::mkdirat(made->fd(), "tree", 0700) != 0)
                ::_exit(1);
            // Enough to keep the handler busy for a while.
            for (int i = 0; i < 4000; ++i) {
                const int f = ::openat(made->fd(), ("tree/" + std::to_string(i)).c_str(),
                                       O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (f < 0) ::_exit(1);
                ::close(f);
            }
            if (::write(ready[1], "r", 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::kill(child, first);
        ::usleep(1000);
        ::kill(child, second);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Both may be pending before either is taken; the kernel then
        // hands over the lower-numbered one first.
        EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == first || WTERMSIG(status) == second)) << status;
        EXPECT_EQ(entries(dir), std::vector<std::string>{});
        for (const auto& e : stdfs::directory_iterator(dir)) stdfs::remove_all(e.path());
    }
    stdfs::remove_all(dir);
}

// Whoever may rename entries in a folder the program writes into (a shared
// temporary folder, an --out folder) may exchange a file of the user's into
// the name of one of the program's temporary files at any moment: the
// temporary's removal, at the end of its object or by a signal, leaves it.
TEST(FsTemporaries, AFileExchangedIntoATemporarysNameOutlivesItsRemoval) {
    // No temporary of this process may be registered when the child is
    // forked, or its signal would remove that too: a folder of its own.
    const stdfs::path dir = temp_dir() / random_name("zuvu-test-exchange-", "");
    ASSERT_TRUE(stdfs::create_directory(dir));
    const std::string old_tmpdir = temp_dir().string();
    const auto exchange = [&](const std::string& name) {
        ASSERT_EQ(::renameat2(AT_FDCWD, (dir / "exchanged").c_str(), AT_FDCWD, (dir / name).c_str(), RENAME_EXCHANGE),
                  0)
            << name;
    };
    struct Row {
        const char* road;
        std::function<void()> run;
    };
    const std::vector<Row> rows = {
        {"a TempFile's object ends",
         [&] {
             ::setenv("TMPDIR", dir.c_str(), 1);
             TempFile made("zuvu-zuzi-", ".part");
             ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
             exchange(made.path().filename().string());
         }},
        {"a sibling never committed ends",
         [&] {
             Sibling sibling(own_file, dir / "target.json");
             exchange(sibling.path().filename().string());
         }},
        {"a signal ends the TempFile's writer",
         [&] {
             int ready[2];
             ASSERT_EQ(::pipe(ready), 0);
             const pid_t child = ::fork();
             if (child == 0) {
                 ::setenv("TMPDIR", dir.c_str(), 1);
                 auto* made = new TempFile("zuvu-zuzi-", ".part");  // the signal ends the process holding it
                 const std::string name = made->path().filename().string();
                 if (::write(ready[1], name.data(), name.size()) < 0) ::_exit(1);
                 for (;;) ::pause();
             }
             ::close(ready[1]);
             char name[256] = {};
             ASSERT_GT(::read(ready[0], name, sizeof name - 1), 0);
             ::close(ready[0]);
             exchange(name);
             ::kill(child, SIGTERM);
             int status = 0;
             ::waitpid(child, &status, 0);
             EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.road);
        write_bytes(dir / "exchanged", "the user's");
        row.run();
        // The user's file, whole, under the temporary's name it was given.
        int found = 0;
        for (const auto& e : stdfs::directory_iterator(dir)) {
            EXPECT_FALSE(e.path().filename().string().starts_with(".zuvu-zuzi-gone-")) << e.path();
            if (e.is_regular_file() && read_bytes(e.path()) == "the user's") ++found;
        }
        EXPECT_EQ(found, 1);
        for (const auto& e : stdfs::directory_iterator(dir)) stdfs::remove_all(e.path());
    }
    stdfs::remove_all(dir);
}

// The roads that know which file they remove, raced at the worst moment:
// someone who may rename entries in the folder exchanges a file of the
// user's into the name after the file was judged and before it goes (the
// test switch does so at that very point). The file judged goes only when
// it is still the one at the name; the user's stays whole.
TEST(FsTemporaries, AFileExchangedInAfterItWasJudgedStays) {
    ScratchDir scratch;
    const stdfs::path dir = scratch.path();
    const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct Row {
        const char* road;
        // Makes the temporary, and removes it under the switch; its name.
        std::function<std::string()> run;
    };
    const auto raced = [](const std::function<void()>& removal) {
        ::setenv("ZUVU_TEST_SWITCH", "exchange-before-removal", 1);
        removal();
        ::unsetenv("ZUVU_TEST_SWITCH");
    };
    const std::vector<Row> rows = {
        {"a sweep takes an abandoned file",
         [&] {
             const auto named = [](pid_t pid) { return ".zuvu-zuzi-" + std::to_string(pid) + "-3.part"; };
             const pid_t gone = in_a_process_that_is_gone([&](pid_t pid) {
                 if (create_temporary(folder.get(), named(pid).c_str(), O_WRONLY, 0600) < 0) ::_exit(1);
             });
             const std::string name = named(gone);
             raced([&] { EXPECT_FALSE(remove_abandoned_temporary(folder.get(), name)); });
             return name;
         }},
        {"a placed file removed once judged",
         [&] {
             write_bytes(dir / "placed.txt", "placed");
             const Root root(dir);
             raced([&] { EXPECT_EQ(root.remove(*RelPath::parse("placed.txt"), [](int) { return true; }), ECANCELED); });
             return std::string("placed.txt");
         }},
        {"a copy's source removed once copied",
         [&] {
             write_bytes(dir / "source.txt", "copied");
             ::mkdir((dir / "to").c_str(), 0700);
             const Fd to(::open((dir / "to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             TemporaryCopy copy;
             EXPECT_EQ(copy.make(folder.get(), "source.txt", to.get()), 0);
             EXPECT_EQ(copy.place("placed.txt"), 0);
             raced([&] { EXPECT_EQ(copy.remove_source(folder.get(), "source.txt"), ESTALE); });
             return std::string("source.txt");
         }},
        {"a written file removed by what it was",
         [&] {
             const FileId written = replace_entry(dir / "bundle.zip", "bundle");
             raced([&] { EXPECT_EQ(remove_proved(folder.get(), "bundle.zip", written), ESTALE); });
             return std::string("bundle.zip");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.road);
        write_bytes(dir / "exchanged", "the user's");
        const std::string name = row.run();
        EXPECT_EQ(read_bytes(dir / name), "the user's");
        for (const auto& e : stdfs::directory_iterator(dir))
            EXPECT_FALSE(e.path().filename().string().starts_with(".zuvu-zuzi-gone-")) << e.path();
        for (const auto& e : stdfs::directory_iterator(dir)) stdfs::remove_all(e.path());
    }
    // Left alone, each road removes what it judged, and nothing beside it.
    const FileId written = replace_entry(dir / "bundle.zip", "bundle");
    EXPECT_EQ(remove_proved(folder.get(), "bundle.zip", written), 0);
    EXPECT_EQ(entries(dir), std::vector<std::string>{});
}

// With no private folder to be had (here no descriptor left to open one),
// an entry is removed by its name only in a folder where no one else may
// rename entries: elsewhere another could exchange something of the
// user's into the name between the judgement and the unlink. There it
// stays, and the answer says why, never that it is gone. One descriptor
// left is enough for the private folder, which is then judged empty
// through it and goes.
TEST(FsTemporaries, WithoutAPrivateFolderOnlyAFolderOfTheUsersOwnIsRemovedFromByName) {
    struct Row {
        mode_t mode;
        int free;
        int answer;
    };
    const Row rows[] = {{0700, 0, 0},      {0755, 0, 0},      {01777, 0, 0}, {0777, 0, EMFILE},
                        {0770, 0, EMFILE}, {0733, 0, EMFILE}, {0777, 1, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << std::oct << row.mode << std::dec << ", free " << row.free);
        ScratchDir scratch;
        const stdfs::path dir = scratch.path() / "shared";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(dir.c_str(), row.mode), 0);
        write_bytes(dir / "bundle.zip", "bundle");
        struct stat st {};
        ASSERT_EQ(::stat((dir / "bundle.zip").c_str(), &st), 0);
        const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The lowest free descriptor is the limit: no open succeeds.
        const int lowest = ::dup(0);
        ASSERT_GE(lowest, 0);
        ::close(lowest);
        rlimit was{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
        const rlimit none{static_cast<rlim_t>(lowest + row.free), was.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
        const int answer = remove_proved(folder.get(), "bundle.zip", {st.st_dev, st.st_ino});
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
        EXPECT_EQ(answer, row.answer);
        EXPECT_EQ(entries(dir), row.answer == 0 ? std::vector<std::string>{} : std::vector<std::string>{"bundle.zip"});
    }
}

// Whoever may rename entries beside a folder just made may put an empty
// folder of the user's at its name before it is opened (a group-writable
// one, which others could then fill): what was opened is taken for the
// folder made only when nothing has changed it since it was born.
TEST(FsTemporaries, AFolderExchangedInBeforeItIsOpenedIsNeverTakenForTheOneMade) {
    ScratchDir scratch;
    const stdfs::path dir = scratch.path();
    ASSERT_EQ(::mkdir((dir / "exchanged").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((dir / "exchanged").c_str(), 0777), 0);
    struct stat users {};
    ASSERT_EQ(::stat((dir / "exchanged").c_str(), &users), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        ::setenv("ZUVU_TEST_SWITCH", "folder-exchange", 1);
        TempDir made(dir, "zuvu-zuzi-");
        ::unsetenv("ZUVU_TEST_SWITCH");
        struct stat st {};
        ASSERT_EQ(::stat(made.path().c_str(), &st), 0);
        EXPECT_NE(st.st_ino, users.st_ino);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // The user's folder stays, as it was, at the name it was given.
    bool found = false;
    for (const auto& e : stdfs::directory_iterator(dir)) {
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0 && st.st_ino == users.st_ino) {
            found = true;
            EXPECT_EQ(st.st_mode & 0777, 0777u);
        }
    }
    EXPECT_TRUE(found);
}

// A tree thousands of levels deep (an archive may deliver one) goes with
// a signal as with any removal: no recursion runs out of stack or of
// descriptors, and nothing of it stays.
TEST(FsEntries, ATreeTenThousandLevelsDeepIsRemovedWhole) {
    constexpr int kLevels = 10'000;
    const auto deepen = [](int top) {
        int at = ::dup(top);
        for (int level = 0; level < kLevels && at >= 0; ++level) {
            if (::mkdirat(at, "d", 0700) != 0) return false;
            const int below = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(at);
            at = below;
        }
        const bool written = at >= 0 && ::close(::openat(at, "deepest", O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) == 0;
        if (at >= 0) ::close(at);
        return written;
    };
    const stdfs::path dir = temp_dir() / random_name("zuvu-test-deep-", "");
    ASSERT_TRUE(stdfs::create_directory(dir));
    const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    {
        SCOPED_TRACE("removed by name from its open folder");
        ASSERT_EQ(::mkdirat(folder.get(), "tree", 0700), 0);
        const Fd tree(::openat(folder.get(), "tree", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(deepen(tree.get()));
        EXPECT_EQ(remove_tree_at(folder.get(), "tree"), 0);
        EXPECT_EQ(entries(dir), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("a TempDir a signal ends");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            auto* made = new TempDir(dir, "zuvu-zuzi-");  // the signal ends the process holding it
            const Fd inside(::open(made->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!deepen(inside.get()) || ::write(ready[1], "x", 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGTERM);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(entries(dir), std::vector<std::string>{});
    }
    // What a failure leaves goes with the test, whatever its depth.
    const Fd above(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    remove_tree_at(above.get(), dir.filename().c_str());
}

// Where a file system's inode numbers move (a driver that numbers every
// look afresh; rclone's writes cache, where a rename gives a file another
// number), a file the program writes beside its place and renames there is
// known by its bytes: it is written, written over and removed, with no
// temporary made again and again, and nothing of the program's left.
TEST(FsEntries, FilesWrittenWhereNumbersMoveAreKnownByTheirBytes) {
    ScratchDir scratch;
    using MountAt = std::function<std::unique_ptr<test::Mount>(const stdfs::path& from, const stdfs::path& at)>;
    const struct {
        const char* name;
        MountAt mount;
        // rclone uploads what its cache holds in the background, by names
        // that have moved since: a file removed at once may come back.
        bool removal_settles;
    } rows[] = {
        {"renumbering",
         [](const stdfs::path& from, const stdfs::path& at) { return test::Mount::renumbering(from, at); }, true},
        {"rclone",
         [&](const stdfs::path& from, const stdfs::path& at) {
             return test::Mount::rclone(from, at, scratch.path() / "rclone-work");
         },
         false},
    };
    std::string skipped;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const stdfs::path from = scratch.path() / (std::string(row.name) + ".real");
        stdfs::create_directories(from);
        const auto volume = row.mount(from, scratch.path() / row.name);
        if (!volume) {
            skipped += std::string(row.name) + ": " + test::Mount::why_not() + "\n";
            continue;
        }
        const stdfs::path top = volume->path();
        ASSERT_NO_THROW(atomic_write(top / "kept", "one"));
        ASSERT_NO_THROW(atomic_write(top / "kept", "two"));
        EXPECT_EQ(read_bytes(top / "kept"), "two");
        FileId made;
        ASSERT_NO_THROW(made = replace_entry(top / "gone", "three"));
        const Fd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Fd held(::open((top / "gone").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(folder.valid() && held.valid());
        EXPECT_EQ(remove_proved(folder.get(), "gone", made, held), 0);
        if (row.removal_settles) {
            EXPECT_EQ(entries(top), std::vector<std::string>{"kept"});
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// FUSE answers the removal of a file that is still open with a rename to a
// hidden name (".fuse_hiddenNNNN"): emptying a folder that holds one ends,
// with EBUSY, instead of removing the new name for ever; once the file is
// closed the folder empties. A temporary file still held when it goes
// leaves nothing behind there, not even the private folder its removal
// makes (the file is closed once its name is gone).
TEST(FsEntries, AnOpenFileOnFuseEndsTheEmptyingAndLeavesNoPrivateFolder) {
    ScratchDir scratch;
    auto volume = test::Mount::exfat_fuse(scratch.path() / "fuse");
    if (!volume) GTEST_SKIP() << "no FUSE file system: " << test::Mount::why_not();
    const stdfs::path top = volume->path();
    write_bytes(top / "tree" / "a" / "b" / "held", "x");
    write_bytes(top / "tree" / "a" / "other", "y");
    Fd held(::open((top / "tree" / "a" / "b" / "held").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    const Fd tree(::open((top / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // In a child, so that an endless emptying fails the test instead of
    // keeping it waiting.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(empty_folder(tree.get()));
    int status = 0;
    for (int waited = 0; waited < 300 && ::waitpid(child, &status, WNOHANG) == 0; ++waited) ::usleep(100'000);
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the emptying of a folder holding an open file on FUSE never ended";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EBUSY);
    held.close();
    EXPECT_EQ(empty_folder(tree.get()), 0);
    EXPECT_EQ(entries(top / "tree"), std::vector<std::string>{});

    // A temporary file removed while its writer still holds it open.
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", (top / "tree").c_str(), 1);
    {
        const TempFile file("zuvu-zuzi-archive-", ".part");
        ASSERT_EQ(::write(file.fd(), "bytes", 5), 5);
    }
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(entries(top / "tree"), std::vector<std::string>{});
}

// A driver whose listing passes over entries while they are removed (as
// NTFS through FUSE may) leaves some files of a folder below for another
// pass: what went there is progress too, and the emptying ends with the
// tree gone, not with EBUSY. The switch makes each removal pass hand over
// every second name only.
TEST(FsEntries, AListingThatPassesOverEntriesStillEmptiesTheTree) {
    ScratchDir scratch;
    const stdfs::path top = scratch.path() / "tree";
    for (int i = 0; i < 3; ++i) write_bytes(top / ("top" + std::to_string(i)), "t");
    for (int i = 0; i < 20; ++i) {
        write_bytes(top / "a" / ("f" + std::to_string(i)), "a");
        write_bytes(top / "a" / "b" / ("g" + std::to_string(i)), "b");
    }
    const Fd tree(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ::setenv("ZUVU_TEST_SWITCH", "listing-skips", 1);
    const int emptied = empty_folder(tree.get());
    ::unsetenv("ZUVU_TEST_SWITCH");
    EXPECT_EQ(emptied, 0);
    EXPECT_EQ(entries(top), std::vector<std::string>{});
}

// A lock file planted as a FIFO (or a device) in a folder that passes for
// a temporary folder is looked at, never opened: an open could keep the
// sweep waiting, or do what a device's open does.
TEST(FsTemporaries, ALockFilePlantedAsAFifoIsNeverOpened) {
    ScratchDir scratch;
    const stdfs::path dir = scratch.path();
    const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const pid_t gone = in_a_process_that_is_gone([](pid_t) {});
    const std::string name = ".zuvu-zuzi-stage-" + std::to_string(gone) + "-Ab12Cd";
    ASSERT_EQ(::mkdir((dir / name).c_str(), 0700), 0);
    const stdfs::path fifo = dir / name / kFolderLock;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(watch.get(), fifo.c_str(), IN_OPEN), 0);
    EXPECT_FALSE(remove_abandoned_temporary(folder.get(), name));
    EXPECT_EQ(sweep_temporaries(folder.get()), std::vector<std::string>{});
    alignas(inotify_event) char events[4096];
    EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "the FIFO was opened";
    EXPECT_TRUE(stdfs::exists(fifo));
}

// The program's temporary folders: made 0700 with their lock file held;
// what a taken name or another's folder at the name gives is refused, and
// the folder goes with its object.
TEST(FsTemporaries, TemporaryFoldersAreMadePrivateAndLocked) {
    ScratchDir scratch;
    const Fd folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    {
        TemporaryFolder made;
        ASSERT_EQ(made.make(folder.get(), ".zuvu-zuzi-stage-1-Ab12Cd"), 0);
        EXPECT_EQ(mode_of(scratch.path() / made.name()), 0700u);
        EXPECT_EQ(entries(scratch.path() / made.name()), std::vector<std::string>{kFolderLock});
        // Its proof, and its birth time where the file system keeps one.
        const auto born = birth_time(made.fd());
        EXPECT_EQ(read_file(scratch.path() / made.name() / kFolderLock),
                  folder_proof(made.fd()).value_or("none") + (born ? "born " + *born + "\n" : ""));
        // Held: not even a sweep of a name whose process is gone takes it.
        const Fd lock(::open((scratch.path() / made.name() / kFolderLock).c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_NE(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
        TemporaryFolder again;
        EXPECT_EQ(again.make(folder.get(), made.name()), EEXIST);
    }
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{});
}

// A sweep that takes a file between its creation and its writer's lock
// removes it; the writer sees that its name no longer holds its file and
// makes it again, so it never writes into a file no name holds.
TEST(FsTemporaries, AWriterWhoseFileWasSweptBeforeItsLockMakesItAgain) {
    ScratchDir scratch;
    const Fd folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The sweep's side: the lock taken first, the name removed.
    std::ofstream(scratch.path() / ".a.tmp-000000") << "";
    const Fd sweeper(::openat(folder.get(), ".a.tmp-000000", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(sweeper.get(), LOCK_EX), 0);
    ASSERT_EQ(::unlinkat(folder.get(), ".a.tmp-000000", 0), 0);
    EXPECT_EQ(lock_temporary(folder.get(), ".a.tmp-000000", sweeper.get()), ESTALE);
    const Fd again(create_temporary(folder.get(), ".a.tmp-000000", O_WRONLY, 0600));
    ASSERT_TRUE(again.valid());
    EXPECT_FALSE(temporary_abandoned(folder.get(), ".a.tmp-000000"));
}

TEST(FsRead, ReadsBytesAndTellsAbsenceOnlyForAMissingFile) {
    TempDir dir;
    const auto file = dir.path() / "f";
    const std::string bytes("a\0b\xff\n", 5);
    atomic_write(file, bytes);
    EXPECT_EQ(read_file(file), bytes);
    EXPECT_EQ(read_file_if_exists(file), bytes);
    EXPECT_EQ(read_file_if_exists(dir.path() / "missing"), std::nullopt);
    try {
        read_file(dir.path() / "missing");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "No such file or directory");
        EXPECT_EQ(e.chain().front(), "reading " + (dir.path() / "missing").string());
    }
}

TEST(FsRead, OtherFailuresThrowEvenWhenAbsenceIsAllowed) {
    TempDir dir;
    // A folder read as a file, and a path through a regular file.
    atomic_write(dir.path() / "file", "x");
    EXPECT_THROW(read_file_if_exists(dir.path()), Error);
    EXPECT_THROW(read_file_if_exists(dir.path() / "file" / "below"), Error);
    EXPECT_THROW(read_file(dir.path()), Error);
}

TEST(FsAtomicWrite, NewFileGetsTheGivenModeExactly) {
    TempDir dir;
    const auto file = dir.path() / "config.json";
    atomic_write(file, "{}", 0600);
    EXPECT_EQ(read_file(file), "{}");
    EXPECT_EQ(mode_of(file), 0600u);
    atomic_write(dir.path() / "default", "x");
    EXPECT_EQ(mode_of(dir.path() / "default"), 0644u);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"config.json", "default"}));
}

// Bytes made as they are written: a maker that fails after its first piece
// publishes nothing and leaves no temporary; one that makes nothing writes
// an empty file.
TEST(FsAtomicWrite, PiecesThatFailPublishNothing) {
    TempDir dir;
    const auto file = dir.path() / "state.json";
    atomic_write(file, "old");
    const Pieces failing = [](const std::function<void(std::string_view)>& piece) {
        piece("part");
        throw Error("the maker failed");
    };
    EXPECT_THROW(atomic_write(file, failing), Error);
    EXPECT_EQ(read_file(file), "old");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"state.json"}));
    atomic_write(file, Pieces([](const std::function<void(std::string_view)>&) {}));
    EXPECT_EQ(read_file(file), "");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"state.json"}));
}

TEST(FsAtomicWrite, ReplacingKeepsTheExistingMode) {
    TempDir dir;
    const auto file = dir.path() / "script";
    atomic_write(file, "old", 0600);
    ASSERT_EQ(::chmod(file.c_str(), 0751), 0);
    atomic_write(file, "new", 0644);
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(mode_of(file), 0751u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"script"});
}

TEST(FsAtomicWrite, WritesThroughASymlinkAndKeepsTheLink) {
    TempDir dir;
    stdfs::create_directory(dir.path() / "real");
    const auto target = dir.path() / "real" / "state.json";
    atomic_write(target, "old", 0640);
    // A relative link, resolved against the link's own folder.
    const auto link = dir.path() / "state.json";
    stdfs::create_symlink("real/state.json", link);
    atomic_write(link, "new");
    EXPECT_TRUE(stdfs::is_symlink(link));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0640u);
    // A chain of links, and a dangling link that creates its target.
    const auto link2 = dir.path() / "again";
    stdfs::create_symlink(link, link2);
    atomic_write(link2, "newer");
    EXPECT_TRUE(stdfs::is_symlink(link2));
    EXPECT_EQ(read_file(target), "newer");
    const auto dangling = dir.path() / "dangling";
    stdfs::create_symlink("real/created", dangling);
    atomic_write(dangling, "made", 0600);
    EXPECT_TRUE(stdfs::is_symlink(dangling));
    EXPECT_EQ(read_file(dir.path() / "real" / "created"), "made");
    EXPECT_EQ(entries(dir.path() / "real"), (std::vector<std::string>{"created", "state.json"}));
}

// Whoever may write the folder that holds a file may put a link at its
// name: a link another user made is never followed, at its name or further
// along a chain, so it cannot aim the write at a file of the user's.
TEST(FsAtomicWrite, ALinkAnotherUserMadeIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user's needs root to make";
    TempDir dir;
    const auto precious = dir.path() / "precious";
    write_bytes(precious, "the user's");
    const auto another_users_link = [&](const stdfs::path& at, const stdfs::path& to) {
        stdfs::create_symlink(to, at);
        ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
    };
    another_users_link(dir.path() / "state.json", precious);
    stdfs::create_symlink(dir.path() / "state.json", dir.path() / "own");
    for (const char* name : {"state.json", "own"}) {
        SCOPED_TRACE(name);
        try {
            atomic_write(dir.path() / name, "planted");
            ADD_FAILURE() << "wrote through another user's link";
        } catch (const Error& e) {
            EXPECT_NE(e.message().find("is a link another user made"), std::string::npos) << e.message();
        }
        EXPECT_EQ(read_bytes(precious), "the user's");
        EXPECT_TRUE(stdfs::is_symlink(dir.path() / name));
    }
}

TEST(FsAtomicWrite, FailureLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    // Missing parent folder: nothing can be created.
    try {
        atomic_write(dir.path() / "missing" / "f", "x");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "No such file or directory");
        EXPECT_EQ(e.chain().front(), "writing " + (dir.path() / "missing" / "f").string());
    }
    // The path is a folder: rename fails after the temporary was written.
    stdfs::create_directory(dir.path() / "folder");
    EXPECT_THROW(atomic_write(dir.path() / "folder", "x"), Error);
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "folder"));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"folder"});
}

// A file the program names itself (settings, configuration, a state file)
// is written through ".{name}.tmp-XXXXXX": the copies of that file a killed
// run left beside it go with the next write of it, as every temporary goes,
// only once its writer's lock is free; other names stay.
TEST(FsAtomicWrite, TheCopiesAKilledWriteLeftGoWithTheNextWrite) {
    ScratchDir scratch;
    const stdfs::path dir = scratch.path();
    const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::ofstream(dir / ".settings.json.tmp-Ab12Cd") << "left by a kill";
    const Fd live(create_temporary(folder.get(), ".settings.json.tmp-Ef34Gh", O_WRONLY, 0600));
    ASSERT_TRUE(live.valid());
    std::ofstream(dir / ".settings.json.tmp-notes") << "the user's";
    std::ofstream(dir / ".other.json.tmp-Ij56Kl") << "another file's";
    atomic_write(dir / "settings.json", "{}");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{".other.json.tmp-Ij56Kl", ".settings.json.tmp-Ef34Gh",
                                                      ".settings.json.tmp-notes", "settings.json"}));
}

// The entry itself is replaced: a link there goes, its target stays as it
// was; a regular file keeps its mode unless one is given; a new file gets
// 0666 less the umask.
TEST(FsReplaceEntry, ReplacesLinksInsteadOfWritingThroughThem) {
    TempDir dir;
    const auto outside = dir.path() / "outside";
    atomic_write(outside, "keep", 0600);
    const auto link = dir.path() / "install.sh";
    stdfs::create_symlink(outside, link);
    replace_entry(link, "new", 0755);
    EXPECT_FALSE(stdfs::is_symlink(link));
    EXPECT_EQ(read_file(link), "new");
    EXPECT_EQ(mode_of(link), 0755u);
    EXPECT_EQ(read_file(outside), "keep");
    EXPECT_EQ(mode_of(outside), 0600u);

    replace_entry(outside, "changed");
    EXPECT_EQ(mode_of(outside), 0600u);
    const mode_t old_mask = ::umask(027);
    replace_entry(dir.path() / "fresh", "x");
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir.path() / "fresh"), 0640u);

    stdfs::create_directory(dir.path() / "folder");
    EXPECT_THROW(replace_entry(dir.path() / "folder", "x"), Error);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"folder", "fresh", "install.sh", "outside"}));
}

TEST(FsPaths, SafeComponentTable) {
    const std::pair<std::string, bool> cases[] = {
        {"name", true},      {"a.b", true},    {".hidden", true}, {"...", true},   {"..a", true},
        {"ünï cödé", true},  {"", false},      {".", false},      {"..", false},   {"a/b", false},
        {"/", false},        {"a\\b", false},  {"\\", false},     {std::string("a\0b", 3), false},
        {"trailing/", false},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_component(name), safe) << name;
}

// The folder itself and what lies below it count; a sibling that only shares
// a prefix of the name does not.
// The entry-level copy and removal take one entry of the open folder: a
// name with "/" would resolve through a link on the way, so it is refused
// before anything is touched.
TEST(FsEntries, CopyAndRemovalTakeOneEntryOnly) {
    test::ScratchDir scratch;
    const stdfs::path outside = scratch.path() / "outside";
    test::write_bytes(outside / "sub" / "f", "precious");
    const stdfs::path dir = scratch.path() / "dir";
    test::write_bytes(dir / "own", "mine");
    stdfs::create_directory_symlink(outside, dir / "lnk");
    const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const char* name : {"lnk/sub", "lnk/sub/f", "..", ".", "", "/tmp"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(remove_tree_at(folder.get(), name), EINVAL);
        EXPECT_EQ(copy_entry_at(folder.get(), name, folder.get(), "copy"), EINVAL);
        EXPECT_EQ(copy_entry_at(folder.get(), "own", folder.get(), name), EINVAL);
    }
    EXPECT_EQ(test::read_bytes(outside / "sub" / "f"), "precious");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"lnk", "own"}));
    // One entry works, a link removed itself and never followed.
    EXPECT_EQ(copy_entry_at(folder.get(), "own", folder.get(), "copy"), 0);
    EXPECT_EQ(test::read_bytes(dir / "copy"), "mine");
    EXPECT_EQ(remove_tree_at(folder.get(), "lnk"), 0);
    EXPECT_EQ(test::read_bytes(outside / "sub" / "f"), "precious");
}

TEST(FsPaths, LiesInsideTable) {
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"/p/acme/tool", "/p/acme/tool", true},      {"/p/acme/tool/src", "/p/acme/tool", true},
        {"/p/acme/tool/src", "/p/acme/tool/", true}, {"/p/acme/toolbox", "/p/acme/tool", false},
        {"/p/acme", "/p/acme/tool", false},          {"/q/acme/tool", "/p/acme/tool", false},
    };
    for (const auto& [inner, outer, inside] : cases)
        EXPECT_EQ(lies_inside(inner, outer), inside) << inner << " in " << outer;
}

TEST(FsPaths, SafeJoinTable) {
    const stdfs::path root = "/base/root";
    const std::pair<std::string, std::string> good[] = {
        {"a", "/base/root/a"},
        {"a/b/c.txt", "/base/root/a/b/c.txt"},
        {"./a/./b", "/base/root/a/b"},
        {"a/", "/base/root/a"},
        {"...", "/base/root/..."},
        {"..a/b..", "/base/root/..a/b.."},
        {"", "/base/root"},
    };
    for (const auto& [rel, want] : good) EXPECT_EQ(safe_join(root, rel), stdfs::path(want)) << rel;
    const std::string bad[] = {"/etc/passwd", "..", "../x", "a/../../x", "a/..", "a/../b", "//x"};
    for (const auto& rel : bad) EXPECT_THROW(safe_join(root, rel), Error) << rel;
}

TEST(FsTemp, TempDirHonoursTmpdirAndRemovesItsFolder) {
    TempDir outer;
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", outer.path().c_str(), 1);
    EXPECT_EQ(temp_dir(), outer.path());
    stdfs::path made;
    {
        TempDir inner("zuvu-test-");
        made = inner.path();
        EXPECT_EQ(made.parent_path(), outer.path());
        EXPECT_TRUE(made.filename().string().starts_with("zuvu-test-"));
        stdfs::create_directories(made / "deep" / "er");
        atomic_write(made / "deep" / "er" / "f", "x");
    }
    EXPECT_FALSE(stdfs::exists(made));
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(temp_dir(), stdfs::path("/tmp"));
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TEST(FsTemp, ReleasedTempDirStays) {
    stdfs::path kept;
    {
        TempDir dir;
        kept = dir.path();
        dir.release();
    }
    EXPECT_TRUE(stdfs::is_directory(kept));
    stdfs::remove_all(kept);
}

// A temporary folder goes through the descriptor it was made with: whoever
// may write into the temporary directory (a shared scratch folder without
// the sticky bit) may exchange a folder of the user's with it, and that
// folder keeps all it holds, whether exchanged once before the object goes
// or over and over while it goes. What the program made is emptied where
// it then stands.
TEST(FsTemp, ATempDirRemovesTheFolderItMadeNotOnePutAtItsName) {
    ScratchDir scratch;
    const stdfs::path dir = scratch.path();
    stdfs::create_directories(dir / "important" / "below");
    std::ofstream(dir / "important" / "below" / "keep") << "the user's";
    const auto exchange = [&](const std::string& name) {
        return ::renameat2(AT_FDCWD, (dir / "important").c_str(), AT_FDCWD, (dir / name).c_str(), RENAME_EXCHANGE);
    };
    // After a round: the user's folder back at "important", nothing else left.
    const auto restore = [&](const std::string& name) {
        if (stdfs::exists(dir / name / "below" / "keep")) {
            ASSERT_EQ(exchange(name), 0);
        }
        stdfs::remove_all(dir / name);
        ASSERT_EQ(entries(dir), std::vector<std::string>{"important"});
    };
    {
        std::string name;
        {
            TempDir made(dir, "zuvu-zuzi-");
            std::ofstream(made.path() / "work") << "the program's";
            name = made.path().filename().string();
            ASSERT_EQ(exchange(name), 0);
        }
        EXPECT_TRUE(stdfs::exists(dir / name / "below" / "keep"));
        EXPECT_FALSE(stdfs::exists(dir / "important" / "work"));
        restore(name);
    }
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto made = std::make_unique<TempDir>(dir, "zuvu-zuzi-");
        for (int i = 0; i < 50; ++i) std::ofstream(made->path() / ("work" + std::to_string(i))) << "the program's";
        const std::string name = made->path().filename().string();
        std::atomic<bool> swapping{true};
        std::atomic<int> swaps{0};
        std::thread other([&] {
            while (swapping) {
                exchange(name);
                ++swaps;
            }
        });
        while (swaps < 10) std::this_thread::yield();
        made.reset();
        swapping = false;
        other.join();
        ASSERT_TRUE(stdfs::exists(dir / "important" / "below" / "keep") ||
                    stdfs::exists(dir / name / "below" / "keep"));
        restore(name);
    }
}

TEST(FsHome, HomeVariableFirstThenTheUserDatabase) {
    const char* old = std::getenv("HOME");
    const std::string saved = old ? old : "";
    ::setenv("HOME", "/some/home", 1);
    EXPECT_EQ(home_dir(), stdfs::path("/some/home"));
    // Empty counts as unset: the account's entry answers (every test account has one).
    ::setenv("HOME", "", 1);
    const auto from_db = home_dir();
    ::unsetenv("HOME");
    EXPECT_EQ(home_dir(), from_db);
    if (from_db) {
        EXPECT_FALSE(from_db->empty());
    }
    if (old) ::setenv("HOME", saved.c_str(), 1);
}

// The mount table's lines, as a Linux under Windows, a virtual machine's
// shared folder or a FUSE driver show them: each type is judged as keeping
// owners and modes, or showing those chosen at mount for every file.
TEST(MountTable, TypesWithoutOwnersOrModesAreKnownFromTheirLines) {
    const struct {
        std::string type;
        bool keeps;
    } rows[] = {
        {"ext4", true},    {"xfs", true},      {"tmpfs", true},         {"fuse.sshfs", true},  {"vfat", false},
        {"exfat", false},  {"ntfs3", false},   {"cifs", false},         {"9p", false},         {"drvfs", false},
        {"vboxsf", false}, {"fuseblk", false}, {"fuseblk.ntfs", false}, {"fuse.exfat", false}, {"fuse.fusefat", false},
    };
    std::string text;
    for (std::size_t i = 0; i < std::size(rows); ++i)
        text += std::to_string(30 + i) + " 1 0:" + std::to_string(50 + i) + " / /mnt/m" + std::to_string(i) +
                " rw,noatime - " + rows[i].type + " C:\\134 rw,uid=1000\n";
    const auto table = parse_mountinfo(text);
    ASSERT_EQ(table.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].type);
        EXPECT_EQ(table[i].type, rows[i].type);
        EXPECT_EQ(type_keeps_owners_and_modes(table[i].type), rows[i].keeps);
        // Only sshfs numbers each name of a file on its own.
        EXPECT_EQ(type_has_one_inode_per_file(table[i].type), rows[i].type != "fuse.sshfs");
    }
}

// Whose inode numbers and times may stand for a file's bytes: a local file
// system's, never a FUSE driver's, a network's or one without owners.
TEST(MountTable, ChangeFactsAreBelievedOfLocalFileSystemsOnly) {
    const struct {
        std::string_view type;
        bool keeps;
    } rows[] = {
        {"ext4", true},  {"xfs", true},         {"btrfs", true},        {"tmpfs", true},    {"overlay", true},
        {"fuse", false}, {"fuse.sshfs", false}, {"fuse.bindfs", false}, {"fuseblk", false}, {"fuseblk.ntfs", false},
        {"nfs", false},  {"nfs4", false},       {"cifs", false},        {"9p", false},      {"virtiofs", false},
        {"vfat", false}, {"exfat", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(type_keeps_change_facts(row.type), row.keeps);
    }
}

}  // namespace
}  // namespace vorl_duvu::core::fs
