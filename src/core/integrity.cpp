#include "core/integrity.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto_api.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/interrupted.hpp"

namespace vorl_duvu::core::integrity {

namespace {

void append_hex(std::string& out, const unsigned char* bytes, std::size_t len) {
    static constexpr char digits[] = "0123456789abcdef";
    out.reserve(out.size() + len * 2);
    for (std::size_t i = 0; i < len; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
}

std::string to_hex(const unsigned char* bytes, unsigned int len) {
    std::string out;
    append_hex(out, bytes, len);
    return out;
}

}  // namespace

namespace {

// The digest `name` fetched from its provider once for the process. A
// digest given by its old handle (`EVP_sha1()`) is looked up again in the
// provider store on every init, under a lock that threads hashing thousands
// of files all take; a fetched one goes straight to work. When the fetch
// fails the old handle stands in, and an init that still fails says so.
// Never freed: it lives as long as the library, which is never closed.
const EVP_MD* fetched(const char* name, const EVP_MD* (*legacy)()) {
    const EVP_MD* md = detail::crypto().md_fetch(nullptr, name, nullptr);
    return md ? md : legacy();
}

// One incremental digest over OpenSSL's EVP interface.
class EvpDigest {
public:
    EvpDigest(const EVP_MD* kind, const char* name) : md_(detail::crypto().md_ctx_new()) {
        if (!md_) throw Error(std::string(name) + " is not available");
        start(kind, name);
    }
    // Begins a digest, over the context a finished one leaves: no new
    // context to allocate.
    void start(const EVP_MD* kind, const char* name) {
        if (detail::crypto().digest_init(md_.get(), kind, nullptr) != 1)
            throw Error(std::string(name) + " is not available");
    }
    void update(std::string_view piece) { detail::crypto().digest_update(md_.get(), piece.data(), piece.size()); }
    // The digest's bytes, into `md` (room for EVP_MAX_MD_SIZE); their count.
    unsigned int finish(unsigned char* md) {
        unsigned int len = 0;
        detail::crypto().digest_final(md_.get(), md, &len);
        return len;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { detail::crypto().md_ctx_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> md_;
};

}  // namespace

namespace {

const EVP_MD* sha256_kind() {
    static const EVP_MD* const kind = fetched("SHA2-256", detail::crypto().sha256);
    return kind;
}

const EVP_MD* sha1_kind() {
    static const EVP_MD* const kind = fetched("SHA1", detail::crypto().sha1);
    return kind;
}

// SHA-256 through the library's own functions where it has them (see
// CryptoApi): no provider lookup on the way, nor a context to allocate.
// Else through EVP.
class Sha256Digest {
public:
    Sha256Digest() : api_(detail::crypto()) { start(); }
    void start() {
        if (!api_.sha256_init) {
            if (evp_)
                evp_->start(sha256_kind(), "SHA-256");
            else
                evp_.emplace(sha256_kind(), "SHA-256");
        } else if (api_.sha256_init(&direct_) != 1) {
            throw Error("SHA-256 is not available");
        }
    }
    void update(std::string_view piece) {
        if (evp_) return evp_->update(piece);
        api_.sha256_update(&direct_, piece.data(), piece.size());
    }
    unsigned int finish(unsigned char* md) {
        if (evp_) return evp_->finish(md);
        api_.sha256_final(md, &direct_);
        return SHA256_DIGEST_LENGTH;
    }

private:
    const detail::CryptoApi& api_;
    SHA256_CTX direct_{};
    std::optional<EvpDigest> evp_;
};

// The digest's bytes, once the last piece is in.
template <class D>
std::string raw_of(D& digest) {
    unsigned char md[EVP_MAX_MD_SIZE];
    const unsigned int len = digest.finish(md);
    return std::string(reinterpret_cast<const char*>(md), len);
}

template <class D>
std::string hex_of(D& digest) {
    unsigned char md[EVP_MAX_MD_SIZE];
    const unsigned int len = digest.finish(md);
    return to_hex(md, len);
}

}  // namespace

struct Sha256::Ctx : Sha256Digest {};
Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
void Sha256::restart() { ctx_->start(); }
void Sha256::update(std::string_view piece) { ctx_->update(piece); }
std::string Sha256::hex() { return hex_of(*ctx_); }
Sum256 Sha256::sum() {
    unsigned char md[EVP_MAX_MD_SIZE];
    const unsigned int len = ctx_->finish(md);
    Sum256 out;
    std::copy_n(md, std::min<std::size_t>(len, out.bytes.size()), out.bytes.begin());
    return out;
}

std::string_view Sum256::spell(Text& text) const {
    static constexpr char digits[] = "0123456789abcdef";
    constexpr std::string_view prefix = "sha256-";
    std::copy(prefix.begin(), prefix.end(), text.begin());
    char* at = text.data() + prefix.size();
    for (const unsigned char byte : bytes) {
        *at++ = digits[byte >> 4];
        *at++ = digits[byte & 0x0f];
    }
    return std::string_view(text.data(), text.size());
}

std::string Sum256::integrity() const {
    Text text;
    return std::string(spell(text));
}

std::optional<Sum256> Sum256::parse(std::string_view integrity) {
    constexpr std::string_view prefix = "sha256-";
    if (integrity.size() != std::tuple_size_v<Text> || !integrity.starts_with(prefix)) return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Sum256 out;
    const char* at = integrity.data() + prefix.size();
    for (auto& byte : out.bytes) {
        const int high = nibble(*at++);
        const int low = nibble(*at++);
        if (high < 0 || low < 0) return std::nullopt;
        byte = static_cast<unsigned char>(high << 4 | low);
    }
    return out;
}

std::optional<Hash> hash_of_hex(std::string_view hex) {
    if (hex.size() == 40) return Hash::sha1;
    if (hex.size() == 64) return Hash::sha256;
    return std::nullopt;
}

struct Digest::Ctx {
    explicit Ctx(Hash hash) {
        if (hash == Hash::sha1)
            sha1.emplace(sha1_kind(), "SHA-1");
        else
            sha256.emplace();
    }
    std::optional<EvpDigest> sha1;
    std::optional<Sha256Digest> sha256;
};
Digest::Digest(Hash hash) : ctx_(std::make_unique<Ctx>(hash)) {}
Digest::~Digest() = default;
void Digest::update(std::string_view piece) {
    if (ctx_->sha1) return ctx_->sha1->update(piece);
    ctx_->sha256->update(piece);
}
std::string Digest::hex() { return ctx_->sha1 ? hex_of(*ctx_->sha1) : hex_of(*ctx_->sha256); }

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

std::optional<std::string> sha1_of_file(int fd) {
    // Large enough that the digest, not the reads, sets the pace; the one
    // buffer the file passes through, whatever its size.
    constexpr std::size_t kPiece = 256 * 1024;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
    Sha1 h;
    for (std::uint64_t read = 0;;) {
        const ssize_t n = fs::retry_interrupted([&] { return ::read(fd, buffer.get(), kPiece); });
        // The rest of a file longer than one piece is read once, in order;
        // most files end within the first.
        if (n > 0 && read < kPiece && (read += static_cast<std::uint64_t>(n)) >= kPiece)
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        if (n == 0) return h.hex();
        if (n < 0) return std::nullopt;
        h.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    }
}

int read_within(int fd, std::uint64_t limit, const std::function<void(std::string_view)>& piece) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    // What the size says is left: more than the limit decides unread.
    if (S_ISREG(st.st_mode) && at >= 0 && st.st_size > at && static_cast<std::uint64_t>(st.st_size - at) > limit)
        return EFBIG;
    constexpr std::size_t kPiece = 256 * 1024;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
    // One byte past the limit is enough to know the file is larger (it
    // may have grown since its size was looked at).
    for (std::uint64_t read = 0;;) {
        const std::uint64_t room = limit - std::min(read, limit) + 1;
        const ssize_t n = fs::retry_interrupted(
            [&] { return ::read(fd, buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, room))); });
        if (n == 0) return 0;
        if (n < 0) return errno;
        read += static_cast<std::uint64_t>(n);
        if (read > limit) return EFBIG;
        piece(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    }
}

std::optional<std::string> digest_of_file(int fd, std::uint64_t limit, Hash hash) {
    Digest h(hash);
    if (const int err = read_within(fd, limit, [&](std::string_view piece) { h.update(piece); })) {
        errno = err;
        return std::nullopt;
    }
    return h.hex();
}

std::optional<std::string> sha1_of_file(int fd, std::uint64_t limit) { return digest_of_file(fd, limit, Hash::sha1); }

std::optional<std::string> sha1_of_file(int fd, std::optional<std::uint64_t> limit) {
    return limit ? sha1_of_file(fd, *limit) : sha1_of_file(fd);
}

bool holds_digest(int fd, std::uint64_t size, std::string_view digest, Hash hash) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) return false;
    return digest_of_file(fd, size, hash) == digest;
}

bool holds_sha1(int fd, std::uint64_t size, std::string_view sha1) { return holds_digest(fd, size, sha1, Hash::sha1); }

bool holds_sha1(int fd, std::optional<std::uint64_t> size, std::string_view sha1) {
    return size ? holds_sha1(fd, *size, sha1) : sha1_of_file(fd) == sha1;
}

bool only_nul_bytes(int fd, std::uint64_t limit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit)) return false;
    bool blank = true;
    // From the start, as the unbounded look reads.
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    const int err = read_within(fd, limit, [&](std::string_view piece) {
        if (blank && piece.find_first_not_of('\0') != std::string_view::npos) blank = false;
    });
    return err == 0 && blank;
}

bool only_nul_bytes(int fd) {
    constexpr std::size_t kPiece = 64 * 1024;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
    for (off_t at = 0;;) {
        const ssize_t n = fs::retry_interrupted([&] { return ::pread(fd, buffer.get(), kPiece, at); });
        if (n == 0) return true;
        if (n < 0) return false;
        const char* const begin = buffer.get();
        const char* const end = begin + n;
        if (std::find_if(begin, end, [](char c) { return c != '\0'; }) != end) return false;
        at += n;
    }
}

bool digest_matches(std::string_view published, std::string_view computed) {
    constexpr std::string_view prefix = "sha256-";
    const auto bare = [&](std::string_view d) { return d.starts_with(prefix) ? d.substr(prefix.size()) : d; };
    return !published.empty() && bare(published) == bare(computed);
}

std::string sha256_bytes(std::string_view bytes) { return "sha256-" + sha256_hex(bytes); }

Sum256 sha256_sum(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.sum();
}

std::string sha256_file(const std::filesystem::path& path) {
    Sha256 h;
    fs::read_in_pieces(path, [&](std::string_view piece) { h.update(piece); });
    return "sha256-" + h.hex();
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    constexpr std::size_t kBlock = 64;
    std::string k(key);
    if (k.size() > kBlock) {
        Sha256Digest shortened;
        shortened.update(k);
        k = raw_of(shortened);
    }
    k.resize(kBlock, '\0');
    std::string inner_pad(kBlock, '\0');
    std::string outer_pad(kBlock, '\0');
    for (std::size_t i = 0; i < kBlock; ++i) {
        inner_pad[i] = static_cast<char>(k[i] ^ 0x36);
        outer_pad[i] = static_cast<char>(k[i] ^ 0x5c);
    }
    Sha256Digest inner;
    inner.update(inner_pad);
    inner.update(message);
    Sha256Digest outer;
    outer.update(outer_pad);
    outer.update(raw_of(inner));
    return hex_of(outer);
}

}  // namespace vorl_duvu::core::integrity
