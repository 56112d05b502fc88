// `page stats`, `page health` and `page trending`: what the registry knows
// about pages, read-only.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "commands/page/page.hpp"
#include "core/page_type.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::page {

namespace read = core::json::read;

// The page answer is passed on whole, with two extra top-level keys when the page object carries a
// textual public_id. Without one both keys are left out, so no permalink is built on a missing id.
void stats(const client::DuvuClient& client, const Stats& verb) {
    Json answer = get_ok(client, page_route(verb.reference));
    // The public id survives renames; the permalink built on it is the
    // address to share.
    if (auto public_id = read::text(read::member(answer, "page"), "public_id")) {
        answer["public_id"] = *public_id;
        answer["permalink"] = fmt::format("{}/p/{}", client.base_url(), *public_id);
    }
    // Hints are worked out from the extended body and must come first: the next line moves the
    // answer away.
    auto list = hints::catalog::from_success_body_with(answer, verb.reference);
    output::emit(std::move(answer), std::move(list));
}

void health(const client::DuvuClient& client, const Health& verb) {
    emit_get(client, page_route(verb.reference, "/health"));
}

void trending(const client::DuvuClient& client, const Trending& verb) {
    std::vector<common::QueryPair> query;
    // A filter goes into the query only when given, so leaving one out leaves that choice to the
    // registry.
    if (verb.limit) query.emplace_back("limit", std::to_string(*verb.limit));
    if (verb.type_filter) query.emplace_back("type", core::wire_type(*verb.type_filter));
    constexpr std::string_view kRoute = "/api/trending";
    // The raw answer is taken here so that a registry without this route gets its own message and
    // a substitute command before finish() handles the rest.
    auto answer = client.send_raw("GET", fmt::format("{}{}", kRoute, common::build_query(query)));
    if (route_not_deployed(answer))
        return endpoint_unavailable(Json{{"endpoint", kRoute}}, "/api/trending is not live on this registry yet",
                                    "use `zuvu-zuzi discover popular` for now", "zuvu-zuzi discover popular");
    finish(std::move(answer));
}

}  // namespace vorl_duvu::commands::page
