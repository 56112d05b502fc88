/*
 * Walks a folder and turns each entry into a line of text keyed by relative path, so two states
 * can be compared as maps and a difference shows the entry by name.
 */
#include "support/tree_snapshot.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "support/scratch_dir.hpp"

namespace vorl_duvu::test {

namespace fs = std::filesystem;

std::map<std::string, std::string> snapshot(const fs::path& dir, const std::set<std::string>& skip) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(dir).string();
        if (skip.contains(rel)) {
            // Skipping the entry alone would still let the iterator descend into it.
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // Drops the file type but keeps the setuid, setgid and sticky bits: 0100644 becomes 0644.
        const unsigned mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode))
            entries[rel] = "link -> " + fs::read_symlink(it->path()).string();
        else if (S_ISDIR(st.st_mode))
            entries[rel] = fmt::format("folder {:04o}", mode);
        else if (S_ISREG(st.st_mode))
            entries[rel] = fmt::format("file {:04o} {}", mode, read_bytes(it->path()));
        else
            entries[rel] = "other";
    }
    return entries;
}

}  // namespace vorl_duvu::test
