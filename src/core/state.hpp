#pragma once
// The package prefix: where it is, the state files directly under it
// (.installed.json, .lock.json, .cache, .install.lock), the module folders,
// and the timestamps written into the state files.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/json.hpp"

namespace vorl_duvu::core::durable {
class Set;
}

namespace vorl_duvu::core::state {

namespace stdfs = std::filesystem;

// VORLPKG_PREFIX, else VORL_DUVU_PREFIX (each when set and valid UTF-8, an
// empty value included), else ~/project/vorl_modules (./project/vorl_modules
// without a home), made absolute against the current folder without
// resolving links. Recomputed on every call. Throws Error when the current
// folder is needed and cannot be found.
stdfs::path prefix();

// The mode of every folder the program makes in the prefix (the prefix,
// .cache, owner folders) and of the install lock's file, before the umask:
// never write for the group or others, whatever the umask, as a module's
// files never have it. Anyone else who may add entries to a folder of the
// prefix could put their own in place of the user's.
inline constexpr mode_t kPrefixFolderMode = 0755;
inline constexpr mode_t kPrefixFileMode = 0644;

// Creates the prefix and its .cache folder (kPrefixFolderMode) with missing
// parents (mode 0777 before the umask: the workspace, the user's to
// share). Throws Error with the plain OS text.
void ensure_prefix();
// Refuses, before the first change of this run, a file system at `at` (the
// folder nearest it that stands) that cannot hold what the program
// promises of what it makes: where it gives a file a new inode number at a
// second look or a rename, or loses a renamed folder's files, nothing made
// could be known again after an interruption; where it shows every file
// with an owner or a mode the program cannot give, the next verb would
// refuse the state files this one writes; with `links`, where a link to
// an absolute path does not read back. Asked of each file system once a
// run (by its device), where it may make its numbers up: ensure_prefix
// asks it of the prefix's and of every one below the home a changing verb
// writes into (the skills, the managed files, the agent's settings, the
// configuration folder), which may be other mounts. The words name the
// file system.
void require_file_system_holds(const stdfs::path& at, bool links);
// Hands `with` the folders that ensure_prefix made in this process (a first
// install makes the prefix, and perhaps its parents), to be flushed into the
// folders that hold them with the rest of what a run wrote, in one flush,
// before its state files name what they hold.
void add_folders_made(durable::Set& with);

// prefix/owner/slug, or prefix/slug when the owner is absent or empty. Throws
// Error when the owner or slug is not a single safe path component.
stdfs::path module_dir_for(const std::optional<std::string>& owner, std::string_view slug);

// prefix/.cache/owner__slug-version.tgz, or slug-version.tgz without an owner.
// Throws Error when a part is not a single safe path component.
stdfs::path cached_tarball_path(const std::optional<std::string>& owner, std::string_view slug,
                                std::string_view version);

// The parsed .installed.json (any JSON type); an empty object when it is
// missing or was read whole and is not JSON. Throws Error when it is there
// but cannot be read (see read_regular_file): read as empty, the next write
// would drop every other package's record. With `others_could_write`, it
// gets whether the very file read let the group write it (an earlier
// version's mode, still believed as the user's own) on a file system that
// keeps modes. With `read`, it gets the bytes the document was parsed from
// (none when nothing was).
Json load_installed(bool* others_could_write = nullptr, std::optional<std::string>* read = nullptr);
// Whether the state file whose status is `st` lets others than its owner
// write it where the file system keeps modes (an earlier version's mode,
// still read as the user's own): others may, or a group that is not its
// owner's alone (group_of_user_alone).
bool others_could_write(const struct stat& st);
// Whether a file the program reads for the user, whose status is `st` (of
// what was opened), is the user's own as a state file believed unmarked
// is: not_own_state_file finds nothing and others_could_write is false.
// What others could have put or written there is read as nothing.
bool users_own_file(const struct stat& st);
// load_installed for showing alone (pkg list): a file of another user's,
// which no verb acts on, is read all the same, and `kept_by_another` gets
// the words saying whose it is; else it is reset.
Json load_installed_to_show(std::optional<std::string>& kept_by_another);
// Writes .installed.json pretty-printed without a final line feed, atomically.
// A file there that cannot be parsed is moved aside first. Throws Error.
void save_installed(const Json& value);

// The parsed .lock.json; absent when missing or not JSON. Throws Error when
// it is there but cannot be read. With `others_could_write`, it gets what
// load_installed's does, of the lock file, and so does `read`.
std::optional<Json> load_lock(bool* others_could_write = nullptr, std::optional<std::string>* read = nullptr);
void save_lock(const Json& value);

// Takes the process-wide install lock on prefix/.install.lock, waiting for
// another process that holds it. Only a failure to create the prefix is an
// error; every other lock problem is a warning and the run goes on. A second
// call is a no-op.
void acquire_install_lock();
// Whether this process holds the install lock (false when it went on
// without one).
bool install_lock_held();
// Whether another process holds the install lock now, asked without
// waiting; false when this process holds it. Absent when the lock cannot be
// asked (no lock file, a file system that cannot lock).
std::optional<bool> install_lock_busy();

// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ" of the current clock.
std::string now_iso8601();
// The same form for a given instant; instants before 1970 give the epoch.
std::string iso8601(std::chrono::system_clock::time_point t);

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Replaces the clock behind now_iso8601 (tests); an empty function restores
// the wall clock. Call before anything concurrent runs.
void set_clock(Clock clock);

// --- State files shared with the key pins ---------------------------------

// Whether a read follows a symbolic link in the last component of its path.
enum class FollowLink { no, yes };

// Far above any real state file, record or kept file: the bound only stops
// a file that never ends.
inline constexpr std::size_t kStateFileLimit = std::size_t{64} << 20;

// The bytes of the regular file `path`; absent when nothing is there. Opened
// without blocking (a FIFO never waits for a writer) and read up to `limit`
// bytes. Throws Error naming the file when it is there but is not a regular
// file (a FIFO, a device, a link when links are not followed), cannot be
// opened or read (with the system's text), or holds more than `limit` bytes.
// With `opened`, it gets the status of the very file read (its owner, mode
// and links), for a reader that trusts only a file of its own.
std::optional<std::string> read_regular_file(const stdfs::path& path, std::size_t limit, FollowLink follow,
                                             struct stat* opened = nullptr);

// The permission bits the program's own records never carry (the state
// files, the record of intent, kept copies, the key pins): whoever else
// may write one could make the program act on it. A write gives a file it
// replaces no more than the rest.
inline constexpr mode_t kOthersWriteBits = 0022;

// Why what a record names as the program's own (the record itself, a kept
// copy), whose status is `st`, cannot be taken as made by this program: not
// a regular file (a folder, for a folder kept whole), another user's, and
// for a file, one others than its owner may write (kOthersWriteBits) or that
// has another name. A kept copy still shares the inode of the file it keeps
// until the run replaced that file: `kept_of`, the status of what stands at
// that file's name, allows that one second name. None when it can be taken.
// Anyone who may write into a folder the user shares may plant a file
// there, but never one of the user's, and never one the user's process made.
std::optional<std::string> not_own_copy(const struct stat& st, bool folder = false,
                                        const struct stat* kept_of = nullptr);

// What a reader allows beyond a regular file of one name, its owner's,
// that no one else may write (for a folder: no one else may add entries).
struct Belief {
    // Whose it must be: the running user, as a rule.
    uid_t owner;
    // The group write bit an earlier version left on the owner's own file.
    bool group_write = false;
    // A second name: no one else can give the owner's own file one.
    bool second_name = false;
    // The status is a folder's.
    bool folder = false;
};

// Why the file (or folder) the program reads for the user, whose status is
// `st` (of what was opened, a link followed), cannot be believed: not a
// regular file (a folder), another user's, one others than its owner may
// write (kOthersWriteBits) or, for a file, with another name, each unless
// `belief` allows it. Where every file shows the owner and mode chosen at
// mount, only the kind and the names are judged. None when it can be
// believed. The words name the fault only; the caller says what follows.
std::optional<std::string> not_believed(const struct stat& st, const Belief& belief);

// Why a state file or key pin the program acts on, whose status is `st`
// (the file read, a link followed), cannot be believed: not_believed for
// the running user, except that the group write bit an earlier version
// left on the user's own file is allowed (the next write takes it away),
// and a second name proves nothing. None when it can be believed.
std::optional<std::string> not_own_state_file(const struct stat& st);

// Whether the group `gid` is `user`'s alone: the user's own group (its
// name the user's), listing no other member and no other account's first
// group. Asked of the user database; false when it cannot say.
bool group_of_user_alone(gid_t gid, uid_t user);

// The account name of `uid`, or "no name" when the user database has none.
std::string user_name(uid_t uid);

// The bytes of the file `path` that decides for the user where a request
// goes and what it carries (the configuration); absent when it is missing.
// Read only when it is the running user's regular file of one name, reached
// without a link at its name, that no one else may write, in a folder of
// the user's no one else may write, all judged on what was opened
// (not_believed); a group write bit an earlier version left on either is
// allowed only where the group is the user's alone. Run as root, the user
// is root, or the one who ran sudo (SUDO_UID) when the folder is theirs and
// lies in their home (as the user database gives it). Throws Error naming
// the file, why and the fix (chmod, chown), or read_regular_file's.
std::optional<std::string> read_users_file(const stdfs::path& path, std::size_t limit);
// Throws Error as read_users_file does when the folder `folder` is there
// and is not the user's own, before the program writes the user's file in it.
void require_users_folder(const stdfs::path& folder);

// The words refusing the file `path` of the prefix, whose status is `st`,
// when it is another user's (where the file system keeps owners): the
// prefix's state is theirs, and what to do. None otherwise.
std::optional<std::string> kept_by_another_user(const stdfs::path& path, const struct stat& st);

// The bytes of the state file or key pin `path`; absent when nothing is
// there. A link is followed only when it is the user's own. Throws Error
// (naming the file and why; nothing is acted on) when it cannot be read
// (read_regular_file), or when it or the link at its name is not the
// user's own (not_own_state_file): anyone who may rename entries in the
// folder could have put it there.
// With `opened`, it gets the status of the very file read.
std::optional<std::string> read_own_state_file(const stdfs::path& path, struct stat* opened = nullptr);

// The parsed state file or key pin: absent when missing, not UTF-8 or not
// JSON. Throws Error as read_own_state_file does. With `read`, it gets the
// bytes the value was parsed from (none when it is absent).
std::optional<Json> read_state_json(const stdfs::path& path, struct stat* opened = nullptr,
                                    std::optional<std::string>* read = nullptr);

// The parsed file; absent when missing, unreadable, not UTF-8 or not JSON.
// For files whose loss costs nothing but a question again, and that are
// read for what they say, whoever wrote them (a link is followed).
std::optional<Json> read_json_file(const stdfs::path& path);

// When `path` was read whole and does not hold JSON that `usable` accepts
// (or is a link leading nowhere), renames it to
// "<path>.corrupt-<timestamp>" and writes one warning line to `err`. Returns
// the new name when it moved the file. Throws Error when the file is there
// but cannot be read (nothing may then replace it) or cannot be moved.
std::optional<stdfs::path> set_aside_unusable(const stdfs::path& path,
                                              bool (*usable)(const Json&), std::ostream& err);

// Pretty JSON, no final line feed, written atomically after an unusable file
// at `path` was set aside, without kOthersWriteBits. Errors get `context` as their only context line.
void write_json_file(const stdfs::path& path, const Json& value, const std::string& context,
                     bool (*usable)(const Json&) = nullptr);

// Throws Error unless `name` is a single safe path component; `what` names
// it in the message ("owner", "slug", "version").
void require_safe_component(std::string_view what, std::string_view name);

namespace detail {
// Opens and locks `lock_path` (see acquire_install_lock), writing the waiting
// line and warnings to `err`. Returns the locked descriptor, or -1 when the
// run goes on without a lock.
int lock_file(const stdfs::path& lock_path, std::ostream& err);
}  // namespace detail

}  // namespace vorl_duvu::core::state
