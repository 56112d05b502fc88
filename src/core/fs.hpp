#pragma once
// File helpers: whole-file reads, atomic replacement, and the path checks
// that keep names from the registry, manifests and the command line inside
// the folders they belong to.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

namespace vorl_duvu::core::fs {

namespace stdfs = std::filesystem;

// An open file descriptor, closed when this object goes away.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result (a late write error can surface here).
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Whole file as bytes. Throws Error (OS text, context "reading {path}").
std::string read_file(const stdfs::path& path);
// Absent only when the file does not exist (ENOENT); any other failure throws.
std::optional<std::string> read_file_if_exists(const stdfs::path& path);

// Replaces `path` atomically: a temporary sibling is written, fsynced and
// renamed over it. A symlink at `path` is followed, so its target is replaced.
// The existing file's mode is kept; a new file gets `new_mode`. Parent folders
// must exist. Throws Error with context "writing {path}".
void atomic_write(const stdfs::path& path, std::string_view bytes, mode_t new_mode = 0644);

// A fresh file beside `target` (same folder, so the final rename is atomic),
// created with O_EXCL as ".{name}.tmp-XXXXXX" and removed when this object
// goes away unless it was renamed over `target`. For files whose partial
// state must never appear under the final name. Throws Error (OS text) with
// context "writing {target}".
class TempSibling {
public:
    explicit TempSibling(const stdfs::path& target);
    ~TempSibling();
    TempSibling(const TempSibling&) = delete;
    TempSibling& operator=(const TempSibling&) = delete;
    const stdfs::path& path() const { return path_; }
    // The open descriptor (closed by `close` or the destructor).
    int fd() const { return fd_; }
    // Closes the descriptor; an error of close throws.
    void close();
    // Gives the file `mode`, closes it and renames it over the target.
    void commit(mode_t mode);

private:
    stdfs::path target_;
    stdfs::path path_;
    int fd_ = -1;
};

// One path component that can be joined safely: not empty, not "." or "..",
// no "/", "\\" or NUL.
bool is_safe_component(std::string_view name);

// `root / rel`, refusing an absolute `rel` and any ".." component; throws Error.
stdfs::path safe_join(const stdfs::path& root, const stdfs::path& rel);

// The temporary directory (TMPDIR honoured).
stdfs::path temp_dir();

// A fresh folder under the temporary directory, removed with this object.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "zuvu-zuzi-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const stdfs::path& path() const { return path_; }
    // Keeps the folder after destruction (it was moved into place).
    void release() { path_.clear(); }

private:
    stdfs::path path_;
};

// The user's home directory: HOME when set and not empty, else the
// account's entry in the user database.
std::optional<stdfs::path> home_dir();

}  // namespace vorl_duvu::core::fs
