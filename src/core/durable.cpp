#include "core/durable.hpp"

#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace vorl_duvu::core::durable {

namespace {

void add_once(std::vector<stdfs::path>& list, const stdfs::path& path) {
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

stdfs::path folder_or_current(const stdfs::path& path) { return path.empty() ? stdfs::path(".") : path; }

// Flushes the regular file at `path`. 0 when it is gone, or something else
// took its name (a link there is not followed), else 0 or the errno.
int flush_file(const stdfs::path& path) {
    const fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT || errno == ELOOP ? 0 : errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    return S_ISREG(st.st_mode) ? fs::flush(fd.get()) : 0;
}

// `path` with its leading `from` replaced by `to`, when it lies there.
std::optional<stdfs::path> rebased(const stdfs::path& path, const stdfs::path& from, const stdfs::path& to) {
    if (!fs::lies_inside(path, from)) return std::nullopt;
    stdfs::path out = to;
    auto it = path.begin();
    for (auto f = from.begin(); f != from.end() && it != path.end(); ++f) ++it;
    for (; it != path.end(); ++it) out /= *it;
    return out;
}

}  // namespace

void Set::started(int fd, const stdfs::path& path) {
    // Only a hint to start writing: a failure shows at the flush.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    add_once(files_, path);
}

void Set::folder(const stdfs::path& path) { add_once(folders_, folder_or_current(path)); }

void Set::tree(const stdfs::path& path) {
    fs::flush_tree(path, false);
    add_once(trees_, path);
}

void Set::moved(const stdfs::path& from, const stdfs::path& to) {
    for (auto* list : {&files_, &trees_, &folders_})
        for (auto& path : *list)
            if (auto now = rebased(path, from, to)) path = std::move(*now);
}

std::optional<Failure> Set::flush() {
    std::optional<Failure> failed;
    const auto note = [&](const stdfs::path& path, int err) {
        if (err != 0 && !failed) failed = Failure{path, err};
    };
    for (const auto& file : files_) {
        if (failed) break;
        note(file, flush_file(file));
    }
    for (const auto& tree : trees_) {
        if (failed) break;
        const int err = fs::flush_tree(tree, true);
        note(tree, err == ENOENT ? 0 : err);
    }
    for (const auto& folder : folders_) {
        if (failed) break;
        // A folder reached through a link (a prefix the user linked
        // elsewhere) is the folder whose entries changed.
        const int err = fs::flush_folder(folder);
        note(folder, err == ENOENT ? 0 : err);
    }
    clear();
    return failed;
}

void Set::flush_or_throw() {
    if (const auto failed = flush()) throw_os_error(failed->err, "flushing " + failed->path.string());
}

void Set::clear() {
    files_.clear();
    folders_.clear();
    trees_.clear();
}

Set& pending() {
    static Set set;
    return set;
}

void move(const stdfs::path& from, const stdfs::path& to) {
    fs::move_entry(from, to);
    Set& set = pending();
    set.moved(from, to);
    set.folder(from.parent_path());
    set.folder(to.parent_path());
}

void written_below(const fs::Root& root, const fs::RelPath& rel) {
    Set& set = pending();
    if (const fs::Fd file = root.open_file(rel); file.valid()) set.started(file.get(), root.shown(rel));
    if (rel.is_root()) return;
    for (fs::RelPath folder = rel.parent();; folder = folder.parent()) {
        set.folder(root.shown(folder));
        if (folder.is_root()) break;
    }
}

}  // namespace vorl_duvu::core::durable
