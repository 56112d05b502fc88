// The `issue` verbs that open, read, answer and triage threads: create, list,
// view, comment, answer, triage, subscribe, mute, close, reopen and react.

#include <fmt/format.h>

#include "commands/attach.hpp"
#include "commands/issue/issue.hpp"
#include "commands/issue/thread.hpp"
#include "core/text.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::issue {

namespace read = core::json::read;

// Opens, reads, answers and triages threads over the registry's routes. create and list work from
// a page reference; the other verbs first resolve the address to a global id and build their route
// with thread_route, which encodes the id as one segment. create and view add hints to the answer
// before emitting it, while the verbs that change an existing thread leave the answer to finish.
// subscribe and mute share subscription, and close and reopen use the same route as triage.
std::string thread_route(std::string_view id) { return fmt::format("/api/discussions/{}", enc(id)); }

void create(const client::DuvuClient& client, const Create& verb) {
    const std::string page = common::pkg_path_segment(verb.reference);
    // Read before the attachments are handled, so an unreadable body file stops the verb before
    // anything is uploaded.
    auto body = body_from(verb.body, verb.body_file);
    // Kept in a variable because it is needed again below: the discussion_image hint is considered
    // only when nothing was attached.
    const bool attaching = !verb.images.empty() || !verb.files.empty();
    if (attaching) body = attach::with_attachments(client, verb.reference, body, verb.images, verb.files);
    Json request{{"title", verb.title}};
    // With neither a text nor attachments there may be no body, and the field is then left out
    // instead of being sent empty.
    if (body) request["body"] = *body;
    if (verb.category) request["category"] = category_text(*verb.category);
    Json answer = ok_body(client.send_raw("POST", fmt::format("/api/pages/{}/discussions", page), request));

    hints::Hints list = hints::catalog::from_success_body_with(answer);
    if (auto hint = common::web_url_hint(answer)) list.push_back(std::move(*hint));
    if (!attaching)
        if (auto hint = hints::catalog::discussion_image(answer)) list.push_back(std::move(*hint));
    // What the registry stored, which may differ from what was sent.
    if (auto posted = read::text(read::member(answer, "discussion"), "body"))
        list.push_back(common::body_posted_hint(*posted));
    // The hints are all drawn from the answer, so it may be moved away only now.
    output::emit(std::move(answer), std::move(list));
}

void list(const client::DuvuClient& client, const List& verb) {
    std::optional<std::string> status, category;
    if (verb.status) status = std::string(status_text(*verb.status));
    if (verb.category) category = std::string(category_text(*verb.category));
    emit_get(client, fmt::format("/api/pages/{}/discussions{}", common::pkg_path_segment(verb.reference),
                                 common::build_query({{"status", status}, {"category", category}})));
}

void view(const client::DuvuClient& client, const View& verb) {
    // `view` is the one verb that passes a separate number; with it, the id argument is read as
    // the page.
    const std::string id = resolve_issue_id(client, verb.id, verb.number);
    Json answer = get_ok(client, thread_route(id));
    hints::Hints list = hints::catalog::from_success_body_with(answer);
    if (auto hint = common::web_url_hint(answer)) list.push_back(std::move(*hint));
    output::emit(std::move(answer), std::move(list));
}

void comment(const client::DuvuClient& client, const Comment& verb) {
    const std::string id = resolve_issue_id(client, verb.id);
    const std::string route = thread_route(id);
    // An unreadable file costs only the lookup: nothing has been uploaded or posted yet.
    auto body = body_from(verb.body, verb.body_file);
    if (!verb.images.empty() || !verb.files.empty())
        body = attach::with_attachments(client, attach::page_for_image(client, verb.page, route, "discussion"), body,
                                        verb.images, verb.files);
    Json request{{"body", body.value_or("")}};
    if (verb.parent_reply_id) request["parent_reply_id"] = *verb.parent_reply_id;
    finish(client.send_raw("POST", route + "/replies", request));
}

void answer(const client::DuvuClient& client, const Answer& verb) {
    require_route_element(verb.reply_id, "reply id");
    const std::string id = resolve_issue_id(client, verb.id);
    // The route names both the issue and the reply, so the request body is an empty object.
    finish(client.send_raw("PUT", fmt::format("{}/replies/{}/answer", thread_route(id), enc(verb.reply_id)),
                           Json::object()));
}

Json triage_body(const Triage& verb) {
    Json body = Json::object();
    if (verb.status) body["status"] = status_text(*verb.status);
    // The value of pin alone is enough: --unpin by itself leaves pin false and sends is_pinned
    // false, --pin sends true, and with neither flag the field is absent.
    if (verb.pin || verb.unpin) body["is_pinned"] = verb.pin;
    if (verb.lock || verb.unlock) body["is_locked"] = verb.lock;
    Json labels = Json::array();
    for (const auto& value : verb.labels) {
        std::string_view rest = value;
        // Takes one piece per round. For "ux, docs" the comma is at 2, so "ux" is added and "
        // docs" remains; then no comma is found, substr takes the whole rest, and "docs" is added
        // after trimming.
        for (;;) {
            const auto comma = rest.find(',');
            // "ux, docs" means the labels ux and docs; an empty piece is no
            // label, so a stray comma never sends "".
            const std::string_view label = core::text::trim(rest.substr(0, comma));
            if (!label.empty()) labels.push_back(std::string(label));
            // Has to come before the cut: npos + 1 wraps to 0, so nothing would be removed and the
            // loop would not end.
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // A --label value of only commas or blanks yields no names and so no field. If nothing else
    // was asked, the body stays empty and triage refuses it.
    if (!labels.empty()) body["labels"] = std::move(labels);
    return body;
}

void triage(const client::DuvuClient& client, const Triage& verb) {
    const std::string id = resolve_issue_id(client, verb.id);
    Json body = triage_body(verb);
    // Checked after the address is resolved, so an empty triage still costs the lookup but sends
    // no PUT.
    if (body.empty()) throw Error("nothing to triage: pass --status, --pin/--unpin, --lock/--unlock, or --label");
    finish(client.send_raw("PUT", thread_route(id) + "/triage", body));
}

void subscription(const client::DuvuClient& client, std::string_view id, std::string_view state) {
    auto answer = client.send_raw("PUT", thread_route(id) + "/subscription", Json{{"state", state}});
    // Tested before finish, which would report it like any other failed answer. A 404 that carries
    // a "code" is not taken for a missing route and goes on to finish.
    if (route_not_deployed(answer)) {
        endpoint_unavailable(Json{{"id", id}},
                             "issue subscribe/mute (PUT /api/discussions/:id/subscription) is not live on this "
                             "registry yet",
                             "the verb is wired; retry once the server deploys the subscription endpoint");
        // The unavailable answer has been given, so finish must not handle the same response
        // again.
        return;
    }
    finish(std::move(answer));
}

void subscribe(const client::DuvuClient& client, const Subscribe& verb) {
    subscription(client, resolve_issue_id(client, verb.id), verb.default_ ? "default" : "subscribed");
}

void mute(const client::DuvuClient& client, const Mute& verb) {
    // Resolved like subscribe: a bare number or an address sent as it is
    // would mute whatever thread holds that global id, on any page.
    subscription(client, resolve_issue_id(client, verb.id), "muted");
}

void close(const client::DuvuClient& client, const Close& verb) {
    const std::string route = thread_route(resolve_issue_id(client, verb.id));
    // The closing reply's answer is not printed; a refused reply stops the
    // close.
    if (verb.comment) ok_body(client.send_raw("POST", route + "/replies", Json{{"body", *verb.comment}}));
    // The same request that `triage --status closed` makes, sent only once any closing reply has
    // been accepted.
    finish(client.send_raw("PUT", route + "/triage", Json{{"status", "closed"}}));
}

// Sends "open" without reading the present status first.
void reopen(const client::DuvuClient& client, const Reopen& verb) {
    const std::string route = thread_route(resolve_issue_id(client, verb.id));
    finish(client.send_raw("PUT", route + "/triage", Json{{"status", "open"}}));
}

void react(const client::DuvuClient& client, const React& verb) {
    const std::string id = resolve_issue_id(client, verb.id);
    // The reactions route is not under the thread, so the body names the target and the id goes in
    // as it is, without percent-encoding.
    Json body{{"target_type", "discussion"}, {"target_id", id}};
    if (verb.note) body["note"] = *verb.note;
    // Removal carries the same body as adding, since the shared route alone does not say which
    // issue is meant.
    finish(verb.remove ? client.request_raw("DELETE", "/api/reactions", body)
                       : client.send_raw("POST", "/api/reactions", body));
}

}  // namespace vorl_duvu::commands::issue
