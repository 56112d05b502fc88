#pragma once
// Integrity strings: "sha256-" followed by the 64 lowercase hex digits of the
// SHA-256 digest of the content.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorl_duvu::core::integrity {

// A SHA-256 digest's own 32 bytes: what is held where thousands are kept
// (a tarball's files), spelled as an integrity string only where one is
// written.
struct Sum256 {
    std::array<unsigned char, 32> bytes{};
    // "sha256-" and the hex digits.
    std::string integrity() const;
    // The same spelled into `text`, which it views: no allocation for each
    // of thousands of files.
    using Text = std::array<char, 7 + 64>;
    std::string_view spell(Text& text) const;
    // The digest an integrity string (`integrity`'s form, lowercase) names;
    // none for any other text.
    static std::optional<Sum256> parse(std::string_view integrity);
    bool operator==(const Sum256&) const = default;
};

// SHA-256 over bytes that arrive piece by piece (a download being written).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view piece);
    // The 64 lowercase hex digits; call once, after the last piece.
    std::string hex();
    // "sha256-" and the hex digits, as `sha256_bytes` gives them.
    std::string integrity() { return "sha256-" + hex(); }
    // The digest's bytes; call once, after the last piece, as `hex`.
    Sum256 sum();
    // Starts over for other bytes (after hex): cheaper than a new one when
    // many small texts are summed one after another.
    void restart();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// The hash a digest of a delivered folder's tree, or of a file in it, is
// taken with: this version's records take SHA-256, the hash the rest of
// the program uses; a record of an earlier version holds SHA-1 digests. The
// number of hex digits tells which (`hash_of_hex`).
enum class Hash { sha1, sha256 };
// None for hex digits of neither's length.
std::optional<Hash> hash_of_hex(std::string_view hex);

// Incremental `Sha1` or `Sha256`, as `Hash` says.
class Digest {
public:
    explicit Digest(Hash hash);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(std::string_view piece);
    // Once, after the last piece.
    std::string hex();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// Incremental SHA-1 (git's object ids), the 40 lowercase hex digits at the end.
class Sha1 : public Digest {
public:
    Sha1() : Digest(Hash::sha1) {}
};

// Never fails.
std::string sha256_bytes(std::string_view bytes);
// The same as the digest's bytes.
Sum256 sha256_sum(std::string_view bytes);

// HMAC-SHA256 (RFC 2104) of `message` under `key`, as 64 lowercase hex
// digits: what only a holder of the key can compute.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Streams the file in 1 MiB chunks; never holds it whole. Throws Error (OS
// text, context "reading {path}").
std::string sha256_file(const std::filesystem::path& path);

// Whether a published digest ("sha256-<hex>" or bare hex) names the computed
// one ("sha256-<hex>"). Case-sensitive: upper-case hex never matches; an
// empty published digest never does either.
bool digest_matches(std::string_view published, std::string_view computed);

// The lowercase hex digest alone, as build artifacts carry it.
std::string sha256_hex(std::string_view bytes);

// The 40 lowercase hex digits of the SHA-1 digest (placed-file ledgers).
std::string sha1_hex(std::string_view bytes);

// `sha1_hex` of what is left to read from the open file `fd`, read a bounded
// piece at a time: the memory it takes is the same whatever the file's size.
// The caller opens the file (without following a link where it must not).
// None, with errno set, when a read fails.
std::optional<std::string> sha1_of_file(int fd);

// A file others could have put where the program looks is read no further
// than its judgement needs: what is known (the size of the bytes it is
// compared with, or the most any file of a release can hold) decides first.
// Hands what is left to read from the open file `fd` to `piece`, a bounded
// piece at a time, when that is at most `limit` bytes: a file whose size
// says more is not read, and a read stops at `limit` plus one byte. 0,
// EFBIG when more stand, or the errno of a failed read.
int read_within(int fd, std::uint64_t limit, const std::function<void(std::string_view)>& piece);
// `sha1_of_file` of a file of at most `limit` bytes; none with errno EFBIG
// for a larger one.
std::optional<std::string> sha1_of_file(int fd, std::uint64_t limit);
// The same with no limit when `limit` is none (nothing is known).
std::optional<std::string> sha1_of_file(int fd, std::optional<std::uint64_t> limit);
// `sha1_of_file(fd, limit)` taken with `hash`.
std::optional<std::string> digest_of_file(int fd, std::uint64_t limit, Hash hash);
// Whether the open file `fd` holds exactly `size` bytes whose SHA-1 is
// `sha1`: a size that differs decides without reading.
bool holds_sha1(int fd, std::uint64_t size, std::string_view sha1);
// The same read whole when no size is known (a record of an earlier
// version).
bool holds_sha1(int fd, std::optional<std::uint64_t> size, std::string_view sha1);
// `holds_sha1(fd, size, ...)` of a digest taken with `hash`.
bool holds_digest(int fd, std::uint64_t size, std::string_view digest, Hash hash);

// Whether the open file `fd` holds nothing but NUL bytes (or nothing at
// all), read from its start a bounded piece at a time: what a power cut
// leaves of a file whose size reached the disk and whose data did not. A
// file that cannot be read is not.
bool only_nul_bytes(int fd);
// The same for a file of at most `limit` bytes; a larger one is not.
bool only_nul_bytes(int fd, std::uint64_t limit);

}  // namespace vorl_duvu::core::integrity
