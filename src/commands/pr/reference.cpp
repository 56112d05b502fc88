// Pull-request addresses read without asking the registry.

#include <algorithm>
#include <array>

#include "commands/pr/pr.hpp"
#include "commands/thread_ref.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pr {

namespace {

// Reads a pull-request address from its text alone, trying the forms in turn: bare digits, web
// address, then page and number. These are the words accepted between page and number in a web
// address.
constexpr std::array<std::string_view, 4> kPathWords = {"prs", "pull", "pulls", "pull-requests"};

std::optional<PrRef> from_web_address(std::string_view text) {
    const auto segments = thread_ref::path_segments(text);
    if (!segments) return std::nullopt;
    const auto& s = *segments;
    // Segments ann, notes, pull, 7 give page "ann/notes" and number "7"; further segments are
    // ignored.
    if (s.size() >= 4 && std::find(kPathWords.begin(), kPathWords.end(), s[2]) != kPathWords.end() &&
        thread_ref::is_number(s[3]))
        return PrRef{s[0] + "/" + s[1], s[3]};
    if (s.size() >= 3 && s[0] == "api" && s[1] == "prs" && thread_ref::is_number(s[2]))
        return PrRef{std::nullopt, s[2]};
    return std::nullopt;
}

}  // namespace

std::optional<PrRef> parse_pr_ref(std::string_view reference) {
    const std::string_view text = core::text::trim(reference);
    if (text.empty()) return std::nullopt;
    if (thread_ref::is_all_digits(text)) return PrRef{std::nullopt, std::string(text)};
    // Settled here either way: a web address of another shape gives none and is not tried as page
    // and number.
    if (thread_ref::is_web_address(text)) return from_web_address(text);
    auto split = thread_ref::split_page_number(text);
    if (!split) return std::nullopt;
    return PrRef{std::move(split->page), std::move(split->number)};
}

}  // namespace vorl_duvu::commands::pr
