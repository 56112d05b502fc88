#include "commands/pkg/install/recovery.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "commands/pkg/install/install_one.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/shell.hpp"
#include "core/state.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

namespace read = core::json::read;
using core::fs::remove_quietly;
using hints::Hint;

bool is_real_dir(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_directory(stdfs::symlink_status(path, ec));
}

// Under the install lock no other run is between its first and its last
// step, so a leftover of another process id is abandoned whether or not that
// id has been given to a new process since. Without the lock only a process
// id that no longer exists proves it. This process has set nothing aside yet
// when it looks, so its own id on a leftover is a dead run's that had it
// before (ids are reused, in containers within a few runs).
bool abandoned(long pid, bool locked) {
    if (locked || pid <= 0 || pid == static_cast<long>(::getpid())) return true;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The prefix itself (module folders of packages without an owner) and every
// owner folder in it. A folder holding a package.json is a package's own
// module folder, whose content is the package's business.
std::vector<stdfs::path> parent_folders(const stdfs::path& root, const std::set<std::string>& owners) {
    std::vector<stdfs::path> out{root};
    std::error_code ec;
    stdfs::directory_iterator it(root, ec);
    if (ec) return out;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.starts_with('.') || !is_real_dir(it->path())) continue;
        if (parse_leftover_name(name) && !owners.contains(name)) continue;
        if (stdfs::exists(stdfs::symlink_status(it->path() / "package.json", ec))) continue;
        out.push_back(it->path());
    }
    std::sort(out.begin() + 1, out.end());
    return out;
}

std::string version_text(const std::optional<std::string>& version) {
    return version ? fmt::format(" ({})", *version) : std::string();
}

// Renames the previous copy into the module folder. The interrupted new
// version is only moved aside until then, so a rename that fails leaves both
// copies where they were; one cut short by a kill leaves an extraction
// leftover the next recovery removes.
void put_back(const Leftover& l) {
    const stdfs::path interrupted = tmp_dir_for(l.module_dir);
    remove_quietly(interrupted);
    std::error_code ec;
    const bool moved = stdfs::exists(stdfs::symlink_status(l.module_dir, ec));
    ec.clear();
    if (moved) stdfs::rename(l.module_dir, interrupted, ec);
    if (!ec) stdfs::rename(l.path, l.module_dir, ec);
    if (ec) {
        std::error_code ignored;
        if (moved && !stdfs::exists(stdfs::symlink_status(l.module_dir, ignored)))
            stdfs::rename(interrupted, l.module_dir, ignored);
        throw Error(fmt::format("could not put {} back in place from {}: {}", l.name, l.path.string(), ec.message()));
    }
    remove_quietly(interrupted);
}

// Puts the previous version back in place unless the state already names the
// version in the module folder: then the run had recorded it and was only
// cut short while removing the old copy. Of two previous copies of one
// package, the one holding the recorded version wins.
Hint restore_previous(const Leftover& l, const Json& installed, std::set<stdfs::path>& restored) {
    const auto recorded = read::text(read::member(installed, l.name), "version");
    const std::string folder = l.path.filename().string();
    const bool module_recorded = recorded && manifest_version(l.module_dir) == recorded;
    const bool copy_recorded = recorded && manifest_version(l.path) == recorded;
    const bool keep_module = restored.contains(l.module_dir) ? module_recorded || !copy_recorded
                                                             : module_recorded && !copy_recorded;
    if (keep_module) {
        remove_quietly(l.path);
        return Hint::info(
            "INTERRUPTED_INSTALL_RECOVERED",
            fmt::format("{}: removed {}, the previous version an interrupted install had kept aside", l.name, folder));
    }
    put_back(l);
    restored.insert(l.module_dir);
    return Hint::info("INTERRUPTED_INSTALL_RECOVERED",
                      fmt::format("{}: rolled back an interrupted install; the previous version{} is back in place",
                                  l.name, version_text(manifest_version(l.module_dir))));
}

// Temporary siblings of cached tarballs (".{file}.tgz.tmp-XXXXXX"): only a
// download under way writes one, and none is while the lock is held.
std::size_t remove_partial_downloads() {
    std::size_t removed = 0;
    std::error_code ec;
    stdfs::directory_iterator it(core::state::prefix() / ".cache", ec);
    if (ec) return 0;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with('.') || name.find(".tgz.tmp-") == std::string::npos) continue;
        remove_quietly(it->path());
        ++removed;
    }
    return removed;
}

}  // namespace

std::optional<LeftoverName> parse_leftover_name(std::string_view name) {
    static constexpr std::pair<std::string_view, bool> kMarkers[] = {{".old-", true}, {".tmp-", false}};
    for (const auto& [marker, previous] : kMarkers) {
        const auto at = name.rfind(marker);
        if (at == std::string_view::npos) continue;
        const std::string_view digits = name.substr(at + marker.size());
        LeftoverName parsed{std::string(name.substr(0, at)), previous, 0};
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed.pid);
        if (digits.empty() || digits.front() < '0' || digits.front() > '9' || ec != std::errc() ||
            end != digits.data() + digits.size())
            continue;
        if (!core::fs::is_safe_component(parsed.slug)) continue;
        return parsed;
    }
    return std::nullopt;
}

std::vector<Leftover> find_leftovers(const Json& installed) {
    // An owner's folder whose name happens to look like a leftover is not one.
    std::set<std::string> owners;
    if (installed.is_object())
        for (const auto& [name, record] : installed.items())
            if (const auto owner = read::text(&record, "owner")) owners.insert(*owner);
    const bool locked = core::state::install_lock_held();
    const stdfs::path root = core::state::prefix();
    std::vector<Leftover> out;
    for (const auto& folder : parent_folders(root, owners)) {
        std::error_code ec;
        stdfs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != stdfs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const auto parsed = parse_leftover_name(it->path().filename().string());
            if (!parsed || !is_real_dir(it->path()) || !abandoned(parsed->pid, locked)) continue;
            if (folder == root && owners.contains(it->path().filename().string())) continue;
            const std::string name = folder == root ? parsed->slug
                                                    : fmt::format("{}/{}", folder.filename().string(), parsed->slug);
            out.push_back({it->path(), folder / parsed->slug, name, parsed->previous, parsed->pid});
        }
    }
    // Previous versions go back first; then the unfinished extractions go.
    std::stable_sort(out.begin(), out.end(), [](const Leftover& a, const Leftover& b) {
        return std::tie(b.previous, a.path) < std::tie(a.previous, b.path);
    });
    return out;
}

hints::Hints lock_and_recover() {
    core::state::acquire_install_lock();
    const Json installed = core::state::load_installed();
    hints::Hints hints;
    std::set<stdfs::path> restored;
    for (const auto& l : find_leftovers(installed)) {
        if (l.previous) {
            hints.push_back(restore_previous(l, installed, restored));
            continue;
        }
        remove_quietly(l.path);
        hints.push_back(Hint::info("INTERRUPTED_INSTALL_RECOVERED",
                                   fmt::format("{}: removed {}, the unfinished extraction of an interrupted install",
                                               l.name, l.path.filename().string())));
    }
    if (core::state::install_lock_held())
        if (const std::size_t n = remove_partial_downloads(); n > 0)
            hints.push_back(Hint::info(
                "INTERRUPTED_INSTALL_RECOVERED",
                fmt::format("removed {} partial download(s) an interrupted install left in the tarball cache", n)));
    return hints;
}

hints::Hints pending_recovery_hints(const Json& installed) {
    hints::Hints hints;
    std::set<std::string> named;
    for (const auto& l : find_leftovers(installed)) {
        if (!named.insert(l.name).second) continue;
        const auto recorded = read::text(read::member(installed, l.name), "version");
        const std::string ref = recorded ? fmt::format("{}@{}", l.name, *recorded) : l.name;
        hints.push_back(
            Hint::warn("INTERRUPTED_INSTALL_PENDING",
                       fmt::format("{}: an interrupted install left {}; its module folder may not hold the recorded "
                                   "version{}",
                                   l.name, l.path.filename().string(), version_text(recorded)))
                .with_action("any pkg verb that changes packages rolls the interruption back first; this one then "
                             "checks the package against its record")
                .with_cmd(fmt::format("zuvu-zuzi pkg install {}", core::shell::quote(ref))));
    }
    return hints;
}

}  // namespace vorl_duvu::commands::pkg::install
