#pragma once
// Reading the hints of a printed result envelope in tests.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vorl_duvu::test {

// The hint codes of an envelope, in order.
inline std::vector<std::string> hint_codes(const Json& envelope) {
    std::vector<std::string> codes;
    if (envelope.contains("hints"))
        for (const auto& h : envelope["hints"]) codes.push_back(h["code"].get<std::string>());
    return codes;
}

// The first hint with `code`, or null.
inline const Json* find_hint(const Json& envelope, std::string_view code) {
    if (!envelope.contains("hints")) return nullptr;
    for (const auto& h : envelope["hints"])
        if (h["code"] == code) return &h;
    return nullptr;
}

}  // namespace vorl_duvu::test
