#pragma once
// Operations on the installed state and the lock file that several pkg verbs
// share (uninstall, ci, why).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vorl_duvu::commands::pkg::install {

// Installed packages, in state order, whose record's "dependencies" object
// names `name`; never `name` itself.
std::vector<std::string> dependents_of(const Json& installed, std::string_view name);

// The installed name a reference stands for: the reference when it is a key;
// else, for a bare slug, the one key whose record's "slug" equals it; else
// the reference unchanged (no match, or several).
std::string resolve_installed_name(const Json& installed, std::string_view reference);

// The module folder of an installed name: "owner/slug" is the folder
// owner/slug, a name without an owner the folder of that name. Throws Error
// when a part is not a single safe path component.
std::filesystem::path module_dir_of_name(std::string_view name);

// Removes `name` from the lock's "packages" (swap-remove), "resolved" and
// "order". True when anything was removed.
bool prune_from_lock(Json& lock, std::string_view name);

}  // namespace vorl_duvu::commands::pkg::install
