#pragma once
// The module folder of an installed name, which several pkg verbs share
// (uninstall, ci, why). The state documents and their operations belong to
// core/package_state.

#include <filesystem>
#include <string_view>

namespace vorl_duvu::commands::pkg::install {

// The module folder of an installed name: "owner/slug" is the folder
// owner/slug, a name without an owner the folder of that name. Throws Error
// when a part is not a single safe path component.
std::filesystem::path module_dir_of_name(std::string_view name);

}  // namespace vorl_duvu::commands::pkg::install
