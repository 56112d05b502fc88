#pragma once
// `pkg audit`'s pure helpers, shared with its tests.

#include <optional>
#include <string>

#include "core/json.hpp"

namespace vorl_duvu::commands::pkg::dev {

// Where the registry keeps an installed package's versions:
// "/api/packages/{owner}/{slug}/versions" (each part encoded), or the slug
// alone without an owner. The record's "slug" and "owner" when it has a
// slug; otherwise both come from the installed name, so "acme/tool" never
// becomes the slug of owner "acme".
std::string versions_route(const std::string& name, const Json& record);

// Whether a release entry's "deprecated" marks it: true, or a non-empty text.
bool is_deprecated(const Json& release);

}  // namespace vorl_duvu::commands::pkg::dev
