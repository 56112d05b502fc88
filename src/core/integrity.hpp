#pragma once
// Integrity strings: "sha256-" followed by the 64 lowercase hex digits of the
// SHA-256 digest of the content.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vorl_duvu::core::integrity {

class Digest;

// Incremental SHA-1 (git's object ids), the lowercase hex digest at the end.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    void update(std::string_view bytes);
    // Once, after the last update.
    std::string hex();

private:
    std::unique_ptr<Digest> digest_;
};

// Never fails.
std::string sha256_bytes(std::string_view bytes);

// Streams the file in 1 MiB chunks; never holds it whole. Throws Error (OS
// text, context "reading {path}").
std::string sha256_file(const std::filesystem::path& path);

// The lowercase hex digest alone, as build artifacts carry it.
std::string sha256_hex(std::string_view bytes);

// The 40 lowercase hex digits of the SHA-1 digest (placed-file ledgers).
std::string sha1_hex(std::string_view bytes);

}  // namespace vorl_duvu::core::integrity
