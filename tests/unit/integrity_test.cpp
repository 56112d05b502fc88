#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/temporary.hpp"

namespace integrity = vorl_duvu::core::integrity;

namespace {

TEST(Integrity, Bytes) {
    EXPECT_EQ(integrity::sha256_bytes(""),
              "sha256-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(integrity::sha256_bytes("abc"),
              "sha256-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(integrity::sha256_bytes(std::string("a\0b", 3)).size(), 71u);
    EXPECT_EQ(integrity::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A sum started over sums only what comes after: once finished, midway
// (what came before is dropped), and twice in a row.
TEST(Integrity, ASumStartedOverSumsOnlyWhatFollows) {
    integrity::Sha256 sum;
    sum.update("first");
    EXPECT_EQ(sum.integrity(), integrity::sha256_bytes("first"));
    sum.restart();
    sum.update("abc");
    EXPECT_EQ(sum.integrity(), integrity::sha256_bytes("abc"));
    sum.restart();
    sum.update("dropped");
    sum.restart();
    sum.restart();
    EXPECT_EQ(sum.integrity(), integrity::sha256_bytes(""));
}

// A digest held as its bytes spells back as the text it was summed as, and
// only that text (lowercase, the prefix, 64 digits) reads as one.
TEST(Integrity, ADigestsBytesSpellAndReadAsItsText) {
    integrity::Sha256 sum;
    sum.update("abc");
    const integrity::Sum256 abc = sum.sum();
    integrity::Sum256::Text text;
    EXPECT_EQ(abc.spell(text), integrity::sha256_bytes("abc"));
    EXPECT_EQ(abc.integrity(), integrity::sha256_bytes("abc"));
    EXPECT_EQ(integrity::sha256_sum("abc"), abc);
    EXPECT_EQ(integrity::Sum256::parse(integrity::sha256_bytes("abc")), abc);
    EXPECT_EQ(integrity::Sum256::parse(integrity::sha256_bytes("")), integrity::sha256_sum(""));
    const std::string good = integrity::sha256_bytes("abc");
    std::string upper = good;
    upper.back() = 'D';
    const std::vector<std::pair<const char*, std::string>> others = {
        {"empty", ""},
        {"bare hex", integrity::sha256_hex("abc")},
        {"one digit short", good.substr(0, good.size() - 1)},
        {"one digit more", good + "0"},
        {"an upper-case digit", upper},
        {"another prefix", "sha512-" + good.substr(7)},
        {"a blank for a digit", good.substr(0, 20) + " " + good.substr(21)},
        {"a sha1 digest", "sha256-" + std::string(40, 'a')},
    };
    for (const auto& [name, textual] : others) EXPECT_FALSE(integrity::Sum256::parse(textual)) << name;
}

// RFC 4231's cases: a short key, a key of a whole block's worth and more
// (hashed first), and data longer than a block.
TEST(Integrity, HmacSha256MatchesTheStandardsVectors) {
    struct Row {
        std::string key;
        std::string data;
        const char* mac;
    };
    const std::vector<Row> rows = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& row : rows) EXPECT_EQ(integrity::hmac_sha256_hex(row.key, row.data), row.mac) << row.data;
}

TEST(Integrity, FileStreamsInChunks) {
    vorl_duvu::core::fs::TempDir dir("zuvu-integrity-");
    const auto path = dir.path() / "big.bin";
    std::string content(3 * 1024 * 1024 + 1, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(integrity::sha256_file(path), integrity::sha256_bytes(content));
}

TEST(Integrity, FileErrors) {
    vorl_duvu::core::fs::TempDir dir("zuvu-integrity-");
    const auto missing = dir.path() / "missing";
    try {
        integrity::sha256_file(missing);
        FAIL();
    } catch (const vorl_duvu::Error& e) {
        EXPECT_EQ(std::string(e.what()), "reading " + missing.string() + ": No such file or directory");
    }
    try {
        integrity::sha256_file(dir.path());
        FAIL();
    } catch (const vorl_duvu::Error& e) {
        EXPECT_EQ(std::string(e.what()), "reading " + dir.path().string() + ": Is a directory");
    }
}

// The digest of a file read through its descriptor agrees with sha1sum's
// for sizes around the piece it is read by, and for a sparse file larger
// than any piece (its holes read as zeros); a descriptor that cannot be read
// gives none.
TEST(Integrity, Sha1OfFileAgreesWithSha1sum) {
    if (::access("/usr/bin/sha1sum", X_OK) != 0) GTEST_SKIP() << "sha1sum is not installed";
    vorl_duvu::core::fs::TempDir dir("zuvu-integrity-");
    const auto sha1sum = [](const std::filesystem::path& path) {
        FILE* pipe = ::popen(("/usr/bin/sha1sum < '" + path.string() + "'").c_str(), "r");
        char out[41] = {};
        const std::size_t n = pipe ? std::fread(out, 1, 40, pipe) : 0;
        if (pipe) ::pclose(pipe);
        return std::string(out, n);
    };
    const auto ours = [](const std::filesystem::path& path) {
        const vorl_duvu::core::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return integrity::sha1_of_file(fd.get());
    };
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{256 * 1024 - 1}, std::size_t{256 * 1024},
                                   std::size_t{256 * 1024 + 1}, std::size_t{3 << 20}}) {
        SCOPED_TRACE(size);
        const auto path = dir.path() / ("f" + std::to_string(size));
        std::string content(size, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
        std::ofstream(path, std::ios::binary) << content;
        EXPECT_EQ(ours(path), integrity::sha1_hex(content));
        EXPECT_EQ(ours(path), sha1sum(path));
    }
    // 512 MiB and a few bytes, mostly holes, with data at both ends and in
    // the middle: past 2^32 bits, where a length counted in 32 bits wraps.
    const auto sparse = dir.path() / "sparse";
    {
        const vorl_duvu::core::fs::Fd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.valid());
        for (const off_t at : {off_t{0}, off_t{256} << 20, (off_t{512} << 20) + 3})
            ASSERT_EQ(::pwrite(fd.get(), "data", 4, at), 4);
    }
    const auto digest = ours(sparse);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, sha1sum(sparse));
    const vorl_duvu::core::fs::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    errno = 0;
    EXPECT_EQ(integrity::sha1_of_file(folder.get()), std::nullopt);
    EXPECT_EQ(errno, EISDIR);
}

// A bounded read judges by what is known: a file whose size says more is
// not read at all, one that holds no more is summed whole, and the NUL
// check of a larger file is no. A FIFO, whose size says nothing, is read no
// further than one byte past the bound.
TEST(Integrity, ABoundedReadStopsAtWhatIsKnown) {
    vorl_duvu::core::fs::TempDir dir("zuvu-integrity-");
    const auto open_file = [&](const char* name) {
        return vorl_duvu::core::fs::Fd(::open((dir.path() / name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    };
    std::ofstream(dir.path() / "five", std::ios::binary) << "12345";
    ASSERT_EQ(::truncate((dir.path() / "five").c_str(), 5), 0);
    {
        const vorl_duvu::core::fs::Fd huge(::open((dir.path() / "huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::ftruncate(huge.get(), off_t{16} << 30), 0);
    }
    struct Row {
        const char* name;
        std::uint64_t limit;
        std::optional<std::string> sha1;
    };
    for (const Row& row :
         {Row{"five", 5, integrity::sha1_hex("12345")}, Row{"five", 4, std::nullopt}, Row{"huge", 5, std::nullopt}}) {
        SCOPED_TRACE(std::string(row.name) + " within " + std::to_string(row.limit));
        const auto fd = open_file(row.name);
        errno = 0;
        EXPECT_EQ(integrity::sha1_of_file(fd.get(), row.limit), row.sha1);
        if (!row.sha1) {
            EXPECT_EQ(errno, EFBIG);
        }
    }
    EXPECT_TRUE(integrity::holds_sha1(open_file("five").get(), 5, integrity::sha1_hex("12345")));
    EXPECT_FALSE(integrity::holds_sha1(open_file("five").get(), 4, integrity::sha1_hex("1234")));
    EXPECT_FALSE(integrity::only_nul_bytes(open_file("huge").get(), 1 << 20));

    // A stream that never ends: one byte past the bound decides.
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const vorl_duvu::core::fs::Fd in(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const vorl_duvu::core::fs::Fd out(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(in.valid() && out.valid());
    ASSERT_EQ(::write(out.get(), "0123456789", 10), 10);
    ::fcntl(in.get(), F_SETFL, 0);
    std::uint64_t seen = 0;
    EXPECT_EQ(integrity::read_within(in.get(), 4, [&](std::string_view piece) { seen += piece.size(); }), EFBIG);
    EXPECT_LE(seen, 4u);
    char rest[16];
    EXPECT_EQ(::read(in.get(), rest, sizeof rest), 5);
}

}  // namespace
