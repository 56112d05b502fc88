#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fstream>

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

}  // namespace
