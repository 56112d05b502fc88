#pragma once
// Listing a folder, and the temporary files this program writes beside a
// final name: made under a lock their writer holds, removed when a signal
// ends the program, and swept by a later run only once their writer is
// provably gone.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/fs.hpp"

namespace vorl_duvu::core::fs {

// The names in the open folder `folder` ("." and ".." left out), read from
// the top of a fresh open of that folder: a descriptor read before (or one
// sharing its position) lists on some file systems (btrfs) only the entries
// that existed when it was opened or last rewound. None with errno set when
// the folder cannot be read. The one way this program lists a folder it
// holds open.
std::optional<std::vector<std::string>> list_folder(int folder);

// Temporary files this program writes beside their final name are held
// under an exclusive flock(2) by their writer from creation until they are
// renamed or removed; the writer checks, once it holds the lock, that the
// name still holds its file (a sweep may have taken it in between, and
// then the file is made again). Such a file is abandoned when that lock is
// free, the name still holds the file, and, for a name that carries the
// writer's process id, that process is gone or the file predates the last
// boot (process ids start again after one).

// Creates `name` in `folder` exclusively (O_CREAT | O_EXCL | O_NOFOLLOW and
// `flags`, created with `mode`) and takes its lock as above. -1 with errno.
int create_temporary(int folder, const char* name, int flags, mode_t mode) noexcept;
// Takes the lock of the entry just made at `name` (a folder being filled),
// as `create_temporary` does for a file: `entry` is its open descriptor.
// 0 or errno (ESTALE: the name no longer holds it, or another holds its
// lock; it is never waited for).
int lock_temporary(int folder, const char* name, int entry) noexcept;

// What closing `fd` would report, asked of a duplicate so that `fd` (and
// its lock) stays open: a write the file system could only refuse once the
// file is closed (NFS and FUSE report it there, not at the write). Asked
// before a temporary file takes its final name. 0 or the errno.
int close_error(int fd) noexcept;

// Whether the entry `name` of `folder` is a temporary file its writer
// abandoned (see above): a regular file (a folder too for the program's
// own ".zuvu-zuzi-{pid}-…" names), never a link. Nothing is removed.
bool temporary_abandoned(int folder_fd, std::string_view name);
// Removes `name` from `folder` when it is abandoned, holding its lock
// while the name goes. Whether it was removed.
bool remove_abandoned_temporary(int folder_fd, std::string_view name);
// Whether `name` is one of the program's own temporary names,
// ".zuvu-zuzi-{pid}-{n}.part" or ".zuvu-zuzi-{pid}-m{n}.part".
bool is_program_temporary(std::string_view name);
// Removes the abandoned temporaries under the program's own names from
// `folder` (the next run that writes into a folder does this); the names
// removed.
std::vector<std::string> sweep_temporaries(int folder_fd);

// An entry of an open folder removed when SIGINT or SIGTERM ends the
// program (a file, or with `tree` a folder with what is below it), until
// `keep` or the destructor. `folder` must stay open meanwhile.
class RemovedOnSignal {
public:
    RemovedOnSignal() = default;
    RemovedOnSignal(int folder, std::string_view name, bool tree = false) noexcept;
    ~RemovedOnSignal() { keep(); }
    RemovedOnSignal(const RemovedOnSignal&) = delete;
    RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;
    RemovedOnSignal(RemovedOnSignal&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
    RemovedOnSignal& operator=(RemovedOnSignal&& other) noexcept;
    void keep() noexcept;

private:
    int slot_ = -1;
};

// The test switch ZUVU_TEST_SIGNAL_AT={signal}:{point} (signal "TERM",
// "INT" or "KILL") raises that signal when the program reaches the named
// point ("commit:{name}" before a streamed file takes its name,
// "move-copy" once a copy across file systems is made).
void signal_point(std::string_view point) noexcept;
// Whether the test switch ZUVU_TEST_SWITCH names `name`
// ("commit-swap:{name}": a hard link swapped in before that commit's rename).
bool test_switch(std::string_view name) noexcept;

// `copy_entry_at` into the fresh name `temp` of `to_dir`, as a temporary
// of this program: a file or the top folder of a copied tree is made
// afresh, locked as `create_temporary` does (the lock stays in `held`) and
// removed on SIGINT or SIGTERM (`on_signal`) before its first byte is
// written. 0 or the errno of the first failure; what was made stays for
// the caller to remove.
int copy_to_temporary(int from_dir, const char* name, int to_dir, const char* temp, Fd& held,
                      RemovedOnSignal& on_signal) noexcept;

}  // namespace vorl_duvu::core::fs
