#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "commands/pkg/install/registry_key.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/temporary.hpp"
#include "support/package_builder.hpp"

namespace crypto = vorl_duvu::core::crypto;
namespace stdfs = std::filesystem;
using crypto::RegistryKey;
using vorl_duvu::Json;
using vorl_duvu::test::b64;

namespace {

// An Ed25519 key pair made with OpenSSL for the test.
struct TestKey {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                             &EVP_PKEY_free};
    std::string raw() const {
        std::string out(32, '\0');
        std::size_t len = out.size();
        EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(out.data()), &len);
        return out;
    }
    std::string spki() const {
        unsigned char* der = nullptr;
        const int len = i2d_PUBKEY(pkey.get(), &der);
        std::string out(reinterpret_cast<char*>(der), std::size_t(len));
        OPENSSL_free(der);
        return out;
    }
    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
        std::string sig(64, '\0');
        std::size_t len = sig.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return sig;
    }
};

TEST(Base64, StrictDecoding) {
    const struct {
        const char* text;
        std::optional<std::string> want;
    } rows[] = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"Zg", std::nullopt},      // padding missing
        {"Zg=", std::nullopt},
        {"Zh==", std::nullopt},    // stray bits after the last byte
        {"Zm9=", std::nullopt},
        {"Z===", std::nullopt},
        {"Zg==Zg==", std::nullopt},  // padding only at the end
        {"Zm9v\n", std::nullopt},
        {" Zm9v", std::nullopt},
        {"Zm-_", std::nullopt},    // URL-safe alphabet is not ours
        {"=Zm9", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(crypto::base64_decode(r.text), r.want) << r.text;
}

TEST(Signature, MessageBytes) {
    EXPECT_EQ(crypto::signature_message("acme", "tool", "1.2.3", "sha256-ab"),
              "vorlpkg-sig-v1\nacme/tool@1.2.3\nsha256-ab");
}

TEST(Signature, VerifiesRawAndSpkiKeysAndRejectsTampering) {
    const TestKey key, other;
    ASSERT_TRUE(key.pkey);
    ASSERT_EQ(key.spki().size(), 44u);
    const std::string integ = vorl_duvu::core::integrity::sha256_bytes("tarball bytes");
    const std::string msg = crypto::signature_message("acme", "tool", "1.2.3", integ);
    const std::string sig = b64(key.sign(msg));
    const std::string raw = b64(key.raw()), spki = b64(key.spki());
    std::string odd_prefix = std::string(12, '\x5a') + key.raw();  // the 12 leading bytes are not examined

    EXPECT_TRUE(crypto::verify_signature("acme", "tool", "1.2.3", integ, sig, raw));
    EXPECT_TRUE(crypto::verify_signature("acme", "tool", "1.2.3", integ, sig, spki));
    EXPECT_TRUE(crypto::verify_signature("acme", "tool", "1.2.3", integ, sig, b64(odd_prefix)));

    std::string sig_bytes = key.sign(msg);
    std::string flipped = sig_bytes;
    flipped[10] ^= 1;
    const struct {
        const char* what;
        std::string owner, slug, version, integrity, signature, key;
    } bad[] = {
        {"message with an extra line feed", "acme", "tool", "1.2.3", integ, b64(key.sign(msg + "\n")), raw},
        {"other owner", "acme2", "tool", "1.2.3", integ, sig, raw},
        {"other slug", "acme", "tool2", "1.2.3", integ, sig, raw},
        {"other version", "acme", "tool", "1.2.4", integ, sig, raw},
        {"other integrity", "acme", "tool", "1.2.3", vorl_duvu::core::integrity::sha256_bytes("x"), sig, raw},
        {"other key", "acme", "tool", "1.2.3", integ, sig, b64(other.raw())},
        {"flipped signature bit", "acme", "tool", "1.2.3", integ, b64(flipped), raw},
        {"33-byte key", "acme", "tool", "1.2.3", integ, sig, b64(key.raw() + "x")},
        {"31-byte key", "acme", "tool", "1.2.3", integ, sig, b64(key.raw().substr(1))},
        {"63-byte signature", "acme", "tool", "1.2.3", integ, b64(sig_bytes.substr(0, 63)), raw},
        {"signature without padding", "acme", "tool", "1.2.3", integ, sig.substr(0, sig.size() - 2), raw},
        {"key without padding", "acme", "tool", "1.2.3", integ, sig, raw.substr(0, raw.size() - 1)},
        {"signature with a line feed", "acme", "tool", "1.2.3", integ, sig + "\n", raw},
        {"bad Base64", "acme", "tool", "1.2.3", integ, "!!!!" + sig.substr(4), raw},
        {"empty owner", "", "tool", "1.2.3", integ, sig, raw},
        {"empty integrity", "acme", "tool", "1.2.3", "", sig, raw},
        {"empty signature", "acme", "tool", "1.2.3", integ, "", raw},
        {"empty key", "acme", "tool", "1.2.3", integ, sig, ""},
        {"key that is not a curve point", "acme", "tool", "1.2.3", integ, sig, b64(std::string(31, '\xff') + '\x7f')},
    };
    for (const auto& r : bad)
        EXPECT_FALSE(crypto::verify_signature(r.owner, r.slug, r.version, r.integrity, r.signature, r.key))
            << r.what;

    // Slug and version may be empty.
    const std::string bare = crypto::signature_message("acme", "", "", integ);
    EXPECT_TRUE(crypto::verify_signature("acme", "", "", integ, b64(key.sign(bare)), raw));
}

// --- Pinning --------------------------------------------------------------

std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class PinTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* v = std::getenv("VORLPKG_PREFIX")) old_ = v;
        ::setenv("VORLPKG_PREFIX", (tmp_.path() / "prefix").c_str(), 1);
        pin_file_ = tmp_.path() / "prefix" / ".cache" / "registry-keys.json";
    }
    void TearDown() override {
        if (old_)
            ::setenv("VORLPKG_PREFIX", old_->c_str(), 1);
        else
            ::unsetenv("VORLPKG_PREFIX");
    }
    void write_pins(std::string_view bytes) {
        stdfs::create_directories(pin_file_.parent_path());
        std::ofstream(pin_file_, std::ios::binary) << bytes;
    }

    vorl_duvu::core::fs::TempDir tmp_{"zuvu-pin-"};
    std::optional<std::string> old_;
    stdfs::path pin_file_;
    const std::string url_ = "https://reg.example";
    const RegistryKey k1_{"k1", "AAAA"}, k2_{"k2", "BBBB"};
};

TEST_F(PinTest, FirstUsePinsThenThePinDecides) {
    EXPECT_EQ(crypto::pin_file_path(), pin_file_);
    EXPECT_EQ(crypto::resolve_registry_key(url_, std::nullopt), std::nullopt);
    EXPECT_FALSE(stdfs::exists(pin_file_));

    EXPECT_EQ(crypto::resolve_registry_key(url_, k1_), k1_);
    const std::string pinned =
        "{\n  \"https://reg.example\": {\n    \"key_id\": \"k1\",\n    \"public_key\": \"AAAA\"\n  }\n}";
    EXPECT_EQ(slurp(pin_file_), pinned);

    // Same id: the pinned public key wins and the file is not rewritten.
    const auto before = stdfs::last_write_time(pin_file_);
    EXPECT_EQ(crypto::resolve_registry_key(url_, RegistryKey{"k1", "CCCC"}), k1_);
    EXPECT_EQ(crypto::resolve_registry_key(url_, std::nullopt), k1_);  // registry unreachable
    EXPECT_EQ(stdfs::last_write_time(pin_file_), before);
    EXPECT_EQ(slurp(pin_file_), pinned);

    try {
        crypto::resolve_registry_key(url_, k2_);
        FAIL();
    } catch (const vorl_duvu::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "registry signing key for https://reg.example changed (pinned k1, now k2). If this is "
                  "intentional, delete " + pin_file_.string() + "; otherwise you may be under attack.");
    }
    EXPECT_EQ(slurp(pin_file_), pinned);

    // Another registry is pinned beside it.
    EXPECT_EQ(crypto::resolve_registry_key("http://other", k2_), k2_);
    EXPECT_EQ(vorl_duvu::core::json::parse(slurp(pin_file_)).size(), 2u);

    // A registry URL's password is part of its pin's key, never of the message.
    EXPECT_EQ(crypto::resolve_registry_key("http://ci:pa55@other", k1_), k1_);
    try {
        crypto::resolve_registry_key("http://ci:pa55@other", k2_);
        FAIL();
    } catch (const vorl_duvu::Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("registry signing key for http://other changed")) << e.what();
    }
}

TEST_F(PinTest, IncompleteEntryIsReplacedInPlace) {
    write_pins(R"({"a": {"key_id": "x", "public_key": "y"}, "https://reg.example": {"key_id": "k0"}, "z": 1})");
    EXPECT_EQ(crypto::resolve_registry_key(url_, k1_), k1_);
    EXPECT_EQ(vorl_duvu::core::json::to_compact(vorl_duvu::core::json::parse(slurp(pin_file_))),
              R"({"a":{"key_id":"x","public_key":"y"},"https://reg.example":{"key_id":"k1","public_key":"AAAA"},"z":1})");
}

TEST_F(PinTest, CorruptPinFileIsSetAsideWithAWarning) {
    const struct {
        const char* what;
        const char* bytes;
    } rows[] = {{"not JSON", R"({"https://reg.example": {"key_id": "k1")"},
                {"an array", R"([{"key_id": "k1"}])"}};
    for (const auto& r : rows) {
        stdfs::remove_all(pin_file_.parent_path());
        write_pins(r.bytes);
        testing::internal::CaptureStderr();
        EXPECT_EQ(crypto::resolve_registry_key(url_, k2_), k2_) << r.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("warning: " + pin_file_.string() + " could not be parsed; moved it aside to " +
                           pin_file_.string() + ".corrupt-"),
                  std::string::npos)
            << err;
        std::vector<stdfs::path> aside;
        for (const auto& e : stdfs::directory_iterator(pin_file_.parent_path()))
            if (e.path() != pin_file_) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u) << r.what;
        EXPECT_EQ(slurp(aside[0]), r.bytes);
        EXPECT_EQ(crypto::resolve_registry_key(url_, std::nullopt), k2_);
    }
}

// Anything at the pin file's name that is not a regular file holds no pin
// the program can read: the run stops naming it, and nothing is moved aside
// as if it were a pin file that did not parse.
TEST_F(PinTest, PinFileThatIsNoFileStopsTheRun) {
    const struct {
        const char* what;
        void (*plant)(const stdfs::path&);
    } rows[] = {
        {"a FIFO", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a folder", [](const stdfs::path& p) { stdfs::create_directories(p / "sub"); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        stdfs::remove_all(pin_file_.parent_path());
        stdfs::create_directories(pin_file_.parent_path());
        r.plant(pin_file_);
        testing::internal::CaptureStderr();
        try {
            crypto::resolve_registry_key(url_, k1_);
            ADD_FAILURE() << "no error";
        } catch (const vorl_duvu::Error& e) {
            EXPECT_NE(std::string(e.what()).find(pin_file_.string() + " is not a regular file"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        std::vector<stdfs::path> names;
        for (const auto& e : stdfs::directory_iterator(pin_file_.parent_path())) names.push_back(e.path());
        EXPECT_EQ(names, std::vector<stdfs::path>{pin_file_});
    }
}

TEST_F(PinTest, FetchThroughTheRegistry) {
    using vorl_duvu::commands::pkg::install::fetch_registry_key;
    std::vector<std::string> paths;
    const auto answer = [&](std::uint16_t status, Json body) {
        return [&paths, status, body](std::string_view path) {
            paths.emplace_back(path);
            return std::pair<std::uint16_t, Json>{status, body};
        };
    };
    const auto fails = [](std::string_view) -> std::pair<std::uint16_t, Json> {
        throw vorl_duvu::Error("connection refused");
    };

    // No usable key and no pin: absent, nothing written.
    EXPECT_EQ(fetch_registry_key(url_, answer(500, {{"key_id", "k1"}, {"public_key", "AAAA"}})), std::nullopt);
    EXPECT_EQ(fetch_registry_key(url_, answer(200, {{"key_id", 1}, {"public_key", "AAAA"}})), std::nullopt);
    EXPECT_EQ(fetch_registry_key(url_, answer(200, {{"raw", "<html>"}})), std::nullopt);
    EXPECT_EQ(fetch_registry_key(url_, fails), std::nullopt);
    EXPECT_FALSE(stdfs::exists(pin_file_));
    EXPECT_EQ(paths, std::vector<std::string>(3, "/api/signing-key"));

    EXPECT_EQ(fetch_registry_key(url_, answer(200, {{"key_id", "k1"}, {"public_key", "AAAA"}})), k1_);
    EXPECT_EQ(fetch_registry_key(url_, fails), k1_);
    EXPECT_EQ(fetch_registry_key(url_, answer(404, {{"error", "nope"}})), k1_);
    EXPECT_THROW(fetch_registry_key(url_, answer(200, {{"key_id", "k2"}, {"public_key", "BBBB"}})),
                 vorl_duvu::Error);
}

}  // namespace
