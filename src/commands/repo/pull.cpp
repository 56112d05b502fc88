// `repo pull`: refreshes a working copy by comparing git blob ids with the
// registry's listing and fetching only the files that differ (at most five
// requests in flight), or from one archive when most of them changed.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/repo/repo.hpp"
#include "commands/repo/working_copy.hpp"
#include "core/error.hpp"
#include "core/task_runner.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::repo {

namespace jread = core::json::read;
using hints::Hint;

namespace {

constexpr std::size_t kInFlight = 5;

struct Entry {
    std::string path;
    std::vector<std::string> parts;
    std::string hash;
    std::optional<bool> executable;
};

struct Listed {
    std::string dir;
    client::Response answer;
};

struct Fetched {
    const Entry* entry;
    bool written;
};

bool is_empty_dir(const std::string& dir) {
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    return ec || it == stdfs::directory_iterator();
}

Entry file_entry(std::string path, std::vector<std::string> parts, const Json& listed) {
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
    std::uint64_t requests = 1;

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

client::DuvuClient task_client(const client::DuvuClient& shared, std::stop_token stop) {
    client::DuvuClient copy = shared;
    copy.set_stop_token(std::move(stop));
    return copy;
}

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
            runner.submit([&client, dir = std::move(dir), route = std::move(route)](std::stop_token stop) {
                return Listed{dir, task_client(client, std::move(stop)).send_raw("GET", route)};
            });
        }
        std::optional<Listed> done;
        try {
            done = runner.next();
        } catch (...) {  // a transport failure: the other listings are of no use now
            runner.request_stop();
            throw;
        }
        if (!done) return;
        if (!is_success(done->answer.status)) output::emit_error(done->answer.status, done->answer.body);
        if (const Json* files = jread::array(&done->answer.body, "files"))
            for (const Json& listed : *files) {
                const auto name = jread::text(&listed, "name");
                if (!name || name->empty()) continue;
                tree.add(done->dir + "/" + *name, listed, true);
            }
    }
}

// Whether each listed file differs from the local one (unreadable, no blob
// id listed, or another id). Reading and hashing thousands of files is work
// for several threads; each takes the next block of entries in turn.
std::vector<char> compare_with_local(const WorkingCopy& copy, const std::vector<Entry>& files) {
    constexpr std::size_t kBlock = 64;
    std::vector<char> changed(files.size(), 0);
    auto compare = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const auto local = copy.blob_id(files[i].parts);
            changed[i] = !local || files[i].hash.empty() || *local != files[i].hash;
        }
    };
    const std::size_t blocks = (files.size() + kBlock - 1) / kBlock;
    const std::size_t threads = std::min<std::size_t>({blocks, std::max(1u, std::thread::hardware_concurrency()), 8});
    if (threads <= 1) {
        compare(0, files.size());
        return changed;
    }
    std::atomic<std::size_t> next_block{0};
    core::TaskRunner<bool> runner(threads);
    for (std::size_t t = 0; t < threads; ++t)
        runner.submit([&](std::stop_token) {
            for (std::size_t b; (b = next_block++) < blocks;)
                compare(b * kBlock, std::min(files.size(), (b + 1) * kBlock));
            return true;
        });
    while (runner.next()) {
    }
    return changed;
}

// Changed files fetched, on their way to the writers. Bounded in bytes, so
// that writes slower than the transfers hold the fetches back instead of
// piling bodies up in memory (one body, however large, always fits).
class WriteQueue {
public:
    struct Item {
        std::size_t finished;  // its place among the fetches, in the order they ended
        const Entry* entry;
        std::string bytes;
    };

    void push(Item item) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return ended_ || bytes_ == 0 || bytes_ + item.bytes.size() <= kMaxQueuedBytes; });
        if (ended_) return;
        bytes_ += item.bytes.size();
        items_.push_back(std::move(item));
        ready_.notify_one();
    }

    // The next item; none once every fetcher is done and the queue is empty,
    // or at once after `end`.
    std::optional<Item> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return ended_ || !items_.empty() || fetchers_ == 0; });
        if (ended_ || items_.empty()) return std::nullopt;
        Item item = std::move(items_.front());
        items_.pop_front();
        bytes_ -= item.bytes.size();
        room_.notify_one();
        return item;
    }

    void fetcher_done() {
        std::lock_guard lock(mutex_);
        if (--fetchers_ == 0) ready_.notify_all();
    }

    // Releases every waiting thread for good: the pull is failing.
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        room_.notify_all();
        ready_.notify_all();
    }

private:
    static constexpr std::size_t kMaxQueuedBytes = std::size_t{32} << 20;

    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::deque<Item> items_;
    std::size_t bytes_ = 0;
    std::size_t fetchers_ = kInFlight;
    bool ended_ = false;
};

struct FetchOutcome {
    std::uint64_t written = 0;
    std::vector<std::string> failed;  // in the order their fetches ended
};

// Fetches the changed files, five at a time in the order of the list, and
// writes each through the working copy. The writes run on threads of their
// own: renaming a new file over an old one is slow on some file systems
// (ext4 starts writing the data out first), and a fetcher that waited for it
// would leave its connection idle.
FetchOutcome fetch_changed(const client::DuvuClient& client, const std::string& segment, const std::string& ref,
                           const WorkingCopy& copy, const std::vector<const Entry*>& changed) {
    if (changed.empty()) return {};
    constexpr std::size_t kWriters = 2;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::atomic<std::uint64_t> written{0};
    std::mutex failed_mutex;
    std::vector<std::pair<std::size_t, std::string>> failed;
    auto fail = [&](std::size_t place, const Entry* entry) {
        std::lock_guard lock(failed_mutex);
        failed.emplace_back(place, entry->path);
    };

    WriteQueue queue;
    {
        core::TaskRunner<bool> runner(kInFlight + kWriters);
        // Declared after the runner, so that it runs first when a task's
        // failure unwinds this: no thread is left waiting on the queue.
        struct EndOnExit {
            WriteQueue& queue;
            ~EndOnExit() { queue.end(); }
        } end_on_exit{queue};
        for (std::size_t fetcher = 0; fetcher < kInFlight; ++fetcher)
            runner.submit([&](std::stop_token stop) {
                struct DoneOnExit {
                    WriteQueue& queue;
                    ~DoneOnExit() { queue.fetcher_done(); }
                } done_on_exit{queue};
                const client::DuvuClient own = task_client(client, stop);
                for (std::size_t i; !stop.stop_requested() && (i = next++) < changed.size();) {
                    const Entry* entry = changed[i];
                    std::string route = fmt::format("/api/pages/{}/files/{}", segment,
                                                    common::encode_repo_path(entry->path));
                    if (!ref.empty()) route += "?" + ref;
                    std::optional<std::string> bytes;
                    try {
                        auto answer = own.get_bytes(route);
                        if (is_success(answer.status)) bytes = std::move(answer.bytes);
                    } catch (const Error&) {  // the path is reported as failed; the text is not kept
                    }
                    const std::size_t place = finished++;
                    if (bytes)
                        queue.push({place, entry, std::move(*bytes)});
                    else
                        fail(place, entry);
                }
                return true;
            });
        for (std::size_t writer = 0; writer < kWriters; ++writer)
            runner.submit([&](std::stop_token) {
                while (auto item = queue.pop()) {
                    const auto mode = item->entry->executable == true ? std::optional<mode_t>(0755) : std::nullopt;
                    bool done = false;
                    try {
                        done = copy.write(item->entry->parts, item->bytes, mode) == WorkingCopy::Write::written;
                    } catch (const Error&) {  // the path is reported as failed; the text is not kept
                    }
                    if (done)
                        ++written;
                    else
                        fail(item->finished, item->entry);
                }
                return true;
            });
        while (runner.next()) {
        }
    }
    std::sort(failed.begin(), failed.end());
    FetchOutcome outcome{written.load(), {}};
    for (auto& [place, path] : failed) outcome.failed.push_back(std::move(path));
    return outcome;
}

}  // namespace

void pull_into(const client::DuvuClient& client, const std::string& reference, const std::string& dir,
               const std::optional<std::string>& git_ref) {
    if (is_empty_dir(dir)) return clone_into(client, reference, dir, git_ref);

    const std::string segment = common::pkg_path_segment(reference);
    const std::string ref = ref_query(git_ref);
    const std::string first_route = fmt::format("/api/pages/{}/files?recursive=1{}", segment,
                                                ref.empty() ? "" : "&" + ref);
    const auto first = client.send_raw("GET", first_route);
    if (!is_success(first.status)) output::emit_error(first.status, first.body);
    const Json* recursive = jread::member(first.body, "recursive");
    const bool whole_tree = recursive && recursive->is_boolean() && recursive->get<bool>();

    Tree tree;
    if (const Json* files = jread::array(&first.body, "files"))
        for (const Json& listed : *files) {
            const Json* path = jread::member(listed, "path");
            if (!path) path = jread::member(listed, "name");
            if (!path || !path->is_string() || path->get_ref<const std::string&>().empty()) continue;
            tree.add(path->get<std::string>(), listed, !whole_tree);
        }
    if (!tree.dirs.empty()) walk_directories(client, segment, ref, tree);

    const WorkingCopy copy(dir);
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
    if (total != 0 && 2 * changed.size() > total) {
        const auto outcome = clone_via_archive(client, segment, git_ref, dir);
        if (const auto* files = std::get_if<std::uint64_t>(&outcome)) {
            restore_exec_bits_from_manifest(dir);
            data["files"] = *files;
            data["changed"] = changed.size();
            data["via"] = "archive";
            output::emit(std::move(data),
                         {Hint::info("PULL_VIA_ARCHIVE",
                                     fmt::format("{} of {} files had changed; refreshed the whole copy from one "
                                                 "archive instead of {} fetches",
                                                 changed.size(), total, changed.size()))});
            return;
        }
    }

    const FetchOutcome fetched = fetch_changed(client, segment, ref, copy, changed);
    std::vector<std::string> failed = tree.refused;
    failed.insert(failed.end(), fetched.failed.begin(), fetched.failed.end());
    const std::uint64_t written = fetched.written;
    restore_exec_bits_from_manifest(dir);

    hints::Hints found{
        Hint::info("PULL_INCREMENTAL",
                   fmt::format("{} changed file(s) fetched, {} unchanged (blob-hash diff over {} listing request(s){})",
                               written, unchanged, tree.requests,
                               tree.requests == 1 ? ": recursive listing" : ": per-directory walk, old server"))};
    if (!failed.empty())
        found.push_back(Hint::warn("PULL_INCOMPLETE", fmt::format("{} changed file(s) failed to fetch: {}",
                                                                  failed.size(), fmt::join(failed, ", ")))
                            .with_action("re-run pull; the blob diff will retry exactly these"));
    data["changed"] = written;
    data["unchanged"] = unchanged;
    data["failed"] = failed;
    data["complete"] = failed.empty();
    output::emit(std::move(data), std::move(found));
}

}  // namespace vorl_duvu::commands::repo
