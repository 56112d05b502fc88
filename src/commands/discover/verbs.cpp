// The discover verbs: listings printed with the list hints, the two routes a
// registry may not have deployed yet, and a page's trigger phrases.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "commands/discover/discover.hpp"
#include "core/error.hpp"
#include "core/page_type.hpp"
#include "core/shell.hpp"
#include "hints/catalog.hpp"
#include "hints/error_map.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::discover {

namespace {

using common::percent_encode;
using core::shell::quote;

// "&key=value" with the value encoded, or nothing when it is absent.
std::string query_part(std::string_view key, const std::optional<std::string>& value) {
    return value ? fmt::format("&{}={}", key, percent_encode(*value)) : std::string();
}
std::string query_part(std::string_view key, const std::optional<std::int64_t>& value) {
    return value ? fmt::format("&{}={}", key, *value) : std::string();
}
std::optional<std::string> wire(const std::optional<std::string>& type) {
    if (!type) return std::nullopt;
    return core::wire_type(*type);
}
// " -o value" with the value quoted for a shell. A value that begins with "-"
// is attached with "=" (" --sort=-installs"): as a word of its own the parser
// would take it for an option.
std::string rerun_word(std::string_view option, std::string_view value) {
    return fmt::format(" {}{}{}", option, value.starts_with('-') ? "=" : " ", quote(value));
}
std::string rerun_part(std::string_view option, const std::optional<std::string>& value) {
    return value ? rerun_word(fmt::format("--{}", option), *value) : std::string();
}

// One listing, printed with the hints that help read it: how to see the rest
// of a cut-off list, deprecated results, and, where no order was asked for,
// the orders there are.
void emit_list_ext(const client::DuvuClient& client, const std::string& route, std::string_view rerun,
                   bool reveal_sort) {
    Json body = get_ok(client, route);
    hints::Hints list;
    if (auto hint = hints::catalog::truncated_list(body, rerun)) list.push_back(std::move(*hint));
    if (auto hint = hints::catalog::search_deprecated_reveal(body)) list.push_back(std::move(*hint));
    if (reveal_sort)
        if (auto hint = hints::catalog::search_sort_reveal(body, false)) list.push_back(std::move(*hint));
    output::emit(std::move(body), std::move(list));
}
void emit_list(const client::DuvuClient& client, const std::string& route, std::string_view rerun) {
    emit_list_ext(client, route, rerun, false);
}

// A route some registries have not deployed: its answer, or the
// "unavailable" envelope (status 0) that points at search instead.
void probe_or_stub(const client::DuvuClient& client, const std::string& route, std::string_view verb_label,
                   std::string_view endpoint_label) {
    auto answer = client.send_raw("GET", route);
    if (route_not_deployed(answer))
        return endpoint_unavailable(
            Json{{"verb", verb_label}},
            fmt::format("`{}` needs {}, which is not live on this registry yet", verb_label, endpoint_label),
            "use `zuvu-zuzi discover search -q <term>` for now", "zuvu-zuzi discover search -q <term>");
    finish(std::move(answer));
}

std::string limit_query(const std::optional<std::int64_t>& limit) {
    return limit ? fmt::format("?limit={}", *limit) : std::string();
}

Json phrases_body(const std::vector<std::string>& phrases) { return Json{{"triggers", phrases}}; }

}  // namespace

std::string search_route(const Search& verb) {
    return fmt::format("/api/search?q={}{}{}{}{}", percent_encode(verb.query),
                       query_part("type", wire(verb.type_filter)), query_part("kind", verb.kind),
                       query_part("sort", verb.sort), query_part("limit", verb.limit));
}

std::string search_rerun(const Search& verb) {
    // The filters go back too: without them the line would list other pages
    // than the ones whose count the hint gives.
    return fmt::format("zuvu-zuzi discover search{}{}{}{}", rerun_word("-q", verb.query),
                       rerun_part("type", verb.type_filter), rerun_part("sort", verb.sort),
                       rerun_part("kind", verb.kind));
}

std::string list_suffix(const List& verb) {
    return query_part("type", wire(verb.type_filter)) + query_part("sort", verb.sort);
}

std::string list_rerun(const List& verb) {
    return fmt::format("zuvu-zuzi discover list{}{}", rerun_part("type", verb.type_filter),
                       rerun_part("sort", verb.sort));
}

std::string find_route(const Find& verb) {
    return fmt::format("/api/discover/find?triggers={}{}{}", percent_encode(verb.triggers),
                       query_part("type", wire(verb.type_filter)), query_part("limit", verb.limit));
}

void search(const client::DuvuClient& client, const Search& verb) {
    if (verb.kind) core::check_hardware_kind(*verb.kind);
    emit_list_ext(client, search_route(verb), search_rerun(verb), !verb.sort);
}

void list(const client::DuvuClient& client, const List& verb) {
    const std::string suffix = list_suffix(verb);
    const std::string rerun = list_rerun(verb);
    if (verb.offset)
        return emit_list(client, fmt::format("/api/v1/pages?limit={}&offset={}{}", verb.limit, *verb.offset, suffix),
                         rerun);
    if (verb.limit <= kWalkPage)
        return emit_list(client, fmt::format("/api/v1/pages?limit={}{}", verb.limit, suffix), rerun);

    auto walk = walk_pages(verb.limit, suffix, [&](const std::string& route) { return client.send_raw("GET", route); });
    if (walk.failure) output::emit_error(walk.failure->status, walk.failure->body);
    if (auto hint = hints::catalog::truncated_list(walk.result, rerun)) walk.hints.push_back(std::move(*hint));
    output::emit(std::move(walk.result), std::move(walk.hints));
}

void popular(const client::DuvuClient& client, const Popular& verb) {
    emit_list(client, fmt::format("/api/popular{}", limit_query(verb.limit)), "zuvu-zuzi discover popular");
}

void stale(const client::DuvuClient& client, const Stale& verb) {
    emit_list(client, fmt::format("/api/stale{}", limit_query(verb.limit)), "zuvu-zuzi discover stale");
}

void find(const client::DuvuClient& client, const Find& verb) {
    probe_or_stub(client, find_route(verb), "discover find", "GET /api/discover/find?triggers=");
}

void preview(const client::DuvuClient& client, const Preview& verb) {
    probe_or_stub(client, fmt::format("/api/discover/preview?triggers={}", percent_encode(verb.triggers)),
                  "discover preview", "GET /api/discover/preview");
}

void triggers(const client::DuvuClient& client, const Triggers& verb) {
    const std::string route = fmt::format("/api/pages/{}/triggers", common::pkg_path_segment(verb.reference));
    if (verb.add.empty() && verb.remove.empty()) return finish(client.send_raw("GET", route));

    std::optional<Json> kept;
    if (!verb.add.empty()) kept = ok_body(client.send_raw("POST", route, phrases_body(verb.add)));
    if (!verb.remove.empty()) {
        // The phrases added above stay on the page whatever happens to the
        // removal, so a failed removal says so instead of hiding it.
        const auto added = [&](Json data) {
            if (kept) data["added"] = verb.add;
            return data;
        };
        client::Response answer;
        try {
            answer = client.request_raw("DELETE", route, phrases_body(verb.remove));
        } catch (const Error& e) {
            if (!kept) throw;
            const auto transport = e.transport_text();
            output::fail(added(Json{{"error", e.what()}}), hints::error_map::from_error(e.what(), transport));
        }
        if (!is_success(answer.status)) {
            if (!kept) output::emit_error(answer.status, answer.body);
            output::fail(added(Json{{"http_status", answer.status}, {"response", answer.body}}),
                         output::error_hints(answer.status, answer.body));
        }
        kept = std::move(answer.body);
    }
    output::emit(std::move(*kept));
}

}  // namespace vorl_duvu::commands::discover
