#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/temporary.hpp"
#include "support/mounts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vorl_duvu::core::fs {
namespace {

using test::Mount;

mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A folder holding what a copy must keep: a file's bits, a link as a link,
// an empty folder and a read-only folder with a file inside.
void make_tree(const stdfs::path& at) {
    stdfs::create_directories(at / "empty");
    stdfs::create_directories(at / "ro");
    write_file(at / "run.sh", "#!/bin/sh\n");
    ::chmod((at / "run.sh").c_str(), 0750);
    write_file(at / "ro" / "data.bin", std::string("\0\1\2", 3));
    ::chmod((at / "ro").c_str(), 0555);
    stdfs::create_symlink("run.sh", at / "link");
}

void expect_tree(const stdfs::path& at) {
    EXPECT_EQ(names_in(at), (std::vector<std::string>{"empty", "link", "ro", "run.sh"}));
    EXPECT_EQ(read_file(at / "run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(at / "run.sh"), 0750u);
    EXPECT_EQ(read_file(at / "ro" / "data.bin"), std::string("\0\1\2", 3));
    EXPECT_EQ(mode_of(at / "ro"), 0555u);
    EXPECT_TRUE(stdfs::is_symlink(at / "link"));
    EXPECT_EQ(stdfs::read_symlink(at / "link"), "run.sh");
    EXPECT_TRUE(stdfs::is_empty(at / "empty"));
}

// Where the source lies: beside the target, or on another file system.
struct MoveCase {
    const char* name;
    bool other_fs;
};

class FsMoveEntry : public ::testing::TestWithParam<MoveCase> {
protected:
    void SetUp() override {
        if (GetParam().other_fs) {
            volume_ = Mount::tmpfs(tmp_.path() / "volume");
            if (!volume_) GTEST_SKIP() << "no second file system to move across: " << Mount::why_not();
            from_dir_ = volume_->path();
        } else {
            from_dir_ = tmp_.path() / "here";
            stdfs::create_directories(from_dir_);
        }
        to_dir_ = tmp_.path() / "target";
        stdfs::create_directories(to_dir_);
    }
    void TearDown() override {
        // Read-only folders must be writable again for the clean-up.
        for (const auto& dir : {from_dir_, to_dir_}) {
            std::error_code ec;
            for (const auto& e : stdfs::recursive_directory_iterator(dir, ec))
                if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), 0755);
        }
    }

    TempDir tmp_;
    std::unique_ptr<Mount> volume_;
    stdfs::path from_dir_, to_dir_;
};

TEST_P(FsMoveEntry, MovesAFolderWholeKeepingModesAndLinks) {
    make_tree(from_dir_ / "mod");
    move_entry(from_dir_ / "mod", to_dir_ / "mod");
    expect_tree(to_dir_ / "mod");
    EXPECT_FALSE(stdfs::exists(from_dir_ / "mod"));
    EXPECT_EQ(names_in(to_dir_), std::vector<std::string>{"mod"});
}

TEST_P(FsMoveEntry, MovesFilesAndLinksOverWhatStandsThere) {
    write_file(from_dir_ / "tool", "new");
    ::chmod((from_dir_ / "tool").c_str(), 0700);
    write_file(to_dir_ / "tool", "old");
    move_entry(from_dir_ / "tool", to_dir_ / "tool");
    EXPECT_EQ(read_file(to_dir_ / "tool"), "new");
    EXPECT_EQ(mode_of(to_dir_ / "tool"), 0700u);

    // A dangling link moves as a link.
    stdfs::create_symlink("/nowhere/at/all", from_dir_ / "dangling");
    move_entry(from_dir_ / "dangling", to_dir_ / "dangling");
    EXPECT_EQ(stdfs::read_symlink(to_dir_ / "dangling"), "/nowhere/at/all");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(from_dir_ / "dangling")));
    EXPECT_EQ(names_in(to_dir_), (std::vector<std::string>{"dangling", "tool"}));
}

TEST_P(FsMoveEntry, RefusalLeavesTheSourceAndNoTemporary) {
    // A folder holding a FIFO cannot be copied; a full folder at the target
    // cannot be replaced. Either way the source stays whole.
    make_tree(from_dir_ / "piped");
    ASSERT_EQ(::mkfifo((from_dir_ / "piped" / "pipe").c_str(), 0600), 0);
    make_tree(from_dir_ / "mod");
    stdfs::create_directories(to_dir_ / "mod");
    write_file(to_dir_ / "mod" / "keep", "k");

    struct Row {
        const char* name;
        bool across_only;
    };
    for (const Row row : {Row{"piped", true}, Row{"mod", false}}) {
        SCOPED_TRACE(row.name);
        const auto from = from_dir_ / row.name;
        try {
            move_entry(from, to_dir_ / row.name);
            EXPECT_TRUE(row.across_only && !GetParam().other_fs) << "moved";
            continue;
        } catch (const Error& e) {
            EXPECT_EQ(e.chain().front(), "moving " + from.string());
        }
        EXPECT_TRUE(stdfs::exists(from / "run.sh"));
    }
    EXPECT_EQ(read_file(to_dir_ / "mod" / "keep"), "k");
    for (const auto& name : names_in(to_dir_)) EXPECT_FALSE(name.starts_with(".zuvu-zuzi-")) << name;
}

// Taking only a free name: anything standing at the target (an empty
// folder a plain rename would replace, a file, a dangling link) stays, and
// so does the source, with no temporary left; a free name is taken.
TEST_P(FsMoveEntry, OverNothingTakesOnlyAFreeName) {
    make_tree(from_dir_ / "mod");
    stdfs::create_directories(to_dir_ / "empty");
    write_file(to_dir_ / "file", "theirs");
    stdfs::create_symlink("/nowhere/at/all", to_dir_ / "dangling");
    for (const char* taken : {"empty", "file", "dangling"}) {
        SCOPED_TRACE(taken);
        EXPECT_THROW(move_entry(from_dir_ / "mod", to_dir_ / taken, Over::nothing), Error);
        EXPECT_TRUE(stdfs::exists(from_dir_ / "mod" / "run.sh"));
    }
    EXPECT_TRUE(stdfs::is_empty(to_dir_ / "empty"));
    EXPECT_EQ(read_file(to_dir_ / "file"), "theirs");
    EXPECT_EQ(stdfs::read_symlink(to_dir_ / "dangling"), "/nowhere/at/all");
    EXPECT_EQ(names_in(to_dir_), (std::vector<std::string>{"dangling", "empty", "file"}));

    move_entry(from_dir_ / "mod", to_dir_ / "mod", Over::nothing);
    expect_tree(to_dir_ / "mod");
    EXPECT_FALSE(stdfs::exists(from_dir_ / "mod"));
}

INSTANTIATE_TEST_SUITE_P(Places, FsMoveEntry,
                         ::testing::Values(MoveCase{"SameFileSystem", false}, MoveCase{"OtherFileSystem", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A move across file systems removes its source only while the source's
// name still holds what was copied: whoever may write beside it (a shared
// temporary folder without the sticky bit) may exchange a file or folder
// of the user's into that name, over and over while the move runs, and the
// user's copy always survives (it stays, or is what was moved).
TEST(FsMoveEntryAcross, WhatIsExchangedIntoTheSourceNameIsNeverLost) {
    TempDir tmp;
    const auto volume = Mount::tmpfs(tmp.path() / "volume");
    if (!volume) GTEST_SKIP() << "no second file system to move across: " << Mount::why_not();
    const stdfs::path from = volume->path();
    const stdfs::path to = tmp.path() / "target";
    stdfs::create_directories(to);
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "a folder" : "a file");
        // The user's, wherever it now stands: its file holds "the user's".
        const auto users_copies = [&] {
            int found = 0;
            for (const auto& at : {from / "important", from / "src", to / "moved"}) {
                const stdfs::path file = folder ? at / "keep" : at;
                if (stdfs::is_regular_file(file) && read_file(file) == "the user's") ++found;
            }
            return found;
        };
        for (int round = 0; round < 30; ++round) {
            SCOPED_TRACE(round);
            if (folder) {
                stdfs::create_directories(from / "src");
                for (int i = 0; i < 100; ++i) write_file(from / "src" / std::to_string(i), "the program's");
                stdfs::create_directories(from / "important");
                write_file(from / "important" / "keep", "the user's");
            } else {
                write_file(from / "src", std::string(1 << 20, 'p'));
                write_file(from / "important", "the user's");
            }
            std::atomic<bool> swapping{true};
            std::atomic<int> swaps{0};
            std::thread other([&] {
                while (swapping) {
                    ::renameat2(AT_FDCWD, (from / "src").c_str(), AT_FDCWD, (from / "important").c_str(),
                                RENAME_EXCHANGE);
                    ++swaps;
                }
            });
            while (swaps < 10) std::this_thread::yield();
            try {
                move_entry(from / "src", to / "moved");
            } catch (const Error&) {
                // The source's name held something else when its turn came.
            }
            swapping = false;
            other.join();
            ASSERT_GE(users_copies(), 1);
            for (const auto& at : {from / "important", from / "src", to / "moved"}) stdfs::remove_all(at);
        }
    }
}

// A copy across file systems is on disk before its source goes: each file
// and folder it made is flushed, then the folder that takes it, and only
// then is anything of the source removed. Watched with strace on the move
// of the test above.
TEST(FsMoveEntrySync, CopyIsOnDiskBeforeTheSourceGoes) {
    std::optional<stdfs::path> strace;
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (::access((stdfs::path(dir) / "strace").c_str(), X_OK) == 0) strace = stdfs::path(dir) / "strace";
    if (!strace) GTEST_SKIP() << "strace is not installed: the flushes cannot be watched";
    TempDir tmp;
    const stdfs::path self = stdfs::read_symlink("/proc/self/exe");
    // A leak check cannot run under ptrace.
    const std::string command =
        "ASAN_OPTIONS=detect_leaks=0 " + strace->string() + " -f -y -qq -e trace=fsync,unlink,unlinkat,rmdir -o " +
        (tmp.path() / "log").string() + " " + self.string() +
        " --gtest_filter=Places/FsMoveEntry.MovesAFolderWholeKeepingModesAndLinks/OtherFileSystem > " +
        (tmp.path() / "out").string() + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(tmp.path() / "out");
    if (read_file(tmp.path() / "out").find("[  SKIPPED ]") != std::string::npos)
        GTEST_SKIP() << "no second file system to move across";

    std::vector<std::string> lines;
    std::istringstream in(read_file(tmp.path() / "log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const auto first_removal = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("fsync(") == std::string::npos && l.find("/volume/mod") != std::string::npos;
    });
    ASSERT_NE(first_removal, lines.end()) << "the source was never removed";
    for (const std::string suffix : {".part/tree/run.sh>", ".part/tree/ro/data.bin>", ".part/tree/ro>",
                                     ".part/tree/empty>", ".part/tree>", "/target>"}) {
        SCOPED_TRACE(suffix);
        EXPECT_TRUE(std::any_of(lines.begin(), first_removal, [&](const std::string& l) {
            return l.find("fsync(") != std::string::npos && l.find(suffix + ")") != std::string::npos &&
                   l.find("= 0") != std::string::npos;
        }));
    }
}

TEST(FsMoveEntryOverlay, RenamesAFolderOfTheLowerLayer) {
    // overlayfs answers EXDEV when a folder that only exists in its lower
    // layer is renamed; the move copies it up instead.
    TempDir tmp;
    make_tree(tmp.path() / "lower" / "mod");
    const auto merged = Mount::overlay(tmp.path() / "lower", tmp.path() / "merged");
    if (!merged) {
        ::chmod((tmp.path() / "lower" / "mod" / "ro").c_str(), 0755);
        GTEST_SKIP() << "no overlay to move in: " << Mount::why_not();
    }
    move_entry(merged->path() / "mod", merged->path() / "mod.old");
    expect_tree(merged->path() / "mod.old");
    EXPECT_FALSE(stdfs::exists(merged->path() / "mod"));
    EXPECT_EQ(names_in(merged->path()), std::vector<std::string>{"mod.old"});
    ::chmod((merged->path() / "mod.old" / "ro").c_str(), 0755);
    ::chmod((tmp.path() / "lower" / "mod" / "ro").c_str(), 0755);
}

// With its layers on two file systems and told not to map their inode
// numbers into one space (xino=off), overlayfs gives a lower file with two
// names that a rename copies up the upper copy's number, and a folder a
// number made up for as long as the kernel keeps it in memory: what lands
// is still what was moved, and the move succeeds.
TEST(FsMoveEntryOverlay, WhatARenameRenumbersLandsAsWhatWasMoved) {
    TempDir tmp;
    const auto lower = Mount::tmpfs(tmp.path() / "lower");
    if (!lower) GTEST_SKIP() << "no lower layer of its own: " << Mount::why_not();
    write_file(lower->path() / "tool", "the tool");
    ASSERT_EQ(::link((lower->path() / "tool").c_str(), (lower->path() / "tool.alias").c_str()), 0);
    make_tree(lower->path() / "mod");
    const auto merged = Mount::overlay(lower->path(), tmp.path() / "merged", "xino=off,redirect_dir=on");
    if (!merged) GTEST_SKIP() << "no overlay to move in: " << Mount::why_not();
    struct stat before {};
    ASSERT_EQ(::lstat((merged->path() / "tool").c_str(), &before), 0);

    move_entry(merged->path() / "tool", merged->path() / "tool.moved");
    EXPECT_EQ(read_file(merged->path() / "tool.moved"), "the tool");
    EXPECT_FALSE(exists_no_follow(merged->path() / "tool"));
    struct stat after {};
    ASSERT_EQ(::lstat((merged->path() / "tool.moved").c_str(), &after), 0);
    // The case itself: the rename gave the file another identity.
    EXPECT_FALSE(before.st_dev == after.st_dev && before.st_ino == after.st_ino);

    move_entry(merged->path() / "mod", merged->path() / "mod.moved");
    expect_tree(merged->path() / "mod.moved");
    EXPECT_FALSE(exists_no_follow(merged->path() / "mod"));
    ::chmod((merged->path() / "mod.moved" / "ro").c_str(), 0755);
}

TEST(FsNewFileMode, OnlyARealRefusalIsAFailure) {
    TempDir tmp;
    Fd file(::open((tmp.path() / "f").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0);
    EXPECT_EQ(set_new_file_mode(file.get(), 0640), 0);
    EXPECT_EQ(mode_of(tmp.path() / "f"), 0640u);
    // A descriptor that is no file at all still fails.
    EXPECT_EQ(set_new_file_mode(-1, 0640), EBADF);
}

}  // namespace
}  // namespace vorl_duvu::core::fs
