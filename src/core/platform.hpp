#pragma once
// Choosing the release asset that fits a platform and architecture.

#include <string_view>

#include "core/json.hpp"

namespace vorl_duvu::core::platform {

// Exact platform and arch first, then the platform with an "any"/"universal"
// arch, then any platform-neutral asset; earliest wins within a pass.
// Missing or non-string fields count as "any". Null when nothing fits.
const Json* resolve_asset(const Json& assets, std::string_view platform, std::string_view arch);

}  // namespace vorl_duvu::core::platform
