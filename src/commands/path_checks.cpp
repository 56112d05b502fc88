/*
 * Splits PATH at its colons, looks for the program's file in each entry and warns when the first
 * hit is not the managed install. path_shadow_hint() feeds the real PATH and home directory
 * through path_resolutions() into path_shadow_hint_for(), while the variants that take arguments
 * do the work and leave the environment alone. The order of the resolutions matters throughout,
 * because the first one stands for what a shell would run.
 */
#include "commands/path_checks.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::path_checks {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kExeName = "zuvu-zuzi";

// The error_code overload makes a path that can't be examined count as "no file" instead of
// throwing.
bool regular_file_at(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_regular_file(path, ec);
}

}  // namespace

stdfs::path managed_exe_path(const stdfs::path& home) { return home / ".local" / "bin" / kExeName; }

std::vector<std::string> path_resolutions_in(const std::optional<std::string_view>& path_env) {
    std::vector<std::string> found;
    if (!path_env) return found;
    std::string_view rest = *path_env;
    // Every entry counts, empty ones too: an empty entry is the current folder.
    for (;;) {
        // For "/a::/b" the entries are "/a", "" and "/b". Without a further colon, substr takes
        // all that is left.
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        // An empty entry gives the bare file name, a relative path looked up in the current
        // folder.
        const stdfs::path candidate = stdfs::path(std::string(entry)) / kExeName;
        if (regular_file_at(candidate)) {
            std::string text = core::text::lossy_utf8(candidate.native());
            // Repeats are dropped by their text, so a folder listed twice counts once, at its
            // earlier place.
            if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(std::move(text));
        }
        // Tested only after the entry was checked, so the empty entry after a final colon is still
        // looked at.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return found;
}

std::vector<std::string> path_resolutions() {
    // An unset PATH gives no entries, whereas a set but empty one still has one empty entry.
    const char* path = std::getenv("PATH");
    if (!path) return {};
    return path_resolutions_in(std::string_view(path));
}

std::optional<hints::Hint> path_shadow_hint_for(const std::vector<std::string>& resolutions,
                                                const std::optional<stdfs::path>& home) {
    if (!home || resolutions.empty()) return std::nullopt;
    const stdfs::path managed = managed_exe_path(*home);
    const std::string managed_text = core::text::lossy_utf8(managed.native());
    const std::string& first = resolutions.front();
    // Without a managed file on disk there is nothing to shadow, so another copy on PATH gives no
    // warning.
    if (first == managed_text || !regular_file_at(managed)) return std::nullopt;
    return hints::Hint::warn(
               "PATH_SHADOWED",
               fmt::format("`zuvu-zuzi` resolves to {}, which SHADOWS the managed install at {}. Whatever that "
                           "binary is (a legacy v1-era CLI, a local build), it is not what pkg install maintains, "
                           "and it will read as the CLI 'downgrading' or losing verbs mid-session",
                           first, managed_text))
        .with_action(fmt::format("compare `{} --version` with `{} --version`; if the shadowing binary is a relic, "
                                 "remove it (or reorder PATH so ~/.local/bin wins). The managed binary is the one "
                                 "auto-update maintains",
                                 first, managed_text));
}

std::optional<hints::Hint> path_shadow_hint() { return path_shadow_hint_for(path_resolutions(), core::fs::home_dir()); }

}  // namespace vorl_duvu::commands::path_checks
