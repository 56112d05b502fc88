// A pull-request address turned into the registry's global id: a bare id as
// typed, a per-page number looked up in the page's list, and, when the list
// does not have it, the number tried as a global id that must prove it is
// the pull request the user named.

#include <fmt/format.h>

#include "commands/pr/pr.hpp"
#include "commands/thread_ref.hpp"
#include "core/numbers.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pr {

namespace read = core::json::read;
using hints::Hint;

namespace {

[[noreturn]] void refuse(Json data, std::string code, std::string message, std::string action) {
    output::fail(std::move(data), {Hint::error(std::move(code), std::move(message)).with_action(std::move(action))});
}

Json given(std::string_view address) {
    Json data = Json::object();
    data["given"] = address;
    return data;
}

// A run of digits as a number; none when it does not fit 64 bits, so a
// typed number matches no list entry rather than wrapping round to another.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
    std::string reason;
    return core::numbers::parse_u64(digits, reason);
}

// The entries of the page's list: "prs", or "pull_requests" only when the
// answer has no "prs" key at all.
const Json* list_entries(const Json& answer) {
    if (!answer.is_object()) return nullptr;
    if (answer.contains("prs")) return read::array(&answer, "prs");
    return read::array(&answer, "pull_requests");
}

enum class Search { found, fall_back };

// The first entry with the number decides: its integer id, or the fallback
// when its id is anything else.
Search search(const Json& answer, std::optional<std::uint64_t> number, std::string& id) {
    const Json* entries = list_entries(answer);
    if (!entries || !number) return Search::fall_back;
    for (const Json& entry : *entries) {
        if (read::count(&entry, "number") != number) continue;
        const auto global = read::count(&entry, "id");
        if (!global) return Search::fall_back;
        id = std::to_string(*global);
        return Search::found;
    }
    return Search::fall_back;
}

// The per-page number a pull-request record carries, from its "pr" object,
// else its top level: `value` as sent (nullptr when it carries none, or
// null) and `number` when that is a count or a run of digits. A value that
// is neither cannot be shown to be the typed number.
struct Carried {
    const Json* value = nullptr;
    std::optional<std::uint64_t> number;
};

Carried record_number(const Json& record) {
    for (const Json* place : {read::member(record, "pr"), &record}) {
        const Json* value = read::member(place, "number");
        if (!value || value->is_null()) continue;
        Carried carried{value, read::count(place, "number")};
        if (auto text = read::text(place, "number"); text && thread_ref::is_number(*text))
            carried.number = digits_value(*text);
        return carried;
    }
    return {};
}

bool page_matches(std::string_view named, std::string_view owner, std::string_view slug) {
    if (core::text::iequals_ascii(named, fmt::format("{}/{}", owner, slug))) return true;
    return named.find('/') == std::string_view::npos && core::text::iequals_ascii(named, slug);
}

// The per-page number tried as a global id. The record is accepted only when
// it shows it lives on the named page under the typed number: acting on
// another page's pull request (or on this page's #1 for "#3") would merge,
// close or revert the wrong one.
std::string check_fallback(const client::DuvuClient& client, std::string_view address, const std::string& named,
                           const std::string& number) {
    const Json record = ok_body(client.send_raw("GET", pr_route(number)));
    const Json* page = read::member(record, "page");
    const auto owner = read::text(page, "owner");
    const auto slug = read::text(page, "slug");
    const std::string quoted_page = core::shell::quote(named);
    if (!owner || !slug) {
        Json data = given(address);
        data["pr_id"] = number;
        refuse(std::move(data), "PR_PAGE_UNVERIFIED",
               fmt::format("no PR number {} on {}, and global id {} does not say which page it is on; refusing to "
                           "act on it under a page it may not belong to",
                           number, named, number),
               fmt::format("use the per-page number from `pr list {}`, or the bare global id {} if that is the PR "
                           "you mean",
                           quoted_page, number));
    }
    const std::string pr_page = fmt::format("{}/{}", *owner, *slug);
    if (!page_matches(named, *owner, *slug)) {
        Json data = given(address);
        data["pr_page"] = pr_page;
        data["pr_id"] = number;
        refuse(std::move(data), "PR_PAGE_MISMATCH",
               fmt::format("no PR number {} on {}, and global id {} belongs to {}; refusing to act on it under the "
                           "wrong page",
                           number, named, number, pr_page),
               fmt::format("use the per-page number from `pr list {}`, or the bare global id {} (which is on {})",
                           quoted_page, number, pr_page));
    }
    const Carried carried = record_number(record);
    if (carried.value && (!carried.number || carried.number != digits_value(number))) {
        const std::string shown = carried.number ? std::to_string(*carried.number)
                                                 : core::json::to_compact(*carried.value);
        Json data = given(address);
        data["pr_page"] = pr_page;
        data["pr_id"] = number;
        data["pr_number"] = carried.number ? Json(*carried.number) : *carried.value;
        refuse(std::move(data), "PR_NUMBER_MISMATCH",
               fmt::format("no PR number {} on {}, and global id {} is its #{}; refusing to act on a different PR "
                           "than the one named",
                           number, named, number, shown),
               fmt::format("use the per-page number from `pr list {}`, or the bare global id {} (which is {}#{})",
                           quoted_page, number, pr_page, shown));
    }
    return number;
}

}  // namespace

std::string resolve_pr_id(const client::DuvuClient& client, std::string_view address) {
    auto ref = parse_pr_ref(address);
    std::string named;
    if (ref && ref->page) {
        named = std::string(core::text::trim(*ref->page));
        while (named.ends_with('/')) named.pop_back();
    }
    // A page part that trims away to nothing names no page to look in.
    if (!ref || (ref->page && named.empty()))
        refuse(given(address), "UNRECOGNIZED_PR_REF",
               fmt::format("'{}' is not a recognizable pull request reference", address),
               "give the PR as <owner>/<slug>#<n> (the per-page number shown on the page), a bare global id, or "
               "paste its URL");
    if (!ref->page) return ref->number;

    // Only a 404 (no such page or no list route) moves on to the fallback;
    // any other refusal is the user's to see, not a reason to guess.
    client::Response list = client.send_raw("GET", fmt::format("/api/pages/{}/prs", common::pkg_path_segment(named)));
    if (is_success(list.status)) {
        std::string id;
        if (search(list.body, digits_value(ref->number), id) == Search::found) return id;
    } else if (list.status != 404) {
        output::emit_error(list.status, list.body);
    }
    return check_fallback(client, address, named, ref->number);
}

}  // namespace vorl_duvu::commands::pr
