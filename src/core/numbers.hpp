#pragma once
// The decimal number grammars of typed words. The command-line parser reads
// numeric option values with them, and a caller that finds a number inside a
// larger word (a key=value pair, a version component) reads it exactly the
// same way. On refusal `reason` holds the wording the parser reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorl_duvu::core::numbers {

// Decimal unsigned integer: one optional "+", then ASCII digits only.
std::optional<std::uint64_t> parse_u64(std::string_view s, std::string& reason);
// Decimal signed integer: one optional "+" or "-", then ASCII digits only.
std::optional<std::int64_t> parse_i64(std::string_view s, std::string& reason);
// Decimal floating point: optional sign, digits with an optional fraction and
// exponent, or a word for infinity / not-a-number in any letter case. No
// blanks, no hexadecimal form. Out of range rounds to +-inf or 0.
std::optional<double> parse_f64(std::string_view s, std::string& reason);

}  // namespace vorl_duvu::core::numbers
