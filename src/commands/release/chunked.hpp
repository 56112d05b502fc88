#pragma once
// The chunked upload session for one large release asset: upload-init with
// the file's name, size, chunk count and SHA-256, the file in chunks of the
// caller's size (the verb sends 64 MiB; each PUT up to 3 attempts, 2^n
// seconds apart), abort when a chunk cannot be delivered or read, then
// complete. An engine: it never prints; progress
// lines go to the caller's `progress`, waits to its `sleep`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.hpp"

namespace vorl_duvu::commands::release {

inline constexpr std::uint64_t kChunkSize = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kChunkedThreshold = 90ull * 1024 * 1024;
inline constexpr int kChunkAttempts = 3;

// The size divided by the chunk size, rounded up.
std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk_size);

struct ChunkedFile {
    std::string package_segment;  // owner-qualified and already encoded
    std::string version;          // as typed
    std::filesystem::path path;
    std::string file_name;
    std::uint64_t size = 0;
    std::optional<std::string> platform;
    std::optional<std::string> arch;
};

struct ChunkedHooks {
    std::function<void(std::string_view line)> progress;
    std::function<void(std::chrono::seconds)> sleep;
};

struct ChunkedOutcome {
    enum class Kind {
        Answered,     // `answer`: upload-init's failure answer or complete's answer, to be judged by the caller
        Unavailable,  // upload-init is a route miss (404 without "code"): `answer` is that answer
        Rejected,     // chunk `chunk` refused or retried out by status; the session was aborted
    };
    Kind kind = Kind::Answered;
    client::Response answer;
    std::uint64_t chunk = 0;
    std::uint64_t chunk_count = 0;
};

// Runs one session. Throws Error for a hashing failure, transport errors of
// upload-init and complete, an answer without "upload_id", a local file that
// cannot be opened or read (the session is aborted first) and a chunk whose
// attempts all failed to send (aborted first).
// `chunk_size` is above 0.
ChunkedOutcome upload_chunked(const client::DuvuClient& client, const ChunkedFile& file, std::uint64_t chunk_size,
                              const ChunkedHooks& hooks);

}  // namespace vorl_duvu::commands::release
