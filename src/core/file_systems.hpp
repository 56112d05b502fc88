#pragma once
// What the program believes of a file system's numbers, by the row of its
// type in the table of file systems (core/fs.cpp, which also answers
// keeps_owners_and_modes from that table).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/fs.hpp"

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
// Whether the inode numbers of the file system of the device `dev` name its
// files for as long as they stand. A user-space driver makes them up: some
// number each look afresh, some a file by its name (a rename gives it
// another), so there a number says nothing of which file a name holds. A
// device this run saw give one file two numbers (`numbers_seen_moving`)
// does not either.
bool inode_numbers_stay(dev_t dev) noexcept;
// The same by this process's mount table alone, whatever this run saw: what
// a run writing a proof and a later run judging it both decide alike (the
// later one after a remount too), not what either happened to see.
bool mounted_numbers_stay(dev_t dev) noexcept;
// Notes that the file system of `dev` gave one file two numbers.
void numbers_seen_moving(dev_t dev) noexcept;
// Whether the entry `name` of `folder` (`named`, its status as just looked
// up) is still what this run made and holds open as `held` (taken as `what`
// when it was made): the same inode, or, where the file system's numbers do
// not stay (and two looks at `held` may show it), a file with the same bytes
// as `held`, or an empty folder (which an rmdir only ever takes). -1 for
// `held`: the inode alone decides. Async-signal-safe once the mount table
// was read.
bool holds_made(int folder, const char* name, const struct stat& named, FileId what, int held) noexcept;
// What a probe holds in its folder (a temporary name of its process's),
// should it be cut: the file `kProbeFile`, holding `kProbeBytes` or their
// start, and `kProbeLink`, a link to "/". Nothing of anyone's: a sweep
// takes such a folder as it takes an empty one.
inline constexpr std::string_view kProbeFile = "probe";
inline constexpr std::string_view kProbeLink = "link";
inline constexpr std::string_view kProbeBytes = "probe";
// The type of the file system of the device `dev` by this process's mount
// table (read once a run; the mount on top), none when the table does not
// name it. Asks nothing of the file system itself: a user-space one whose
// server is busy, or that would follow a link back into itself to answer,
// never keeps the question waiting.
std::optional<std::string> mounted_type(dev_t dev);

}  // namespace vorl_duvu::core::fs
