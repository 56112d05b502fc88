#pragma once
// Removals of what the program made, never by name alone: through a private
// folder beside the entry (".zuvu-zuzi-gone-{pid}-{n}"), one by one or in a
// batch; a held folder emptied through its descriptor; and the removal when
// SIGINT or SIGTERM ends the program, with the holding back of those
// signals across a step a signal must not cut.

#include <csignal>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/fs.hpp"

namespace vorl_duvu::core::fs {

// Whether `a` and `b` are one file (device and inode).
bool same_file(const struct stat& a, const struct stat& b);

// Whether the entry `name` of `folder` is still `st`.
bool name_holds(int folder, const char* name, const struct stat& st);

// The identity of the entry whose status is `st`.
FileId id_of(const struct stat& st);

// `remove_proved` where no private folder can be made beside the entry (a
// full or read-only disk) or the entry cannot be moved into one: the name
// judged as it stands, then removed. Async-signal-safe.
int remove_if_named(int dir, const char* name, FileId what, int held = -1) noexcept;

// Makes the folder `name` in `parent` (mode 0700) and opens it as `dir`
// (`st` its status), taken for the one made only when nothing has changed
// it since (see the definition). 0 or errno (EEXIST: the name was taken,
// or holds what this call did not make). Async-signal-safe.
int make_own_folder(int parent, const char* name, Fd& dir, struct stat& st) noexcept;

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

}  // namespace vorl_duvu::core::fs
