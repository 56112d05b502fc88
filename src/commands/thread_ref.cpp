/*
 * Cuts pasted references apart with plain text scans, leaving the pieces undecoded. The two
 * splitters answer none when the shape does not fit, and they return copies, so a result outlives
 * the text it came from.
 */
#include "commands/thread_ref.hpp"

#include <algorithm>

namespace vorl_duvu::commands::thread_ref {

bool is_all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_number(std::string_view text) { return !text.empty() && is_all_digits(text); }

bool is_web_address(std::string_view text) { return text.starts_with("https://") || text.starts_with("http://"); }

std::optional<std::vector<std::string>> path_segments(std::string_view web_address) {
    // Anything else has no host to skip: none, rather than a cut at a guessed place.
    if (!is_web_address(web_address)) return std::nullopt;
    std::string_view rest = web_address.substr(web_address.find("://") + 3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash + 1);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    std::vector<std::string> segments;
    for (;;) {
        const auto next = rest.find('/');
        segments.emplace_back(rest.substr(0, next));
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
    }
    return segments;
}

std::optional<PageNumber> split_page_number(std::string_view text) {
    const auto hash = text.rfind('#');
    // A "#" at position 0 would leave an empty page. "a#b#12" gives page "a#b" and number "12",
    // kept as text so no digit count can overflow.
    if (hash == std::string_view::npos || hash == 0) return std::nullopt;
    const std::string_view number = text.substr(hash + 1);
    if (!is_number(number)) return std::nullopt;
    return PageNumber{std::string(text.substr(0, hash)), std::string(number)};
}

}  // namespace vorl_duvu::commands::thread_ref
