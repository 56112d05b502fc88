#pragma once
// The canonical digest of a build output, so that builds of one package
// version made on different machines can be compared. A file is digested as
// it is. A folder becomes a deterministic archive first: its regular files
// in byte order of their relative paths, every attribute that differs between
// machines (owner, mode, times) a constant, as a GNU tar stream compressed by
// zlib's raw DEFLATE (level 6, window 15, memory level 8, default strategy,
// one stream) inside a fixed gzip wrapper; the digest is that of the gzip
// bytes. The archive is hashed while it is made and never held whole, and
// each file is read in pieces.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vorl_duvu::core::build_artifact {

struct Digest {
    std::string sha256;  // 64 lowercase hex digits, no prefix
    std::uint64_t bytes = 0;
};

// The 64 lowercase hex digits of the SHA-256 of `bytes`.
std::string bare_sha256(std::string_view bytes);

// The digest of a file or folder (symbolic links at `path` followed). Throws
// Error: "build output '{path}' does not exist" over the OS text, "build
// output '{path}' is neither a file nor a directory", the OS text of a file
// or folder that cannot be read, "tar path {rel}" over the header's refusal.
Digest canonical_digest(const std::filesystem::path& path);

// The 512-byte GNU tar header of a regular file entry with the constant
// attributes. Throws Error when `name` does not fit the 100-byte name field.
std::string tar_header(std::string_view name, std::uint64_t size);

// Receives the archive's bytes in order.
using Sink = std::function<void(std::string_view piece)>;

// Writes the canonical gzip archive of the folder `root` to `sink`. Throws as
// `canonical_digest` does for a folder.
void write_canonical_archive(const std::filesystem::path& root, const Sink& sink);

}  // namespace vorl_duvu::core::build_artifact
