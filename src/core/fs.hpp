#pragma once
// File helpers: whole-file reads, atomic replacement, and the path checks
// that keep names from the registry, manifests and the command line inside
// the folders they belong to.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vorl_duvu::core::fs {

namespace stdfs = std::filesystem;

// Whole file as bytes. Throws Error (OS text, context "reading {path}").
std::string read_file(const stdfs::path& path);
// Absent only when the file does not exist (ENOENT); any other failure throws.
std::optional<std::string> read_file_if_exists(const stdfs::path& path);

// Replaces `path` atomically: a temporary sibling is written, fsynced and
// renamed over it. A symlink at `path` is followed, so its target is replaced.
// The existing file's mode is kept; a new file gets `new_mode`. Parent folders
// must exist. Throws Error with context "writing {path}".
void atomic_write(const stdfs::path& path, std::string_view bytes, mode_t new_mode = 0644);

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
    // A fresh folder inside `parent` instead of the temporary directory.
    TempDir(const stdfs::path& parent, std::string_view prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const stdfs::path& path() const { return path_; }
    // Keeps the folder after destruction (it was moved into place).
    void release() { path_.clear(); }

private:
    stdfs::path path_;
};

// A fresh, empty file under the temporary directory, named `prefix`, six
// random characters and `suffix`, created exclusively (an existing name or a
// planted link is never opened); removed with this object.
class TempFile {
public:
    TempFile(std::string_view prefix, std::string_view suffix);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const stdfs::path& path() const { return path_; }

private:
    stdfs::path path_;
};

// The user's home directory: HOME when set and not empty, else the
// account's entry in the user database.
std::optional<stdfs::path> home_dir();

}  // namespace vorl_duvu::core::fs
