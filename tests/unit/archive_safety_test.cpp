#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <zlib.h>

#include "commands/pkg/install/extract.hpp"
#include "commands/pkg/install/verified.hpp"
#include "core/archive_safety.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/process.hpp"
#include "core/tar_reader.hpp"
#include "core/temporary.hpp"
#include "core/text.hpp"

namespace stdfs = std::filesystem;
using vorl_duvu::core::archive_safety::assert_safe_archive;
using vorl_duvu::core::archive_safety::Findings;
using vorl_duvu::core::archive_safety::inspect;
using vorl_duvu::core::archive_safety::is_unsafe_archive_path;
using Strings = std::vector<std::string>;

namespace {

// One member of a hand-made ustar archive, so that hostile names, link
// targets, owners, types and modes are visible in the fixture itself.
struct Member {
    std::string name;
    char type = '0';  // '0' file, '1' hard link, '2' symlink, '3' char device, '5' folder, '6' FIFO
    std::string link = "";
    unsigned mode = 0644;
    std::string body = "";
    std::string uname = "dev";
    unsigned uid = 1234;
};

// A value too wide for its field would be cut short and the fixture would
// silently describe another archive.
void octal(char* field, std::size_t width, unsigned long value) {
    const int n = std::snprintf(field, width, "%0*lo", int(width - 1), value);
    if (n < 0 || std::size_t(n) >= width) throw std::length_error("octal value too wide for its tar field");
}

// Writes the checksum of a header whose other fields are final.
void seal(std::string& h) {
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
}

std::string header(const Member& m, std::size_t size) {
    std::string h(512, '\0');
    std::memcpy(h.data(), m.name.data(), std::min<std::size_t>(m.name.size(), 100));
    octal(h.data() + 100, 8, m.mode);
    octal(h.data() + 108, 8, m.uid);
    octal(h.data() + 116, 8, m.uid);
    octal(h.data() + 124, 12, size);
    octal(h.data() + 136, 12, 1700000000);
    h[156] = m.type;
    std::memcpy(h.data() + 157, m.link.data(), std::min<std::size_t>(m.link.size(), 100));
    std::memcpy(h.data() + 257,
                "ustar\0"
                "00",
                8);
    std::memcpy(h.data() + 265, m.uname.data(), std::min<std::size_t>(m.uname.size(), 31));
    std::memcpy(h.data() + 297, m.uname.data(), std::min<std::size_t>(m.uname.size(), 31));
    if (m.type == '3') {
        octal(h.data() + 329, 8, 1);
        octal(h.data() + 337, 8, 3);
    }
    seal(h);
    return h;
}

std::string padded(std::string data) {
    data.append((512 - data.size() % 512) % 512, '\0');
    return data;
}

// A member's header and its data (files and unknown types carry the body).
std::string entry(const Member& m) {
    const bool data = m.type == '0' || !m.body.empty();
    return header(m, data ? m.body.size() : 0) + (data ? padded(m.body) : "");
}

const std::string kEnd(1024, '\0');

std::string tar_bytes(const std::vector<Member>& members) {
    std::string out;
    for (const auto& m : members) out += entry(m);
    return out + kEnd;
}

// A pax extended header ('x' for the next member, 'g' for all that follow).
std::string pax(char type, const std::vector<std::pair<std::string, std::string>>& records) {
    std::string body;
    for (const auto& [key, value] : records) {
        const std::string rest = " " + key + "=" + value + "\n";
        std::size_t len = rest.size() + 1;
        while (std::to_string(len).size() + rest.size() != len) ++len;
        body += std::to_string(len) + rest;
    }
    return entry({"PaxHeaders/x", type, "", 0644, body});
}

// A GNU long name ('L') or long link target ('K') for the next member.
std::string gnu_long(char type, const std::string& name) {
    std::string h = header({"././@LongLink", type}, name.size() + 1);
    std::memcpy(h.data() + 257, "ustar  ", 8);
    seal(h);
    return h + padded(name + '\0');
}

std::string gzip_bytes(std::string_view raw) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, raw.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = unsigned(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = unsigned(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

void write_tgz(const stdfs::path& path, const std::vector<Member>& members) {
    std::ofstream(path, std::ios::binary) << gzip_bytes(tar_bytes(members));
}

std::string refusal(const stdfs::path& archive) {
    try {
        assert_safe_archive(archive);
    } catch (const vorl_duvu::Error& e) {
        return e.what();
    }
    return "";
}

constexpr const char* kHead = "refusing to install unsafe tarball (path traversal / escaping link):\n  ";

TEST(ArchiveSafety, UnsafePaths) {
    const struct {
        std::string text;
        bool unsafe;
    } rows[] = {
        {"", false},         {"a/b.txt", false},    {"a/..b", false}, {"a/...", false},
        {".", false},        {"a\\..\\b", false},   {"../x", true},   {"./../x", true},
        {"a/../../x", true}, {"sub/../file", true}, {"..", true},     {"a/..", true},
        {"/etc/x", true},    {"~/x", true},         {"~", true},      {std::string("a\0b", 3), true},
    };
    for (const auto& r : rows) EXPECT_EQ(is_unsafe_archive_path(r.text), r.unsafe) << r.text;
}

class ArchiveTest : public ::testing::Test {
protected:
    stdfs::path tgz(const std::vector<Member>& members) {
        const auto p = tmp_.path() / ("t" + std::to_string(++n_) + ".tgz");
        write_tgz(p, members);
        return p;
    }
    vorl_duvu::core::fs::TempDir tmp_{"zuvu-archive-"};
    int n_ = 0;
};

TEST_F(ArchiveTest, HostileArchivesAreRefused) {
    const struct {
        const char* what;
        std::vector<Member> members;
        std::string problems;
    } rows[] = {
        {"parent pieces",
         {{"ok.txt"}, {"../x"}, {"./../y"}, {"a/../../z"}},
         "member escapes package dir: ../x\n  member escapes package dir: ./../y\n"
         "  member escapes package dir: a/../../z"},
        {"home", {{"~/x"}}, "member escapes package dir: ~/x"},
        {"absolute name", {{"/etc/x"}}, "member escapes package dir: /etc/x"},
        {"symlink up", {{"l", '2', "../../etc", 0777}}, "symlink target escapes package dir: ../../etc"},
        {"absolute symlink", {{"l", '2', "/etc", 0777}}, "symlink target escapes package dir: /etc"},
        {"symlink that stays inside through ..",
         {{"sub/l", '2', "sub/../file", 0777}},
         "symlink target escapes package dir: sub/../file"},
        // A listing would show "x -> y -> /etc/passwd", as if the target were
        // "y -> /etc/passwd": such names stay refused, and the real target is
        // checked all the same.
        {"symlink named with an arrow",
         {{"x -> y", '2', "/etc/passwd", 0777}},
         "member name contains \" -> \": x -> y\n  symlink target escapes package dir: /etc/passwd"},
        {"hard link named with the listing words",
         {{"a link to b", '1', "/etc/passwd"}},
         "member name contains \" link to \": a link to b\n  hardlink target escapes package dir: /etc/passwd"},
        // An owner name cannot pose as the arrow: owners are listed as numbers.
        {"owner named with an arrow",
         {{"l", '2', "/etc/passwd", 0777, "", "x -> y"}},
         "symlink target escapes package dir: /etc/passwd"},
        {"hard link up",
         {{"h", '1', "../../outside/secret"}},
         "hardlink target escapes package dir: ../../outside/secret"},
        {"device node", {{"dev", '3', "", 0666}}, "member is not a file, folder or link: dev"},
        {"FIFO", {{"pipe", '6', "", 0644}}, "member is not a file, folder or link: pipe"},
        {"contiguous file", {{"c", '7', "", 0644}}, "member is not a file, folder or link: c"},
        {"incremental dump folder", {{"dump", 'D', "", 0755}}, "member is not a file, folder or link: dump"},
        {"volume label", {{"label", 'V'}}, "member is not a file, folder or link: label"},
        {"Solaris extended header",
         {{"ext", 'X', "", 0644, "10 path=x\n"}},
         "member is not a file, folder or link: ext"},
        {"unknown type", {{"what", 'Z', "", 0644, "data"}}, "member is not a file, folder or link: what"},
        {"setuid file", {{"bin/tool", '0', "", 04755, "#!/bin/sh\n"}}, "member has setuid or setgid bits: bin/tool"},
        {"setgid folder", {{"shared/", '5', "", 02755}}, "member has setuid or setgid bits: shared/"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(refusal(tgz(r.members)), kHead + r.problems) << r.what;
    }
}

TEST_F(ArchiveTest, HardLinksAreCheckedAsStored) {
    // GNU tar lists these as "etc/passwd" and "b" unless asked for the
    // stored names; the check sees what the archive really holds.
    EXPECT_EQ(refusal(tgz({{"h", '1', "/etc/passwd"}, {"h2", '1', "a/../../b"}})),
              std::string(kHead) +
                  "hardlink target escapes package dir: /etc/passwd\n  hardlink target escapes package dir: a/../../b");
}

TEST_F(ArchiveTest, OnlyTheFirstFiveProblemsAreListed) {
    std::vector<Member> members;
    for (int i = 0; i < 8; ++i) members.push_back({"../m" + std::to_string(i)});
    EXPECT_EQ(refusal(tgz(members)), std::string(kHead) +
                                         "member escapes package dir: ../m0\n  member escapes package dir: ../m1\n"
                                         "  member escapes package dir: ../m2\n  member escapes package dir: ../m3\n"
                                         "  member escapes package dir: ../m4");
    // Member problems come before link problems.
    EXPECT_EQ(refusal(tgz({{"l", '2', "/x", 0777}, {"../n"}})),
              std::string(kHead) + "member escapes package dir: ../n\n  symlink target escapes package dir: /x");
}

TEST_F(ArchiveTest, UnreadableArchive) {
    const auto p = tmp_.path() / "plain.tgz";
    std::ofstream(p) << "this is not gzip";
    EXPECT_EQ(refusal(p), "cannot inspect tarball " + p.string());
    EXPECT_EQ(refusal(tmp_.path() / "missing.tgz"), "cannot inspect tarball " + (tmp_.path() / "missing.tgz").string());
}

TEST_F(ArchiveTest, RefusedArchiveWritesNothing) {
    const auto outside = tmp_.path() / "outside";
    stdfs::create_directory(outside);
    const auto dest = tmp_.path() / "work" / "pkg";
    stdfs::create_directories(dest);
    // A link out of the tree followed by a member written through it.
    const auto archive = tgz({{"escape", '2', outside.string(), 0777}, {"escape/pwned", '0', "", 0644, "x"}});
    EXPECT_NE(refusal(archive), "");
    EXPECT_TRUE(stdfs::is_empty(outside));
    EXPECT_TRUE(stdfs::is_empty(dest));
    EXPECT_TRUE(stdfs::exists(archive));  // the caller decides what to do with it
}

TEST_F(ArchiveTest, CleanArchiveIsExtracted) {
    const auto archive = tgz({
        {"./", '5', "", 0755},
        {"a/", '5', "", 0755},
        {"a/b.txt", '0', "", 0644, "hello\n"},
        {"./a/c.txt", '0', "", 0600, "c"},
        {"a/..b", '0', "", 0644, "dots"},
        {"a/...", '0', "", 0644, "more dots"},
        {"bin/", '5', "", 0755},
        {"bin/tool", '0', "", 0755, "#!/bin/sh\n"},
        {"link", '2', "a/b.txt", 0777},
        {"hard", '1', "a/b.txt"},
    });
    EXPECT_NO_THROW(assert_safe_archive(archive));
    const auto dest = tmp_.path() / "dest";
    stdfs::create_directory(dest);
    vorl_duvu::commands::pkg::install::extract_tarball(archive, dest, false);
    std::ifstream in(dest / "link");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello\n");
    EXPECT_TRUE(stdfs::is_symlink(dest / "link"));
    EXPECT_EQ(stdfs::hard_link_count(dest / "a" / "b.txt"), 2u);
    EXPECT_TRUE(stdfs::exists(dest / "a" / "..b"));
    EXPECT_TRUE(stdfs::exists(dest / "a" / "..."));
    struct stat st;
    ASSERT_EQ(::stat((dest / "bin" / "tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());  // the archive's owner 1234 is never restored
    EXPECT_TRUE(st.st_mode & S_IXUSR);
}

// As root tar would keep the members' modes: a "./" member of mode 0777 made
// the extraction folder itself world-writable.
TEST_F(ArchiveTest, MemberModesPassThroughTheUmask) {
    const auto archive = tgz({
        {"./", '5', "", 0777},
        {"d/", '5', "", 0777},
        {"d/run", '0', "", 0777, "#!/bin/sh\n"},
    });
    const auto dest = tmp_.path() / "dest";
    stdfs::create_directory(dest, tmp_.path());
    stdfs::permissions(dest, stdfs::perms(0755));
    const mode_t old = ::umask(022);
    vorl_duvu::commands::pkg::install::extract_tarball(archive, dest, false);
    ::umask(old);
    for (const auto& p : {dest, dest / "d", dest / "d" / "run"}) {
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << p;
        EXPECT_EQ(st.st_mode & S_IWGRP, 0u) << p;
    }
    struct stat st;
    ASSERT_EQ(::stat((dest / "d" / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // execute bits kept
}

TEST(Extraction, Command) {
    using vorl_duvu::commands::pkg::install::extraction_argv;
    using V = std::vector<std::string>;
    EXPECT_EQ(extraction_argv("/c/a.tgz", "/w", false),
              (V{"tar", "xzf", "/c/a.tgz", "-C", "/w", "--no-same-owner", "--no-same-permissions"}));
    EXPECT_EQ(extraction_argv("/c/a.tgz", "/w", true), (V{"tar", "xzf", "/c/a.tgz", "-C", "/w", "--no-same-owner",
                                                          "--no-same-permissions", "--warning=no-unknown-keyword"}));
    // Asked ahead, however often, the answer is the one tar gives.
    vorl_duvu::commands::pkg::install::start_asking_tar();
    vorl_duvu::commands::pkg::install::start_asking_tar();
    EXPECT_TRUE(vorl_duvu::commands::pkg::install::tar_is_gnu());  // the test machine has GNU tar
    EXPECT_TRUE(vorl_duvu::commands::pkg::install::tar_is_gnu());
}

// Asked from many threads at once, ahead and at first use alike, tar runs
// once and every caller gets its answer: in a process of its own, where
// nothing has asked yet.
TEST(Extraction, TarIsAskedOnceWhoeverAsksFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            char made[] = "/tmp/zuvu-fake-tar-XXXXXX";
            const std::string dir = ::mkdtemp(made);
            std::ofstream(dir + "/tar") << "#!/bin/sh\necho \"$@\" >> " << dir << "/calls\necho 'tar (GNU tar) 9'\n";
            ::chmod((dir + "/tar").c_str(), 0755);
            ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
            std::atomic<int> gnu{0};
            std::vector<std::thread> askers;
            for (int i = 0; i < 8; ++i)
                askers.emplace_back([i, &gnu] {
                    if (i % 2 == 0) vorl_duvu::commands::pkg::install::start_asking_tar();
                    if (vorl_duvu::commands::pkg::install::tar_is_gnu()) ++gnu;
                });
            for (auto& asker : askers) asker.join();
            std::ifstream calls(dir + "/calls");
            const std::string asked((std::istreambuf_iterator<char>(calls)), std::istreambuf_iterator<char>());
            stdfs::remove_all(dir);
            std::_Exit(gnu == 8 && asked == "--version\n" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The check never reads past the end-of-archive blocks, so neither may the
// extraction, whatever options the user keeps in TAR_OPTIONS.
TEST_F(ArchiveTest, TarOptionsFromTheEnvironmentAreIgnored) {
    const auto archive = tmp_.path() / "after-end.tgz";
    std::ofstream(archive, std::ios::binary)
        << gzip_bytes(tar_bytes({{"ok.txt", '0', "", 0644, "hi"}}) + tar_bytes({{"hidden", '2', "/etc", 0777}}));
    ASSERT_EQ(refusal(archive), "");
    const auto dest = tmp_.path() / "dest";
    stdfs::create_directory(dest);
    ::setenv("TAR_OPTIONS", "--ignore-zeros", 1);
    vorl_duvu::commands::pkg::install::extract_tarball(archive, dest, false);
    ::unsetenv("TAR_OPTIONS");
    EXPECT_TRUE(stdfs::exists(dest / "ok.txt"));
    EXPECT_FALSE(stdfs::is_symlink(dest / "hidden"));
}

TEST_F(ArchiveTest, FailedExtractionIsAnError) {
    const auto p = tmp_.path() / "plain.tgz";
    std::ofstream(p) << "not gzip";
    testing::internal::CaptureStderr();
    EXPECT_THROW(vorl_duvu::commands::pkg::install::extract_tarball(p, tmp_.path(), false), vorl_duvu::Error);
    testing::internal::GetCapturedStderr();
}

// A header with some fields rewritten after the fact, checksum fixed up.
std::string edited(const Member& m, std::size_t size, const std::function<void(std::string&)>& edit) {
    std::string h = header(m, size);
    edit(h);
    seal(h);
    return h;
}

std::string with_size_field(const Member& m, std::string_view field) {
    return edited(m, 0, [&](std::string& h) { std::memcpy(h.data() + 124, field.data(), 12); });
}

std::string joined(const Findings& f) { return vorl_duvu::core::text::join(f.problems, "\n  "); }

// Hand-made tar streams at the edges of the format. `problems` is what the
// check reports for a readable stream.
struct Shape {
    const char* what;
    std::string tar;
    bool readable;
    std::string problems = "";
};

std::vector<Shape> shapes() {
    const std::string ok = entry({"ok.txt", '0', "", 0644, "hi"});
    const std::string evil = entry({"../evil", '0', "", 0644, "x"});
    const std::string zero(512, '\0');
    const std::string long_safe = std::string(150, 'a') + "/" + std::string(40, 'b');
    std::string sparse_map = edited({"sp", 'S'}, 4, [](std::string& h) { h[482] = 1; });
    sparse_map += std::string(512, '\0') + padded("data");  // one map block that says "no more"
    std::string bad_sum = header({"ok.txt"}, 0);
    bad_sum[0] = 'O';
    std::string signed_sum = header({"\xe1"
                                     "eg"},
                                    0);
    {
        // The sum of the bytes read as signed: the 0xe1 counts as -31.
        std::memset(signed_sum.data() + 148, ' ', 8);
        int sum = 0;
        for (char c : signed_sum) sum += static_cast<signed char>(c);
        std::snprintf(signed_sum.data() + 148, 8, "%06o", sum);
    }
    return {
        {"a plain member", ok + kEnd, true},
        {"the ustar prefix joins the name",
         edited({"x"}, 0, [](std::string& h) { std::memcpy(h.data() + 345, "../up", 5); }) + kEnd, true,
         "member escapes package dir: ../up/x"},
        {"an old GNU header has no prefix",
         edited({"x"}, 0,
                [](std::string& h) {
                    std::memcpy(h.data() + 257, "ustar  ", 8);
                    std::memcpy(h.data() + 345, "../up", 5);
                }) +
             kEnd,
         true},
        {"a GNU long name", gnu_long('L', "../" + long_safe) + entry({"short"}) + kEnd, true,
         "member escapes package dir: ../" + long_safe},
        {"a GNU long link", gnu_long('K', "/" + long_safe) + entry({"s", '2', "short", 0777}) + kEnd, true,
         "symlink target escapes package dir: /" + long_safe},
        {"a long safe name", gnu_long('L', long_safe) + entry({"short"}) + kEnd, true},
        {"the pax path wins", pax('x', {{"path", "../px"}}) + entry({"fine"}) + kEnd, true,
         "member escapes package dir: ../px"},
        // Tars differ on which of the two counts.
        {"a GNU long name and a pax path for one member",
         gnu_long('L', long_safe) + pax('x', {{"path", "../px"}}) + entry({"fine"}) + kEnd, false},
        {"a pax path and then a GNU long name", pax('x', {{"path", "fine"}}) + gnu_long('L', "../up") + ok + kEnd,
         false},
        {"a GNU long link and a pax linkpath for one member",
         gnu_long('K', "/etc") + pax('x', {{"linkpath", "inside"}}) + entry({"s", '2', "t", 0777}) + kEnd, false},
        {"a GNU long link beside a pax path",
         gnu_long('K', "/etc") + pax('x', {{"path", "s"}}) + entry({"x", '2', "t", 0777}) + kEnd, true,
         "symlink target escapes package dir: /etc"},
        {"the pax linkpath wins", pax('x', {{"linkpath", "/etc"}}) + entry({"s", '2', "inside", 0777}) + kEnd, true,
         "symlink target escapes package dir: /etc"},
        {"a pax value ends at a NUL, as tar cuts it",
         pax('x', {{"path", std::string("ok\0../../evil", 13)}}) + entry({"fine"}) + kEnd, true},
        // Tar makes a folder of a file named "x/" and then reads its data as
        // headers; the pax path names it a file again, whose data is skipped.
        {"a pax path over a header named as a folder",
         pax('x', {{"path", "y"}}) + edited({"x/"}, 512, [](std::string&) {}) +
             header({"hidden", '2', "/etc", 0777}, 0) + kEnd,
         true},
        {"unknown pax records are ignored", pax('x', {{"SCHILY.xattr.user.x", "1"}, {"mtime", "1.5"}}) + ok + kEnd,
         true},
        // The header says 512 bytes of data follow; the pax record says none,
        // so the next block is a member's header.
        {"the pax size wins over the header's",
         pax('x', {{"size", "0"}}) + edited({"big"}, 512, [](std::string&) {}) + evil + kEnd, true,
         "member escapes package dir: ../evil"},
        {"data the pax size covers is not a header",
         pax('x', {{"size", "512"}}) + edited({"big"}, 0, [](std::string&) {}) + header({"../hidden"}, 0) + kEnd, true},
        {"a base-256 size",
         with_size_field({"b"}, std::string("\x80\0\0\0\0\0\0\0\0\0\0\x02", 12)) + padded("hi") + evil + kEnd, true,
         "member escapes package dir: ../evil"},
        {"an empty size field reads as 0", with_size_field({"e"}, std::string(12, '\0')) + ok + kEnd, true},
        {"a size with leading blanks", with_size_field({"b"}, "         2 ") + padded("hi") + kEnd, true},
        {"a global comment, as git archive writes", pax('g', {{"comment", "0123abcd"}}) + ok + kEnd, true},
        {"a global path", pax('g', {{"path", "x"}}) + ok + kEnd, false},
        {"a global size", pax('g', {{"size", "0"}}) + ok + kEnd, false},
        {"pax sparse records",
         pax('x', {{"GNU.sparse.name", "../sp"}, {"GNU.sparse.major", "1"}}) + entry({"GNUSparseFile.0/sp"}) + kEnd,
         true, "member escapes package dir: ../sp\n  member is a sparse file: ../sp"},
        {"an old GNU sparse member and its map", sparse_map + evil + kEnd, true,
         "member escapes package dir: ../evil\n  member is a sparse file: sp"},
        {"pax multi-volume records", pax('x', {{"GNU.volume.size", "1"}}) + ok + kEnd, false},
        {"two long names for one member", gnu_long('L', "a") + gnu_long('L', "b") + ok + kEnd, false},
        {"two pax headers for one member", pax('x', {{"path", "a"}}) + pax('x', {{"path", "b"}}) + ok + kEnd, false},
        // GNU tar skips a link's data when listing but reads it as headers
        // when extracting.
        {"a symbolic link with data", entry({"l", '2', "t", 0777, padded("x") + evil}) + kEnd, false},
        {"a folder with data", entry({"d/", '5', "", 0755, "x"}) + kEnd, false},
        {"a file named as a folder, with data", entry({"d/", '0', "", 0644, "x"}) + kEnd, false},
        {"a hard link with a size", entry({"h", '1', "ok.txt", 0644, "x"}) + kEnd, false},
        {"a bad checksum", ok + bad_sum + kEnd, false},
        {"a bad checksum first", bad_sum + ok + kEnd, false},
        {"a checksum of signed bytes", signed_sum + kEnd, true},
        {"a size that is not a number", with_size_field({"b"}, "12x        ") + kEnd, false},
        {"a blank size", with_size_field({"b"}, std::string(12, ' ')) + kEnd, false},
        {"a base-64 size", with_size_field({"b"}, "+0000000002") + kEnd, false},
        {"a negative base-256 size", with_size_field({"b"}, std::string(12, '\xff')) + kEnd, false},
        {"a mode that is not a number",
         edited({"m"}, 0, [](std::string& h) { std::memcpy(h.data() + 100, "rwxr-x-", 7); }) + kEnd, false},
        {"a lone zero block before a member", ok + zero + evil + kEnd, false},
        {"a lone zero block at the end", ok + zero, true},
        {"no end-of-archive blocks", ok, true},
        {"nothing at all", "", false},
        {"what follows the end is never read", ok + kEnd + evil, true},
        {"cut inside a member's data", edited({"c"}, 1024, [](std::string&) {}) + zero, false},
        {"cut inside a header", ok + std::string(100, 'x'), false},
        {"cut inside a long name", gnu_long('L', long_safe).substr(0, 700), false},
        {"a pax record without its newline", entry({"PaxHeaders/x", 'x', "", 0644, "10 path=ab"}) + ok + kEnd, false},
        {"a pax record longer than its header", entry({"PaxHeaders/x", 'x', "", 0644, "99 path=a\n"}) + ok + kEnd,
         false},
        {"a pax record without a key", entry({"PaxHeaders/x", 'x', "", 0644, "8 =abcd\n"}) + ok + kEnd, false},
        {"an invalid pax size", pax('x', {{"size", "-1"}}) + ok + kEnd, false},
        // Owners and times tar cannot take fail the extraction: the tarball is
        // refused as unreadable before anything is unpacked.
        {"pax owners and times tar takes",
         pax('x', {{"uid", "4294967295"},
                   {"gid", "0"},
                   {"mtime", "-12.500"},
                   {"atime", "7e5"},
                   {"ctime", "9223372036854775807"}}) +
             ok + kEnd,
         true},
        {"a pax uid that is not a number", pax('x', {{"uid", "x1"}}) + ok + kEnd, false},
        {"a pax gid past gid_t", pax('x', {{"gid", "4294967296"}}) + ok + kEnd, false},
        {"a pax mtime that is not a time", pax('x', {{"mtime", "+1"}}) + ok + kEnd, false},
        {"a pax ctime past time_t", pax('x', {{"ctime", "9223372036854775808"}}) + ok + kEnd, false},
        {"a global atime that is not a time", pax('g', {{"atime", ""}}) + ok + kEnd, false},
        {"a header uid that is not a number",
         edited({"u"}, 0, [](std::string& h) { std::memcpy(h.data() + 108, "12x4567", 7); }) + kEnd, false},
        {"a base-256 gid past gid_t",
         edited({"g"}, 0, [](std::string& h) { std::memcpy(h.data() + 116, "\x80\0\0\x01\0\0\0\0", 8); }) + kEnd,
         false},
        {"an extended header past the bound",
         pax('x', {{"comment", std::string(vorl_duvu::core::tar_reader::Reader::kMaxExtensionBytes, 'c')}}) + ok + kEnd,
         false},
    };
}

TEST(TarReader, HeadersAreReadAsTarReadsThem) {
    for (const auto& row : shapes()) {
        const Findings f = inspect(gzip_bytes(row.tar));
        EXPECT_EQ(f.readable, row.readable) << row.what;
        if (row.readable) {
            EXPECT_EQ(joined(f), row.problems) << row.what;
        }
    }
}

// The download hands over pieces of any size: the verdict never depends on
// where they are cut.
TEST(TarReader, PiecesGiveTheSameVerdict) {
    for (const auto& row : shapes()) {
        const std::string tgz = gzip_bytes(row.tar);
        for (std::size_t piece : {1u, 7u, 512u, 4099u}) {
            vorl_duvu::core::archive_safety::Inspection inspection;
            for (std::size_t at = 0; at < tgz.size(); at += piece)
                inspection.feed(std::string_view(tgz).substr(at, piece));
            const Findings f = inspection.finish();
            EXPECT_EQ(f.readable, row.readable) << row.what << ", pieces of " << piece;
            EXPECT_EQ(f.problems, inspect(tgz).problems) << row.what << ", pieces of " << piece;
        }
    }
}

// Whether tar escapes any of `names` in its output (bytes outside printable
// ASCII, backslashes), so that they cannot be compared as they are.
bool escaped_by_tar(const Strings& names) {
    return std::any_of(names.begin(), names.end(), [](const std::string& n) {
        return std::any_of(n.begin(), n.end(), [](char c) { return c < 0x20 || c > 0x7e || c == '\\'; });
    });
}

Strings lines_of(const std::string& out) {
    Strings lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// For every stream the reader accepts, GNU tar lists the same members.
TEST(TarReader, MembersMatchGnuTarsListing) {
    for (const auto& row : shapes()) {
        if (!row.readable) continue;
        Strings ours;
        ASSERT_EQ(vorl_duvu::core::tar_reader::read(
                      row.tar, [&](const vorl_duvu::core::tar_reader::Member& m) { ours.push_back(m.name); }),
                  vorl_duvu::core::tar_reader::Status::complete)
            << row.what;
        vorl_duvu::core::process::Spec spec;
        spec.argv = {"tar", "tf", "-"};
        spec.stdin_bytes = row.tar;
        const auto listed = vorl_duvu::core::process::run(spec);
        // What tar cannot list without an error it cannot extract either: the
        // check must not pass it as readable (refused ones may fail in tar).
        if (row.problems.empty()) {
            EXPECT_TRUE(listed.success()) << row.what << "\n" << listed.err;
        }
        const Strings theirs = lines_of(listed.out);
        // tar escapes bytes outside printable ASCII in its listing.
        if (escaped_by_tar(ours)) continue;
        EXPECT_EQ(ours, theirs) << row.what << "\n" << listed.err;
    }
}

// Tar reads headers differently when it extracts than when it lists (a
// link's "data" is skipped by one and read as headers by the other), and the
// extraction is what counts: for every stream the check passes, tar extracts
// exactly the members the reader saw.
TEST(TarReader, MembersMatchWhatGnuTarExtracts) {
    for (const auto& row : shapes()) {
        if (!row.readable || !row.problems.empty()) continue;
        Strings ours;
        vorl_duvu::core::tar_reader::read(
            row.tar, [&](const vorl_duvu::core::tar_reader::Member& m) { ours.push_back(m.name); });
        if (escaped_by_tar(ours)) continue;
        vorl_duvu::core::fs::TempDir dest{"zuvu-extract-"};
        vorl_duvu::core::process::Spec spec;
        spec.argv = {"tar", "xvf", "-", "-C", dest.path().string(), "--no-same-owner", "--no-same-permissions"};
        spec.stdin_bytes = row.tar;
        const auto extracted = vorl_duvu::core::process::run(spec);
        EXPECT_EQ(ours, lines_of(extracted.out)) << row.what << "\n" << extracted.err;
    }
}

TEST(ArchiveSafety, GzipLayer) {
    const std::string raw = tar_bytes({{"ok.txt", '0', "", 0644, "hi"}});
    const std::string tgz = gzip_bytes(raw);
    std::string bad_crc = tgz;
    bad_crc[bad_crc.size() - 6] ^= 1;
    const std::string split_a = gzip_bytes(raw.substr(0, 700)), split_b = gzip_bytes(raw.substr(700));
    std::string zlib_wrapped(compressBound(uLong(raw.size())), '\0');
    uLongf zlen = zlib_wrapped.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(zlib_wrapped.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
                       uLong(raw.size())),
              Z_OK);
    zlib_wrapped.resize(zlen);
    const struct {
        const char* what;
        std::string bytes;
        bool readable;
    } rows[] = {
        {"one member", tgz, true},
        {"members one after the other, as gzip -d reads them", split_a + split_b, true},
        {"zero padding after the stream", tgz + std::string(300, '\0'), true},
        {"garbage after the stream", tgz + "junk", false},
        {"zeros, then garbage", tgz + std::string(10, '\0') + "junk", false},
        {"a second member cut short", tgz + split_b.substr(0, 20), false},
        {"a wrong CRC", bad_crc, false},
        {"cut short", tgz.substr(0, tgz.size() - 4), false},
        {"nothing", "", false},
        {"a zlib stream", zlib_wrapped, false},
        {"a tar that is not compressed", raw, false},
    };
    for (const auto& r : rows) EXPECT_EQ(inspect(r.bytes).readable, r.readable) << r.what;

    // What follows the tar stream's end is no part of the tarball, however
    // it is cut into gzip members: a reader that knows no size may stop
    // once it passes what a maker pads.
    const std::string zeros = gzip_bytes(std::string(1 << 20, '\0'));
    const struct {
        const char* what;
        std::string bytes;
        std::uint64_t least, most;
    } after[] = {
        {"the tarball alone", tgz, 0, 10240},
        {"NUL bytes after it", tgz + std::string(300, '\0'), 300, 300 + 10240},
        {"members of zeros after it", tgz + zeros + zeros, 2 << 20, (2 << 20) + 2 * zeros.size() + 10240},
    };
    for (const auto& r : after) {
        vorl_duvu::core::archive_safety::Inspection inspection;
        inspection.feed(r.bytes);
        EXPECT_GE(inspection.padding(), r.least) << r.what;
        EXPECT_LE(inspection.padding(), r.most) << r.what;
        EXPECT_TRUE(inspection.finish().readable) << r.what;
    }
}

// Problems name members as tar's listing showed them.
TEST(ArchiveSafety, NamesAreShownAsTarListsThem) {
    const auto f = inspect(gzip_bytes(tar_bytes({
        {"../a\nb"},
        {"../back\\slash"},
        {"../ctl\x01\x7f"},
        {"../bad\xff"},
        {"../\xc3\xa9t\xc3\xa9"},
    })));
    EXPECT_EQ(f.problems,
              (Strings{"member escapes package dir: ../a\\nb", "member escapes package dir: ../back\\\\slash",
                       "member escapes package dir: ../ctl\\001\\177", "member escapes package dir: ../bad\\377",
                       "member escapes package dir: ../\xc3\xa9t\xc3\xa9"}));
}

// What each file of an archive holds is known only where no member's bytes
// could land under another's name; pieces of any size give the same sums.
TEST(ArchiveContents, FilesAreKnownOnlyWhereTheirNameHoldsTheirMembersBytes) {
    using vorl_duvu::core::integrity::sha256_bytes;
    struct Row {
        const char* what;
        std::vector<Member> members;
        std::vector<std::pair<std::string, std::string>> known;  // path, bytes
        Strings unknown;
    };
    const std::vector<Row> rows = {
        {"files and folders",
         {{"pkg/", '5'}, {"pkg/a.txt", '0', "", 0644, "A"}, {"pkg/b/c", '0', "", 0755, "CC"}},
         {{"pkg/a.txt", "A"}, {"pkg/b/c", "CC"}},
         {"pkg", "pkg/b"}},
        {"names spelled loosely", {{"./", '5'}, {"./pkg//./a.txt", '0', "", 0644, "A"}}, {{"pkg/a.txt", "A"}}, {}},
        {"an empty file", {{"e", '0', "", 0644, ""}}, {{"e", ""}}, {}},
        {"a plain member named as a folder", {{"d/", '0'}, {"a.txt", '0', "", 0644, "A"}}, {{"a.txt", "A"}}, {"d"}},
        {"a link and a hard link beside files",
         {{"a.txt", '0', "", 0644, "A"}, {"l", '2', "a.txt"}, {"h", '1', "a.txt"}},
         {{"a.txt", "A"}},
         {"l", "h"}},
        {"a name given twice",
         {{"a.txt", '0', "", 0644, "A"}, {"b.txt"}, {"a.txt", '0', "", 0644, "B"}},
         {},
         {"a.txt", "b.txt"}},
        {"a file where a folder was", {{"a/", '5'}, {"a", '0', "", 0644, "A"}, {"b.txt"}}, {}, {"a", "b.txt"}},
        // Told apart from the path tar writes to, wherever the second comes.
        {"a name given twice, spelled apart and far apart",
         {{"./x/a", '0', "", 0644, "A"}, {"b.txt"}, {"c/d"}, {"x//a", '0', "", 0644, "B"}, {"e.txt"}},
         {},
         {"x/a", "b.txt", "c/d", "e.txt"}},
        {"two names a file system may take for one",
         {{"d/A.txt", '0', "", 0644, "A"}, {"D/a.txt", '0', "", 0644, "B"}},
         {{"d/A.txt", "A"}, {"D/a.txt", "B"}},
         {}},
        // What tar makes of these names is the walk's to judge (below).
        {"a file written through a link",
         {{"sub/", '5'}, {"sub/a.txt", '0', "", 0644, "A"}, {"lnk", '2', "sub"}, {"lnk/a.txt", '0', "", 0644, "B"}},
         {{"sub/a.txt", "A"}, {"lnk/a.txt", "B"}},
         {"lnk"}},
        {"a FIFO", {{"a.txt", '0', "", 0644, "A"}, {"p", '6'}}, {}, {"a.txt"}},
        // One sum serves file after file: nothing of one reaches the next.
        {"files between links and empty files",
         {{"a", '0', "", 0644, "AA"}, {"l", '2', "a"}, {"e", '0', "", 0644, ""}, {"b", '0', "", 0644, "B"}},
         {{"a", "AA"}, {"e", ""}, {"b", "B"}},
         {"l"}},
    };
    for (const auto& row : rows) {
        const std::string tgz = gzip_bytes(tar_bytes(row.members));
        for (std::size_t piece : {1u, 511u, 1u << 16}) {
            SCOPED_TRACE(std::string(row.what) + ", pieces of " + std::to_string(piece));
            vorl_duvu::core::archive_safety::Inspection inspection;
            for (std::size_t at = 0; at < tgz.size(); at += piece)
                inspection.feed(std::string_view(tgz).substr(at, piece));
            const Findings f = inspection.finish();
            ASSERT_TRUE(f.readable);
            for (const auto& [path, bytes] : row.known) {
                const auto* file = f.contents.file(path);
                ASSERT_TRUE(file) << path;
                EXPECT_EQ(file->size, bytes.size()) << path;
                EXPECT_EQ(file->digest(), sha256_bytes(bytes)) << path;
            }
            for (const auto& path : row.unknown) EXPECT_FALSE(f.contents.file(path)) << path;
        }
    }
}

// A file is found by its path whatever order the paths are asked in: a
// walk's (a folder's files after its entry, where "a/b" sorts after "a.c"),
// backwards, again, or after a path that names nothing or no file.
TEST(ArchiveContents, FilesAreFoundInAnyOrderTheyAreAskedFor) {
    using vorl_duvu::core::integrity::sha256_bytes;
    const std::vector<Member> members = {
        {"./", '5'},
        {"a/", '5'},
        {"a/x", '0', "", 0644, "AX"},
        {"a/y", '0', "", 0644, "AY"},
        {"a.c", '0', "", 0644, "AC"},
        {"b/", '5'},
        {"b/l", '2', "x"},
        {"b/z", '0', "", 0644, "BZ"},
        {"c", '0', "", 0644, "C"},
    };
    const std::map<std::string, std::string> files = {
        {"a/x", "AX"}, {"a/y", "AY"}, {"a.c", "AC"}, {"b/z", "BZ"}, {"c", "C"}};
    const Findings f = inspect(gzip_bytes(tar_bytes(members)));
    ASSERT_TRUE(f.readable);
    const std::vector<Strings> orders = {
        {"a/x", "a/y", "a.c", "b/z", "c"},
        {"a.c", "a/x", "a/y", "b/z", "c"},
        {"c", "b/z", "a.c", "a/y", "a/x"},
        {"a/x", "a/x", "a/y", "a/y", "c", "c"},
        {"a", "a/x", "b/l", "b/z", "b", "a/y", "zz", "a.c", "", "c"},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(vorl_duvu::core::text::join(order, " "));
        for (const auto& path : order) {
            const auto* file = f.contents.file(path);
            const auto known = files.find(path);
            if (known == files.end()) {
                EXPECT_FALSE(file) << path;
                continue;
            }
            ASSERT_TRUE(file) << path;
            EXPECT_EQ(file->digest(), sha256_bytes(known->second)) << path;
        }
    }
}

// Where tar writes a member's bytes under another's name (through a link
// it made, or a hard link to one), the tree is summed as it stands: the
// member whose name was taken stands nowhere under its own, and the walk
// reads the tree again rather than believe the archive.
TEST_F(ArchiveTest, AMemberWrittenUnderAnothersNameIsSummedAsItStands) {
    struct Row {
        const char* what;
        std::vector<Member> members;
    };
    const std::vector<Row> rows = {
        {"plain files", {{"d/", '5'}, {"d/x", '0', "", 0644, "AAAA"}, {"y", '0', "", 0644, "BBBB"}}},
        {"through a link",
         {{"d/", '5'}, {"d/x", '0', "", 0644, "AAAA"}, {"s", '2', "d"}, {"s/x", '0', "", 0644, "BBBB"}}},
        {"through a hard link to a link",
         {{"d/", '5'},
          {"d/x", '0', "", 0644, "AAAA"},
          {"s", '2', "d"},
          {"h", '1', "s"},
          {"h/x", '0', "", 0644, "BBBB"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto archive = tmp_.path() / (std::string(row.what) + ".tgz");
        write_tgz(archive, row.members);
        vorl_duvu::core::archive_safety::Inspection inspection;
        vorl_duvu::core::fs::read_in_pieces(archive, [&](std::string_view piece) { inspection.feed(piece); });
        const Findings f = inspection.finish();
        ASSERT_TRUE(f.readable);
        ASSERT_TRUE(f.problems.empty()) << joined(f);
        const auto dir = tmp_.path() / row.what;
        stdfs::create_directory(dir);
        vorl_duvu::commands::pkg::install::extract_tarball(archive, dir, true);
        const vorl_duvu::core::fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        namespace install = vorl_duvu::commands::pkg::install;
        EXPECT_EQ(install::module_tree(fd.get(), dir, &f.contents).digest, install::module_tree(fd.get(), dir).digest);
    }
}

// For every archive of the table the check passes (none writes a member
// under another's name), each file it says it knows is, byte for byte, the
// file tar extracts there.
TEST(ArchiveContents, KnownFilesAreWhatTarExtracts) {
    std::size_t compared = 0;
    for (const auto& row : shapes()) {
        const Findings f = inspect(gzip_bytes(row.tar));
        if (!f.readable || !f.problems.empty()) continue;
        vorl_duvu::core::fs::TempDir dest{"zuvu-extract-"};
        vorl_duvu::core::process::Spec spec;
        spec.argv = {"tar", "xf", "-", "-C", dest.path().string(), "--no-same-owner", "--no-same-permissions"};
        spec.stdin_bytes = row.tar;
        if (!vorl_duvu::core::process::run(spec).success()) continue;
        for (const auto& entry : stdfs::recursive_directory_iterator(dest.path())) {
            const std::string path = stdfs::relative(entry.path(), dest.path()).string();
            const auto* file = f.contents.file(path);
            if (!file) continue;
            ASSERT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << row.what << ": " << path;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(file->size, bytes.size()) << row.what << ": " << path;
            EXPECT_EQ(file->digest(), vorl_duvu::core::integrity::sha256_bytes(bytes)) << row.what << ": " << path;
            ++compared;
        }
    }
    EXPECT_GT(compared, 10u);
}

// Archives as GNU tar writes them in each of its formats, with names and a
// link target too long for the plain header.
TEST_F(ArchiveTest, TarballsMadeByTarPass) {
    const auto src = tmp_.path() / "src";
    const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e') + "/" + std::string(60, 'f');
    stdfs::create_directories(src / deep);
    std::ofstream(src / deep / "file.txt") << "x";
    stdfs::create_symlink(deep + "/file.txt", src / "link");
    for (const char* format : {"gnu", "pax", "oldgnu", "posix"}) {
        const auto archive = tmp_.path() / (std::string(format) + ".tgz");
        vorl_duvu::core::process::Spec spec;
        spec.argv = {"tar", "czf", archive.string(), "--format", format, "-C", src.string(), "."};
        ASSERT_TRUE(vorl_duvu::core::process::run(spec).success()) << format;
        EXPECT_EQ(refusal(archive), "") << format;
    }
    stdfs::create_symlink("../" + deep, src / "up");
    const auto archive = tmp_.path() / "up.tgz";
    vorl_duvu::core::process::Spec spec;
    spec.argv = {"tar", "czf", archive.string(), "--format", "pax", "-C", src.string(), "."};
    ASSERT_TRUE(vorl_duvu::core::process::run(spec).success());
    EXPECT_EQ(refusal(archive), std::string(kHead) + "symlink target escapes package dir: ../" + deep);
}

}  // namespace

#include "support/fake_programs.hpp"

namespace {

// A stand-in tar on PATH records every run: the check reads the archive
// itself and runs none.
class FakeTarTest : public ArchiveTest {
protected:
    void SetUp() override {
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        ::setenv("PATH", (fakes_.dir().string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
    vorl_duvu::test::FakePrograms fakes_;
    std::string old_path_;
};

TEST_F(FakeTarTest, LinkTargetsAreCheckedWithoutTar) {
    fakes_.add("tar", {.exit_code = 2});
    const auto archive = tgz({
        {"s", '2', "sub/file  ", 0777},
        {"h", '1', "../../etc/passwd"},
        {"g", '1', "~/x"},
        {"e", '1', ""},
        // Blanks around a target are trimmed before the test, as they were
        // from tar's listing; a tab is listed as "\t" and so never was.
        {"t", '2', " /abs ", 0777},
        {"u", '2', "\t/abs", 0777},
    });
    EXPECT_EQ(refusal(archive), std::string(kHead) +
                                    "hardlink target escapes package dir: ../../etc/passwd\n"
                                    "  hardlink target escapes package dir: ~/x\n"
                                    "  symlink target escapes package dir: /abs");
    EXPECT_TRUE(fakes_.calls("tar").empty());
}

TEST_F(FakeTarTest, TarNeverSeesTheApiToken) {
    const auto seen = fakes_.dir().parent_path() / "seen";
    fakes_.add("tar", {.shell = "echo \"[${VORLPKG_TOKEN-}${VORL_DUVU_TOKEN-}]\" >> '" + seen.string() + "'"});
    ::setenv("VORLPKG_TOKEN", "secret-1", 1);
    ::setenv("VORL_DUVU_TOKEN", "secret-2", 1);
    vorl_duvu::commands::pkg::install::extract_tarball("/c/p.tgz", "/w", false);
    ::unsetenv("VORLPKG_TOKEN");
    ::unsetenv("VORL_DUVU_TOKEN");
    std::ifstream in(seen);
    const std::string runs(std::istreambuf_iterator<char>(in), {});
    // The extraction (and the version probe, if this test asks first).
    EXPECT_GE(runs.size(), 3u);
    EXPECT_EQ(runs.find("secret"), std::string::npos) << runs;
}

// The checked tarball is handed over open; tar must still get it as a file
// it can read whole (given "-", GNU tar pipes it to gzip a record at a
// time), and as the file held, not what its name holds by now; and it runs
// in the folder held, not the one its name holds by now.
TEST_F(FakeTarTest, TheHeldArchiveReachesTarAsThatFileInTheHeldFolder) {
    const auto archive = tgz({{"ok.txt"}});
    const auto copy = tmp_.path() / "held.tgz";
    stdfs::copy_file(archive, copy);
    const auto seen = tmp_.path() / "seen";
    fakes_.add("tar", {.shell = "[ \"$1\" = --version ] && { echo 'tar (GNU tar) 1.34'; exit 0; }; { stat -L -c %F "
                                "\"$2\"; cmp -s \"$2\" '" +
                                copy.string() + "' && echo same; echo \"$4\"; pwd -P; } > '" + seen.string() + "'"});
    const vorl_duvu::core::fs::Fd held(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    char first[10];
    ASSERT_EQ(::read(held.get(), first, sizeof first), 10);  // not at its start
    stdfs::rename(tgz({{"other.txt"}}), archive);            // the name now holds another
    const auto work = tmp_.path() / "w";
    stdfs::create_directory(work);
    const vorl_duvu::core::fs::Fd folder(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    stdfs::rename(work, tmp_.path() / "proved");  // another folder now at its name
    stdfs::create_directory(work);
    vorl_duvu::commands::pkg::install::extract_tarball(held.get(), folder.get(), work, false);
    std::ifstream in(seen);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "regular file\nsame\n.\n" + stdfs::canonical(tmp_.path() / "proved").string() + "\n");
}

TEST_F(FakeTarTest, TheCheckNeedsNoTar) {
    ::setenv("PATH", fakes_.dir().parent_path().c_str(), 1);
    EXPECT_EQ(refusal(tgz({{"ok.txt"}, {"l", '2', "../up", 0777}})),
              std::string(kHead) + "symlink target escapes package dir: ../up");
    EXPECT_EQ(refusal(tgz({{"ok.txt"}, {"dir/", '5', "", 0755}})), "");
}

}  // namespace
