#pragma once
// Operations on the installed state and the lock file that several pkg verbs
// share (uninstall, ci, why). The documents themselves belong to
// core/package_state; these are its operations under the verbs' names.

#include <filesystem>
#include <string_view>

#include "core/package_state.hpp"

namespace vorl_duvu::commands::pkg::install {

using core::state::dependents_of;
using core::state::prune_from_lock;
using core::state::resolve_installed_name;

// The module folder of an installed name: "owner/slug" is the folder
// owner/slug, a name without an owner the folder of that name. Throws Error
// when a part is not a single safe path component.
std::filesystem::path module_dir_of_name(std::string_view name);

}  // namespace vorl_duvu::commands::pkg::install
