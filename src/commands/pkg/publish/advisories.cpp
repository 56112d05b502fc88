/*
 * Builds the advisory hints about a package from three sources: file lists handed in by the
 * caller, registry lookups for the manifest's dependencies, and runs of the tonesift program over
 * the package's texts. The functions share no state, and the hints are returned to the caller
 * rather than emitted. An Error thrown by a lookup or by starting the checker is caught here, so
 * it costs hints instead of ending the command.
 */
#include "commands/pkg/publish/advisories.hpp"

#include <fmt/format.h>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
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
        // The error_code overload reports failure instead of throwing. It then returns the largest
        // uintmax_t value, so the size may only be added once ec is known to be clear.
        const auto size = std::filesystem::file_size(package_dir / file, ec);
        if (!ec) total += size;
    }
    // Rounding is applied once to the sum, so small files add up before it: 1535 bytes give 2047 /
    // 1024 = 1, 1536 give 2048 / 1024 = 2, and a total below 512 shows as 0 KB.
    return (total + 512) / 1024;
}

std::optional<hints::Hint> media_excluded_hint(const std::filesystem::path& package_dir,
                                               const std::vector<std::string>& files) {
    if (files.empty()) return std::nullopt;
    // The file count covers every listed file, including those whose size could not be read, so
    // the KB figure can be lower than the list suggests.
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
    // A manifest without dependencies, or with something other than an object there, gives no
    // hints and makes no request.
    if (!deps || !deps->is_object()) return out;
    for (const auto& [name, value] : deps->items()) {
        if (!value.is_string()) continue;
        const std::string range(core::text::trim(value.get<std::string>()));
        // An empty range, "*" and "latest" pin nothing that could go stale, and a name without "/"
        // has no owner to look up. Trimming first lets " latest " match too, and filtering here
        // saves a request for each.
        if (range.empty() || range == "*" || range == "latest" || name.find('/') == std::string::npos) continue;
        std::optional<std::string> latest;
        try {
            const auto answer = client.send_raw(
                "GET", fmt::format("/api/packages/{}/manifest", common::pkg_path_segment(name)));
            // An unsuccessful status skips just this dependency, as the catch below does for a
            // thrown Error; the others are still checked.
            if (!is_success(answer.status)) continue;
            latest = core::json::get_string(answer.body, "version");
        } catch (const Error&) {
            continue;
        }
        // Comparing with false, rather than negating, means that only a definite "not included"
        // gives a hint. Range "^1.0.0" with latest "2.0.0" is excluded, so the hint is added and
        // suggests ^2.0.0; "^1.0.0" with "1.4.0" is included and passes silently.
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

std::string prose_count_text(std::uint64_t error, std::uint64_t warn, std::uint64_t info) {
    std::vector<std::string> parts;
    // Zero counts add no part, so 2, 0 and 1 give "2 em-dashes, 1 filler", and three zeros give an
    // empty text, which prose_advisory avoids by skipping such files first.
    if (error) parts.push_back(fmt::format("{} em-dash{}", error, error == 1 ? "" : "es"));
    if (warn) parts.push_back(fmt::format("{} AI-tell{}", warn, warn == 1 ? "" : "s"));
    if (info) parts.push_back(fmt::format("{} filler", info));
    return core::text::join(parts, ", ");
}

hints::Hints prose_advisory(const std::filesystem::path& package_dir) {
    hints::Hints out;
    for (const char* name : {"README.md", "SKILL.md"}) {
        const std::filesystem::path file = package_dir / name;
        std::error_code ec;
        // With the error_code overload, a path that cannot be examined counts as missing instead
        // of throwing.
        if (!std::filesystem::exists(file, ec)) continue;
        core::process::Result result;
        try {
            // The checker reads prose; it has no use for the registry token.
            result = core::process::run(
                {.argv = {"tonesift", "--json", file.string()}, .env = core::process::kWithoutApiTokens});
        } catch (const Error&) {
            // This returns an empty list rather than moving on, so a hint already collected for
            // README.md is dropped too if the run for SKILL.md throws.
            return {};
        }
        const auto document = core::json::try_parse(result.out);
        if (!document) continue;
        const Json* counts = core::json::read::member(core::json::read::member(&*document, "data"), "counts");
        // A count that cannot be read is taken as 0, so a document without usable counts ends up
        // skipped like a text with no findings.
        const auto count = [&](std::string_view key) { return core::json::read::count(counts, key).value_or(0); };
        const std::uint64_t error = count("error"), warn = count("warn"), info = count("info");
        if (!error && !warn && !info) continue;
        out.push_back(hints::Hint::warn("PROSE_STYLE",
                                        fmt::format("{}: {}. This reads AI-written; rewrite per the prose-style skill "
                                                    "(no em-dashes, no AI-tells). See line:col with the command below.",
                                                    name, prose_count_text(error, warn, info)))
                          .with_cmd(fmt::format("tonesift {}", name)));
    }
    return out;
}

}  // namespace vorl_duvu::commands::pkg::publish
