// The one walk of a tree: the order it meets entries in, what it never
// follows, and where its bounds end it (the same for every caller).

#include "core/tree_walk.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/scratch_dir.hpp"

namespace vorl_duvu::core::fs {
namespace {

namespace stdfs = std::filesystem;
using test::write_bytes;

// Notes each entry as "path:type" and walks below every folder.
struct Noter : TreeVisitor {
    std::vector<std::string> met;
    std::vector<std::string> left;
    int entry(const TreeEntry& entry, Fd& below) override {
        met.push_back(entry.path + ":" + std::to_string(entry.type));
        if (entry.type == DT_DIR)
            below = Fd(::openat(entry.folder, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return 0;
    }
    int leave(const TreeEntry& entry, Fd folder) override {
        EXPECT_TRUE(folder.valid());
        left.push_back(entry.path);
        return 0;
    }
};

Fd open_folder(const stdfs::path& path) { return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

TEST(TreeWalk, SortedDepthFirstAndNothingFollowed) {
    test::ScratchDir dir("walk-");
    write_bytes(dir.path() / "b", "b");
    write_bytes(dir.path() / "a", "a");
    write_bytes(dir.path() / "c" / "z", "z");
    write_bytes(dir.path() / "c" / "y", "y");
    stdfs::create_directories(dir.path() / "c" / "e");
    // A link to a folder is met as a link, never walked through.
    stdfs::create_directory_symlink(dir.path() / "c", dir.path() / "l");
    const Fd top = open_folder(dir.path());
    Noter noter;
    EXPECT_EQ(walk_tree(top.get(), noter).err, 0);
    const auto t = [](const char* path, int type) { return std::string(path) + ":" + std::to_string(type); };
    EXPECT_EQ(noter.met, (std::vector<std::string>{t("a", DT_REG), t("b", DT_REG), t("c", DT_DIR), t("c/e", DT_DIR),
                                                   t("c/y", DT_REG), t("c/z", DT_REG), t("l", DT_LNK)}));
    EXPECT_EQ(noter.left, (std::vector<std::string>{"c/e", "c"}));
}

// Names are met in the byte order of all their bytes, wherever they first
// differ: past the eighth, at the end of the shorter, in a byte above ASCII.
TEST(TreeWalk, NamesInByteOrderWhereverTheyDiffer) {
    test::ScratchDir dir("walk-");
    const std::vector<std::string> names = {"abcdefgh2", "abcdefgh10", "abcdefgh", "abcdefg", "abcdefgh\xc3\xa9",
                                            "ab",        "ab1",        "B",        "a",       "\xc3\xa9",
                                            "z",         "abcdefgi",   "abcdefgh-"};
    for (const auto& name : names) write_bytes(dir.path() / name, name);
    const Fd top = open_folder(dir.path());
    Noter noter;
    EXPECT_EQ(walk_tree(top.get(), noter).err, 0);
    auto sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected;
    for (const auto& name : sorted) expected.push_back(name + ":" + std::to_string(DT_REG));
    EXPECT_EQ(noter.met, expected);
}

// A visitor's errno ends the walk where it was met; nothing after it is met.
TEST(TreeWalk, VisitorEndsIt) {
    test::ScratchDir dir("walk-");
    for (const char* name : {"a", "b", "c"}) write_bytes(dir.path() / name, name);
    struct Stopper : TreeVisitor {
        std::vector<std::string> met;
        int entry(const TreeEntry& entry, Fd&) override {
            met.push_back(entry.path);
            return entry.path == "b" ? ECANCELED : 0;
        }
    } stopper;
    const Fd top = open_folder(dir.path());
    const auto end = walk_tree(top.get(), stopper);
    EXPECT_EQ(end.err, ECANCELED);
    EXPECT_EQ(end.path, "b");
    EXPECT_EQ(stopper.met, (std::vector<std::string>{"a", "b"}));
}

// One behaviour at either bound, for every caller: the walk ends with a
// failure and meets nothing past the bound.
TEST(TreeWalk, BoundsEndIt) {
    struct Row {
        int levels;  // folders nested below the top
        int err;
    };
    for (const Row row : {Row{kMaxTreeDepth, 0}, Row{kMaxTreeDepth + 1, ELOOP}}) {
        test::ScratchDir dir("walk-");
        Fd at = open_folder(dir.path());
        std::string deepest;
        for (int level = 0; level < row.levels; ++level) {
            ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0);
            at = Fd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            deepest += deepest.empty() ? "d" : "/d";
        }
        const Fd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(file.valid());
        const Fd top = open_folder(dir.path());
        Noter noter;
        const auto end = walk_tree(top.get(), noter);
        EXPECT_EQ(end.err, row.err) << row.levels;
        if (row.err == 0) {
            EXPECT_EQ(noter.met.back(), deepest + "/f:" + std::to_string(DT_REG));
        } else {
            EXPECT_EQ(end.path, deepest);
            EXPECT_EQ(noter.met.back(), deepest + ":" + std::to_string(DT_DIR));
            EXPECT_TRUE(noter.left.empty());
        }
    }
    // More entries than the bound, all in one folder: nothing is met.
    test::ScratchDir dir("walk-");
    const Fd top = open_folder(dir.path());
    for (std::size_t i = 0; i <= kMaxTreeEntries; ++i) {
        const int fd = ::openat(top.get(), std::to_string(i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    Noter noter;
    EXPECT_EQ(walk_tree(top.get(), noter).err, E2BIG);
    EXPECT_TRUE(noter.met.empty());
}

}  // namespace
}  // namespace vorl_duvu::core::fs
