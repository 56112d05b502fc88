#pragma once
// Whether a document is written as a given text, told without writing it:
// a state file of thousands of lines is compared with what saving it would
// write at every run that may change nothing.

#include <string_view>

#include "core/json.hpp"

namespace vorl_duvu::core::json {

// Whether to_pretty(value) gives exactly `text`.
bool is_pretty_form(const Json& value, std::string_view text);

}  // namespace vorl_duvu::core::json
