/*
 * Picks one asset from a JSON array in three passes, each looser than the one before. The result
 * points into `assets`, so it is valid only while that array lives unchanged.
 */
#include "core/platform.hpp"

namespace vorl_duvu::core::platform {

namespace {
std::string field_or_any(const Json& asset, const char* key) {
    return json::get_string(asset, key).value_or("any");
}
}  // namespace

const Json* resolve_asset(const Json& assets, std::string_view platform, std::string_view arch) {
    if (!assets.is_array()) return nullptr;
    auto first = [&](auto&& pred) -> const Json* {
        for (const auto& a : assets)
            if (pred(field_or_any(a, "platform"), field_or_any(a, "arch"))) return &a;
        return nullptr;
    };
    if (auto* a = first([&](const std::string& p, const std::string& r) { return p == platform && r == arch; }))
        return a;
    if (auto* a = first([&](const std::string& p, const std::string& r) {
            return p == platform && (r == "any" || r == "universal");
        }))
        return a;
    // The architecture is ignored in this last pass, so an asset with neither field matches here.
    return first([](const std::string& p, const std::string&) { return p == "any"; });
}

}  // namespace vorl_duvu::core::platform
