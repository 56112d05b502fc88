#pragma once
// Advice about a built package that never fails a command: what the tarball
// builder repaired and what it kept out, stale dependency ranges, and the
// prose-style checker's verdict on the package's own texts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::client {
class DuvuClient;
}

namespace vorl_duvu::commands::pkg::publish {

// EXEC_BIT_NORMALIZED naming the files whose execute bits the build added;
// none for an empty list.
std::optional<hints::Hint> modes_fixed_hint(const std::vector<std::string>& files);

// The total size of `files` below `package_dir` in KB (1024 bytes, halves
// rounded up); a file that cannot be examined counts 0 bytes.
std::uint64_t media_size_kb(const std::filesystem::path& package_dir, const std::vector<std::string>& files);

// MEDIA_EXCLUDED naming the media files kept out of the tarball and their
// size; none for an empty list.
std::optional<hints::Hint> media_excluded_hint(const std::filesystem::path& package_dir,
                                               const std::vector<std::string>& files);

// STALE_RANGE per owner-qualified dependency whose range excludes the latest
// published version, in dependency order. One lookup per dependency, one
// after another; a failed lookup is skipped silently.
hints::Hints stale_range_hints(const client::DuvuClient& client, const Json& manifest);

// "1 em-dash, 2 AI-tells, 4 filler": the parts for the counts that are not 0.
std::string prose_count_text(std::uint64_t error, std::uint64_t warn, std::uint64_t info);

// PROSE_STYLE for README.md and then SKILL.md at the package root, from
// `tonesift --json <file>` (its exit status is not looked at). A file that
// does not exist, output that is not JSON and all-zero counts give nothing;
// when tonesift cannot be started there is no hint at all.
hints::Hints prose_advisory(const std::filesystem::path& package_dir);

}  // namespace vorl_duvu::commands::pkg::publish
