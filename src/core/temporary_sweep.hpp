#pragma once
// The one judge of what a temporary's writer abandoned, and the sweep that
// removes it.

#include <string>
#include <string_view>
#include <vector>

namespace vorl_duvu::core::fs {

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
// proved. Where a user-space driver gives the numbers, the lock file holds
// a random token and the proof over it, believed there alone, and read
// before any number is compared: a number given afresh says nothing there.

// Takes the writer's lock of the open file `fd`, never waiting. 0 or errno.
int take_lock(int fd) noexcept;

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

}  // namespace vorl_duvu::core::fs
