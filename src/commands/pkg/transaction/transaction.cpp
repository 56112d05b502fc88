#include "commands/pkg/transaction/transaction.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "commands/pkg/install/placed.hpp"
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

// Gives every folder of a tree we made back u+rwx, never following a link:
// an install script may leave read-only folders, whose entries could not
// otherwise be deleted.
void make_deletable(const stdfs::path& path) {
    const int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) {
        // A folder without read or search permission cannot be opened yet.
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return;
        const int again = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (again < 0) return;
        ::close(again);
        return make_deletable(path);
    }
    core::fs::Fd fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return;
    if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);
    std::error_code ec;
    for (stdfs::directory_iterator it(path, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) make_deletable(it->path());
}

// Removes a path and everything below it, never following a link. False
// when something stayed.
bool remove_entry(const stdfs::path& path) {
    make_deletable(path);
    std::error_code ec;
    stdfs::remove_all(path, ec);
    return !ec && !exists_no_follow(path);
}

// Deletes a copy set aside, a folder entry at a time (a kill can cut it
// short like any long deletion; the record still names the copy).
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

// The open folder that holds a delivered file, and its name there.
struct FileAt {
    core::fs::Fd folder;
    std::string name;
    stdfs::path shown;
};

// None when the path is not one below the root or its folder is not there
// (a link on the way counts as not there).
std::optional<FileAt> file_at(const core::fs::Root& root, const std::string& path) {
    const auto rel = core::fs::RelPath::parse(path);
    if (!rel || rel->is_root()) return std::nullopt;
    core::fs::Fd folder = root.open_folder(rel->parent(), false);
    if (!folder.valid()) return std::nullopt;
    return FileAt{std::move(folder), rel->name(), root.shown(*rel)};
}

// What stands at a name: nothing, a regular file (with its SHA-1), or
// something else (a link, a folder, one that cannot be read).
// `blank`: a regular file of NUL bytes only (or none), told only when its
// digest is not `unless`.
struct Seen {
    enum class Kind { absent, file, other } kind = Kind::absent;
    std::string digest;
    bool blank = false;
    struct stat st {};
};

Seen seen_at(int folder, const std::string& name, const std::optional<std::string>& unless = std::nullopt) {
    Seen out;
    core::fs::Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        out.kind = errno == ENOENT ? Seen::Kind::absent : Seen::Kind::other;
        return out;
    }
    out.kind = Seen::Kind::other;
    if (::fstat(fd.get(), &out.st) != 0 || !S_ISREG(out.st.st_mode)) return out;
    auto digest = core::integrity::sha1_of_file(fd.get());
    if (!digest) return out;
    out.kind = Seen::Kind::file;
    out.digest = std::move(*digest);
    if (unless && out.digest != *unless) out.blank = core::integrity::only_nul_bytes(fd.get());
    return out;
}

// The folders one step of the journal changed, held open and each flushed
// once at the end of the step, however many of its files changed there.
class ChangedFolders {
public:
    void add(int folder, const stdfs::path& shown) {
        struct stat st;
        if (::fstat(folder, &st) != 0) return fail(errno, shown);
        for (const auto& known : folders_)
            if (known.dev == st.st_dev && known.ino == st.st_ino) return;
        core::fs::Fd held(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
        if (!held.valid()) return fail(errno, shown);
        folders_.push_back({std::move(held), shown, st.st_dev, st.st_ino});
    }
    // The first failure, or none.
    std::optional<core::durable::Failure> flush() {
        for (const auto& known : folders_)
            if (const int err = core::fs::flush(known.fd.get())) fail(err, known.shown);
        folders_.clear();
        return std::exchange(failed_, std::nullopt);
    }
    void flush_or_throw() {
        if (const auto failed = flush()) throw_os_error(failed->err, "flushing " + failed->path.string());
    }

private:
    void fail(int err, const stdfs::path& shown) {
        if (!failed_) failed_ = core::durable::Failure{shown, err};
    }
    struct Folder {
        core::fs::Fd fd;
        stdfs::path shown;
        dev_t dev;
        ino_t ino;
    };
    std::vector<Folder> folders_;
    std::optional<core::durable::Failure> failed_;
};

// Gives back one delivered folder: while its place holds the change's tree,
// or nothing (the change died between setting the old one aside and moving
// the new one in), the kept folder goes back there (or, where nothing stood,
// the new one goes); a folder someone changed since stays, and the kept one
// goes.
void give_back_folder(const FileAt& at, const DeliveredFile& file, ChangedFolders& changed) {
    const int dir = at.folder.get();
    struct stat st;
    const bool absent = ::fstatat(dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    const bool kept = file.kept && ::fstatat(dir, file.kept->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const stdfs::path kept_at = at.shown.parent_path() / file.kept.value_or("");
    const bool ours = absent || (file.after && folder_digest(at.shown) == file.after);
    if (ours) {
        if (!absent && !remove_entry(at.shown))
            throw Error(fmt::format("could not remove {} to put the previous state back", at.shown.string()));
        if (kept && ::renameat(dir, file.kept->c_str(), dir, at.name.c_str()) != 0)
            throw_os_error(errno, "putting " + at.shown.string() + " back");
    } else if (kept) {
        remove_entry(kept_at);
    }
    changed.add(dir, at.shown.parent_path());
}

// Gives back one delivered file: only when it still holds what the change
// left there does the kept copy go back over it (or, where nothing stood,
// the file go); a file someone changed since stays, and the kept copy goes.
// The folder it changed is recorded in `changed`, for the undo to flush once
// for all its files.
void give_back(const DeliveredFile& file, ChangedFolders& changed) {
    std::optional<core::fs::Root> root;
    try {
        root.emplace(base_folder(file.base));
    } catch (const Error&) {
        return;  // the folder is gone, and all the change left in it
    }
    const auto at = file_at(*root, file.path);
    if (!at) return;
    if (file.folder) return give_back_folder(*at, file, changed);
    const int dir = at->folder.get();
    const Seen now = seen_at(dir, at->name, file.after);
    // What stood there may have been a link: kept as the link itself.
    const bool kept = file.kept && seen_at(dir, *file.kept).kind != Seen::Kind::absent;
    // A file of NUL bytes only, or empty, where the change wrote is the
    // change's own write whose data a power cut lost (its name and size
    // reached the disk, its bytes did not): no one else leaves that, and
    // keeping it would throw away the bytes kept to come back.
    const bool ours = file.after ? now.kind == Seen::Kind::file && (now.digest == *file.after || now.blank)
                                 : now.kind == Seen::Kind::absent;
    if (ours && kept) {
        if (::renameat(dir, file.kept->c_str(), dir, at->name.c_str()) != 0)
            throw_os_error(errno, "putting " + at->shown.string() + " back");
    } else if (ours && !file.before && now.kind == Seen::Kind::file) {
        if (::unlinkat(dir, at->name.c_str(), 0) != 0 && errno != ENOENT)
            throw_os_error(errno, "removing " + at->shown.string());
    } else if (kept) {
        ::unlinkat(dir, file.kept->c_str(), 0);
    }
    changed.add(dir, at->shown.parent_path());
}

// The kept copy of a delivered file goes once its change is complete, its
// folder recorded in `changed` (flushed once for all of them). False when it
// stays.
bool drop_kept(const DeliveredFile& file, ChangedFolders& changed) {
    if (!file.kept) return true;
    std::optional<core::fs::Root> root;
    try {
        root.emplace(base_folder(file.base));
    } catch (const Error&) {
        return true;
    }
    const auto at = file_at(*root, file.path);
    if (!at) return true;
    // A copy never made (its file was gone, or the folder refused the move)
    // has nothing to delete: a read-only folder would refuse the unlink of
    // a name it does not hold.
    struct stat st;
    if (::fstatat(at->folder.get(), file.kept->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return true;
    if (file.folder) {
        if (!remove_entry(at->shown.parent_path() / *file.kept)) return false;
    } else if (::unlinkat(at->folder.get(), file.kept->c_str(), 0) != 0 && errno != ENOENT) {
        return false;
    }
    changed.add(at->folder.get(), at->shown.parent_path());
    return true;
}

// Feeds `hash` the tree of the open folder `dir` (shown below as `rel`),
// names sorted, each entry reached through its folder's descriptor without
// following a link, and a file's bytes read in pieces. False when part of it
// cannot be read.
bool hash_tree(int dir, const std::string& rel, core::integrity::Sha1& hash) {
    auto names = core::fs::list_folder(dir);
    if (!names) return false;
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        const std::string at = rel.empty() ? name : rel + "/" + name;
        // Each piece ends in a NUL, which no name holds.
        const auto piece = [&](char kind, std::string_view content) {
            std::string text(1, kind);
            text.append(1, '\0').append(at).append(1, '\0').append(content).append(1, '\0');
            hash.update(text);
        };
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            const core::fs::Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid()) return false;
            piece('d', "");
            if (!hash_tree(sub.get(), at, hash)) return false;
        } else if (S_ISREG(st.st_mode)) {
            const core::fs::Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            // Swapped for something else since it was looked at: not a tree
            // that can be named.
            if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
            const auto digest = core::integrity::sha1_of_file(file.get());
            if (!digest) return false;
            piece('f', *digest);
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof target);
            if (n < 0 || static_cast<std::size_t>(n) == sizeof target) return false;
            piece('l', std::string_view(target, static_cast<std::size_t>(n)));
        } else {
            piece('o', "");
        }
    }
    return true;
}

stdfs::path kept_path(const DeliveredFile& file) {
    return base_folder(file.base) / stdfs::path(file.path).parent_path() / file.kept.value_or("");
}

}  // namespace

std::optional<std::string> folder_digest(const stdfs::path& path) {
    const core::fs::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return std::nullopt;
    core::integrity::Sha1 hash;
    if (!hash_tree(dir.get(), "", hash)) return std::nullopt;
    return hash.hex();
}

stdfs::path base_folder(DeliveredFile::Base base) {
    return base == DeliveredFile::Base::home ? core::permissions::home_or_root() : install::workspace_root();
}

bool keep_old_bytes(const core::fs::Root& root, const DeliveredFile& file, core::durable::Set& record) {
    if (!file.kept) return true;
    const auto at = file_at(root, file.path);
    if (!at) return false;
    const int dir = at->folder.get();
    const char* kept = file.kept->c_str();
    // A name of this process's id is no other run's: one that stands there
    // was left by a run that died before its record named it.
    if (::unlinkat(dir, kept, 0) != 0 && errno != ENOENT) throw_os_error(errno, "keeping " + at->shown.string());
    if (::linkat(dir, at->name.c_str(), dir, kept, 0) != 0) {
        const int err = errno;
        if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK)
            throw_os_error(err, "keeping " + at->shown.string());
        // A file system without hard links: a copy, synced.
        const core::fs::Fd from(::openat(dir, at->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        const core::fs::Fd to(::openat(dir, kept, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!from.valid() || !to.valid()) throw_os_error(errno, "keeping " + at->shown.string());
        // The copy is what an undo renames back: it carries the file's mode
        // and owner (one a user may not give away stays theirs).
        // A file system without permission bits answers the mode as it does
        // for any new file (see set_new_file_mode).
        struct stat st;
        if (::fstat(from.get(), &st) != 0) throw_os_error(errno, "keeping " + at->shown.string());
        if (const int err = core::fs::set_new_file_mode(to.get(), st.st_mode & 07777))
            throw_os_error(err, "keeping " + at->shown.string());
        if (::fchown(to.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM)
            throw_os_error(errno, "keeping " + at->shown.string());
        if (const int err = core::fs::copy_bytes(from.get(), to.get())) throw_os_error(err, "keeping " + at->shown.string());
        record.written(core::fs::Fd(::fcntl(to.get(), F_DUPFD_CLOEXEC, 0)), at->shown.parent_path() / kept);
    }
    record.folder(at->shown.parent_path());
    crash_point("kept");
    return true;
}

namespace {

// The home opened as a root into `root`, and `path`'s place below it into
// `rel`, for what a record names by base "home". False when `path` is not
// below the home or the home cannot be opened.
bool open_below_home(const stdfs::path& path, std::optional<core::fs::Root>& root,
                     std::optional<core::fs::RelPath>& rel) {
    const stdfs::path home = base_folder(DeliveredFile::Base::home);
    rel = core::fs::RelPath::parse(path.lexically_normal().lexically_relative(home.lexically_normal()).string());
    if (!rel || rel->is_root()) return false;
    try {
        root.emplace(home);
    } catch (const Error&) {
        return false;
    }
    return true;
}

}  // namespace

int set_file_aside(const core::fs::Root& root, const DeliveredFile& file, core::durable::Set& record) {
    const auto at = file_at(root, file.path);
    if (!at || !file.kept) return ECANCELED;
    const int dir = at->folder.get();
    const Seen now = seen_at(dir, at->name);
    if (now.kind != Seen::Kind::file || now.digest != file.before) return ECANCELED;
    if (::renameat(dir, at->name.c_str(), dir, file.kept->c_str()) != 0) return errno;
    // The name was swapped between the check and the move: what was moved is
    // not what was checked, and goes back.
    struct stat moved;
    if (::fstatat(dir, file.kept->c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || moved.st_ino != now.st.st_ino ||
        moved.st_dev != now.st.st_dev) {
        ::renameat(dir, file.kept->c_str(), dir, at->name.c_str());
        return ECANCELED;
    }
    record.folder(at->shown.parent_path());
    return 0;
}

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

std::vector<stdfs::path> Journal::undo(const state::IntentEntry& entry) {
    // A finished change has nothing to put back; its old copies stay
    // recorded (see roll_back).
    if (entry.finished) return {};
    require_real_parents(entry);
    // The files it wrote or removed came last: they go back first, newest
    // first, and their folders are flushed once, before anything else moves.
    ChangedFolders given_back;
    for (auto it = entry.files.rbegin(); it != entry.files.rend(); ++it) give_back(*it, given_back);
    given_back.flush_or_throw();
    std::vector<stdfs::path> stayed;
    for (const auto& w : entry.work)
        if (!remove_entry(w)) stayed.push_back(w);
    // What this change put in place goes, unless the original still stands
    // there because nothing was set aside yet.
    for (const auto& p : entry.places) {
        bool original_there = false;
        for (const auto& a : entry.set_aside)
            if (a.from == p && !exists_no_follow(a.to)) original_there = true;
        if (!original_there && !remove_entry(p))
            throw Error(fmt::format("could not remove {} to put the previous state back", p.string()));
    }
    for (const auto& a : entry.set_aside) {
        if (!exists_no_follow(a.to)) continue;
        if (exists_no_follow(a.from) && !remove_entry(a.from))
            throw Error(fmt::format("could not remove {} to put the previous state back", a.from.string()));
        with_context(fmt::format("putting {} back in place", entry.package), [&] { move(a.to, a.from); });
    }
    return stayed;
}

std::optional<state::IntentEntry> Journal::left_by_undo(const state::IntentEntry& entry,
                                                        std::vector<stdfs::path> stayed) {
    if (stayed.empty()) return std::nullopt;
    // The package is back at its version of before; only the folders stay
    // to delete.
    state::IntentEntry left{entry.package, entry.before, entry.before, std::move(stayed), {}, {}};
    left.finished = true;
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
    for (const auto& w : entry.work)
        if (!remove_entry(w)) stayed.push_back(w);
    // A removal that may not survive a power cut stays recorded: else the
    // copy could come back with nothing naming it.
    for (const auto& a : entry.set_aside) {
        if (!remove_copy(a.to)) {
            stayed.push_back(a.to);
        } else if (const int err = core::fs::flush_folder(a.to.parent_path())) {
            stayed.push_back(a.to);
            if (!unflushed) unflushed = core::durable::Failure{a.to.parent_path(), err};
        }
    }
    ChangedFolders dropped;
    std::vector<stdfs::path> dropped_paths;
    for (const auto& f : entry.files) {
        if (!drop_kept(f, dropped))
            stayed.push_back(kept_path(f));
        else if (f.kept)
            dropped_paths.push_back(kept_path(f));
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
void record_deletions_left(state::Intent intent) {
    for (auto& entry : intent.entries) entry.finished = true;
    state::remove_kept_state(intent);
    intent.installed_before.reset();
    intent.lock_before.reset();
    intent.mark = state::Intent::Mark::committed;
    state::save_intent(intent);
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
void discard_record(const state::Intent& intent) {
    state::remove_kept_state(intent);
    state::remove_intent();
}

}  // namespace

bool Journal::committed() const {
    if (intent_.mark != state::Intent::Mark::none) return intent_.mark == state::Intent::Mark::committed;
    return state_names_new(intent_);
}

hints::Hints Journal::roll_forward(RecordFlushed flushed) const {
    if (flushed == RecordFlushed::unknown) core::fs::sync_folder(state::intent_path().parent_path());
    std::vector<stdfs::path> stayed;
    std::optional<core::durable::Failure> unflushed;
    for (const auto& entry : intent_.entries) {
        auto left = finish_entry(entry, unflushed);
        stayed.insert(stayed.end(), left.begin(), left.end());
        crash_point("finish");
    }
    hints::Hints hints = cleanup_hints(stayed);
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
        discard_record(intent_);
    else
        record_deletions_left(intent_);
    return hints;
}

hints::Hints Journal::roll_back() const {
    std::vector<state::IntentEntry> left;
    std::vector<stdfs::path> stayed;
    std::vector<stdfs::path> touched;
    // A kept file that could not go back is found before the first folder
    // moves: the record and the disk then stay as they are.
    state::check_kept_state(intent_);
    for (auto it = intent_.entries.rbegin(); it != intent_.entries.rend(); ++it) {
        if (it->finished) continue;
        auto work = undo(*it);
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
        discard_record(intent_);
    } else {
        state::Intent rest = intent_;
        rest.entries = std::move(left);
        record_deletions_left(std::move(rest));
    }
    return cleanup_hints(stayed);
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
    if (stage_ != Stage::open && stage_ != Stage::closed) return;
    // Old copies an earlier run could not delete stay named by this record,
    // or nothing would name them once it replaces the earlier one.
    const auto finished = [](const state::IntentEntry& e) { return e.finished; };
    if (std::none_of(intent_.entries.begin(), intent_.entries.end(), finished))
        if (const auto earlier = state::load_intent())
            for (const auto& entry : earlier->entries)
                if (entry.finished) intent_.entries.insert(intent_.entries.begin(), entry);
    // Marked first: when the second keep fails, the first is dropped.
    stage_ = Stage::kept;
    intent_.installed_before = state::keep_state_file(state::prefix() / ".installed.json");
    intent_.lock_before = state::keep_state_file(state::prefix() / ".lock.json");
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
    stage_ = Stage::open;
}

void Transaction::intend(state::IntentEntry entry) {
    require(Call::intend);
    keep_state_before();
    intent_.entries.push_back(std::move(entry));
    crash_point("record");
    try {
        state::save_intent(intent_);
    } catch (const Error&) {
        intent_.entries.pop_back();
        drop_unrecorded_state();
        throw;
    }
    stage_ = Stage::recorded;
    crash_point("recorded");
}

bool Transaction::change_open() const {
    return stage_ == Stage::recorded && !intent_.entries.empty() && !intent_.entries.back().finished;
}

std::vector<DeliveredFile> Transaction::intend_files(std::vector<DeliveredFile> files) {
    if (files.empty()) return files;
    require(Call::intend_files);
    if (intent_.entries.empty() || intent_.entries.back().finished)
        throw Error("no change is recorded to name the files of");
    // A kept name the record already gives a copy in that folder (an earlier
    // change of the same file in this run) would be overwritten, and with it
    // what stood before the run: each later change keeps under a name of its
    // own.
    const auto taken = [&](const DeliveredFile& file, const std::string& kept, std::size_t upto) {
        const auto same = [&](const DeliveredFile& other) {
            return other.base == file.base && other.kept == kept &&
                   stdfs::path(other.path).parent_path() == stdfs::path(file.path).parent_path();
        };
        for (const auto& entry : intent_.entries)
            if (std::any_of(entry.files.begin(), entry.files.end(), same)) return true;
        return std::any_of(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(upto), same);
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].kept) continue;
        const std::string name = stdfs::path(files[i].path).filename().string();
        for (int n = 2; taken(files[i], *files[i].kept, i); ++n) files[i].kept = state::kept_name_of(name, n);
    }
    auto& named = intent_.entries.back().files;
    const std::size_t before = named.size();
    named.insert(named.end(), files.begin(), files.end());
    try {
        state::save_intent(intent_);
    } catch (const Error&) {
        intent_.entries.back().files.resize(before);
        throw;
    }
    crash_point("files");
    return files;
}

Transaction::FolderAside Transaction::replace_folder(const stdfs::path& folder, std::optional<std::string> after) {
    std::optional<core::fs::Root> root;
    std::optional<core::fs::RelPath> rel;
    if (!change_open() || !open_below_home(folder, root, rel)) return {};
    DeliveredFile file{DeliveredFile::Base::home, rel->str(), std::nullopt, std::move(after), std::nullopt, true};
    // Without its folder (none made yet) nothing stands there.
    auto at = file_at(*root, rel->str());
    if (at) {
        struct stat st;
        if (::fstatat(at->folder.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISDIR(st.st_mode)) return {};
            file.before = folder_digest(at->shown);
            if (!file.before) return {};
            file.kept = state::kept_name_of(at->name);
        } else if (errno != ENOENT) {
            return {};
        }
    }
    file = intend_files({file}).front();
    // A folder that cannot be renamed stays where it is (its kept name,
    // recorded, is then empty): the caller's own removal or write meets the
    // same refusal and says so.
    if (!file.kept || ::renameat(at->folder.get(), at->name.c_str(), at->folder.get(), file.kept->c_str()) != 0)
        return {true, std::nullopt};
    // On disk before anything takes its place: with everything the run
    // wrote so far, in one flush.
    written_.folder(at->shown.parent_path());
    written_.flush_or_throw();
    crash_point("folder-aside");
    return {true, folder.parent_path() / *file.kept};
}

void Transaction::set_aside(const state::IntentEntry::Aside& aside) {
    require(Call::set_aside);
    core::durable::move(aside.from, aside.to, written_);
}

void Transaction::undo_last() {
    require(Call::undo_last);
    if (intent_.entries.empty() || intent_.entries.back().finished) return;
    const state::IntentEntry& undone = intent_.entries.back();
    std::vector<stdfs::path> stayed;
    try {
        stayed = Journal::undo(undone);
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
    for (auto& hint : cleanup_hints(stayed)) undo_hints_.push_back(std::move(hint));
    // A record that still names the undone change only makes the next
    // recovery redo an undo that finds nothing to do.
    try {
        state::save_intent(intent_);
    } catch (const Error&) {
    }
}

void Transaction::rewrite_file(const stdfs::path& path, std::string_view bytes) {
    std::optional<core::fs::Root> root;
    std::optional<core::fs::RelPath> rel;
    if (!change_open() || !open_below_home(path, root, rel)) return;
    DeliveredFile file{DeliveredFile::Base::home, rel->str(), std::nullopt, core::integrity::sha1_hex(bytes),
                       std::nullopt};
    // Without its folder (none made yet) nothing stands there.
    if (const auto at = file_at(*root, rel->str())) {
        const Seen now = seen_at(at->folder.get(), at->name);
        if (now.kind == Seen::Kind::other) return;
        if (now.kind == Seen::Kind::file) {
            file.before = now.digest;
            file.kept = state::kept_name_of(at->name);
        }
    }
    // The writers of these files pass over a failed write with a warning:
    // a record that could not be written, or a kept copy made but not
    // flushed, fails the run at its save instead (the disk is not sound),
    // and its undo puts back what was recorded. A folder that refuses the
    // kept copy refuses the write too: only this rewrite stops, and its
    // writer says why.
    DeliveredFile named;
    try {
        named = intend_files({file}).front();
    } catch (const Error& e) {
        if (!unrecorded_) unrecorded_ = e;
        throw;
    }
    try {
        keep_old_bytes(*root, named, written_);
    } catch (const Error& e) {
        if (named.kept && exists_no_follow(kept_path(named)) && !unrecorded_) unrecorded_ = e;
        throw;
    }
    try {
        written_.flush_or_throw();
    } catch (const Error& e) {
        // The set holds the change's own writes too, not only this copy:
        // whatever failed to flush there fails the run at its save.
        if (!unrecorded_) unrecorded_ = e;
        throw;
    }
}

core::permissions::BeforeWrite rewrites_recorded_by(Transaction* journal) {
    if (!journal) return {};
    return [journal](const stdfs::path& path, std::string_view bytes) { journal->rewrite_file(path, bytes); };
}

bool Transaction::accepts(Stage stage, Call call) {
    switch (call) {
        case Call::finish: return true;
        case Call::intend:
        case Call::save:
        case Call::keep: return stage == Stage::open || stage == Stage::recorded || stage == Stage::closed;
        case Call::intend_files:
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
    static constexpr const char* kStages[] = {"open",      "kept",   "recorded", "in doubt",
                                              "committed", "undone", "broken",   "closed"};
    static constexpr const char* kCalls[] = {"record a change", "record the files of a change", "set a folder aside",
                                             "undo a change",   "write the state files",        "keep a change",
                                             "finish"};
    throw Error(fmt::format("the {} cannot {} once it is {}", intent_.op, kCalls[static_cast<std::size_t>(call)],
                            kStages[static_cast<std::size_t>(stage_)]));
}

void Transaction::save(const state::InstalledState& installed, const state::LockState& lock) {
    require(Call::save);
    if (unrecorded_) throw *unrecorded_;
    // A write of the first file that the second does not follow is undone
    // too: the record must name both before either changes.
    keep_state_before();
    intent_.writes_lock = lock.present();
    try {
        state::save_intent(intent_);
    } catch (const Error&) {
        drop_unrecorded_state();
        throw;
    }
    stage_ = Stage::recorded;
    // What the run wrote must be on disk before a state file names it; a
    // flush that fails undoes the run.
    core::state::flush_folders_made();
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
    try {
        state::save_intent(intent_);
    } catch (Error& e) {
        // The write may have failed after its rename (the folder's flush):
        // the mark can be on disk, or reach it later. Undoing now would let
        // a recovery that reads the mark finish a half-undone change, so
        // the record on disk decides, at the next verb.
        stage_ = Stage::in_doubt;
        undo_hints_.push_back(
            hints::Hint::warn("RECOVERY_PENDING",
                              fmt::format("the change may or may not be committed; {} keeps it, and the next pkg "
                                          "verb finishes it or puts the previous state back, as the record says",
                                          state::intent_path().string()))
                .with_action("run a pkg verb that changes packages once the disk is sound again")
                .with_cmd("zuvu-zuzi pkg install"));
        e.context("writing the commit mark of the " + intent_.op);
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
        core::state::flush_folders_made();
        written_.flush_or_throw();
    }
    commit();
}

hints::Hints Transaction::finish() {
    // After an undo that failed, the record alone describes a change: the
    // next run's recovery takes it from there.
    hints::Hints hints = std::exchange(undo_hints_, {});
    if (stage_ == Stage::broken) return hints;
    if (stage_ == Stage::committed) {
        // What could not be deleted stays recorded: the next verb deletes it
        // without calling the change interrupted.
        try {
            for (auto& hint : Journal(intent_).roll_forward(Journal::RecordFlushed::yes))
                hints.push_back(std::move(hint));
        } catch (const Error& e) {
            hints.push_back(hints::Hint::warn("CLEANUP_FAILED", e.what()));
        }
        stage_ = Stage::closed;
    }
    // What the run removed or made after its mark (an uninstall's skill
    // folders), and the folders it made for the prefix, are on disk before
    // it reports: after a power cut nothing could name them again.
    if (stage_ == Stage::closed) try {
            core::state::flush_folders_made();
            written_.flush_or_throw();
        } catch (const Error& e) {
            hints.push_back(
                hints::Hint::warn("CLEANUP_FAILED", fmt::format("the change is complete, but {}", e.what())));
        }
    return hints;
}

void Transaction::undo_all() noexcept {
    try {
        for (auto& hint : Journal(intent_).roll_back()) undo_hints_.push_back(std::move(hint));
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
