// References users type or paste: issue and pull-request addresses, page
// references with versions, and notification ids. The input is several
// references separated by line feeds; all of them together are the --ids values.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/common.hpp"
#include "commands/issue/issue.hpp"
#include "commands/inbox/inbox.hpp"
#include "commands/pr/pr.hpp"
#include "commands/thread_ref.hpp"
#include "target.hpp"

using namespace vorl_duvu;
namespace thread_ref = commands::thread_ref;

ZUVU_FUZZ_TARGET(references) {
    const auto lines = fuzz::pieces(input, '\n');
    // Each line goes to every parser whatever kind of reference it is. A refusal is fine; the
    // checks apply only to what a parser accepted.
    for (const std::string_view reference : lines) {
        if (const auto issue = commands::issue::parse_issue_ref(reference))
            fuzz::expect(!issue->page.empty() && thread_ref::is_number(issue->number),
                         "an issue has a page and a number");
        // Unlike an issue, a pull request may come without a page, so only a page that is present
        // must be non-empty.
        if (const auto pr = commands::pr::parse_pr_ref(reference))
            fuzz::expect(thread_ref::is_number(pr->number) && (!pr->page || !pr->page->empty()),
                         "a pull request has a number and, when named, a page");
        if (const auto split = thread_ref::split_page_number(reference))
            fuzz::expect(!split->page.empty() && thread_ref::is_number(split->number), "<page>#<n> splits cleanly");
        // This holds in one direction only: a web address may still yield no segments.
        if (const auto segments = thread_ref::path_segments(reference))
            fuzz::expect(thread_ref::is_web_address(reference), "only web addresses have path segments");

        // These two calls have no way to refuse here, so their checks run for every line, even an
        // empty or malformed one.
        const auto spec = commands::common::parse_slug_spec(reference);
        fuzz::expect(!spec.version.empty(), "a page reference always has a version");
        const std::string segment = commands::common::pkg_path_segment(reference);
        fuzz::expect(segment.find_first_of("?#") == std::string::npos, "a route segment holds no query or fragment");
        // One slash may remain, as in "owner/page"; a second one, as in "a/b/c", fails. Without a
        // slash the first test settles it, so slash + 1 is not computed from npos.
        const auto slash = segment.find('/');
        fuzz::expect(slash == std::string::npos || segment.find('/', slash + 1) == std::string::npos,
                     "a page reference adds at most one route level");
    }

    const std::vector<std::string> values(lines.begin(), lines.end());
    const auto ids = commands::inbox::parse_ids(values);
    if (!ids) return;
    // Ids 3 and 7 go back in as the single value "3,7" and must give the same list in the same
    // order.
    fuzz::expect(commands::inbox::parse_ids({fmt::format("{}", fmt::join(*ids, ","))}) == *ids,
                 "ids read back from their comma-separated form");
}
