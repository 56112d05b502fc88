// The confined writer: every write stays below its root and never goes
// through a link, whichever way paths are resolved.

#include "core/beneath.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/error.hpp"
#include "core/integrity.hpp"
#include "support/mounts.hpp"
#include "support/scratch_dir.hpp"
#include "support/tracing.hpp"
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

std::vector<std::string> pieces_of(const std::optional<RelPath>& path) {
    if (!path) return {};
    return {path->pieces().begin(), path->pieces().end()};
}

// A path reaches the writer only as a RelPath, and only `parse` and `child`
// make one with pieces: no "..", absolute, empty or slash-holding piece gets
// through either door.
TEST(BeneathParts, OnlyRelativePathsOfSafePieces) {
    EXPECT_EQ(pieces_of(RelPath::parse("a/b/c.txt")), (std::vector<std::string>{"a", "b", "c.txt"}));
    EXPECT_EQ(pieces_of(RelPath::parse(".hidden")), std::vector<std::string>{".hidden"});
    for (const char* bad : {"", "/etc/passwd", "..", "../x", "a/../b", "a/./b", "a//b", "a/", "a\\b"})
        EXPECT_FALSE(RelPath::parse(bad).has_value()) << bad;
    EXPECT_FALSE(RelPath::parse(std::string("a\0b", 3)).has_value());

    const auto a = *RelPath::parse("a");
    for (const char* bad : {"..", ".", "", "b/c", "/x", "b\\c"}) EXPECT_FALSE(a.child(bad).has_value()) << bad;
    EXPECT_EQ(a.child("b")->str(), "a/b");
    EXPECT_EQ(a.child("b")->parent(), a);
    EXPECT_TRUE(a.parent().is_root());
    EXPECT_THROW(RelPath::checked("../x", "/r"), Error);
}

std::vector<RelPath> rel_paths(const std::vector<std::string>& paths) {
    std::vector<RelPath> out;
    for (const auto& path : paths) out.push_back(*RelPath::parse(path));
    return out;
}

std::vector<std::vector<std::string>> paths_of(const std::vector<Collision>& found) {
    std::vector<std::vector<std::string>> out;
    for (const auto& collision : found) out.push_back(collision.paths);
    return out;
}

// Collisions with a stand-in for the file system: `files` says which file
// each path reaches (a path it lacks reaches nothing). Only paths equal but
// for case are asked about; of those, the ones that reach one file collide,
// in the order written, the last one written last.
TEST(BeneathCollisions, OnlyPathsEqualButForCaseAreAskedAndSameFilesCollide) {
    using Groups = std::vector<std::vector<std::string>>;
    struct Row {
        const char* what;
        std::vector<std::string> written;
        std::map<std::string, int> files;
        Groups collided;
        std::vector<std::string> asked;
    };
    const std::vector<Row> rows = {
        {"distinct names: nothing asked", {"README.md", "src/a.c", "src/b.c"}, {}, {}, {}},
        {"one file under both names",
         {"README.md", "src/a.c", "readme.md"},
         {{"README.md", 1}, {"readme.md", 1}},
         {{"README.md", "readme.md"}},
         {"README.md", "readme.md"}},
        {"two files: a file system that tells case apart",
         {"Tool", "tool"},
         {{"Tool", 1}, {"tool", 2}},
         {},
         {"Tool", "tool"}},
        {"a path written again counts where it came last",
         {"a.txt", "A.TXT", "a.txt"},
         {{"a.txt", 1}, {"A.TXT", 1}},
         {{"A.TXT", "a.txt"}},
         {"A.TXT", "a.txt"}},
        {"folders that differ in case",
         {"Docs/x.md", "docs/x.md", "docs/y.md"},
         {{"Docs/x.md", 1}, {"docs/x.md", 1}},
         {{"Docs/x.md", "docs/x.md"}},
         {"Docs/x.md", "docs/x.md"}},
        {"three names, two of them one file",
         {"make", "Make", "MAKE"},
         {{"make", 1}, {"Make", 2}, {"MAKE", 1}},
         {{"make", "MAKE"}},
         {"make", "Make", "MAKE"}},
        {"a path that reaches nothing", {"x", "X"}, {{"X", 1}}, {}, {"x", "X"}},
        {"groups in the order of their first write",
         {"b", "a", "B", "A"},
         {{"a", 1}, {"A", 1}, {"b", 2}, {"B", 2}},
         {{"b", "B"}, {"a", "A"}},
         {"a", "A", "b", "B"}},
        {"letters beyond ASCII",
         {"\xc3\x84rger.txt", "\xc3\xa4rger.txt"},
         {{"\xc3\x84rger.txt", 1}, {"\xc3\xa4rger.txt", 1}},
         {{"\xc3\x84rger.txt", "\xc3\xa4rger.txt"}},
         {"\xc3\x84rger.txt", "\xc3\xa4rger.txt"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> asked;
        const auto found = collisions(rel_paths(row.written), [&](const RelPath& path) -> std::optional<FileId> {
            asked.push_back(path.str());
            const auto it = row.files.find(path.str());
            if (it == row.files.end()) return std::nullopt;
            return FileId{1, static_cast<ino_t>(it->second)};
        });
        EXPECT_EQ(paths_of(found), row.collided);
        std::sort(asked.begin(), asked.end());
        auto want = row.asked;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(asked, want);
    }
}

// Where the file system numbers each looked-up name on its own (FUSE), two
// names of one file have two ids: the folder's listing tells, as a name
// written but not listed byte for byte became the listed one it folds to.
TEST(BeneathCollisions, ANameTheFolderListsOtherwiseBecameThatName) {
    using Groups = std::vector<std::vector<std::string>>;
    struct Row {
        const char* what;
        std::vector<std::string> written;
        std::map<std::string, std::vector<std::string>> listed;  // by folder ("" the root)
        Groups collided;
    };
    const std::vector<Row> rows = {
        {"one file, the first name kept",
         {"README.md", "readme.md"},
         {{"", {"README.md"}}},
         {{"README.md", "readme.md"}}},
        {"two files that tell case apart", {"Tool", "tool"}, {{"", {"Tool", "tool"}}}, {}},
        {"in folders that became one",
         {"Docs/x.md", "docs/x.md"},
         {{"", {"Docs"}}, {"Docs", {"x.md"}}},
         {{"Docs/x.md", "docs/x.md"}}},
        {"a folder that cannot be listed asks the ids alone", {"A", "a"}, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ino_t next = 1;
        const auto found = collisions(
            rel_paths(row.written),
            [&](const RelPath&) -> std::optional<FileId> {
                return FileId{1, next++};
            },
            [&](const RelPath& folder) -> std::optional<std::vector<std::string>> {
                const auto it = row.listed.find(folder.str());
                if (it == row.listed.end()) return std::nullopt;
                return it->second;
            });
        EXPECT_EQ(paths_of(found), row.collided);
    }
}

class BeneathWrite : public ::testing::TestWithParam<Resolve> {};

// The root asks the file system from inside itself and never through a
// link: two names of one file (a hard link stands in for a file system that
// ignores case) collide, two files do not, and a link to the other name is
// a file of its own.
TEST_P(BeneathWrite, CollisionsAreAskedOfTheFileSystemBelowTheRoot) {
    ScratchDir dir;
    write_bytes(dir.path() / "README.md", "one");
    sfs::create_hard_link(dir.path() / "README.md", dir.path() / "readme.md");
    write_bytes(dir.path() / "Tool", "A");
    write_bytes(dir.path() / "tool", "B");
    sfs::create_symlink("Docs", dir.path() / "docs");
    write_bytes(dir.path() / "Docs" / "x", "X");
    const Root root(dir.path(), GetParam());
    const auto found = root.collisions(
        rel_paths({"README.md", "Tool", "readme.md", "tool", "Docs/x", "docs/x", "missing", "MISSING"}));
    EXPECT_EQ(paths_of(found), (std::vector<std::vector<std::string>>{{"README.md", "readme.md"}}));
    EXPECT_EQ(root.identify(*RelPath::parse("README.md")), root.identify(*RelPath::parse("readme.md")));
    EXPECT_NE(root.identify(*RelPath::parse("docs")), root.identify(*RelPath::parse("Docs")));
    EXPECT_FALSE(root.identify(*RelPath::parse("docs/x")).has_value());
    EXPECT_TRUE(root.identify(RelPath()).has_value());
}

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
    // A free name takes the mode given as a taken one does.
    root.write("fresh", "made", 0750);
    EXPECT_EQ(snapshot(scratch.path()).at("fresh"), "file 0750 made");
    ASSERT_EQ(::unlink((scratch.path() / "fresh").c_str()), 0);

    // A file written by name through the sibling's path lands in the
    // confined folder, and only under its name once committed.
    {
        Sibling sibling(root, RelPath::checked("nested/asset.bin", scratch.path()));
        EXPECT_EQ(sibling.existing_mode(), std::nullopt);
        write_bytes(sibling.path(), "streamed");
        EXPECT_FALSE(sfs::exists(scratch.path() / "nested" / "asset.bin"));
        sibling.commit(0640);
    }
    EXPECT_EQ(snapshot(scratch.path()).at("nested/asset.bin"), "file 0640 streamed");
    {
        Sibling dropped(root, RelPath::checked("nested/asset.bin", scratch.path()));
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

// A write decided on because nothing stood at the name takes only a free
// name: whatever was put there meanwhile (a file, a link, a folder, a FIFO)
// stays as it is, and no temporary is left beside it.
TEST_P(BeneathWrite, AWriteOverNothingTakesOnlyAFreeName) {
    ScratchDir scratch;
    const Root root(scratch.path(), GetParam());
    const ScratchDir outside;
    write_bytes(outside.path() / "victim", "precious");
    write_bytes(scratch.path() / "file", "theirs", 0600);
    sfs::create_symlink(outside.path() / "victim", scratch.path() / "link");
    sfs::create_symlink(outside.path() / "nowhere", scratch.path() / "dangling");
    sfs::create_directory(scratch.path() / "folder");
    ASSERT_EQ(::mkfifo((scratch.path() / "fifo").c_str(), 0644), 0);
    const auto before = snapshot(scratch.path());
    write_bytes(scratch.path() / "source", "streamed");
    const Fd source(::open((scratch.path() / "source").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(source.valid());
    for (const char* name : {"file", "link", "dangling", "folder", "fifo"}) {
        SCOPED_TRACE(name);
        const auto rel = RelPath::checked(name, scratch.path());
        EXPECT_EQ(root.try_write(rel, "ours", std::nullopt, {}, Over::nothing), EEXIST);
        EXPECT_EQ(root.try_write_from(rel, source.get(), 0644, "named.new", Over::nothing), EEXIST);
        {
            Sibling sibling(root, rel);
            write_bytes(sibling.path(), "ours");
            EXPECT_THROW(sibling.commit(0644, Over::nothing), Error);
        }
    }
    auto after = snapshot(scratch.path());
    after.erase("source");
    EXPECT_EQ(after, before);
    EXPECT_EQ(read_bytes(outside.path() / "victim"), "precious");

    // A free name, its folder made on the way, is taken as by any write.
    EXPECT_EQ(root.try_write(RelPath::checked("new/one", scratch.path()), "ours", std::nullopt, {}, Over::nothing), 0);
    EXPECT_EQ(root.try_write_from(RelPath::checked("two", scratch.path()), source.get(), 0640, {}, Over::nothing), 0);
    {
        Sibling sibling(root, RelPath::checked("three", scratch.path()));
        write_bytes(sibling.path(), "ours");
        sibling.commit(0644, Over::nothing);
    }
    after = snapshot(scratch.path());
    EXPECT_EQ(after.at("new/one"), "file " + fmt_mode(default_file_mode()) + " ours");
    EXPECT_EQ(after.at("two"), "file 0640 streamed");
    EXPECT_EQ(after.at("three"), "file 0644 ours");
    EXPECT_EQ(after.size(), before.size() + 5);  // source, new, new/one, two, three
}

// A copy of judged bytes is published only when it holds them: a source
// whose bytes changed after the judgement (same size or not, grown without
// end) leaves nothing at the name, nor any temporary beside it.
TEST_P(BeneathWrite, ACopyOfJudgedBytesPublishesOnlyThoseBytes) {
    ScratchDir scratch;
    sfs::create_directories(scratch.path() / "to");
    const Root root(scratch.path() / "to", GetParam());
    const auto source = scratch.path() / "source";
    write_bytes(source, "judged");
    const Judged judged{6, integrity::sha256_sum("judged")};
    // In place: the descriptor held reads what the writer wrote.
    const auto rewrite = [&](const std::string& bytes) {
        std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
    };
    struct Row {
        const char* name;
        std::function<void()> change;
        int result;
    };
    const std::vector<Row> rows = {
        {"unchanged", [] {}, 0},
        {"other bytes of the same size", [&] { rewrite("theirs"); }, ESTALE},
        {"fewer bytes", [&] { rewrite("judge"); }, ESTALE},
        {"more bytes", [&] { rewrite("judged and more"); }, ESTALE},
        {"a sparse 16 GiB", [&] { ASSERT_EQ(::truncate(source.c_str(), off_t{16} << 30), 0); }, ESTALE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rewrite("judged");
        const Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        row.change();
        const auto rel = RelPath::checked(row.name, root.path());
        EXPECT_EQ(root.try_write_from(rel, in.get(), 0644, {}, Over::anything, &judged), row.result);
        if (row.result == 0) {
            EXPECT_EQ(read_bytes(root.path() / row.name), "judged");
        }
    }
    auto names = snapshot(root.path());
    EXPECT_EQ(names.size(), 1u) << "only the unchanged copy is there";
    EXPECT_THROW(
        root.write_from(RelPath::checked("thrown", root.path()), Fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC)).get(),
                        0644, {}, Over::anything, &judged),
        Error);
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
    const auto merged = root.merge(from);
    EXPECT_EQ(merged.refused, std::vector<std::string>{"docs"});
    EXPECT_EQ(merged.moved, 4u);  // run.sh, keep/new.md, fresh/a.md, file-link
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
    const auto path = [](const char* rel) { return *RelPath::parse(rel); };
    EXPECT_TRUE(root.open_file(path("a/f")).valid());
    for (const char* rel : {"a/l", "d/victim", "a"}) EXPECT_FALSE(root.open_file(path(rel)).valid()) << rel;
    EXPECT_FALSE(root.open_folder(path("d"), false).valid());
}

// Removal takes away the entry at the name itself, from its confined
// folder: a link is removed, never followed, a link on the way stops it, and
// a condition judges the very file that would go.
TEST_P(BeneathWrite, RemovesOnlyTheEntryAtTheNameInside) {
    struct Row {
        const char* what;
        std::string rel;
        bool conditional;  // only when the content is "mine"
        int error;         // 0: removed
    };
    const std::vector<Row> rows = {
        {"a file", "a/f", false, 0},
        {"a file holding what was expected", "a/f", true, 0},
        {"a file that changed", "a/changed", true, ECANCELED},
        {"a link at the name", "a/l", false, 0},
        {"a link at the name, judged", "a/l", true, ELOOP},
        {"a file through a linked folder", "d/victim", false, ELOOP},
        {"a file through a linked folder, judged", "d/victim", true, ELOOP},
        {"a folder", "a", false, EISDIR},
        {"nothing there", "a/missing", false, ENOENT},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir scratch;
        write_bytes(scratch.path() / "outside" / "victim", "mine");
        write_bytes(scratch.path() / "root" / "a" / "f", "mine");
        write_bytes(scratch.path() / "root" / "a" / "changed", "edited");
        sfs::create_symlink(scratch.path() / "outside" / "victim", scratch.path() / "root" / "a" / "l");
        sfs::create_directory_symlink(scratch.path() / "outside", scratch.path() / "root" / "d");
        const auto before = snapshot(scratch.path(), {"root"});
        auto expected = snapshot(scratch.path() / "root");
        const Root root(scratch.path() / "root", GetParam());
        const auto holds_mine = [](int fd) {
            char buf[16];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            return n == 4 && std::string_view(buf, 4) == "mine";
        };
        const int err = root.remove(*RelPath::parse(row.rel),
                                    row.conditional ? std::function<bool(int)>(holds_mine) : nullptr);
        // A link on the way answers ELOOP or ENOTDIR, depending on the walk.
        EXPECT_TRUE(err == row.error || (row.error == ELOOP && err == ENOTDIR)) << err;
        if (err == 0) expected.erase(row.rel);
        EXPECT_EQ(snapshot(scratch.path() / "root"), expected);
        EXPECT_EQ(snapshot(scratch.path(), {"root"}), before);
    }
}

// A streamed file goes into the descriptor the sibling was created with and
// appears under its name only when committed; dropped, it leaves nothing.
TEST_P(BeneathWrite, StreamedSiblingWritesIntoItsOwnDescriptor) {
    ScratchDir scratch;
    const Root root(scratch.path(), GetParam());
    const auto rel = *RelPath::parse("out/asset.bin");
    {
        Sibling part(root, rel);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(::write(part.fd(), "piece", 5), 5);
        EXPECT_FALSE(sfs::exists(scratch.path() / "out" / "asset.bin"));
        part.commit(0751);
    }
    EXPECT_EQ(snapshot(scratch.path()).at("out/asset.bin"), "file 0751 piecepiecepiece");
    {
        Sibling dropped(root, rel);
        ASSERT_EQ(::write(dropped.fd(), "partial", 7), 7);
    }
    EXPECT_EQ(snapshot(scratch.path()).at("out/asset.bin"), "file 0751 piecepiecepiece");
    EXPECT_EQ(snapshot(scratch.path()).size(), 2u);  // out, out/asset.bin

    // Beside a file this program names, the same writer.
    {
        Sibling state(own_file, scratch.path() / "state.json");
        ASSERT_EQ(::write(state.fd(), "{}", 2), 2);
        EXPECT_TRUE(state.path().filename().string().starts_with(".state.json.tmp-"));
        state.commit(0600);
    }
    EXPECT_EQ(snapshot(scratch.path()).at("state.json"), "file 0600 {}");
}

// A folder the target does not have yet moves whole only when it holds
// nothing but files and folders; a link or a FIFO inside it is refused
// alone and the rest still moves, on one file system and across a mount.
TEST_P(BeneathWrite, ANewFolderWithALinkOrAFifoInsideMovesEntryByEntry) {
    struct Row {
        const char* what;
        const char* below;  // where the new folder goes inside the target
        bool mount;
    };
    for (const auto& row : {Row{"one file system", "", false}, Row{"across a mount point", "vol", true}}) {
        SCOPED_TRACE(row.what);
        ScratchDir scratch;
        const sfs::path dir = scratch.path() / "dir";
        sfs::create_directories(dir);
        std::unique_ptr<test::Mount> volume;
        if (row.mount) {
            volume = test::Mount::tmpfs(dir / "vol");
            if (!volume) GTEST_SKIP() << "no mount point to move across: " << test::Mount::why_not();
        }
        const sfs::path outside = scratch.path() / "outside";
        write_bytes(outside / "victim", "precious");
        const sfs::path staging = scratch.path() / "staging";
        const sfs::path fresh = staging / row.below / "fresh";
        write_bytes(fresh / "a.md", "A");
        write_bytes(fresh / "deep" / "b.md", "B", 0755);
        sfs::create_directory_symlink(outside, fresh / "deep" / "ln");
        ASSERT_EQ(::mkfifo((fresh / "fifo").c_str(), 0644), 0);

        const Root root(dir, GetParam());
        const Fd from(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto merged = root.merge(from);
        std::sort(merged.refused.begin(), merged.refused.end());
        const std::string at = row.below[0] ? std::string(row.below) + "/fresh/" : "fresh/";
        EXPECT_EQ(merged.refused, (std::vector<std::string>{at + "deep/ln", at + "fifo"}));
        EXPECT_EQ(merged.moved, 2u);
        const auto after = snapshot(dir / row.below);
        EXPECT_EQ(after, (std::map<std::string, std::string>{{"fresh", after.at("fresh")},
                                                             {"fresh/a.md", "file 0644 A"},
                                                             {"fresh/deep", after.at("fresh/deep")},
                                                             {"fresh/deep/b.md", "file 0755 B"}}));
        EXPECT_EQ(snapshot(outside), (std::map<std::string, std::string>{{"victim", "file 0644 precious"}}));
    }
}

// Folders kept open across files are checked against their name before
// each reuse: one renamed away after the first file takes no more, and a
// link put in its place is not followed.
TEST_P(BeneathWrite, AFolderSwappedBetweenFilesTakesNoMore) {
    ScratchDir scratch;
    const sfs::path dir = scratch.path() / "dir";
    const sfs::path outside = scratch.path() / "outside";
    sfs::create_directories(outside);
    sfs::create_directories(dir);
    const Root confined(dir, GetParam());
    confined.write("sub/a", "1");
    sfs::rename(dir / "sub", dir / "away");
    confined.write("sub/b", "2");
    EXPECT_EQ(read_bytes(dir / "sub" / "b"), "2");
    EXPECT_FALSE(sfs::exists(dir / "away" / "b"));

    sfs::rename(dir / "sub", dir / "away2");
    sfs::create_directory_symlink(outside, dir / "sub");
    EXPECT_THROW(confined.write("sub/c", "3"), Error);
    EXPECT_TRUE(sfs::is_empty(outside));
    EXPECT_FALSE(sfs::exists(dir / "away2" / "c"));
}

// An existing file at the name lends the new one its permission bits only:
// a set-user-id bit planted there does not pass on.
TEST_P(BeneathWrite, AnExistingFileLendsOnlyItsPermissionBits) {
    ScratchDir scratch;
    write_bytes(scratch.path() / "tool", "old", 0755);
    ASSERT_EQ(::chmod((scratch.path() / "tool").c_str(), 06755), 0);
    const Root root(scratch.path(), GetParam());
    root.write("tool", "new");
    EXPECT_EQ(snapshot(scratch.path()).at("tool"), "file 0755 new");
    {
        ASSERT_EQ(::chmod((scratch.path() / "tool").c_str(), 04700), 0);
        Sibling part(root, *RelPath::parse("tool"));
        EXPECT_EQ(part.existing_mode(), mode_t{0700});
    }
}

// A mount point inside the target: renames into it answer EXDEV, so entries
// are copied into a temporary sibling there and renamed into place, and
// nothing stays behind on either side.
TEST_P(BeneathWrite, MovesAcrossAMountPointInsideTheTarget) {
    ScratchDir scratch;
    const sfs::path dir = scratch.path() / "dir";
    const auto volume = test::Mount::tmpfs(dir / "vol");
    if (!volume) GTEST_SKIP() << "no mount point to move across: " << test::Mount::why_not();
    const sfs::path staging = scratch.path() / "staging";
    write_bytes(staging / "top.txt", "T");
    write_bytes(staging / "vol" / "x.txt", "X", 0600);
    write_bytes(staging / "vol" / "sub" / "y.sh", "Y", 0755);
    write_bytes(dir / "vol" / "x.txt", "old");

    const Root root(dir, GetParam());
    {
        const Fd from(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto merged = root.merge(from);
        EXPECT_TRUE(merged.refused.empty()) << merged.refused.front();
        EXPECT_EQ(merged.moved, 3u);
    }
    const auto after = snapshot(dir);
    EXPECT_EQ(after.at("top.txt"), "file 0644 T");
    EXPECT_EQ(after.at("vol/x.txt"), "file 0600 X");
    EXPECT_EQ(after.at("vol/sub/y.sh"), "file 0755 Y");
    EXPECT_EQ(after.size(), 5u) << "a temporary entry stayed";  // top.txt, vol, vol/x.txt, vol/sub, vol/sub/y.sh
    EXPECT_EQ(snapshot(staging), (std::map<std::string, std::string>{{"vol", snapshot(staging).at("vol")}}));

    // A single file from another file system, into the mount point.
    write_bytes(scratch.path() / "elsewhere.zip", "Z");
    root.move_file_in(scratch.path() / "elsewhere.zip", *RelPath::parse("vol/saved.zip"));
    EXPECT_EQ(read_bytes(dir / "vol" / "saved.zip"), "Z");
    EXPECT_FALSE(sfs::exists(scratch.path() / "elsewhere.zip"));
}

// A merge writes into every folder of the target it reaches (across a
// mount point, through temporary copies): what a killed run's copy left in
// any of them goes with it, as in every folder a run writes into.
TEST_P(BeneathWrite, AMergeSweepsEveryFolderItWritesInto) {
    ScratchDir scratch;
    const sfs::path dir = scratch.path() / "dir";
    const sfs::path staging = scratch.path() / "staging";
    write_bytes(staging / "vol" / "sub" / "y.txt", "Y");
    write_bytes(dir / "vol" / "sub" / "old.txt", "old");
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string left = ".zuvu-zuzi-" + std::to_string(gone) + "-1.part";
    for (const char* below : {"vol", "vol/sub"}) write_bytes(dir / below / left, "a killed copy");

    const Root root(dir, GetParam());
    const Fd from(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto merged = root.merge(from);
    EXPECT_EQ(merged.moved, 1u);
    const auto after = snapshot(dir);
    EXPECT_EQ(after, (std::map<std::string, std::string>{{"vol", after.at("vol")},
                                                         {"vol/sub", after.at("vol/sub")},
                                                         {"vol/sub/old.txt", "file 0644 old"},
                                                         {"vol/sub/y.txt", "file 0644 Y"}}));
}

INSTANTIATE_TEST_SUITE_P(BothImplementations, BeneathWrite, ::testing::Values(Resolve::openat2, Resolve::walk),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// A file system without the rename that only takes a free name (an older
// network or FUSE file system answers EINVAL): every write above lands as
// it does where that rename exists, a name taken or free.
TEST(BeneathWriteWithoutNoReplace, WritesLandAsWhereTheRenameExists) {
#ifndef SYS_renameat
    // Without a plain renameat (arm64, riscv), every rename is a renameat2,
    // and refusing them all would refuse the way taken without that rename.
    GTEST_SKIP() << "every rename here is a renameat2: only the rename that takes a free name cannot be refused";
#endif
    const auto strace = test::strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: the rename cannot be refused";
    const ScratchDir scratch;
    const sfs::path self = sfs::read_symlink("/proc/self/exe");
    const std::string log = (scratch.path() / "log").string();
    // A leak check cannot run under ptrace.
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 " + strace->string() +
                                " -f -qq -e trace=renameat2 -e inject=renameat2:error=EINVAL -o " + log + " " +
                                self.string() + " --gtest_filter=BothImplementations/BeneathWrite.* > " +
                                (scratch.path() / "out").string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << read_bytes(scratch.path() / "out");
    // The refused rename was asked, and the writes took the other way.
    EXPECT_NE(read_bytes(log).find("RENAME_NOREPLACE) = -1 EINVAL"), std::string::npos) << read_bytes(log);
}

}  // namespace
}  // namespace vorl_duvu::core::fs
