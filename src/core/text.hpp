#pragma once
// Unicode-aware text helpers. Lengths and cuts count Unicode scalar values
// and never split one; "white space" is the Unicode White_Space property,
// never isspace().

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorl_duvu::core::text {

bool is_valid_utf8(std::string_view s);
// Replaces each maximal invalid sequence by U+FFFD.
std::string lossy_utf8(std::string_view s);
// Scalar values of `s`, decoded lossily.
std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);

bool is_white_space(char32_t c);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool contains_white_space(std::string_view s);
// Pieces between runs of white space; no empty pieces.
std::vector<std::string> split_white_space(std::string_view s);

// `s` made safe to show on one terminal line: line feeds, carriage returns
// and tabs become blanks, every other control character (C0, DEL, C1) and
// every invalid sequence becomes U+FFFD. Text from the registry goes through
// this before it is printed as plain lines, so it can neither forge lines of
// ours nor send escape sequences to the terminal.
std::string one_line(std::string_view s);

// Number of scalar values, each maximal invalid sequence counting as one
// (as it would after lossy decoding).
std::size_t char_count(std::string_view s);
// The first `n` scalar values of `s`, never cutting inside one.
std::string_view take_chars(std::string_view s, std::size_t n);

// Full Unicode case mapping, root locale (ß upper-cases to SS).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// Jaro similarity in [0, 1] over scalar values.
double jaro(std::string_view a, std::string_view b);
// Levenshtein distance over scalar values.
std::size_t levenshtein(std::string_view a, std::string_view b);

// A URL as messages show it: the userinfo of its authority ("user:password@")
// left out, everything else unchanged. Text without "://" is returned as is.
std::string without_userinfo(std::string_view url);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace vorl_duvu::core::text
