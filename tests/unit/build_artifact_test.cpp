// The canonical build digest: goldens made by an independent writer of the
// same archive (the header table, zlib's raw DEFLATE at level 6, window 15,
// memory level 8, default strategy, the fixed gzip wrapper), the attributes
// that must not matter, the order of entries, the name limit, and that the
// system's tar reads the stream.

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/build_artifact.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using core::build_artifact::canonical_digest;
using core::build_artifact::Digest;

struct File {
    std::string rel;
    std::string bytes;
};

void make_tree(const stdfs::path& root, const std::vector<File>& files) {
    stdfs::create_directories(root);
    for (const auto& f : files) write_bytes(root / f.rel, f.bytes);
}

// Large enough that files are read, and the archive compressed, in many pieces.
std::string big_content() {
    std::string out(3 * 1024 * 1024 + 5, '\0');
    for (std::uint64_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * i + i / 7) % 256);
    return out;
}

TEST(BuildArtifact, FolderDigestsMatchAnIndependentWriter) {
    struct Case {
        const char* name;
        std::vector<File> files;
        const char* sha256;
        std::uint64_t bytes;
    };
    const std::vector<Case> cases = {
        {"empty tree: 1024 zero bytes", {}, "8564620f1ca97e2d67cda7086a6271585fd2eef5a44e617537e7c36ee7da3ead", 29},
        {"one file",
         {{"hello.txt", "hello\n"}},
         "8e303449e98f61e148f8014937ea141b6cbe3bcf908f43591ea2b3d9de88cb25",
         87},
        {"B before a",
         {{"a", "lower"}, {"B", "upper"}},
         "2d7bc1dd1e413f045888e5f27bc07abb5203bde0c814d835140861d5d75f8613",
         100},
        {"a/b before a0",
         {{"a0", "y"}, {"a/b", "x"}},
         "18501d0b3e367865ff2729e7ac9b608d9675c43c2cd2ab29eb9328a1b22a9a8a",
         99},
        {"nested, empty file, more than one block",
         {{"bin/tool", "#!/bin/sh\necho hi\n"},
          {"lib/x.txt", ""},
          {"README.md",
           [] {
               std::string s;
               for (int i = 0; i < 200; ++i) s += "# pkg\n";
               return s;
           }()}},
         "597467c64501eccb6deeb8b8ddf946587a1912f09cb7463cb9c0a8818cd0fc3f",
         169},
        {"100-byte name fills the field",
         {{std::string(100, 'n'), "full"}},
         "9a135d8c2060a6db810f16f495c2eb1a79addd71a6c506120a87c87696db6822",
         80},
        {"files read and compressed in pieces",
         {{"small", "s"}, {"big.bin", big_content()}},
         "fe5aa97517db54f931603e1d62611694576198a07614717cd82a6d15cb3cc653",
         18972},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        make_tree(dir.path() / "out", c.files);
        const Digest d = canonical_digest(dir.path() / "out");
        EXPECT_EQ(d.sha256, c.sha256) << c.name;
        EXPECT_EQ(d.bytes, c.bytes) << c.name;
    }
}

TEST(BuildArtifact, SingleFileIsDigestedUnchanged) {
    ScratchDir dir;
    write_bytes(dir.path() / "abc", "abc");
    const Digest d = canonical_digest(dir.path() / "abc");
    EXPECT_EQ(d.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(d.bytes, 3u);
    // A link to the file is the file.
    stdfs::create_symlink(dir.path() / "abc", dir.path() / "link");
    EXPECT_EQ(canonical_digest(dir.path() / "link").sha256, d.sha256);
    // The same content inside a folder is digested as an archive.
    write_bytes(dir.path() / "tree/abc", "abc");
    EXPECT_NE(canonical_digest(dir.path() / "tree").sha256, d.sha256);
}

// Owners, modes, times, links, empty folders, pipes: none of it is part of
// the digest; names, contents and every regular file are.
TEST(BuildArtifact, OnlyNamesAndContentsOfRegularFilesCount) {
    ScratchDir dir;
    const std::vector<File> files = {{"a.txt", "A"}, {"sub/b.txt", "B"}, {"sub/deep/c", "C"}};
    const stdfs::path one = dir.path() / "one";
    make_tree(one, files);
    const Digest base = canonical_digest(one);

    const stdfs::path two = dir.path() / "two";
    make_tree(two, files);
    ::chmod((two / "a.txt").c_str(), 0755);
    ::chmod((two / "sub/b.txt").c_str(), 0600);
    const timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, (two / "sub/deep/c").c_str(), old_times, 0);
    stdfs::create_symlink(two / "a.txt", two / "link-to-file");
    stdfs::create_directory_symlink(two / "sub", two / "link-to-dir");
    stdfs::create_directories(two / "empty/nested");
    ASSERT_EQ(::mkfifo((two / "pipe").c_str(), 0644), 0);
    EXPECT_EQ(canonical_digest(two).sha256, base.sha256);

    // A root given as a link to a folder is that folder.
    stdfs::create_directory_symlink(one, dir.path() / "root-link");
    EXPECT_EQ(canonical_digest(dir.path() / "root-link").sha256, base.sha256);

    const std::vector<std::pair<const char*, File>> changes = {
        {"added file", {"sub/deep/new", ""}},
        {"changed content", {"a.txt", "a"}},
    };
    for (const auto& [what, change] : changes) {
        const stdfs::path three = dir.path() / what;
        make_tree(three, files);
        write_bytes(three / change.rel, change.bytes);
        EXPECT_NE(canonical_digest(three).sha256, base.sha256) << what;
    }
}

// Names are stored as UTF-8 with "/" separators: an invalid byte becomes
// U+FFFD and a backslash a slash, as another builder's tree would read.
TEST(BuildArtifact, StoredNamesAreUtf8WithSlashes) {
    ScratchDir dir;
    make_tree(dir.path() / "raw", {{"bad\xff", "1"}, {"x\\y", "2"}});
    make_tree(dir.path() / "clean", {{"bad\xef\xbf\xbd", "1"}, {"x/y", "2"}});
    EXPECT_EQ(canonical_digest(dir.path() / "raw").sha256, canonical_digest(dir.path() / "clean").sha256);
}

TEST(BuildArtifact, Refusals) {
    ScratchDir dir;
    const std::string long_name = std::string(50, 'd') + "/" + std::string(50, 'f');  // 101 bytes
    make_tree(dir.path() / "long", {{long_name, "x"}});
    EXPECT_EQ(error_of([&] { canonical_digest(dir.path() / "long"); }),
              "tar path " + long_name + ": the name is 101 bytes long; a header holds at most 100");

    const stdfs::path missing = dir.path() / "missing";
    EXPECT_EQ(error_of([&] { canonical_digest(missing); }),
              "build output '" + missing.string() + "' does not exist: No such file or directory");
    EXPECT_EQ(error_of([&] { canonical_digest("/dev/null"); }),
              "build output '/dev/null' is neither a file nor a directory");

    if (::geteuid() != 0) {  // root reads anything
        make_tree(dir.path() / "locked", {{"secret", "s"}});
        ::chmod((dir.path() / "locked/secret").c_str(), 0);
        EXPECT_EQ(error_of([&] { canonical_digest(dir.path() / "locked"); }),
                  "reading " + (dir.path() / "locked/secret").string() + ": Permission denied");
    }
}

TEST(BuildArtifact, HeaderFields) {
    const std::string h = core::build_artifact::tar_header("big", std::uint64_t{1} << 33);
    ASSERT_EQ(h.size(), 512u);
    // From 2^33 bytes on the size is base-256: 0x80, three zeros, 8 bytes big-endian.
    EXPECT_EQ(h.substr(124, 12), std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12));
    EXPECT_EQ(h.substr(148, 8), std::string("0005541\0", 8));
    const std::string small = core::build_artifact::tar_header("x", 511);
    EXPECT_EQ(small.substr(124, 12), std::string("00000000777\0", 12));
}

// The system's tar lists and unpacks our stream, seeing the constant
// attributes; the sink gets the archive in bounded pieces, never whole.
TEST(BuildArtifact, SystemTarReadsTheStream) {
    ScratchDir dir;
    make_tree(dir.path() / "tree", {{"z/last", std::string(512, 'z')}, {"first", "1\n"}, {"big", big_content()}});
    const stdfs::path archive = dir.path() / "out.tgz";
    std::ofstream file(archive, std::ios::binary);
    std::size_t largest_piece = 0;
    core::build_artifact::write_canonical_archive(dir.path() / "tree", [&](std::string_view piece) {
        largest_piece = std::max(largest_piece, piece.size());
        file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
    file.close();
    EXPECT_LE(largest_piece, 64u * 1024);

    core::process::Spec list;
    list.argv = {"tar", "tvzf", archive.string()};
    list.env = {{"TZ", "UTC"}};
    const auto listed = core::process::run(list);
    ASSERT_TRUE(listed.success()) << listed.err;
    EXPECT_EQ(listed.out,
              "-rw-r--r-- 0/0         3145733 1970-01-01 00:00 big\n"
              "-rw-r--r-- 0/0               2 1970-01-01 00:00 first\n"
              "-rw-r--r-- 0/0             512 1970-01-01 00:00 z/last\n");

    stdfs::create_directory(dir.path() / "unpacked");
    core::process::Spec unpack;
    unpack.argv = {"tar", "xzf", archive.string(), "-C", (dir.path() / "unpacked").string()};
    ASSERT_TRUE(core::process::run(unpack).success());
    EXPECT_EQ(read_bytes(dir.path() / "unpacked/big"), big_content());
    EXPECT_EQ(read_bytes(dir.path() / "unpacked/z/last"), std::string(512, 'z'));
}

}  // namespace
}  // namespace vorl_duvu::test
