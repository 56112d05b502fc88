#include "commands/pkg/transaction/transaction.hpp"

#include "commands/pkg/transaction/delivered.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <tuple>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "core/deliveries.hpp"
#include "core/durable.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/package_state.hpp"
#include "core/permissions.hpp"
#include "core/shell.hpp"
#include "core/state.hpp"
#include "core/temporary.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::transaction {

namespace {

namespace state = core::state;

using core::fs::exists_no_follow;

// One move of a whole folder (or link); it copies when a rename cannot
// cross (another file system, an overlay's lower layer).
void move(const stdfs::path& from, const stdfs::path& to) { core::fs::move_entry(from, to); }

// Removes what stands at `path`, a folder or link `entry` names: when the
// run knows its identity, only that very one, through its own descriptor
// (what another exchanged into the name stays as it is, and counts as
// nothing of the change's left there). Without one, a link or file as it
// is judged now, through remove_proved; a folder only while empty with
// `only_if_empty`, else (a record of an earlier version) by its name.
// False when something of the change's stayed.
enum class Unknown { by_name, only_if_empty };
bool remove_made(const state::IntentEntry& entry, const stdfs::path& path, Unknown unknown = Unknown::by_name) {
    const stdfs::path parent_path = path.parent_path().empty() ? stdfs::path(".") : path.parent_path();
    const core::fs::Fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return errno == ENOENT;
    const std::string name = path.filename().string();
    struct stat st;
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return false;
        // A removal of it cut short: what it moved away comes back first;
        // what could not come back stays the change's.
        switch (entry.bring_back_removed(path)) {
            case state::IntentEntry::BroughtBack::none: return true;
            case state::IntentEntry::BroughtBack::stayed: return false;
            case state::IntentEntry::BroughtBack::back: break;
        }
        if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    }
    const auto id = entry.made_at(path);
    // A work folder's identity reaches the record before anything fills
    // it: one without is empty (but for the run's mark, written just
    // before), or not the change's.
    if (!id && S_ISDIR(st.st_mode) && unknown == Unknown::only_if_empty) {
        state::empty_but_for_mark(parent.get(), name);
        return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    }
    if (!id && S_ISDIR(st.st_mode)) return remove_entry(path);
    // Known by what was made, as its file system numbers it now.
    const auto now = id ? entry.made_there(path, path) : core::fs::FileId{st.st_dev, st.st_ino};
    if (!now) return true;
    const int err = remove_known(parent.get(), name.c_str(), *now);
    return err == 0 || err == ENOENT || err == ESTALE;
}

// Deletes a folder set aside that no identity was recorded of (a record of
// an earlier version), a folder entry at a time (a kill can cut it short
// like any long deletion; the record still names the copy).
bool remove_copy(const stdfs::path& path) {
    std::error_code ec;
    if (stdfs::is_directory(stdfs::symlink_status(path, ec))) {
        bool first = true;
        for (stdfs::directory_iterator it(path, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
            std::error_code ignored;
            stdfs::remove_all(it->path(), ignored);
            if (first) crash_point("removal");
            first = false;
        }
    }
    return remove_entry(path);
}

// Whether a state file's record of the package agrees with what the change
// makes: present with that version (a text), or gone when it removes it.
bool names(const state::RecordView& record, const state::IntentEntry& entry) {
    if (!entry.after) return !record.exists();
    return record.exists() && record.version() == entry.after;
}

}  // namespace

hints::Hints cleanup_hints(const std::vector<stdfs::path>& stayed) {
    hints::Hints hints;
    // The record keeps naming whatever may come back after a power cut; the
    // warning names only what is there to delete.
    for (const auto& p : stayed)
        if (exists_no_follow(p))
            hints.push_back(
                hints::Hint::warn("CLEANUP_FAILED",
                                  fmt::format("the change is complete, but {} could not be deleted", p.string()))
                    .with_action("nothing reads it any more; the next pkg verb tries again, or delete it by hand")
                    .with_cmd(fmt::format("rm -rf -- {}", core::shell::quote(p.string()))));
    return hints;
}

namespace {

// After an undo: the folders the change made to hold what it delivered (a
// placed file's folder, the skills folders; each file's record, or the
// record of a folder made before its files were named, says how many of
// its folders did not stand before), while they are empty, and the
// module's owner folder when the change made it. Only folders below
// their base, reached without a link, and only empty ones (rmdir): a folder
// that stood before the change, or that someone has put anything into
// since, stays.
void remove_folders_left_empty(const state::IntentEntry& entry) {
    // `count` folders from `innermost` outwards, below `base`.
    const auto remove_empty = [](DeliveredFile::Base base, std::optional<core::fs::RelPath> innermost, unsigned count) {
        std::optional<core::fs::Root> root;
        if (count == 0 || !innermost || !open_base(base, root)) return;
        for (core::fs::RelPath folder = *innermost; count > 0 && !folder.is_root(); folder = folder.parent(), --count) {
            // One a kill kept from being made is passed over for the next.
            const core::fs::Fd holder = root->open_folder(folder.parent(), false);
            if (!holder.valid()) break;
            if (::unlinkat(holder.get(), folder.name().c_str(), AT_REMOVEDIR) == 0)
                core::fs::flush(holder.get());
            else if (errno != ENOENT)
                break;
        }
    };
    for (const auto& file : entry.files)
        if (const auto rel = core::fs::RelPath::parse(file.path); rel && !rel->is_root())
            remove_empty(file.base, rel->parent(), file.new_folders);
    // Made before what they hold was named, newest last.
    for (auto it = entry.folders_made.rbegin(); it != entry.folders_made.rend(); ++it)
        remove_empty(it->base, core::fs::RelPath::parse(it->path), it->missing);
    if (!entry.owner_made) return;
    for (const auto& p : entry.places) {
        const stdfs::path owner = p.parent_path();
        if (owner.lexically_normal() == state::prefix().lexically_normal() || !exists_no_follow(owner)) continue;
        // What the undo removed in it is on disk before the folder goes.
        if (core::fs::flush_folder(owner) != 0) continue;
        if (::rmdir(owner.c_str()) == 0) core::fs::flush_folder(owner.parent_path());
    }
}

// What an undo leaves of `file` because someone changed it since the change
// wrote it: theirs now, and it stays, told with where it is.
hints::Hint not_put_back(const state::IntentEntry& entry, const DeliveredFile& file) {
    const stdfs::path at = base_folder(file.base) / file.path;
    const std::string change = entry.package.empty() ? "the change undone" : "the change of " + entry.package;
    return hints::Hint::warn(file.folder ? "SKILL_NOT_PUT_BACK" : "FILE_NOT_PUT_BACK",
                             fmt::format("{} holds neither what {} left there nor what stood before it (it was "
                                         "changed since); it was left as it stands",
                                         at.string(), change))
        .with_action("look at it, and delete it yourself if it is no longer wanted");
}

// What an undo finds of a copy the change set aside.
enum class Aside {
    // At its name: the very one recorded (else, for a record of an earlier
    // version, whatever stands there).
    there,
    // Not there: the change died before its move, or another put something
    // at its name that the record does not know.
    absent,
    // Known by its identity and neither at its name (another took the name,
    // or moved it away) nor back at its own: whatever stands at either name
    // is not the user's module, and nothing may be taken for it. What the
    // change put in place goes and nothing is put there; the state files put
    // back still name the version of before, which the next install installs
    // again. A module folder is never the only copy of anything.
    lost,
};
Aside find_aside(const state::IntentEntry& entry, const state::IntentEntry::Aside& a) {
    if (exists_no_follow(a.to) && (!entry.made_at(a.to) || entry.made_there(a.to, a.to))) return Aside::there;
    if (entry.made_at(a.to) && !entry.made_there(a.to, a.from)) return Aside::lost;
    return Aside::absent;
}

// What an undo does with one copy set aside, judged once, after the files
// went back and before anything at its names moves: the removal of what
// the change put at its name and the move back each check the identities
// again as they act.
struct AsideJudged {
    Aside found = Aside::absent;
    // Lost, and told so: only where the record can still tell the copy from
    // another's (else say_kept_without_secret says why it was kept).
    bool say_lost = false;
    // What stands at the copy's own name stays: the original itself (nothing
    // was set aside yet), or, the copy lost, something the change did not
    // make (nothing there is taken by its name alone).
    bool keeps_place = false;
};
AsideJudged judge_aside(const state::IntentEntry& entry, const state::IntentEntry::Aside& a) {
    AsideJudged judged{find_aside(entry, a)};
    judged.say_lost = judged.found == Aside::lost && !entry.unknown_without_secret(a.to, a.to) &&
                      !entry.unknown_without_secret(a.to, a.from);
    judged.keeps_place = judged.found == Aside::absent || (judged.found == Aside::lost && !entry.made_at(a.from));
    return judged;
}

hints::Hint aside_not_put_back(const state::IntentEntry& entry, const state::IntentEntry::Aside& a) {
    return hints::Hint::warn("MODULE_NOT_PUT_BACK",
                             fmt::format("{} is no longer the folder set aside (it was moved or exchanged); it was "
                                         "not put back, and the next pkg install installs {} again",
                                         a.to.string(), entry.package))
        .with_action("check who else may write into " + a.to.parent_path().string());
}

// What a recovery of `entry` keeps because only the user's secret, lost
// since the change was recorded, could tell it from another's (a file
// system that keeps no birth times, mounted again under another device
// number): each named, with why. Nothing else is said of it: no one moved
// or exchanged it.
void say_kept_without_secret(const state::IntentEntry& entry, hints::Hints& said) {
    std::set<stdfs::path> named;
    for (const auto& m : entry.made) {
        if (named.contains(m.path) || !entry.unknown_without_secret(m.path, m.path)) continue;
        named.insert(m.path);
        said.push_back(
            hints::Hint::warn("MODULE_KEPT",
                              fmt::format("{} was kept: the secret its record proved it with "
                                          "(zuvu-zuzi/temporaries.key in the configuration folder) was lost "
                                          "since, and nothing else on this file system tells the folder {} "
                                          "made from another",
                                          m.path.string(), entry.package.empty() ? "the change" : entry.package))
                .with_action("delete it once you know it holds nothing of yours")
                .with_cmd(fmt::format("rm -rf -- {}", core::shell::quote(m.path.string()))));
    }
}

// Puts the copy set aside (judged there) back at its own name, over only
// what this change made there. Throws Error.
void put_back_aside(const state::IntentEntry& entry, const state::IntentEntry::Aside& a) {
    if (entry.made_at(a.from) && exists_no_follow(a.from) && !entry.made_there(a.from, a.from))
        throw Error(
            fmt::format("{} holds a folder this change did not make (another exchanged it): move it "
                        "away, then run the verb again",
                        a.from.string()));
    if (exists_no_follow(a.from) && !remove_made(entry, a.from))
        throw Error(fmt::format("could not remove {} to put the previous state back", a.from.string()));
    with_context(fmt::format("putting {} back in place", entry.package), [&] {
        // One rename, checked to have moved the very copy set aside: one
        // exchanged into its name since goes back where it was taken
        // from, never over anything. A move across file systems copies.
        const auto id = entry.made_at(a.to);
        if (id && ::rename(a.to.c_str(), a.from.c_str()) == 0) {
            if (entry.made_there(a.to, a.from)) return;
            ::renameat2(AT_FDCWD, a.from.c_str(), AT_FDCWD, a.to.c_str(), RENAME_NOREPLACE);
            throw Error(
                fmt::format("{} was exchanged while it was put back (another exchanged it); it stays as "
                            "it is",
                            a.to.string()));
        }
        if (id && errno != EXDEV) throw_os_error(errno, "moving " + a.to.string());
        move(a.to, a.from);
    });
}

// Every path an entry names, checked before the first of them is touched.
void require_real_parents(const state::IntentEntry& entry) {
    for (const auto& w : entry.work) state::require_real_parent(w);
    for (const auto& p : entry.places) state::require_real_parent(p);
    for (const auto& a : entry.set_aside) {
        state::require_real_parent(a.from);
        state::require_real_parent(a.to);
    }
}

}  // namespace

std::vector<stdfs::path> Journal::undo(const state::IntentEntry& entry, hints::Hints& said) {
    // A finished change has nothing to put back; its old copies stay
    // recorded (see roll_back).
    if (entry.finished) return {};
    require_real_parents(entry);
    // The files it wrote or removed came last: they go back first, newest
    // first, and their folders are flushed once, before anything else moves.
    ChangedFolders given_back;
    {
        // File after file in the same folders: each folder's private folder
        // for the removals made once, and gone before the folders' flush.
        const core::fs::RemovalBatch removals;
        for (auto it = entry.files.rbegin(); it != entry.files.rend(); ++it)
            if (!give_back(*it, given_back)) said.push_back(not_put_back(entry, *it));
    }
    given_back.flush_or_throw();
    say_kept_without_secret(entry, said);
    std::vector<AsideJudged> judged;
    judged.reserve(entry.set_aside.size());
    for (const auto& a : entry.set_aside) {
        judged.push_back(judge_aside(entry, a));
        if (judged.back().say_lost) said.push_back(aside_not_put_back(entry, a));
    }
    std::vector<stdfs::path> stayed;
    for (const auto& w : entry.work)
        if (!remove_made(entry, w, Unknown::only_if_empty)) stayed.push_back(w);
    // What this change put in place goes, unless what stands there stays
    // (the last copy set aside from it and not found at its name judges).
    for (const auto& p : entry.places) {
        bool keep = false;
        for (std::size_t i = 0; i < entry.set_aside.size(); ++i)
            if (entry.set_aside[i].from == p && judged[i].found != Aside::there) keep = judged[i].keeps_place;
        if (!keep && !remove_made(entry, p))
            throw Error(fmt::format("could not remove {} to put the previous state back", p.string()));
    }
    // Nothing set aside (the change died before its move), or only
    // something another put at its name: nothing to put back.
    for (std::size_t i = 0; i < entry.set_aside.size(); ++i)
        if (judged[i].found == Aside::there) put_back_aside(entry, entry.set_aside[i]);
    // The module of before holds no mark of the change's once back.
    for (const auto& a : entry.set_aside) entry.drop_mark(a.to, a.from);
    remove_folders_left_empty(entry);
    return stayed;
}

std::optional<state::IntentEntry> Journal::left_by_undo(const state::IntentEntry& entry,
                                                        std::vector<stdfs::path> stayed) {
    if (stayed.empty()) return std::nullopt;
    // The package is back at its version of before; only the folders stay
    // to delete.
    state::IntentEntry left{entry.package, entry.before, entry.before, std::move(stayed), {}, {}};
    left.finished = true;
    for (const auto& m : entry.made)
        if (std::find(left.work.begin(), left.work.end(), m.path) != left.work.end()) left.made.push_back(m);
    return left;
}

namespace {

// The owner folders an undo of `entry` renames or removes entries in.
std::vector<stdfs::path> folders_changed_by(const state::IntentEntry& entry) {
    std::vector<stdfs::path> out;
    const auto add = [&](const stdfs::path& p) {
        const stdfs::path folder = p.parent_path();
        if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
    };
    for (const auto& w : entry.work) add(w);
    for (const auto& p : entry.places) add(p);
    for (const auto& a : entry.set_aside) add(a.from), add(a.to);
    return out;
}

// Deletes what one finished change left: its work folders and old copies.
// Returns the paths that could not be deleted, or whose deletion could not
// be flushed (`unflushed` then holds the first such failure).
std::vector<stdfs::path> finish_entry(const state::IntentEntry& entry,
                                      std::optional<core::durable::Failure>& unflushed) {
    std::vector<stdfs::path> stayed;
    require_real_parents(entry);
    // The module the change made is the module for good: its mark goes.
    for (const auto& p : entry.places) entry.drop_mark(p, p);
    for (const auto& w : entry.work)
        if (!remove_made(entry, w, Unknown::only_if_empty)) stayed.push_back(w);
    // A removal that may not survive a power cut stays recorded: else the
    // copy could come back with nothing naming it. A copy this run set
    // aside goes through its own descriptor, whatever stands at its name.
    const auto remove_set_aside = [&](const stdfs::path& copy) {
        std::error_code ec;
        if (!entry.made_at(copy) && stdfs::is_directory(stdfs::symlink_status(copy, ec))) return remove_copy(copy);
        crash_point("removal");
        return remove_made(entry, copy);
    };
    for (const auto& a : entry.set_aside) {
        if (!remove_set_aside(a.to)) {
            stayed.push_back(a.to);
        } else if (const int err = core::fs::flush_folder(a.to.parent_path())) {
            stayed.push_back(a.to);
            if (!unflushed) unflushed = core::durable::Failure{a.to.parent_path(), err};
        }
    }
    ChangedFolders dropped;
    std::vector<stdfs::path> dropped_paths;
    {
        // Copy after copy in the same folders: each folder's private folder
        // for the removals made once, and gone before the folders' flush.
        const core::fs::RemovalBatch removals;
        for (const auto& f : entry.files) {
            if (!drop_kept(f, dropped))
                stayed.push_back(kept_path(f));
            else if (f.kept)
                dropped_paths.push_back(kept_path(f));
        }
    }
    // One flush for the folders of every copy dropped; when it fails, none
    // of them is known gone for good.
    if (auto failed = dropped.flush()) {
        stayed.insert(stayed.end(), dropped_paths.begin(), dropped_paths.end());
        if (!unflushed) unflushed = std::move(failed);
    }
    return stayed;
}

// Keeps in the record only what is left to delete of a complete change:
// every entry is marked finished and the kept state files go.
void record_deletions_left(state::RecordWriter& record, state::Intent intent) {
    for (auto& entry : intent.entries) entry.finished = true;
    state::remove_kept_state(intent);
    intent.installed_before.reset();
    intent.lock_before.reset();
    intent.mark = state::Intent::Mark::committed;
    record.save(intent);
}

// The state files' bytes and versions against the record: the only way to
// judge a record of the previous version, which had no commit mark.
bool state_names_new(const state::Intent& intent) {
    // Finished entries only wait for their old copies to go.
    const auto finished = [](const state::IntentEntry& e) { return e.finished; };
    if (!intent.entries.empty() && std::all_of(intent.entries.begin(), intent.entries.end(), finished)) return true;
    const stdfs::path installed_path = state::prefix() / ".installed.json";
    const stdfs::path lock_path = state::prefix() / ".lock.json";
    // A file still holding its earlier bytes was not written by the run.
    const auto unchanged = [](const stdfs::path& path, const std::optional<stdfs::path>& kept) {
        return state::read_state_bytes(path) == (kept ? state::read_kept_bytes(*kept) : std::nullopt);
    };
    if (unchanged(installed_path, intent.installed_before)) return false;
    if (intent.writes_lock && unchanged(lock_path, intent.lock_before)) return false;
    const auto installed = state::InstalledState::load();
    const auto lock = state::LockState::load();
    for (const auto& entry : intent.entries) {
        if (entry.finished) continue;
        if (!names(installed.record(entry.package), entry)) return false;
        if (intent.writes_lock && !names(lock.package(entry.package), entry)) return false;
        if (entry.after)
            for (const auto& p : entry.places)
                if (!exists_no_follow(p)) return false;
    }
    return true;
}

// Removes the kept state files and then the record: the operation is over.
void discard_record(state::RecordWriter& record, const state::Intent& intent) {
    state::remove_kept_state(intent);
    record.remove();
}

}  // namespace

bool Journal::committed() const {
    if (intent_.mark != state::Intent::Mark::none) return intent_.mark == state::Intent::Mark::committed;
    return state_names_new(intent_);
}

hints::Hints Journal::roll_forward(state::RecordWriter& record, RecordFlushed flushed) const {
    check_kept_copies(intent_);
    if (flushed == RecordFlushed::unknown) state::flush_intent();
    std::vector<stdfs::path> stayed;
    std::optional<core::durable::Failure> unflushed;
    hints::Hints kept;
    for (const auto& entry : intent_.entries) {
        say_kept_without_secret(entry, kept);
        auto left = finish_entry(entry, unflushed);
        stayed.insert(stayed.end(), left.begin(), left.end());
        crash_point("finish");
    }
    hints::Hints hints = cleanup_hints(stayed);
    hints.insert(hints.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    // Deleted, but perhaps not for good: the record keeps naming them.
    if (unflushed)
        hints.push_back(hints::Hint::warn(
            "CLEANUP_FAILED",
            fmt::format("the change is complete, but flushing {} failed ({}); the record keeps the old "
                        "copies deleted there until the next pkg verb",
                        unflushed->path.string(), os_error_text(unflushed->err))));
    // A copy that stayed is still named only by the record: dropping it
    // would leave the copy to no one.
    if (stayed.empty())
        discard_record(record, intent_);
    else
        record_deletions_left(record, intent_);
    return hints;
}

hints::Hints Journal::roll_back(state::RecordWriter& record) const {
    std::vector<state::IntentEntry> left;
    std::vector<stdfs::path> stayed;
    std::vector<stdfs::path> touched;
    hints::Hints said;
    // A kept file that could not go back is found before the first folder
    // moves: the record and the disk then stay as they are.
    state::check_kept_state(intent_);
    check_kept_copies(intent_);
    for (auto it = intent_.entries.rbegin(); it != intent_.entries.rend(); ++it) {
        if (it->finished) continue;
        auto work = undo(*it, said);
        for (const auto& folder : folders_changed_by(*it))
            if (std::find(touched.begin(), touched.end(), folder) == touched.end()) touched.push_back(folder);
        stayed.insert(stayed.end(), work.begin(), work.end());
        if (auto entry = left_by_undo(*it, std::move(work))) left.push_back(std::move(*entry));
        crash_point("undo");
    }
    // The folders put back must be on disk before the record stops naming
    // them: after a power cut the new version and its unnamed old copy would
    // otherwise come back under the old state files. (Putting a state file
    // back flushes its own folder.)
    for (const auto& folder : touched)
        if (exists_no_follow(folder))
            with_context(fmt::format("putting the {} back", intent_.op), [&] { core::fs::sync_folder(folder); });
    state::restore_state_file(state::prefix() / ".installed.json", intent_.installed_before);
    if (intent_.writes_lock) state::restore_state_file(state::prefix() / ".lock.json", intent_.lock_before);
    crash_point("restored");
    state::remove_kept_state(intent_);
    // Finished changes keep their old copies recorded; an undone change
    // keeps the work folders it could not remove.
    for (const auto& e : intent_.entries)
        if (e.finished) left.push_back(e);
    if (left.empty()) {
        discard_record(record, intent_);
    } else {
        state::Intent rest = intent_;
        rest.entries = std::move(left);
        record_deletions_left(record, std::move(rest));
    }
    hints::Hints hints = cleanup_hints(stayed);
    hints.insert(hints.begin(), std::make_move_iterator(said.begin()), std::make_move_iterator(said.end()));
    return hints;
}

Transaction::Transaction(std::string op, std::ostream& err) : err_(err) {
    intent_.op = std::move(op);
    intent_.pid = static_cast<long>(::getpid());
}

Transaction::~Transaction() {
    if (stage_ == Stage::recorded || stage_ == Stage::broken) undo_all();
    drop_unrecorded_state();
    // A run that failed never asks for its hints: what its undo could not
    // remove is still said.
    for (const auto& hint : undo_hints_) err_ << hint.render_human() << '\n';
    err_.flush();
}

stdfs::path Transaction::fresh_sibling(const stdfs::path& module_dir, std::string_view kind) {
    std::string last = core::text::lossy_utf8(module_dir.filename().string());
    if (last.empty()) last = "pkg";
    const std::string base = fmt::format("{}.{}-{}", last, kind, ::getpid());
    stdfs::path candidate = module_dir.parent_path() / base;
    for (int n = 1; exists_no_follow(candidate); ++n)
        candidate = module_dir.parent_path() / fmt::format("{}-{}", base, n);
    return candidate;
}

void Transaction::keep_state_before() {
    if (stage_ != Stage::open && stage_ != Stage::named && stage_ != Stage::closed) return;
    // Old copies an earlier run could not delete stay named by this record,
    // or nothing would name them once it replaces the earlier one.
    const auto finished = [](const state::IntentEntry& e) { return e.finished; };
    if (std::none_of(intent_.entries.begin(), intent_.entries.end(), finished))
        if (const auto earlier = record_.load())
            for (const auto& entry : earlier->entries)
                if (entry.finished) intent_.entries.insert(intent_.entries.begin(), entry);
    // Marked first: when the second keep fails, the first is dropped.
    stage_ = Stage::kept;
    intent_.installed_before = state::keep_state_file(state::prefix() / ".installed.json");
    intent_.lock_before = state::keep_state_file(state::prefix() / ".lock.json");
    // Both are kept, so the first record says an undo puts both back (one
    // the run never wrote is left as it stands), and the state write needs
    // no record of its own.
    intent_.writes_lock = true;
}

void Transaction::write_record() {
    on_disk_ = false;
    record_.save(intent_);
    on_disk_ = true;
}

void Transaction::drop_unrecorded_state() noexcept {
    // Kept before a record could name them: nothing needs them.
    if (stage_ != Stage::kept) return;
    try {
        state::remove_kept_state(intent_);
    } catch (const Error&) {
    }
    intent_.installed_before.reset();
    intent_.lock_before.reset();
    // Nothing is recorded at this stage: a change still in the run's list
    // is one named and not yet recorded.
    const bool named = !intent_.entries.empty() && !intent_.entries.back().finished;
    stage_ = named ? Stage::named : Stage::open;
}

void Transaction::intend(state::IntentEntry entry) {
    require(Call::intend);
    // What an earlier change found missing may stand by now, made by it.
    made_before_recorded_.clear();
    // What the change will set aside is known by what stands there now, a
    // folder or a link alike: written with this record, before the move
    // (a rename keeps it), so that no record on disk names a copy it cannot
    // tell from what another exchanged into its name since.
    for (const auto& aside : entry.set_aside)
        if (auto made = state::made_record(aside.from, true)) {
            made->path = aside.to;
            entry.made.push_back(std::move(*made));
        }
    // The folder a place lies in is made only once the record says the
    // change makes it: a kill at any step after leaves it to the undo.
    std::vector<stdfs::path> owners;
    for (const auto& place : entry.places)
        if (!place.parent_path().empty() && !exists_no_follow(place.parent_path()))
            owners.push_back(place.parent_path());
    entry.owner_made = !owners.empty();
    keep_state_before();
    intent_.entries.push_back(std::move(entry));
    module_unflushed_ = false;
    crash_point("record");
    try {
        write_record();
    } catch (const Error&) {
        // No record keeps the marks written into what was to be set aside.
        const auto& unrecorded = intent_.entries.back();
        for (const auto& a : unrecorded.set_aside) unrecorded.drop_mark(a.to, a.from);
        intent_.entries.pop_back();
        drop_unrecorded_state();
        throw;
    }
    stage_ = Stage::recorded;
    crash_point("recorded");
    for (const auto& owner : owners) core::durable::make_folders(owner, written_, state::kPrefixFolderMode);
}

void Transaction::intend_deliveries(state::IntentEntry entry) {
    require(Call::intend);
    made_before_recorded_.clear();
    intent_.entries.push_back(std::move(entry));
    module_unflushed_ = false;
    // Not on disk until its first file is recorded, or the save.
    on_disk_ = false;
    if (stage_ != Stage::recorded) stage_ = Stage::named;
}

bool Transaction::change_open() const {
    return (stage_ == Stage::recorded || stage_ == Stage::named) && !intent_.entries.empty() &&
           !intent_.entries.back().finished;
}

namespace {

// Every file the record names with the bytes that stood there carries their
// size, so that an undo reads what stands at its name no further: one whose
// writer judged no size (a removal names only the digest it recorded) takes
// the size of the file standing there now, which is all a removal moves
// (set_file_aside). Where no file stands, none with those bytes does:
// nothing of it is named as standing.
void sized(DeliveredFile& file, ChangedFolders& folders) {
    if (file.folder || !file.before || file.before_bytes) return;
    struct stat st {};
    const auto at = folders.at(file);
    if (at && ::fstatat(at->folder(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        file.before_bytes = static_cast<std::uint64_t>(st.st_size);
    else
        file.before.reset();
}

}  // namespace

std::vector<DeliveredFile> Transaction::intend_files(std::vector<DeliveredFile> files) {
    if (files.empty()) return files;
    // The first file of a change named by intend_deliveries records it, as
    // intend would have.
    const bool first = stage_ == Stage::named;
    require(Call::intend_files);
    if (intent_.entries.empty() || intent_.entries.back().finished)
        throw Error("no change is recorded to name the files of");
    if (first) keep_state_before();
    // A kept name the record already gives a copy in that folder (an earlier
    // change of the same file in this run) would be overwritten, and with it
    // what stood before the run: each later change keeps under a name of its
    // own. Looked up, not searched for: a change may name many files.
    std::set<std::tuple<DeliveredFile::Base, std::string, std::string>> taken;
    const auto place_of = [](const DeliveredFile& file) {
        return std::tuple{file.base, stdfs::path(file.path).parent_path().string(), *file.kept};
    };
    for (const auto& entry : intent_.entries)
        for (const auto& file : entry.files)
            if (file.kept) taken.insert(place_of(file));
    for (auto& file : files) {
        if (!file.kept) continue;
        const std::string name = stdfs::path(file.path).filename().string();
        for (int n = 2; taken.contains(place_of(file)); ++n) file.kept = state::kept_name_of(name, n);
        taken.insert(place_of(file));
    }
    // The folders a file's write will make are known before it is written:
    // its undo removes those, never one that stood.
    ChangedFolders folders;
    for (auto& file : files) {
        file.new_folders = std::max(file.new_folders, folders.missing(file));
        sized(file, folders);
    }
    auto& named = intent_.entries.back().files;
    const std::size_t before = named.size();
    try {
        // Which files a record may name, only the module folder's manifest
        // says once the user's secret is lost: the module this change
        // unpacked is on disk (with all the run wrote so far, in one flush)
        // before a record first names a file on its word, so a power cut
        // never leaves one naming it beside a manifest it emptied.
        if (module_unflushed_ && std::any_of(files.begin(), files.end(), [](const DeliveredFile& f) {
                return core::deliveries::named_by_a_manifest(f.base, f.path, f.folder);
            })) {
            flush_step();
            module_unflushed_ = false;
        }
        named.insert(named.end(), files.begin(), files.end());
        write_record();
    } catch (const Error&) {
        intent_.entries.back().files.resize(before);
        if (first) drop_unrecorded_state();
        throw;
    }
    if (first) stage_ = Stage::recorded;
    crash_point("files");
    return files;
}

Transaction::FolderAside Transaction::replace_folder(const stdfs::path& folder, std::optional<FolderTree> after) {
    return replace_folders({{folder, std::move(after)}}).front();
}

std::vector<Transaction::FolderAside> Transaction::replace_folders(std::vector<FolderAfter> folders, bool only_free) {
    require(Call::replace_folder);
    std::vector<FolderAside> out(folders.size());
    if (!change_open()) return out;
    std::vector<DeliveredFile> files;
    std::vector<std::pair<std::size_t, std::optional<FileAt>>> found;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        std::optional<core::fs::Root> root;
        std::optional<core::fs::RelPath> rel;
        if (!open_below_home(folders[i].first, root, rel)) continue;
        auto& after = folders[i].second;
        // What stands there is read no further than the tree the change
        // delivers (nothing of a folder it removes): a larger one can be
        // neither that tree nor one an undo must tell from it.
        const std::uint64_t known = after ? after->bytes() : 0;
        DeliveredFile file{DeliveredFile::Base::home,
                           rel->str(),
                           std::nullopt,
                           after ? std::optional(std::move(after->digest)) : std::nullopt,
                           std::nullopt,
                           true};
        if (after) {
            file.after_files = std::move(after->files);
            file.after_bytes = known;
        }
        for (const auto& [made, count] : made_before_recorded_)
            if (made == folders[i].first.parent_path()) file.new_folders = count;
        // Without its folder (none made yet) nothing stands there. What
        // stands there and cannot be set aside (no folder, or one whose tree
        // cannot be read for its digest) is named by nothing an undo reads:
        // it stays, as one whose rename was refused does.
        auto at = file_at(*root, rel->str());
        if (at) {
            struct stat st;
            if (::fstatat(at->folder(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (only_free) {
                    out[i].taken = true;
                    continue;
                }
                if (!S_ISDIR(st.st_mode)) {
                    out[i].stayed = ENOTDIR;
                    continue;
                }
                errno = 0;
                const auto before = folder_tree(at->shown, known);
                // Past what is known it is set aside by its name alone, its
                // digest not taken, as a file in the way larger than
                // anything the change knows is kept by its size alone.
                if (before) {
                    file.before = before->digest;
                    file.before_bytes = before->bytes();
                } else if (errno != EFBIG) {
                    out[i].stayed = errno != 0 ? errno : EIO;
                    out[i].unread = true;
                    continue;
                }
                file.kept = state::kept_name_of(at->name);
            } else if (errno != ENOENT) {
                // Not known to be free.
                out[i].taken = only_free;
                out[i].stayed = errno;
                continue;
            }
        }
        files.push_back(std::move(file));
        found.emplace_back(i, std::move(at));
    }
    // One record names them all before the first is set aside.
    files = intend_files(std::move(files));
    bool aside = false;
    for (std::size_t k = 0; k < found.size(); ++k) {
        auto& [i, at] = found[k];
        out[i].recorded = true;
        out[i].free = !files[k].kept;
        if (!files[k].kept) continue;
        // A folder that cannot be renamed stays where it is (its kept name,
        // recorded, is then empty): the caller leaves it, as no undo could
        // give back what a removal by its name took (a removal may empty a
        // folder its parent keeps from going, where the rename was refused,
        // or take one whose kept name was too long or taken). One gone
        // meanwhile has left its name free.
        if (::renameat(at->folder(), at->name.c_str(), at->folder(), files[k].kept->c_str()) != 0) {
            if (errno == ENOENT)
                out[i].free = true;
            else
                out[i].stayed = errno;
            continue;
        }
        written_.folder(at->shown.parent_path());
        out[i].kept = folders[i].first.parent_path() / *files[k].kept;
        out[i].free = true;
        aside = true;
    }
    // What was set aside, and the trees staged to take the places (written
    // into the run's set), on disk before anything takes a place: with
    // everything the run wrote so far, in one flush. A first delivery too:
    // a tree renamed into place before its files are durable could be
    // left part-written there by a power cut, where nothing would take it.
    if (!found.empty()) flush_step();
    if (aside) crash_point("folder-aside");
    return out;
}

void Transaction::will_make_folder(const stdfs::path& folder) {
    if (!change_open()) return;
    for (const auto& made : made_before_recorded_)
        if (made.first == folder) return;
    std::optional<core::fs::Root> root;
    std::optional<core::fs::RelPath> rel;
    if (!open_below_home(folder, root, rel)) return;
    const unsigned missing = folders_missing(*root, *rel);
    if (missing == 0) return;
    // Only a folder the table keeps deliveries in is one a record may name.
    if (!core::deliveries::is_a_folder_row(DeliveredFile::Base::home, rel->str())) {
        made_before_recorded_.emplace_back(folder, missing);
        return;
    }
    // Named on disk before the first of them is made, with the change they
    // serve, as its first file would name it: a kill from the mkdir on
    // leaves them to the undo.
    const bool first = stage_ == Stage::named;
    if (first) keep_state_before();
    auto& made = intent_.entries.back().folders_made;
    made.push_back({DeliveredFile::Base::home, rel->str(), missing});
    try {
        write_record();
    } catch (const Error&) {
        made.pop_back();
        if (first) drop_unrecorded_state();
        throw;
    }
    if (first) stage_ = Stage::recorded;
    made_before_recorded_.emplace_back(folder, missing);
}

void Transaction::set_aside(const state::IntentEntry::Aside& aside) {
    require(Call::set_aside);
    if (intent_.entries.empty()) throw Error("no change is recorded for " + aside.from.string());
    auto& entry = intent_.entries.back();
    struct stat before;
    if (::lstat(aside.from.c_str(), &before) != 0) throw_os_error(errno, "setting " + aside.from.string() + " aside");
    // The record names the copy by what stood there when the change was
    // recorded (intend); something else standing there now was exchanged
    // into the name since, and is not moved as the change's.
    const auto recorded = entry.made_there(aside.to, aside.from);
    if (!recorded)
        throw Error(fmt::format("{} is not what the change recorded (another exchanged it); nothing was set aside",
                                aside.from.string()));
    const core::fs::FileId landed = core::durable::move(aside.from, aside.to, written_);
    // A move that had to copy (across an overlay's layers) lands as the copy
    // it made, which the move proved to be the one that landed: the record
    // learns it before anything else changes.
    if (landed == core::fs::FileId{} || landed == *recorded) return;
    // Its proof too, taken of the very copy the move proved landed.
    auto copy = state::made_record(aside.to);
    if (!copy || copy->id != landed) copy = state::IntentEntry::Made{aside.to, landed};
    // The copy carries the mark the folder held.
    for (auto& m : entry.made)
        if (m.path == aside.to) {
            auto token = std::move(m.token);
            m = *copy;
            m.token = std::move(token);
        }
    write_record();
}

core::fs::Fd Transaction::made_folder(const stdfs::path& work, const stdfs::path& place) {
    require(Call::set_aside);
    if (intent_.entries.empty()) throw Error("no change is recorded for " + work.string());
    auto& made = intent_.entries.back().made;
    // Known as no folder at all when it cannot be made and proved: the undo
    // then removes nothing that stands at either name.
    const auto refuse = [&](const std::string& why) {
        made.push_back({work, {}});
        made.push_back({place, {}});
        try {
            write_record();
        } catch (const Error&) {
        }
        throw Error(why);
    };
    const stdfs::path parent_path = work.parent_path();
    const core::fs::Fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) throw_os_error(errno, "opening " + parent_path.string());
    // Private while tar fills it, whatever the umask: no one else may add
    // anything to what becomes the module (its final mode comes once it is
    // filled, see finish_folder).
    const std::string name = work.filename().string();
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
        const int err = errno;
        if (err == EEXIST)
            refuse(fmt::format("{} is not the folder this run just made (another made it)", work.string()));
        throw_os_error(err, "creating " + work.string());
    }
    written_.folder(parent_path);
    core::fs::Fd folder(
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0)
        refuse(fmt::format("{} is not the folder this run just made (another exchanged it)", work.string()));
    // Only a fresh folder of this user's is the one just made: another's,
    // or the user's own holding anything, was exchanged into its name.
    const auto names = core::fs::list_folder(folder.get());
    // Made 0700 already unless the umask took the owner's own bits; a file
    // system without modes answers the fchmod with an error, and has none
    // to give.
    ::fchmod(folder.get(), 0700);
    if (st.st_uid != ::geteuid() || !names || !names->empty())
        refuse(fmt::format("{} is not the folder this run just made (another exchanged it)", work.string()));
    const auto token = state::mark_made(folder.get());
    crash_point("folder-made");
    for (const auto& path : {work, place}) {
        made.push_back(state::made_record(path, folder.get(), st));
        made.back().token = token;
    }
    module_unflushed_ = true;
    // On disk before anything fills it: a recovery after a kill from here
    // on removes or moves only this very folder, whatever another exchanged
    // into either name.
    write_record();
    return folder;
}

void Transaction::finish_folder(int folder, const stdfs::path& shown) {
    // A file system without modes (FAT, exFAT, a FUSE driver) has none to give.
    if (::fchmod(folder, core::fs::default_folder_mode() & ~022) != 0 && errno != ENOSYS && errno != EPERM &&
        errno != EOPNOTSUPP)
        throw_os_error(errno, "giving " + shown.string() + " its mode");
}

void Transaction::made_link(const stdfs::path& place, const stdfs::path& target) {
    require(Call::set_aside);
    if (intent_.entries.empty()) throw Error("no change is recorded for " + place.string());
    auto& made = intent_.entries.back().made;
    struct stat st;
    std::error_code ec;
    const bool ours = ::lstat(place.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == ::geteuid() &&
                      stdfs::read_symlink(place, ec) == target && !ec;
    // Known as nothing at all otherwise: the undo then removes nothing that
    // stands at that name.
    auto known = ours ? state::made_record(place) : std::nullopt;
    if (!known || known->id != core::fs::FileId{st.st_dev, st.st_ino})
        known = state::IntentEntry::Made{place, ours ? core::fs::FileId{st.st_dev, st.st_ino} : core::fs::FileId{}};
    made.push_back(std::move(*known));
    write_record();
    if (!ours) throw Error(fmt::format("{} is not the link this run just made (another exchanged it)", place.string()));
}

void Transaction::require_moved_in(const stdfs::path& place) {
    const auto id = intent_.entries.empty() ? std::nullopt : intent_.entries.back().made_at(place);
    if (!id || intent_.entries.back().made_there(place, place)) return;
    // What was moved in is not what the run unpacked: it goes back to the
    // name it was taken from, never over anything, so the undo leaves it as
    // whoever exchanged it left it.
    const auto& entry = intent_.entries.back();
    for (const auto& w : entry.work)
        if (entry.made_at(w) == id) {
            ::renameat2(AT_FDCWD, place.c_str(), AT_FDCWD, w.c_str(), RENAME_NOREPLACE);
            break;
        }
    // The record on disk learns the identities before anything is undone:
    // should the undo not end the change, the next verb's recovery must not
    // take what stands at those names for the change's either.
    try {
        write_record();
    } catch (const Error&) {
    }
    throw Error(fmt::format("{} is not the folder this run unpacked (another exchanged it); it is not recorded",
                            place.string()));
}

void Transaction::undo_last() {
    require(Call::undo_last);
    if (intent_.entries.empty() || intent_.entries.back().finished) return;
    const state::IntentEntry& undone = intent_.entries.back();
    std::vector<stdfs::path> stayed;
    hints::Hints said;
    try {
        stayed = Journal::undo(undone, said);
        // The undo must be on disk before the record stops naming the
        // change: after a power cut the new version (or the removed fresh
        // one) and an old copy nothing names could otherwise come back.
        for (const auto& folder : folders_changed_by(undone))
            if (exists_no_follow(folder))
                with_context(fmt::format("putting {} back", undone.package), [&] { core::fs::sync_folder(folder); });
    } catch (const Error&) {
        broke();
        throw;
    }
    // Work folders that could not be removed stay recorded for the next
    // verb to delete.
    auto left = Journal::left_by_undo(undone, stayed);
    intent_.entries.pop_back();
    if (left) intent_.entries.push_back(std::move(*left));
    for (auto& hint : said) undo_hints_.push_back(std::move(hint));
    for (auto& hint : cleanup_hints(stayed)) undo_hints_.push_back(std::move(hint));
    // A record that still names the undone change only makes the next
    // recovery redo an undo that finds nothing to do.
    try {
        write_record();
    } catch (const Error&) {
    }
}

bool Transaction::rewrite_file(const stdfs::path& path, std::string_view bytes) {
    require(Call::rewrite_file);
    std::optional<core::fs::Root> root;
    std::optional<core::fs::RelPath> rel;
    if (!change_open() || !open_below_home(path, root, rel)) return false;
    DeliveredFile file{DeliveredFile::Base::home, rel->str(), std::nullopt, core::integrity::sha1_hex(bytes),
                       std::nullopt};
    file.after_bytes = bytes.size();
    // Without its folder (none made yet) nothing stands there. A folder
    // that cannot be opened beneath the home (a link on the way) may hold
    // a file all the same, which the record could not name: the plain write
    // is the caller's, as for a link at the name.
    if (const auto at = file_at(*root, rel->str())) {
        const Seen now = seen_at(at->folder(), at->name);
        if (now.kind == Seen::Kind::other) return false;
        if (now.kind == Seen::Kind::file) {
            file.before = now.digest;
            file.before_bytes = static_cast<std::uint64_t>(now.st.st_size);
            file.kept = state::kept_name_of(at->name);
        }
    } else if (errno != ENOENT) {
        return false;
    }
    // The writers of these files pass over a failed write with a warning:
    // a record that could not be written, or a kept copy or write made but
    // not flushed, fails the run at its save instead (the disk is not
    // sound), and its undo puts back what was recorded. A folder that
    // refuses the kept copy refuses the write too: only this rewrite stops,
    // and its writer says why.
    const auto unsound = [&](const Error& e) {
        if (!unrecorded_) unrecorded_ = e;
    };
    DeliveredFile named;
    try {
        named = intend_files({file}).front();
    } catch (const Error& e) {
        unsound(e);
        throw;
    }
    try {
        keep_old_bytes(*root, named, written_);
    } catch (const Error& e) {
        if (named.kept && exists_no_follow(kept_path(named))) unsound(e);
        throw;
    }
    // The old bytes are kept for good before the file changes (a flush
    // that fails fails the run at its save).
    flush_kept({named});
    // Its bytes reach the disk before its name does: after a power cut the
    // name holds the old bytes or the new, never an empty file; the rename
    // is flushed with the change. With the old bytes kept, any failure here
    // fails the run at its save, and the undo puts them back: the package's
    // rules never stay without an owner, nor go without their package. A
    // first write that fails changed nothing and only warns, unless the disk
    // failed a flush.
    bool flush_failed = false;
    try {
        core::durable::make_folders(path.parent_path(), written_);
        core::fs::Sibling sibling(core::fs::own_file, path);
        int err = core::fs::write_all(sibling.fd(), bytes);
        if (err == 0 && (err = core::fs::flush(sibling.fd())) != 0) flush_failed = true;
        if (err != 0) throw_os_error(err, "writing " + path.string());
        // Where the record says nothing stood, only a free name is taken:
        // what stands there now was put there meanwhile, and no undo would
        // give it back.
        sibling.commit(sibling.existing_mode().value_or(core::fs::default_file_mode()),
                       named.before ? core::fs::Over::anything : core::fs::Over::nothing);
        written_.folder(path.parent_path());
    } catch (const Error& e) {
        if (named.kept || flush_failed) unsound(e);
        throw;
    }
    return true;
}

void Transaction::flush_kept(const std::vector<DeliveredFile>& files) {
    if (std::any_of(files.begin(), files.end(), [](const DeliveredFile& f) { return f.kept.has_value(); }))
        flush_step();
}

void Transaction::flush_step() {
    try {
        written_.flush_or_throw();
    } catch (const Error& e) {
        // The set forgets what it failed to flush: a save that flushed
        // again would find nothing left and name files not known to be on
        // disk. The run fails there instead (a package that failed here may
        // be passed over).
        if (!unrecorded_) unrecorded_ = e;
        throw;
    }
}

core::permissions::RecordedWrite rewrites_recorded_by(Transaction& journal) {
    return [&journal](const stdfs::path& path, std::string_view bytes) { return journal.rewrite_file(path, bytes); };
}

bool Transaction::accepts(Stage stage, Call call) {
    if (stage == Stage::finished) return false;
    switch (call) {
        case Call::finish: return true;
        case Call::replace_folder:
        case Call::rewrite_file: return stage != Stage::in_doubt && stage != Stage::broken;
        case Call::intend:
        case Call::save:
        case Call::keep:
            return stage == Stage::open || stage == Stage::named || stage == Stage::recorded || stage == Stage::closed;
        case Call::intend_files: return stage == Stage::named || stage == Stage::recorded;
        case Call::set_aside:
        case Call::undo_last: return stage == Stage::recorded;
    }
    return false;
}

void Transaction::require(Call call) const {
    if (accepts(stage_, call)) return;
    // The record names a change whose undo failed: committing would finish
    // it, deleting the old copy the next verb must put back.
    if (stage_ == Stage::broken)
        throw Error(fmt::format("a change could not be undone; {} keeps it for the next pkg verb to put back",
                                state::intent_path().string()));
    if (stage_ == Stage::in_doubt)
        throw Error(fmt::format("the change may or may not be committed; {} keeps it for the next pkg verb",
                                state::intent_path().string()));
    static constexpr const char* kStages[] = {"open",      "named",  "kept",   "recorded", "in doubt",
                                              "committed", "undone", "broken", "closed",   "finished"};
    static constexpr const char* kCalls[] = {
        "record a change", "record the files of a change", "set a folder aside",
        "undo a change",   "write the state files",        "keep a change",
        "finish",          "replace a delivered folder",   "rewrite a delivered file"};
    throw Error(fmt::format("the {} cannot {} once it is {}", intent_.op, kCalls[static_cast<std::size_t>(call)],
                            kStages[static_cast<std::size_t>(stage_)]));
}

void Transaction::save(const state::InstalledState& installed, const state::LockState& lock) {
    require(Call::save);
    if (unrecorded_) throw *unrecorded_;
    // A write of the first file that the second does not follow is undone
    // too: the record must name both before either changes.
    keep_state_before();
    // A record on disk as it stands already names both: written again it
    // would only cost a write and flush of a record as long as the names
    // it holds.
    if (stage_ != Stage::recorded || !on_disk_) {
        try {
            write_record();
        } catch (const Error&) {
            drop_unrecorded_state();
            throw;
        }
        stage_ = Stage::recorded;
    }
    // What the run wrote must be on disk before a state file names it; a
    // flush that fails undoes the run.
    core::state::add_folders_made(written_);
    written_.flush_or_throw();
    try {
        installed.save(state::SaveKey{});
        crash_point("state");
        lock.save(state::SaveKey{});
        crash_point("saved");
    } catch (const Error&) {
        undo_all();
        throw;
    }
    commit();
}

void Transaction::commit() {
    if (stage_ != Stage::recorded) {
        stage_ = Stage::closed;  // nothing was recorded: nothing to mark or end
        return;
    }
    // From this mark on, recovery finishes the operation instead of undoing
    // it, whatever has become of its folders since.
    intent_.mark = state::Intent::Mark::committed;
    // And finishing only deletes what was kept: a file that kept nothing
    // (it was new) has nothing left to do, and the record need not name it
    // (a change placing thousands of new files would else write and flush
    // their names once more for nothing). Dropped before the write: from
    // here on the run never undoes from its own record, whatever fails
    // below, and the record on disk names them still or no longer needs
    // them.
    for (auto& entry : intent_.entries) std::erase_if(entry.files, [](const DeliveredFile& f) { return !f.kept; });
    // The write may have failed after its rename (the folder's flush): the
    // mark can be on disk, or reach it later. Undoing now would let a
    // recovery that reads the mark finish a half-undone change, so the
    // record on disk decides, at the next verb.
    const auto in_doubt = [&] {
        stage_ = Stage::in_doubt;
        undo_hints_.push_back(
            hints::Hint::warn("RECOVERY_PENDING",
                              fmt::format("the change may or may not be committed; {} keeps it, and the next pkg "
                                          "verb finishes it or puts the previous state back, as the record says",
                                          state::intent_path().string()))
                .with_action("run a pkg verb that changes packages once the disk is sound again")
                .with_cmd("zuvu-zuzi pkg install"));
    };
    try {
        write_record();
    } catch (Error& e) {
        in_doubt();
        e.context("writing the commit mark of the " + intent_.op);
        throw;
    } catch (const std::exception&) {
        in_doubt();
        throw;
    }
    stage_ = Stage::committed;
    crash_point("committed");
}

void Transaction::keep() {
    require(Call::keep);
    if (unrecorded_) throw *unrecorded_;
    // What the recorded change wrote is on disk before its mark: from the
    // mark on, recovery deletes the old copies it set aside.
    if (stage_ == Stage::recorded) {
        core::state::add_folders_made(written_);
        written_.flush_or_throw();
    }
    commit();
}

hints::Hints Transaction::finish() {
    // After an undo that failed, the record alone describes a change: the
    // next run's recovery takes it from there.
    require(Call::finish);
    hints::Hints hints = std::exchange(undo_hints_, {});
    if (stage_ == Stage::broken) return hints;
    if (stage_ == Stage::committed) {
        // What could not be deleted stays recorded: the next verb deletes it
        // without calling the change interrupted.
        try {
            for (auto& hint : Journal(intent_).roll_forward(record_, Journal::RecordFlushed::yes))
                hints.push_back(std::move(hint));
        } catch (const Error& e) {
            hints.push_back(hints::Hint::warn("CLEANUP_FAILED", e.what()));
        }
        stage_ = Stage::finished;
    }
    // What the run removed or made after its mark (an uninstall's skill
    // folders), and the folders it made for the prefix, are on disk before
    // it reports: after a power cut nothing could name them again.
    if (stage_ == Stage::closed || stage_ == Stage::finished) try {
            core::state::add_folders_made(written_);
            written_.flush_or_throw();
        } catch (const Error& e) {
            hints.push_back(
                hints::Hint::warn("CLEANUP_FAILED", fmt::format("the change is complete, but {}", e.what())));
        }
    return hints;
}

void Transaction::undo_all() noexcept {
    try {
        for (auto& hint : Journal(intent_).roll_back(record_)) undo_hints_.push_back(std::move(hint));
        // A second attempt put back what the first could not.
        if (stage_ == Stage::broken)
            std::erase_if(undo_hints_, [](const hints::Hint& h) { return h.code == "RECOVERY_PENDING"; });
        stage_ = Stage::undone;
    } catch (const std::exception&) {
        broke();  // the record stays for the next run
    }
}

void Transaction::broke() noexcept {
    if (stage_ == Stage::broken) return;
    stage_ = Stage::broken;
    // Said whether the run ends through finish() or an error: the record
    // keeps a change the disk no longer matches.
    try {
        undo_hints_.push_back(
            hints::Hint::warn("RECOVERY_PENDING", fmt::format("a change could not be undone; {} keeps it for the next "
                                                              "pkg verb to put back",
                                                              state::intent_path().string())));
    } catch (const std::exception&) {
    }
}

}  // namespace vorl_duvu::commands::pkg::transaction
