// The decimal number grammars of typed words: what the command line accepts
// for a numeric option, and what a word holding a number must look like.

#include "core/numbers.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "core/text.hpp"

namespace vorl_duvu::core::numbers {
namespace {

bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// Decimal unsigned integer: one optional "+", then ASCII digits only.
std::optional<std::uint64_t> parse_u64(std::string_view s, std::string& reason) {
    if (s.empty()) {
        reason = "cannot parse integer from empty string";
        return std::nullopt;
    }
    std::string_view digits = s.front() == '+' ? s.substr(1) : s;
    if (digits.empty() || !all_digits(digits)) {
        reason = "invalid digit found in string";
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : digits) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            reason = "number too large to fit in target type";
            return std::nullopt;
        }
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s, std::string& reason) {
    if (s.empty()) {
        reason = "cannot parse integer from empty string";
        return std::nullopt;
    }
    bool negative = s.front() == '-';
    std::string_view digits = (s.front() == '+' || negative) ? s.substr(1) : s;
    if (digits.empty() || !all_digits(digits)) {
        reason = "invalid digit found in string";
        return std::nullopt;
    }
    // Accumulate as a negative number so the minimum fits.
    std::int64_t v = 0;
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (char c : digits) {
        int d = c - '0';
        if (v < (min + d) / 10) {
            reason = negative ? "number too small to fit in target type" : "number too large to fit in target type";
            return std::nullopt;
        }
        v = v * 10 - d;
    }
    if (!negative) {
        if (v == min) {
            reason = "number too large to fit in target type";
            return std::nullopt;
        }
        v = -v;
    }
    return v;
}

// Decimal floating point: optional sign, digits with an optional fraction
// and exponent, or a word for infinity / not-a-number in any letter case.
// No blanks, no hexadecimal form.
std::optional<double> parse_f64(std::string_view s, std::string& reason) {
    reason = "invalid float literal";
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    std::string lower = text::ascii_lower(body);
    if (lower == "inf" || lower == "infinity")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    // The grammar above is a subset of strtod's; out of range gives +-inf or 0,
    // which is what the decimal value rounds to.
    std::string text(body);
    errno = 0;
    double v = std::strtod(text.c_str(), nullptr);
    reason.clear();
    return negative ? -v : v;
}

}  // namespace vorl_duvu::core::numbers
