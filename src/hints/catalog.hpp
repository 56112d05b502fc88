#pragma once
// Advice read from successful answers, and the situational builders.

#include <optional>
#include <string>
#include <string_view>

#include "hints/hint.hpp"

namespace vorl_duvu::hints::catalog {

Hints from_success_body_with(const Json& body, std::optional<std::string_view> context = std::nullopt);
Hints from_hints_array(const Json& body, std::optional<std::string_view> context = std::nullopt);

}  // namespace vorl_duvu::hints::catalog
