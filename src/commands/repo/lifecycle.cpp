// The page lifecycle verbs of `repo`: show, log, status, contributors, rm,
// delete, undelete, transfer, reindex, rename and fork. Each sends its
// requests one after another and ends in one envelope (show prints the file).

#include <fmt/format.h>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/hard_delete.hpp"
#include "commands/repo/repo.hpp"
#include "commands/repo/working_copy.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/shell.hpp"
#include "hints/catalog.hpp"
#include "hints/error_map.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::repo {

namespace jread = core::json::read;
using hints::Hint;

namespace {

// The reference goes through pkg_path_segment before it enters the path, so callers append their
// suffix to the result and must not encode the reference again.
std::string page_route(const std::string& reference) { return "/api/pages/" + common::pkg_path_segment(reference); }

// The text after the last "/" of a reference (all of it without one).
std::string last_part(const std::string& reference) { return default_clone_dir(reference); }

// "state" is consulted only when "status" is absent. An entry with status "approved" and state
// "pending" is therefore not pending, and neither is one whose status is not a string.
bool is_pending(const Json& entry) {
    if (!entry.is_object()) return false;
    const Json* status = jread::member(entry, "status");
    if (!status) status = jread::member(entry, "state");
    return status && status->is_string() && status->get_ref<const std::string&>() == "pending";
}

// Accepts "id" or, failing that, "_id", as a string or a number. Other types give nothing, and the
// hint then goes out without its command.
std::optional<std::string> breadcrumb_id(const Json& entry) {
    const Json* id = jread::member(entry, "id");
    if (!id) id = jread::member(entry, "_id");
    if (!id || !(id->is_string() || id->is_number())) return std::nullopt;
    return hints::catalog::scalar(id);
}

// BREADCRUMBS_PENDING_APPROVAL when the pending listing names any; a listing
// that failed in any way adds nothing.
std::optional<Hint> pending_breadcrumbs(const client::DuvuClient& client, const std::string& reference,
                                        const Json& page) {
    // Declared outside the try block because crumbs and first point into its body until the end of
    // the function.
    client::Response answer;
    try {
        // send_raw is used so that an error status comes back as a value to test. This listing is
        // an extra to `repo status`, and its failure must not cost the user the page detail.
        answer = client.send_raw("GET", page_route(reference) + "/breadcrumbs?state=pending");
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!is_success(answer.status)) return std::nullopt;
    const Json* crumbs = jread::array(&answer.body, "breadcrumbs");
    if (!crumbs) return std::nullopt;
    std::size_t count = 0;
    const Json* first = nullptr;
    for (const Json& entry : *crumbs) {
        // Entries are tested again although the query already asks for pending ones, so a reply
        // that also holds approved entries does not inflate the count.
        if (!is_pending(entry)) continue;
        if (!first) first = &entry;
        ++count;
    }
    if (count == 0) return std::nullopt;
    std::string link;
    // Prefers the page's own url, with trailing slashes cut first: a url ending in "owner/slug/"
    // would otherwise become "owner/slug//breadcrumbs". A page without a url falls back to the
    // default registry and the reference as typed.
    if (const auto url = jread::text(&page, "url")) {
        link = *url;
        while (!link.empty() && link.back() == '/') link.pop_back();
        link += "/breadcrumbs";
    } else {
        link = fmt::format("{}/{}/breadcrumbs", config::kDefaultRegistry, reference);
    }
    auto hint = Hint::warn("BREADCRUMBS_PENDING_APPROVAL",
                           fmt::format("{} breadcrumb(s) pending your approval: {}", count, link));
    // The hint counts every pending entry but offers a command for the first alone. The id comes
    // from the server, so it is shell-quoted before it goes into a line the user may paste.
    if (const auto id = breadcrumb_id(*first))
        hint = std::move(hint).with_cmd("zuvu-zuzi breadcrumb approve " + core::shell::quote(*id));
    return hint;
}

}  // namespace

void show(const client::DuvuClient& client, const Show& verb) {
    // The repository path is encoded by its own helper, apart from the page reference, since it
    // may hold several segments. The ref is the route's only query parameter, hence the "?".
    std::string route = fmt::format("{}/files/{}", page_route(verb.reference), common::encode_repo_path(verb.path));
    if (verb.git_ref) route += fmt::format("?{}", ref_query(verb.git_ref));
    // The bytes as they are: an image or any other binary file must come out
    // unchanged, so nothing is decoded.
    output::print_text(ok_bytes(client.get_bytes(route)));
}

void log(const client::DuvuClient& client, const Log& verb) {
    // A limit of 20 gives "?limit=20". Without one the query is empty and the number of rows is
    // left to the server.
    const std::string query = verb.limit ? fmt::format("?limit={}", *verb.limit) : std::string();
    emit_get(client, page_route(verb.reference) + "/log" + query);
}

void status(const client::DuvuClient& client, const Status& verb) {
    Json page = get_ok(client, page_route(verb.reference));
    // Both hint sources read page, so they must run before it is moved into emit.
    auto found = hints::catalog::from_success_body_with(page, verb.reference);
    if (auto hint = pending_breadcrumbs(client, verb.reference, page)) found.push_back(std::move(*hint));
    output::emit(std::move(page), std::move(found));
}

void contributors(const client::DuvuClient& client, const Contributors& verb) {
    emit_get(client, page_route(verb.reference) + "/contributors");
}

void rm(const client::DuvuClient& client, const Rm& verb) {
    finish(client.send_raw(
        "DELETE", fmt::format("{}/files/{}", page_route(verb.reference), common::encode_repo_path(verb.path))));
}

void delete_page(const client::DuvuClient& client, const Delete& verb) {
    // Checked before any request and for both kinds of delete: --hard does not stand in for
    // --confirm.
    if (!verb.confirm) throw Error("refusing to delete without --confirm. Re-run with --confirm.");
    if (verb.hard) {
        // The helper takes the encoded segment, not a full route, along with the optional typed
        // confirmation. The return below keeps the soft delete from being sent as well.
        finish(common::hard_delete_gated(client, common::pkg_path_segment(verb.reference), verb.confirm_hard));
        return;
    }
    finish(client.send_raw("DELETE", page_route(verb.reference)));
}

void undelete(const client::DuvuClient& client, const Undelete& verb) {
    const std::string segment = common::pkg_path_segment(verb.reference);
    // The confirmation repeats the page's encoded segment as the query value, so it names the page
    // being restored and is more than a bare yes.
    const std::string query = verb.confirm_not_bloat ? "?confirm=" + segment : std::string();
    finish(client.send_raw("POST", fmt::format("/api/pages/{}/undelete{}", segment, query), Json::object()));
}

void transfer(const client::DuvuClient& client, const Transfer& verb) {
    Json body = Json::object();
    // Exactly one key is put in the body. If both options are given, the org wins and the user is
    // not sent; with neither, the error is thrown before any request.
    if (verb.to_org)
        body["org"] = *verb.to_org;
    else if (verb.to_user)
        body["user"] = *verb.to_user;
    else
        throw Error("specify --to-org <org> or --to-user <handle>");
    finish(client.send_raw("POST", page_route(verb.reference) + "/transfer", body));
}

void reindex(const client::DuvuClient& client, const Reindex& verb) {
    // This route takes the slug alone: "owner/slug" is sent as "slug". It bypasses page_route, so
    // the part is percent-encoded here.
    finish(client.send_raw("POST", "/api/admin/reindex/" + common::percent_encode(last_part(verb.reference)),
                           Json::object()));
}

void rename(const client::DuvuClient& client, const Rename& verb) {
    // The raw answer is kept because three outcomes are told apart below: success, a server
    // without this route, and an ordinary failure.
    const auto answer = client.send_raw("POST", page_route(verb.from) + "/rename", Json{{"to", verb.to}});
    if (is_success(answer.status)) return output::emit(answer.body);
    // Has to come before the general error mapping and the 404 hint, or a server lacking the route
    // would be reported as if the page were missing.
    if (route_not_deployed(answer))
        return endpoint_unavailable(
            Json{{"from", verb.from}, {"to", verb.to}},
            "slug rename (POST /api/pages/:owner/:slug/rename) is not live on this registry yet",
            "to move ownership use `zuvu-zuzi repo transfer`; a slug rename is tracked in the server backlog");
    // The mapped hints come first, and a 404 adds one more, since a rename that already went
    // through looks the same from here. Its command checks the new slug.
    auto found = hints::error_map::from_response(answer.status, answer.body);
    if (answer.status == 404)
        found.push_back(
            Hint::info("MAYBE_RENAMED",
                       fmt::format("if {} was already renamed, the old slug only 301s on reads; rename takes the "
                                   "CURRENT slug",
                                   verb.from))
                .with_cmd("zuvu-zuzi page stats " + core::shell::quote(verb.to)));
    output::fail(Json{{"http_status", answer.status}, {"response", answer.body}}, std::move(found));
}

void fork(const client::DuvuClient& client, const Fork& verb) {
    Json body = Json::object();
    // The option is called org, but the request key is "owner". Without it an empty object is
    // sent.
    if (verb.org) body["owner"] = *verb.org;
    finish(client.send_raw("POST", page_route(verb.reference) + "/fork", body));
}

}  // namespace vorl_duvu::commands::repo
