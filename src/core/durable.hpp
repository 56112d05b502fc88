#pragma once
// What one operation wrote, made durable before a record names it. The
// descriptor each file was written through is kept, so the flush never
// opens it again; its writeback is left to the flush (started file by file
// as it is written, it cost more than it saved on either road). The flush
// takes one of three roads, chosen when it runs by what each would cost
// (`road_for`; the batch road stands for the per-entry one where one commit
// carries all, below):
//  - none, when every file system concerned keeps its data in memory only;
//  - the whole file system (`syncfs`), when waiting for what the machine
//    holds unwritten beyond this set's data (its files and trees) and what
//    other file systems say they hold costs less than flushing each entry:
//    one call then waits for its own data, that unplaced data, and for the
//    journal once;
//  - each entry (every file's writeback started, then an `fsync` of every
//    file and folder recorded, in batches from a few threads), when that
//    is the cheaper, the machine cannot say what it holds unwritten, or
//    the kernel's `syncfs` would not report a write error; raced, where
//    every file system concerned that does not keep its data in memory only
//    is a local one on a block device and the kernel's `syncfs` reports a
//    failed journal commit too, by a whole flush in a child process
//    (`WholeFlushRace`, from when `race_start` says): what nobody can place
//    may lie on another disk, and then that one call ends first.
// Either way others' data is waited for only where that costs less than the
// flushes it saves. Where one journal commit carries every change made
// before it (`one_commit_carries_all`: a journaled ext4, an xfs), the batch
// road takes the per-entry road's place in that weighing: every file's
// writeback is started, then waited for file by file, and one flush per
// file system commits them all (`Road::batch`), waiting for nobody else's
// data. It costs less per entry than an fsync each, but more than a whole
// flush of a quiet disk, which sends many files' blocks at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/fs.hpp"

namespace vorl_duvu::core::durable {

namespace stdfs = std::filesystem;

// A flush that failed: the path, and the errno.
struct Failure {
    stdfs::path path;
    int err = 0;
};

enum class Road {
    // Nothing to wait for: every file system concerned keeps its data in
    // memory only (tmpfs, ramfs), where a flush has nothing to write.
    nothing,
    whole_file_system,
    each_entry,
    // Each file's data written and waited for, then one flush of a change
    // made after all of them, whose journal commit carries every change
    // before it: only where `one_commit_carries_all` says so.
    batch,
};

// What the road is judged by: each road's expected cost. Both write the
// set's own data and end with a journal commit; the per-entry road adds
// a cost per entry flushed (its writeback started with every other's, then
// flushed from a few threads: 1,000 small files cost 0.31-0.39 s more than
// one whole flush of them on xfs and ext4, 10,000 on ext4 2.3 s more), the
// whole road the data nobody placed, at a disk's pace: a modest one's, as a
// whole flush waiting behind another writer's data costs more than the
// per-entry road when the guess is wrong the other way.
inline constexpr std::uint64_t kEntryCostMicroseconds = 300;
// The batch road's cost per entry over one whole flush of the same files:
// each file's writeback goes to the disk on its own, where a whole flush
// sends many files' blocks together (1,000 small files on a loop device
// with direct I/O: 0.04-0.06 s more on ext4 and xfs; 10,000: 0.23-0.25 s).
inline constexpr std::uint64_t kBatchEntryCostMicroseconds = 40;
inline constexpr std::uint64_t kDiskBytesPerSecond = 512ull << 20;
// Data nobody placed beyond which the whole flush is never taken, however
// many entries the set holds: that much is a writer of gigabytes, which may
// go on writing while the flush waits, so no pace bounds the wait.
inline constexpr std::uint64_t kUnplacedNeverWaitedFor = 1ull << 30;

// What the road is chosen from, read from the system by `read_flush_facts`
// (the tests state them).
struct FlushFacts {
    // Whether any file system concerned writes back to a device.
    bool write_back = true;
    // Whether `syncfs` reports write-back errors (Linux 5.8 on).
    bool syncfs_reports_errors = true;
    // Whether it also reports a failed commit of a file system's journal
    // (Linux 5.17 on; before, only data write-back errors): what a race
    // that ends the per-entry road early needs.
    bool syncfs_reports_commit_errors = true;
    // What the whole machine holds unwritten (dirty or being written), this
    // set's data included; none when the system cannot say. The kernel has
    // no such figure per file system: this is the one that sees every writer.
    std::optional<std::uint64_t> unwritten;
    // What of it the file systems the set did not touch say they hold, by
    // their own counts. What nobody can place may be on the file systems
    // concerned, and is taken to be.
    std::uint64_t elsewhere = 0;
    // This set's own data: the files it wrote and the trees handed to it,
    // as the space they take.
    std::uint64_t ours = 0;
    // The entries the per-entry road would flush: the files it wrote, the
    // folders, and the trees' files and folders.
    std::uint64_t entries = 0;
    // Whether the file system's journal commits, with a change made last,
    // every change made before it (`one_commit_carries_all`): then the
    // batch road stands in for the per-entry road, at its own cost.
    bool one_commit = false;
};

Road road_for(const FlushFacts& facts);

// Whether one journal commit of the file system of device `dev` (by the
// /proc and /sys under `root`) carries every change made before it, so
// that the batch road's one flush makes durable all it waited for: an ext4
// with its journal on its own device that journals metadata only (data
// ordered or written back: `data=journal` writes data through the journal,
// where waiting for a file's writeback means something else), whose
// folder's flush commits the journal whole whatever its features (a fast
// commit is taken for a file's flush only); an xfs without a realtime
// device, whose log is forced up to the last change of the file flushed,
// through every change made before it. Only on Linux 5.10 and later, the
// oldest kernel the road was proved on (its waits write back as a flush
// does, and a whole flush, its fallback, reports write errors there). What
// cannot be read (another
// file system, a mount the table does not show) is no.
bool one_commit_carries_all(dev_t dev, const stdfs::path& root = "/");

// When a whole flush starts racing the per-entry road, beside `unplaced`
// bytes unwritten that no count places: once that road has run `after`, or
// has been handed more than `at_once` entries, whichever comes first. Both
// grow with `unplaced` (a second per GiB, 3,500 entries a second), up to an
// hour's worth, and `race_start` never answers below either floor (a
// quarter of a second, 2,000 entries).
struct RaceStart {
    std::chrono::milliseconds after{0};
    std::size_t at_once = 0;
};
RaceStart race_start(std::uint64_t unplaced);

// Whether `syncfs` on the running kernel reports write-back errors, from its
// release (as `uname -r` prints it; unparsable: no).
bool syncfs_reports_errors(std::string_view release);
// Whether it also reports a failed journal commit (5.17 on), likewise.
bool syncfs_reports_commit_errors(std::string_view release);

// A file system a set touched, by its device number.
struct Touched {
    dev_t dev = 0;
    // Not held in memory only (tmpfs, ramfs).
    bool write_back = true;
};

// The facts (all but the set's own data) for a set that touched `touched`,
// read from the /proc and /sys under `root`: the kernel's release, the
// machine's Dirty and Writeback, and the count of every ext4 mounted here
// that the set did not touch (its delayed allocation: data written and
// not yet given a place on disk). What cannot be read is counted nowhere.
FlushFacts read_flush_facts(const std::vector<Touched>& touched, const stdfs::path& root = "/");

// A whole flush of some file systems, raced against the per-entry road
// from a child process. The per-entry road is taken when the machine holds
// data no count places: on the file systems concerned (a whole flush would
// wait for it) or elsewhere (one would not, and costs far less than a flush
// of every entry). Which it was, nothing here can tell; the child finds
// out, and when its `syncfs` of every one of them succeeds first, all this
// set wrote is on disk and the per-entry road stops. A child the flush did
// not wait for ends on its own (nothing of the program's is open in it but
// a reader on each file system it flushes, and no signal reaches it but
// SIGKILL and SIGSTOP); while it runs no other race starts. Only where a
// whole flush reaches the disk (a local file system on a block device; a
// FUSE or network one may answer without asking its server) and reports a
// failed journal commit (Linux 5.17 on).
class WholeFlushRace {
public:
    // Starts the child on the file systems of `fds` (one each, opened for
    // reading only; the child keeps them, and they close here); none starts
    // (and the race is never won) without any, when an earlier child still
    // runs, or when no process can be started (a process limit).
    explicit WholeFlushRace(std::vector<fs::Fd> fds);
    ~WholeFlushRace();
    WholeFlushRace(const WholeFlushRace&) = delete;
    WholeFlushRace& operator=(const WholeFlushRace&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t child() const { return pid_; }
    // Whether the child has ended with every flush done (never blocks).
    bool won();
    // The file systems it flushes: a win says nothing of any other.
    const std::vector<dev_t>& devices() const { return devices_; }

private:
    pid_t pid_ = -1;
    bool won_ = false;
    std::vector<dev_t> devices_;
};

// Raises the soft limit on descriptors towards the hard one, once at start,
// so that a set can keep many written files open for its flush.
void raise_descriptor_limit() noexcept;

// What a tree holds for a flush: the space its files and folders take,
// and how many there are.
struct TreeSize {
    std::uint64_t space = 0;
    std::uint64_t entries = 0;
    // Counts the entry whose status is `st` (a folder or a regular file;
    // nothing else has anything to flush).
    void add(const struct stat& st);
    TreeSize& operator+=(const TreeSize& other);
};

// How many written files a set keeps open before it flushes them early: as
// many as the descriptor limit leaves room for beside the rest of the
// program. Whatever else holds written files open on their way into a set
// holds no more than that.
std::size_t kept_files_limit();
// How many files or folders one holder keeps open at once: half what
// `kept_files_limit` allows (another holder may keep as many), at least
// one, at most `most`.
std::size_t files_at_once(std::size_t most);

// The trees a set holds, by path, each with its size where the caller
// measured it as it read every entry.
using Trees = std::unordered_map<std::string, std::optional<TreeSize>>;

class Set {
public:
    // With `road`, every flush takes it; else each flush chooses.
    explicit Set(std::optional<Road> road = std::nullopt) : road_(road) {}
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;

    // A regular file just written through `fd`, shown as `path` in
    // messages: the descriptor is kept for the flush (handed over: a copy
    // would cost two calls a file). Never throws
    // (a file that cannot be kept is flushed now; its failure shows at the
    // next flush).
    void written(fs::Fd fd, const stdfs::path& path) noexcept;
    // The same for a file known to be on `dev` and to hold `size` bytes.
    void written(fs::Fd fd, const stdfs::path& path, dev_t dev, std::uint64_t size) noexcept;
    // A folder whose entries changed (made, renamed, removed).
    void folder(const stdfs::path& path);
    // A tree another program wrote (an unpacked archive): the flush takes
    // every file and folder of it. No link is followed.
    void tree(const stdfs::path& path);
    // The size of the tree recorded at `path`, as the caller found it when
    // it read every entry (after the last change to it): the road is then
    // chosen without walking that tree again. Nothing for another path.
    void measured(const stdfs::path& path, TreeSize size);
    // What was recorded at or below `from` now lies below `to` (a rename).
    void moved(const stdfs::path& from, const stdfs::path& to);
    // What is recorded at or below `through`, a folder reached through its
    // descriptor ("/proc/self/fd/{n}/..."), is named in messages as lying
    // below `as`, the place it is made for, until it is moved there.
    void shown_as(const stdfs::path& through, const stdfs::path& as);

    bool empty() const;
    // A flush made elsewhere of what this set would have held (a file
    // flushed before its rename) failed: the next flush reports it.
    void failed(Failure failure) noexcept;
    // Takes over everything `other` recorded, to be flushed with what this
    // set holds in one flush; `other` is left empty.
    void take(Set& other);

    // Makes everything recorded durable and forgets it. What is no longer
    // there (a change undone meanwhile) has nothing to flush. The first
    // failure, or none.
    std::optional<Failure> flush();
    // `flush`, throwing Error (OS text, context "flushing {path}").
    void flush_or_throw();
    // Forgets everything recorded without flushing it.
    void clear();

private:
    struct File {
        fs::Fd fd;
        stdfs::path path;  // as written
        dev_t dev = 0;
        std::uint64_t space = 0;
        std::size_t moves = 0;  // the moves recorded before it was written
    };
    // `file`'s path through the moves recorded since it was written: only
    // a message needs it, so a move costs nothing per file held.
    stdfs::path named_now_locked(const File& file) const;
    std::optional<Failure> flush_locked();
    // The seams of a flush: which file systems the set concerns and the
    // road each takes (`plan_locked`); the per-entry road, which leaves
    // what it cannot open to a whole flush (`flush_entries_locked`); then
    // the batch road's commits (`commit_batches_locked`); then
    // the whole flushes (`flush_whole_locked`); then the set forgets what
    // it held (`forget_locked`).
    struct Plan;
    Plan plan_locked();
    std::optional<Failure> flush_entries_locked(Plan& plan);
    // The batch road's one flush per file system, once every entry's data
    // was waited for; where it cannot be made, the file system goes to the
    // whole flushes.
    std::optional<Failure> commit_batches_locked(Plan& plan);
    std::optional<Failure> flush_whole_locked(Plan& plan);
    void forget_locked();
    // `failure` with its path as messages name it (see shown_as).
    Failure shown_locked(Failure failure) const;
    // `written`, with what is known of the file (its device, none when it
    // could not be asked; the space it takes).
    void keep(fs::Fd fd, const stdfs::path& path, std::optional<dev_t> dev, std::uint64_t space) noexcept;

    std::optional<Road> road_;
    mutable std::mutex mutex_;
    std::vector<File> files_;
    std::unordered_set<std::string> folders_;
    Trees trees_;
    // A failure met while recording (a file flushed early), reported by the
    // next flush.
    std::optional<Failure> failed_;
    // Every move recorded since the files held were first kept (from, to).
    std::vector<std::pair<stdfs::path, stdfs::path>> moves_;
    // Paths reached through a descriptor, and the places they are shown as
    // (newest last).
    std::vector<std::pair<stdfs::path, stdfs::path>> shown_;
    // Per file system written to, a descriptor opened for reading when the
    // first file there was kept: a race flushes through it, so the file
    // system's write errors since then are reported to it, and the child
    // holds no file open for writing (which would keep it from being run).
    std::vector<std::pair<dev_t, fs::Fd>> readers_;
};

// Moves `from` to `to` as `fs::move_entry` does (with `over`), and records
// the move and both folders in `record`. What landed, as `move_entry` says.
// Throws Error as `move_entry`.
fs::FileId move(const stdfs::path& from, const stdfs::path& to, Set& record, fs::Over over = fs::Over::anything);

// Makes the folder `dir` and any missing folder above it, each with `mode`
// less the umask, recording the folder that holds each one made. A folder
// someone else made at a name meanwhile is no failure. Throws Error (OS
// text, context "creating {dir}").
void make_folders(const stdfs::path& dir, Set& record, mode_t mode = 0777);

// Makes the symbolic link `link` to the folder `target`, recording the
// folder that holds it. Throws Error (OS text, context
// "symlinking {link} -> {target}").
void symlink(const stdfs::path& target, const stdfs::path& link, Set& record);

// Removes `path` and all below it (a link itself, never followed), recording
// the folder that held it. Nothing there is no error. Throws Error (OS text,
// context "removing {path}").
void remove_tree(const stdfs::path& path, Set& record);

}  // namespace vorl_duvu::core::durable
