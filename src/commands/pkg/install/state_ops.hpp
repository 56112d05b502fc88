#pragma once
// Operations on the installed state and the lock file that several pkg verbs
// share (uninstall, ci).

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vorl_duvu::commands::pkg::install {

// Installed packages, in state order, whose record's "dependencies" object
// names `name`; never `name` itself.
std::vector<std::string> dependents_of(const Json& installed, std::string_view name);

// Removes `name` from the lock's "packages" (swap-remove), "resolved" and
// "order". True when anything was removed.
bool prune_from_lock(Json& lock, std::string_view name);

}  // namespace vorl_duvu::commands::pkg::install
