// `pkg search|info|changelog|view|secrets-list`: read-only questions to the
// registry, printed as answered with the advice the answers carry.

#include <fmt/format.h>

#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/pkg/pkg.hpp"
#include "commands/pkg/registry/registry.hpp"
#include "core/error.hpp"
#include "core/page_type.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::registry {

namespace read = core::json::read;
using common::pkg_path_segment;

namespace {

// Lets the catalog's optional advice be added in one call; an empty one leaves the list unchanged.
void push(hints::Hints& list, std::optional<hints::Hint> hint) {
    if (hint) list.push_back(std::move(*hint));
}

}  // namespace

// For segment "demo", "latest" gives "/api/packages/demo/manifest" and "1.2.0" gives
// "/api/packages/demo/1.2.0/manifest". `segment` has to come ready for a path, as from
// pkg_path_segment; just the version is encoded here.
std::string manifest_route(const std::string& segment, const std::string& version) {
    if (version == "latest") return fmt::format("/api/packages/{}/manifest", segment);
    return fmt::format("/api/packages/{}/{}/manifest", segment, common::percent_encode(version));
}

// Turns a hint in the registry's answer into one line for `info`: a count of 1 and version "1.2.0"
// give "1 commit ahead of v1.2.0", a count of 3 gives "3 commits ahead of v1.2.0".
std::optional<std::string> source_ahead_summary(const Json& body) {
    const Json* list = read::array(&body, "hints");
    if (!list) return std::nullopt;
    for (const auto& entry : *list) {
        if (read::text(&entry, "code") != "SOURCE_AHEAD_OF_RELEASE") continue;
        const Json* data = read::member(&entry, "data");
        auto ahead = read::count(data, "commits_ahead");
        auto version = read::text(data, "version");
        // The first entry with the code decides: if its count or version is missing, later entries
        // are not tried.
        if (!ahead || !version) return std::nullopt;
        return fmt::format("{} {} ahead of v{}", *ahead, *ahead == 1 ? "commit" : "commits", *version);
    }
    return std::nullopt;
}

void search(const client::DuvuClient& client, const Search& verb) {
    // Comes before the request so that an unsuitable kind can be refused without asking the
    // registry.
    if (verb.kind) core::check_hardware_kind(*verb.kind);
    std::optional<std::string> type;
    if (verb.type_filter) type = core::wire_type(*verb.type_filter);
    std::optional<std::string> limit;
    if (verb.limit) limit = std::to_string(*verb.limit);
    const std::string path =
        "/api/search" +
        common::build_query(
            {{"q", verb.query}, {"type", type}, {"kind", verb.kind}, {"sort", verb.sort}, {"limit", limit}});
    Json body = get_ok(client, path);
    hints::Hints list;
    // The hints are read from `body` before emit takes it by move, so these calls cannot trade
    // places with it.
    push(list, hints::catalog::search_sort_reveal(body, verb.sort.has_value()));
    push(list, hints::catalog::search_deprecated_reveal(body));
    output::emit(std::move(body), std::move(list));
}

void info(const client::DuvuClient& client, const Info& verb) {
    auto spec = common::parse_slug_spec(verb.reference);
    const std::string segment = pkg_path_segment(spec.reference);
    // The one request here whose failure is not caught, as the view is built around the version
    // list.
    const Json versions = get_ok(client, fmt::format("/api/packages/{}/versions", segment));

    // The tags and the manifest only add to the view: a failure of either
    // leaves its part out and the verb goes on.
    std::optional<Json> tags;
    // On an Error `tags` stays empty, and "dist_tags" is then printed as null.
    try {
        tags = client.get(fmt::format("/api/packages/{}/dist-tags", segment));
    } catch (const Error&) {
    }
    std::optional<Json> manifest;
    try {
        manifest = client.get(manifest_route(segment, spec.version));
    } catch (const Error&) {
    }

    Json data = Json::object();
    data["reference"] = spec.reference;
    const Json* listed = read::member(&versions, "versions");
    // A body without a "versions" member is shown whole instead of being dropped.
    data["versions"] = listed ? *listed : versions;
    const Json* tag_map = tags ? read::member(&*tags, "dist_tags") : nullptr;
    data["dist_tags"] = tag_map ? *tag_map : Json(nullptr);
    if (auto source = source_ahead_summary(versions)) data["source"] = std::move(*source);
    // Added just for a non-empty object, so "deps_pinned" is absent, not null, when nothing is
    // pinned or the manifest could not be fetched.
    const Json* pinned = manifest ? read::member(&*manifest, "deps_resolved") : nullptr;
    if (pinned && pinned->is_object() && !pinned->empty()) data["deps_pinned"] = *pinned;
    // Advice is drawn from the version list alone; hints in the tags or manifest answers are not
    // passed on.
    output::emit(std::move(data), hints::catalog::from_success_body_with(versions));
}

void changelog(const client::DuvuClient& client, const Changelog& verb) {
    std::optional<std::string> limit;
    if (verb.limit) limit = std::to_string(*verb.limit);
    const std::string path = fmt::format("/api/packages/{}/changelog", pkg_path_segment(verb.reference)) +
                             common::build_query({{"since", verb.since}, {"limit", limit}});
    Json body = get_ok(client, path);
    hints::Hints list;
    // As in search, the advice has to be taken from `body` before it is moved into emit.
    push(list, hints::catalog::changelog_deprecated_reveal(body));
    output::emit(std::move(body), std::move(list));
}

void view(const client::DuvuClient& client, const View& verb) {
    auto spec = common::parse_slug_spec(verb.reference);
    // The raw response goes to `finish` together with its status, where the verbs above go through
    // get_ok and assemble their own answer.
    finish(client.send_raw("GET", manifest_route(pkg_path_segment(spec.reference), spec.version)));
}

void secrets_list(const client::DuvuClient& client, const SecretsList& verb) {
    // Asks under /api/pages, unlike the other package routes in use here, which start with
    // /api/packages.
    finish(client.send_raw("GET", fmt::format("/api/pages/{}/secrets", pkg_path_segment(verb.reference))));
}

}  // namespace vorl_duvu::commands::pkg::registry
