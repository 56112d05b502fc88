#pragma once
// The files of a package that must carry execute permission: the programs in
// its top-level `bin` folder and the install and uninstall scripts its
// manifest names. The tarball builder, the pre-publish lint and the page
// working copies all work from this one list.

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace vorl_duvu::core::lint {

// Relative "/"-separated paths, sorted by bytes, without duplicates. Never
// fails; reads the disk only to list `bin`. Script values are taken as they
// stand (a "/" or ".." in them is not checked): callers that change modes
// must keep to regular files inside the package folder themselves.
std::vector<std::string> exec_bit_targets(const std::filesystem::path& package_dir, const Json& manifest);

}  // namespace vorl_duvu::core::lint
