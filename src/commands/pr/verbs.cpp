// `pr list`, `view`, `comment` and `close`: one request each after the
// address is resolved (comment may upload its attachments first).

#include <fmt/format.h>

#include "commands/attach.hpp"
#include "commands/pr/pr.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pr {

// An absent status stays an empty optional all the way into build_query, and a set one is turned
// into its text first. The answer goes out through emit_get, so nothing is read from it here.
void list(const client::DuvuClient& client, const List& verb) {
    std::optional<std::string> status;
    if (verb.status) status = std::string(status_text(*verb.status));
    emit_get(client, fmt::format("/api/pages/{}/prs{}", common::pkg_path_segment(verb.reference),
                                 common::build_query({{"status", status}})));
}

void view(const client::DuvuClient& client, const View& verb) {
    Json answer = get_ok(client, pr_route(resolve_pr_id(client, verb.id)));
    hints::Hints hints;
    // The link is read out of the answer before the next line moves the answer away, so these two
    // steps can't be swapped.
    if (auto url = common::web_url_hint(answer)) hints.push_back(std::move(*url));
    output::emit(std::move(answer), std::move(hints));
}

void comment(const client::DuvuClient& client, const Comment& verb) {
    // Resolving comes first, so an address that can't be resolved is reported before a missing
    // body. The same route then serves both the attachments and the post.
    const std::string route = pr_route(resolve_pr_id(client, verb.id));
    std::optional<std::string> text = body_from(verb.body, verb.body_file);
    if (!text) throw Error("a comment needs --body or --body-file");
    // Runs before the post because the text it returns, not the typed one, becomes the comment
    // body. Without images or files, page_for_image is never called.
    if (!verb.images.empty() || !verb.files.empty())
        text = attach::with_attachments(client, attach::page_for_image(client, verb.page, route, "PR"), text,
                                        verb.images, verb.files);
    Json answer = ok_body(client.send_raw("POST", route + "/comments", Json{{"body", *text}}));
    output::emit(std::move(answer), {common::body_posted_hint(*text)});
}

void close(const client::DuvuClient& client, const Close& verb) {
    finish(client.send_raw("POST", pr_route(resolve_pr_id(client, verb.id)) + "/close", Json::object()));
}

}  // namespace vorl_duvu::commands::pr
