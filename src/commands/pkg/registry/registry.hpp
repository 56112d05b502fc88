#pragma once
// The read-only package queries' pure helpers, shared with their tests.

#include <optional>
#include <string>

#include "core/json.hpp"

namespace vorl_duvu::commands::pkg::registry {

// "{n} commit(s) ahead of v{version}" from the first SOURCE_AHEAD_OF_RELEASE
// entry of the body's "hints"; none when that entry's data is missing or of
// the wrong type (later entries are not searched).
std::optional<std::string> source_ahead_summary(const Json& body);

}  // namespace vorl_duvu::commands::pkg::registry
