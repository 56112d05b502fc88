#pragma once
// Compact JSON of hints, so a comparison pins every key and its order.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::hints::testing {

inline std::string compact(const Hint& hint) { return core::json::to_compact(hint.to_json()); }

// "" stands for no hint.
inline std::string compact(const std::optional<Hint>& hint) { return hint ? compact(*hint) : std::string(); }

inline std::string compact(const Hints& list) {
    Json array = Json::array();
    for (const auto& h : list) array.push_back(h.to_json());
    return core::json::to_compact(array);
}

// Test input written as JSON text; "" stands for no value at all.
inline std::optional<Json> json_or_none(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return core::json::parse(text);
}

}  // namespace vorl_duvu::hints::testing
