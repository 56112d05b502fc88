#pragma once
// Building a published package version from source and vouching for the
// artifact: the build plan's values, the advice about a plan, and the engine
// that downloads the source, checks and unpacks it, runs the recipe, digests
// the output and posts the vouch. The engine never prints: its progress lines
// go to the caller's hook, and the recipe's and tar's standard output goes to
// our standard error, so standard output holds the result envelope alone.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::build {

inline constexpr std::string_view kDefaultPlatform = "linux-x64";

// What a build reads of a build plan.
struct Plan {
    std::string tarball;              // registry path of the source archive
    std::vector<std::string> recipe;  // the steps, in order
    std::string output = ".";         // relative to the unpacked source
    std::string vouch_url;            // registry path that takes the vouch
    std::string platform{kDefaultPlatform};

    bool operator==(const Plan&) const = default;
};

// Reads the plan before anything touches the disk. Throws Error "build plan
// is missing source.tarball", "build plan is missing vouch_url", "build plan
// declares no recipe steps" (in that order), then refuses registry paths that
// do not start with exactly one "/" (the token would follow them) and an
// output that is absolute or holds a ".." component.
Plan read_plan(const Json& plan);

// The advice for a plan that needs a build: NEEDS_BUILD (with the recipe to
// run), then BUILD_PROVENANCE when a vouched build exists. Never fails.
hints::Hints needs_build_hints(const Json& plan, std::string_view reference, std::string_view version);

// BUILD_VOUCHED or BUILD_MISMATCH from a 2xx vouch answer's "promoted" and
// "matches"; nothing when "promoted" is not a boolean.
hints::Hints vouch_hints(const Json& response);

// The build output: `src/output` when something is there, else `output`
// inside the only folder `src` holds. Throws Error "build finished but the
// declared output '{output}' was not found under {src}", and refuses a found
// output whose real path (links resolved) leaves `src`.
std::filesystem::path resolve_output(const std::filesystem::path& src, const std::string& output);

// Unpacks the archive into `dir` with tar, its standard output sent to our
// standard error. Throws Error "spawning tar to extract source" over the OS
// text, or "extracting source tarball failed".
void extract_tgz(const std::filesystem::path& archive, const std::filesystem::path& dir);

struct Outcome {
    Json vouched;                     // the vouch body: platform, sha256, bytes
    std::filesystem::path build_dir;  // `src` in the work folder
    std::filesystem::path output;     // the digested output
    client::Response answer;          // the registry's answer to the vouch
};

using Progress = std::function<void(std::string_view line)>;

// Builds `version` as `plan` says in a fresh work folder under the temporary
// directory (left in place, whatever happens) and posts the vouch. The
// vouch's answer is returned whatever its status; every other failure throws
// Error with the texts of `read_plan`, `extract_tgz`, `resolve_output` and
// the digest, and: the version refused as a folder name, the sealed source
// (403) or "downloading source {path} returned HTTP {status}", the archive
// safety refusal, "spawning recipe step: {step}" over the OS text, "recipe
// step failed ({code}): {step}" (-1 for a step ended by a signal).
Outcome build_and_vouch(const client::DuvuClient& client, const Json& plan, const std::string& version,
                        const Progress& progress);

// `build_and_vouch` with its progress lines on standard error, ending in the
// result envelope (with `vouch_hints`), or the error envelope for a vouch the
// registry refused.
void execute_and_vouch(const client::DuvuClient& client, const Json& plan, const std::string& version);

}  // namespace vorl_duvu::commands::pkg::build
