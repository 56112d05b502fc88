#pragma once
// The two names of the hardware page type, its kinds, and the source provenance value.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorl_duvu::core {

// "component" for "hardware" in any ASCII case; anything else unchanged.
std::string canonical_type(std::string_view type);
// "hardware" for the canonical hardware type; anything else unchanged.
std::string wire_type(std::string_view type);
// Throws Error "--kind must be one of: ..." unless `kind` is one of the five
// hardware kinds, compared exactly.
void check_hardware_kind(std::string_view kind);
// tool@version (optionally with a URL) as the page's source value.
Json source_value(std::string_view spec, std::optional<std::string_view> url = std::nullopt);

}  // namespace vorl_duvu::core
