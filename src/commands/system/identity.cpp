// whoami, status and health: one registry read each.

#include "commands/system/system.hpp"

#include <initializer_list>
#include <string_view>

#include "commands/answer.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::system {

namespace read = core::json::read;

namespace {

// Returns a pointer into `obj`, not a copy, so the result must not outlive that object or a change
// to it.
const Json* first_present(const Json& obj, std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (const Json* v = read::member(obj, key)) return v;
    return nullptr;
}

}  // namespace

std::optional<std::string> whoami_login(const Json& me) {
    const Json* found = nullptr;
    // {"user":{"username":7,"name":"ann"}} gives no login: the search stops at username, which is
    // not a text. The top-level keys are tried only when the user object yields nothing.
    if (const Json* user = read::member(me, "user")) found = first_present(*user, {"username", "name", "handle"});
    if (found == nullptr) found = first_present(me, {"username", "name"});
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

void whoami(const client::DuvuClient& client) {
    Json data = get_ok(client, "/auth/me");

    // The organisations are a bonus: whoami answers without them.
    std::optional<Json> memberships;
    // A throw leaves `memberships` empty, and the merge below is then skipped.
    try {
        memberships = client.get("/api/me/orgs");
    } catch (const std::exception&) {
    }
    if (memberships && data.is_object())
        if (const Json* orgs = read::member(*memberships, "orgs")) data["orgs"] = *orgs;

    const auto login = whoami_login(data);
    // Looked up again in `data` because the merge may have added or replaced the key. The pointer
    // is used before `data` is moved into emit.
    const Json* orgs = read::member(data, "orgs");
    auto hint = hints::catalog::whoami_context(login ? std::optional<std::string_view>(*login) : std::nullopt,
                                               orgs ? *orgs : Json::array());
    output::emit(std::move(data), {std::move(hint)});
}

void status(const client::DuvuClient& client) {
    auto rollup = client.send_raw("GET", "/api/status");
    // Has to come before finish, which takes the response over by move.
    if (route_not_deployed(rollup))
        return endpoint_unavailable(Json{{"endpoint", "/api/status"}},
                                    "the /api/status rollup is not live on this registry yet",
                                    "use `zuvu-zuzi discover popular` or per-page `zuvu-zuzi pr list <slug>` for now");
    finish(std::move(rollup));
}

void health(const client::DuvuClient& client) { finish(client.send_raw("GET", "/health")); }

}  // namespace vorl_duvu::commands::system
