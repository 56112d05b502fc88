// `repo pull`: refreshes a working copy by comparing git blob ids with the
// registry's listing and fetching only the files that differ (at most five
// requests in flight), or from one archive when most of them changed.

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <map>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/repo/fetch_pipeline.hpp"
#include "commands/repo/repo.hpp"
#include "commands/repo/working_copy.hpp"
#include "core/error.hpp"
#include "core/task_runner.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::repo {

namespace jread = core::json::read;
using hints::Hint;

namespace {

// Limits both the directory walk and the file fetches, which run one after the other and so never
// add up to ten requests.
constexpr std::size_t kInFlight = 5;

// One listed file. An empty hash means the listing gave no blob id and the file counts as changed;
// an empty executable means the listing did not say.
struct Entry {
    std::string path;
    core::fs::RelPath parts;
    std::string hash;
    std::optional<bool> executable;
};

// Listings finish in any order, so each answer travels with the directory it was asked for; the
// names inside it are relative to that directory.
struct Listed {
    std::string dir;
    client::Response answer;
};

// An error counts as empty, so a directory that does not exist yet takes the clone path too.
bool is_empty_dir(const std::string& dir) {
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    return ec || it == stdfs::directory_iterator();
}

// A missing or non-text hash becomes "", and an executable flag that is not a boolean becomes
// nothing, so a sparse listing still yields a usable entry.
Entry file_entry(std::string path, core::fs::RelPath parts, const Json& listed) {
    const Json* flag = jread::member(listed, "executable");
    return {std::move(path), std::move(parts), jread::text(&listed, "hash").value_or(""),
            flag && flag->is_boolean() ? std::optional<bool>(flag->get<bool>()) : std::nullopt};
}

// What the listings name: the files, and the paths refused as unsafe.
struct Tree {
    std::vector<Entry> files;
    std::vector<std::string> refused;
    std::vector<std::string> dirs;  // still to list
    std::set<std::string> seen_dirs;
    // Starts at one for the listing pull_into has already made; the walk adds one for each
    // directory. The number ends up in the PULL_INCREMENTAL hint and decides its wording.
    std::uint64_t requests = 1;

    // Sorts one listed item into files, dirs or refused. With walk_dirs false, directories are
    // dropped, because a recursive listing already names the files below them. seen_dirs queues a
    // directory once, so a listing that repeats one causes no second request.
    void add(std::string path, const Json& listed, bool walk_dirs) {
        auto parts = safe_repo_path(path);
        if (is_dir_entry(listed)) {
            if (!walk_dirs) return;
            if (!parts)
                refused.push_back(std::move(path));
            else if (seen_dirs.insert(path).second)
                dirs.push_back(std::move(path));
            return;
        }
        if (!parts)
            refused.push_back(std::move(path));
        else
            files.push_back(file_entry(std::move(path), std::move(*parts), listed));
    }
};

// The stop token goes on a copy, as the shared client is const and used by several tasks at once.
// Each request can then be stopped through its own task.
client::DuvuClient task_client(const client::DuvuClient& shared, std::stop_token stop) {
    client::DuvuClient copy = shared;
    copy.set_stop_token(std::move(stop));
    return copy;
}

// Keeps up to five listings running and feeds the subdirectories they name back into tree.dirs.
// Only the calling thread touches tree; the tasks just send requests, so no lock is needed.
void walk_directories(const client::DuvuClient& client, const std::string& segment, const std::string& ref,
                      Tree& tree) {
    core::TaskRunner<Listed> runner(kInFlight);
    for (;;) {
        while (runner.in_flight() < kInFlight && !tree.dirs.empty()) {
            std::string dir = std::move(tree.dirs.back());
            tree.dirs.pop_back();
            ++tree.requests;
            std::string route = fmt::format("/api/pages/{}/files?path={}", segment, common::percent_encode(dir));
            if (!ref.empty()) route += "&" + ref;
            // dir and route are moved into the task because they are locals of this loop pass.
            // client is held by reference and must outlive the runner, which it does as the
            // caller's object.
            runner.submit([&client, dir = std::move(dir), route = std::move(route)](std::stop_token stop) {
                return Listed{dir, task_client(client, std::move(stop)).send_raw("GET", route)};
            });
        }
        std::optional<Listed> done;
        try {
            done = runner.next();
        } catch (...) {  // a transport failure: the other listings are of no use now
            // Asks the remaining requests to stop before the exception leaves, so that they need
            // not run to their normal end.
            runner.request_stop();
            throw;
        }
        // Nothing came back although the loop above has just submitted what it could: no listing
        // is running and no directory is waiting, so the walk is complete.
        if (!done) return;
        const Json listing = ok_body(std::move(done->answer));
        if (const Json* files = jread::array(&listing, "files"))
            for (const Json& listed : *files) {
                const auto name = jread::text(&listed, "name");
                if (!name || name->empty()) continue;
                // The name is joined to its parent here, so add sees a full path from the root:
                // "img" listed in "docs" becomes "docs/img". The joined path is what gets the
                // safety check.
                tree.add(done->dir + "/" + *name, listed, true);
            }
    }
}

// Whether each listed file differs from the local one (unreadable, no blob
// id listed, or another id). Reading and hashing thousands of files is work
// for several threads; each takes the next block of entries in turn.
std::vector<char> compare_with_local(const WorkingCopy& copy, const std::vector<Entry>& files) {
    constexpr std::size_t kBlock = 64;
    // char and not bool on purpose: vector<bool> packs neighbours into shared bytes, and threads
    // writing adjacent entries would race. With char, each index is its own memory location.
    std::vector<char> changed(files.size(), 0);
    auto compare = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const auto local = copy.blob_id(files[i].parts);
            changed[i] = !local || files[i].hash.empty() || *local != files[i].hash;
        }
    };
    // Rounds up: 130 files make (130 + 63) / 64 = 3 blocks, the last covering entries 128 and 129.
    const std::size_t blocks = (files.size() + kBlock - 1) / kBlock;
    // hardware_concurrency may return 0, which max lifts to 1. The 130 files above get at most 3
    // threads, and no list gets more than 8. An empty list gives 0 threads and takes the direct
    // path below.
    const std::size_t threads = std::min<std::size_t>({blocks, std::max(1u, std::thread::hardware_concurrency()), 8});
    if (threads <= 1) {
        compare(0, files.size());
        return changed;
    }
    std::atomic<std::size_t> next_block{0};
    core::TaskRunner<bool> runner(threads);
    for (std::size_t t = 0; t < threads; ++t)
        runner.submit([&](std::stop_token) {
            // The atomic increment hands each block number to one thread only, so no two threads
            // write the same entry. The loop ends at the first number past the last block.
            for (std::size_t b; (b = next_block++) < blocks;)
                compare(b * kBlock, std::min(files.size(), (b + 1) * kBlock));
            return true;
        });
    // Waits for all threads before changed is returned; the bool results carry no information.
    while (runner.next()) {
    }
    return changed;
}

struct FetchOutcome {
    std::uint64_t written = 0;
    std::vector<std::string> failed;  // in the order their fetches ended
};

// Fetches the changed files, five at a time in the order of the list, and
// writes each through the working copy (see fetch_pipeline.hpp for why the
// writes run apart). A failed request or write only marks its file failed.
FetchOutcome fetch_changed(const client::DuvuClient& client, const std::string& segment, const std::string& ref,
                           const WorkingCopy& copy, const std::vector<const Entry*>& changed) {
    // Yields nothing for a failed request or an error status, which the pipeline reports by index.
    auto fetch = [&](std::size_t i, const std::stop_token& stop) -> std::optional<std::string> {
        std::string route = fmt::format("/api/pages/{}/files/{}", segment, common::encode_repo_path(changed[i]->path));
        if (!ref.empty()) route += "?" + ref;
        try {
            auto answer = task_client(client, stop).get_bytes(route);
            if (is_success(answer.status)) return std::move(answer.bytes);
        } catch (const Error&) {  // the path is reported as failed; the text is not kept
        }
        return std::nullopt;
    };
    auto write = [&](std::size_t i, std::string_view bytes) {
        const Entry& entry = *changed[i];
        // Only an explicit true asks for 0755. An explicit false and a missing flag both pass no
        // mode.
        const auto mode = entry.executable == true ? std::optional<mode_t>(0755) : std::nullopt;
        try {
            // Any result of the working copy other than written counts as a failure of this file,
            // just like an exception.
            return copy.write(entry.parts, bytes, mode) == WorkingCopy::Write::written;
        } catch (const Error&) {  // the path is reported as failed; the text is not kept
            return false;
        }
    };
    const PipelineOutcome done = fetch_and_write(changed.size(), fetch, write, {.fetchers = kInFlight});
    FetchOutcome outcome{done.written, {}};
    // The pipeline knows files by their index in changed; here they become paths again for the
    // report.
    for (std::size_t i : done.failed) outcome.failed.push_back(changed[i]->path);
    return outcome;
}

// The listed files the working copy now holds as one file (a file system
// that ignores case): the unchanged ones and those written, failures left
// out. The writes run on two threads, so their order says little: the path
// whose listed blob id the file now has is the one that won, and goes last.
std::vector<core::fs::Collision> collisions_after_pull(const WorkingCopy& copy, const std::vector<Entry>& files,
                                                       const std::vector<char>& differs,
                                                       const std::vector<std::string>& failed) {
    const std::set<std::string> not_written(failed.begin(), failed.end());
    std::vector<core::fs::RelPath> present;
    std::map<std::string, const Entry*> by_path;
    // Two passes put the unchanged files first and the written ones after them. Failed paths are
    // skipped, as their content never reached the disk.
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < files.size(); ++i)
            if (static_cast<bool>(differs[i]) == (pass == 1) && !not_written.contains(files[i].path)) {
                present.push_back(files[i].parts);
                by_path[files[i].parts.str()] = &files[i];
            }
    auto found = copy.collisions(present);
    for (auto& collision : found) {
        // The colliding paths all name the same file on disk, so reading through any one of them
        // gives its blob id; the last is simply at hand.
        const auto on_disk = copy.blob_id(*core::fs::RelPath::parse(collision.paths.back()));
        const auto won = std::find_if(collision.paths.begin(), collision.paths.end(), [&](const std::string& path) {
            return on_disk && by_path.at(path)->hash == *on_disk;
        });
        // Moves the winner to the end and keeps the others in order: with [A.txt, a.txt, A.TXT]
        // and a.txt on disk, the result is [A.txt, A.TXT, a.txt]. If no listed id matches, the
        // order stays as found.
        if (won != collision.paths.end()) std::rotate(won, won + 1, collision.paths.end());
    }
    return found;
}

}  // namespace

// Runs in fixed stages: list the tree, compare with the local files, then refresh by archive or
// file by file. Comparing needs the complete tree, and the archive is considered only once the
// number of changes is known.
void pull_into(const client::DuvuClient& client, const std::string& reference, const std::string& dir,
               const std::optional<std::string>& git_ref) {
    if (is_empty_dir(dir)) return clone_into(client, reference, dir, git_ref);

    const std::string segment = common::pkg_path_segment(reference);
    const std::string ref = ref_query(git_ref);
    // recursive=1 already opens the query, so the ref is joined with "&"; the single-file routes
    // have no other parameter and use "?".
    const std::string first_route = fmt::format("/api/pages/{}/files?recursive=1{}", segment,
                                                ref.empty() ? "" : "&" + ref);
    const Json first = get_ok(client, first_route);
    const Json* recursive = jread::member(first, "recursive");
    // The server must say that it honoured the recursive flag. If the field is missing or not
    // true, the reply is taken as the top level only and its directories are walked.
    const bool whole_tree = recursive && recursive->is_boolean() && recursive->get<bool>();

    Tree tree;
    if (const Json* files = jread::array(&first, "files"))
        for (const Json& listed : *files) {
            const Json* path = jread::member(listed, "path");
            // A listing may give only a name; at the top level that is the same as the path.
            if (!path) path = jread::member(listed, "name");
            if (!path || !path->is_string() || path->get_ref<const std::string&>().empty()) continue;
            tree.add(path->get<std::string>(), listed, !whole_tree);
        }
    if (!tree.dirs.empty()) walk_directories(client, segment, ref, tree);

    const WorkingCopy copy(dir);
    // Holds pointers into tree.files, so nothing may be added to that vector from here on.
    std::vector<const Entry*> changed;
    std::uint64_t unchanged = 0;
    const std::vector<char> differs = compare_with_local(copy, tree.files);
    for (std::size_t i = 0; i < tree.files.size(); ++i)
        if (differs[i])
            changed.push_back(&tree.files[i]);
        else
            ++unchanged;
    const std::size_t total = tree.files.size();

    Json data = Json::object();
    data["pulled"] = reference;
    data["dir"] = dir;
    // The archive is used when more than half the files differ: 6 of 10 gives 12 > 10, while 5 of
    // 10 stays with single fetches.
    if (total != 0 && 2 * changed.size() > total) {
        const auto outcome = clone_via_archive(client, segment, git_ref, dir);
        // Any other outcome of the archive attempt falls through to the file-by-file route, which
        // still has the list of changed files.
        if (const auto* cloned = std::get_if<ArchiveClone>(&outcome)) {
            restore_exec_bits_from_manifest(dir);
            data["files"] = cloned->files;
            data["changed"] = changed.size();
            data["via"] = "archive";
            hints::Hints found{Hint::info("PULL_VIA_ARCHIVE",
                                          fmt::format("{} of {} files had changed; refreshed the whole copy from one "
                                                      "archive instead of {} fetches",
                                                      changed.size(), total, changed.size()))};
            auto collided = hints::catalog::collided_paths(cloned->collisions);
            found.insert(found.end(), collided.begin(), collided.end());
            output::emit(std::move(data), std::move(found));
            return;
        }
    }

    const FetchOutcome fetched = fetch_changed(client, segment, ref, copy, changed);
    // Refused paths are reported along with failed fetches, so a listing with an unsafe path makes
    // the pull incomplete even when every fetch worked.
    std::vector<std::string> failed = tree.refused;
    failed.insert(failed.end(), fetched.failed.begin(), fetched.failed.end());
    const std::uint64_t written = fetched.written;
    // Runs after the writes, since it works on the files now in the directory.
    restore_exec_bits_from_manifest(dir);

    hints::Hints found{
        Hint::info("PULL_INCREMENTAL",
                   fmt::format("{} changed file(s) fetched, {} unchanged (blob-hash diff over {} listing request(s){})",
                               written, unchanged, tree.requests,
                               tree.requests == 1 ? ": recursive listing" : ": per-directory walk, old server"))};
    auto collided = hints::catalog::collided_paths(collisions_after_pull(copy, tree.files, differs, fetched.failed));
    found.insert(found.end(), collided.begin(), collided.end());
    if (!failed.empty())
        found.push_back(Hint::warn("PULL_INCOMPLETE", fmt::format("{} changed file(s) failed to fetch: {}",
                                                                  failed.size(), fmt::join(failed, ", ")))
                            .with_action("re-run pull; the blob diff will retry exactly these"));
    // Counts the files really written, not the ones found different, so failures show up only
    // under "failed".
    data["changed"] = written;
    data["unchanged"] = unchanged;
    data["failed"] = failed;
    data["complete"] = failed.empty();
    output::emit(std::move(data), std::move(found));
}

}  // namespace vorl_duvu::commands::repo
