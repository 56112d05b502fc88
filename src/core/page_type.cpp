/*
 * Translates between the two names of the hardware page type, checks its kinds and builds the
 * source value. The two name functions share one comparison, so they agree on what counts as
 * hardware.
 */
#include "core/page_type.hpp"

#include <array>
#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace vorl_duvu::core {

std::string canonical_type(std::string_view type) {
    if (text::iequals_ascii(type, "hardware")) return "component";
    return std::string(type);
}

void check_hardware_kind(std::string_view kind) {
    constexpr std::array<std::string_view, 5> kKinds = {"component", "molecule", "board", "project", "equipment"};
    for (const auto word : kKinds)
        if (kind == word) return;
    throw Error(
        fmt::format("--kind must be one of: component | molecule | board | project | equipment (got '{}')", kind));
}

std::string wire_type(std::string_view type) {
    // "HARDWARE" becomes "hardware" here, while "Component" passes through: only the word
    // "hardware" is matched without regard to case.
    if (canonical_type(type) == "component") return "hardware";
    return std::string(type);
}

Json source_value(std::string_view spec, std::optional<std::string_view> url) {
    const auto at = spec.find('@');
    Json out = Json::object();
    // Both sides of the first "@" must be non-empty: "gcc@13" splits, "@13" and "gcc@" stay whole.
    if (at != std::string_view::npos && at > 0 && at + 1 < spec.size()) {
        out["tool"] = spec.substr(0, at);
        out["version"] = spec.substr(at + 1);
    } else if (!url) {
        return Json(std::string(spec));
    } else {
        out["tool"] = spec;
    }
    if (url) out["url"] = *url;
    return out;
}

}  // namespace vorl_duvu::core
