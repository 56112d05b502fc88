// The listing and the `read` verb.

#include "commands/inbox/inbox.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/parser.hpp"
#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "core/error.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::inbox {

namespace read = core::json::read;
using cli::Arg;

void Listing::declare(cli::Command& entry) {
    entry.arg(Arg::flag("unread").help("Only unread items"))
        .arg(Arg::option("limit").u64().default_value("50").help("Max items to show (default 50)"))
        .arg(Arg::option("type_filter")
                 .long_name("type")
                 .help("Filter by event type: issue_commented | issue_closed | issue_created"))
        // Shares its value with the root's global --json.
        .arg(Arg::flag("json").help("Emit the raw JSON envelope for scripting"));
}
Listing Listing::from_matches(const cli::Matches& entry) {
    // Values fill Listing by position, so this order has to follow the order of its fields.
    return {entry.flag("unread"), entry.u64("limit"), entry.get_text("type_filter"), entry.flag("json")};
}

cli::Command Read::grammar() {
    // `--ids 1 2 --ids 3,4` is accepted: the option takes several values and may be repeated, and
    // the commas are split later by `parse_ids`.
    return cli::Command("read")
        .about("Mark notifications read: --all, or specific --ids")
        .arg(Arg::flag("all").conflicts_with("ids").help("Mark the whole feed read"))
        .arg(Arg::option("ids").multiple_values().repeatable().help(
            "Specific notification ids (from the listing / --json); space- and comma-separated both work"))
        .arg(Arg::flag("json").help("Accepted for symmetry with the listing (output is the JSON envelope either way)"));
}
Read Read::from_matches(const cli::Matches& verb) { return {verb.flag("all"), verb.texts("ids"), verb.flag("json")}; }

void list(const client::DuvuClient& client, const Listing& listing) {
    std::vector<common::QueryPair> query;
    if (listing.unread) query.emplace_back("unread", "1");
    // The limit goes to the registry, whereas the type filter runs here on what came back. With a
    // limit of 50, a filter that matches 12 of the returned items shows 12, even if older ones
    // would match.
    query.emplace_back("limit", std::to_string(listing.limit));
    const Json answer = get_ok(client, "/api/me/notifications" + common::build_query(query));

    std::vector<Json> items;
    // An answer without a "notifications" array leaves the list empty and is shown as an empty
    // inbox.
    if (const Json* array = read::array(&answer, "notifications")) items.assign(array->begin(), array->end());
    if (listing.type_filter) filter_by_type(items, *listing.type_filter);
    unread_first(items);

    // These counts come from the answer and are not adjusted for the type filter, so the header
    // may say "7 unread (of 200)" above three entries. Only when "total" is missing does the
    // number of items left after filtering stand in.
    const std::uint64_t unread_count = read::count(&answer, "unread").value_or(0);
    const std::uint64_t total = read::count(&answer, "total").value_or(items.size());
    const bool any_unread = std::any_of(items.begin(), items.end(), is_unread);

    if (!listing.json) {
        // `render_listing` expects at least one item, so the empty case is answered here.
        if (items.empty()) {
            output::print_text(fmt::format("inbox empty{}\n", listing.unread ? " (no unread)" : ""));
        } else {
            output::print_text(render_listing(items, unread_count, total));
        }
        return;
    }

    // Built anew from the three values, so "notifications" holds the filtered and reordered items,
    // and other members of the answer are not carried over.
    Json data = Json::object();
    data["unread"] = unread_count;
    data["total"] = total;
    data["notifications"] = Json(items);
    hints::Hints hint_list;
    // Depends on the items being emitted, not on `unread_count`, so the hint is absent when the
    // filter has removed the unread ones.
    if (any_unread) {
        hint_list.push_back(hints::Hint::info("INBOX_LOOP",
                                              "after acting: REPLY on each issue, close what is resolved (the server "
                                              "nudges with ISSUE_MAYBE_RESOLVED), then mark read. Full doctrine: the "
                                              "vorl/duvu-issue-loop skill")
                                .with_cmd("zuvu-zuzi inbox read --all"));
    }
    output::emit(std::move(data), std::move(hint_list));
}

void mark_read(const client::DuvuClient& client, const Read& verb) {
    // Ids are checked even under --all, so a typo never passes silently.
    const auto ids = parse_ids(verb.ids);
    // Thrown before the request is built, so one bad id means that nothing is marked, not even the
    // valid ids beside it.
    if (!ids) throw Error(ids.error());
    Json body = Json::object();
    if (verb.all) {
        body["all"] = true;
    } else if (ids->empty()) {
        // Also reached when --ids was given but held nothing except separators, as in `--ids ,`.
        throw Error("say what to mark: --all, or --ids <id>... (ids are in the listing)");
    } else {
        body["ids"] = *ids;
    }
    finish(client.send_raw("POST", "/api/me/notifications/read", body));
}

}  // namespace vorl_duvu::commands::inbox
