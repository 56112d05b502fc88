// Conversion of value words: numeric values (through the core grammars) and the closed sets.

#include <algorithm>

#include "cli/detail.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"

namespace vorl_duvu::cli::detail {

// Turns one command-line word into a typed value and, separately, ranks known names by their
// likeness to a word. For conversion, a closed set comes first, then a custom converter, then the
// value kind; the first one present decides alone. Failure is nullopt, with any explanation left
// in `reason`.
std::optional<Value> convert_value(const Arg& a, std::string_view word, std::string& reason) {
    const Arg::Spec& s = a.spec();
    reason.clear();
    if (!s.possible.empty()) {
        for (const auto& pv : s.possible)
            if (pv.name == word) return Value{std::string(word)};
        // `reason` stays empty here: a word outside the closed set fails without an explanation.
        return std::nullopt;
    }
    if (s.converter) {
        Converted c = s.converter(word);
        if (!c.text) {
            reason = c.reason;
            return std::nullopt;
        }
        return Value{std::move(*c.text)};
    }
    switch (s.value_kind) {
        case ValueKind::U64:
            if (auto v = core::numbers::parse_u64(word, reason)) return Value{*v};
            return std::nullopt;
        case ValueKind::I64:
            if (auto v = core::numbers::parse_i64(word, reason)) return Value{*v};
            return std::nullopt;
        case ValueKind::F64:
            if (auto v = core::numbers::parse_f64(word, reason)) return Value{*v};
            return std::nullopt;
        case ValueKind::Text: break;
    }
    return Value{std::string(word)};
}

// The closest name comes last: scores 0.9, 0.6 and 0.8 give the 0.8 name, then the 0.9 one. Ties
// keep the order of `candidates`.
std::vector<std::string> similar_names(std::string_view word, const std::vector<std::string>& candidates) {
    std::vector<std::pair<double, std::string>> scored;
    for (const auto& c : candidates) {
        double score = core::text::jaro(word, c);
        if (score > 0.7) scored.emplace_back(score, c);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::string> out;
    // A name listed twice in `candidates` comes out once.
    for (auto& [score, name] : scored)
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    return out;
}

}  // namespace vorl_duvu::cli::detail
