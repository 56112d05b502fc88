#include "commands/pkg/transaction/recovery.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "commands/pkg/transaction/transaction.hpp"
#include "config/config.hpp"
#include "core/beneath.hpp"
#include "core/deliveries.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/intent.hpp"
#include "core/manifest.hpp"
#include "core/package_state.hpp"
#include "core/permissions.hpp"
#include "core/shell.hpp"
#include "core/state.hpp"
#include "core/temporary.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::transaction {

namespace {

namespace state = core::state;
using hints::Hint;

bool is_real_dir(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_directory(stdfs::symlink_status(path, ec));
}

// Under the install lock no other run is between its first and its last
// step, so a leftover of another process id is abandoned whether or not that
// id has been given to a new process since. Without the lock only a process
// id that no longer exists proves it.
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

Hint recovered(std::string message) { return Hint::info("INTERRUPTED_INSTALL_RECOVERED", std::move(message)); }

std::optional<Hint> removed_copies_hint(const std::vector<std::string>& removed) {
    if (removed.empty()) return std::nullopt;
    return recovered(fmt::format("removed {} temporary cop{} an interrupted write left: {}", removed.size(),
                                 removed.size() == 1 ? "y" : "ies", core::text::join(removed, ", ")));
}

// Finishes or undoes what the record describes, then removes the record.
void recover_recorded(state::RecordWriter& record, const state::Intent& intent, hints::Hints& hints) {
    const Journal journal(intent);
    if (journal.committed()) {
        for (const auto& entry : intent.entries)
            if (!entry.finished)
                hints.push_back(recovered(
                    entry.package.empty()
                        ? fmt::format("finished an interrupted {}; its records were already written", intent.op)
                        : fmt::format("{}: finished an interrupted {}; its records were already written", entry.package,
                                      intent.op)));
        for (auto& h : journal.roll_forward(record)) hints.push_back(std::move(h));
        return;
    }
    for (auto it = intent.entries.rbegin(); it != intent.entries.rend(); ++it) {
        if (it->finished) continue;
        hints.push_back(recovered(
            it->package.empty() ? fmt::format("rolled back an interrupted {}", intent.op)
            : it->before
                ? fmt::format("{}: rolled back an interrupted {}; the previous version ({}) is back in place",
                              it->package, intent.op, *it->before)
                : fmt::format("{}: rolled back an interrupted {}; it is not installed", it->package, intent.op)));
    }
    if (intent.entries.empty()) hints.push_back(recovered(fmt::format("rolled back an interrupted {}", intent.op)));
    // The record undone from is the one on the disk before the undo writes
    // over the other slot: a kill may have come between its write and its
    // flush.
    state::flush_intent();
    for (auto& h : journal.roll_back(record)) hints.push_back(std::move(h));
}

// Sweeps the program's abandoned temporaries (core/temporary) from each
// folder a delivered file of `intent` lies in and from the folders of the
// files the program names itself outside the prefix, each reached below its
// base without a link. The names removed, by their folder.
std::vector<std::string> sweep_delivery_folders(const std::optional<state::Intent>& intent,
                                                const std::optional<state::InstalledState>& installed) {
    std::set<std::pair<int, std::string>> folders;
    std::set<stdfs::path> fixed;
    try {
        const stdfs::path home = base_folder(DeliveredFile::Base::home);
        for (const auto& file : core::deliveries::fixed_home_files(home))
            if (const auto rel = core::fs::RelPath::parse(file.lexically_relative(home).string());
                rel && !rel->is_root()) {
                folders.insert({static_cast<int>(DeliveredFile::Base::home), rel->parent().str()});
                fixed.insert(rel->str());
            }
    } catch (const Error&) {
        // Without a home nothing was delivered there to sweep.
    }
    // A managed file is written into its sibling under a name of its own,
    // which carries no process id for a sweep to judge by: the record that
    // named the file before the sibling was made tells it as the cut run's,
    // and it goes as the program's other temporary files do, once no writer
    // holds its lock.
    std::set<std::pair<std::string, std::string>> managed_siblings;
    if (intent)
        for (const auto& entry : intent->entries)
            for (const auto& file : entry.files) {
                const auto rel = core::fs::RelPath::parse(stdfs::path(file.path).parent_path().string());
                if (!rel) continue;
                folders.insert({static_cast<int>(file.base), rel->str()});
                if (file.base == DeliveredFile::Base::home && !file.folder && file.after && !fixed.contains(file.path))
                    managed_siblings.insert(
                        {rel->str(), core::deliveries::managed_sibling(stdfs::path(file.path).filename().string())});
            }
    // And where every package delivers whatever this record names: the
    // skills roots (a skill folder copied across file systems is made there
    // under a temporary name) and the folders the installed records' placed
    // files lie in. A later write into such a folder sweeps it too, but a run
    // that finds every delivery in place writes nothing there.
    for (const auto& row : core::deliveries::table())
        if (row.folder)
            for (const auto where : row.where) folders.insert({static_cast<int>(row.base), std::string(where)});
    if (installed)
        for (const auto& [name, record] : installed->entries())
            if (const Json* placed = record.placed_files(); placed && placed->is_object())
                for (const auto& [key, digest] : placed->items())
                    if (const auto rel = core::fs::RelPath::parse(key); rel && !rel->is_root())
                        folders.insert({static_cast<int>(DeliveredFile::Base::workspace), rel->parent().str()});
    std::vector<std::string> removed;
    for (const auto& [base, rel_text] : folders) {
        try {
            const stdfs::path base_path = base_folder(static_cast<DeliveredFile::Base>(base));
            const core::fs::Root root(base_path);
            const auto rel = core::fs::RelPath::parse(rel_text);
            if (!rel) continue;
            const core::fs::Fd folder = root.open_folder(*rel, false);
            if (!folder.valid()) continue;
            for (const auto& name : core::fs::sweep_temporaries(folder.get()))
                removed.push_back((root.shown(*rel) / name).string());
            if (base != static_cast<int>(DeliveredFile::Base::home)) continue;
            for (auto it = managed_siblings.lower_bound({rel_text, {}});
                 it != managed_siblings.end() && it->first == rel_text; ++it)
                if (core::fs::remove_abandoned_temporary(folder.get(), it->second))
                    removed.push_back((root.shown(*rel) / it->second).string());
        } catch (const Error&) {
        }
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

std::vector<Leftover> find_leftovers(const state::InstalledState& installed) {
    // An owner's folder whose name happens to look like a leftover is not one.
    std::set<std::string> owners;
    for (const auto& [name, record] : installed.entries())
        if (const auto owner = record.owner()) owners.insert(*owner);
    std::set<stdfs::path> recorded;
    try {
        if (const auto intent = state::RecordWriter().load())
            for (const auto& entry : intent->entries) {
                recorded.insert(entry.work.begin(), entry.work.end());
                for (const auto& a : entry.set_aside) recorded.insert(a.to);
            }
    } catch (const Error&) {
    }
    const bool locked = state::install_lock_held();
    const stdfs::path root = state::prefix();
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
            if (recorded.contains(it->path()) || !core::manifest::read_manifest(it->path())) continue;
            const std::string name = folder == root ? parsed->slug
                                                    : fmt::format("{}/{}", folder.filename().string(), parsed->slug);
            out.push_back({it->path(), folder / parsed->slug, name, parsed->pid});
        }
    }
    std::sort(out.begin(), out.end(), [](const Leftover& a, const Leftover& b) { return a.path < b.path; });
    return out;
}

core::state::InstalledState Recovered::take_installed() {
    if (!installed) return core::state::InstalledState::load();
    core::state::InstalledState out = std::move(*installed);
    installed.reset();
    return out;
}

Recovered lock_and_recover() {
    state::acquire_install_lock();
    Recovered out;
    hints::Hints& hints = out.hints;
    state::RecordWriter record;
    const auto intent = record.load();
    if (state::install_lock_held()) try {
            out.installed = state::InstalledState::load();
        } catch (const Error&) {
            // A state file that cannot be read names no folder to sweep; the
            // verb reads it again and says why.
        }
    // What a killed writer left beside a delivered file goes first (only a
    // dead process's temporaries, each proved): in each folder the record
    // named a file in, and beside every file the program names itself. An
    // undo that came first would find the folders it made not yet empty,
    // and keep them for good.
    const std::vector<std::string> swept = state::install_lock_held() ? sweep_delivery_folders(intent, out.installed)
                                                                      : std::vector<std::string>{};
    // And the copies of every file outside the prefix that the program
    // names itself (the agent's settings in a folder the change made): an
    // atomic write sweeps only the file it writes, so a copy of a file this
    // verb never writes would otherwise stay for good.
    hints::Hints own_copies;
    std::vector<stdfs::path> own_files;
    try {
        own_files = core::deliveries::fixed_home_files(core::deliveries::base_folder(core::deliveries::Base::home));
    } catch (const Error&) {
        // Without a home nothing was delivered there to sweep.
    }
    try {
        own_files.push_back(::vorl_duvu::config::Config::path());
    } catch (const Error&) {
    }
    for (const auto& file : own_files)
        for (auto& h : remove_copies_left_in(file.parent_path(), file.filename().string()))
            own_copies.push_back(std::move(h));
    // Without the lock (a file system that cannot lock) a record whose run is
    // still alive is an operation under way.
    if (intent && abandoned(intent->pid, state::install_lock_held())) {
        // What it put right may have put an earlier state file back.
        out.installed.reset();
        recover_recorded(record, *intent, hints);
    }
    if (!state::install_lock_held()) return out;
    if (auto h = removed_copies_hint(swept)) hints.push_back(std::move(*h));
    if (auto h = removed_copies_hint(state::remove_temporary_copies())) hints.push_back(std::move(*h));
    // And the copies of the project's package.json a killed `pkg add` left.
    std::error_code ec;
    if (const auto project = stdfs::current_path(ec); !ec)
        for (auto& h : remove_copies_left_in(project, "package.json")) hints.push_back(std::move(h));
    for (auto& h : own_copies) hints.push_back(std::move(h));
    return out;
}

hints::Hints remove_copies_left_in(const stdfs::path& dir, const std::string& file) {
    // Only under the lock: no other run of this program writes there now.
    if (!state::install_lock_held()) return {};
    hints::Hints hints;
    if (auto h = removed_copies_hint(state::remove_temporary_copies_of(dir, file))) hints.push_back(std::move(*h));
    return hints;
}

hints::Hints pending_recovery_hints(const state::InstalledState& installed) {
    hints::Hints hints;
    std::optional<state::Intent> intent;
    try {
        intent = state::RecordWriter().load();
    } catch (const Error& e) {
        // With the file it could not read ("reading {record}: ...").
        hints.push_back(Hint::warn("INTERRUPTED_INSTALL_PENDING", e.what()));
    }
    // A record whose process still runs is a change in progress, not an
    // interrupted one. A running operation holds the install lock; its
    // process id alone proves nothing (after a restart it may be anyone's).
    const auto running = [](long pid) {
        if (const auto busy = state::install_lock_busy()) return *busy;
        return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    };
    const auto needs_finishing_only = [](const state::Intent& i) {
        try {
            return Journal(i).committed();
        } catch (const Error&) {
            return false;  // a kept file it names is unreadable: it waits all the same
        }
    };
    if (intent && !running(intent->pid) && !needs_finishing_only(*intent))
        for (const auto& entry : intent->entries) {
            if (entry.finished) continue;
            if (entry.package.empty()) {
                hints.push_back(Hint::warn("INTERRUPTED_INSTALL_PENDING",
                                           fmt::format("an interrupted {} is not finished; the agent's settings may "
                                                       "not hold what the packages ask for",
                                                       intent->op))
                                    .with_action("any pkg verb that changes packages rolls the interruption back first")
                                    .with_cmd("zuvu-zuzi pkg install"));
                continue;
            }
            const auto current = installed.record(entry.package).version();
            const auto version = current ? current : entry.before;
            const std::string ref = version ? fmt::format("{}@{}", entry.package, *version) : entry.package;
            hints.push_back(
                Hint::warn("INTERRUPTED_INSTALL_PENDING",
                           fmt::format("{}: an interrupted {} is not finished; its module folder may not hold the "
                                       "recorded version{}",
                                       entry.package, intent->op, version_text(version)))
                    .with_action("any pkg verb that changes packages rolls the interruption back first; this one then "
                                 "checks the package against its record")
                    .with_cmd(fmt::format("zuvu-zuzi pkg install {}", core::shell::quote(ref))));
        }
    for (const auto& l : find_leftovers(installed)) {
        const auto recorded = installed.record(l.name).version();
        hints.push_back(
            Hint::warn("INTERRUPTED_INSTALL_PENDING",
                       fmt::format("{}: an interrupted install left {}, which no record names; its module "
                                   "folder may not hold the recorded version{}",
                                   l.name, l.path.filename().string(), version_text(recorded)))
                .with_action("nothing removes it for you: check the module folder, then delete the leftover")
                .with_cmd(fmt::format("rm -rf -- {}", core::shell::quote(l.path.string()))));
    }
    return hints;
}

}  // namespace vorl_duvu::commands::pkg::transaction
