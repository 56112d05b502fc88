#pragma once
// JSON values and the program's own writer.
//
// Values are insertion-ordered objects. Output never goes through dump():
// the writer below fixes the pretty layout, replaces invalid UTF-8 instead of
// throwing, and writes floats the way the registry and our tests expect.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorl_duvu {

using Json = nlohmann::ordered_json;

namespace core::json {

// Pretty form: two blanks a level, `"key": value`, `{}` / `[]` when empty.
std::string to_pretty(const Json& value);
// The same handed to `piece` a bounded piece at a time, in order, never
// held whole: a state file naming thousands of files is written as it is
// made, with no second copy of it in memory.
void write_pretty(const Json& value, const std::function<void(std::string_view)>& piece);
// Compact form: no blanks at all.
std::string to_compact(const Json& value);
// A JSON string literal of `s` (quotes included), invalid UTF-8 replaced.
std::string quote(std::string_view s);
// The same appended to `out`, as both forms above write a string.
void append_quoted(std::string& out, std::string_view s);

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

// Lenient readers of registry bodies: a key of the wrong type counts as
// absent, and a value that is not an object has no keys.
namespace read {

// The value under `key` whatever its type; nullptr when `obj` is no object or
// lacks the key.
const Json* member(const Json& obj, std::string_view key);
const Json* member(const Json* obj, std::string_view key);
// A copy of the value under `key`, JSON null when there is none (a result
// that passes a registry field on keeps its key either way).
Json member_or_null(const Json& obj, std::string_view key);

std::optional<std::string> text(const Json* obj, std::string_view key);
std::optional<std::uint64_t> count(const Json* obj, std::string_view key);
// The array under `key`, nullptr when missing or of another type.
const Json* array(const Json* obj, std::string_view key);
// The string elements of an array, in order; other elements are skipped,
// and nullptr or a value that is no array gives an empty list.
std::vector<std::string> strings_of(const Json* list);
// The string elements of the array under `key`, in order; other elements
// are skipped, and a missing or non-array value gives an empty list.
std::vector<std::string> strings(const Json* obj, std::string_view key);

}  // namespace read

// Removes `key` from an object the way a swap-remove map does: the last
// member takes the removed member's place. Returns whether it was present.
bool swap_remove(Json& obj, std::string_view key);

// The members of an object with a hash index of their keys beside them. The
// ordered object finds a key by walking its members, so filling one of n
// keys through it costs n² comparisons; through this, n. Only this index
// may add keys to `members` while it lives; a repeated key keeps its first
// place.
class KeyIndex {
public:
    explicit KeyIndex(Json::object_t& members);
    // The value under `key`, added last as null when missing.
    Json& slot(std::string key);
    // The value under `key`; nullptr when missing.
    const Json* find(const std::string& key) const;

private:
    Json::object_t* members_;
    std::unordered_map<std::string, std::size_t> at_;
};

}  // namespace core::json
}  // namespace vorl_duvu
