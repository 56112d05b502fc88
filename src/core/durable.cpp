#include "core/durable.hpp"

#include "core/error.hpp"
#include "core/task_runner.hpp"
#include "core/temporary.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <map>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorl_duvu::core::durable {

namespace {

// Flushes waiting on the disk at once: a disk (or its journal) takes many
// writes together for about the time of one.
constexpr std::size_t kFlushThreads = 32;
// Descriptors queued for those threads at most, so a large tree never holds
// more open than the limit allows.
constexpr std::size_t kQueued = 256;

stdfs::path folder_or_current(const stdfs::path& path) { return path.empty() ? stdfs::path(".") : path; }

// `path` with its leading `from` replaced by `to`, when it lies there.
std::optional<std::string> rebased(const std::string& path, const stdfs::path& from, const stdfs::path& to) {
    const stdfs::path p(path);
    if (!fs::lies_inside(p, from)) return std::nullopt;
    stdfs::path out = to;
    auto it = p.begin();
    for (auto f = from.begin(); f != from.end() && it != p.end(); ++f) ++it;
    for (; it != p.end(); ++it) out /= *it;
    return out.string();
}

void rebase_all(std::unordered_set<std::string>& paths, const stdfs::path& from, const stdfs::path& to) {
    std::unordered_set<std::string> out;
    out.reserve(paths.size());
    for (const auto& path : paths) out.insert(rebased(path, from, to).value_or(path));
    paths = std::move(out);
}

// How many written files a set keeps open before it flushes them early:
// the soft limit on descriptors, raised towards the hard one (not so far
// that a child closing every possible descriptor would crawl), less a margin
// for everything else the program opens.
std::size_t kept_files_limit() {
    static const std::size_t limit = [] {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::size_t{64};
        if (lim.rlim_cur < lim.rlim_max) {
            rlimit raised = lim;
            raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, 1 << 16);
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
        }
        const auto soft = static_cast<std::size_t>(lim.rlim_cur);
        return std::max<std::size_t>(64, soft > 1024 ? soft - 512 : soft / 2);
    }();
    return limit;
}

// A descriptor held for a flush, and the path it stands for in messages.
struct Held {
    fs::Fd fd;
    stdfs::path path;
};
// File systems to flush whole, by device, each through one descriptor.
using Whole = std::map<dev_t, Held>;

struct Outcome {
    int err = 0;
    stdfs::path path;
};

// Flushes descriptors from a few threads at once; keeps the first failure.
class Flusher {
public:
    Flusher() : runner_(kFlushThreads) {}

    void add(fs::Fd fd, stdfs::path path) {
        while (runner_.in_flight() >= kQueued) collect();
        runner_.submit([fd = std::move(fd), path = std::move(path)](std::stop_token) mutable {
            return Outcome{fs::flush(fd.get()), std::move(path)};
        });
    }
    void fail(int err, const stdfs::path& path) {
        if (err != 0 && !failed_) failed_ = Failure{path, err};
    }
    // Waits for every flush; the first failure.
    std::optional<Failure> finish() {
        while (runner_.in_flight() > 0) collect();
        return failed_;
    }

private:
    void collect() {
        if (auto done = runner_.next()) fail(done->err, done->path);
    }
    TaskRunner<Outcome> runner_;
    std::optional<Failure> failed_;
};

// Every regular file and folder of the tree at `path`, handed to `flusher`
// (in no order among them: the record needs them all on disk). A folder its
// owner may not read cannot be opened to be flushed; its file system goes
// into `whole` instead.
void flush_tree(const stdfs::path& path, Flusher& flusher, Whole& whole) {
    const stdfs::path parent = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
    const fs::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return flusher.fail(errno == ENOENT ? 0 : errno, path);
    const int err = fs::walk_to_flush(
        dir.get(), path.filename().c_str(), path, [&](fs::Fd fd, int at, const stdfs::path& shown) {
            if (fd.valid()) {
                flusher.add(std::move(fd), shown);
                return 0;
            }
            struct stat st {};
            if (::fstat(at, &st) != 0) return errno;
            if (!whole.contains(st.st_dev))
                whole.emplace(st.st_dev, Held{fs::Fd(::fcntl(at, F_DUPFD_CLOEXEC, 0)), shown.parent_path()});
            return 0;
        });
    flusher.fail(err, path);
}

// The file system holding `path` (a folder reached through a link is the
// folder whose entries changed), added to `whole` when new.
void note_file_system(const stdfs::path& path, Whole& whole, std::optional<Failure>& failed) {
    fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        if (errno != ENOENT && !failed) failed = Failure{path, errno};
        return;
    }
    if (!whole.contains(st.st_dev)) whole.emplace(st.st_dev, Held{std::move(fd), path});
}

int sync_file_system(int fd) noexcept { return ::syncfs(fd) == 0 ? 0 : errno; }

}  // namespace

Road road_for(std::optional<std::uint64_t> unwritten, std::uint64_t ours) {
    if (!unwritten) return Road::each_entry;
    return *unwritten <= ours + kOthersUnwritten ? Road::whole_file_system : Road::each_entry;
}

std::optional<std::uint64_t> system_unwritten() {
    const auto text = fs::read_file_quietly("/proc/meminfo");
    if (!text) return std::nullopt;
    std::uint64_t total = 0;
    int found = 0;
    for (const std::string_view field : {"\nDirty:", "\nWriteback:"}) {
        const auto at = text->find(field);
        if (at == std::string::npos) return std::nullopt;
        std::size_t from = text->find_first_not_of(' ', at + field.size());
        if (from == std::string::npos) return std::nullopt;
        std::uint64_t kib = 0;
        const auto [end, ec] = std::from_chars(text->data() + from, text->data() + text->size(), kib);
        if (ec != std::errc()) return std::nullopt;
        total += kib << 10;
        ++found;
    }
    return found == 2 ? std::optional(total) : std::nullopt;
}

void Set::written(int fd, const stdfs::path& path) noexcept {
    // Only a hint to start writing: a failure shows at the flush.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    struct stat st {};
    const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::lock_guard lock(mutex_);
    try {
        fs::Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!copy.valid()) throw std::bad_alloc();
        files_.push_back({std::move(copy), path});
        bytes_ += size;
        if (files_.size() >= kept_files_limit())
            if (auto failed = flush_locked(); failed && !failed_) failed_ = std::move(failed);
    } catch (const std::exception&) {
        // No room to keep it: flushed now instead.
        if (const int err = fs::flush(fd); err != 0 && !failed_) failed_ = Failure{path, err};
    }
}

void Set::folder(const stdfs::path& path) {
    std::lock_guard lock(mutex_);
    folders_.insert(folder_or_current(path).string());
}

void Set::tree(const stdfs::path& path) {
    std::lock_guard lock(mutex_);
    trees_.insert(path.string());
}

void Set::moved(const stdfs::path& from, const stdfs::path& to) {
    // Files are held open: they follow their inode wherever it goes.
    std::lock_guard lock(mutex_);
    rebase_all(trees_, from, to);
    rebase_all(folders_, from, to);
}

bool Set::empty() const {
    std::lock_guard lock(mutex_);
    return files_.empty() && folders_.empty() && trees_.empty() && !failed_;
}

std::optional<Failure> Set::flush() {
    std::lock_guard lock(mutex_);
    auto failed = std::exchange(failed_, std::nullopt);
    auto now = flush_locked();
    return failed ? failed : now;
}

std::optional<Failure> Set::flush_locked() {
    std::optional<Road> road = road_;
    if (fs::test_switch("flush-each-entry")) road = Road::each_entry;
    if (fs::test_switch("flush-whole-file-system")) road = Road::whole_file_system;
    if (!road) road = road_for(system_unwritten(), bytes_);

    std::optional<Failure> failed;
    Whole whole;
    if (*road == Road::whole_file_system) {
        for (auto& file : files_) {
            struct stat st {};
            if (::fstat(file.fd.get(), &st) == 0 && !whole.contains(st.st_dev))
                whole.emplace(st.st_dev, Held{std::move(file.fd), file.path});
        }
        for (const auto& tree : trees_) note_file_system(tree, whole, failed);
        for (const auto& folder : folders_) note_file_system(folder, whole, failed);
    } else {
        Flusher flusher;
        for (auto& file : files_) flusher.add(std::move(file.fd), file.path);
        for (const auto& tree : trees_) flush_tree(tree, flusher, whole);
        for (const auto& folder : folders_) {
            fs::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (fd.valid())
                flusher.add(std::move(fd), folder);
            else if (errno == EACCES)
                note_file_system(stdfs::path(folder).parent_path(), whole, failed);
            else if (errno != ENOENT && !failed)
                failed = Failure{folder, errno};
        }
        if (auto err = flusher.finish(); err && !failed) failed = std::move(err);
    }
    for (const auto& [dev, held] : whole)
        if (const int err = sync_file_system(held.fd.get()); err != 0 && !failed) failed = Failure{held.path, err};
    files_.clear();
    folders_.clear();
    trees_.clear();
    bytes_ = 0;
    return failed;
}

void Set::flush_or_throw() {
    if (const auto failed = flush()) throw_os_error(failed->err, "flushing " + failed->path.string());
}

void Set::clear() {
    std::lock_guard lock(mutex_);
    files_.clear();
    folders_.clear();
    trees_.clear();
    bytes_ = 0;
    failed_.reset();
}

void move(const stdfs::path& from, const stdfs::path& to, Set& record) {
    fs::move_entry(from, to);
    record.moved(from, to);
    record.folder(from.parent_path());
    record.folder(to.parent_path());
}

void make_folders(const stdfs::path& dir, Set& record) {
    // The missing folders, outermost last.
    std::vector<stdfs::path> missing;
    for (stdfs::path at = dir; !at.empty() && !fs::exists_no_follow(at); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) throw_os_error(ec.value(), "creating " + dir.string());
    for (const auto& made : missing) record.folder(made.parent_path());
}

void symlink(const stdfs::path& target, const stdfs::path& link, Set& record) {
    std::error_code ec;
    stdfs::create_directory_symlink(target, link, ec);
    if (ec) throw_os_error(ec.value(), "symlinking " + link.string() + " -> " + target.string());
    record.folder(link.parent_path());
}

void remove_tree(const stdfs::path& path, Set& record) {
    std::error_code ec;
    stdfs::remove_all(path, ec);
    if (ec) throw_os_error(ec.value(), "removing " + path.string());
    record.folder(path.parent_path());
}

}  // namespace vorl_duvu::core::durable
