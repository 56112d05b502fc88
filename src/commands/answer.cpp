/*
 * Turns the registry's answers into the command's output. Successful bodies are printed or handed
 * back to the caller, while other statuses go to `output::emit_error`, which ends the process. The
 * `Response` overloads unpack the answer and pass it to the status-and-body forms, and the GET
 * helpers build on those. A separate path prints the "unavailable" envelope for routes that are
 * not deployed.
 */
#include "commands/answer.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands {

void finish(std::uint16_t status, Json body) {
    if (is_success(status)) {
        output::emit(std::move(body));
        return;
    }
    output::emit_error(status, body);
}

void finish(client::Response answer) { finish(answer.status, std::move(answer.body)); }

void require_success(std::uint16_t status, const Json& body) {
    if (!is_success(status)) output::emit_error(status, body);
}

void require_success(const client::Response& answer) { require_success(answer.status, answer.body); }

Json ok_body(client::Response answer) {
    // Does not return for a status outside 2xx, so the body moved out below is that of a
    // successful answer.
    require_success(answer);
    return std::move(answer.body);
}

std::string ok_bytes(client::BytesResponse answer) {
    if (is_success(answer.status)) return std::move(answer.bytes);
    auto body = core::json::try_parse(answer.bytes);
    // An error body that is not JSON, such as an HTML page sent with status 502, is replaced by
    // {"error": "HTTP 502"}.
    if (!body) body = Json{{"error", fmt::format("HTTP {}", answer.status)}};
    output::emit_error(answer.status, *body);
}

void emit_get(const client::DuvuClient& client, std::string_view path) { finish(client.send_raw("GET", path)); }

Json get_ok(const client::DuvuClient& client, const std::string& path) { return ok_body(client.send_raw("GET", path)); }

bool route_not_deployed(const client::Response& answer) {
    // The object test comes first, so a 404 with a text or array body also counts as not deployed.
    // A body holding any "code" does not.
    return answer.status == 404 && !(answer.body.is_object() && answer.body.contains("code"));
}

void print_unavailable(Json data, hints::Hint hint) {
    hints::Hints list;
    list.push_back(std::move(hint));
    output::print_envelope("unavailable", std::move(data), std::move(list), false);
}

void endpoint_unavailable(Json data, std::string message, std::string action, std::optional<std::string> cmd) {
    auto hint = hints::Hint::warn("ENDPOINT_NOT_YET_AVAILABLE", std::move(message)).with_action(std::move(action));
    if (cmd) hint = std::move(hint).with_cmd(std::move(*cmd));
    print_unavailable(std::move(data), std::move(hint));
}

void not_built(std::string_view verb) {
    throw Error(fmt::format("the '{}' command is not available in this build of zuvu-zuzi", verb));
}

}  // namespace vorl_duvu::commands
