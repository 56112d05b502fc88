/*
 * Walks a folder tree and lists what a finished run should not have left there, judged by names
 * and, for operation records, by content.
 */
#include "support/leftovers.hpp"

#include <system_error>

#include "support/installing.hpp"

namespace vorl_duvu::test {

namespace stdfs = std::filesystem;

namespace {

bool names_a_leftover(const std::string& name) {
    if (name.starts_with(".zuvu-zuzi-") || name.starts_with("zuvu-zuzi-")) return true;
    // These marks follow the file's or folder's own name, so they are sought anywhere in it:
    // "tool.old-812" matches by ".old-".
    for (const char* mark : {".tmp-", ".old-", ".before-"})
        if (name.find(mark) != std::string::npos) return true;
    // A managed file's sibling, written before the rename over it.
    if (name.ends_with(".vorl-managed-new")) return true;
    return false;
}

}  // namespace

std::vector<std::string> program_leftovers(const stdfs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(dir, stdfs::directory_options::skip_permission_denied, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string shown = stdfs::relative(it->path(), dir).string();
        if (names_a_leftover(name)) {
            out.push_back(shown);
            it.disable_recursion_pending();
        } else if (name == ".operation.record" || name == ".operation.json") {
            // pending_record looks at the whole folder, so when both record files are there, each
            // is listed while an operation is under way. A record that cannot be parsed is listed
            // too, instead of ending the walk.
            try {
                if (!pending_record(it->path().parent_path()).is_null())
                    out.push_back(shown + " (an operation under way)");
            } catch (const std::exception& e) {
                out.push_back(shown + " (unreadable: " + e.what() + ")");
            }
        }
    }
    return out;
}

}  // namespace vorl_duvu::test
