#include "core/temporary_sweep.hpp"

#include "core/file_systems.hpp"
#include "core/interrupted.hpp"
#include "core/temporary_names.hpp"
#include "core/temporary_proof.hpp"
#include "core/temporary_removal.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The one judge of what a writer abandoned, and the sweep that removes it.

namespace vorl_duvu::core::fs {

int take_lock(int fd) noexcept {
    return retry_interrupted([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0 ? 0 : errno;
}

namespace {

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

// Whether `seen` and `now`, two looks at what is to be one entry of a
// temporary folder's, may show one: the same file; or, where the file
// system's inode numbers do not stay (a driver may number a name afresh
// between two looks), an entry of the same type on the same device, the
// folder's proof then telling it, judged through the descriptor opened.
bool may_be_one(const struct stat& seen, const struct stat& now) {
    if (same_file(seen, now)) return true;
    return seen.st_dev == now.st_dev && (seen.st_mode & S_IFMT) == (now.st_mode & S_IFMT) &&
           !inode_numbers_stay(seen.st_dev);
}

// The lock file of the temporary folder `dir` (the open folder `folder`
// of this user's, mode 0700), opened as `open_candidate` does, to be read
// too; a closed one when it is not a regular file of this user's with one
// name. Looked at before it is opened: a FIFO or a device put there is
// never opened (a FIFO could keep the sweep waiting, a device do what its
// open does); and the file opened must be the one looked at (`may_be_one`).
Fd folder_lock(int dir) {
    const auto proper = [](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
    };
    struct stat named {};
    if (::fstatat(dir, kFolderLock, &named, AT_SYMLINK_NOFOLLOW) != 0 || !proper(named)) return Fd();
    Fd lock = open_candidate(dir, kFolderLock, O_RDWR);
    struct stat st {};
    if (!lock.valid() || ::fstat(lock.get(), &st) != 0 || !proper(st) || !may_be_one(named, st)) return Fd();
    return lock;
}

// Whether `name` is what `make_folder_lock` writes a folder's proof under
// before the lock file takes it.
bool is_lock_in_making(std::string_view name) { return is_temporary_copy_of(name, kFolderLock); }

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

// Whether `inner` of the folder `dir` (`in`, its status) is an empty folder
// of this user's, judged as opened.
bool empty_own_folder(int dir, const std::string& inner, const struct stat& in) {
    if (!S_ISDIR(in.st_mode) || in.st_uid != ::geteuid()) return false;
    const Fd opened_dir(::openat(dir, inner.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    return opened_dir.valid() && ::fstat(opened_dir.get(), &opened) == 0 && same_file(opened, in) &&
           folder_is_empty(opened_dir.get());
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
//   this user's processes could name so; or, where the name's proof fails
//   (a file system that numbers its files afresh when mounted again), one
//   empty folder of this user's, as a folder emptied before its removal is
//   left: its rmdir takes nothing, and fails should anything come into it;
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
    if (!dir.valid() || ::fstat(dir.get(), &opened) != 0 || !may_be_one(st, opened)) return false;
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
        const bool removed = gone && names->size() == 1 &&
                             (names_removed_entry(dir.get(), in.st_ino, inner) ||
                              empty_own_folder(dir.get(), inner, in));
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
        // The folder opened is judged by its proof before any number is
        // compared: where numbers do not stay, a number seen afresh says
        // nothing against the folder (`may_be_one`), and the proof alone,
        // read through the descriptor, tells it.
        dir = Fd(::openat(folder, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (!dir.valid() || ::fstat(dir.get(), &opened) != 0 || opened.st_uid != ::geteuid() ||
            (opened.st_mode & 077) != 0)
            return Fd();
        locked = folder_lock(dir.get());
        if (!locked.valid() || take_lock(locked.get()) != 0 || !holds_proof(locked.get(), dir.get()) ||
            !may_be_one(st, opened))
            return Fd();
        // The name still holds a folder that may be the one proved; the
        // folder is emptied through `dir`, its name taken only by an rmdir.
        struct stat named {};
        if (::fstatat(folder, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !may_be_one(st, named)) return Fd();
        judged = std::move(dir);
        return locked;
    }
    locked = open_candidate(folder, entry.c_str());
    struct stat opened {};
    if (locked.valid() && (::fstat(locked.get(), &opened) != 0 || !same_file(opened, st))) return Fd();
    if (!locked.valid() || take_lock(locked.get()) != 0) return Fd();
    if (!name_holds(folder, entry.c_str(), st)) return Fd();
    return locked;
}

}  // namespace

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
            return remove_if_named(folder_fd, std::string(name).c_str(), id_of(st), dir.get()) == 0;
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

}  // namespace vorl_duvu::core::fs
