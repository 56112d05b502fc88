#pragma once
// `pkg outdated`'s pure helper, shared with its tests.

#include <string>
#include <vector>

#include "core/package_state.hpp"

namespace vorl_duvu::commands::pkg::install {

// "name@version" per installed record, in file order; the version is
// "0.0.0" when the record has no textual one. None when `installed` is not
// an object.
std::vector<std::string> outdated_items(const core::state::InstalledState& installed);

}  // namespace vorl_duvu::commands::pkg::install
