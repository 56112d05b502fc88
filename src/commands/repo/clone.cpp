// `repo clone`: the whole-repository archive first, and when that fails for
// any reason, file by file from the directory listings with one retry each.

#include <fmt/format.h>
#include <set>
#include <span>
#include <system_error>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/repo/repo.hpp"
#include "commands/repo/working_copy.hpp"
#include "core/durable.hpp"
#include "core/error.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::repo {

namespace jread = core::json::read;
using hints::Hint;

namespace {

// A file record of the per-file walk: why it is missing from the clone.
Json failure_record(const std::string& path, std::optional<std::uint16_t> status) {
    Json record = Json::object();
    record["path"] = path;
    // No status: the path was never requested, because it would have been
    // written outside the working copy or over a link.
    record["http_status"] = status ? Json(*status) : Json(nullptr);
    return record;
}

// "a, b, c" for up to ten paths, "a, …, j, and N more" past that.
std::string missing_list(const std::vector<std::string>& paths) {
    constexpr std::size_t kShown = 10;
    // Exactly ten paths are still listed in full. Eleven give the first ten and "and 1 more", so
    // the count after the cut is at least one.
    if (paths.size() <= kShown) return fmt::format("{}", fmt::join(paths, ", "));
    const std::vector<std::string> first(paths.begin(), paths.begin() + kShown);
    return fmt::format("{}, and {} more", fmt::join(first, ", "), paths.size() - kShown);
}

// A boolean `executable` decides alone, even when it is false. The mode text counts only when that
// flag is absent or of another type, and then only 100755, git's mode for an executable file,
// passes.
bool listed_executable(const Json& entry) {
    if (const Json* flag = jread::member(entry, "executable"); flag && flag->is_boolean()) return flag->get<bool>();
    return jread::text(&entry, "mode") == "100755";
}

// What the per-file walk gathers for the final answer. `written` goes up together with
// `written_paths`, and `failed` together with `failed_paths`, so each pair keeps the same length.
struct Walk {
    std::uint64_t written = 0;
    // The paths written, in order.
    std::vector<core::fs::RelPath> written_paths;
    Json failed = Json::array();
    std::vector<std::string> failed_paths;

    // Both lists are filled here and nowhere else: the records go into the JSON answer, the plain
    // paths into the warning and the test for completeness.
    void fail(const std::string& path, std::optional<std::uint16_t> status) {
        failed.push_back(failure_record(path, status));
        failed_paths.push_back(path);
    }
};

// Walks the folders with a stack of its own instead of recursion, one listing request for each
// folder. The folder pushed last is listed first: if the root names a and then b, b is walked
// before a. A file that fails is recorded and the walk goes on, but a listing that fails throws.
Walk walk_files(const client::DuvuClient& client, const std::string& reference, const std::string& segment,
                const std::optional<std::string>& git_ref, const WorkingCopy& copy) {
    const std::string ref = ref_query(git_ref);
    Walk walk;
    std::vector<std::string> stack{""};
    // Folders already queued, compared by their path text. Listings that name a folder twice, or
    // name one of its parents again, therefore cannot keep the walk going for ever.
    std::set<std::string> visited{""};
    while (!stack.empty()) {
        const std::string dir = std::move(stack.back());
        stack.pop_back();
        std::vector<std::string> params;
        if (!dir.empty()) params.push_back("path=" + common::percent_encode(dir));
        if (!ref.empty()) params.push_back(ref);
        const std::string query = params.empty() ? "" : fmt::format("?{}", fmt::join(params, "&"));
        const auto listing = client.send_raw("GET", fmt::format("/api/pages/{}/files{}", segment, query));
        // Without this listing the files below the folder are unknown and could not be named as
        // missing, so the walk ends here instead of returning an incomplete result.
        if (!is_success(listing.status))
            throw Error(fmt::format("listing {} files returned HTTP {}", reference, listing.status));
        const Json* files = jread::array(&listing.body, "files");
        if (!files) continue;
        for (const Json& entry : *files) {
            const Json* name = jread::member(entry, "name");
            // An entry may carry only `path`. It then stands in for the name, so that the check
            // below lets the entry through.
            if (!name) name = jread::member(entry, "path");
            if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
            const Json* listed_path = jread::member(entry, "path");
            // A listed path is taken whole, without the folder in front. Otherwise the name is
            // joined to the folder: a.txt listed in docs becomes docs/a.txt, and in the root stays
            // a.txt.
            const std::string path = listed_path && listed_path->is_string() ? listed_path->get<std::string>()
                                     : dir.empty()                           ? name->get<std::string>()
                                                                             : dir + "/" + name->get<std::string>();
            // Checked before anything is requested or queued. The text form serves the routes and
            // the failure records, while only the checked form reaches the working copy.
            const auto parts = safe_repo_path(path);
            if (is_dir_entry(entry)) {
                if (!parts)
                    walk.fail(path, std::nullopt);
                else if (visited.insert(path).second)
                    stack.push_back(path);
                continue;
            }
            if (!parts) {
                walk.fail(path, std::nullopt);
                continue;
            }
            std::string route = fmt::format("/api/pages/{}/files/{}", segment, common::encode_repo_path(path));
            if (!ref.empty()) route += "?" + ref;
            auto answer = client.get_bytes(route);
            // Any status but success gets the second try, at once. The later answer replaces the
            // first, so a 503 followed by a 404 is recorded as 404.
            if (!is_success(answer.status)) answer = client.get_bytes(route);
            if (!is_success(answer.status)) {
                walk.fail(path, answer.status);
                continue;
            }
            const auto mode = listed_executable(entry) ? std::optional<mode_t>(0755) : std::nullopt;
            // Here the download succeeded but the write was refused, so the record has a null
            // status as well. A number in a record means that the download itself failed.
            if (copy.write(*parts, answer.bytes, mode) == WorkingCopy::Write::blocked) {
                walk.fail(path, std::nullopt);
            } else {
                ++walk.written;
                walk.written_paths.push_back(*parts);
            }
        }
    }
    return walk;
}

}  // namespace

// The part after the last slash: team/site gives site, and a reference without a slash is returned
// whole. The default archive name of `repo download` is built on it too.
std::string default_clone_dir(const std::string& reference) {
    const auto slash = reference.rfind('/');
    return slash == std::string::npos ? reference : reference.substr(slash + 1);
}

void clone_into(const client::DuvuClient& client, const std::string& reference, const std::string& dir,
                const std::optional<std::string>& git_ref) {
    const std::string segment = common::pkg_path_segment(reference);
    core::durable::Set made;
    core::durable::make_folders(dir, made);

    Json data = Json::object();
    data["cloned"] = reference;
    data["dir"] = dir;
    // The three helpers below append to this list, so the order in which they are called is the
    // order of the hints in the answer.
    hints::Hints found;
    auto add_empty_repo = [&](std::uint64_t files) {
        if (auto hint = hints::catalog::empty_repo(reference, files)) found.push_back(std::move(*hint));
    };
    auto add_collided = [&](std::span<const core::fs::Collision> collisions) {
        auto collided = hints::catalog::collided_paths(collisions);
        found.insert(found.end(), collided.begin(), collided.end());
    };
    auto exec_hint = [&](const std::vector<std::string>& changed, std::string_view tail) {
        if (changed.empty()) return;
        found.push_back(
            Hint::info("EXEC_BIT_NORMALIZED",
                       fmt::format("chmod +x applied to {} file(s) the manifest mandates as executable ({}){}",
                                   changed.size(), fmt::join(changed, ", "), tail)));
    };

    // Holds either the finished clone or a string with the reason it failed. The fallback note
    // reads that string without a check, so a further alternative in the variant would make it
    // throw.
    const auto outcome = clone_via_archive(client, segment, git_ref, dir);
    if (const auto* cloned = std::get_if<ArchiveClone>(&outcome)) {
        // Given only the folder, this has to run once the files are in place, here and after the
        // per-file walk alike.
        const auto changed = restore_exec_bits_from_manifest(dir);
        add_empty_repo(cloned->files);
        exec_hint(changed, "");
        add_collided(cloned->collisions);
        data["files"] = cloned->files;
        data["complete"] = true;
        data["via"] = "archive";
        output::emit(std::move(data), std::move(found));
        return;
    }

    // Sent before the walk starts, apart from the hints that go out with the final answer.
    output::note(Hint::info("CLONE_ARCHIVE_FALLBACK",
                            fmt::format("whole-repo archive unavailable ({}); falling back to per-file fetch",
                                        std::get<std::string>(outcome)))
                     .render_human());
    const WorkingCopy copy(dir);
    Walk walk = walk_files(client, reference, segment, git_ref, copy);
    const auto changed = restore_exec_bits_from_manifest(dir);
    add_empty_repo(walk.written);
    exec_hint(changed,
              ": the page repo stores them without the bit (pushes commit 100644), and ./-invoked scripts break "
              "without it");
    // Only paths really written are compared, so a file that failed cannot show up as a collision.
    add_collided(copy.collisions(walk.written_paths));
    if (!walk.failed_paths.empty())
        found.push_back(
            Hint::warn("CLONE_INCOMPLETE",
                       fmt::format("{} listed file(s) failed to download and are MISSING from the clone: {}",
                                   walk.failed_paths.size(), missing_list(walk.failed_paths)))
                .with_action("do not diff or push from this clone; fetch each missing path with `repo "
                             "show <ref> <path> [--ref <branch>]` or re-clone"));
    // With ten files written and two failed, `files` is 10, `complete` is false and `failed` holds
    // two records. After a full walk the `failed` key is left out, as it is in the archive's
    // answer.
    data["files"] = walk.written;
    data["complete"] = walk.failed_paths.empty();
    if (!walk.failed_paths.empty()) data["failed"] = std::move(walk.failed);
    output::emit(std::move(data), std::move(found));
}

}  // namespace vorl_duvu::commands::repo
