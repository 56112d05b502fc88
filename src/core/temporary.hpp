#pragma once
// The temporary files and folders this program writes: made under a lock
// their writer holds, removed when a signal ends the program, and swept by
// a later run only once their writer is provably gone. Built on their names
// (temporary_names), proofs (temporary_proof), removals (temporary_removal)
// and judge (temporary_sweep), which this header brings along.

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/fs.hpp"
#include "core/temporary_names.hpp"
#include "core/temporary_proof.hpp"
#include "core/temporary_removal.hpp"
#include "core/temporary_sweep.hpp"
#include "core/test_hooks.hpp"

namespace vorl_duvu::core::fs {

// The program's temporaries: every file it writes beside a final name, the
// folders it fills before they take a final name or empties into one (a
// copy across file systems, an archive's staging folder) and its archives
// in the temporary folder, each under one of the names core/temporary_names.hpp
// recognises alone. A file is held under an exclusive flock(2)
// by its writer from creation until it is renamed or removed; a folder is
// made mode 0700 and at once given a lock file (`kFolderLock`) that its
// writer holds the same way, holding the folder's proof (`folder_proof`:
// a digest of its inode number and, where kept, birth time, keyed with a
// secret of this user's), so that only the folder's maker can have put it
// there; the proof is written, flushed and locked before the lock file
// takes its name, so that a kill leaves an empty private folder or a
// proved one, never a lock file without its proof. The writer
// checks, once it holds the lock, that the name still holds its file (a
// sweep may have taken it in between, and then the file is made again); a
// lock it cannot take for any other reason removes the new file at once.

// Creates `name` in `folder` exclusively (O_CREAT | O_EXCL | O_NOFOLLOW and
// `flags`, created with `mode`) and takes its lock as above. -1 with errno.
int create_temporary(int folder, const char* name, int flags, mode_t mode) noexcept;
// The same, the new file then removed on SIGINT or SIGTERM through
// `on_signal`: the signals are held back from the creation until it is
// registered (inside a `TemporaryBatch`, by the batch's window), so no
// signal finds it made and not yet registered. The file's identity, taken
// as it was made, is left in `made` when given.
int create_temporary(int folder, const char* name, int flags, mode_t mode, RemovedOnSignal& on_signal,
                     FileId* made = nullptr) noexcept;
// Takes the lock of the file just made at `name`, as `create_temporary`
// does: `entry` is its open descriptor. 0 or errno (ESTALE: the name no
// longer holds it, or another holds its lock; it is never waited for).
int lock_temporary(int folder, const char* name, int entry) noexcept;

// What closing `fd` would report, asked of a duplicate so that `fd` (and
// its lock) stays open: a write the file system could only refuse once the
// file is closed (NFS and FUSE report it there, not at the write). Asked
// before a temporary file takes its final name. 0 or the errno.
int close_error(int fd) noexcept;

// A folder of this program's, made in an open folder, filled, then
// emptied into its final place or removed: mode 0700 with its lock file
// held inside (see above), removed on SIGINT or SIGTERM and by `remove`
// or the destructor. What it is filled with goes into a folder below it,
// never beside the lock file.
class TemporaryFolder {
public:
    TemporaryFolder() = default;
    ~TemporaryFolder() { remove(); }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    // Makes `name` in `parent` (which must stay open while this object
    // holds it), checks that the name holds the empty 0700 folder of this
    // user's that was just made, and writes and locks its lock file; the
    // signals are held back until it is registered for removal. 0 or
    // errno (EEXIST: the name was taken, or holds something this run did
    // not make); nothing made stays on failure.
    int make(int parent, std::string name) noexcept;
    // `make` under a name `next_name` gives, and another as long as the
    // name was taken: whoever may rename entries in `parent` can put a
    // folder of theirs at a name this program is about to use, or exchange
    // the one it just made, at any moment. At most 100 names.
    int make_fresh(int parent, const std::function<std::string()>& next_name) noexcept;
    bool made() const { return folder_.valid(); }
    int fd() const { return folder_.get(); }
    const std::string& name() const { return name_; }
    // Removes what is below it, then its name while that still holds it.
    void remove() noexcept;

private:
    int parent_ = -1;
    std::string name_;
    Fd folder_;
    Fd lock_;
    RemovedOnSignal on_signal_;
};

// A copy of an entry made in a destination folder under a temporary name,
// then put in place by `place` (a file renamed; the copy of a folder or a
// link, made below a `TemporaryFolder`, renamed out of it and the rest
// removed). What
// was made and not placed goes with this object.
class TemporaryCopy {
public:
    // `copy_entry_at` of `name` of `from_dir` into `to_dir`, as a temporary
    // of this program (made, locked and registered for removal on a signal
    // before its first byte is written; a link is copied as a link). With
    // `file_only`, anything but a regular file, as opened, is refused
    // (EINVAL). 0 or the errno of the first failure.
    int make(int from_dir, const char* name, int to_dir, bool file_only = false) noexcept;
    // The temporary entry of the destination folder (to flush it).
    const std::string& name() const { return name_; }
    // The copy made (the file, or the tree or link below the folder), held
    // by a descriptor of its own to check where it lands; a closed one with
    // errno set before `make` succeeded.
    Fd held() const noexcept;
    // Renames the copy to `to_name` of the destination folder, over what
    // `over` says. 0 or errno (EEXIST: the name was taken).
    int place(const char* to_name, Over over = Over::anything) noexcept;
    // Removes the source, `name` of `from_dir` as given to `make`, only
    // while that name still holds what was copied: a folder is emptied
    // through the descriptor it was copied from (see `remove_held_folder`),
    // a file or link through `remove_proved` with the inode copied.
    // Whoever may write into `from_dir` may have put something else there
    // meanwhile; that stays. No tree is ever removed by name. 0 or errno
    // (ESTALE: the name now holds something else).
    int remove_source(int from_dir, const char* name) noexcept;
    TemporaryCopy() = default;
    ~TemporaryCopy();
    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;

private:
    int to_dir_ = -1;
    std::string name_;
    Fd file_;
    // What was copied: its device and inode number, and a folder held open.
    dev_t source_dev_ = 0;
    ino_t source_ino_ = 0;
    Fd source_folder_;
    RemovedOnSignal on_signal_;
    TemporaryFolder folder_;
};

// Renames `from` (a file, a link or a whole folder) to `to`, as rename(2)
// does. When the two lie on different file systems (EXDEV, which overlayfs
// also answers for a folder of its lower layer), `from` is copied into a
// temporary sibling of `to` (a `TemporaryCopy`), renamed into place and
// then removed; the copy keeps folders, regular files with their
// permission bits and links as links, and refuses anything else. What
// lands at `to` is checked to be what was moved (or its copy): a name
// reached through a folder someone else may write into may have been
// exchanged meanwhile. The entry is held open across the move and `to`
// compared with what that descriptor reaches afterwards, never with the
// number it had before: a rename may renumber it (overlayfs with
// xino=off). With `Over::nothing` it takes only a free name (EEXIST
// otherwise, and `from` stays). The identity of what landed, as it is now.
// Throws Error (OS text, context "moving {from}").
FileId move_entry(const stdfs::path& from, const stdfs::path& to, Over over = Over::anything);

// Temporary folders and files (`TempDir`, `TempFile`) are also removed when
// SIGINT or SIGTERM ends the program, unless another handler was installed
// for that signal first; the signal then ends the program as it would have.

// What `TempDir` and `TempFile` share: an entry made in an open folder
// (the temporary directory unless given), known there by its name, and
// registered for removal on a signal.
class TemporaryEntry {
public:
    TemporaryEntry(const TemporaryEntry&) = delete;
    TemporaryEntry& operator=(const TemporaryEntry&) = delete;
    const stdfs::path& path() const { return path_; }
    // Keeps the entry after destruction (it was moved into place, or is
    // reported to the user).
    void release() noexcept;

protected:
    TemporaryEntry() = default;
    ~TemporaryEntry() = default;

    Fd folder_;
    std::string name_;
    stdfs::path path_;
    RemovedOnSignal on_signal_;
};

// A fresh folder under the temporary directory, removed with this object
// or by a signal through the descriptor it was made with, never by its
// name (see `remove_held_folder`): whoever may write into the temporary
// directory may put a folder of the user's at that name.
class TempDir : public TemporaryEntry {
public:
    explicit TempDir(std::string_view prefix = "zuvu-zuzi-");
    // A fresh folder inside `parent` instead of the temporary directory.
    TempDir(const stdfs::path& parent, std::string_view prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // The folder made, held open: reach what is inside through it.
    int fd() const { return itself_.get(); }
    // A path to the folder through its descriptor ("/proc/self/fd/{n}"),
    // for what must be given a path (a program, a path-taking helper):
    // whoever may rename entries in the temporary directory may exchange
    // the folder's name with a folder of theirs at any moment, never the
    // folder this path reaches. The name itself (`path`) only where /proc
    // is not mounted.
    const stdfs::path& via() const { return via_; }

private:
    Fd itself_;
    stdfs::path via_;
};

// A fresh, empty file under the temporary directory, named `prefix`, six
// random characters and `suffix`, created exclusively (an existing name or a
// planted link is never opened) and held under its writer's lock as the
// program's temporaries are (see above); removed with this object.
class TempFile : public TemporaryEntry {
public:
    TempFile(std::string_view prefix, std::string_view suffix);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // The descriptor the file was created with (read and write), open until
    // this object goes away: write through it rather than open the name again.
    int fd() const { return fd_; }
    // Closes that descriptor, and its lock with it (the process id in the
    // name keeps a sweep away), once nothing more is written through it:
    // before the file is moved by its name to another file system, whose
    // removal of the source must not meet it still open (FUSE keeps a
    // removed file that is open as a hidden one, which would leave the
    // removal's private folder behind for good). `fd` is -1 afterwards.
    void close() noexcept;

private:
    int fd_ = -1;
    FileId id_;
};

}  // namespace vorl_duvu::core::fs
