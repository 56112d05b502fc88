/*
 * Opens, types and lists entries below one root folder, working from folder descriptors instead of
 * whole path strings. Lookups of a single entry go through the parent folder, which stays open for
 * the next lookup, while listings open a folder of their own. When an open fails with an error
 * that hints at a wrong kind of entry, a second walk finds that entry and throws with its name;
 * other failures come back as an empty result. The const methods share the held folder, so they
 * change state.
 */
#include "core/sources.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vorl_duvu::core::fs {

namespace {

std::string_view kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISREG(mode)) return "a file";
    return "neither a file nor a folder";
}

[[noreturn]] void refuse(const stdfs::path& shown, mode_t mode, bool file_wanted) {
    throw NotASource(
        fmt::format("{} is {} where the package names a {}: nothing is read through it, and nothing is "
                    "delivered from it",
                    shown.string(), kind_of(mode), file_wanted ? "file" : "folder"));
}

// A folder on the way that could not be opened because of what stands
// there (a link, a file), not because it is missing or unreadable.
bool in_the_way(int err) { return err == ELOOP || err == ENOTDIR || err == EXDEV; }

}  // namespace

SourceTree::SourceTree(const stdfs::path& dir) : root_(dir) {}

// The descriptor still belongs to held_: callers must not close it, and it lasts only until a call
// for a different folder.
int SourceTree::folder(const RelPath& rel) const {
    if (held_.valid() && held_rel_ == rel.str()) return held_.get();
    // Emptied before the open, so a failure cannot leave held_rel_ paired with a usable
    // descriptor.
    held_ = Fd();
    Fd fd = root_.open_folder(rel, false);
    if (!fd.valid()) return -1;
    held_rel_ = rel.str();
    held_ = std::move(fd);
    return held_.get();
}

// For a/b/c this looks at a, then a/b, then a/b/c, each by its status in a freshly opened parent.
// It returns quietly if an entry is gone by then, so callers still need the first error.
void SourceTree::refuse_in_the_way(const RelPath& rel, bool file_wanted) const {
    const auto pieces = rel.pieces();
    std::string walked;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto at = RelPath::parse(walked.empty() ? pieces[i] : walked + "/" + pieces[i]);
        if (!at) return;
        const Fd parent = root_.open_folder(at->parent(), false);
        struct stat st {};
        if (!parent.valid() || ::fstatat(parent.get(), pieces[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        const bool last = i + 1 == pieces.size();
        if (!last && !S_ISDIR(st.st_mode)) refuse(shown(*at), st.st_mode, false);
        if (last && (file_wanted ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)))
            refuse(shown(*at), st.st_mode, file_wanted);
        walked = at->str();
    }
}

Fd SourceTree::file(const RelPath& rel) const {
    struct stat st {};
    return file(rel, st);
}

Fd SourceTree::file(const RelPath& rel, struct stat& st) const {
    if (rel.is_root()) refuse(path(), S_IFDIR, true);
    const int parent = folder(rel.parent());
    if (parent < 0) {
        // The walk makes system calls that can overwrite errno, so the reason the parent failed to
        // open is put back for the caller.
        const int err = errno;
        if (in_the_way(err)) refuse_in_the_way(rel.parent(), false);
        errno = err;
        return Fd();
    }
    // Never blocks: a FIFO opens at once and is refused below.
    Fd fd(::openat(parent, rel.name().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        // A regular file that merely cannot be opened, for lack of permission say, is not refused:
        // the caller gets the closed Fd and the errno of the open.
        const int err = errno;
        // A link at the name (ELOOP), or a socket (ENXIO): named by what
        // stands there, never opened.
        if (::fstatat(parent, rel.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            refuse(shown(rel), st.st_mode, true);
        errno = err;
        return fd;
    }
    if (::fstat(fd.get(), &st) != 0) return Fd();
    // Judged by the open descriptor, so exchanging the name after the open cannot change what was
    // checked.
    if (!S_ISREG(st.st_mode)) refuse(shown(rel), st.st_mode, true);
    return fd;
}

std::optional<mode_t> SourceTree::type(const RelPath& rel) const {
    if (rel.is_root()) return S_IFDIR;
    const int parent = folder(rel.parent());
    if (parent < 0) {
        if (in_the_way(errno)) refuse_in_the_way(rel.parent(), false);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstatat(parent, rel.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // Drops the permission bits: a regular file of mode 0100644 gives 0100000.
    return st.st_mode & S_IFMT;
}

Fd SourceTree::listed_folder(const RelPath& rel) const {
    Fd folder = root_.open_folder(rel, false);
    if (!folder.valid() && in_the_way(errno)) {
        // The walk that looks for what stands in the way makes calls of its
        // own: the caller reports why the folder could not be opened.
        const int err = errno;
        refuse_in_the_way(rel, false);
        errno = err;
    }
    return folder;
}

std::optional<std::vector<std::string>> SourceTree::names(const RelPath& rel) const {
    const Fd folder = listed_folder(rel);
    if (!folder.valid()) return std::nullopt;
    return list_folder(folder.get());
}

std::optional<std::vector<FolderEntry>> SourceTree::entries(const RelPath& rel) const {
    const Fd folder = listed_folder(rel);
    if (!folder.valid()) return std::nullopt;
    return list_folder_entries(folder.get());
}

RelPath SourceTree::below(const RelPath& rel, const std::string& name) const {
    if (auto child = rel.child(name)) return std::move(*child);
    // Reached when child rejects the name. At the root the name stands alone, so the text gets no
    // leading slash.
    return RelPath::checked(rel.is_root() ? name : rel.str() + "/" + name, path());
}

}  // namespace vorl_duvu::core::fs
