// `page sensitive`, `page star`, `page stars` and `page highfive`: marks a
// caller leaves on a page.

#include "commands/page/page.hpp"
#include "core/error.hpp"
#include "hints/error_map.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::page {

namespace read = core::json::read;
using hints::Hint;

namespace {

// A flagged page's flag is cleared only after a human approves it in a
// browser; the registry files that request and answers 403 with this code.
bool approval_filed(const client::Response& answer) {
    return answer.status == 403 && read::text(&answer.body, "code") == "APPROVAL_REQUIRED";
}

// The page's "id" from its lookup: the "page" object's, else the answer's own, else null.
Json page_id(const Json& lookup) {
    if (const Json* id = read::member(read::member(lookup, "page"), "id")) return *id;
    if (const Json* id = read::member(lookup, "id")) return *id;
    return nullptr;
}

}  // namespace

void sensitive(const client::DuvuClient& client, const Sensitive& verb) {
    if (!verb.set && !verb.clear)
        throw Error("say which way: --set [--reason \"...\"] to flag, --clear to request unflagging");
    Json body = Json::object();
    body["sensitive"] = verb.set;
    if (verb.reason) body["reason"] = *verb.reason;
    auto answer = client.send_raw("POST", page_route(verb.reference, "/sensitive"), body);
    if (verb.clear && approval_filed(answer)) {
        auto list = hints::error_map::from_response(answer.status, answer.body);
        Json data = Json::object();
        data["requested"] = "clear";
        data["applied"] = false;
        data["response"] = std::move(answer.body);
        return output::print_envelope("unavailable", std::move(data), std::move(list), false);
    }
    Json flagged = ok_body(std::move(answer));
    hints::Hints list;
    if (verb.set)
        list.push_back(Hint::info("SENSITIVE_SET",
                                  "flagged: widening this page's visibility (and clearing the flag) now requires a "
                                  "human approval from the page's Visibility panel in a browser"));
    output::emit(std::move(flagged), std::move(list));
}

void star(const client::DuvuClient& client, const Star& verb) {
    const std::string route = page_route(verb.reference, "/star");
    finish(verb.remove ? client.send_raw("DELETE", route) : client.send_raw("POST", route, Json::object()));
}

void stars(const client::DuvuClient& client) { finish(client.send_raw("GET", "/api/me/stars")); }

void highfive(const client::DuvuClient& client, const Highfive& verb) {
    const Json lookup = get_ok(client, page_route(verb.reference));
    Json body = Json::object();
    body["target_type"] = "page";
    body["target_id"] = page_id(lookup);
    if (verb.note) body["note"] = *verb.note;
    finish(verb.remove ? client.request_raw("DELETE", "/api/reactions", body)
                       : client.send_raw("POST", "/api/reactions", body));
}

}  // namespace vorl_duvu::commands::page
