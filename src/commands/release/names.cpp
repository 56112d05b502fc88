// Platform and architecture names: users type them with capitals, aliases
// (darwin, aarch64) and an arch glued to the platform; these fold them into
// the canonical names or refuse them naming the accepted values.

#include <fmt/format.h>

#include "commands/release/release.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::release {

namespace {

// Matching below works on this folded copy, so " ARM64 " and "arm64" are the same input.
std::string prepare(std::string_view text) { return core::text::to_lower(core::text::trim(text)); }

}  // namespace

// Folds the spellings of one architecture into a single name, so results can be compared with ==.
// "universal" and "any" stay distinct values. Anything else, empty text included, throws.
std::string normalize_arch(std::string_view text) {
    const std::string p = prepare(text);
    if (p == "x64" || p == "amd64" || p == "x86_64" || p == "x86-64") return "x64";
    if (p == "arm64" || p == "aarch64") return "arm64";
    if (p == "universal" || p == "any") return p;
    throw Error(fmt::format("invalid arch '{}': use x64 | arm64 | universal | any", p));
}

// Cuts at the first dash: "Darwin-aarch64" gives {"macos", "arm64"}, while "linux" gives {"linux",
// nullopt}, which tells callers that no arch was named.
std::pair<std::string, std::optional<std::string>> split_platform(std::string_view text) {
    const std::string p = prepare(text);
    const auto dash = p.find('-');
    // Without a dash, `dash` is npos and substr takes the whole text. The view points into `p`,
    // which must outlive it.
    const std::string_view os = std::string_view(p).substr(0, dash);
    std::string platform;
    // "any" must match in full; the other names match by prefix, so "win32" becomes "windows".
    if (os == "any")
        platform = "any";
    else if (os.starts_with("linux"))
        platform = "linux";
    else if (os.starts_with("macos") || os.starts_with("darwin") || os.starts_with("mac") || os.starts_with("osx"))
        platform = "macos";
    else if (os.starts_with("win"))
        platform = "windows";
    else
        throw Error(fmt::format("invalid platform '{}': use any | windows | macos | linux", text));
    if (dash == std::string::npos) return {platform, std::nullopt};
    // Later dashes stay in the suffix, so "linux-x86-64" yields x64. A trailing dash leaves an
    // empty arch, which throws.
    return {platform, normalize_arch(std::string_view(p).substr(dash + 1))};
}

// Even "linux-any" is refused, since a suffix of any value sets the arch.
std::string normalize_platform(std::string_view text) {
    auto [platform, arch] = split_platform(text);
    if (arch)
        throw Error(
            fmt::format("'{}' names an arch ({}) but this flag sets only the platform axis: pass --platform "
                        "{} and set the arch separately",
                        text, *arch, platform));
    return platform;
}

std::string human_size(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    constexpr std::uint64_t kGiB = 1024 * kMiB;
    if (bytes < kMiB) return fmt::format("{} bytes", bytes);
    if (bytes < kGiB) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / static_cast<double>(kMiB));
    return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

}  // namespace vorl_duvu::commands::release
