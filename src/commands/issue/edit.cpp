// The `issue` verbs that change or remove what was posted: edit,
// edit-comment, delete-comment and delete.

#include <fmt/format.h>

#include "commands/attach.hpp"
#include "commands/issue/issue.hpp"
#include "commands/issue/thread.hpp"

namespace vorl_duvu::commands::issue {

namespace read = core::json::read;

// Changes or removes what was posted: the verbs resolve the issue address to a global id, build a
// route from it and hand the answer to finish. An issue edit without a new text first reads the
// view, and current_body takes the text from it. That text is what the attachments are appended
// to, so a null counts as empty, while a number or object at discussion.body gives none without
// trying the top-level body. Reply ids are checked before the address is resolved, so a bad one
// costs no request.
std::optional<std::string> current_body(const Json& view) {
    const Json* value = read::member(read::member(view, "discussion"), "body");
    if (!value) value = read::member(view, "body");
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_null()) return std::string();
    return std::nullopt;
}

void edit(const client::DuvuClient& client, const Edit& verb) {
    // A body file that cannot be read stops the verb before any request.
    auto body = body_from(verb.body, verb.body_file);
    const std::string route = thread_route(resolve_issue_id(client, verb.id));
    // The grammar lets the body be missing only beside --image or --file, so the present text is
    // fetched as the base for their links.
    if (!body) {
        body = current_body(get_ok(client, route));
        // Appending to a text that could not be read would replace the
        // issue's whole text by the new links.
        if (!body)
            throw Error(
                "cannot read the issue's current body (the view holds no text at discussion.body or body): "
                "nothing was changed; pass the whole new body with --body or --body-file");
    }
    // Uploads wait until the base text is known, so an unreadable body leaves no uploaded file
    // behind.
    if (!verb.images.empty() || !verb.files.empty())
        body = attach::with_attachments(client, attach::page_for_image(client, verb.page, route, "discussion"), body,
                                        verb.images, verb.files);
    finish(client.request_raw("PATCH", route, Json{{"body", *body}}));
}

void edit_comment(const client::DuvuClient& client, const EditComment& verb) {
    require_route_element(verb.reply_id, "reply id");
    auto body = body_from(verb.body, verb.body_file);
    const std::string route = thread_route(resolve_issue_id(client, verb.id));
    finish(client.request_raw("PATCH", fmt::format("{}/replies/{}", route, enc(verb.reply_id)),
                              Json{{"body", body.value_or("")}}));
}

void delete_comment(const client::DuvuClient& client, const DeleteComment& verb) {
    require_route_element(verb.reply_id, "reply id");
    const std::string route = thread_route(resolve_issue_id(client, verb.id));
    finish(client.request_raw("DELETE", fmt::format("{}/replies/{}", route, enc(verb.reply_id))));
}

void delete_issue(const client::DuvuClient& client, const Delete& verb) {
    // Resolved before the --confirm check so that the refusal can name the id; without the flag
    // only the lookup is sent, no DELETE.
    const std::string id = resolve_issue_id(client, verb.id);
    if (!verb.confirm)
        throw Error(
            fmt::format("refusing to delete issue {}: this removes the issue and all of its replies for "
                        "everyone. Re-run with --confirm.",
                        id));
    finish(client.request_raw("DELETE", thread_route(id)));
}

}  // namespace vorl_duvu::commands::issue
