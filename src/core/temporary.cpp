#include "core/temporary.hpp"

#include "core/error.hpp"
#include "core/file_systems.hpp"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The program's temporaries: files made and locked by their writer,
// folders made and proved, copies put in place, and the moves across file
// systems made of them.

namespace vorl_duvu::core::fs {

int close_error(int fd) noexcept {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return errno;
    return ::close(dup) == 0 ? 0 : errno;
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

// The folder `base`, opened to make entries in. Throws Error (OS text,
// `context`).
Fd open_base(const stdfs::path& base, const std::string& context) {
    Fd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) throw_os_error(errno, context);
    return folder;
}

}  // namespace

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
