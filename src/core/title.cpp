/*
 * Turns a slug into a display title: the slug is cut at separator bytes, and each piece is
 * lower-cased, looked up in a small table of special spellings and, when not found there, given an
 * upper-case first character.
 */
#include "core/title.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"

namespace vorl_duvu::core {

namespace {

// Keys must be lower case, since they are compared with a lower-cased word, and they match whole
// words only: "usb" gives "USB", but "usbc" gives "Usbc". The count goes up with each row added.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kSpecialWords{{
    {"ui", "UI"},
    {"ai", "AI"},
    {"3d", "3D"},
    {"io", "IO"},
    {"usb", "USB"},
    {"eda", "EDA"},
    {"pcb", "PCB"},
    {"lbr", "Library"},
    {"cli", "CLI"},
    {"api", "API"},
    {"hmi", "HMI"},
    {"vorl", "Vorl"},
    {"kicad", "KiCad"},
}};

// All three are ASCII, so cutting at these bytes never splits a multi-byte UTF-8 character.
bool is_separator(char c) { return c == '-' || c == '_' || c == ' '; }

}  // namespace

std::string humanize_token(std::string_view word) {
    const std::string lower = text::to_lower(word);
    for (const auto& [special, result] : kSpecialWords)
        if (lower == special) return std::string(result);
    if (lower.empty()) return {};
    // One scalar value, not one byte: for "élan" this is two bytes long, and the rest is taken
    // from byte 2. The view points into `lower`, which therefore has to stay alive and unchanged
    // until the next line is done.
    const std::string_view first = text::take_chars(lower, 1);
    return text::to_upper(first) + lower.substr(first.size());
}

std::string humanize_title(std::string_view slug) {
    std::string title;
    std::size_t start = 0;
    // "usb--hub" gives the pieces 0–3, an empty one at 4 and 5–8, hence "USB Hub"; `start` is then
    // 9, past the size of 8, and the loop ends. An empty slug makes one pass that adds nothing.
    while (start <= slug.size()) {
        std::size_t end = start;
        while (end < slug.size() && !is_separator(slug[end])) ++end;
        if (end > start) {
            // The blank goes in only once a word stands before it, so leading, trailing or doubled
            // separators leave no stray blanks, and a slug of separators alone gives an empty
            // title.
            if (!title.empty()) title += ' ';
            title += humanize_token(slug.substr(start, end - start));
        }
        start = end + 1;
    }
    return title;
}

}  // namespace vorl_duvu::core
