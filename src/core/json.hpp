#pragma once
// JSON values and the program's own writer.
//
// Values are insertion-ordered objects. Output never goes through dump():
// the writer below fixes the pretty layout, replaces invalid UTF-8 instead of
// throwing, and writes floats the way the registry and our tests expect.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorl_duvu {

using Json = nlohmann::ordered_json;

namespace core::json {

// Pretty form: two blanks a level, `"key": value`, `{}` / `[]` when empty.
std::string to_pretty(const Json& value);
// Compact form: no blanks at all.
std::string to_compact(const Json& value);
// A JSON string literal of `s` (quotes included), invalid UTF-8 replaced.
std::string quote(std::string_view s);

inline constexpr int kMaxDepth = 128;

// Parses a whole document. Throws vorl_duvu::Error on malformed input,
// trailing garbage, or nesting deeper than kMaxDepth.
Json parse(std::string_view text);
// Same, but absence instead of an error.
std::optional<Json> try_parse(std::string_view text);

// A non-negative integer, whichever integer storage nlohmann chose.
// Floats such as 5.0 are not counts.
bool is_count(const Json& v);
std::optional<std::uint64_t> as_count(const Json& v);

// The string at `key` of an object, if the value is an object holding a string there.
std::optional<std::string> get_string(const Json& obj, std::string_view key);

// Removes `key` from an object the way a swap-remove map does: the last
// member takes the removed member's place. Returns whether it was present.
bool swap_remove(Json& obj, std::string_view key);

}  // namespace core::json
}  // namespace vorl_duvu
