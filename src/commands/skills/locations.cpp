// Where the program's own skills live: the agents' folders under the home
// directory, and a source checkout that ships them as skills/<name>/SKILL.md.

#include <algorithm>
#include <fmt/format.h>
#include <system_error>

#include "commands/skills/skills.hpp"
#include "core/current_exe.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"

namespace vorl_duvu::commands::skills {

namespace stdfs = std::filesystem;

namespace {

// The last folder of both agents' skill roots; each skill gets a subfolder of its own beneath it.
constexpr std::string_view kOwnFolder = "zuvu-zuzi-cli";
// The executable's folder and this many of its ancestors are searched.
constexpr int kAncestors = 4;

// Throws instead of returning an empty path, from which the callers would build a relative folder
// under the working directory.
stdfs::path home_or_throw() {
    auto home = core::fs::home_dir();
    if (!home) throw Error("Could not determine home directory");
    return *home;
}

// The file system can report on the path (symbolic links followed).
bool reported(const stdfs::path& path) {
    // The error code overload keeps a failed lookup, such as a denied folder, from throwing; it
    // counts as not there.
    std::error_code ec;
    return stdfs::exists(path, ec) && !ec;
}

stdfs::path candidate(const stdfs::path& folder, std::string_view name) {
    return folder / "skills" / std::string(name) / "SKILL.md";
}

}  // namespace

stdfs::path skills_dir() { return home_or_throw() / ".claude" / "skills" / kOwnFolder; }

stdfs::path codex_skills_dir() { return home_or_throw() / ".codex" / "skills" / kOwnFolder; }

// Looks only in the `.claude` folder, so a copy under `.codex` alone does not count. An unknown
// home directory means not installed, which lets `listing` work without one.
bool is_installed(std::string_view name) {
    try {
        return reported(skills_dir() / std::string(name) / "SKILL.md");
    } catch (const Error&) {
        return false;
    }
}

// Checks the whole list before returning, so one unknown name stops `install` or `remove` before
// the first skill is touched. Order and duplicates are kept as given.
std::vector<std::string> resolve_names(const std::vector<std::string>& names) {
    if (names.empty()) return {kSkillNames.begin(), kSkillNames.end()};
    for (const auto& name : names) {
        if (std::find(kSkillNames.begin(), kSkillNames.end(), name) == kSkillNames.end())
            throw Error(fmt::format("unknown skill '{}'. Available: {}", name, fmt::join(kSkillNames, ", ")));
    }
    return names;
}

// Searches upwards from the executable and returns the nearest match, then tries the working
// folder. For /a/b/c/d/e/f/x it tries f, e, d, c and b, five folders in all, and then `cwd`. For
// /usr/bin/x it tries /usr/bin, /usr and /, then ends without `cwd`.
std::optional<stdfs::path> find_local_skill_from(std::string_view name, const std::optional<stdfs::path>& exe,
                                                 const std::optional<stdfs::path>& cwd) {
    if (exe) {
        stdfs::path folder = exe->parent_path();
        // A bare file name has no folder to start from; this too ends the search without trying
        // `cwd`.
        if (folder.empty()) return std::nullopt;
        for (int i = 0;; ++i) {
            const stdfs::path file = candidate(folder, name);
            if (reported(file)) return file;
            // Tested after the lookup, so the last ancestor is still searched before the loop
            // ends.
            if (i == kAncestors) break;
            const stdfs::path parent = folder.parent_path();
            // The walk reached the top early: the working folder is not tried.
            if (parent.empty() || parent == folder) return std::nullopt;
            folder = parent;
        }
    }
    if (!cwd) return std::nullopt;
    const stdfs::path file = candidate(*cwd, name);
    if (reported(file)) return file;
    return std::nullopt;
}

std::optional<stdfs::path> find_local_skill(std::string_view name) {
    std::optional<stdfs::path> exe;
    // An executable that cannot be located leaves `exe` empty, which sends the search directly to
    // the working folder.
    try {
        exe = core::current_exe();
    } catch (const Error&) {
    }
    std::optional<stdfs::path> cwd;
    std::error_code ec;
    stdfs::path here = stdfs::current_path(ec);
    // A working folder that cannot be read, for instance because it was deleted, is passed on as
    // absent.
    if (!ec) cwd = std::move(here);
    return find_local_skill_from(name, exe, cwd);
}

// One entry per known skill in the order of `kSkillNames`, installed or not.
Json listing() {
    Json out = Json::array();
    for (const auto name : kSkillNames) {
        Json entry = Json::object();
        entry["name"] = name;
        entry["installed"] = is_installed(name);
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace vorl_duvu::commands::skills
