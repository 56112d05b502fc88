#pragma once
// Advice derived from failed registry answers and from error messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hints/hint.hpp"

namespace vorl_duvu::hints::error_map {

// Hints for a non-2xx answer: its error code, its status and its own fields.
Hints from_response(std::uint16_t status, const Json& body,
                    std::optional<std::string_view> reference = std::nullopt);

// At most one hint recognised from the words of an error message.
Hints from_error(std::string_view message);

}  // namespace vorl_duvu::hints::error_map
