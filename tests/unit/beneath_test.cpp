// The confined writer: every write stays below its root and never goes
// through a link, whichever way paths are resolved.

#include "core/beneath.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.hpp"
#include "support/scratch_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vorl_duvu::core::fs {
namespace {

namespace sfs = std::filesystem;
using test::read_bytes;
using test::ScratchDir;
using test::snapshot;
using test::write_bytes;

std::string fmt_mode(mode_t mode) { return fmt::format("{:04o}", mode); }

const char* name_of(Resolve r) { return r == Resolve::openat2 ? "openat2" : "walk"; }

TEST(BeneathResolve, SaysWhichImplementationRunsHere) {
    const Resolve here = default_resolve();
    std::cout << "[ confined writer ] this machine resolves paths with " << name_of(here) << '\n';
    ::testing::Test::RecordProperty("resolve", name_of(here));
    ScratchDir dir;
    EXPECT_EQ(Root(dir.path()).resolve(), here);
    EXPECT_EQ(Root(dir.path(), Resolve::walk).resolve(), Resolve::walk);
}

TEST(BeneathParts, OnlyRelativePathsOfSafePieces) {
    EXPECT_EQ(beneath_parts("a/b/c.txt"), (std::vector<std::string>{"a", "b", "c.txt"}));
    EXPECT_EQ(beneath_parts(".hidden"), std::vector<std::string>{".hidden"});
    for (const char* bad : {"", "/etc/passwd", "..", "../x", "a/../b", "a/./b", "a//b", "a/", "a\\b"})
        EXPECT_FALSE(beneath_parts(bad).has_value()) << bad;
    EXPECT_FALSE(beneath_parts(std::string("a\0b", 3)).has_value());
}

class BeneathWrite : public ::testing::TestWithParam<Resolve> {};

// Each row prepares the root (with `outside` at hand), writes one path and
// says whether that write must succeed; nothing outside the root may change.
TEST_P(BeneathWrite, StaysInsideAndNeverFollowsALink) {
    struct Row {
        const char* what;
        std::function<void(const sfs::path& root, const sfs::path& outside)> prepare;
        std::string rel;
        bool written;
        std::string error;  // part of the failure's text
    };
    const auto link_to = [](std::string at, bool to_folder) {
        return [at, to_folder](const sfs::path& root, const sfs::path& outside) {
            sfs::create_directories((root / at).parent_path());
            sfs::create_symlink(to_folder ? outside : outside / "victim", root / at);
        };
    };
    const auto nothing = [](const sfs::path&, const sfs::path&) {};
    const std::vector<Row> rows = {
        {"new folders", nothing, "a/b/c.txt", true, ""},
        {"link at depth 0", link_to("l", true), "l/x", false, ""},
        {"link at depth 1", link_to("a/l", true), "a/l/x", false, ""},
        {"link at depth 2", link_to("a/b/l", true), "a/b/l/x/y", false, ""},
        {"link to a file on the way", link_to("a/f", false), "a/f/x", false, ""},
        {"link at the name", link_to("a/f", false), "a/f", true, ""},
        {"folder link at the name", link_to("dl", true), "dl", true, ""},
        {"dot dot", nothing, "../escape", false, "is not a relative path inside"},
        {"dot dot inside", nothing, "a/../../escape", false, "is not a relative path inside"},
        {"absolute", nothing, "/tmp/escape", false, "is not a relative path inside"},
        {"file where a folder goes",
         [](const sfs::path& root, const sfs::path&) { write_bytes(root / "a" / "file", "f"); }, "a/file/x", false,
         "Not a directory"},
        {"folder where the file goes",
         [](const sfs::path& root, const sfs::path&) { sfs::create_directories(root / "a" / "dir" / "x"); }, "a/dir",
         false, "Is a directory"},
        {"FIFO at the name", [](const sfs::path& root, const sfs::path&) { ::mkfifo((root / "fifo").c_str(), 0644); },
         "fifo", true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir scratch;
        const sfs::path root = scratch.path() / "root";
        const sfs::path outside = scratch.path() / "outside";
        sfs::create_directories(root);
        write_bytes(outside / "victim", "precious");
        row.prepare(root, outside);
        const auto before = snapshot(scratch.path(), {"root"});
        const Root confined(root, GetParam());
        if (row.written) {
            confined.write(row.rel, "new");
            EXPECT_EQ(snapshot(root, {}).at(row.rel), "file " + fmt_mode(default_file_mode()) + " new");
        } else {
            try {
                confined.write(row.rel, "new");
                ADD_FAILURE() << "written: " << row.rel;
            } catch (const Error& e) {
                EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(snapshot(scratch.path(), {"root"}), before);
        for (const auto& [rel, entry] : snapshot(root))
            EXPECT_EQ(rel.find(".part"), std::string::npos) << "left behind: " << rel;
    }
}

TEST_P(BeneathWrite, ModesAndTheStreamedSibling) {
    ScratchDir scratch;
    const Root root(scratch.path(), GetParam());
    write_bytes(scratch.path() / "tool", "old", 0700);
    root.write("tool", "new");
    EXPECT_EQ(snapshot(scratch.path()).at("tool"), "file 0700 new");
    root.write("tool", "newer", 0755);
    EXPECT_EQ(snapshot(scratch.path()).at("tool"), "file 0755 newer");

    // A file written by name through the sibling's path lands in the
    // confined folder, and only under its name once committed.
    {
        Root::Sibling sibling(root, "nested/asset.bin");
        EXPECT_EQ(sibling.existing_mode(), std::nullopt);
        write_bytes(sibling.path(), "streamed");
        EXPECT_FALSE(sfs::exists(scratch.path() / "nested" / "asset.bin"));
        sibling.commit(0640);
    }
    EXPECT_EQ(snapshot(scratch.path()).at("nested/asset.bin"), "file 0640 streamed");
    {
        Root::Sibling dropped(root, "nested/asset.bin");
        EXPECT_EQ(dropped.existing_mode(), 0640u);
    }
    EXPECT_EQ(snapshot(scratch.path()).size(), 3u);  // tool, nested, nested/asset.bin: no sibling left

    // A sibling named by the caller: whatever a crash or someone else left
    // there is replaced, never written through, and it does not stay.
    const ScratchDir outside;
    write_bytes(outside.path() / "victim", "precious");
    sfs::create_symlink(outside.path() / "victim", scratch.path() / "tool.new");
    root.write("tool", "named", std::nullopt, "tool.new");
    EXPECT_EQ(snapshot(scratch.path()).at("tool"), "file 0755 named");
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(scratch.path() / "tool.new")));
    EXPECT_EQ(read_bytes(outside.path() / "victim"), "precious");
    EXPECT_THROW(root.write("tool", "x", std::nullopt, "../tool.new"), Error);
}

// Unpacked entries move in: files replace what stands at their name (a link
// too, never followed), folders merge into real folders, and a link where a
// folder goes refuses that entry.
TEST_P(BeneathWrite, MergeMovesEntriesInWithoutFollowingLinks) {
    ScratchDir scratch;
    const sfs::path staging = scratch.path() / "staging";
    const sfs::path dir = scratch.path() / "dir";
    const sfs::path outside = scratch.path() / "outside";
    write_bytes(outside / "victim", "precious");
    write_bytes(staging / "run.sh", "#!/bin/sh\n", 0755);
    write_bytes(staging / "keep" / "new.md", "N");
    write_bytes(staging / "fresh" / "a.md", "A");
    write_bytes(staging / "docs" / "pwned.txt", "P");
    write_bytes(staging / "file-link", "mine");
    write_bytes(dir / "keep" / "old.md", "O");
    sfs::create_directory_symlink(outside, dir / "docs");
    sfs::create_symlink(outside / "victim", dir / "file-link");
    const auto before = snapshot(scratch.path(), {"staging", "dir"});

    const Root root(dir, GetParam());
    const Fd from(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(root.merge(from.get()), "docs");
    const auto after = snapshot(dir);
    EXPECT_EQ(after.at("run.sh"), "file 0755 #!/bin/sh\n");
    EXPECT_EQ(after.at("keep/old.md"), "file 0644 O");
    EXPECT_EQ(after.at("keep/new.md"), "file 0644 N");
    EXPECT_EQ(after.at("fresh/a.md"), "file 0644 A");
    EXPECT_EQ(after.at("file-link"), "file 0644 mine");
    EXPECT_EQ(after.at("docs"), "link -> " + outside.string());
    EXPECT_EQ(snapshot(scratch.path(), {"staging", "dir"}), before);
}

TEST_P(BeneathWrite, ReadsOnlyRegularFilesInside) {
    ScratchDir scratch;
    write_bytes(scratch.path() / "outside" / "victim", "precious");
    write_bytes(scratch.path() / "root" / "a" / "f", "F");
    sfs::create_symlink(scratch.path() / "outside" / "victim", scratch.path() / "root" / "a" / "l");
    sfs::create_directory_symlink(scratch.path() / "outside", scratch.path() / "root" / "d");
    const Root root(scratch.path() / "root", GetParam());
    const std::vector<std::string> file{"a", "f"}, link{"a", "l"}, through{"d", "victim"}, folder{"a"};
    const Fd ok(root.open_file(file));
    EXPECT_GE(ok.get(), 0);
    for (const auto* parts : {&link, &through, &folder}) EXPECT_EQ(root.open_file(*parts), -1);
    EXPECT_EQ(root.open_folder(std::vector<std::string>{"d"}, false), -1);
}

INSTANTIATE_TEST_SUITE_P(BothImplementations, BeneathWrite, ::testing::Values(Resolve::openat2, Resolve::walk),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace vorl_duvu::core::fs
