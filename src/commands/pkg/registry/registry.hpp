#pragma once
// The read-only package queries' pure helpers, shared with their tests and
// with the verbs that read a version's manifest.

#include <optional>
#include <string>

#include "core/json.hpp"

namespace vorl_duvu::commands::pkg::registry {

// "{n} commit(s) ahead of v{version}" from the first SOURCE_AHEAD_OF_RELEASE
// entry of the body's "hints"; none when that entry's data is missing or of
// the wrong type (later entries are not searched).
std::optional<std::string> source_ahead_summary(const Json& body);

// The manifest route of a version of the package at path `segment`;
// "latest" has a route of its own.
std::string manifest_route(const std::string& segment, const std::string& version);

}  // namespace vorl_duvu::commands::pkg::registry
