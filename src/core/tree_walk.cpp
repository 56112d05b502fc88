#include "core/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

namespace vorl_duvu::core::fs {

namespace {

// The places of `entries` in byte order of their names. Each sorted by its
// first eight bytes, read as one number, and its place: a folder of
// thousands moves and compares two numbers each rather than a name, and
// compares the names only where the first eight bytes agree (no name holds
// a NUL, so a shorter name's padding orders it as its bytes do).
std::vector<std::uint32_t> in_name_order(const std::vector<FolderEntry>& entries) {
    struct Key {
        std::uint64_t head;
        std::uint32_t at;
    };
    std::vector<Key> keys(entries.size());
    for (std::uint32_t i = 0; i < keys.size(); ++i) {
        const std::string& name = entries[i].name;
        std::uint64_t head = 0;
        for (std::size_t b = 0; b < 8; ++b)
            head = head << 8 | (b < name.size() ? static_cast<unsigned char>(name[b]) : 0U);
        keys[i] = {head, i};
    }
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (a.head != b.head) return a.head < b.head;
        return std::string_view(entries[a.at].name) < std::string_view(entries[b.at].name);
    });
    std::vector<std::uint32_t> order(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].at;
    return order;
}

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
        // Each entry's path spelled in one buffer, its folder's part kept:
        // no text made for each of thousands of entries.
        std::string path = rel;
        if (!path.empty()) path += '/';
        const std::size_t base = path.size();
        for (const std::uint32_t at : in_name_order(*listed)) {
            auto& [name, type] = (*listed)[at];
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
