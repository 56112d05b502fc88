// `page edit` and `page author`: a page's metadata and its author credit,
// one request each.

#include <fmt/format.h>

#include "commands/page/page.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::page {

// Sends metadata changes as one PATCH and author credit as one POST, both on routes from
// page_route. An edit collects the fields that were given into the body and, alongside, their
// names into a list from which the default commit message is written.
void edit(const client::DuvuClient& client, const Edit& verb) {
    // A changelog alone does not count as an edit: it only describes a change and would leave
    // nothing to commit.
    if (!verb.title && !verb.brief && !verb.source && !verb.source_url && verb.tags.empty())
        throw Error("nothing to edit: pass at least one of --title / --brief / --tag / --source");

    Json body = Json::object();
    std::vector<std::string> changed;
    if (verb.title) {
        body["title"] = *verb.title;
        changed.emplace_back("title");
    }
    if (verb.brief) {
        body["brief"] = *verb.brief;
        changed.emplace_back("brief");
    }
    // An empty tag list means the tags stay as they are, so the key is left out; sending it would
    // replace the set.
    if (!verb.tags.empty()) {
        body["tags"] = verb.tags;
        changed.emplace_back("tags");
    }
    if (auto source = source_from(verb.source, verb.source_url)) {
        body["source"] = std::move(*source);
        changed.emplace_back("source");
    }
    // With a title and tags given and no changelog, the message becomes "Edited via zuvu-zuzi:
    // title, tags".
    const std::string changelog = verb.changelog ? *verb.changelog
                                                 : "Edited via zuvu-zuzi: " + core::text::join(changed, ", ");
    body["changelog"] = changelog;

    output::emit(ok_body(client.request_raw("PATCH", page_route(verb.reference), body)),
                 {hints::Hint::info("PAGE_EDITED",
                                    fmt::format("page.json updated, committed (\"{}\"), and reindexed in one call; the "
                                                "tag set you pass REPLACES the previous set",
                                                changelog))});
}

void author(const client::DuvuClient& client, const Author& verb) {
    Json body = Json::object();
    // Without a user the body stays an empty object, which is how the caller claims the credit for
    // themselves.
    if (verb.user) body["user"] = *verb.user;
    finish(client.send_raw("POST", page_route(verb.reference, "/author"), body));
}

}  // namespace vorl_duvu::commands::page
