#pragma once
// Whether a document is written as a given text, told without writing it:
// a state file of thousands of lines is compared with what saving it would
// write at every run that may change nothing; and such a file read with its
// longest arrays kept as their text.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vorl_duvu::core::json {

// Whether to_pretty(value) gives exactly `text`.
bool is_pretty_form(const Json& value, std::string_view text);

// Parses as try_parse does, but keeps as read each array at `path` (the
// keys from the document's root down, "*" for any key) that holds strings
// alone, written as to_pretty writes them there: a value of its own, which
// the writers put back as the text it was read from (as the array it
// stands for wherever that text is not its form), and whose strings
// kept_strings views in place. A state file names thousands of files in
// such arrays, read at every run and looked into only where a tree is
// judged: no string is made of each.
std::optional<Json> try_parse_keeping(std::string_view text, std::span<const std::string_view> path);

// The strings of an array try_parse_keeping kept as read, in order, each
// viewed in the value's own text; none when `value` is no such array.
std::optional<std::vector<std::string_view>> kept_strings(const Json& value);

}  // namespace vorl_duvu::core::json
