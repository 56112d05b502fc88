/*
 * Answers three one-shot questions to the registry: who the token belongs to, what work is open,
 * and whether the service is healthy. The functions send their requests through the client they
 * are given and print through the output layer or finish_answer. whoami joins two reads into one
 * object, then derives its hint from the joined data; status has a separate answer for a registry
 * without the rollup route. The commands are entered in the registry by static initialisers at the
 * end, so no function here calls them directly.
 */
#include "commands/system.hpp"

#include <initializer_list>
#include <string_view>

#include "cli/parser.hpp"
#include "commands/answer.hpp"
#include "commands/registry.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::system {

namespace {

const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

// The order of `keys` is the priority. A key holding null still counts as present and stops the
// search.
const Json* first_present(const Json& obj, std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (const Json* v = member(obj, key)) return v;
    return nullptr;
}

}  // namespace

std::optional<std::string> whoami_login(const Json& me) {
    const Json* found = nullptr;
    // A user object with none of the three keys falls through to the top level.
    // {"user":{"username":null,"name":"ann"}} gives no login, because the null username is found
    // first.
    if (const Json* user = member(me, "user")) found = first_present(*user, {"username", "name", "handle"});
    if (found == nullptr) found = first_present(me, {"username", "name"});
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

void whoami(const client::DuvuClient& client) {
    auto me = client.send_raw("GET", "/auth/me");
    if (!is_success(me.status)) output::emit_error(me.status, me.body);
    Json data = std::move(me.body);

    // The organisations are a bonus: whoami answers without them.
    std::optional<Json> memberships;
    try {
        memberships = client.get("/api/me/orgs");
    } catch (const std::exception&) {
    }
    // A text key cannot index an array or a plain text, so orgs are merged only into an object.
    if (memberships && data.is_object())
        if (const Json* orgs = member(*memberships, "orgs")) data["orgs"] = *orgs;

    const auto login = whoami_login(data);
    const Json* orgs = member(data, "orgs");
    // The hint is built before `data` is moved out, since `orgs` points into it.
    auto hint = hints::catalog::whoami_context(login ? std::optional<std::string_view>(*login) : std::nullopt,
                                               orgs ? *orgs : Json::array());
    output::emit(std::move(data), {std::move(hint)});
}

void status(const client::DuvuClient& client) {
    auto rollup = client.send_raw("GET", "/api/status");
    // Tested before finish_answer so that an undeployed route yields a fallback command.
    if (route_not_deployed(rollup.status, rollup.body)) {
        print_unavailable(Json{{"endpoint", "/api/status"}},
                          hints::Hint::warn("ENDPOINT_NOT_YET_AVAILABLE",
                                            "the /api/status rollup is not live on this registry yet")
                              .with_action("use `zuvu-zuzi discover popular` or per-page `zuvu-zuzi pr list "
                                           "<slug>` for now"));
        return;
    }
    finish_answer(rollup.status, std::move(rollup.body));
}

void health(const client::DuvuClient& client) {
    auto answer = client.send_raw("GET", "/health");
    finish_answer(answer.status, std::move(answer.body));
}

namespace {

// None of the three declares anything of its own.
const bool whoami_registered = register_command(
    "whoami", {nullptr, [](const cli::Matches&, client::DuvuClient* c) { whoami(*c); }});
const bool status_registered = register_command(
    "status", {nullptr, [](const cli::Matches&, client::DuvuClient* c) { status(*c); }});
const bool health_registered = register_command(
    "health", {nullptr, [](const cli::Matches&, client::DuvuClient* c) { health(*c); }});

}  // namespace

}  // namespace vorl_duvu::commands::system
