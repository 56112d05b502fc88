// The release verbs that send one request each: the release record on the
// page routes (create, list, view, edit) and the package routes of assets,
// notes, platform tags and deletion.

#include <fmt/format.h>

#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/release/release.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::release {

using hints::Hint;

namespace {

// The collection route, used for both creating and listing; page_release appends the version to
// it.
std::string page_releases(std::string_view reference) {
    return fmt::format("/api/pages/{}/releases", common::pkg_path_segment(reference));
}

// The version is percent-encoded so that special characters in it stay inside its own path
// segment.
std::string page_release(std::string_view reference, std::string_view version) {
    return fmt::format("{}/{}", page_releases(reference), common::percent_encode(version));
}

// "/api/packages/{pkg}/{version}/{what}" for an owner-qualified reference.
std::string package_route(std::string_view reference, std::string_view verb, std::string_view version,
                          std::string_view what) {
    // `verb` serves only the error for a bare slug and does not appear in the route, which is why
    // it is separate from `what`.
    return fmt::format("/api/packages/{}/{}/{}", pkg_seg_owned(reference, verb), common::percent_encode(version), what);
}

// The whole file as UTF-8 text; the error is the system's text alone.
std::string read_text(const std::filesystem::path& path) {
    // The text is placed in a JSON string, and JSON text is UTF-8, so other bytes are refused here
    // with a plain error.
    std::string bytes = read_local_file(path);
    if (!core::text::is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
    return bytes;
}

}  // namespace

std::string read_local_file(const std::filesystem::path& path) {
    try {
        return core::fs::read_file(path);
    } catch (const Error& e) {
        // Builds a new error from the message alone, so nothing else the caught one carried
        // reaches the caller.
        throw Error(e.message());
    }
}

// Guards the package routes: without an owner it throws before a request is made, and otherwise
// returns the encoded segment. `verb` is the command name as the user typed it, for example
// "delete-asset".
std::string pkg_seg_owned(std::string_view reference, std::string_view verb) {
    if (!common::split_ref(reference).owner)
        throw Error(fmt::format(
            "`release {}` needs an owner-qualified reference (<owner>/<slug>), got the bare slug '{}'. Bare slugs "
            "misparse on the release routes and come back as a confusing \"not found\". Find the owner with: "
            "zuvu-zuzi discover search -q {}",
            verb, reference, reference));
    return common::pkg_path_segment(reference);
}

// Optional fields are left out when not given rather than sent as null, so the registry can tell
// absent from empty.
void create(const client::DuvuClient& client, const Create& verb) {
    Json body = Json::object();
    body["version"] = verb.version;
    if (verb.title) body["title"] = *verb.title;
    if (verb.changelog) body["changelog"] = *verb.changelog;
    if (verb.binary_path) body["binary_path"] = *verb.binary_path;
    finish(client.send_raw("POST", page_releases(verb.reference), body));
}

void list(const client::DuvuClient& client, const List& verb) {
    Json answer = get_ok(client, page_releases(verb.reference));
    const Json* releases = core::json::read::member(answer, "releases");
    hints::Hints hints;
    // Only a present but empty array earns the hint. An answer without "releases", or with another
    // type there, is printed as it came.
    if (releases && releases->is_array() && releases->empty())
        hints.push_back(
            Hint::info("RELEASE_LIST_EMPTY",
                       "no releases listed; on registries older than the asset-only listing change a version that "
                       "was only `release upload`ed (assets, no `release create`) is hidden here yet downloads fine")
                .with_action("if you expect downloads, check a version's assets directly or the page's /releases "
                             "tab; current registries list asset-only versions with asset_only: true")
                .with_cmd(fmt::format("zuvu-zuzi release assets {} <version>", verb.reference)));
    // `releases` points into `answer`, so it must not be used after this move.
    output::emit(std::move(answer), std::move(hints));
}

// Reads the release record from the page route, which does not pass through the owner check in
// pkg_seg_owned.
void view(const client::DuvuClient& client, const View& verb) {
    emit_get(client, page_release(verb.reference, verb.version));
}

// Uses a package route, so a bare slug is refused here although `view` does not apply that check.
void assets(const client::DuvuClient& client, const Assets& verb) {
    emit_get(client, package_route(verb.reference, "assets", verb.version, "assets"));
}

// The text and the route are both settled before sending, so unreadable notes or a bare slug leave
// the registry untouched.
void notes(const client::DuvuClient& client, const Notes& verb) {
    std::string text = common::notes_text(verb.file, verb.message);
    const std::string route = package_route(verb.reference, "notes", verb.version, "notes");
    Json body = Json::object();
    body["notes"] = std::move(text);
    finish(client.send_raw("PUT", route, body));
}

// Both names are folded, so "Darwin" is sent as "macos". A value with an arch, such as
// "linux-x64", throws because this request changes the platform alone.
void platform(const client::DuvuClient& client, const Platform& verb) {
    const std::string route = package_route(verb.reference, "platform", verb.version, "platform");
    Json body = Json::object();
    body["platform"] = normalize_platform(verb.platform);
    body["from"] = normalize_platform(verb.from);
    finish(client.send_raw("PUT", route, body));
}

// Sends only the fields given. When both changelog sources are set, the file wins and the inline
// text is ignored.
void edit(const client::DuvuClient& client, const Edit& verb) {
    Json body = Json::object();
    if (verb.title) body["title"] = *verb.title;
    if (verb.changelog_file)
        body["changelog"] = read_text(*verb.changelog_file);
    else if (verb.changelog)
        body["changelog"] = *verb.changelog;
    // Tests the assembled body rather than the flags. An empty title still counts as an edit,
    // since its key is present.
    if (body.empty()) throw Error("nothing to edit: pass --title and/or --changelog/--changelog-file");
    // The raw answer is kept so the status can be examined before `finish` handles it.
    client::Response answer = client.request_raw("PATCH", page_release(verb.reference, verb.version), body);
    // A "code" member marks an answer from the endpoint itself, such as an unknown version, and
    // goes on to `finish`. A 404 or 405 without one is read as a route this registry lacks.
    if ((answer.status == 404 || answer.status == 405) && !answer.body.contains("code")) {
        Json data = Json::object();
        data["reference"] = verb.reference;
        data["version"] = verb.version;
        return endpoint_unavailable(
            std::move(data),
            "general release-edit (PATCH /api/pages/:owner/:slug/releases/:version) is not live on this registry yet",
            "edit the changelog with `release notes` or re-tag platform with `release platform`",
            fmt::format("zuvu-zuzi release notes {} {} -m \"...\"", verb.reference, verb.version));
    }
    finish(std::move(answer));
}

// Addresses one file below the version's assets route. The filename is encoded separately, as its
// own segment.
void delete_asset(const client::DuvuClient& client, const DeleteAsset& verb) {
    const std::string route = fmt::format("{}/{}",
                                          package_route(verb.reference, "delete-asset", verb.version, "assets"),
                                          common::percent_encode(verb.filename));
    client::Response answer = client.request_raw("DELETE", route);
    // A 404 that route_not_deployed does not recognise falls through to `finish`, so a missing
    // asset is not reported as a missing endpoint.
    if (answer.status == 405 || route_not_deployed(answer)) {
        Json data = Json::object();
        data["reference"] = verb.reference;
        data["version"] = verb.version;
        data["filename"] = verb.filename;
        return print_unavailable(
            std::move(data),
            Hint::warn("ENDPOINT_NOT_YET_AVAILABLE",
                       "this registry does not serve single-asset deletion (the route is live on prod)")
                .with_action("re-upload the version's assets, or remove the whole release, until DELETE "
                             ".../assets/:file ships"));
    }
    finish(std::move(answer));
}

// The confirmation is tested before the route is built, so without --confirm nothing is sent, even
// with --force.
void delete_release(const client::DuvuClient& client, const Delete& verb) {
    if (!verb.confirm)
        throw Error(
            fmt::format("refusing to delete release {}: this unpublishes the whole version (every platform's "
                        "tarball + assets + tag) and re-points 'latest'. Re-run with --confirm.",
                        verb.version));
    // The query is appended after the encoded version, so forcing 1.2.0 ends the route in
    // "/releases/1.2.0?force=true". Without force there is no query at all.
    const std::string route = fmt::format("/api/packages/{}/releases/{}{}", pkg_seg_owned(verb.reference, "delete"),
                                          common::percent_encode(verb.version), verb.force ? "?force=true" : "");
    finish(client.request_raw("DELETE", route));
}

}  // namespace vorl_duvu::commands::release
