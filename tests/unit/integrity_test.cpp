#include <gtest/gtest.h>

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
