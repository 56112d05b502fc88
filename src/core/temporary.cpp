#include "core/temporary.hpp"

#include "core/error.hpp"
#include "core/file_systems.hpp"
#include "core/integrity.hpp"
#include "core/interrupted.hpp"
#include "core/process.hpp"
#include "core/user_secret.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

// The program's temporaries: made and locked by their writer, judged and
// swept once abandoned, and removed when a signal ends the program.

namespace vorl_duvu::core::fs {

namespace {

constexpr std::string_view kHead = "zuvu-zuzi-";
// statfs(2) f_type of FAT (msdos, vfat) and of the kernel's exFAT.
constexpr decltype(statfs::f_type) kFatMagic = 0x4d44;
constexpr decltype(statfs::f_type) kExfatMagic = 0x2011BAB0;
constexpr std::string_view kPart = ".part";

bool all_digits(std::string_view text) {
    return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool six_alnum(std::string_view text) {
    if (text.size() != 6) return false;
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// "{pid}-{rest}" where `rest` passes `tail_ok`: the pid.
template <typename TailOk>
std::optional<pid_t> pid_then(std::string_view text, TailOk tail_ok) {
    const auto dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
    const auto pid_text = text.substr(0, dash);
    if (!all_digits(pid_text) || pid_text.front() == '0' || !tail_ok(text.substr(dash + 1))) return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(pid_text)));
}

// The process id one of the program's temporary names carries, none for
// any other name: the one recogniser of those names.
std::optional<pid_t> program_temporary_pid(std::string_view name) {
    const bool hidden = name.starts_with('.');
    if (hidden) name.remove_prefix(1);
    if (!name.starts_with(kHead)) return std::nullopt;
    name.remove_prefix(kHead.size());
    if (hidden && name.starts_with("stage-")) return pid_then(name.substr(6), six_alnum);  // a staging folder
    if (hidden && name.starts_with("gone-"))                                               // a removal's private folder
        return pid_then(name.substr(5), [](std::string_view pick) {
            return !pick.empty() && pick.size() <= 20 && pick.find_first_not_of("0123456789") == std::string_view::npos;
        });
    if (!name.ends_with(kPart)) return std::nullopt;
    name.remove_suffix(kPart.size());
    if (hidden)  // beside its final name
        return pid_then(name, [](std::string_view counter) {
            if (counter.starts_with('m')) counter.remove_prefix(1);
            return all_digits(counter);
        });
    // An archive in the temporary folder.
    for (const std::string_view kind : {"clone-", "archive-"})
        if (name.starts_with(kind)) return pid_then(name.substr(kind.size()), six_alnum);
    return std::nullopt;
}

// This process's id, asked of the kernel once: every temporary's name
// carries it. A child a fork makes forgets it (its id is another) and asks
// again. Async-signal-safe where it is known; the handler asks the kernel
// otherwise.
std::atomic<pid_t> known_pid{0};

pid_t own_pid() noexcept {
    if (const pid_t pid = known_pid.load(std::memory_order_relaxed); pid != 0) return pid;
    return ::getpid();
}

pid_t remembered_pid() {
    if (const pid_t pid = known_pid.load(std::memory_order_relaxed); pid != 0) return pid;
    static std::once_flag forgotten_in_children;
    std::call_once(forgotten_in_children,
                   [] { ::pthread_atfork(nullptr, nullptr, [] { known_pid.store(0, std::memory_order_relaxed); }); });
    const pid_t pid = ::getpid();
    known_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

// When the system last started, in seconds since the epoch; 0 unknown.
long boot_time() {
    static const long at = [] {
        const auto stat = read_file_quietly("/proc/stat");
        if (!stat) return 0L;
        const auto pos = stat->find("\nbtime ");
        return pos == std::string::npos ? 0L : std::strtol(stat->c_str() + pos + 7, nullptr, 10);
    }();
    return at;
}

// Whether the writer named by the process id `pid` in a temporary's name
// still runs, for the entry `st`. This process counts as running.
bool writer_may_run(pid_t pid, const struct stat& st) {
    if (pid == remembered_pid()) return true;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    // That id after a restart belongs to another process.
    const long booted = boot_time();
    return booted == 0 || st.st_ctim.tv_sec >= booted;
}

int take_lock(int fd) noexcept {
    return retry_interrupted([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0 ? 0 : errno;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool name_holds(int folder, const char* name, const struct stat& st) {
    struct stat named {};
    return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, st);
}

namespace {

FileId id_of(const struct stat& st);
int remove_if_named(int dir, const char* name, FileId what, int held) noexcept;

// Makes the folder `name` in `parent` (mode 0700) and opens it as `dir`
// (`st` its status). Whoever may rename entries in `parent` can put
// another folder at the name between the mkdir and the open (one of the
// user's, which only its owner could make): what was opened is taken for
// the one made only when it is a folder of this user's that nothing has
// changed since it was made (where the file system keeps birth times, its
// status last changed when it was born: a rename changes it), made
// private (a folder given group or other bits by a file system without
// them keeps them) and then empty. 0 or errno (EEXIST: the name was
// taken, or holds what this call did not make, which is left alone; what
// the file system answered or EPERM where it shows the folder made as
// another's, or keeps bits it was told to take: the folder is then gone).
// Async-signal-safe.
int make_own_folder(int parent, const char* name, Fd& dir, struct stat& st) noexcept {
    if (::mkdirat(parent, name, 0700) != 0) return errno;
    if (test_switch("folder-exchange")) ::renameat2(parent, name, parent, "exchanged", RENAME_EXCHANGE);
    dir = Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0) {
        // Nothing says what the name holds now; only an empty folder can go,
        // which is what was made.
        const int err = errno;
        dir = Fd();
        ::unlinkat(parent, name, AT_REMOVEDIR);
        return err;
    }
    // Born and last changed within a few clock ticks (a label or an
    // inherited ACL may be set a tick after the birth).
    struct statx born {};
    constexpr long long kMoment = 50'000'000;
    const auto ns = [](const statx_timestamp& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
    const bool changed = ::statx(dir.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME,
                                 &born) == 0 &&
                         (born.stx_mask & STATX_BTIME) != 0 && ns(born.stx_ctime) - ns(born.stx_btime) > kMoment;
    if (changed) {
        dir = Fd();
        return EEXIST;
    }
    // Not changed since its birth, yet shown as another's or with bits it
    // cannot lose: a view that shows every file so (a driver mapping owners
    // or modes). The folder made is taken back while it is the one opened
    // and empty, and the answer is what the file system showed, never a
    // taken name (which would have the caller make another, and another).
    int shown = 0;
    if (st.st_uid != ::geteuid()) {
        shown = EPERM;
    } else if ((st.st_mode & 077) != 0) {
        shown = set_new_file_mode(dir.get(), 0700);
    }
    if (shown != 0) {
        if (folder_is_empty(dir.get())) remove_if_named(parent, name, id_of(st), dir.get());
        dir = Fd();
        return shown;
    }
    if (!folder_is_empty(dir.get())) {
        dir = Fd();
        return EEXIST;
    }
    return 0;
}

// A regular-file candidate opened to be locked. For writing: a network
// file system (NFS) emulates flock as a whole-file lock, which when
// exclusive needs the file open for writing (`access`: O_WRONLY, or O_RDWR
// to read it too). Never created, truncated, followed or waited on. A file
// this user may not write (a temporary given a read-only mode before its
// rename) may still be removed, which needs only the folder: it is then
// opened for reading, as a local file system locks it all the same.
Fd open_candidate(int folder, const char* name, int access = O_WRONLY) {
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Fd fd(::openat(folder, name, access | kFlags));
    if (!fd.valid() && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY))
        fd = Fd(::openat(folder, name, O_RDONLY | kFlags));
    return fd;
}

// The lock file of the temporary folder `dir` (the open folder `folder`
// of this user's, mode 0700), opened as `open_candidate` does, to be read
// too; a closed one when it is not a regular file of this user's with one
// name. Looked at before it is opened: a FIFO or a device put there is
// never opened (a FIFO could keep the sweep waiting, a device do what its
// open does); and the file opened must be the one looked at.
Fd folder_lock(int dir) {
    const auto proper = [](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
    };
    struct stat named {};
    if (::fstatat(dir, kFolderLock, &named, AT_SYMLINK_NOFOLLOW) != 0 || !proper(named)) return Fd();
    Fd lock = open_candidate(dir, kFolderLock, O_RDWR);
    struct stat st {};
    if (!lock.valid() || ::fstat(lock.get(), &st) != 0 || !proper(st) || !same_file(st, named)) return Fd();
    return lock;
}

std::optional<std::string> keyed_folder_proof(int folder, bool make_key, bool with_device = false);

// Whether the lock file `lock` holds the proof of the open folder `dir`
// (`folder_proof`), read once its writer's lock is taken: what an archive,
// a clone or another user put there cannot. Judging a proof never makes
// the user's key. The proof an earlier version wrote, which named the
// device too, is taken while the folder's file system has that device
// number. The lock file holds what `folder_lock_text` wrote and nothing
// else: a proof, a birth time, or both. The birth time, where the file system
// keeps one, proves the folder with or without the secret (one lost
// since): only a process of this user's that saw the folder made could
// write it; a birth time that is not the folder's proves it is not.
bool holds_proof(int lock, int dir) {
    char held[256];
    const ssize_t n = ::pread(lock, held, sizeof held, 0);
    if (n <= 0) return false;
    std::string_view read(held, static_cast<std::size_t>(n));
    const auto line_from = [&](std::string_view head) {
        const auto end = read.find('\n');
        if (!read.starts_with(head) || end == std::string_view::npos) return std::string_view();
        const std::string_view line = read.substr(0, end + 1);
        read.remove_prefix(end + 1);
        return line;
    };
    const std::string_view proof = line_from("proof ");
    const std::string_view born = line_from("born ");
    if (!read.empty() || (proof.empty() && born.empty())) return false;
    if (!born.empty())
        if (const auto now = birth_time(dir)) return born == "born " + *now + "\n";
    for (const bool with_device : {false, true})
        if (const auto made = keyed_folder_proof(dir, false, with_device); made && !proof.empty() && proof == *made)
            return true;
    return false;
}

// Whether `name` is the private folder of a removal (`remove_proved`).
bool is_gone_folder(std::string_view name) {
    return name.starts_with(".zuvu-zuzi-gone-") && program_temporary_pid(name).has_value();
}

// Whether `name` is what `make_folder_lock` writes a folder's proof under
// before the lock file takes it.
bool is_lock_in_making(std::string_view name) { return is_temporary_copy_of(name, kFolderLock); }

std::optional<std::string> removal_proof(int place, ino_t entry, bool make_key);
bool names_removed_entry(int place, ino_t entry, std::string_view inner);

// Whether `inner` of the private folder `dir` (`in`, its status) is what a
// cut probe leaves there (see `probe`): its file, this user's with one
// name, holding the probe's bytes or their start, or its link to "/".
bool left_by_probe(int dir, const std::string& inner, const struct stat& in) {
    if (inner == kProbeLink) {
        char target[4] = {};
        return S_ISLNK(in.st_mode) && ::readlinkat(dir, inner.c_str(), target, sizeof target) == 1 && target[0] == '/';
    }
    if (inner != kProbeFile || !S_ISREG(in.st_mode)) return false;
    // Judged as opened, the file whose bytes are read: the name may have
    // been given to another file since its status was read.
    const Fd file(::openat(dir, inner.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    char held[8] = {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_uid != ::geteuid() || opened.st_nlink != 1 ||
        static_cast<std::uint64_t>(opened.st_size) > kProbeBytes.size())
        return false;
    const ssize_t n = retry_interrupted([&] { return ::pread(file.get(), held, sizeof held, 0); });
    return n >= 0 && static_cast<std::size_t>(n) <= kProbeBytes.size() &&
           kProbeBytes.starts_with(std::string_view(held, static_cast<std::size_t>(n)));
}

// A private folder under one of the program's names that its maker left
// while it was (as good as) empty: a folder being made, killed before its
// lock file held its proof, or the private folder of a removal, killed
// between the entry's rename into it and its rmdir (or left holding an
// entry its unlinkat refused). Its process is gone, it is this user's and
// mode 0700 as made, and it holds only
// - lock files in the making (`is_lock_in_making`): regular files of this
//   user's with one name, which hold at most a proof;
// - in a removal's private folder, the one entry whose name proves it is
//   what that removal was removing (`removal_proof`): nothing anyone but
//   this user's processes could name so;
// - in a probe's folder, what a probe holds (`left_by_probe`).
// Such a folder needs no proof of its own: it holds nothing of anyone's,
// and an rmdir can only ever take an empty folder. `dir` is it, opened,
// and `st` its status; `inside` what is to go before it.
bool left_private_folder(int folder, std::string_view name, struct stat& st, Fd& dir,
                         std::vector<std::string>& inside) {
    const auto pid = program_temporary_pid(name);
    const std::string entry(name);
    if (!pid || ::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700 || writer_may_run(*pid, st))
        return false;
    dir = Fd(::openat(folder, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!dir.valid() || ::fstat(dir.get(), &opened) != 0 || !same_file(opened, st)) return false;
    // Counted before it is listed: a large folder put at such a name is
    // read once, never held in memory.
    if (folder_is_empty(dir.get())) return true;
    if (count_entries(dir.get()) > 2) return false;
    const auto names = list_folder(dir.get());
    if (!names) return false;
    const bool gone = name.starts_with(".zuvu-zuzi-gone-");
    for (const auto& inner : *names) {
        struct stat in {};
        if (::fstatat(dir.get(), inner.c_str(), &in, AT_SYMLINK_NOFOLLOW) != 0) return false;
        const bool making = is_lock_in_making(inner) && S_ISREG(in.st_mode) && in.st_uid == ::geteuid() &&
                            in.st_nlink == 1;
        const bool removed = gone && names->size() == 1 && names_removed_entry(dir.get(), in.st_ino, inner);
        if (!making && !removed && (gone || !left_by_probe(dir.get(), inner, in))) return false;
    }
    inside = *names;
    return true;
}

// Opens and locks `name` of `folder` when it is an abandoned temporary (the
// one judge, above); the locked descriptor (of a folder's lock file, the
// folder then left open in `judged`), or a closed one.
Fd lock_abandoned(int folder, std::string_view name, bool& is_folder, Fd& judged) {
    if (!is_safe_component(name)) return Fd();
    const std::string entry(name);
    struct stat st {};
    if (::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fd();
    const auto pid = program_temporary_pid(name);
    is_folder = S_ISDIR(st.st_mode);
    if (!S_ISREG(st.st_mode) && !(is_folder && pid)) return Fd();
    // The process first: a live writer's entry is never opened.
    if (pid && writer_may_run(*pid, st)) return Fd();
    Fd locked;
    Fd dir;
    if (is_folder) {
        dir = Fd(::openat(folder, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (!dir.valid() || ::fstat(dir.get(), &opened) != 0 || !same_file(opened, st) ||
            opened.st_uid != ::geteuid() || (opened.st_mode & 077) != 0)
            return Fd();
        locked = folder_lock(dir.get());
    } else {
        locked = open_candidate(folder, entry.c_str());
        struct stat opened {};
        if (locked.valid() && (::fstat(locked.get(), &opened) != 0 || !same_file(opened, st))) return Fd();
    }
    if (!locked.valid() || take_lock(locked.get()) != 0) return Fd();
    if (is_folder && !holds_proof(locked.get(), dir.get())) return Fd();
    if (!name_holds(folder, entry.c_str(), st)) return Fd();
    judged = std::move(dir);
    return locked;
}

// The temporaries being made and not yet registered for removal, in every
// thread; and whether the signal handler has begun, after which none is
// made. A signal from outside goes to any thread that does not hold it
// back, so a thread holding it back while it makes a temporary is not
// enough: the handler, wherever it runs, waits for these to be registered.
std::atomic<int> being_made{0};
std::atomic<bool> ending{false};

void install_removal_handlers();

// What this thread holds back: the `SignalsHeld` alive in it, the
// `TemporaryBatch` scopes around it, and the window a batch keeps the
// signals held in between the temporaries it makes (opened at the first,
// with the mask to give back when it closes).
struct HeldHere {
    int depth = 0;
    int batches = 0;
    bool window = false;
    sigset_t before{};
    long long opened = 0;
};
thread_local HeldHere held_here;

// How long a batch keeps the signals held before a creation lets a waiting
// one through: the longest a signal waits, beside the file being written.
constexpr long long kBatchWindowNs = 20'000'000;

long long coarse_now_ns() noexcept {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

void hold_signals(sigset_t& before) noexcept {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, &before);
}

// Gives back the mask a batch's window held, once nothing of this thread
// is between its creation and its registration: a signal that waited is
// delivered here and finds every temporary registered.
void close_window(HeldHere& here) noexcept {
    if (!here.window || here.depth != 0) return;
    here.window = false;
    ::pthread_sigmask(SIG_SETMASK, &here.before, nullptr);
}

}  // namespace

// Counted in `being_made` while it lives: between a temporary's creation
// and its registration for removal. Inside a `TemporaryBatch` the batch's
// window holds the signals instead, opened once and kept open across its
// temporaries, closed and opened again only once it is `kBatchWindowNs`
// old; one inside another (a removal inside a failed creation) finds them
// held already.
SignalsHeld::SignalsHeld() noexcept {
    // The handlers first: another thread may take a signal before this
    // temporary is registered, and without them it would end the
    // process at once, leaving the temporary behind.
    install_removal_handlers();
    HeldHere& here = held_here;
    if (here.depth == 0) {
        if (here.batches == 0) {
            hold_signals(old_);
            own_ = true;
        } else {
            if (here.window && coarse_now_ns() - here.opened >= kBatchWindowNs) close_window(here);
            if (!here.window) {
                hold_signals(here.before);
                here.window = true;
                here.opened = coarse_now_ns();
            }
        }
    }
    ++here.depth;
    being_made.fetch_add(1);
    // The handler has begun in another thread and will not wait for
    // this one: nothing more is made, and the process ends with it.
    if (ending.load()) {
        being_made.fetch_sub(1);
        for (;;) ::pause();
    }
}

SignalsHeld::~SignalsHeld() {
    being_made.fetch_sub(1);
    HeldHere& here = held_here;
    --here.depth;
    if (own_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    // A batch that ended while this one lived left its window to it.
    if (here.batches == 0) close_window(here);
}

namespace {

std::atomic<unsigned> temp_counter{0};

}  // namespace

TemporaryBatch::TemporaryBatch() noexcept { ++held_here.batches; }

TemporaryBatch::~TemporaryBatch() {
    HeldHere& here = held_here;
    if (--here.batches == 0) close_window(here);
}

int close_error(int fd) noexcept {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return errno;
    return ::close(dup) == 0 ? 0 : errno;
}

namespace {

FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// `remove_proved` where no private folder can be made beside the entry (a
// full or read-only disk) or the entry cannot be moved into one: the name
// judged as it stands, then removed.
int remove_if_named(int dir, const char* name, FileId what, int held = -1) noexcept {
    struct stat named {};
    if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!holds_made(dir, name, named, what, held)) return ESTALE;
    return ::unlinkat(dir, name, S_ISDIR(named.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

// The private folder of `remove_proved`: ".zuvu-zuzi-gone-{pid}-{pick}",
// a name no one can guess, whose process id lets a later run's sweep take
// it once this process is gone (see `gone_folder_abandoned`).
// Async-signal-safe.
void gone_folder_name(char* out, std::size_t size, unsigned long pick) noexcept {
    char head[48];
    numbered_name(head, sizeof head, ".zuvu-zuzi-gone-", static_cast<unsigned long>(own_pid()));
    const std::size_t at = std::strlen(head);
    if (at + 2 < sizeof head) {
        head[at] = '-';
        head[at + 1] = '\0';
    }
    numbered_name(out, size, head, pick);
}

// Whether a failure to make a private folder says only that its name was
// taken, before or after the mkdir (another exchanged a file, a link or a
// folder of theirs into it, or removed it): another name may do.
bool name_was_taken(int err) noexcept { return err == EEXIST || err == ENOTDIR || err == ELOOP || err == ENOENT; }

// The private folder of a removal beside the entries of `dir`, made and
// proved here under a name no one can guess (`aside`, with its identity in
// `made`). 0 or errno.
int make_removal_place(int dir, Fd& place, struct stat& made, char (&aside)[64]) noexcept {
    int err = EEXIST;
    for (int attempt = 0; name_was_taken(err) && attempt < 16; ++attempt) {
        unsigned long pick = 0;
        if (::getrandom(&pick, sizeof pick, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof pick)) {
            struct timespec now {};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            pick = static_cast<unsigned long>(now.tv_nsec) * 2654435761UL + static_cast<unsigned long>(own_pid());
        }
        gone_folder_name(aside, sizeof aside, pick);
        err = make_own_folder(dir, aside, place, made);
    }
    return err;
}

// What `remove_through` did.
struct Through {
    int err = 0;
    // The entry was moved into the private folder (else nothing changed,
    // and `err` is why).
    bool moved = false;
    // What was moved in could not be removed or go back to its name, and
    // stays whole in the private folder, which is no longer empty.
    bool stranded = false;
};

// The removal itself, through the private folder `place` beside `name` of
// `dir` (empty, as made or left by the last removal), `held` (when not -1)
// closed once the name is gone.
Through remove_through(int dir, const char* name, FileId what, int place, int& held) noexcept {
    const auto close_held = [&] {
        if (held >= 0) ::close(held);
        held = -1;
    };
    Through out;
    // Named in the private folder by the proof that it is what this removal
    // removes (`removal_proof`): a kill before its unlinkat, or an unlinkat
    // that fails, leaves it for the next sweep to finish. Not in the signal
    // handler (the proof needs the key, read under a lock): there it is
    // "entry", which no sweep takes.
    char inside[96] = "entry";
    if (!ending.load()) try {
            if (const auto proof = removal_proof(place, what.ino, true); proof && proof->size() < sizeof inside)
                std::memcpy(inside, proof->c_str(), proof->size() + 1);
        } catch (const std::exception&) {
        }
    if (test_switch("exchange-before-removal")) ::renameat2(dir, name, dir, "exchanged", RENAME_EXCHANGE);
    // Taken out of the shared name in one step, and judged where no one
    // else may rename it: a check of the name followed by a removal by name
    // removes whatever someone exchanged into it between the two. Never
    // over anything in the private folder: on a file system that keeps no
    // modes, another may have put something there.
    if (const int err = rename_noreplace(dir, name, place, inside)) {
        out.err = err;
        return out;
    }
    out.moved = true;
    signal_point("removal-moved");
    struct stat moved {};
    int err = 0;
    if (::fstatat(place, inside, &moved, AT_SYMLINK_NOFOLLOW) == 0 && holds_made(place, inside, moved, what, held)) {
        err = ::unlinkat(place, inside, S_ISDIR(moved.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
        // A folder that would not go (not empty after all) stays in the
        // private folder, whole.
        out.stranded = err != 0;
    } else {
        // Not what was meant: it goes back, or, should its name be taken
        // meanwhile, stays whole in the private folder.
        out.stranded = rename_noreplace(place, inside, dir, name) != 0;
        err = ESTALE;
    }
    signal_point("removal");
    // The entry's name is gone: a file still open there stays as a hidden
    // one on FUSE until it is closed, and would keep the folder below from
    // its rmdir for good.
    close_held();
    out.err = err;
    return out;
}

// Whether no one but this user (or root, who may do anything anyway) may
// rename the entries of the open folder `dir`: its owner is one of them,
// and it gives no group or others the right to write into it, or it is
// sticky (others may then rename only their own entries). Group bits also
// carry an access list's mask. Async-signal-safe.
bool only_owner_renames(int dir) noexcept {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return false;
    const bool owner_is_us = st.st_uid == ::geteuid() || st.st_uid == 0;
    return owner_is_us && ((st.st_mode & S_ISVTX) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

// The entry judged at its name as it stands and removed there, when no
// private folder can take it (`why`), `held` (when not -1) closed after.
// Only in a folder where no one else may rename entries: elsewhere another
// may exchange something of the user's into the name between the judgement
// and the unlink, which would then remove that. The entry stays (a
// temporary for a later run's sweep, once this process is gone), and the
// answer is `why`, or EBUSY where that said nothing or only that a private
// folder's name was taken.
int remove_named_closing(int dir, const char* name, FileId what, int held, int why) noexcept {
    // Never ENOENT while the name stands (callers take that for gone), nor
    // what only said a private folder's name was taken.
    struct stat named {};
    int err = 0;
    if (only_owner_renames(dir))
        err = remove_if_named(dir, name, what, held);
    else if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
        err = errno;
    else if (!holds_made(dir, name, named, what, held))
        err = ESTALE;
    else
        err = why == 0 || name_was_taken(why) ? EBUSY : why;
    if (held >= 0) ::close(held);
    return err;
}

// `remove_proved`, closing `held` (when not -1) once the entry's name is
// gone and before its private folder is removed.
int remove_proved_closing(int dir, const char* name, FileId what, int held) noexcept {
    if (!is_one_entry(name)) {
        if (held >= 0) ::close(held);
        return EINVAL;
    }
    // A second private folder when the first was taken away before the
    // entry could go into it.
    int why = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A private folder beside the entry, made and proved here, under a
        // name no one can guess.
        Fd place;
        struct stat made {};
        char aside[64];
        if ((why = make_removal_place(dir, place, made, aside)) != 0) break;
        const Through done = remove_through(dir, name, what, place.get(), held);
        // An rmdir can only ever take an empty folder: this one, or at
        // worst an empty one put at its name in the last instant.
        remove_if_named(dir, aside, id_of(made), place.get());
        if (done.moved) return done.err;
        why = done.err;
        if (done.err != ENOENT) break;
        // Gone already only when its name says so too.
        struct stat named {};
        if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            if (held >= 0) ::close(held);
            return err;
        }
    }
    // No private folder to be had, or the entry would not go into one: the
    // name judged as it stands, then removed, where that is safe.
    return remove_named_closing(dir, name, what, held, why);
}

// `remove_held_folder`; `hold`: the signals are held back across the
// removal itself (the signal handler, which calls it without, has them held
// already), never across the emptying, which may take long.
int remove_held(int dir, const char* name, int folder, bool hold) noexcept {
    if (!is_one_entry(name)) return EINVAL;
    const int first_error = empty_folder(folder);
    struct stat held {};
    if (::fstat(folder, &held) != 0) return first_error != 0 ? first_error : errno;
    std::optional<SignalsHeld> signals;
    if (hold) signals.emplace();
    const int err = remove_proved_closing(dir, name, id_of(held), -1);
    return first_error != 0 ? first_error : err;
}

}  // namespace

// The private folders of a `RemovalBatch`, one per folder removed from,
// each made at the first removal there and registered for an rmdir on a
// signal: between two removals it is empty.
struct RemovalPlaces {
    struct Place {
        FileId folder;
        Fd dir;
        Fd place;
        FileId made;
        char name[64];
        RemovedOnSignal on_signal;
    };
    // Enough for the folders one pass removes from, far below any limit on
    // descriptors; the oldest goes to make room.
    static constexpr std::size_t kPlaces = 8;
    Place places[kPlaces];
    std::size_t next = 0;

    // Removed while it is the empty folder made, and forgotten.
    static void retire(Place& p) noexcept {
        if (!p.place.valid()) return;
        p.on_signal.keep();
        remove_if_named(p.dir.get(), p.name, p.made, p.place.get());
        p.place = Fd();
        p.dir = Fd();
    }

    // Given up without an rmdir: it holds what could not go back.
    static void abandon(Place& p) noexcept {
        p.on_signal.keep();
        p.place = Fd();
        p.dir = Fd();
    }

    // The place beside the entries of `dir`, made when there is none; null
    // when none can be (the caller then removes as `remove_proved` alone).
    Place* place_for(int dir) noexcept {
        struct stat st {};
        if (::fstat(dir, &st) != 0) return nullptr;
        for (auto& p : places)
            if (p.place.valid() && p.folder == id_of(st)) return &p;
        Place& p = places[next];
        Fd held(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
        // At the descriptor limit the oldest place makes room.
        if (!held.valid() && (errno == EMFILE || errno == ENFILE)) {
            retire(p);
            held = Fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
        }
        if (!held.valid()) return nullptr;
        next = (next + 1) % kPlaces;
        retire(p);
        struct stat made {};
        if (make_removal_place(dir, p.place, made, p.name) != 0) return nullptr;
        p.on_signal = RemovedOnSignal(RemovedOnSignal::EmptyFolder{}, held.get(), p.name, id_of(made));
        if (!p.on_signal.registered()) {
            remove_if_named(dir, p.name, id_of(made), p.place.get());
            p.place = Fd();
            return nullptr;
        }
        p.folder = id_of(st);
        p.dir = std::move(held);
        p.made = id_of(made);
        return &p;
    }
};

namespace {

thread_local RemovalPlaces* removal_places = nullptr;

// The removal of `remove_proved`, through the batch's private folder of
// `dir` when a batch lives in this thread.
int remove_proved_here(int dir, const char* name, FileId what, int held) noexcept {
    RemovalPlaces* const batch = removal_places;
    RemovalPlaces::Place* const p = batch && is_one_entry(name) ? batch->place_for(dir) : nullptr;
    if (!p) return remove_proved_closing(dir, name, what, held);
    const Through done = remove_through(dir, name, what, p->place.get(), held);
    if (done.stranded) RemovalPlaces::abandon(*p);
    if (done.moved) return done.err;
    // Not moved into it. The place may be gone (taken by another), hold
    // something (EEXIST) or lie on another mount than the name (EXDEV): it
    // is given up, and this entry removed as a lone removal would. Else
    // the entry itself refused (a sticky folder, a mount point): judged
    // and removed as it stands, as a lone removal would.
    if (done.err != ENOENT && done.err != EEXIST && done.err != EXDEV)
        return remove_named_closing(dir, name, what, held, done.err);
    RemovalPlaces::retire(*p);
    return remove_proved_closing(dir, name, what, held);
}

}  // namespace

RemovalBatch::RemovalBatch() noexcept : outer_(removal_places) {
    // Without memory for its own places, removals inside it go one by one
    // (never through the places of a batch it is inside, which end later).
    places_ = new (std::nothrow) RemovalPlaces;
    removal_places = places_;
}

RemovalBatch::~RemovalBatch() {
    removal_places = outer_;
    if (!places_) return;
    {
        const SignalsHeld signals;
        for (auto& p : places_->places) RemovalPlaces::retire(p);
    }
    delete places_;
}

void RemovalBatch::end_places() noexcept {
    RemovalPlaces* const here = removal_places;
    if (!here) return;
    const SignalsHeld signals;
    for (auto& p : here->places) RemovalPlaces::retire(p);
}

// SIGINT and SIGTERM are held back across each removal, as across a
// temporary's creation: a signal between the entry's rename into the
// private folder and that folder's rmdir would leave the folder behind.
int remove_proved(int dir, const char* name, FileId what) noexcept {
    const SignalsHeld signals;
    return remove_proved_here(dir, name, what, -1);
}

int remove_proved(int dir, const char* name, FileId what, Fd& held) noexcept {
    const SignalsHeld signals;
    return remove_proved_here(dir, name, what, held.release());
}

int remove_held_folder(int dir, const char* name, int folder) noexcept { return remove_held(dir, name, folder, true); }

bool is_program_temporary(std::string_view name) { return program_temporary_pid(name).has_value(); }

namespace {

// Whether the file system of the open file, folder or link `fd` (`st` its
// status) makes an inode number up whenever the kernel forgets a name and
// at each mount, as FAT and exFAT do. Known by the mount table, which asks
// nothing of the file system; only a device the table does not name is
// asked, and never through a link: a user-space file system answers that
// of the link's target, which may lead back into itself while its one
// server thread waits for the answer (and FAT holds no links).
bool numbers_made_up(int fd, const struct statx& st) {
    if (const auto type = mounted_type(makedev(st.stx_dev_major, st.stx_dev_minor)))
        return *type == "vfat" || *type == "msdos" || *type == "exfat";
    if (S_ISLNK(st.stx_mode)) return false;
    struct statfs on {};
    return ::fstatfs(fd, &on) != 0 || on.f_type == kFatMagic || on.f_type == kExfatMagic;
}

// The status `keyed_folder_proof` and `birth_time` take of `fd`; none
// where it lacks its type or inode number, or the file system makes its
// numbers up (nothing there can prove a folder later).
std::optional<struct statx> lasting_numbers(int fd) {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 ||
        (st.stx_mask & (STATX_TYPE | STATX_INO)) != (STATX_TYPE | STATX_INO) || numbers_made_up(fd, st))
        return std::nullopt;
    return st;
}

std::string born_text(const struct statx& st) {
    return std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
}

std::optional<std::string> keyed_folder_proof(int folder, bool make_key, bool with_device) {
    const auto numbers = lasting_numbers(folder);
    if (!numbers) return std::nullopt;
    const struct statx& st = *numbers;
    // Not the device: its number is given at each boot or mount (a loop
    // device, device-mapper, disks found in another order), and a folder a
    // power cut left must still prove itself once the machine is back.
    std::string identity = "folder ";
    if (with_device) identity += std::to_string(st.stx_dev_major) + ":" + std::to_string(st.stx_dev_minor) + " ";
    identity += std::to_string(st.stx_ino);
    // Where the file system keeps it, the moment the folder was made, to
    // the nanosecond: no one can set it, nor guess it as a fresh inode
    // number may be guessed on some file systems.
    if ((st.stx_mask & STATX_BTIME) != 0) identity += " born " + born_text(st);
    // Anyone who may look at the folder can read those numbers: the proof
    // is their digest under a secret only this user's processes can read.
    const auto digest = proof_digest(identity, make_key);
    if (!digest) return std::nullopt;
    return "proof " + *digest + "\n";
}

}  // namespace

std::optional<std::string> folder_proof(int folder, bool make_key) { return keyed_folder_proof(folder, make_key); }

std::optional<std::string> birth_time(int fd) {
    const auto numbers = lasting_numbers(fd);
    if (!numbers || (numbers->stx_mask & STATX_BTIME) == 0) return std::nullopt;
    return born_text(*numbers);
}

namespace {

// The names an entry being removed may take in the private folder `place`
// of its removal, each kept across a reboot and a remount: where the file
// system keeps the place's birth time, "entry-born-", that time and the
// entry's inode number, which proves it with or without the user's secret
// (a lost key must not keep it for good), as a folder lock file's birth
// time does; "entry-" and the digest, under that secret, of the place's
// proof and the entry's inode number. Only this user's processes, which
// alone write into a private folder of the user's, could name an entry so
// knowing when the place was made; a folder unpacked from an archive or a
// clone is made afresh, at a moment its maker could not know.
std::optional<std::string> born_removal_name(int place, ino_t entry) {
    const auto born = birth_time(place);
    if (!born) return std::nullopt;
    return "entry-born-" + *born + "-" + std::to_string(entry);
}

std::optional<std::string> keyed_removal_name(int place, ino_t entry, bool make_key) {
    const auto proof = keyed_folder_proof(place, make_key);
    const auto digest = proof ? proof_digest(*proof + "entry " + std::to_string(entry), false) : std::nullopt;
    if (!digest) return std::nullopt;
    return "entry-" + *digest;
}

// The name a removal gives its entry: by the birth time where it is kept,
// else keyed; none where neither can be given (see `folder_proof`).
std::optional<std::string> removal_proof(int place, ino_t entry, bool make_key) {
    if (auto born = born_removal_name(place, entry)) return born;
    return keyed_removal_name(place, entry, make_key);
}

// Whether `inner`, the one entry of the private folder `place`, is named as
// its removal names what it removes (either way above: an earlier run's
// keyed name too), `entry` being its inode number.
bool names_removed_entry(int place, ino_t entry, std::string_view inner) {
    return born_removal_name(place, entry) == inner || keyed_removal_name(place, entry, false) == inner;
}

}  // namespace

std::optional<std::string_view> temporary_copy_target(std::string_view name) {
    constexpr std::string_view kTmp = ".tmp-";
    if (name.size() < 1 + 1 + kTmp.size() + 6 || !name.starts_with('.')) return std::nullopt;
    const std::string_view tail = name.substr(name.size() - kTmp.size() - 6);
    if (!tail.starts_with(kTmp) || !six_alnum(tail.substr(kTmp.size()))) return std::nullopt;
    return name.substr(1, name.size() - 1 - tail.size());
}

bool is_temporary_copy_of(std::string_view name, std::string_view file) {
    return !file.empty() && temporary_copy_target(name) == file;
}

std::string next_temporary_name() {
    return ".zuvu-zuzi-" + std::to_string(remembered_pid()) + "-" + std::to_string(++temp_counter) + ".part";
}

std::string random_name(std::string_view head, std::string_view tail) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 pick(std::random_device{}());
    std::string name(head);
    for (int i = 0; i < 6; ++i) name += kChars[pick() % (sizeof kChars - 1)];
    name += tail;
    return name;
}

namespace {

// `lock_temporary`, the file's identity (taken once, as it was made) left
// in `id`.
int lock_made(int folder, const char* name, int entry, FileId& id) noexcept {
    const int err = take_lock(entry);
    // Held already, by a sweep judging it or by someone who opened the new
    // file to keep this run waiting: the name is given up as if swept, and
    // the caller makes the file again or under another name.
    if (err == EWOULDBLOCK) return ESTALE;
    // A file system without locks (or one that maps them to record locks a
    // descriptor cannot take: EBADF) leaves the process id in the name to
    // keep a sweep away.
    if (err != 0 && err != ENOLCK && err != EOPNOTSUPP && err != ENOSYS && err != EINVAL && err != EBADF) return err;
    struct stat ours {};
    struct stat named {};
    if (::fstat(entry, &ours) != 0) return errno;
    if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !holds_made(folder, name, named, id_of(ours), entry))
        return ESTALE;
    id = id_of(ours);
    return 0;
}

// `create_temporary`, the new file's identity left in `id`.
int create_made(int folder, const char* name, int flags, mode_t mode, FileId& id) noexcept {
    // A sweep that found the file before its lock was taken may have
    // removed it: it is made again, a few times at most.
    for (int attempt = 0;; ++attempt) {
        const int fd = ::openat(folder, name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return -1;
        const int err = lock_made(folder, name, fd, id);
        if (err == 0) return fd;
        // A lock that failed outright (EIO, EACCES, ENOSPC from a network or
        // FUSE file system) leaves no file behind; one given up (ESTALE) is
        // no longer this run's to remove.
        Fd made(fd);
        if (err != ESTALE) {
            struct stat ours {};
            if (::fstat(fd, &ours) == 0) remove_proved(folder, name, id_of(ours), made);
        }
        made = Fd();
        if (err != ESTALE || attempt >= 8) {
            errno = err == ESTALE ? EEXIST : err;
            return -1;
        }
    }
}

}  // namespace

int lock_temporary(int folder, const char* name, int entry) noexcept {
    FileId id;
    return lock_made(folder, name, entry, id);
}

int create_temporary(int folder, const char* name, int flags, mode_t mode) noexcept {
    FileId id;
    return create_made(folder, name, flags, mode, id);
}

int create_temporary(int folder, const char* name, int flags, mode_t mode, RemovedOnSignal& on_signal,
                     FileId* made_id) noexcept {
    const SignalsHeld held;
    FileId made;
    const int fd = create_made(folder, name, flags, mode, made);
    if (fd < 0) return fd;
    if (made_id) *made_id = made;
    // A signal here waits until the file is registered, then removes it.
    signal_point("temporary-made");
    on_signal = RemovedOnSignal(folder, name, made);
    return fd;
}

bool temporary_abandoned(int folder_fd, std::string_view name) {
    struct stat st {};
    Fd dir;
    std::vector<std::string> inside;
    if (left_private_folder(folder_fd, name, st, dir, inside)) return true;
    if (is_gone_folder(name)) return false;
    bool is_folder = false;
    Fd judged;
    return lock_abandoned(folder_fd, name, is_folder, judged).valid();
}

bool remove_abandoned_temporary(int folder_fd, std::string_view name) {
    {
        struct stat st {};
        Fd dir;
        std::vector<std::string> inside;
        if (left_private_folder(folder_fd, name, st, dir, inside)) {
            // Through the folder judged, which no one else may write into;
            // its name only by an rmdir, which takes nothing but an empty
            // folder.
            const SignalsHeld signals;
            for (const auto& inner : inside) {
                struct stat in {};
                if (::fstatat(dir.get(), inner.c_str(), &in, AT_SYMLINK_NOFOLLOW) != 0 ||
                    ::unlinkat(dir.get(), inner.c_str(), S_ISDIR(in.st_mode) ? AT_REMOVEDIR : 0) != 0)
                    return false;
            }
            return remove_if_named(folder_fd, std::string(name).c_str(), id_of(st)) == 0;
        }
        if (is_gone_folder(name)) return false;
    }
    bool is_folder = false;
    Fd judged;
    Fd held = lock_abandoned(folder_fd, name, is_folder, judged);
    if (!held.valid()) return false;
    const std::string entry(name);
    struct stat judged_file {};
    if (!is_folder)
        return ::fstat(held.get(), &judged_file) == 0 &&
               remove_proved(folder_fd, entry.c_str(), id_of(judged_file), held) == 0;
    // A folder's lock file is closed before the folder goes (see
    // `RemovalSlot::held`): its writer is gone, and no writer ever takes up
    // a folder it did not just make. Emptied through the folder judged,
    // never through its name, which another may have given to a folder of
    // the user's since.
    held = Fd();
    return remove_held_folder(folder_fd, entry.c_str(), judged.get()) == 0;
}

std::vector<std::string> sweep_temporaries(int folder_fd) {
    std::vector<std::string> removed;
    const auto names = list_folder(folder_fd);
    if (!names) return removed;
    for (const auto& name : *names)
        if (is_program_temporary(name) && remove_abandoned_temporary(folder_fd, name)) removed.push_back(name);
    return removed;
}

namespace {

// The lock file of the temporary folder `dir` just made: `proof` written,
// flushed and locked in a file with no name (O_TMPFILE; else under a
// temporary name, `is_lock_in_making`, that no sweep mistakes for the
// lock), which then takes the lock file's name in one step. The flush
// comes before anything goes into the folder: a power cut while it is
// filled must not leave it holding a copy beside a lock file whose proof
// was lost, which no sweep may ever take. 0 or errno; nothing stays on
// failure.
int make_folder_lock(int dir, const std::string& proof, Fd& lock) noexcept {
    // Without /proc a file with no name could not be named.
    static const bool by_descriptor = ::faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == 0;
    // Unnamed first; named where the file system makes no unnamed file or
    // refuses the link that names it (one that refuses hard links).
    int err = 0;
    for (const bool unnamed : {true, false}) {
        if (unnamed && !by_descriptor) continue;
        try {
            std::string part;
            Fd made;
            if (unnamed) {
                made = Fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
            } else {
                part = random_name("." + std::string(kFolderLock) + ".tmp-", "");
                made = Fd(::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            }
            if (!made.valid()) {
                err = errno;
                continue;
            }
            const auto drop = [&](int why) {
                if (!part.empty()) ::unlinkat(dir, part.c_str(), 0);
                return why;
            };
            if ((err = write_all(made.get(), proof)) != 0) return drop(err);
            if (const int locked = take_lock(made.get()); locked != 0 && locked != ENOLCK && locked != EOPNOTSUPP &&
                                                          locked != ENOSYS && locked != EINVAL && locked != EBADF)
                return drop(locked);
            signal_point("folder-lock");
            // Named by its descriptor, or from its temporary name (no one
            // else may write into the folder, which is private).
            if (unnamed) {
                const std::string self = "/proc/self/fd/" + std::to_string(made.get());
                if (::linkat(AT_FDCWD, self.c_str(), dir, kFolderLock, AT_SYMLINK_FOLLOW) != 0) {
                    err = errno;
                    continue;
                }
            } else if (::renameat(dir, part.c_str(), dir, kFolderLock) != 0) {
                return drop(errno);
            }
            if ((err = flush(made.get())) != 0) {
                ::unlinkat(dir, kFolderLock, 0);
                return drop(err);
            }
            lock = std::move(made);
            return 0;
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
    }
    return err != 0 ? err : EIO;
}

}  // namespace

namespace {

// What a temporary folder's lock file holds of the open folder `dir`: its
// proof (`folder_proof`), and its birth time ("born {seconds}.{nano
// seconds}") where the file system keeps one, which knows the folder again
// when the secret is lost since: an archive or a clone writes a lock file
// before its folder is given a birth time, and another user makes no
// folder of this user's. None where neither can be given.
std::optional<std::string> folder_lock_text(int dir) {
    auto text = folder_proof(dir);
    const auto born = birth_time(dir);
    if (!born) return text;
    return text.value_or("") + "born " + *born + "\n";
}

}  // namespace

int TemporaryFolder::make(int parent, std::string name) noexcept {
    remove();
    const SignalsHeld held;
    if (!is_safe_component(name)) return EINVAL;
    Fd dir;
    struct stat st {};
    if (const int err = make_own_folder(parent, name.c_str(), dir, st)) return err;
    // The folder made here, still empty, goes when it cannot be used.
    const auto give_up = [&](int err) {
        remove_proved(parent, name.c_str(), id_of(st));
        return err;
    };
    // The proof that this program made the folder, written and locked
    // before it takes the lock file's name: a kill at any moment leaves an
    // empty private folder (which the next sweep takes once this process
    // is gone) or one whose lock file holds its proof, never a lock file
    // without it. Where none can be given there is no lock file: no sweep
    // ever takes the folder once something is in it, only its maker or a
    // signal.
    Fd lock;
    if (const auto proof = folder_lock_text(dir.get())) {
        const int err = make_folder_lock(dir.get(), *proof, lock);
        if (err != 0) return give_up(err);
    }
    lock_ = std::move(lock);
    parent_ = parent;
    name_ = std::move(name);
    folder_ = std::move(dir);
    on_signal_ = RemovedOnSignal(parent_, name_, lock_.get(), folder_.get());
    return 0;
}

int TemporaryFolder::make_fresh(int parent, const std::function<std::string()>& next_name) noexcept {
    for (int attempt = 0;; ++attempt) {
        std::string name;
        try {
            name = next_name();
        } catch (const std::exception&) {
            return ENOMEM;
        }
        const int err = make(parent, std::move(name));
        if (err != EEXIST || attempt >= 99) return err;
    }
}

void TemporaryFolder::remove() noexcept {
    // Its lock file is closed first (see `RemovalSlot::held`); this
    // process's id in the name keeps a sweep away meanwhile.
    on_signal_.forget_held();
    lock_ = Fd();
    if (folder_.valid()) {
        signal_point("folder-removal");
        // Through the folder held, never its name alone (see
        // `RemovalSlot::folder`).
        remove_held_folder(parent_, name_.c_str(), folder_.get());
    }
    // Registered until it is gone: a signal meanwhile removes it too.
    on_signal_.keep();
    folder_ = Fd();
    name_.clear();
}

int TemporaryCopy::make(int from_dir, const char* name, int to_dir, bool file_only) noexcept {
    if (!is_one_entry(name)) return EINVAL;
    try {
        to_dir_ = to_dir;
        name_ = next_temporary_name();
        struct stat st {};
        if (::fstatat(from_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        source_dev_ = st.st_dev;
        source_ino_ = st.st_ino;
        if (file_only && !S_ISREG(st.st_mode)) return EINVAL;
        if (S_ISREG(st.st_mode)) {
            const Fd in(::openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!in.valid() || ::fstat(in.get(), &st) != 0) return errno;
            if (!S_ISREG(st.st_mode)) return EINVAL;
            // What was opened is what is copied, whatever the name held before.
            source_dev_ = st.st_dev;
            source_ino_ = st.st_ino;
            file_ = Fd(create_temporary(to_dir, name_.c_str(), O_WRONLY, 0600, on_signal_));
            if (!file_.valid()) return errno;
            if (const int err = copy_bytes(in.get(), file_.get())) return err;
            if (const int err = set_new_file_mode(file_.get(), st.st_mode)) return err;
            return close_error(file_.get());
        }
        // The copied tree, or link, goes below a temporary folder of its
        // own, so that its lock file is never part of it and no one else
        // may rename it until it is placed or removed with that folder.
        if (!S_ISDIR(st.st_mode)) {
            if (const int err = folder_.make(to_dir, name_)) return err;
            return copy_entry_at(from_dir, name, folder_.fd(), "tree");
        }
        // Copied from the folder held open, the one `remove_source` empties.
        source_folder_ = Fd(::openat(from_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!source_folder_.valid()) return errno;
        if (const int err = folder_.make(to_dir, name_)) return err;
        return copy_folder_at(source_folder_.get(), folder_.fd(), "tree");
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

TemporaryCopy::~TemporaryCopy() {
    if (file_.valid()) {
        struct stat st {};
        if (::fstat(file_.get(), &st) == 0) remove_proved(to_dir_, name_.c_str(), id_of(st), file_);
    }
    // Registered until it is gone.
    on_signal_.keep();
}

Fd TemporaryCopy::held() const noexcept {
    if (folder_.made()) return Fd(::openat(folder_.fd(), "tree", O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (file_.valid()) return Fd(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
    errno = ENOENT;
    return Fd();
}

int TemporaryCopy::remove_source(int from_dir, const char* name) noexcept {
    if (source_folder_.valid()) return remove_held_folder(from_dir, name, source_folder_.get());
    return remove_proved(from_dir, name, {source_dev_, source_ino_});
}

int TemporaryCopy::place(const char* to_name, Over over) noexcept {
    if (folder_.made()) {
        if (const int err = rename_over(folder_.fd(), "tree", to_dir_, to_name, over)) return err;
        folder_.remove();
        return 0;
    }
    if (const int err = rename_over(to_dir_, name_.c_str(), to_dir_, to_name, over)) return err;
    on_signal_.keep();
    file_ = Fd();  // unlocked once renamed: its final name is no temporary
    return 0;
}

namespace {

// Entries of open folders removed when SIGINT or SIGTERM ends the program.
// A slot is claimed (free -> filling), filled, then published (ready); the
// handler reads only ready slots and calls only async-signal-safe
// functions. Every member starts as zero, so the table lies in memory no
// one touches until a temporary is registered: a start-up that makes none
// costs no page of it. When every slot is taken, an entry is left to the
// next run's sweep.
struct RemovalSlot {
    std::atomic<int> state;  // 0 free, 1 filling, 2 ready
    int dir;
    // A descriptor of a file inside, plus one (0: none), closed first: a
    // FUSE file system keeps an open file it is asked to remove as a hidden
    // one, which a tree removal would meet again and again.
    std::atomic<int> held;
    // The folder itself held open, plus one (0: none): emptied through it,
    // as whoever may write beside it may have put a folder of the user's
    // at its name, which a removal by name would empty instead.
    int folder;
    // Else a file, removed only while it is this one (see `remove_proved`);
    // with `rmdir_only`, an empty folder of this run's, taken by an rmdir
    // only while it is this one (a removal's private folder: should it
    // hold anything, it stays as it is).
    FileId file;
    bool rmdir_only;
    char name[NAME_MAX + 1];
};
RemovalSlot removal_slots[64];

void remove_and_reraise(int sig) {
    // Once: a second signal (another thread may take it while this one
    // removes) waits here for the first to end the process.
    if (ending.exchange(true))
        for (;;) ::pause();
    // A temporary another thread is making is registered first (a second
    // long, at most: a file system that hangs does not keep the process).
    for (int waited = 0; being_made.load() != 0 && waited < 100; ++waited) {
        struct timespec moment {
            0, 10'000'000
        };
        ::nanosleep(&moment, nullptr);
    }
    // A child writing into those entries is ended and reaped first, so it
    // writes nothing more into them while they are removed.
    if (const pid_t child = process::child_ended_on_signal(); child > 0) {
        ::kill(child, SIGKILL);
        retry_interrupted([&] { return ::waitpid(child, nullptr, 0); });
    }
    for (auto& slot : removal_slots) {
        if (slot.state.load() != 2) continue;
        if (const int held = slot.held.exchange(0); held > 0) ::close(held - 1);
        // A tree only through the folder held open, never by its name.
        if (slot.rmdir_only)
            remove_if_named(slot.dir, slot.name, slot.file);
        else if (slot.folder > 0)
            remove_held(slot.dir, slot.name, slot.folder - 1, false);
        else
            remove_proved_closing(slot.dir, slot.name, slot.file, -1);
    }
    // The process ends as the first signal would have ended it: held back
    // in this thread while the handler ran, it is let through now.
    ::signal(sig, SIG_DFL);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
}

void install_removal_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int sig : {SIGINT, SIGTERM}) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
            struct sigaction act {};
            act.sa_handler = remove_and_reraise;
            // Both held back while the handler removes: a second signal must
            // not end the process halfway (the handler runs once; see there).
            ::sigemptyset(&act.sa_mask);
            ::sigaddset(&act.sa_mask, SIGINT);
            ::sigaddset(&act.sa_mask, SIGTERM);
            act.sa_flags = 0;
            ::sigaction(sig, &act, nullptr);
        }
    });
}

// The slot now naming the entry `name` of the open folder `dir`, or -1
// when all are taken.
int claim_slot(int dir, std::string_view name, FileId file, int held, int folder, bool rmdir_only = false) noexcept {
    if (name.empty() || name.size() > NAME_MAX) return -1;
    install_removal_handlers();
    for (int i = 0; i < static_cast<int>(std::size(removal_slots)); ++i) {
        int free = 0;
        if (!removal_slots[i].state.compare_exchange_strong(free, 1)) continue;
        removal_slots[i].dir = dir;
        removal_slots[i].file = file;
        removal_slots[i].held.store(held + 1);
        removal_slots[i].folder = folder + 1;
        removal_slots[i].rmdir_only = rmdir_only;
        std::memcpy(removal_slots[i].name, name.data(), name.size());
        removal_slots[i].name[name.size()] = '\0';
        removal_slots[i].state.store(2);
        return i;
    }
    return -1;
}

void keep_on_signal(int& slot) {
    if (slot >= 0) removal_slots[slot].state.store(0);
    slot = -1;
}

// The folder `base`, opened to make entries in. Throws Error (OS text,
// `context`).
Fd open_base(const stdfs::path& base, const std::string& context) {
    Fd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) throw_os_error(errno, context);
    return folder;
}

}  // namespace

RemovedOnSignal::RemovedOnSignal(int folder, std::string_view name, FileId file) noexcept
    : slot_(claim_slot(folder, name, file, -1, -1)) {}

RemovedOnSignal::RemovedOnSignal(int folder, std::string_view name, int held, int itself) noexcept
    : slot_(claim_slot(folder, name, {}, held, itself)) {}

RemovedOnSignal::RemovedOnSignal(EmptyFolder, int folder, std::string_view name, FileId made) noexcept
    : slot_(claim_slot(folder, name, made, -1, -1, true)) {}

RemovedOnSignal& RemovedOnSignal::operator=(RemovedOnSignal&& other) noexcept {
    if (this != &other) {
        keep();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

void RemovedOnSignal::keep() noexcept { keep_on_signal(slot_); }

void RemovedOnSignal::forget_held() noexcept {
    if (slot_ >= 0) removal_slots[slot_].held.store(0);
}

void TemporaryEntry::release() noexcept {
    on_signal_.keep();
    path_.clear();
}

TempDir::TempDir(std::string_view prefix) : TempDir(temp_dir(), prefix) {}

namespace {

// A random name `make` could create (it returns false with errno set when
// it could not); another try only when the name was taken.
template <class Make>
std::string make_fresh(std::string_view prefix, std::string_view suffix, const std::string& context, Make make) {
    for (int attempt = 0;; ++attempt) {
        std::string name = random_name(prefix, suffix);
        if (make(name)) return name;
        if (errno != EEXIST || attempt > 100) throw_os_error(errno, context);
    }
}

}  // namespace

TempDir::TempDir(const stdfs::path& base, std::string_view prefix) {
    const std::string context = "creating a temporary folder in " + base.string();
    folder_ = open_base(base, context);
    const SignalsHeld held;
    name_ = make_fresh(prefix, "", context, [&](const std::string& name) {
        struct stat st {};
        errno = make_own_folder(folder_.get(), name.c_str(), itself_, st);
        return errno == 0;
    });
    path_ = base / name_;
    const stdfs::path proc = "/proc/self/fd/" + std::to_string(itself_.get());
    via_ = ::faccessat(AT_FDCWD, proc.c_str(), X_OK, 0) == 0 ? proc : path_;
    on_signal_ = RemovedOnSignal(folder_.get(), name_, -1, itself_.get());
}

TempDir::~TempDir() {
    // Through the folder made, never its name alone (see `RemovalSlot::folder`).
    if (!path_.empty()) remove_held_folder(folder_.get(), name_.c_str(), itself_.get());
    // Registered until it is gone.
    on_signal_.keep();
}

TempFile::TempFile(std::string_view prefix, std::string_view suffix) {
    const stdfs::path base = temp_dir();
    const std::string context = "creating a temporary file in " + base.string();
    folder_ = open_base(base, context);
    // Locked by its writer as every temporary is: a sweep of the temporary
    // folder judges it by the same rule.
    const SignalsHeld held;
    name_ = make_fresh(prefix, suffix, context, [&](const std::string& name) {
        fd_ = create_temporary(folder_.get(), name.c_str(), O_RDWR, 0600);
        return fd_ >= 0;
    });
    path_ = base / name_;
    struct stat made {};
    ::fstat(fd_, &made);
    id_ = id_of(made);
    on_signal_ = RemovedOnSignal(folder_.get(), name_, id_);
}

void TempFile::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

TempFile::~TempFile() {
    // Only while its name still holds it: whoever may write into the
    // temporary directory may have put a file of the user's there.
    // Its lock kept until the name is gone, which keeps a sweep away.
    Fd held(fd_);
    if (!path_.empty()) remove_proved(folder_.get(), name_.c_str(), id_, held);
    // Registered until it is gone.
    on_signal_.keep();
}

namespace {

// Whether `to` holds what the descriptor `held`, kept open across a move,
// reaches. Both are asked as they stand now, never an earlier number: a
// rename may give the entry another one (overlayfs with layers on two file
// systems copies a lower file with two names up under the upper copy's
// number, and numbers a folder afresh once the kernel has let it go),
// while the descriptor follows the entry wherever it went. Its identity
// now, or none when `to` holds something else.
std::optional<FileId> holds_held(const stdfs::path& to, int held, const std::string& context) {
    struct stat now {};
    struct stat at {};
    if (::fstat(held, &now) != 0 || ::lstat(to.c_str(), &at) != 0) throw_os_error(errno, context);
    if (!same_file(now, at)) return std::nullopt;
    return id_of(now);
}

}  // namespace

FileId move_entry(const stdfs::path& from, const stdfs::path& to, Over over) {
    const std::string context = "moving " + from.string();
    // What lands at `to` must be what was moved.
    const auto landed = [&](const Fd& moved) {
        if (const auto id = holds_held(to, moved.get(), context)) return *id;
        throw Error(context + ": " + to.string() + " does not hold what was moved there; another took its place");
    };
    const Fd moved(::open(from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!moved.valid()) throw_os_error(errno, context);
    const int renamed = rename_over(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), over);
    if (renamed == 0) return landed(moved);
    if (renamed != EXDEV) throw_os_error(renamed, context);

    const auto folder_of = [](const stdfs::path& p) {
        return p.has_parent_path() ? p.parent_path() : stdfs::path(".");
    };
    const Fd from_dir(::open(folder_of(from).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (from_dir.get() < 0) throw_os_error(errno, context);
    const Fd to_dir(::open(folder_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (to_dir.get() < 0) throw_os_error(errno, context);
    const std::string from_name = from.filename().string();
    const std::string to_name = to.filename().string();

    // What a run killed during such a copy left here goes first.
    sweep_temporaries(to_dir.get());
    TemporaryCopy copy;
    int err = copy.make(from_dir.get(), from_name.c_str(), to_dir.get());
    signal_point("move-copy");
    // The copy must be on disk, and under its name, before the source goes:
    // a power cut must not leave a half-written copy as the only one.
    if (err == 0)
        err = walk_to_flush(to_dir.get(), copy.name().c_str(), to, [](Fd fd, int at, const stdfs::path&) {
            // A folder its owner may not read is flushed with its whole file system.
            return fd.valid() ? flush(fd.get()) : flush_file_system(at);
        });
    const Fd copied = err == 0 ? copy.held() : Fd();
    if (err == 0 && !copied.valid()) err = errno;
    if (err == 0) err = copy.place(to_name.c_str(), over);
    if (err == 0) err = flush(to_dir.get());
    if (err != 0) throw_os_error(err, context);
    const FileId placed = landed(copied);
    // What was copied, not what another may have put at its name since.
    if (const int gone = copy.remove_source(from_dir.get(), from_name.c_str()); gone != 0 && gone != ENOENT)
        throw_os_error(gone, context);
    return placed;
}

}  // namespace vorl_duvu::core::fs
