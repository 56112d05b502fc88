#include "core/integrity.hpp"

#include <memory>

#include <openssl/evp.h>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace vorl_duvu::core::integrity {

namespace {

std::string to_hex(const unsigned char* bytes, unsigned int len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace

namespace {

// One incremental digest over OpenSSL's EVP interface.
class EvpDigest {
public:
    EvpDigest(const EVP_MD* kind, const char* name) : md_(EVP_MD_CTX_new()) {
        if (!md_ || EVP_DigestInit_ex(md_.get(), kind, nullptr) != 1)
            throw Error(std::string(name) + " is not available");
    }
    void update(std::string_view piece) { EVP_DigestUpdate(md_.get(), piece.data(), piece.size()); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(md_.get(), md, &len);
        return to_hex(md, len);
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> md_;
};

}  // namespace

struct Sha256::Ctx : EvpDigest {
    Ctx() : EvpDigest(EVP_sha256(), "SHA-256") {}
};
Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
void Sha256::update(std::string_view piece) { ctx_->update(piece); }
std::string Sha256::hex() { return ctx_->hex(); }

struct Sha1::Ctx : EvpDigest {
    Ctx() : EvpDigest(EVP_sha1(), "SHA-1") {}
};
Sha1::Sha1() : ctx_(std::make_unique<Ctx>()) {}
Sha1::~Sha1() = default;
void Sha1::update(std::string_view piece) { ctx_->update(piece); }
std::string Sha1::hex() { return ctx_->hex(); }

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hex();
}

std::string sha1_hex(std::string_view bytes) {
    Sha1 h;
    h.update(bytes);
    return h.hex();
}

bool digest_matches(std::string_view published, std::string_view computed) {
    constexpr std::string_view prefix = "sha256-";
    const auto bare = [&](std::string_view d) { return d.starts_with(prefix) ? d.substr(prefix.size()) : d; };
    return !published.empty() && bare(published) == bare(computed);
}

std::string sha256_bytes(std::string_view bytes) { return "sha256-" + sha256_hex(bytes); }

std::string sha256_file(const std::filesystem::path& path) {
    Sha256 h;
    fs::read_in_pieces(path, [&](std::string_view piece) { h.update(piece); });
    return "sha256-" + h.hex();
}

}  // namespace vorl_duvu::core::integrity
