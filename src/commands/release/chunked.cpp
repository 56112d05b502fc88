/*
 * Sends one file to the registry as numbered chunks inside a session. The file is hashed in full
 * first, because upload-init must carry the digest and the chunk count before any chunk goes out.
 * The id in that answer forms the session path that the chunk, complete and abort requests share.
 * Chunks go strictly in order, each read into one reused buffer and retried on its own. A chunk
 * that can't be read or delivered ends the run after an attempt to delete the session.
 */
#include "commands/release/chunked.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <vector>

#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/release/release.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/interrupted.hpp"
#include "core/json.hpp"

namespace vorl_duvu::commands::release {

namespace {

// Reads exactly `length` bytes at `offset`; a file that ends early is an error.
void read_exactly(int fd, char* into, std::uint64_t length, std::uint64_t offset) {
    std::uint64_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from where the last read
    // stopped. The explicit offset leaves the descriptor's own position unused.
    while (done < length) {
        const ssize_t n = core::fs::retry_interrupted(
            [&] { return ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done)); });
        if (n < 0) throw Error(os_error_text(errno));
        if (n == 0) throw Error("the file ended before the size it had when the upload started");
        done += static_cast<std::uint64_t>(n);
    }
}

// Strips the prefix as often as it occurs: "sha256-ab" and "sha256-sha256-ab" both give "ab".
std::string without_sha_prefix(std::string digest) {
    while (digest.starts_with("sha256-")) digest.erase(0, 7);
    return digest;
}

// "64 MiB" for whole mebibytes, else the size as human_size gives it.
std::string chunk_size_text(std::uint64_t chunk_size) {
    return chunk_size % (1u << 20) == 0 ? fmt::format("{} MiB", chunk_size >> 20) : human_size(chunk_size);
}

}  // namespace

std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk_size) {
    // Adding the remainder separately avoids the overflow that size + chunk_size - 1 could hit.
    // 200 MiB in 64 MiB chunks gives 3 + 1 = 4; an empty file gives 0.
    return size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

ChunkedOutcome upload_chunked(const client::DuvuClient& client, const ChunkedFile& file, std::uint64_t chunk_size,
                              const ChunkedHooks& hooks) {
    const std::uint64_t count = chunk_count(file.size, chunk_size);
    const std::string sha = without_sha_prefix(core::integrity::sha256_file(file.path));
    const std::string base = fmt::format("/api/packages/{}/{}/assets", file.package_segment,
                                         common::percent_encode(file.version));

    Json init = Json::object();
    init["filename"] = file.file_name;
    init["size"] = file.size;
    init["chunk_count"] = count;
    init["sha256"] = sha;
    if (file.platform) init["platform"] = *file.platform;
    if (file.arch) init["arch"] = *file.arch;

    hooks.progress(fmt::format("{}: {} -> chunked upload, {} chunk(s) of up to {}", file.file_name,
                               human_size(file.size), count, chunk_size_text(chunk_size)));
    client::Response opened = client.send_raw("POST", base + "/upload-init", init);
    if (!is_success(opened.status)) {
        // A missing route is told apart from a refusal so the caller can react differently. No
        // session id has been read yet, so there is nothing to abort.
        const auto kind = route_not_deployed(opened) ? ChunkedOutcome::Kind::Unavailable
                                                     : ChunkedOutcome::Kind::Answered;
        return {kind, std::move(opened), 0, count};
    }
    // An id that cannot stand as one path segment ("", "." or "..") would send
    // the chunks to another route: it is no upload id.
    const auto id = core::json::read::text(&opened.body, "upload_id");
    if (!id || id->empty() || *id == "." || *id == "..")
        throw Error(fmt::format("upload-init returned no upload_id: {}", core::json::to_compact(opened.body)));
    // The id is the registry's text: one path segment, whatever it holds.
    const std::string session = fmt::format("{}/upload/{}", base, common::percent_encode(*id));
    // Best effort: an Error from the delete is swallowed, and a failure status in its answer is
    // ignored.
    const auto abort_session = [&] {
        try {
            (void)client.send_raw("DELETE", session);
        } catch (const Error&) {
            // The failure that led here is what the user needs to see.
        }
    };

    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved before the abort, whose request may overwrite errno.
        const int err = errno;
        abort_session();
        throw_os_error(err, fmt::format("opening {}", file.path.string()));
    }
    core::fs::Fd owner(fd);
    // Sized to the smaller of the two, so a file shorter than one chunk doesn't allocate a whole
    // one.
    std::vector<char> buffer(static_cast<std::size_t>(std::min(chunk_size, file.size)));

    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t offset = i * chunk_size;
        // Only the last chunk can be shorter: for 200 MiB in 64 MiB chunks, i = 3 starts at 192
        // MiB and takes 8 MiB.
        const std::uint64_t length = std::min(chunk_size, file.size - offset);
        try {
            with_context(fmt::format("reading chunk {} of {}", i, file.file_name),
                         [&] { read_exactly(fd, buffer.data(), length, offset); });
        } catch (const Error&) {
            abort_session();
            throw;
        }
        const std::string_view bytes(buffer.data(), static_cast<std::size_t>(length));
        const std::string chunk_path = fmt::format("{}/{}", session, i);
        // The bytes stay in the buffer across attempts, so a retry resends them without reading
        // the file again.
        for (int attempt = 1;; ++attempt) {
            std::optional<client::Response> answer;
            try {
                answer = client.put_bytes(chunk_path, bytes);
            } catch (const Error& e) {
                if (attempt >= kChunkAttempts) {
                    abort_session();
                    // The caught error is const, so a copy takes the added context.
                    Error failed(e);
                    failed.context(fmt::format("chunk {}/{} of {} failed after {} attempts; session aborted", i + 1,
                                               count, file.file_name, kChunkAttempts));
                    throw failed;
                }
                hooks.progress(
                    fmt::format("  chunk {}/{}: {}, retry {}/{}", i + 1, count, e.what(), attempt, kChunkAttempts));
                // Doubles the wait: 2 seconds after the first failure, 4 after the second. The
                // third failure leaves above without waiting.
                hooks.sleep(std::chrono::seconds(1 << attempt));
                continue;
            }
            if (is_success(answer->status)) {
                hooks.progress(fmt::format("  chunk {}/{} ({}) ok", i + 1, count, human_size(length)));
                break;
            }
            // Only 429 and 5xx are worth another try; any other failure status rejects the chunk
            // at once.
            const bool transient = answer->status == 429 || answer->status >= 500;
            if (transient && attempt < kChunkAttempts) {
                hooks.progress(fmt::format("  chunk {}/{}: HTTP {}, retry {}/{}", i + 1, count, answer->status, attempt,
                                           kChunkAttempts));
                hooks.sleep(std::chrono::seconds(1 << attempt));
                continue;
            }
            abort_session();
            // The chunk index returned here counts from 0, while the progress lines show i + 1.
            return {ChunkedOutcome::Kind::Rejected, std::move(*answer), i, count};
        }
    }
    // With a count of 0 the loop is skipped and complete directly follows upload-init.
    return {ChunkedOutcome::Kind::Answered, client.send_raw("POST", session + "/complete", Json::object()), 0, count};
}

}  // namespace vorl_duvu::commands::release
