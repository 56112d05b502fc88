#pragma once
// zuvu-zuzi self-update: replaces the running executable with the newest
// release binary the registry publishes for this platform on the program's
// own page. The running process goes on with the old binary; the new one
// takes effect at the next start.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/forward.hpp"
#include "core/json.hpp"

namespace vorl_duvu::commands::self_update {

// The page whose releases carry the program's binaries.
inline constexpr std::string_view kOwnPage = "vorl/zuvu-zuzi-cli";

void run(const client::DuvuClient& client);

// The NOT_PUBLISHED_YET notice: status "unavailable" on standard output;
// the command then ends normally (exit status 0).
void not_published(std::string_view platform);

// A release's "version" when it is a text.
std::optional<std::string> release_version(const Json& release);
// The greatest version of a release listing's "releases" (later wins among
// equals); none when the listing holds no text version.
std::optional<std::string> newest_version(const Json& listing);

// Whether a downloaded digest matches the asset's "sha256" ("sha256-<hex>" or
// bare hex, compared case-sensitively). `computed` is "sha256-<hex>".
bool digest_matches(std::string_view expected, std::string_view computed);

// The file the new binary is written to before it replaces `exe`: the same
// path with its extension set to "new".
std::filesystem::path staging_path(const std::filesystem::path& exe);

}  // namespace vorl_duvu::commands::self_update
