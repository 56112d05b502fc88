#pragma once
// File helpers: whole-file reads, atomic replacement, and the path checks
// that keep names from the registry, manifests and the command line inside
// the folders they belong to.

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace vorl_duvu::core::fs {

namespace stdfs = std::filesystem;

// Whether a failure to open a path says nothing stands there (a link on
// the way counts as nothing, as it is never followed).
inline bool nothing_there(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// A file or folder as the file system knows it, whatever name reached it.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// An open file descriptor, closed when this object goes away; -1 holds none.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor over to the caller, who closes it; none held after.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports the result (a late write error can surface here).
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_ = -1;
};

// Whole file as bytes. Throws Error (OS text, context "reading {path}").
std::string read_file(const stdfs::path& path);
// Absent only when the file does not exist (ENOENT); any other failure throws.
std::optional<std::string> read_file_if_exists(const stdfs::path& path);

// The whole file open as `fd`, from its start (its position untouched).
// Throws Error (OS text, context "reading {shown}").
std::string read_open_file(int fd, const stdfs::path& shown);

// The whole file, absent on any failure (missing, unreadable, a folder).
std::optional<std::string> read_file_quietly(const stdfs::path& path);

// Hands the file's bytes to `piece` in order, a bounded piece at a time.
// Throws Error (OS text, context "reading {path}").
void read_in_pieces(const stdfs::path& path, const std::function<void(std::string_view)>& piece);
// The same for what is left to read from the open file `fd`; Error with
// `context` and the OS text.
void read_in_pieces(int fd, const std::string& context, const std::function<void(std::string_view)>& piece);

// The one flush: fsync of an open file or folder, 0 or the errno. A call a
// signal interrupted (EINTR) is made again: it reported no write-back error,
// so the next still meets any (syncfs likewise: durable.hpp).
int flush(int fd) noexcept;
// fdatasync, made again when a signal interrupts it: 0 or its errno.
int flush_data(int fd) noexcept;
// `flush` for the whole file system holding the open file `fd` (syncfs),
// made again as it is when a signal interrupted it. Async-signal-safe.
int flush_file_system(int fd) noexcept;
// Writes all of `bytes` to `fd`; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes) noexcept;
// The number of entries of the open folder `folder` but "." and "..", read
// from its start with the system call itself (no allocation).
// Async-signal-safe.
int count_entries(int folder) noexcept;
// Makes the entries of the folder `dir` durable (opened and flushed; the
// current folder when empty). 0 or the errno of the failure.
int flush_folder(const stdfs::path& dir) noexcept;
// `flush_folder`, throwing Error (OS text, context "flushing {dir}"): what
// happened in the folder may not survive a power cut.
void sync_folder(const stdfs::path& dir);
// One entry met by `walk_to_flush`: a regular file or a folder opened for
// reading (a folder after everything below it), or, with `fd` closed, a
// folder its owner may not read (no open file can flush it; the file system
// holding it, open at `at`, can). 0 or an errno, which ends the walk.
using FlushVisit = std::function<int(Fd fd, int at, const stdfs::path& shown)>;
// Visits the regular files and folders at and below the entry `name` of the
// open folder `dir` (`shown` in messages), never following a link (a link's
// own entry goes with its folder); what is gone meanwhile is passed over.
// 0 or the errno of the first failure.
int walk_to_flush(int dir, const char* name, const stdfs::path& shown, const FlushVisit& visit) noexcept;
// Whether anything stands at `path`, a link itself included.
bool exists_no_follow(const stdfs::path& path) noexcept;

// Writes `bytes` into `path` in place (created or truncated; an existing file
// keeps its permission bits). Throws Error with context "writing {path}".
void write_file(const stdfs::path& path, std::string_view bytes);

// Follows symbolic links at `path` itself (not its parents) to the file a
// replacement must really write, so a link in place of a file stays a link.
// Only a link of the user's own or the system's is followed: one another
// user made throws. A missing path is its own target. Throws Error with
// `context`, by default "resolving {path}".
stdfs::path link_target(const stdfs::path& path, const std::string& context = {});

// The permission bits of an existing file, absent when it does not exist.
std::optional<mode_t> existing_mode(const stdfs::path& path);

// 0666 less the process's umask: the bits a newly created file gets.
mode_t default_file_mode();
// 0777 less the process's umask: the bits a newly created folder gets.
mode_t default_folder_mode();

// fchmod for a file this process has just made. A file system without
// permission bits (a FAT driver) answers ENOSYS, EOPNOTSUPP, or EPERM
// although the file is the caller's own: the file then has the modes that
// file system gives every file, as `cp` and `tar` accept, and that is not a
// failure. 0 or the errno of a real failure.
int set_new_file_mode(int fd, mode_t mode) noexcept;

// Copies the entry `name` of the open folder `from_dir` to the new name
// `to_name` in `to_dir` (each one entry, no "/", ".", "..": else EINVAL):
// a folder with everything below it, a regular file with its permission
// bits, a link as a link; nothing is followed, on either side. A FIFO,
// socket or device anywhere fails with EOPNOTSUPP. 0 or the errno of the
// first failure; what was already made stays for the caller to remove.
int copy_entry_at(int from_dir, const char* name, int to_dir, const char* to_name) noexcept;

// Copies what the open folder `from_folder` holds, as `copy_entry_at` does,
// into the new folder `to_name` of `to_dir` (given the bits of
// `from_folder`). 0 or the errno of the first failure.
int copy_folder_at(int from_folder, int to_dir, const char* to_name) noexcept;

// Whether `name` is one entry of a folder: not empty, "." or "..", and
// without "/", so nothing is reached through a link on the way.
// Async-signal-safe.
bool is_one_entry(const char* name) noexcept;

// Copies what is left to read from `in` into `out`. 0 or the errno of the
// first failure.
int copy_bytes(int in, int out) noexcept;

// The names in the open folder `folder` ("." and ".." left out), read from
// the top of a fresh open of that folder: a descriptor read before (or one
// sharing its position) lists on some file systems (btrfs) only the entries
// that existed when it was opened or last rewound. None with errno set when
// the folder cannot be read. The one way this program lists a folder it
// holds open.
std::optional<std::vector<std::string>> list_folder(int folder);
// The same keeping only the names `keep` takes, and at most `most` of them
// (the first met): a folder of many entries is read through, never held in
// memory, for the few names a caller needs of it.
std::optional<std::vector<std::string>> list_folder(int folder, const std::function<bool(std::string_view)>& keep,
                                                    std::size_t most);
// The same with each entry's type as the folder's listing gives it (a DT_
// value; DT_UNKNOWN where the file system does not say): a hint read with
// the names, which only an open or a status of the entry confirms.
struct FolderEntry {
    std::string name;
    unsigned char type;
};
std::optional<std::vector<FolderEntry>> list_folder_entries(int folder);
// How deep a walk of a tree goes: a tree deeper than this is none the
// program made (it would hold one descriptor and one frame per level).
inline constexpr int kMaxTreeDepth = 128;

// What a write may take the place of: whatever stands at the name, or
// only a free name. A write decided on because nothing stood there takes
// only a free one: what stands there now was put there meanwhile, by
// someone else, and nothing would give it back.
enum class Over { anything, nothing };

// Renames `from` of `from_dir` to `to` of `to_dir` only while nothing
// stands at `to` (RENAME_NOREPLACE; where the file system lacks it, the
// name is looked at first). 0 or errno (EEXIST: `to` is taken).
// Async-signal-safe.
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) noexcept;
// Renames `from` of `from_dir` to `to` of `to_dir` over what `over` says:
// whatever stands at `to` (replaced, never written through), or only a free
// name (`rename_noreplace`). 0 or errno. Async-signal-safe.
int rename_over(int from_dir, const char* from, int to_dir, const char* to, Over over) noexcept;

// `head` followed by `number` in decimal, written into `out` (`size`
// bytes, cut short to fit). Async-signal-safe.
void numbered_name(char* out, std::size_t size, const char* head, unsigned long number) noexcept;

// Whether the open folder `folder` holds nothing (false when it cannot be
// read), read through `folder` itself from its start: its position is left
// at the end. Async-signal-safe.
bool folder_is_empty(int folder) noexcept;

// Removes everything below the open folder `folder` (through a descriptor
// of its own; nothing is followed). However deep the tree, the stack and
// the descriptors it needs stay the same: folders below are lifted into
// `folder` under fresh names and emptied there. Async-signal-safe. 0 or
// the errno of the first failure.
int empty_folder(int folder) noexcept;

// Removes the entry `name` (one entry, as above) of the open folder `dir`
// with everything below it (as `empty_folder`); nothing is followed.
// Async-signal-safe. 0 or
// the errno of the first failure (what could not be removed stays); EINVAL
// for a name that is not one entry.
int remove_tree_at(int dir, const char* name) noexcept;

// One path component that can be joined safely: not empty, not "." or "..",
// no "/", "\\" or NUL.
bool is_safe_component(std::string_view name);

// Whether `inner` is `outer` or lies below it, compared component by
// component as written (pass canonical paths); a trailing separator of
// `outer` is ignored.
bool lies_inside(const stdfs::path& inner, const stdfs::path& outer);

// `root / rel`, refusing an absolute `rel` and any ".." component; throws Error.
stdfs::path safe_join(const stdfs::path& root, const stdfs::path& rel);

// Removes `path` with everything below it, best effort: a link is removed,
// never followed, and what cannot be removed stays without an error (for
// clean-ups whose failure must not hide the outcome being reported).
void remove_quietly(const stdfs::path& path);

// The temporary directory (TMPDIR honoured).
stdfs::path temp_dir();

// The user's home directory: HOME when set and not empty, else the
// account's entry in the user database.
std::optional<stdfs::path> home_dir();

// The folder the user's configuration folders go in: XDG_CONFIG_HOME when
// it is an absolute path, else ~/.config; none without a home.
std::optional<stdfs::path> config_home();

// One line of a mount table (/proc/self/mountinfo): the file system's
// device, where it is mounted (escapes such as \040 undone) and its type
// ("fuseblk" or "fuse.{subtype}" for a user-space one).
struct Mount {
    dev_t dev = 0;
    stdfs::path point;
    std::string type;
};
// The lines of `text` that parse.
std::vector<Mount> parse_mountinfo(std::string_view text);
// Whether the file system of the device `dev`, by this process's mount
// table, keeps the owner and mode each file is given. FAT, exFAT, NTFS,
// SMB, 9p and drvfs (the Windows drives of a Linux under Windows), and a
// virtual machine's shared folders (vboxsf) show every file
// with the owner and mode chosen at mount, and so does a user-space
// file system that serves one of those from a block device: a file
// there is judged by neither. Other file systems, and a device the table
// does not name, keep them.
bool keeps_owners_and_modes(dev_t dev);
// Whether a file system of the mount table's `type` keeps the owner and
// mode each file is given (keeps_owners_and_modes asks it of the mount on
// top of the device).
bool type_keeps_owners_and_modes(std::string_view type);

}  // namespace vorl_duvu::core::fs
