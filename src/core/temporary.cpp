#include "core/temporary.hpp"

#include "core/error.hpp"
#include "core/process.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The program's temporaries: made and locked by their writer, judged and
// swept once abandoned, and removed when a signal ends the program.

namespace vorl_duvu::core::fs {

namespace {

// The process id a temporary name carries (".zuvu-zuzi-{pid}-{n}.part",
// ".zuvu-zuzi-{pid}-m{n}.part"), none for another name.
std::optional<pid_t> program_temporary_pid(std::string_view name) {
    constexpr std::string_view head = ".zuvu-zuzi-";
    constexpr std::string_view tail = ".part";
    if (!name.starts_with(head) || !name.ends_with(tail)) return std::nullopt;
    name.remove_prefix(head.size());
    name.remove_suffix(tail.size());
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
    const auto pid_text = name.substr(0, dash);
    auto counter = name.substr(dash + 1);
    if (counter.starts_with('m')) counter.remove_prefix(1);
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(pid_text) || !digits(counter) || pid_text.front() == '0') return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(pid_text)));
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
// still runs, for the file `st`. This process counts as running.
bool writer_may_run(pid_t pid, const struct stat& st) {
    if (pid == ::getpid()) return true;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    // That id after a restart belongs to another process.
    const long booted = boot_time();
    return booted == 0 || st.st_ctim.tv_sec >= booted;
}

// Opens and locks `name` of `folder` when it is an abandoned temporary;
// the locked descriptor, or a closed one.
Fd lock_abandoned(int folder, std::string_view name, bool& is_folder) {
    if (!is_safe_component(name)) return Fd();
    const std::string entry(name);
    Fd fd(::openat(folder, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return Fd();
    const auto pid = program_temporary_pid(name);
    is_folder = S_ISDIR(st.st_mode);
    // A folder only under the program's own names (a copy across file
    // systems is filled as a folder).
    if (!S_ISREG(st.st_mode) && !(is_folder && pid)) return Fd();
    int rc;
    while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return Fd();
    struct stat named {};
    if (::fstatat(folder, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino)
        return Fd();
    if (pid && writer_may_run(*pid, st)) return Fd();
    return fd;
}

}  // namespace

int lock_temporary(int folder, const char* name, int entry) noexcept {
    int rc;
    while ((rc = ::flock(entry, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    // Held already, by a sweep judging it or by someone who opened the new
    // file to keep this run waiting: the name is given up as if swept, and
    // the caller makes the file again or under another name.
    if (rc != 0 && errno == EWOULDBLOCK) return ESTALE;
    // A file system without locks (or one that maps them to record locks,
    // which a folder opened for reading cannot take: EBADF) leaves the
    // process id in the name to keep a sweep away.
    if (rc != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL && errno != EBADF)
        return errno;
    struct stat ours {};
    struct stat named {};
    if (::fstat(entry, &ours) != 0) return errno;
    if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != ours.st_dev ||
        named.st_ino != ours.st_ino)
        return ESTALE;
    return 0;
}

int create_temporary(int folder, const char* name, int flags, mode_t mode) noexcept {
    // A sweep that found the file before its lock was taken may have
    // removed it: it is made again, a few times at most.
    for (int attempt = 0;; ++attempt) {
        const int fd = ::openat(folder, name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return -1;
        const int err = lock_temporary(folder, name, fd);
        if (err == 0) return fd;
        ::close(fd);
        if (err != ESTALE || attempt >= 8) {
            errno = err == ESTALE ? EEXIST : err;
            return -1;
        }
    }
}

bool temporary_abandoned(int folder_fd, std::string_view name) {
    bool is_folder = false;
    return lock_abandoned(folder_fd, name, is_folder).valid();
}

bool remove_abandoned_temporary(int folder_fd, std::string_view name) {
    bool is_folder = false;
    const Fd held = lock_abandoned(folder_fd, name, is_folder);
    if (!held.valid()) return false;
    const std::string entry(name);
    return (is_folder ? remove_tree_at(folder_fd, entry.c_str()) : ::unlinkat(folder_fd, entry.c_str(), 0)) == 0;
}

bool is_program_temporary(std::string_view name) { return program_temporary_pid(name).has_value(); }

std::vector<std::string> sweep_temporaries(int folder_fd) {
    std::vector<std::string> removed;
    const auto names = list_folder(folder_fd);
    if (!names) return removed;
    for (const auto& name : *names)
        if (is_program_temporary(name) && remove_abandoned_temporary(folder_fd, name)) removed.push_back(name);
    return removed;
}

void signal_point(std::string_view point) noexcept {
    static const char* const at = std::getenv("ZUVU_TEST_SIGNAL_AT");
    if (!at) return;
    const std::string_view spec = at;
    const auto colon = spec.find(':');
    if (colon == std::string_view::npos || spec.substr(colon + 1) != point) return;
    const auto sig = spec.substr(0, colon);
    ::raise(sig == "INT" ? SIGINT : sig == "KILL" ? SIGKILL : SIGTERM);
}

bool test_switch(std::string_view name) noexcept {
    static const char* const on = std::getenv("ZUVU_TEST_SWITCH");
    return on && std::string_view(on) == name;
}

namespace {

// Entries removed when SIGINT or SIGTERM ends the program: a path (from
// the current folder when relative), or one entry of an open folder. A
// slot is claimed (free -> filling), filled, then published (ready); the
// handler reads only ready slots and calls only async-signal-safe functions.
struct RemovalSlot {
    std::atomic<int> state{0};  // 0 free, 1 filling, 2 ready
    int dir = AT_FDCWD;
    bool tree = true;  // else a file alone: a folder put at its name stays
    char path[PATH_MAX];
};
RemovalSlot removal_slots[64];

void remove_and_reraise(int sig) {
    // A child writing into those paths is ended and reaped first, so it
    // writes nothing more into them while they are removed.
    if (const pid_t child = process::child_ended_on_signal(); child > 0) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (auto& slot : removal_slots) {
        if (slot.state.load() != 2) continue;
        if (slot.tree)
            remove_tree_unchecked(slot.dir, slot.path);
        else
            ::unlinkat(slot.dir, slot.path, 0);
    }
    ::signal(sig, SIG_DFL);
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
            ::sigemptyset(&act.sa_mask);
            act.sa_flags = SA_RESETHAND;
            ::sigaction(sig, &act, nullptr);
        }
    });
}

// The slot now naming `name` in `dir`, or -1 when all are taken (the
// entry is then left to the next run's sweep).
int claim_slot(int dir, std::string_view name, bool tree) noexcept {
    if (name.size() >= PATH_MAX) return -1;
    install_removal_handlers();
    for (int i = 0; i < static_cast<int>(std::size(removal_slots)); ++i) {
        int free = 0;
        if (!removal_slots[i].state.compare_exchange_strong(free, 1)) continue;
        removal_slots[i].dir = dir;
        removal_slots[i].tree = tree;
        std::memcpy(removal_slots[i].path, name.data(), name.size());
        removal_slots[i].path[name.size()] = '\0';
        removal_slots[i].state.store(2);
        return i;
    }
    return -1;
}

// The slot now naming `path` (made absolute), or -1 when all are taken.
int remove_on_signal(const stdfs::path& path) {
    std::error_code ec;
    const std::string abs = stdfs::absolute(path, ec).string();
    if (ec) return -1;
    return claim_slot(AT_FDCWD, abs, true);
}

void keep_on_signal(int& slot) {
    if (slot >= 0) removal_slots[slot].state.store(0);
    slot = -1;
}

}  // namespace

RemovedOnSignal::RemovedOnSignal(int folder, std::string_view name, bool tree) noexcept
    : slot_(claim_slot(folder, name, tree)) {}

RemovedOnSignal& RemovedOnSignal::operator=(RemovedOnSignal&& other) noexcept {
    if (this != &other) {
        keep();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

void RemovedOnSignal::keep() noexcept { keep_on_signal(slot_); }

TempDir::TempDir(std::string_view prefix) : TempDir(temp_dir(), prefix) {}

TempDir::TempDir(const stdfs::path& base, std::string_view prefix) {
    std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw_os_error(errno, "creating a temporary folder in " + base.string());
    path_ = tmpl;
    slot_ = remove_on_signal(path_);
}

void TempDir::release() {
    keep_on_signal(slot_);
    path_.clear();
}

TempDir::~TempDir() {
    keep_on_signal(slot_);
    if (!path_.empty()) remove_quietly(path_);
}

TempFile::TempFile(std::string_view prefix, std::string_view suffix) {
    const stdfs::path base = temp_dir();
    std::string tmpl = (base / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    fd_ = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd_ < 0) throw_os_error(errno, "creating a temporary file in " + base.string());
    path_ = tmpl;
    slot_ = remove_on_signal(path_);
}

void TempFile::release() {
    keep_on_signal(slot_);
    path_.clear();
}

TempFile::~TempFile() {
    keep_on_signal(slot_);
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace vorl_duvu::core::fs
