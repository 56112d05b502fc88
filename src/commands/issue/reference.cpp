// Issue addresses read without asking the registry.

#include "commands/issue/issue.hpp"
#include "commands/thread_ref.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::issue {

std::optional<IssueRef> parse_issue_ref(std::string_view reference) {
    const std::string_view text = core::text::trim(reference);
    if (thread_ref::is_web_address(text)) {
        // Exactly /<owner>/<slug>/issues/<n>: a reply's or any other page's
        // address must not pass for its issue.
        const auto segments = thread_ref::path_segments(text);
        if (!segments || segments->size() != 4 || (*segments)[2] != "issues" || !thread_ref::is_number((*segments)[3]))
            return std::nullopt;
        return IssueRef{(*segments)[0] + "/" + (*segments)[1], (*segments)[3]};
    }
    auto split = thread_ref::split_page_number(text);
    if (!split) return std::nullopt;
    return IssueRef{std::move(split->page), std::move(split->number)};
}

}  // namespace vorl_duvu::commands::issue
