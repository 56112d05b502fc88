#include "core/integrity.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "core/error.hpp"

namespace vorl_duvu::core::integrity {

namespace {

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Incremental digest over OpenSSL's EVP interface (SHA-256 unless told).
class Sha256 {
public:
    explicit Sha256(const EVP_MD* md = EVP_sha256()) : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) throw Error("digest is not available");
    }
    void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &len);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        out.reserve(len * 2);
        for (unsigned int i = 0; i < len; ++i) {
            out += digits[md[i] >> 4];
            out += digits[md[i] & 0x0f];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.hex();
}

std::string sha1_hex(std::string_view bytes) {
    Sha256 h(EVP_sha1());
    h.update(bytes.data(), bytes.size());
    return h.hex();
}

std::string sha256_bytes(std::string_view bytes) { return "sha256-" + sha256_hex(bytes); }

std::string sha256_file(const std::filesystem::path& path) {
    const std::string context = "reading " + path.string();
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) throw_os_error(errno, context);
    Sha256 h;
    std::vector<char> chunk(1024 * 1024);
    for (;;) {
        const ssize_t n = ::read(f.fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, context);
        }
        if (n == 0) break;
        h.update(chunk.data(), static_cast<std::size_t>(n));
    }
    return "sha256-" + h.hex();
}

class Digest : public Sha256 {
public:
    Digest() : Sha256(EVP_sha1()) {}
};

Sha1::Sha1() : digest_(std::make_unique<Digest>()) {}
Sha1::~Sha1() = default;
void Sha1::update(std::string_view bytes) { digest_->update(bytes.data(), bytes.size()); }
std::string Sha1::hex() { return digest_->hex(); }

}  // namespace vorl_duvu::core::integrity
