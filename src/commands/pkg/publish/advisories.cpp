#include "commands/pkg/publish/advisories.hpp"

#include <fmt/format.h>

#include "client/client.hpp"
#include "commands/common.hpp"
#include "core/error.hpp"
#include "core/semver.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::publish {

std::optional<hints::Hint> modes_fixed_hint(const std::vector<std::string>& files) {
    if (files.empty()) return std::nullopt;
    return hints::Hint::info(
               "EXEC_BIT_NORMALIZED",
               fmt::format("chmod +x applied to {} mandated-executable file(s) before packing: {}. The registry "
                           "requires ./-invocation for lifecycle scripts, so a stripped bit ships every install "
                           "un-runnable; clone and editor writes default to 644, so the CLI repairs it at the one "
                           "choke point",
                           files.size(), core::text::join(files, ", ")))
        .with_action(
            "the fix also landed on your working copy; commit it with your next repo push so clones start correct");
}

std::uint64_t media_size_kb(const std::filesystem::path& package_dir, const std::vector<std::string>& files) {
    std::uint64_t total = 0;
    for (const std::string& file : files) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(package_dir / file, ec);
        if (!ec) total += size;
    }
    return (total + 512) / 1024;
}

std::optional<hints::Hint> media_excluded_hint(const std::filesystem::path& package_dir,
                                               const std::vector<std::string>& files) {
    if (files.empty()) return std::nullopt;
    return hints::Hint::info(
               "MEDIA_EXCLUDED",
               fmt::format("kept {} page-asset media file(s) ({} KB) out of the tarball: {}", files.size(),
                           media_size_kb(package_dir, files), core::text::join(files, ", ")))
        .with_action(
            "hero/screenshots/videos are page assets served from the page, not install payload; pass --include-media "
            "if a package genuinely needs one at runtime");
}

hints::Hints stale_range_hints(const client::DuvuClient& client, const Json& manifest) {
    hints::Hints out;
    const Json* deps = core::json::read::member(manifest, "dependencies");
    if (!deps || !deps->is_object()) return out;
    for (const auto& [name, value] : deps->items()) {
        if (!value.is_string()) continue;
        const std::string range(core::text::trim(value.get<std::string>()));
        if (range.empty() || range == "*" || range == "latest" || name.find('/') == std::string::npos) continue;
        std::optional<std::string> latest;
        try {
            const auto answer = client.send_raw(
                "GET", fmt::format("/api/packages/{}/manifest", common::pkg_path_segment(name)));
            if (answer.status < 200 || answer.status > 299) continue;
            latest = core::json::get_string(answer.body, "version");
        } catch (const Error&) {
            continue;
        }
        if (!latest || core::semver::range_includes(range, *latest) != false) continue;
        out.push_back(
            hints::Hint::warn("STALE_RANGE",
                              fmt::format("dependencies[{}] = {} excludes its current latest {} -- one "
                                          "stale range like this stalls every container's update sweep on a "
                                          "dependency conflict",
                                          name, range, *latest))
                .with_action(fmt::format(
                    "widen or bump the range (e.g. ^{}) before this publish becomes the fleet's problem", *latest)));
    }
    return out;
}

}  // namespace vorl_duvu::commands::pkg::publish
