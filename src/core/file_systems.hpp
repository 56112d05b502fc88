#pragma once
// What the program believes of a file system's numbers, by the row of its
// type in the table of file systems (core/fs.cpp, which also answers
// keeps_owners_and_modes from that table).

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vorl_duvu::core::fs {

// Whether the file system of the device `dev`, by this process's mount
// table, shows one inode number for all the names of one file. sshfs
// numbers each name it is asked for: a hard link there shows another inode
// than its file, and cannot be told from what another put at its name. A
// device the table does not name does.
bool one_inode_per_file(dev_t dev);
// The same of a file system of the mount table's `type`.
bool type_has_one_inode_per_file(std::string_view type);
// Whether the file system of the device `dev` keeps each file's inode
// number, size, modification and change times as only a change to the file
// moves them, its change time by this machine's clock, which its owner cannot
// set back. FUSE drivers and network and cluster file systems make them up
// or take them from elsewhere; a device the table does not name keeps them.
bool keeps_change_facts(dev_t dev);
// The same of a file system of the mount table's `type`.
bool type_keeps_change_facts(std::string_view type);
// The type of the file system of the device `dev` by this process's mount
// table (read once a run; the mount on top), none when the table does not
// name it. Asks nothing of the file system itself: a user-space one whose
// server is busy, or that would follow a link back into itself to answer,
// never keeps the question waiting.
std::optional<std::string> mounted_type(dev_t dev);

}  // namespace vorl_duvu::core::fs
