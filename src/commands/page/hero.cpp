// `page hero`: set the billboard or static hero, clear it, or show it; a local
// screenshot or image is pushed into the page repository first.

#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/attach.hpp"
#include "commands/common.hpp"
#include "commands/page/page.hpp"
#include "commands/repo/repo.hpp"
#include "core/error.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "hints/error_map.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::page {

namespace read = core::json::read;
using hints::Hint;

namespace {

bool is_absolute(const std::optional<std::string>& path) { return path && path->starts_with('/'); }

// Both the static image and the billboard screenshot name a page-repo path or
// a relative local file; an absolute path would be sent as a repo path.
[[noreturn]] void refuse_local_path(const Hero& verb, bool image) {
    const std::string& value = image ? *verb.image : *verb.screenshot;
    Json data = Json::object();
    data[image ? "image" : "screenshot"] = value;
    const std::string ref = core::shell::quote(verb.reference);
    if (image)
        output::fail(std::move(data),
                     {Hint::error("IMAGE_IS_LOCAL_PATH",
                                  "--image takes a page-repo path (e.g. docs/hero.png), not a local filesystem path")
                          .with_action("push the file into the page repo first, then reference it by its repo path")
                          .with_cmd(fmt::format("zuvu-zuzi repo push {0} --files <local-file> -m \"new hero\" && "
                                                "zuvu-zuzi page hero {0} --image <repo-path>",
                                                ref))});
    output::fail(std::move(data),
                 {Hint::error("SCREENSHOT_IS_LOCAL_PATH",
                              "--screenshot takes a page-repo path (e.g. docs/shot.png) or a relative local file, not "
                              "an absolute local path")
                      .with_action("pass the file relative to the current folder (it is pushed as "
                                   "screenshots/hero.<ext>) or push it first and pass its repo path")});
}

void show(const client::DuvuClient& client, const Hero& verb, const std::string& route) {
    auto answer = client.send_raw("GET", route);
    if (route_not_deployed(answer)) {
        endpoint_unavailable(Json{{"endpoint", route}},
                             "the hero meta/freshness endpoint (GET /api/pages/:owner/:slug/hero) is not live yet",
                             "set a hero with --headline/--subhead/--screenshot (or --clear); the freshness check "
                             "lights up when the endpoint ships");
        return;
    }
    // Only "this page has no hero" is an answer; any other 404 (no such page)
    // is an error.
    if (answer.status == 404 && read::text(&answer.body, "code") == "NO_HERO") {
        Json data = Json::object();
        data["reference"] = verb.reference;
        data["hero"] = nullptr;
        output::print_envelope("unavailable", std::move(data), hints::error_map::from_response(404, answer.body),
                               false);
        return;
    }
    finish(std::move(answer));
}

// The repository path to send for a --screenshot or --image: a local file is
// pushed first as "screenshots/hero.{ext}"; anything that is not on disk is
// taken as a path inside the page repository and sent unchanged.
std::string maybe_push_asset(const client::DuvuClient& client, const std::string& segment, const std::string& path) {
    if (path.starts_with('/')) return path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path;  // a path inside the page repository
    // A device or a pipe would be read without end; a folder fails its read.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw Error(fmt::format("{}: not a regular file", path));
    // The extension of the file's own name: a dot in a folder name is no extension.
    std::string ext = attach::extension_of(path);
    if (ext.empty()) ext = "png";
    const std::string repo_path = fmt::format("screenshots/hero.{}", ext);
    std::string bytes = attach::read_local(path);
    auto answer = repo::upload_files_with(client, segment, {{repo_path, std::move(bytes)}}, "Set hero asset",
                                          std::nullopt, nullptr);
    if (is_success(answer.status)) return repo_path;
    throw Error(fmt::format("auto-push of {} failed (HTTP {}): {}", path, answer.status,
                            read::text(&answer.body, "error").value_or("")));
}

}  // namespace

void hero(const client::DuvuClient& client, const Hero& verb) {
    const std::string segment = common::pkg_path_segment(verb.reference);
    if (is_absolute(verb.image)) refuse_local_path(verb, true);
    if (is_absolute(verb.screenshot)) refuse_local_path(verb, false);
    // Whether a title bar was asked for either way, and which way (--chrome
    // wins). Two flags rather than an optional<bool>: g++ -O2 takes an
    // optional built by a conditional for uninitialised once nlohmann copies it.
    const bool chrome_asked = verb.chrome || verb.no_chrome;
    const bool chrome = verb.chrome;
    const std::string route = fmt::format("/api/pages/{}/hero", segment);
    const bool billboard = verb.headline || verb.subhead || verb.screenshot;
    if (!verb.clear && !billboard && chrome_asked)
        throw Error(
            "--chrome / --no-chrome apply to a billboard: pass them with --headline --subhead --screenshot "
            "<path> (a static --image has no window to frame)");
    Json body = Json::object();
    if (verb.clear) {
        body["path"] = nullptr;
    } else if (billboard) {
        std::optional<std::string> screenshot = verb.screenshot;
        if (screenshot) screenshot = maybe_push_asset(client, segment, *screenshot);
        const auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
        body["headline"] = or_null(verb.headline);
        body["subhead"] = or_null(verb.subhead);
        body["screenshot"] = or_null(screenshot);
        if (verb.accent) body["accent"] = *verb.accent;
        if (chrome_asked) body["chrome"] = chrome;
    } else if (verb.image) {
        body["path"] = maybe_push_asset(client, segment, *verb.image);
    } else {
        show(client, verb, route);
        return;
    }
    auto answer = client.send_raw("POST", route, std::move(body));
    if (!chrome_asked || !is_success(answer.status)) {
        finish(std::move(answer));
        return;
    }
    hints::Hints list;
    std::optional<client::BytesResponse> composed;
    try {
        composed = client.get_bytes(fmt::format("/hero/{}", segment));
    } catch (const Error&) {
        // The check is advice only: a failed fetch skips it.
    }
    if (composed && is_success(composed->status) && svg_has_chrome(core::text::lossy_utf8(composed->bytes)) != chrome)
        list.push_back(Hint::warn("CHROME_NOT_APPLIED",
                                  fmt::format("the billboard was set, but this registry composed it {} the title bar: "
                                              "its hero endpoint does not persist `chrome` yet",
                                              chrome ? "without" : "with"))
                           .with_action("set hero.chrome in page.json directly (repo push) or wait for the hero "
                                        "endpoint half; hardware pages already default to no bar server-side"));
    output::emit(std::move(answer.body), std::move(list));
}

}  // namespace vorl_duvu::commands::page
