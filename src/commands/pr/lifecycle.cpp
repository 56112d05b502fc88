// The review lifecycle: diff, review, revert, ready and reopen, whose routes
// a registry may not serve yet; such a registry gets the "unavailable"
// answer instead of an error.

#include <fmt/format.h>

#include "commands/pr/pr.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pr {

// Runs the review verbs against routes that a registry may lack. Each verb resolves its address to
// a global id, builds the route and sends its request through call_or_pending, which sorts the
// answer: a 405, or one route_not_deployed recognizes, becomes the unavailable answer naming the
// verb and path, and anything else goes to finish. revert, ready and reopen differ only in the
// last step of the route, so they share post_empty.
void call_or_pending(const client::DuvuClient& client, std::string_view method, const std::string& path,
                     const std::optional<Json>& body, std::string_view label) {
    client::Response answer = client.request_raw(method, path, body);
    if (answer.status == 405 || route_not_deployed(answer)) {
        Json data = Json::object();
        data["verb"] = label;
        data["endpoint"] = path;
        return endpoint_unavailable(
            std::move(data), fmt::format("`{}` ({} {}) is not live on this registry yet", label, method, path),
            "create/list/view/comment/merge/close are live; the review lifecycle is tracked in the server backlog");
    }
    finish(std::move(answer));
}

namespace {

void post_empty(const client::DuvuClient& client, const std::string& address, std::string_view step,
                std::string_view label) {
    // The body is an empty JSON object rather than no body: `ready` on global id 42 posts {} to
    // /api/prs/42/ready.
    call_or_pending(client, "POST", fmt::format("{}/{}", pr_route(resolve_pr_id(client, address)), step),
                    Json::object(), label);
}

}  // namespace

void diff(const client::DuvuClient& client, const Diff& verb) {
    call_or_pending(client, "GET", pr_route(resolve_pr_id(client, verb.id)) + "/diff", std::nullopt, "pr diff");
}

void review(const client::DuvuClient& client, const Review& verb) {
    // Comes before the address is resolved, so an error thrown while getting the text stops the
    // verb before it sends a request.
    const std::optional<std::string> text = body_from(verb.body, verb.body_file);
    const std::string id = resolve_pr_id(client, verb.id);
    if (!verb.approve && !verb.request_changes) throw Error("specify --approve or --request-changes");
    Json request = Json::object();
    request["action"] = verb.request_changes ? "request-changes" : "approve";
    // Without a text the key is left out, not sent as null.
    if (text) request["body"] = *text;
    call_or_pending(client, "POST", pr_route(id) + "/review", request, "pr review");
}

void revert(const client::DuvuClient& client, const Revert& verb) {
    post_empty(client, verb.id, "revert", "pr revert");
}
void ready(const client::DuvuClient& client, const Ready& verb) { post_empty(client, verb.id, "ready", "pr ready"); }
void reopen(const client::DuvuClient& client, const Reopen& verb) {
    post_empty(client, verb.id, "reopen", "pr reopen");
}

}  // namespace vorl_duvu::commands::pr
