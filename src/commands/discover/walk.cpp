// The listing walk: the registry serves at most 200 rows per request, so a
// larger listing is read page by page. It never prints; the list verb does.

#include <algorithm>
#include <fmt/format.h>
#include <set>

#include "commands/discover/discover.hpp"

namespace vorl_duvu::commands::discover {

namespace read = core::json::read;

namespace {

// Rows are told apart by owner/slug; a row lacking either counts it as "".
std::string row_key(const Json& row) {
    return fmt::format("{}/{}", read::text(&row, "owner").value_or(""), read::text(&row, "slug").value_or(""));
}

}  // namespace

WalkOutcome walk_pages(std::int64_t limit, std::string_view suffix, const Fetch& fetch) {
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
    Json rows = Json::array();
    std::set<std::string> seen;
    std::uint64_t total = 0;  // 0: the registry has not said
    std::uint64_t offset = 0;
    std::int64_t requests = 0;
    WalkOutcome out;

    const auto more_to_read = [&] { return total == 0 || offset < total; };
    while (true) {
        auto answer = fetch(fmt::format("/api/v1/pages?limit={}&offset={}{}", kWalkPage, offset, suffix));
        if (!is_success(answer.status)) {
            out.failure = std::move(answer);
            break;
        }
        ++requests;
        if (auto reported = read::count(&answer.body, "total")) total = *reported;
        const Json* batch = read::array(&answer.body, "pages");
        const std::size_t size = batch ? batch->size() : 0;
        for (std::size_t i = 0; i < size; ++i) {
            const Json& row = (*batch)[i];
            if (!seen.insert(row_key(row)).second) continue;
            if (rows.size() < wanted) rows.push_back(row);
        }
        // Duplicates still occupied their rows on the registry's side.
        offset += size;
        if (size == 0 || rows.size() >= wanted || !more_to_read() || requests >= kWalkMaxRequests) break;
    }

    if (!out.failure && requests >= kWalkMaxRequests && rows.size() < wanted && more_to_read())
        out.hints.push_back(hints::Hint::warn(
            "WALK_CAPPED", fmt::format("stopped after {} server requests ({} rows); continue manually with --offset {}",
                                       requests, rows.size(), offset)));
    Json result = Json::object();
    result["pages"] = std::move(rows);
    result["total"] = total;
    result["limit"] = limit;
    result["offset"] = 0;
    result["requests"] = requests;
    out.result = std::move(result);
    return out;
}

}  // namespace vorl_duvu::commands::discover
