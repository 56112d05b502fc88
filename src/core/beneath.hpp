#pragma once
// Writing below a folder the user named, at paths someone else named (the
// registry, an archive, a package): a `Root` is that folder opened once, and
// every path given to it is relative, checked piece by piece and resolved
// from the open folder without ever following a symbolic link, so no write
// lands outside it, whatever links the folder already holds. Files are
// written as a temporary sibling in their own folder and renamed over the
// name: whatever stood at the name (a file, a link, a FIFO) is replaced,
// never written through. A link, a file or anything but a folder where a
// folder must go makes that one operation fail with the operating system's
// text; nothing is ever created through it.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/fs.hpp"

namespace vorl_duvu::core::fs {

// How a path below a root is resolved.
enum class Resolve {
    // openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS (Linux 5.6 and later).
    openat2,
    // One folder at a time with openat(O_NOFOLLOW | O_DIRECTORY).
    walk,
};
// openat2 when the kernel answers it, else the walk; probed once.
Resolve default_resolve();

// The pieces of a relative path written with "/": every piece a safe
// component (not empty, ".", "..", nor holding "\" or NUL). None for an
// absolute path, a doubled or trailing "/", or an empty path.
std::optional<std::vector<std::string>> beneath_parts(std::string_view rel);

class Root {
public:
    // Opens `dir` (a link naming `dir` itself is followed: the user chose
    // it). Throws Error (OS text, context "opening {dir}").
    explicit Root(const stdfs::path& dir, std::optional<Resolve> resolve = std::nullopt);
    ~Root();
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    const stdfs::path& path() const { return dir_; }
    Resolve resolve() const { return resolve_; }
    // `dir` joined with the pieces, for messages.
    stdfs::path shown(std::span<const std::string> parts) const;

    // The folder at `parts` (none: the root itself), opened; with `create`
    // missing folders are made (0777 before the umask). -1 with errno set:
    // ELOOP or ENOTDIR for a link or a non-folder on the way. Never throws.
    int open_folder(std::span<const std::string> parts, bool create) const noexcept;

    // The same for a relative path; throws Error (OS text, context
    // "creating {path}" or "opening {path}"), also for an unsafe path.
    Fd folder(std::string_view rel, bool create) const;

    // Writes `bytes` at `rel` through a temporary sibling, synced to disk and
    // renamed over it, missing folders made. An existing regular file keeps
    // its mode, a new file gets 0666 less the umask; `mode` overrides both.
    // `sibling` names the temporary file in the same folder (a fresh unique
    // name when empty). Throws Error (OS text, context "writing {path}").
    void write(std::string_view rel, std::string_view bytes, std::optional<mode_t> mode = std::nullopt,
               const std::string& sibling = {}) const;

    // Moves the file `from` (anywhere) to `rel`: renamed when it can be,
    // else copied into a temporary sibling renamed into place and then
    // removed. Either way the file keeps its mode. Throws Error (OS text,
    // context "writing {path}").
    void move_file_in(const stdfs::path& from, std::string_view rel) const;

    // Moves every entry of the open folder `from` into the folder at `rel`
    // (the root when empty): a file is renamed over what stands at its name
    // (a file or a link is replaced, never followed; the file keeps its
    // mode), a folder is renamed whole when nothing stands at its name and
    // merged into a real folder of that name. A link, a file or anything but
    // a folder where a folder goes refuses that entry, as do entries that are
    // neither files nor folders. The first refused path, relative to `from`,
    // or none.
    std::optional<std::string> merge(int from, std::string_view rel = "") const;

    // The regular file at `parts` opened for reading (no link followed);
    // -1 for anything else. Never throws.
    int open_file(std::span<const std::string> parts) const noexcept;

    // A file being written beside `rel`, in the confined folder that holds
    // it (made when missing): created exclusively, removed with this object
    // unless `commit` renamed it over `rel`. `path()` names it through that
    // open folder, so a program or library that opens it by name reaches
    // this very file. Throws Error (OS text, context "writing {path}").
    class Sibling {
    public:
        Sibling(const Root& root, std::string_view rel);
        ~Sibling();
        Sibling(const Sibling&) = delete;
        Sibling& operator=(const Sibling&) = delete;
        const stdfs::path& path() const { return path_; }
        // The open descriptor of the new file (closed by `commit`).
        int fd() const { return file_; }
        // The mode of the regular file now at `rel`, none when there is none.
        std::optional<mode_t> existing_mode() const;
        // Gives the file `mode` and renames it over the name.
        void commit(mode_t mode);

    private:
        std::string context_;
        std::string name_;
        std::string temp_;
        stdfs::path path_;
        int folder_ = -1;
        int file_ = -1;
    };

private:
    stdfs::path dir_;
    Resolve resolve_;
    int fd_ = -1;
};

// How `replace_in` writes its temporary sibling.
struct ReplaceHow {
    // fsync before the rename (else the data goes out when the system likes).
    bool sync = false;
    // The sibling's name; empty: a fresh unique name. A file or link left at
    // a given name is replaced.
    std::string sibling;
};

// Writes `bytes` as `name` of the open folder `folder` through a temporary
// sibling renamed over it (what stands at `name` is replaced, never written
// through). The mode as `Root::write`. 0 or the errno of the failure; the
// sibling never stays.
int replace_in(int folder, const std::string& name, std::string_view bytes, std::optional<mode_t> mode,
               const ReplaceHow& how = {}) noexcept;

}  // namespace vorl_duvu::core::fs
