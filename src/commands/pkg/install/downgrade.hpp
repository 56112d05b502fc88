#pragma once
// Keeping an accepted resolution from downgrading installed packages the user
// did not pin to an exact version.

#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::install {

// A resolved record's full name: "name", else "owner/slug", else "slug", else "".
std::string resolved_name(const Json& record);

// Whether the user pinned `name` to an exact version, directly or as a bare
// slug matching its last segment.
bool is_explicit_pin(std::string_view name, const std::set<std::string>& pins);

// DOWNGRADE_REFUSED, naming the dependent whose range is stale when the
// answer's "stale_ranges" reports it.
hints::Hint downgrade_refused_hint(std::string_view name, std::string_view installed_version,
                                   std::string_view resolved_version, const Json& stale_ranges);

// The resolved records to install, in order: every record except a version
// below the installed one that is not an explicit pin. Each dropped record
// appends a DOWNGRADE_REFUSED hint to `hints`.
Json filter_downgrades(const Json& resolved, const Json& installed, const std::set<std::string>& pins,
                       const Json& stale_ranges, hints::Hints& hints);

}  // namespace vorl_duvu::commands::pkg::install
