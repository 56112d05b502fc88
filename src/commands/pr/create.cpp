// `pr create`: a branch pull request (--from) or a file-set pull request
// carrying the full text of local files.

#include <algorithm>

#include <fmt/format.h>
#include <sys/stat.h>

#include "commands/pr/pr.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pr {

using hints::Hint;

namespace {

// Follows links, so a link to a regular file passes, while a folder, a pipe or a path that stat
// cannot reach gives false.
bool names_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Json file_entry(const std::string& typed) {
    // Checked first, so a refused path throws before the disk is touched. The cleaned path only
    // names the file in the request; the file itself is opened as typed.
    std::string path = proposed_path(typed);
    if (!names_regular_file(typed)) throw Error(fmt::format("file not found: {}", typed));
    auto content = core::fs::read_file_quietly(typed);
    // The text travels inside a JSON string, which must be UTF-8. A file that could not be read
    // ends in this same error.
    if (!content || !core::text::is_valid_utf8(*content))
        throw Error(fmt::format("{} is not UTF-8 text; PRs carry text file contents", typed));
    Json entry = Json::object();
    entry["path"] = std::move(path);
    entry["content"] = std::move(*content);
    return entry;
}

// An absent body or a false draft leaves its key out of the request, while a body given as an
// empty string is still sent.
void add_body_and_draft(Json& request, const std::optional<std::string>& text, bool draft) {
    if (text) request["body"] = *text;
    if (draft) request["draft"] = true;
}

}  // namespace

std::string proposed_path(std::string_view typed) {
    std::string_view rest = typed;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    std::string path(rest);
    // Turned before the checks below, which look only for '/': "..\x" becomes "../x" and is
    // refused.
    std::replace(path.begin(), path.end(), '\\', '/');
    // The registry writes these paths into the page repository; one that
    // climbs out of it or starts at the root is never a proposed change.
    const bool climbs = path == ".." || path.starts_with("../") || path.ends_with("/..") ||
                        path.find("/../") != std::string::npos;
    // Only a whole ".." part counts: "a/../b" is refused although it would stay inside, while
    // "a..b/c" passes. ".//etc" has become "/etc" by now and is refused as absolute.
    if (path.starts_with('/') || climbs)
        throw Error(
            fmt::format("refusing {}: a PR file path must be relative and stay inside the repository (no "
                        "leading '/', no '..' parts)",
                        typed));
    return path;
}

void create(const client::DuvuClient& client, const Create& verb) {
    const std::optional<std::string> text = body_from(verb.body, verb.body_file);
    const std::string route = fmt::format("/api/pages/{}/prs", common::pkg_path_segment(verb.reference));
    Json request = Json::object();
    request["title"] = verb.title;

    // A source branch decides the kind of request: this path returns on its own, and `verb.files`
    // is read only without one. A base branch is sent only here.
    if (verb.source_branch) {
        request["source_branch"] = *verb.source_branch;
        if (verb.base_branch) request["base_branch"] = *verb.base_branch;
        add_body_and_draft(request, text, verb.draft);
        Json answer = ok_body(client.send_raw("POST", route, request));
        return output::emit(std::move(answer),
                            {Hint::info("BRANCH_PR", fmt::format("branch PR from '{}'; merging lands a 2-parent merge "
                                                                 "commit on the base and (by default) deletes the "
                                                                 "branch. The live page changes only at merge",
                                                                 *verb.source_branch))});
    }

    Json files = Json::array();
    // All files are read before the one request goes out, so a single bad file throws and nothing
    // is posted. Order and duplicates stay as given.
    for (const auto& path : verb.files) files.push_back(file_entry(path));
    request["files"] = std::move(files);
    add_body_and_draft(request, text, verb.draft);
    Json answer = ok_body(client.send_raw("POST", route, request));
    hints::Hints hints;
    if (auto url = common::web_url_hint(answer)) hints.push_back(std::move(*url));
    if (text) hints.push_back(common::body_posted_hint(*text));
    output::emit(std::move(answer), std::move(hints));
}

}  // namespace vorl_duvu::commands::pr
