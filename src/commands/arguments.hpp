#pragma once
// Arguments that many verbs declare alike, built in one place so their ids,
// value names and help texts never drift apart.

#include <array>
#include <cstddef>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/parser.hpp"

namespace vorl_duvu::commands::args {

// `<REFERENCE>`: the required positional page reference, id "reference"
// (a verb where it is optional adds `.required(false)`).
cli::Arg page_reference();

// `--confirm`: the switch a destructive verb requires, id "confirm".
cli::Arg confirm_switch();
// `--confirm-hard <OWNER/SLUG>`, id "confirm_hard": the typed confirmation of
// a hard delete given up front; only together with `--hard`.
cli::Arg confirm_hard_with_hard();

// `-b, --body <BODY>`: an inline body, id "body", refused together with
// `--body-file` (the issue and pull-request verbs).
cli::Arg inline_body();
// `--body-file <BODY_FILE>`, id "body_file"; its help differs by verb.
cli::Arg body_file(std::string help);

// A closed set of words on the command line and the values they stand for,
// in the order help lists them.
template <class Value, std::size_t N>
using Choices = std::array<std::pair<Value, std::string_view>, N>;

// The words of `choices`, in order.
template <class Value, std::size_t N>
std::vector<std::string> choice_words(const Choices<Value, N>& choices) {
    std::vector<std::string> words;
    for (const auto& [value, text] : choices) words.emplace_back(text);
    return words;
}

// The word of `value`.
template <class Value, std::size_t N>
std::string_view choice_word(const Choices<Value, N>& choices, Value value) {
    for (const auto& [v, text] : choices)
        if (v == value) return text;
    return {};
}

// The value of the closed-set option `id`, none when it was not given. The
// parser has already refused every other word; meeting one here is answered
// as a usage error.
template <class Value, std::size_t N>
std::optional<Value> read_choice(const cli::Matches& verb, std::string_view id, const Choices<Value, N>& choices) {
    const auto word = verb.get_text(id);
    if (!word) return std::nullopt;
    for (const auto& [value, text] : choices)
        if (text == *word) return value;
    throw cli::ReadError{fmt::format("invalid value '{}' for '--{}'", *word, id)};
}

}  // namespace vorl_duvu::commands::args
