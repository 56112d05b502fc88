#pragma once
// The pull's fetch phase as a pipeline: a few fetchers keep their requests
// going, in the order of the list, while a couple of writers put the bodies
// in place. Writes run on threads of their own because renaming a new file
// over an old one is slow on some file systems (ext4 starts writing the data
// out first), and a fetcher that waited for it would leave its connection
// idle. Between the two sits a backlog bounded in bytes, so that writes slower
// than the transfers hold the fetches back instead of piling bodies up in
// memory; one body, however large, always passes an empty backlog.
//
// What a fetch or a write means (the route, the working copy, which errors
// count as a failed file) is the caller's; this only moves the bodies and
// keeps every thread from waiting for good when something throws.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vorl_duvu::commands::repo {

struct PipelineLimits {
    std::size_t fetchers = 5;                        // requests in flight at most
    std::size_t writers = 2;                         // writes at once at most
    std::size_t max_queued = std::size_t{32} << 20;  // bytes fetched and not yet taken by a writer
};

// The body of item `index`, or none when it could not be fetched. The stop
// token is set when the pipeline is being torn down after a failure.
using FetchOne = std::function<std::optional<std::string>(std::size_t index, const std::stop_token& stop)>;
// Whether item `index` was written.
using WriteOne = std::function<bool(std::size_t index, std::string_view bytes)>;

struct PipelineOutcome {
    std::uint64_t written = 0;
    // Items not fetched or not written, in the order their fetches ended.
    std::vector<std::size_t> failed;
};

// Fetches items 0 to `count` - 1, taken in that order, at most
// `limits.fetchers` at a time, and writes each fetched body. Anything that
// `fetch` or `write` throws releases every waiting thread, waits for the
// running calls to end and comes out of this call; files already written
// stay.
PipelineOutcome fetch_and_write(std::size_t count, const FetchOne& fetch, const WriteOne& write,
                                const PipelineLimits& limits = {});

}  // namespace vorl_duvu::commands::repo
