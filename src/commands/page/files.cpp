// `page attach` and `page render`: a page's files as the web sees them.

#include <fmt/format.h>

#include "commands/attach.hpp"
#include "commands/common.hpp"
#include "commands/page/page.hpp"
#include "core/error.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::page {

namespace read = core::json::read;
using hints::Hint;

namespace {

// Uploads files to a page's store and checks whether a page file can be reached in rendered form.
// Uploads run one after another, and a growing list of entries records what is already stored, so
// that a failure halfway can name those files through names_of. Rendering makes one request and,
// on a 404, a second one to find out whether the route or the file is missing. Both verbs end in a
// single printed result or a failure.
std::string names_of(const Json& entries) {
    std::string out;
    for (const auto& entry : entries) {
        if (!out.empty()) out += ", ";
        out += entry.value("file", std::string());
    }
    return out;
}

}  // namespace

void attach(const client::DuvuClient& client, const Attach& verb) {
    const std::string segment = common::pkg_path_segment(verb.reference);
    // Every file is checked before the first upload, so a bad last file never
    // leaves the first ones in the store.
    std::vector<attach::Checked> checked;
    checked.reserve(verb.files.size());
    for (const auto& file : verb.files) checked.push_back(attach::check(file));

    Json entries = Json::array();
    // Remembers across all uploads whether any was stored locally, so the warning appears once and
    // not per file.
    bool stored_local = false;
    for (const auto& file : checked) {
        attach::Sent sent = [&] {
            // The first upload has nothing to report as already stored, so its errors pass without
            // the added context.
            if (entries.empty()) return attach::send(client, segment, file);
            // Files already uploaded stay in the store: the failure names them.
            return with_context(fmt::format("{} file(s) were already uploaded: {}", entries.size(), names_of(entries)),
                                [&] { return attach::send(client, segment, file); });
        }();
        // A refusal by the registry arrives as an answer with ok unset, while a thrown error has
        // already left through the lambda above.
        if (!sent.ok) {
            if (entries.empty()) output::emit_error(sent.answer.status, sent.answer.body);
            // The report carries the refused file and the entries stored so far. With three files
            // and the second refused, "file" names the second and "uploaded" holds the first; the
            // third is not tried.
            Json data = Json::object();
            data["http_status"] = sent.answer.status;
            data["response"] = sent.answer.body;
            data["file"] = file.path;
            data["uploaded"] = entries;
            auto list = output::error_hints(sent.answer.status, sent.answer.body);
            // The partial-upload hint goes in front of the general hints for the status, since
            // re-running with every file would upload the stored ones again.
            list.insert(list.begin(),
                        Hint::error("ATTACH_PARTIAL",
                                    fmt::format("{} was refused (HTTP {}) after {} file(s) were uploaded: {}",
                                                file.path, sent.answer.status, entries.size(), names_of(entries)))
                            .with_action("the uploaded files stay in the store; re-run with only the remaining files"));
            output::fail(std::move(data), std::move(list));
        }
        const Json& result = sent.answer.body;
        Json entry = Json::object();
        entry["file"] = file.path;
        // Each entry gets all four keys whatever the answer held, so readers of the output can
        // rely on a fixed shape.
        for (const char* key : {"url", "sha256", "bytes", "stored"}) entry[key] = read::member_or_null(result, key);
        // This test has to come before the entry is moved into the list.
        if (entry["stored"] == Json("local")) stored_local = true;
        entries.push_back(std::move(entry));
    }
    hints::Hints list;
    list.push_back(Hint::info("ATTACHMENT_URLS",
                              "embed the returned wiki paths VERBATIM (![alt](url)); never rewrite them to a bucket "
                              "hostname, since the wiki path is where the page access check runs. Attachment URLs are "
                              "unlisted, not private: anyone holding the URL can fetch the bytes"));
    if (stored_local)
        list.push_back(Hint::warn("STORED_LOCAL",
                                  "the bucket rejected at least one PUT and the wiki stored it on local disk; the "
                                  "upload succeeded, but this is worth reporting if it persists"));
    Json data = Json::object();
    data["attachments"] = std::move(entries);
    output::emit(std::move(data), std::move(list));
}

// Reports whether the render URL works; the content is fetched but only its size is printed.
// Success prints the URL, a 404 is looked into further, and other statuses are thrown as errors.
void render(const client::DuvuClient& client, const Render& verb) {
    // The render route begins with the owner, so a bare slug could not form a valid path.
    if (!common::split_ref(verb.reference).owner)
        throw Error("page render needs an owner-qualified page: zuvu-zuzi page render <owner>/<slug> <file>");
    const std::string segment = common::pkg_path_segment(verb.reference);
    const std::string encoded = common::encode_repo_path(verb.path);
    const std::string route = fmt::format("/{}/render/{}", segment, encoded);
    auto answer = client.get_bytes(route);
    if (is_success(answer.status)) {
        Json data = Json::object();
        data["render_url"] = client.base_url() + route;
        data["path"] = verb.path;
        data["bytes"] = static_cast<std::uint64_t>(answer.bytes.size());
        data["status"] = "live";
        output::emit(std::move(data), {});
        return;
    }
    if (answer.status != 404)
        throw Error(fmt::format("render {} {} returned HTTP {}", verb.reference, verb.path, answer.status));
    // A 404 is ambiguous: the registry may lack the render route, or the file may not be there.
    // Asking for the same file through the files API separates the two; it starts as false so that
    // a failed probe reads as missing.
    bool file_exists = false;
    try {
        file_exists = is_success(client.get_bytes(fmt::format("/api/pages/{}/files/{}", segment, encoded)).status);
    } catch (const Error&) {
        // A probe that cannot be sent tells nothing: the file counts as missing.
    }
    // The file can be read but not rendered, so the route is what is missing. This is reported as
    // an unavailable endpoint, not as a wrong path.
    if (file_exists) {
        endpoint_unavailable(Json{{"endpoint", route}},
                             "the no-chrome render route (GET /:owner/:slug/render/:path) is not live on this "
                             "registry yet",
                             "the file is reachable via the wiki UI; the clean render URL lights up when the route "
                             "ships");
        return;
    }
    Json data = Json::object();
    data["reference"] = verb.reference;
    data["path"] = verb.path;
    data["http_status"] = 404;
    output::fail(
        std::move(data),
        {Hint::warn("RENDER_NOT_FOUND", fmt::format("render 404: '{}' was not found, or its source is private "
                                                    "and not readable by you",
                                                    verb.path))
             .with_action("check the path; rendering a private-source page's source files needs read access")});
}

}  // namespace vorl_duvu::commands::page
