/*
 * Turns one word into text that a POSIX shell reads back as that same word, passing plain words
 * through and single-quoting the rest.
 */
#include "core/shell.hpp"

#include <algorithm>

namespace vorl_duvu::core::shell {

namespace {

bool is_plain(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("._/@:+=-").find(c) != std::string_view::npos;
}

}  // namespace

std::string quote(std::string_view word) {
    // all_of is true for an empty range, so the empty word is tested apart; it comes out as ''.
    if (!word.empty() && std::all_of(word.begin(), word.end(), is_plain)) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

}  // namespace vorl_duvu::core::shell
