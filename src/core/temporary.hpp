#pragma once
// The temporary files and folders this program writes: made under a lock
// their writer holds, removed when a signal ends the program, and swept by
// a later run only once their writer is provably gone.

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "core/fs.hpp"
#include "core/test_hooks.hpp"

namespace vorl_duvu::core::fs {

// The program's temporaries: every file it writes beside a final name, the
// folders it fills before they take a final name or empties into one (a
// copy across file systems, an archive's staging folder) and its archives
// in the temporary folder. Their names are recognised here alone:
//   ".zuvu-zuzi-{pid}-{n}.part"      a file or folder beside its final name
//                                    (".zuvu-zuzi-{pid}-m{n}.part" of earlier runs)
//   ".zuvu-zuzi-stage-{pid}-{6}"     an archive's staging folder
//   "zuvu-zuzi-{kind}-{pid}-{6}.part" an archive in the temporary folder
//   ".{file}.tmp-{6}"                a file the program names itself, being replaced
//   ".zuvu-zuzi-gone-{pid}-{n}"      the private folder of a removal (`remove_proved`)
// ({6}: six letters or digits). A file is held under an exclusive flock(2)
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
//
// The one judge: an entry is abandoned when (asked in this order) the
// process its name carries is gone or the entry predates the last boot
// (process ids start again after one); it is a regular file under any of
// those names, or a folder under one of the program's own names that is
// this user's, mode 0700, and holds the lock file as a regular file of
// this user's with no other name, holding that folder's proof; its lock
// (of the file, or the folder's lock file) is free; and the name still
// holds what was judged. A folder under one of the program's own names
// that its maker left as good as empty needs no proof (see
// `temporary_abandoned`). Nothing is followed. A folder's name alone is
// never enough: anyone who may rename a folder of the user's into such a
// name, and any archive or repository the program unpacks (which may hold
// a private folder under such a name with a lock file in it), cannot know
// the inode number and birth time a folder gets when it is made, and a
// folder renamed keeps both; whoever may look at the folder can read them,
// but not the user's secret they are keyed with. A lock file without the
// proof (an empty one, or the bare numbers, as earlier runs wrote) proves
// nothing: that folder stays. On FAT and
// exFAT, whose inode numbers do not outlast a mount, no folder is ever
// proved.

// The one removal of an entry by its name in a folder others may write
// into: removes `name` of `dir` (a file, a link, or an empty folder) only
// when it is `what`. Whoever may write into `dir` may exchange another
// entry into `name` at any moment (a rename needs no right over the entry
// itself), so a check of the name followed by a removal by name could
// remove that one: the entry is first renamed into a private folder made
// beside it (mode 0700, this user's, proved as made; see
// `make_own_folder`), judged there, where no one else may rename it, and
// removed there; what it is not goes back to its name (or, should that be
// taken meanwhile, stays whole in that folder). Where no such folder can
// be made (a full disk, no descriptor left), the name is judged and removed
// as it stands, but only in a folder where no one else may rename entries;
// elsewhere it stays, and the answer says why.
// SIGINT and SIGTERM are held back meanwhile (see `create_temporary`): a
// signal never leaves the private folder behind; one a SIGKILL leaves is
// swept once its process is gone, while it is still private and empty or
// holds only the entry it was removing: that entry is named there by the
// private folder's birth time and its own inode number where the file
// system keeps birth times (proof without the user's secret, which may be
// lost by then), else by a digest of the two under that secret, which
// nothing unpacked or renamed in can carry, and goes with the folder (as
// does one an unlinkat refused).
// 0 or errno (ESTALE: `name` held something else).
int remove_proved(int dir, const char* name, FileId what) noexcept;
// The same for an entry the caller holds open as `held` (its writer's lock
// keeping a sweep away), closed as soon as the name is gone and before the
// private folder goes: FUSE keeps a removed file that is still open as a
// hidden one, which would leave that folder behind for good.
int remove_proved(int dir, const char* name, FileId what, Fd& held) noexcept;

// A loop of removals (the kept copies a change drops, the files an undo
// gives back): while it lives, `remove_proved` in this thread makes the
// private folder beside the entries of a folder once, at the first removal
// there, and takes every later entry of that folder through it, rather
// than making and removing one around each. Each such folder is registered
// for removal on SIGINT or SIGTERM (it is empty between two removals) and
// removed when the batch ends; one left holding an entry that could not go
// back stays, as a lone removal's would; one that cannot take the next
// entry (another removed it, or it lies on another mount than that entry's
// name) is given up and that entry removed as a lone removal would. Ended
// before the folders it removed from are flushed: their private folders'
// rmdirs are part of what that flush makes durable. Made and ended in one
// thread; one inside another keeps its own private folders, removed when
// it ends. Without memory for it, removals go one by one.
struct RemovalPlaces;
class RemovalBatch {
public:
    RemovalBatch() noexcept;
    ~RemovalBatch();
    RemovalBatch(const RemovalBatch&) = delete;
    RemovalBatch& operator=(const RemovalBatch&) = delete;
    // The private folders of the batch alive in this thread removed now
    // (the next removal makes them again): before a folder they may lie in
    // is judged by what it holds.
    static void end_places() noexcept;

private:
    RemovalPlaces* outer_ = nullptr;
    RemovalPlaces* places_ = nullptr;
};

// Removes the folder held open as `folder`, known as `name` of `dir`: what
// is below it goes through `folder` itself, then the name through
// `remove_proved`. A folder put at `name` keeps all it holds; an rmdir can
// only ever take an empty folder. 0, or the errno of the
// first failure (ESTALE: the name no longer held it, which stays emptied).
int remove_held_folder(int dir, const char* name, int folder) noexcept;

// The lock file inside a temporary folder.
inline constexpr const char* kFolderLock = ".zuvu-zuzi-lock";

// The proof a temporary folder's lock file holds of the open folder
// `folder`: one line, the HMAC-SHA256 of its inode number and, where the
// file system keeps it, birth time (not its device, whose number may
// change at the next boot) under the user's secret
// ("{config}/zuvu-zuzi/temporaries.key", made once, mode 0600; believed
// only as a regular file of this user's with one name and no bit for
// group or others). None where it cannot be given: FAT and exFAT, whose
// inode numbers are made up afresh at each mount; no configuration
// folder; a key file that cannot be believed.
// With `make_key` false, none too where the user has no secret yet: a
// proof to judge by needs no new one.
std::optional<std::string> folder_proof(int folder, bool make_key = true);
// The birth time of the open file, folder or link `fd` ("{seconds}.{nano
// seconds}"), the one number of it no one can set; none where the file
// system keeps none, or makes its numbers up afresh at each mount.
std::optional<std::string> birth_time(int fd);

// Whether `name` is one of the program's temporary names carrying a
// process id (all but ".{file}.tmp-{6}").
bool is_program_temporary(std::string_view name);
// The file a ".{file}.tmp-" and six letters or digits stands beside, the
// copy being written to replace it: `file` (which may itself be one of the
// program's names, a kept copy's ".{state file}.before-{pid}" among them);
// none for any other name.
std::optional<std::string_view> temporary_copy_target(std::string_view name);
// Whether `name` is ".{file}.tmp-" and six letters or digits.
bool is_temporary_copy_of(std::string_view name, std::string_view file);
// A fresh ".zuvu-zuzi-{pid}-{n}.part" of this process (its counter never
// repeats within the run).
std::string next_temporary_name();
// `head`, six random letters or digits, and `tail`.
std::string random_name(std::string_view head, std::string_view tail);

class RemovedOnSignal;

// A loop that makes temporaries one after another (the files a package
// places, a tree it copies): while it lives, SIGINT and SIGTERM are held
// back in this thread once, at its first creation, rather than around each
// creation, and let through again at a creation once they have been held
// 20 ms, and when it ends; never while a temporary of this thread is made
// and not yet registered for removal. A signal waits at most that long
// beside the file being written. Made and ended in one thread, around
// nothing that blocks (a download, a child).
class TemporaryBatch {
public:
    TemporaryBatch() noexcept;
    ~TemporaryBatch();
    TemporaryBatch(const TemporaryBatch&) = delete;
    TemporaryBatch& operator=(const TemporaryBatch&) = delete;
};

// SIGINT and SIGTERM held back in this thread while this object lives (a
// pending one is delivered when it goes), as across a temporary's creation
// until its registration for removal: a signal then never finds something
// made and not yet registered, nor a step of several half done.
class SignalsHeld {
public:
    SignalsHeld() noexcept;
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_{};
    bool own_ = false;
};

// Whether the entry `name` of `folder` is still `st`.
bool name_holds(int folder, const char* name, const struct stat& st);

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

// Whether the entry `name` of `folder` is a temporary its writer abandoned
// (see above), or a private folder under one of the program's names its
// maker left as good as empty: its process gone, this user's, mode 0700,
// holding nothing but a lock file still being made (regular, of this
// user's, one name) or, a removal's, the one entry it proves it was
// removing. Nothing is removed.
bool temporary_abandoned(int folder_fd, std::string_view name);
// Removes `name` from `folder` (a folder with what is below it) when it is
// abandoned, holding its lock while the name goes. Whether it was removed.
bool remove_abandoned_temporary(int folder_fd, std::string_view name);
// Removes the abandoned temporaries under the program's own names from
// `folder` (every run that writes into a folder does this first); the
// names removed.
std::vector<std::string> sweep_temporaries(int folder_fd);

// An entry of an open folder removed when SIGINT or SIGTERM ends the
// program (a file while it is `file`, see `remove_proved`; or a folder
// held open as `itself`, emptied through it, see `remove_held_folder`, the
// descriptor `held` of a file inside closed first), until `keep` or the
// destructor. `folder` must stay open meanwhile.
class RemovedOnSignal {
public:
    RemovedOnSignal() = default;
    RemovedOnSignal(int folder, std::string_view name, FileId file) noexcept;
    RemovedOnSignal(int folder, std::string_view name, int held, int itself) noexcept;
    // An empty folder this run made, `made`, taken by an rmdir while it is
    // that one (holding anything, it stays as it is).
    struct EmptyFolder {};
    RemovedOnSignal(EmptyFolder, int folder, std::string_view name, FileId made) noexcept;
    ~RemovedOnSignal() { keep(); }
    RemovedOnSignal(const RemovedOnSignal&) = delete;
    RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;
    RemovedOnSignal(RemovedOnSignal&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
    RemovedOnSignal& operator=(RemovedOnSignal&& other) noexcept;
    void keep() noexcept;
    // Whether a slot holds it (all may be taken).
    bool registered() const noexcept { return slot_ >= 0; }
    // The descriptor `held` is about to be closed by its owner: a signal
    // from now on leaves it alone.
    void forget_held() noexcept;

private:
    int slot_ = -1;
};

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
