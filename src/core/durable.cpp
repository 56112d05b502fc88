#include "core/durable.hpp"

#include "core/error.hpp"
#include "core/interrupted.hpp"
#include "core/task_runner.hpp"
#include "core/temporary.hpp"
#include "core/test_hooks.hpp"
#include "core/tree_walk.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <linux/magic.h>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace vorl_duvu::core::durable {

namespace {

// Flushing threads at most: a disk (or its journal) takes many writes
// together for about the time of one.
constexpr std::size_t kFlushThreads = 32;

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

// Every path among `paths` (a set of them, or the keys of a map) rebased.
template <class Paths>
void rebase_all(Paths& paths, const stdfs::path& from, const stdfs::path& to) {
    Paths out;
    out.reserve(paths.size());
    while (!paths.empty()) {
        auto node = paths.extract(paths.begin());
        if constexpr (requires { node.key(); }) {
            if (auto now = rebased(node.key(), from, to)) node.key() = std::move(*now);
        } else {
            if (auto now = rebased(node.value(), from, to)) node.value() = std::move(*now);
        }
        out.insert(std::move(node));
    }
    paths = std::move(out);
}

// The descriptors this process has open now (its /proc/self/fd, less the
// one opened to read it; the listing's own fresh open, when it had one, is
// counted: one too many leaves one less of room, never one too few); the
// whole limit when that cannot be read.
std::size_t descriptors_in_use(std::size_t limit) {
    const fs::Fd fd(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return limit;
    // The listing holds no more entries than the limit allows descriptors.
    const int open = fs::count_entries(fd.get());
    return open > 0 ? static_cast<std::size_t>(open - 1) : 0;
}

// How many more descriptors this process may open now: the soft limit less
// those in use.
std::size_t descriptor_room() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 32;
    const auto soft = static_cast<std::size_t>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
    const std::size_t used = descriptors_in_use(soft);
    return soft > used ? soft - used : 0;
}

// Sets the data of an open file on its way to the disk without waiting for
// it, so that its flush finds it written or in flight: started for many
// files before the first flush, their writes reach the disk together rather
// than one flush at a time. Only a start: a failure (a file system without
// the call) says nothing, and the flush reports any write error.
void start_writeback(int fd) noexcept { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

// Waits until the data of the open file `fd` is written, writing first
// what was not on its way yet: what the batch road asks of each file before
// its one flush, which then has none of their data left to wait for. No
// flush of the disk's cache and no journal commit: that one flush brings
// both. A write error is reported to the descriptor as a flush reports it.
// A file system without the call has the file flushed instead. 0 or errno.
int write_and_wait(int fd) noexcept {
    constexpr unsigned kAll = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (fs::retry_interrupted([&] { return ::sync_file_range(fd, 0, 0, kAll); }) == 0) return 0;
    if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP) return fs::flush(fd);
    return errno;
}

// An entry of the batch road, whose data is only waited for: the commit
// its file system makes once all are written carries the rest. One found
// on another file system after all is flushed on its own: a tree reaching
// into a mount below it, or an overlay's file, which shows its upper
// layer's device number while its pages are the overlay's.
int wait_or_flush(int fd, dev_t dev) noexcept {
    struct stat st {};
    struct statfs sf {};
    if (::fstat(fd, &st) != 0 || st.st_dev != dev || ::fstatfs(fd, &sf) != 0 ||
        (sf.f_type != EXT4_SUPER_MAGIC && sf.f_type != XFS_SUPER_MAGIC))
        return fs::flush(fd);
    return write_and_wait(fd);
}

struct Outcome {
    int err = 0;
    stdfs::path path;
};

// Descriptors handed to a flushing thread at once: few, so that a thousand
// files keep every thread flushing to the end. A journal commits together
// the flushes that wait at once, so beside another writer's data many
// flushes in flight share few commits (measured beside 2 GB of new data on
// the same disk, 1,000 files: batches of 64 on 16 threads 1.3-1.9 s, of 8
// on 32 threads 0.6-0.8 s, on ext4 and xfs alike); handing a batch over
// costs microseconds.
constexpr std::size_t kBatch = 8;

// When a whole flush races the per-entry road. Its `syncfs` waits for the
// data nobody can place, which may lie on the file systems concerned: then
// it sets that data on its way and every flush of the per-entry road waits
// behind it (1,000 files beside 2 GB rewritten in place: 1.2 s raced from
// the start, 0.29 s alone); on another disk it ends the per-entry road of a
// large change early (10,000 files: 2 s alone). So the race starts once the
// per-entry road has run as long as a whole flush of that data would take
// (at kWholeFlushPace), or has been handed more entries than it flushes in
// that time (at kEntriesPerSecond, its pace beside such a writer),
// whichever comes first; the time is never shorter than kRaceAfter, nor the
// count lower than kRaceAtOnce. The pace is a fast disk's (2 GB flushed
// whole in 1.0-1.4 s where this was measured): on a slower one the race
// only starts later, and the per-entry road, which waits for nobody else's
// data, goes on meanwhile.
constexpr std::chrono::milliseconds kRaceAfter(250);
constexpr std::size_t kRaceAtOnce = 2000;
constexpr std::uint64_t kWholeFlushPace = 1ull << 30;
constexpr std::uint64_t kEntriesPerSecond = 3500;

}  // namespace

std::size_t kept_files_limit() {
    // Half the room the limit (raised at start) left when first asked,
    // less a margin for everything else the program opens when the room is
    // large.
    static const std::size_t limit = [] {
        const std::size_t room = descriptor_room();
        return std::max<std::size_t>(1, room > 1024 ? room - 512 : room / 2);
    }();
    return limit;
}

std::size_t files_at_once(std::size_t most) {
    return std::clamp<std::size_t>(kept_files_limit() / 2, 1, std::max<std::size_t>(most, 1));
}

RaceStart race_start(std::uint64_t unplaced) {
    // An hour at most: a figure beyond any disk's (a /proc that says
    // anything) must not overflow the clock's arithmetic.
    const std::uint64_t ms = std::min<std::uint64_t>(unplaced / (kWholeFlushPace / 1000), 3'600'000);
    const auto after = std::max<std::uint64_t>(static_cast<std::uint64_t>(kRaceAfter.count()), ms);
    return {std::chrono::milliseconds(after), std::max<std::size_t>(kRaceAtOnce, after * kEntriesPerSecond / 1000)};
}

namespace {

// Flushes descriptors in batches, each batch on a thread of its own as the
// work calls for more (a thread that cannot be started leaves its batches to
// the running ones, or to the calling thread); keeps the first failure.
// Every entry's writeback is started as it is handed over, and the entries
// are held until the last one is in (or half the room is taken) before the
// first is flushed: the disk then takes all their writes at once, and each
// flush finds its data written or on its way (1,000 small files on a loop
// device with direct I/O: 0.45 s against 0.92 s on ext4, 0.37 against
// 0.80 on xfs; 10,000 on ext4: 2.6 s against 6.5). It
// holds at once no more than half of what the descriptor limit leaves room
// for (counting those handed over already open), the rest for the walk
// that finds them and for the rest of the program.
class Flusher {
public:
    // With `race_fds`, a whole flush of the file systems they are on is
    // raced against this one (see WholeFlushRace) as `race` says; flushing
    // stops once it is won: everything is on disk.
    using RaceFds = std::function<std::vector<fs::Fd>()>;
    explicit Flusher(std::size_t open_already, RaceFds race_fds = {}, RaceStart race = {})
        : budget_(std::max<std::size_t>(2, (descriptor_room() + open_already) / 2)),
          most_held_(budget_ / 2),
          batch_size_(std::clamp<std::size_t>(budget_ / 4, 1, kBatch)),
          runner_(kFlushThreads),
          race_fds_(std::move(race_fds)),
          started_(std::chrono::steady_clock::now()),
          start_(race) {}
    // Whether a race was won: everything on the file systems it flushed is
    // on disk.
    bool won() { return race_ && race_->won(); }
    // Whether a won race flushed the file system `dev`.
    bool covered(dev_t dev) const { return won_->covers(dev); }

    // `data`: it may hold data to write (a folder recorded for its entries
    // holds none to start). `batched`: on the batch road of that device,
    // its data is waited for rather than flushed.
    void add(fs::Fd fd, stdfs::path path, bool data = true, std::optional<dev_t> batched = std::nullopt) {
        if (done_elsewhere() && won_->covers_file(fd.get())) return;
        if (data) start_writeback(fd.get());
        held_.push_back({std::move(fd), std::move(path), batched});
        if (held_.size() >= most_held_) send_held();
    }
    void fail(int err, const stdfs::path& path) {
        if (err != 0 && !failed_) failed_ = Failure{path, err};
    }
    // Flushes and closes everything held, for room to open more.
    void drain() {
        send_held();
        while (runner_.in_flight() > 0) {
            done_elsewhere();
            collect();
        }
    }
    // Waits for every flush; the first failure.
    std::optional<Failure> finish() {
        drain();
        return failed_;
    }

private:
    struct Entry {
        fs::Fd fd;
        stdfs::path path;
        std::optional<dev_t> batched;
    };
    // A race won, as the flushing threads see it: from then on an entry on
    // a file system it flushed is skipped, any other still flushed.
    struct Won {
        std::atomic<bool> won{false};
        std::vector<dev_t> devices;  // set before `won`, never after
        bool covers(dev_t dev) const {
            return won.load(std::memory_order_acquire) &&
                   std::find(devices.begin(), devices.end(), dev) != devices.end();
        }
        bool covers_file(int fd) const {
            struct stat st {};
            return won.load(std::memory_order_acquire) && ::fstat(fd, &st) == 0 && covers(st.st_dev);
        }
    };
    // Whether a race was won, started first when its time has come.
    bool done_elsewhere() {
        if (!race_ && race_fds_ && race_due()) {
            race_.emplace(std::exchange(race_fds_, {})());
            won_->devices = race_->devices();
        }
        if (!won()) return false;
        won_->won.store(true, std::memory_order_release);
        return true;
    }
    bool race_due() const {
        return sent_ > start_.at_once || std::chrono::steady_clock::now() - started_ >= start_.after;
    }
    // Hands every entry held to the threads, in batches no larger than
    // spreads them over every thread: a few entries are flushed side by
    // side, and their flushes share a journal commit.
    void send_held() {
        const std::size_t size = std::clamp<std::size_t>((held_.size() + kFlushThreads - 1) / kFlushThreads, 1,
                                                         batch_size_);
        for (std::size_t from = 0; from < held_.size(); from += size) {
            // Descriptors queued stay inside the budget however large the
            // tree.
            while (runner_.in_flight() > 0 && (runner_.in_flight() + 1) * size > budget_ - most_held_) {
                done_elsewhere();
                collect();
            }
            std::vector<Entry> batch;
            batch.reserve(size);
            for (std::size_t i = from; i < std::min(held_.size(), from + size); ++i)
                batch.push_back(std::move(held_[i]));
            sent_ += batch.size();
            runner_.submit([batch = std::move(batch), won = won_](std::stop_token) {
                for (const auto& entry : batch) {
                    if (won->covers_file(entry.fd.get())) continue;
                    if (const int err = entry.batched ? wait_or_flush(entry.fd.get(), *entry.batched)
                                                      : fs::flush(entry.fd.get()))
                        return Outcome{err, entry.path};
                }
                return Outcome{};
            });
        }
        held_.clear();
    }
    void collect() {
        if (auto done = runner_.next()) fail(done->err, done->path);
    }
    const std::size_t budget_;
    // Entries held before they are handed to the threads.
    const std::size_t most_held_;
    const std::size_t batch_size_;
    TaskRunner<Outcome> runner_;
    RaceFds race_fds_;
    std::shared_ptr<Won> won_ = std::make_shared<Won>();
    const std::chrono::steady_clock::time_point started_;
    const RaceStart start_;
    // Entries handed to the threads.
    std::size_t sent_ = 0;
    std::optional<WholeFlushRace> race_;
    std::vector<Entry> held_;
    std::optional<Failure> failed_;
};

// A descriptor from `open` (one call that opens one); when the process or
// the system has none left, what `flusher` holds is flushed and closed and
// the call made once more. Invalid, with errno set, on failure.
template <class Open>
fs::Fd open_with_room(Flusher& flusher, const Open& open) {
    fs::Fd fd(open());
    if (fd.valid() || (errno != EMFILE && errno != ENFILE)) return fd;
    flusher.drain();
    return fs::Fd(open());
}

// Every regular file and folder of the tree at `path`, handed to `flusher`
// (in no order among them: the record needs them all on disk), `batched`
// as Flusher::add takes it. A folder its owner may not read cannot be
// opened to be flushed; its file system goes to `flush_whole` instead.
template <class FlushWhole>
void flush_tree(const stdfs::path& path, Flusher& flusher, std::optional<dev_t> batched,
                const FlushWhole& flush_whole) {
    const stdfs::path parent = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
    const fs::Fd dir = open_with_room(flusher,
                                      [&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (!dir.valid()) return flusher.fail(errno == ENOENT ? 0 : errno, path);
    const auto walk = [&] {
        return fs::walk_to_flush(dir.get(), path.filename().c_str(), path,
                                 [&](fs::Fd fd, int at, const stdfs::path& shown) {
                                     if (fd.valid())
                                         flusher.add(std::move(fd), shown, true, batched);
                                     else
                                         flush_whole(at, shown.parent_path());
                                     return 0;
                                 });
    };
    int err = walk();
    // Out of descriptors (another part of the program holding many): what
    // is held is flushed and closed, and the tree walked again (what it
    // flushes twice costs little, and such a walk is rare).
    if (err == EMFILE || err == ENFILE) {
        flusher.drain();
        err = walk();
    }
    flusher.fail(err, path);
}

// The space a file takes, as the figures of unwritten data count it (whole
// blocks; ext4 counts the blocks it reserved for data not yet placed).
std::uint64_t space_of(const struct stat& st) {
    return std::max(static_cast<std::uint64_t>(st.st_blocks) * 512, static_cast<std::uint64_t>(st.st_size));
}

// What the tree at `at`/`name` holds for a flush, added to `size`; no link
// is followed. What cannot be read counts as nothing; a tree past the
// walk's bounds, which no flush of it gets through, counts as far as the
// walk went.
void add_tree_size(int at, const char* name, TreeSize& size) {
    struct stat st {};
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    size.add(st);
    if (!S_ISDIR(st.st_mode)) return;
    const fs::Fd folder(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return;
    struct Sizer : fs::TreeVisitor {
        TreeSize& size;
        explicit Sizer(TreeSize& size) : size(size) {}
        int entry(const fs::TreeEntry& entry, fs::Fd& below) override {
            if (entry.type != DT_REG && entry.type != DT_DIR) return 0;
            struct stat st {};
            if (::fstatat(entry.folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
            size.add(st);
            if (S_ISDIR(st.st_mode))
                below = fs::Fd(
                    ::openat(entry.folder, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            return 0;
        }
    } sizer(size);
    fs::walk_tree(folder.get(), sizer);
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    const auto from = text.find_first_not_of(" \t");
    if (from == std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + from, text.data() + text.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// The sum of `fields` of the meminfo file at `path`, in bytes; none when any
// is missing.
std::optional<std::uint64_t> meminfo_bytes(const stdfs::path& path, std::initializer_list<std::string_view> fields) {
    const auto text = fs::read_file_quietly(path);
    if (!text) return std::nullopt;
    std::uint64_t total = 0;
    for (const std::string_view field : fields) {
        const auto at = text->find(field);
        if (at == std::string::npos) return std::nullopt;
        const auto kib = parse_number(std::string_view(*text).substr(at + field.size()));
        if (!kib) return std::nullopt;
        total += *kib << 10;
    }
    return total;
}

// The name the kernel gives the block device `dev` (as /proc/fs/ext4 and
// /sys/fs/ext4 name the file system on it), by the /sys under `root`;
// empty when it names none.
stdfs::path block_device_name(const stdfs::path& root, dev_t dev) {
    const std::string numbers = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    std::error_code ec;
    const stdfs::path name = stdfs::read_symlink(root / "sys/dev/block" / numbers, ec).filename();
    return ec ? stdfs::path() : name;
}

// What the ext4 file systems mounted here (by the mountinfo under `root`)
// and not among `touched` say they hold unwritten: the blocks each counts as
// written and not yet given a place on disk, in its own block size (read at
// its mount point, proved to be that file system). ext4 counts nothing it
// writes over allocated blocks, into preallocated ones, or has handed to
// writeback; that data stays unplaced, which only ever sends a flush down
// the per-entry road. Other file systems keep no such count: xfs none that
// can be read without debugfs; btrfs only its space reservations
// (`allocation/data/bytes_may_use`), which are what writes reserve, not
// data waiting to be written, and could only ever count too much here.
std::uint64_t counted_elsewhere(const stdfs::path& root, const std::vector<Touched>& touched) {
    const auto text = fs::read_file_quietly(root / "proc/self/mountinfo");
    if (!text) return 0;
    std::vector<dev_t> seen;
    for (const auto& t : touched) seen.push_back(t.dev);
    std::uint64_t total = 0;
    for (const auto& mount : fs::parse_mountinfo(*text)) {
        if (mount.type != "ext4" && mount.type != "ext3" && mount.type != "ext2") continue;
        const dev_t dev = mount.dev;
        if (std::find(seen.begin(), seen.end(), dev) != seen.end()) continue;
        seen.push_back(dev);
        const stdfs::path name = block_device_name(root, dev);
        if (name.empty()) continue;
        const auto blocks_text = fs::read_file_quietly(root / "sys/fs/ext4" / name / "delayed_allocation_blocks");
        const auto blocks = blocks_text ? parse_number(*blocks_text) : std::nullopt;
        if (!blocks || *blocks == 0) continue;
        const stdfs::path mount_point = root / mount.point.relative_path();
        struct stat st {};
        struct statfs sf {};
        if (::stat(mount_point.c_str(), &st) != 0 || st.st_dev != dev || ::statfs(mount_point.c_str(), &sf) != 0)
            continue;
        total += *blocks * static_cast<std::uint64_t>(sf.f_bsize);
    }
    return total;
}

// A file system the set touched: a path on it (or a descriptor, for one
// that holds a written file) to flush it whole by.
struct Concerned {
    fs::Fd fd;
    stdfs::path path;
    bool write_back = true;
    // Its type, by statfs; 0 when unknown.
    std::int64_t type = 0;
    // As `one_commit_carries_all` says of it.
    bool one_commit = false;
};
using ConcernedMap = std::map<dev_t, Concerned>;

// `one_commit_carries_all` of the device `dev`, asked once in a run: it
// reads the mount table and the file system's options, and a run flushes
// the same few file systems again and again.
bool one_commit_on(dev_t dev) {
    static std::mutex guard;
    static std::map<dev_t, bool> known;
    const std::lock_guard held(guard);
    const auto [at, fresh] = known.try_emplace(dev, false);
    if (fresh) at->second = one_commit_carries_all(dev);
    return at->second;
}

void note_concerned(ConcernedMap& concerned, const struct stat& st, int fd, const stdfs::path& path) {
    if (concerned.contains(st.st_dev)) return;
    struct statfs sf {};
    const bool known = fd >= 0 ? ::fstatfs(fd, &sf) == 0 : ::statfs(path.c_str(), &sf) == 0;
    Concerned entry;
    entry.path = path;
    if (fd >= 0) entry.fd = fs::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    // Memory only: nothing there is ever waited for.
    entry.write_back = !known || (sf.f_type != TMPFS_MAGIC && sf.f_type != RAMFS_MAGIC);
    if (known) entry.type = static_cast<std::int64_t>(sf.f_type);
    // Only the types it may say yes to are asked (it reads the mount table).
    entry.one_commit = (entry.type == EXT4_SUPER_MAGIC || entry.type == XFS_SUPER_MAGIC) && one_commit_on(st.st_dev);
    concerned.emplace(st.st_dev, std::move(entry));
}

// Flushes the file system of `entry` whole: through its descriptor, or the
// folder at its path (a folder reached through a link is the folder whose
// entries changed). One gone meanwhile has nothing to flush.
int sync_file_system(const Concerned& entry, stdfs::path& shown) noexcept {
    shown = entry.path;
    int fd = entry.fd.get();
    fs::Fd opened;
    if (fd < 0) {
        opened = fs::Fd(::open(entry.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!opened.valid()) return errno == ENOENT ? 0 : errno;
        fd = opened.get();
    }
    return fs::flush_file_system(fd);
}

// Folders tried at most for the batch road's last change on one file system.
constexpr std::size_t kCommitPlaces = 4;

// The batch road's one flush on the file system `dev` of type `type`, once
// every file's data there was written and waited for: a file is made
// without a name in the folder `place` (freed when closed, never seen), a
// change in the journal's newest transaction, and the flush that commits it
// commits every change before it and flushes the disk's cache behind every
// write waited for (with no change pending a commit flushes nothing). On ext4
// that flush is the folder's, which commits the journal whole (a file's may
// take a fast commit of that file alone); on xfs the new file's, which
// forces the log up to its own change. None when the file cannot be made
// there (no right to write, no room, a folder gone or moved to another file
// system): the caller flushes the file system whole instead.
std::optional<Failure> commit_after_writes(const std::string& place, dev_t dev, std::int64_t type) {
    const fs::Fd folder(::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0 || st.st_dev != dev) return std::nullopt;
    const fs::Fd made(::openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_EXCL | O_CLOEXEC, 0600));
    if (!made.valid()) return std::nullopt;
    return Failure{place, fs::flush(type == EXT4_SUPER_MAGIC ? folder.get() : made.get())};
}

// Whether a successful `syncfs` of a file system of type `type` means its
// data is on the disk: a local file system on a block device. A FUSE file
// system asks its server to flush only where it supports that (an fsync
// always does), a network one may not ask at all.
bool syncfs_reaches_the_disk(std::int64_t type) {
    switch (type) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC: return true;
        default: return false;
    }
}

// The descriptors a race flushes the file systems of `concerned` that go
// the per-entry road (`roads`) through:
// the reader the set opened when it kept its first file there, else the
// folder at its path opened now (a tree or folder only). None (no race)
// where a file system is not one whose `syncfs` reaches the disk, or one
// cannot be opened or is no longer on the file system it stood for.
std::vector<fs::Fd> race_descriptors(const ConcernedMap& concerned,
                                     const std::vector<std::pair<dev_t, fs::Fd>>& readers,
                                     const std::map<dev_t, Road>& roads) {
    std::vector<fs::Fd> fds;
    for (const auto& [key, entry] : concerned) {
        const dev_t dev = key;
        const auto road = roads.find(dev);
        if (!entry.write_back || road == roads.end() || road->second != Road::each_entry) continue;
        if (!syncfs_reaches_the_disk(entry.type)) return {};
        const auto reader = std::find_if(readers.begin(), readers.end(), [&](const auto& r) { return r.first == dev; });
        // A written file without its reader is not opened again by a name.
        if (reader == readers.end() && entry.fd.valid()) return {};
        fs::Fd fd(reader != readers.end()
                      ? ::fcntl(reader->second.get(), F_DUPFD_CLOEXEC, 0)
                      : ::open(entry.path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_dev != dev) return {};
        fds.push_back(std::move(fd));
    }
    return fds;
}

// What a road would cost, in microseconds, for a set of `entries` that
// wrote `ours` bytes beside `unplaced` bytes that nobody placed: both roads
// write its data at the disk's pace and end with a journal commit (left
// out: the same on both); the per-entry road adds a cost per entry, the
// whole one the unplaced data. In 128-bit arithmetic: a figure beyond any
// disk's (a /proc that says anything) still compares.
unsigned __int128 expected_cost(Road road, std::uint64_t ours, std::uint64_t unplaced, std::uint64_t entries) {
    const auto at_pace = [](unsigned __int128 bytes) { return bytes * 1'000'000 / kDiskBytesPerSecond; };
    if (road == Road::whole_file_system) return at_pace(static_cast<unsigned __int128>(ours) + unplaced);
    const std::uint64_t each = road == Road::batch ? kBatchEntryCostMicroseconds : kEntryCostMicroseconds;
    return at_pace(ours) + static_cast<unsigned __int128>(entries) * each;
}

std::vector<Touched> touched_by(const ConcernedMap& concerned) {
    std::vector<Touched> touched;
    touched.reserve(concerned.size());
    for (const auto& [dev, entry] : concerned) touched.push_back({dev, entry.write_back});
    return touched;
}

// The road `facts` call for (the set's own data and entries in them), the
// set's `trees` counted in when they could change the answer; `raced` is
// set when a whole flush is raced against the per-entry road (taken for
// data no count places, which may lie elsewhere), to when it starts.
Road road_with_trees(FlushFacts facts, const Trees& trees, std::optional<RaceStart>& raced) {
    Road road = road_for(facts);
    // The trees count only when they could change the answer (more entries
    // and more of the data ours only ever favour the whole flush): adding
    // them up costs a walk.
    const bool by_entry = road == Road::each_entry || road == Road::batch;
    if (by_entry && facts.unwritten && facts.syncfs_reports_errors && !trees.empty()) {
        TreeSize size;
        for (const auto& [tree, measured] : trees)
            if (measured)
                size += *measured;
            else
                add_tree_size(AT_FDCWD, tree.c_str(), size);
        facts.ours += size.space;
        facts.entries += size.entries;
        road = road_for(facts);
    }
    if (road == Road::each_entry && facts.syncfs_reports_commit_errors) {
        const std::uint64_t placed = facts.ours + facts.elsewhere;
        const std::uint64_t unwritten = facts.unwritten.value_or(0);
        const std::uint64_t unplaced = unwritten > placed ? unwritten - placed : 0;
        // No race behind a writer of gigabytes: it is never waited for.
        if (unplaced < kUnplacedNeverWaitedFor) raced = race_start(unplaced);
    }
    return road;
}

// What a set holds on one file system.
struct Load {
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    Trees trees;
    // Its files' space and its measured trees': what waits to be written
    // there.
    std::uint64_t placed() const {
        std::uint64_t space = bytes;
        for (const auto& [tree, measured] : trees)
            if (measured) space += measured->space;
        return space;
    }
};

// The road for each file system of `concerned` that writes back, chosen
// for what the set holds there (`loads`): a few files in the home beside
// a large tree on another disk are flushed each, and that disk whole, when
// each road is the cheaper there. What the set holds on the others counts
// as data placed elsewhere, where the facts count any (no file system
// touched keeps its data where its device number cannot tell). `raced` as
// for road_with_trees, for the file systems flushed entry by entry: the data
// no count places is the same for each.
std::map<dev_t, Road> choose_roads(const ConcernedMap& concerned, const std::map<dev_t, Load>& loads,
                                   std::optional<RaceStart>& raced) {
    std::map<dev_t, Road> roads;
    const FlushFacts shared = read_flush_facts(touched_by(concerned));
    const bool placed_elsewhere = std::none_of(
        concerned.begin(), concerned.end(), [](const auto& c) { return c.second.write_back && major(c.first) == 0; });
    // Only what waits to be written counts as placed: a tmpfs's pages are
    // in no count of unwritten data.
    std::uint64_t all = 0;
    for (const auto& [dev, load] : loads)
        if (const auto at = concerned.find(dev); at != concerned.end() && at->second.write_back) all += load.placed();
    const Load none;
    for (const auto& [dev, entry] : concerned) {
        if (!entry.write_back || roads.contains(dev)) continue;
        const auto load = loads.find(dev);
        const Load& here = load == loads.end() ? none : load->second;
        FlushFacts facts = shared;
        facts.one_commit = entry.one_commit;
        facts.ours = here.bytes;
        facts.entries = here.entries;
        if (placed_elsewhere) facts.elsewhere += all - here.placed();
        std::optional<RaceStart> race;
        roads[dev] = road_with_trees(std::move(facts), here.trees, race);
        if (race && !raced) raced = race;
    }
    return roads;
}

}  // namespace

void TreeSize::add(const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
    space += space_of(st);
    ++entries;
}

TreeSize& TreeSize::operator+=(const TreeSize& other) {
    space += other.space;
    entries += other.entries;
    return *this;
}

Road road_for(const FlushFacts& facts) {
    if (!facts.write_back) return Road::nothing;
    const Road by_entry = facts.one_commit ? Road::batch : Road::each_entry;
    // An older kernel's syncfs returns success whatever failed to be written.
    if (!facts.syncfs_reports_errors || !facts.unwritten) return by_entry;
    // What nobody placed may be on the file systems concerned: a whole flush
    // would wait for it.
    const std::uint64_t placed = facts.ours + facts.elsewhere;
    const std::uint64_t unplaced = *facts.unwritten > placed ? *facts.unwritten - placed : 0;
    if (unplaced >= kUnplacedNeverWaitedFor) return by_entry;
    return expected_cost(Road::whole_file_system, facts.ours, unplaced, facts.entries) <=
                   expected_cost(by_entry, facts.ours, unplaced, facts.entries)
               ? Road::whole_file_system
               : by_entry;
}

namespace {

bool release_at_least(std::string_view release, std::uint64_t want_major, std::uint64_t want_minor) {
    const auto major = parse_number(release);
    const auto dot = release.find('.');
    if (!major || dot == std::string_view::npos) return false;
    const auto minor = parse_number(release.substr(dot + 1));
    if (!minor) return false;
    return *major > want_major || (*major == want_major && *minor >= want_minor);
}

}  // namespace

bool syncfs_reports_errors(std::string_view release) { return release_at_least(release, 5, 8); }

bool syncfs_reports_commit_errors(std::string_view release) { return release_at_least(release, 5, 17); }

bool one_commit_carries_all(dev_t dev, const stdfs::path& root) {
    const auto release = fs::read_file_quietly(root / "proc/sys/kernel/osrelease");
    if (!release || !release_at_least(*release, 5, 10)) return false;
    const auto text = fs::read_file_quietly(root / "proc/self/mountinfo");
    if (!text) return false;
    // The last line for the device (the mount on top), and the file
    // system's options, its last field.
    std::optional<fs::Mount> mount;
    std::string_view options;
    for (std::string_view rest = *text; !rest.empty();) {
        const auto end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (auto parsed = fs::parse_mountinfo(line); parsed.size() == 1 && parsed.front().dev == dev) {
            mount = std::move(parsed.front());
            options = line.substr(line.rfind(' ') + 1);
        }
    }
    if (!mount) return false;
    // Whether one of the options `list` holds, split at `sep`, begins with `want`.
    const auto has = [](std::string_view list, char sep, std::string_view want) {
        for (std::size_t at = 0; at <= list.size();) {
            const auto end = std::min(list.find(sep, at), list.size());
            if (list.substr(at, end - at).starts_with(want)) return true;
            at = end + 1;
        }
        return false;
    };
    // A realtime device holds files whose data the log's flush does not
    // reach.
    if (mount->type == "xfs") return !has(options, ',', "rtdev=");
    if (mount->type != "ext4") return false;
    const stdfs::path name = block_device_name(root, dev);
    if (name.empty()) return false;
    // A journal inside the file system is named after its device; one
    // elsewhere, or none, is not.
    std::error_code ec;
    if (!stdfs::is_directory(root / "proc/fs/jbd2" / (name.string() + "-8"), ec)) return false;
    // Every option in force, defaults included, one a line.
    const auto in_force = fs::read_file_quietly(root / "proc/fs/ext4" / name / "options");
    return in_force && (has(*in_force, '\n', "data=ordered") || has(*in_force, '\n', "data=writeback"));
}

FlushFacts read_flush_facts(const std::vector<Touched>& touched, const stdfs::path& root) {
    FlushFacts facts;
    facts.write_back = std::any_of(touched.begin(), touched.end(), [](const Touched& t) { return t.write_back; });
    if (!facts.write_back) return facts;
    const auto release = fs::read_file_quietly(root / "proc/sys/kernel/osrelease");
    facts.syncfs_reports_errors = release && syncfs_reports_errors(*release);
    facts.syncfs_reports_commit_errors = release && syncfs_reports_commit_errors(*release);
    if (!facts.syncfs_reports_errors) return facts;
    // Dirty counts what waits to be written, Writeback what is on its way:
    // a whole flush waits for both.
    facts.unwritten = meminfo_bytes(root / "proc/meminfo", {"\nDirty:", "\nWriteback:"});
    // A file system whose device number names no block device (an overlay,
    // btrfs, a network or FUSE file system) keeps its data wherever it may,
    // perhaps on an ext4 counted here: nothing is counted elsewhere then.
    const bool placed = std::none_of(touched.begin(), touched.end(),
                                     [](const Touched& t) { return t.write_back && major(t.dev) == 0; });
    if (facts.unwritten && placed) facts.elsewhere = counted_elsewhere(root, touched);
    return facts;
}

namespace {

std::mutex race_mutex;
// The child of the race started last, while it may still run, and whether
// its race is gone (it is then reaped here, else by its race alone).
pid_t race_child = -1;
bool race_orphaned = false;

// Whether no earlier race's child runs any more.
bool earlier_race_ended() {
    if (race_child <= 0) return true;
    if (!race_orphaned) return false;
    int status = 0;
    if (::waitpid(race_child, &status, WNOHANG) == 0) return false;
    race_child = -1;
    return true;
}

// The child: every descriptor but `keep` (ascending) closed first, so that
// nothing of the program's (its output, which a caller reads to its end;
// its lock) lives on in it; then each file system flushed whole. Only calls
// that are safe after fork in a threaded process.
[[noreturn]] void flush_whole_in_child(const std::vector<int>& keep, bool waits) noexcept {
    // Not closed, they would outlive the run: no win then.
    unsigned from = 0;
    for (const int fd : keep) {
        if (static_cast<unsigned>(fd) > from && ::close_range(from, static_cast<unsigned>(fd) - 1, 0) != 0) ::_exit(2);
        from = static_cast<unsigned>(fd) + 1;
    }
    if (::close_range(from, ~0U, 0) != 0 || ::chdir("/") != 0) ::_exit(2);
    // The tests look at the child as it runs.
    if (waits) ::pause();
    int status = 0;
    for (const int fd : keep)
        if (fs::flush_file_system(fd) != 0) status = 1;
    ::_exit(status);
}

}  // namespace

WholeFlushRace::WholeFlushRace(std::vector<fs::Fd> fds) {
    if (fds.empty()) return;
    std::vector<int> keep;
    std::vector<dev_t> devices;
    for (const auto& fd : fds) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return;
        keep.push_back(fd.get());
        devices.push_back(st.st_dev);
    }
    std::sort(keep.begin(), keep.end());
    const bool waits = test_switch("flush-race-child-waits");
    std::lock_guard lock(race_mutex);
    if (!earlier_race_ended()) return;
    // Forked with every signal held, and keeps them held: a handler of the
    // program's (one that removes its temporary folders) never runs in it.
    sigset_t all;
    sigset_t before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::fork();
    if (pid == 0) flush_whole_in_child(keep, waits);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid <= 0) return;
    pid_ = race_child = pid;
    race_orphaned = false;
    devices_ = std::move(devices);
}

bool WholeFlushRace::won() {
    if (won_ || pid_ <= 0) return won_;
    std::lock_guard lock(race_mutex);
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == 0) return false;
    // Ended, or reaped by no one we can ask (SIGCHLD ignored): only a
    // child seen to end with every flush done wins.
    won_ = ended == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    race_child = -1;
    pid_ = -1;
    return won_;
}

// A child still running is not waited for: it ends on its own, and the
// next race reaps it.
WholeFlushRace::~WholeFlushRace() {
    if (won() || pid_ <= 0) return;
    std::lock_guard lock(race_mutex);
    race_orphaned = true;
}

void raise_descriptor_limit() noexcept {
    // Not so far that a child closing every possible descriptor would crawl.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    rlimit raised = lim;
    raised.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 1 << 16));
    ::setrlimit(RLIMIT_NOFILE, &raised);
}

void Set::written(fs::Fd fd, const stdfs::path& path) noexcept {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return keep(std::move(fd), path, std::nullopt, 0);
    keep(std::move(fd), path, st.st_dev, space_of(st));
}

void Set::written(fs::Fd fd, const stdfs::path& path, dev_t dev, std::uint64_t size) noexcept {
    // In whole blocks of the usual size, as space_of would find them.
    keep(std::move(fd), path, dev, (size + 4095) / 4096 * 4096);
}

void Set::keep(fs::Fd fd, const stdfs::path& path, std::optional<dev_t> dev, std::uint64_t space) noexcept {
    std::lock_guard lock(mutex_);
    try {
        // Everything that may throw comes before the descriptor moves. The
        // list grows by doubling: room for just one more would move it whole
        // for every file.
        File file{fs::Fd(), path, dev.value_or(0), space, moves_.size()};
        if (files_.size() == files_.capacity()) files_.reserve(std::max<std::size_t>(64, files_.capacity() * 2));
        file.fd = std::move(fd);
        files_.push_back(std::move(file));
    } catch (const std::exception&) {
        // No room to keep it: flushed now instead.
        if (const int err = fs::flush(fd.get()); err != 0 && !failed_) failed_ = Failure{path, err};
        return;
    }
    if (dev && std::none_of(readers_.begin(), readers_.end(), [&](const auto& r) { return r.first == *dev; })) {
        // Opened again for reading: a new open, holding no lock and no write.
        // Without it (no memory, no room) that file system is never raced.
        try {
            const std::string self = "/proc/self/fd/" + std::to_string(files_.back().fd.get());
            fs::Fd reader(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (reader.valid()) readers_.emplace_back(*dev, std::move(reader));
        } catch (const std::exception&) {
        }
    }
    if (files_.size() < kept_files_limit()) return;
    try {
        if (auto failed = flush_locked(); failed && !failed_) failed_ = std::move(failed);
    } catch (const std::exception&) {
        if (!failed_) failed_ = Failure{path, ENOMEM};
    }
}

void Set::folder(const stdfs::path& path) {
    std::lock_guard lock(mutex_);
    folders_.insert(folder_or_current(path).string());
}

void Set::tree(const stdfs::path& path) {
    std::lock_guard lock(mutex_);
    trees_.try_emplace(path.string());
}

void Set::measured(const stdfs::path& path, TreeSize size) {
    std::lock_guard lock(mutex_);
    if (const auto tree = trees_.find(path.string()); tree != trees_.end()) tree->second = size;
}

void Set::moved(const stdfs::path& from, const stdfs::path& to) {
    std::lock_guard lock(mutex_);
    rebase_all(trees_, from, to);
    rebase_all(folders_, from, to);
    // Files are held open: they follow their inode wherever it goes, and
    // only the name messages give them changes, found when one is needed.
    if (!files_.empty()) moves_.emplace_back(from, to);
    if (failed_)
        if (auto now = rebased(failed_->path.string(), from, to)) failed_->path = std::move(*now);
    std::erase_if(shown_, [&](const auto& shown) { return fs::lies_inside(shown.first, from); });
}

stdfs::path Set::named_now_locked(const File& file) const {
    stdfs::path path = file.path;
    for (std::size_t i = file.moves; i < moves_.size(); ++i)
        if (auto now = rebased(path.string(), moves_[i].first, moves_[i].second)) path = std::move(*now);
    return path;
}

void Set::shown_as(const stdfs::path& through, const stdfs::path& as) {
    std::lock_guard lock(mutex_);
    shown_.emplace_back(through, as);
}

Failure Set::shown_locked(Failure failure) const {
    // The newest first: a descriptor's number is taken again once closed.
    for (auto it = shown_.rbegin(); it != shown_.rend(); ++it)
        if (auto as = rebased(failure.path.string(), it->first, it->second)) {
            failure.path = std::move(*as);
            break;
        }
    return failure;
}

bool Set::empty() const {
    std::lock_guard lock(mutex_);
    return files_.empty() && folders_.empty() && trees_.empty() && !failed_;
}

void Set::take(Set& other) {
    if (&other == this) return;
    std::scoped_lock lock(mutex_, other.mutex_);
    files_.reserve(files_.size() + other.files_.size());
    for (auto& file : other.files_) {
        file.path = other.named_now_locked(file);
        file.moves = moves_.size();
        files_.push_back(std::move(file));
    }
    folders_.merge(other.folders_);
    trees_.merge(other.trees_);
    for (auto& theirs : other.readers_)
        if (std::none_of(readers_.begin(), readers_.end(), [&](const auto& r) { return r.first == theirs.first; }))
            readers_.push_back(std::move(theirs));
    if (!failed_) failed_ = std::move(other.failed_);
    shown_.insert(shown_.end(), other.shown_.begin(), other.shown_.end());
    other.shown_.clear();
    other.files_.clear();
    other.moves_.clear();
    other.folders_.clear();
    other.trees_.clear();
    other.readers_.clear();
    other.failed_.reset();
}

void Set::failed(Failure failure) noexcept {
    std::lock_guard lock(mutex_);
    if (!failed_) failed_ = std::move(failure);
}

std::optional<Failure> Set::flush() {
    std::lock_guard lock(mutex_);
    auto failed = std::exchange(failed_, std::nullopt);
    auto now = flush_locked();
    if (!failed) failed = std::move(now);
    if (failed) failed = shown_locked(std::move(*failed));
    return failed;
}

struct Set::Plan {
    ConcernedMap concerned;
    // Where each tree and folder lies.
    std::unordered_map<std::string, dev_t> dev_of;
    std::optional<Road> forced;
    std::map<dev_t, Road> roads;
    std::optional<RaceStart> raced;
    bool any_by_entry = false;
    bool any_batch = false;
    // The file systems to flush whole.
    ConcernedMap whole;

    // Whether an entry on `dev` is handed to the flushing threads: on the
    // per-entry road and the batch road. What lies where no file system was
    // found (gone meanwhile, or not asked) is flushed whenever either runs.
    bool by_entry(std::optional<dev_t> dev) const {
        const auto at = dev ? roads.find(*dev) : roads.end();
        return at == roads.end() ? any_by_entry || any_batch
                                 : at->second == Road::each_entry || at->second == Road::batch;
    }
    // Whether it is on the batch road (its data waited for, not flushed):
    // the device whose commit carries it, if so.
    std::optional<dev_t> batched(std::optional<dev_t> dev) const {
        const auto at = dev ? roads.find(*dev) : roads.end();
        if (at == roads.end() || at->second != Road::batch) return std::nullopt;
        return dev;
    }
    std::optional<dev_t> dev_at(const std::string& path) const {
        const auto at = dev_of.find(path);
        return at == dev_of.end() ? std::nullopt : std::optional(at->second);
    }
};

Set::Plan Set::plan_locked() {
    Plan plan;
    auto& concerned = plan.concerned;
    // The file systems concerned, found without opening anything.
    struct stat st {};
    for (const auto& file : files_) {
        // Its file system was noted when it was written; asked again only
        // for the first file of each.
        if (concerned.contains(file.dev)) continue;
        if (::fstat(file.fd.get(), &st) == 0) note_concerned(concerned, st, file.fd.get(), named_now_locked(file));
    }
    const auto note = [&](const std::string& path) {
        if (::stat(path.c_str(), &st) != 0) return;
        note_concerned(concerned, st, -1, path);
        plan.dev_of.emplace(path, st.st_dev);
    };
    for (const auto& [tree, measured] : trees_) note(tree);
    for (const auto& folder : folders_) note(folder);

    std::optional<Road>& road = plan.forced;
    road = road_;
    if (test_switch("flush-each-entry") || test_switch("flush-raced")) road = Road::each_entry;
    if (test_switch("flush-whole-file-system")) road = Road::whole_file_system;
    if (test_switch("flush-batch")) road = Road::batch;
    if (test_switch("flush-raced")) plan.raced = RaceStart{};
    // A road forced (the tests') flushes everything it holds, a file
    // system that keeps its data in memory only included; chosen, no road
    // has anything to flush there.
    if (road) {
        for (const auto& [dev, entry] : concerned) plan.roads[dev] = *road;
    } else {
        std::map<dev_t, Load> loads;
        for (const auto& file : files_) {
            auto& load = loads[file.dev];
            load.bytes += file.space;
            ++load.entries;
        }
        for (const auto& folder : folders_)
            if (const auto at = plan.dev_of.find(folder); at != plan.dev_of.end()) ++loads[at->second].entries;
        for (const auto& [tree, measured] : trees_)
            if (const auto at = plan.dev_of.find(tree); at != plan.dev_of.end())
                loads[at->second].trees.emplace(tree, measured);
        plan.roads = choose_roads(concerned, loads, plan.raced);
        for (const auto& [dev, entry] : concerned)
            if (!entry.write_back) plan.roads[dev] = Road::nothing;
    }
    const auto any = [&](Road on) {
        return std::any_of(plan.roads.begin(), plan.roads.end(), [&](const auto& r) { return r.second == on; });
    };
    plan.any_by_entry = road ? *road == Road::each_entry : any(Road::each_entry);
    plan.any_batch = road ? *road == Road::batch : any(Road::batch);
    return plan;
}

std::optional<Failure> Set::flush_entries_locked(Plan& plan) {
    std::optional<Failure> failed;
    Flusher::RaceFds race_fds;
    if (plan.raced) race_fds = [&] { return race_descriptors(plan.concerned, readers_, plan.roads); };
    // What is skipped is closed first: the flusher's room counts only
    // the descriptors handed to it, which it closes as it goes.
    std::size_t handed = 0;
    for (auto& file : files_)
        if (!plan.by_entry(plan.concerned.contains(file.dev) ? std::optional(file.dev) : std::nullopt))
            file.fd = fs::Fd();
        else
            ++handed;
    Flusher flusher(handed, std::move(race_fds), plan.raced.value_or(RaceStart{}));
    for (auto& file : files_)
        if (file.fd.valid()) flusher.add(std::move(file.fd), file.path, true, plan.batched(file.dev));
    // A folder its owner may not read cannot be opened to be flushed: its
    // file system is flushed whole instead.
    const auto flush_whole = [&](int at, const stdfs::path& shown) {
        struct stat st {};
        if (::fstat(at, &st) == 0 && !plan.whole.contains(st.st_dev))
            plan.whole.emplace(st.st_dev, Concerned{fs::Fd(::fcntl(at, F_DUPFD_CLOEXEC, 0)), shown, true});
    };
    for (const auto& [tree, measured] : trees_)
        if (plan.by_entry(plan.dev_at(tree))) flush_tree(tree, flusher, plan.batched(plan.dev_at(tree)), flush_whole);
    for (const auto& folder : folders_) {
        // A folder's entries are metadata: on the batch road its one commit
        // carries them.
        if (!plan.by_entry(plan.dev_at(folder)) || plan.batched(plan.dev_at(folder))) continue;
        fs::Fd fd = open_with_room(flusher, [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        if (fd.valid()) {
            flusher.add(std::move(fd), folder, false);
        } else if (errno == EACCES) {
            const fs::Fd parent = open_with_room(
                flusher, [&] { return ::open(stdfs::path(folder).parent_path().c_str(), O_RDONLY | O_CLOEXEC); });
            if (parent.valid())
                flush_whole(parent.get(), folder);
            else if (errno != ENOENT && !failed)
                failed = Failure{folder, errno};
        } else if (errno != ENOENT && !failed) {
            failed = Failure{folder, errno};
        }
    }
    if (auto err = flusher.finish(); err && !failed) failed = std::move(err);
    // A file's failure names it where it lies now.
    if (failed)
        if (const auto file = std::find_if(files_.begin(), files_.end(),
                                           [&](const File& f) { return f.path == failed->path; });
            file != files_.end())
            failed->path = named_now_locked(*file);
    if (flusher.won()) std::erase_if(plan.whole, [&](const auto& c) { return flusher.covered(c.first); });
    return failed;
}

std::optional<Failure> Set::flush_locked() {
    Plan plan = plan_locked();
    std::optional<Failure> failed;
    if (plan.any_by_entry || plan.any_batch) failed = flush_entries_locked(plan);
    if (plan.any_batch)
        if (auto committed = commit_batches_locked(plan); committed && !failed) failed = std::move(committed);
    if (auto whole = flush_whole_locked(plan); whole && !failed) failed = std::move(whole);
    forget_locked();
    return failed;
}

std::optional<Failure> Set::commit_batches_locked(Plan& plan) {
    std::optional<Failure> failed;
    for (auto& [dev, entry] : plan.concerned) {
        if (!plan.batched(dev)) continue;
        // The folders and trees recorded there, then the folders that hold
        // the files written there (a set flushed before its files' renames
        // records no folder), as places to make the change in; a few tried
        // at most. Any folder of that file system serves: nothing is named
        // there, and what stands at such a path now is checked to be on it.
        std::vector<std::string> places;
        const auto consider = [&](std::string place) {
            if (places.size() < kCommitPlaces && std::find(places.begin(), places.end(), place) == places.end())
                places.push_back(std::move(place));
        };
        for (const auto& [path, on] : plan.dev_of)
            if (on == dev) consider(path);
        for (const auto& file : files_) {
            if (places.size() >= kCommitPlaces) break;
            if (file.dev == dev) consider(folder_or_current(named_now_locked(file).parent_path()).string());
        }
        std::optional<Failure> done;
        for (const auto& place : places)
            if ((done = commit_after_writes(place, dev, entry.type))) break;
        // Nowhere to make it (a folder the user may not write to, no room):
        // flushed whole, which is always enough.
        if (!done && !plan.whole.contains(dev)) plan.whole.emplace(dev, std::move(entry));
        if (done && done->err != 0 && !failed) failed = std::move(done);
    }
    return failed;
}

std::optional<Failure> Set::flush_whole_locked(Plan& plan) {
    for (auto& [dev, entry] : plan.concerned)
        if (const auto at = plan.roads.find(dev);
            at != plan.roads.end() && at->second == Road::whole_file_system && !plan.whole.contains(dev))
            plan.whole.emplace(dev, std::move(entry));
    ConcernedMap whole = std::move(plan.whole);
    // Memory only (a set may hold a tmpfs beside a disk): a whole flush
    // there has nothing to write.
    std::erase_if(whole, [](const auto& c) { return !c.second.write_back; });
    // A flush of the whole file system needs none of them open: closed
    // first, they leave room to open what it is flushed through.
    files_.clear();
    std::optional<Failure> failed;
    for (const auto& [dev, entry] : whole) {
        stdfs::path shown;
        if (const int err = sync_file_system(entry, shown); err != 0 && !failed) failed = Failure{shown, err};
    }
    return failed;
}

void Set::forget_locked() {
    files_.clear();
    moves_.clear();
    folders_.clear();
    trees_.clear();
    readers_.clear();
}

void Set::flush_or_throw() {
    if (const auto failed = flush()) throw_os_error(failed->err, "flushing " + failed->path.string());
}

void Set::clear() {
    std::lock_guard lock(mutex_);
    forget_locked();
    failed_.reset();
    shown_.clear();
}

fs::FileId move(const stdfs::path& from, const stdfs::path& to, Set& record, fs::Over over) {
    const fs::FileId landed = fs::move_entry(from, to, over);
    record.moved(from, to);
    record.folder(from.parent_path());
    record.folder(to.parent_path());
    return landed;
}

void make_folders(const stdfs::path& dir, Set& record, mode_t mode) {
    // The missing folders, outermost last.
    std::vector<stdfs::path> missing;
    for (stdfs::path at = dir; !at.empty() && !fs::exists_no_follow(at); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    // Outermost first, each with the mode asked for: the umask alone would
    // give a folder of the prefix write for the group under umask 002.
    for (auto at = missing.rbegin(); at != missing.rend(); ++at)
        if (::mkdir(at->c_str(), mode) != 0 && errno != EEXIST)
            throw_folder_error(errno, at->parent_path().string(), "creating " + dir.string());
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) throw_os_error(errno, "creating " + dir.string());
    if (!S_ISDIR(st.st_mode)) throw_os_error(ENOTDIR, "creating " + dir.string());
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
