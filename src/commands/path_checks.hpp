#pragma once
// Which `zuvu-zuzi` executables the search path resolves, and the warning
// for when an older or locally built copy earlier on PATH runs instead of
// the managed one in ~/.local/bin (which the installer and self-update keep
// current).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hints/hint.hpp"

namespace vorl_duvu::commands::path_checks {

// The managed install: `.local/bin/zuvu-zuzi` under `home`.
std::filesystem::path managed_exe_path(const std::filesystem::path& home);

// Every `zuvu-zuzi` regular file (links followed, executable bit not checked)
// on PATH, in search order, as text, without repeats. No PATH: empty.
std::vector<std::string> path_resolutions();
// The same for a given PATH value (absent: unset).
std::vector<std::string> path_resolutions_in(const std::optional<std::string_view>& path_env);

// PATH_SHADOWED when the first resolution is not the managed install and the
// managed install exists as a regular file. None without a home directory.
std::optional<hints::Hint> path_shadow_hint();
// The same for a given resolution list and home directory.
std::optional<hints::Hint> path_shadow_hint_for(const std::vector<std::string>& resolutions,
                                                const std::optional<std::filesystem::path>& home);

}  // namespace vorl_duvu::commands::path_checks
