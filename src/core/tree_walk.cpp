#include "core/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

namespace vorl_duvu::core::fs {

namespace {

struct Walker {
    TreeVisitor& visitor;
    std::size_t entries = 0;
    TreeWalkEnd end{};

    bool ended(int err, const std::string& path) {
        if (err == 0) return false;
        end = {err, path};
        return true;
    }

    // The entries of the open folder `folder`, `rel` below the top, `depth`
    // levels down; false once the walk has ended.
    bool folder(int folder, const std::string& rel, int depth) {
        if (depth > kMaxTreeDepth) return !ended(ELOOP, rel);
        auto listed = list_folder_entries(folder);
        if (!listed) return !ended(errno, rel);
        entries += listed->size();
        if (entries > kMaxTreeEntries) return !ended(E2BIG, "");
        std::sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        // Each entry's path spelled in one buffer, its folder's part kept:
        // no text made for each of thousands of entries.
        std::string path = rel;
        if (!path.empty()) path += '/';
        const std::size_t base = path.size();
        for (auto& [name, type] : *listed) {
            path.resize(base);
            path += name;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    // Gone meanwhile: the visitor's open says so in its turn.
                    if (errno != ENOENT) return !ended(errno, path);
                } else {
                    type = IFTODT(st.st_mode);
                }
            }
            const TreeEntry entry{folder, name, path, type, depth};
            Fd below;
            if (ended(visitor.entry(entry, below), path)) return false;
            if (!below.valid()) continue;
            if (!this->folder(below.get(), path, depth + 1)) return false;
            if (ended(visitor.leave(entry, std::move(below)), path)) return false;
        }
        return true;
    }
};

}  // namespace

TreeWalkEnd walk_tree(int top, TreeVisitor& visitor) {
    Walker walker{visitor};
    try {
        walker.folder(top, "", 0);
    } catch (const std::bad_alloc&) {
        walker.end = {ENOMEM, ""};
    }
    return walker.end;
}

}  // namespace vorl_duvu::core::fs
