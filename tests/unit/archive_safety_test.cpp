#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "commands/pkg/install/extract.hpp"
#include "core/archive_safety.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"

namespace stdfs = std::filesystem;
using vorl_duvu::core::archive_safety::assert_safe_archive;
using vorl_duvu::core::archive_safety::is_unsafe_archive_path;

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

std::string tar_bytes(const std::vector<Member>& members) {
    std::string out;
    for (const auto& m : members) {
        char h[512] = {};
        std::memcpy(h, m.name.data(), std::min<std::size_t>(m.name.size(), 100));
        octal(h + 100, 8, m.mode);
        octal(h + 108, 8, m.uid);
        octal(h + 116, 8, m.uid);
        octal(h + 124, 12, m.type == '0' ? m.body.size() : 0);
        octal(h + 136, 12, 1700000000);
        h[156] = m.type;
        std::memcpy(h + 157, m.link.data(), std::min<std::size_t>(m.link.size(), 100));
        std::memcpy(h + 257,
                    "ustar\0"
                    "00",
                    8);
        std::memcpy(h + 265, m.uname.data(), std::min<std::size_t>(m.uname.size(), 31));
        std::memcpy(h + 297, m.uname.data(), std::min<std::size_t>(m.uname.size(), 31));
        if (m.type == '3') {
            octal(h + 329, 8, 1);
            octal(h + 337, 8, 3);
        }
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        out.append(h, 512);
        if (m.type == '0') {
            out += m.body;
            out.append((512 - m.body.size() % 512) % 512, '\0');
        }
    }
    out.append(1024, '\0');
    return out;
}

void write_tgz(const stdfs::path& path, const std::vector<Member>& members) {
    const std::string raw = tar_bytes(members);
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, raw.data(), unsigned(raw.size())), int(raw.size()));
    gzclose(f);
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
        // Listed as "x -> y -> /etc/passwd": the real target would read as "y -> /etc/passwd".
        {"symlink named with an arrow",
         {{"x -> y", '2', "/etc/passwd", 0777}},
         "member name contains \" -> \": x -> y"},
        {"hard link named with the listing words",
         {{"a link to b", '1', "/etc/passwd"}},
         "member name contains \" link to \": a link to b"},
        // An owner name cannot pose as the arrow: owners are listed as numbers.
        {"owner named with an arrow",
         {{"l", '2', "/etc/passwd", 0777, "", "x -> y"}},
         "symlink target escapes package dir: /etc/passwd"},
        {"hard link up",
         {{"h", '1', "../../outside/secret"}},
         "hardlink target escapes package dir: ../../outside/secret"},
        {"device node", {{"dev", '3', "", 0666}}, "member is not a file, folder or link: dev"},
        {"FIFO", {{"pipe", '6', "", 0644}}, "member is not a file, folder or link: pipe"},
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
    EXPECT_TRUE(vorl_duvu::commands::pkg::install::tar_is_gnu());  // the test machine has GNU tar
    EXPECT_TRUE(vorl_duvu::commands::pkg::install::tar_is_gnu());
}

TEST_F(ArchiveTest, FailedExtractionIsAnError) {
    const auto p = tmp_.path() / "plain.tgz";
    std::ofstream(p) << "not gzip";
    testing::internal::CaptureStderr();
    EXPECT_THROW(vorl_duvu::commands::pkg::install::extract_tarball(p, tmp_.path(), false), vorl_duvu::Error);
    testing::internal::GetCapturedStderr();
}

}  // namespace

#include "support/fake_programs.hpp"

namespace {

// A stand-in tar prints listings that GNU tar would not produce, so the
// parsing of each line shape is pinned down.
class FakeTarTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        ::setenv("PATH", (fakes_.dir().string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
    void fake_tar(const std::string& names, const std::string& details, int details_exit = 0) {
        fakes_.add("tar", {.shell = "case \"$1\" in tzf) printf '%s' '" + names + "';; *) printf '%s' '" + details +
                                    "'; exit " + std::to_string(details_exit) + ";; esac"});
    }
    vorl_duvu::test::FakePrograms fakes_;
    std::string old_path_;
};

TEST_F(FakeTarTest, LinkLinesAndArguments) {
    fake_tar("a\n./\n",
             "lrwxrwxrwx 0/0 0 2024-01-01 00:00 s -> sub/file  \n"
             "hrw-r--r-- 0/0 0 2024-01-01 00:00 h -> ../../etc/passwd\n"
             "hrw-r--r-- 0/0 0 2024-01-01 00:00 g link to ~/x\n"
             "hrw-r--r-- 0/0 0 2024-01-01 00:00 unreadable\n"
             "lrwxrwxrwx 0/0 0 2024-01-01 00:00 t -> \t/abs \n");
    EXPECT_EQ(refusal("/c/p.tgz"),
              std::string(kHead) +
                  "hardlink target escapes package dir: ../../etc/passwd\n"
                  "  hardlink target escapes package dir: ~/x\n"
                  "  cannot read the link target of: hrw-r--r-- 0/0 0 2024-01-01 00:00 unreadable\n"
                  "  symlink target escapes package dir: /abs");
    EXPECT_EQ(fakes_.calls("tar"), (std::vector<std::vector<std::string>>{
                                       {"tzf", "/c/p.tgz"}, {"--numeric-owner", "-P", "-tzvf", "/c/p.tgz"}}));
}

TEST_F(FakeTarTest, TarNeverSeesTheApiToken) {
    const auto seen = fakes_.dir().parent_path() / "seen";
    fakes_.add("tar", {.shell = "echo \"[${VORLPKG_TOKEN-}${VORL_DUVU_TOKEN-}]\" >> '" + seen.string() + "'"});
    ::setenv("VORLPKG_TOKEN", "secret-1", 1);
    ::setenv("VORL_DUVU_TOKEN", "secret-2", 1);
    EXPECT_EQ(refusal("/c/p.tgz"), "");
    vorl_duvu::commands::pkg::install::extract_tarball("/c/p.tgz", "/w", false);
    ::unsetenv("VORLPKG_TOKEN");
    ::unsetenv("VORL_DUVU_TOKEN");
    std::ifstream in(seen);
    const std::string runs(std::istreambuf_iterator<char>(in), {});
    // Two listings and the extraction (and the version probe, if this test asks first).
    EXPECT_GE(runs.size(), 9u);
    EXPECT_EQ(runs.find("secret"), std::string::npos) << runs;
}

TEST_F(FakeTarTest, LongListingMustSucceed) {
    // Without the long listing, links and special members would go unchecked.
    fake_tar("a\n", "", 2);
    EXPECT_EQ(refusal("/c/p.tgz"), "cannot inspect tarball /c/p.tgz");
    // No tar at all: the start error under the same line.
    ::setenv("PATH", fakes_.dir().parent_path().c_str(), 1);
    const std::string got = refusal("/c/p.tgz");
    EXPECT_EQ(got.rfind("cannot inspect tarball /c/p.tgz: ", 0), 0u) << got;
    EXPECT_NE(got.find("No such file or directory"), std::string::npos) << got;
}

}  // namespace
