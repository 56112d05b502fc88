#include "commands/pkg/transaction/delivered.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "core/deliveries.hpp"
#include "core/error.hpp"
#include "core/file_systems.hpp"
#include "core/integrity.hpp"
#include "core/state.hpp"
#include "core/temporary.hpp"
#include "core/test_hooks.hpp"
#include "core/text.hpp"
#include "core/tree_walk.hpp"

// The journal's half for what a change delivers outside the prefix: finding
// a delivered file by descriptor, keeping its old bytes, setting it aside,
// giving it back and dropping its kept copy.

namespace vorl_duvu::commands::pkg::transaction {

namespace state = core::state;

namespace {
// What this version sums a delivered folder's tree, and each file in it,
// with: the hash the rest of the program uses.
constexpr core::integrity::Hash kTreeHash = core::integrity::Hash::sha256;
}  // namespace

using core::fs::exists_no_follow;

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

core::fs::Fd open_own_folder(int dir, const char* name, const core::fs::FileId* expected) {
    core::fs::Fd folder(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (folder.valid() || errno != EACCES) return folder;
    // Held first by a descriptor that needs no permission over it, so the
    // mode is given to the very folder judged, never to a name.
    const core::fs::Fd held(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!held.valid() || ::fstat(held.get(), &st) != 0) return core::fs::Fd();
    // Exchanged since it was judged: its mode is not ours to change.
    if (expected && core::fs::FileId{st.st_dev, st.st_ino} != *expected) {
        errno = ESTALE;
        return core::fs::Fd();
    }
    const std::string self = fmt::format("/proc/self/fd/{}", held.get());
    if (::chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return core::fs::Fd();
    return core::fs::Fd(::open(self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
}

namespace {

// Deep enough for any tree a package holds; a deeper one is left as it is
// (its removal then fails and says so) rather than walked without end.
constexpr int kMaxDeletableDepth = 256;

void make_deletable_below(int folder, int depth) {
    struct stat st;
    if (::fstat(folder, &st) != 0) return;
    if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(folder, (st.st_mode & 07777) | S_IRWXU);
    if (depth >= kMaxDeletableDepth) return;
    const auto names = core::fs::list_folder(folder);
    if (!names) return;
    for (const auto& name : *names) {
        struct stat entry;
        if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode)) continue;
        const core::fs::Fd sub = open_own_folder(folder, name.c_str());
        if (sub.valid()) make_deletable_below(sub.get(), depth + 1);
    }
}

}  // namespace

void make_deletable(int folder) { make_deletable_below(folder, 0); }

int remove_known(int dir, const char* name, core::fs::FileId id) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (core::fs::FileId{st.st_dev, st.st_ino} != id) return ESTALE;
    if (!S_ISDIR(st.st_mode)) return core::fs::remove_proved(dir, name, id);
    const core::fs::Fd self = open_own_folder(dir, name, &id);
    if (!self.valid()) return errno;
    if (::fstat(self.get(), &st) != 0) return errno;
    if (core::fs::FileId{st.st_dev, st.st_ino} != id) return ESTALE;
    // Emptied through its descriptor; its name goes only once it is empty
    // (a folder that cannot be emptied, a file system mounted in it, stays
    // at its name for the record to keep naming). A second attempt once the
    // tree is given back write permission (a script may leave it
    // read-only).
    if (core::fs::empty_folder(self.get()) != 0) {
        make_deletable(self.get());
        if (const int err = core::fs::empty_folder(self.get())) return err;
    }
    return core::fs::remove_proved(dir, name, id);
}

bool remove_entry(const stdfs::path& path) {
    make_deletable(path);
    std::error_code ec;
    stdfs::remove_all(path, ec);
    return !ec && !exists_no_follow(path);
}

std::optional<FileAt> file_at(const core::fs::Root& root, const std::string& path) {
    const auto rel = core::fs::RelPath::parse(path);
    if (!rel || rel->is_root()) return std::nullopt;
    core::fs::Fd folder = root.open_folder(rel->parent(), false);
    if (!folder.valid()) return std::nullopt;
    return FileAt{std::make_shared<const core::fs::Fd>(std::move(folder)), rel->name(), root.shown(*rel)};
}

std::optional<FileAt> ChangedFolders::at(const DeliveredFile& file) {
    // Far below any limit on descriptors; a step over more folders opens
    // them again.
    constexpr std::size_t kOpened = 64;
    auto& root = roots_[file.base == DeliveredFile::Base::home ? 1 : 0];
    if (!root && !open_base(file.base, root.emplace())) {
        // Taken for gone only when nothing stands there; one that cannot be
        // opened now is asked again at the next file.
        const core::fs::Fd probe(::open(base_folder(file.base).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const int err = probe.valid() ? EAGAIN : errno;
        if (!core::fs::nothing_there(err)) {
            root.reset();
            errno = err;
            return std::nullopt;
        }
    }
    const auto rel = core::fs::RelPath::parse(file.path);
    if (!*root || !rel || rel->is_root()) {
        errno = ENOENT;
        return std::nullopt;
    }
    const std::pair<int, std::string> key{static_cast<int>(file.base), rel->parent().str()};
    auto found = opened_.find(key);
    if (found == opened_.end()) {
        core::fs::Fd folder = (*root)->open_folder(rel->parent(), false);
        if (!folder.valid() && (errno == EMFILE || errno == ENFILE) && !opened_.empty()) {
            // The folders held take what the limit leaves: let them go.
            opened_.clear();
            folder = (*root)->open_folder(rel->parent(), false);
        }
        if (!folder.valid()) return std::nullopt;
        if (opened_.size() >= kOpened) opened_.clear();
        found = opened_.emplace(key, std::make_shared<const core::fs::Fd>(std::move(folder))).first;
    }
    return FileAt{found->second, rel->name(), (*root)->shown(*rel)};
}

unsigned folders_missing(const core::fs::Root& root, core::fs::RelPath folder) {
    unsigned missing = 0;
    for (; !folder.is_root(); folder = folder.parent()) {
        if (root.open_folder(folder, false).valid() || errno != ENOENT) break;
        ++missing;
    }
    return missing;
}

unsigned ChangedFolders::missing(const DeliveredFile& file) {
    const auto rel = core::fs::RelPath::parse(file.path);
    if (!rel || rel->is_root()) return 0;
    const std::pair<int, std::string> key{static_cast<int>(file.base), rel->parent().str()};
    if (const auto known = missing_.find(key); known != missing_.end()) return known->second;
    if (at(file) || errno != ENOENT) return 0;
    const auto& root = roots_[file.base == DeliveredFile::Base::home ? 1 : 0];
    if (!root || !*root) return 0;
    const unsigned count = folders_missing(**root, rel->parent());
    missing_.emplace(key, count);
    return count;
}

void ChangedFolders::forget_below(const DeliveredFile& file) {
    const std::string& path = file.path;
    std::erase_if(opened_, [&](const auto& entry) {
        const auto& [base, folder] = entry.first;
        return base == static_cast<int>(file.base) &&
               (folder == path || (folder.size() > path.size() && folder.starts_with(path) && folder[path.size()] == '/'));
    });
}

Seen seen_at(int folder, const std::string& name, const std::optional<std::string>& unless,
             std::optional<std::uint64_t> limit) {
    Seen out;
    core::fs::Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        out.kind = errno == ENOENT ? Seen::Kind::absent : Seen::Kind::other;
        return out;
    }
    out.kind = Seen::Kind::other;
    if (::fstat(fd.get(), &out.st) != 0 || !S_ISREG(out.st.st_mode)) return out;
    auto digest = core::integrity::sha1_of_file(fd.get(), limit);
    // Larger than anything known: a file whose bytes match no digest.
    if (!digest && errno == EFBIG) {
        out.kind = Seen::Kind::file;
        return out;
    }
    if (!digest) return out;
    out.kind = Seen::Kind::file;
    out.digest = std::move(*digest);
    if (unless && out.digest != *unless)
        out.blank = limit ? core::integrity::only_nul_bytes(fd.get(), *limit)
                          : core::integrity::only_nul_bytes(fd.get());
    return out;
}

namespace {

// The status of the entry `name` of `dir`, never following a link; none when
// nothing stands there.
std::optional<struct stat> status_at(int dir, const std::string& name) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Refuses the record (Error naming the copy and why) when the kept copy of
// `file`, where it stands, is not one this program made: a planted copy
// would otherwise be put back over the user's file, or a name of the user's
// own taken for it. A kept file that shows more names than the one the
// file it keeps may share is judged by what the record says it kept: a
// file system may show a link count cached from before the run replaced
// the file (bindfs), and a file of the user's own, not writable by others,
// holding the very bytes the record names, is what the run kept whoever
// else may read it.
void require_own_kept(const FileAt& at, const DeliveredFile& file) {
    if (!file.kept) return;
    auto kept = status_at(at.folder(), *file.kept);
    if (!kept) return;
    const auto now = status_at(at.folder(), at.name);
    const stdfs::path shown = at.shown.parent_path() / *file.kept;
    if (!file.folder && S_ISREG(kept->st_mode) && kept->st_nlink != 1 && file.before &&
        state::not_own_copy(*kept, false, now ? &*now : nullptr)) {
        // Read through one descriptor, whose status is the one judged.
        const core::fs::Fd fd(::openat(at.folder(), file.kept->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held;
        if (fd.valid() && ::fstat(fd.get(), &held) == 0 && same_file(held, *kept) &&
            core::integrity::holds_sha1(fd.get(), file.before_bytes, *file.before)) {
            *kept = held;
            kept->st_nlink = 1;
        }
    }
    state::require_own_copy(*kept, shown, file.folder, now ? &*now : nullptr);
}

// Removes the kept copy of `file` as it was found (`seen`, when its caller
// has just looked), never what another put at its name since (a file
// through remove_proved, a folder through its own descriptor). False when
// it stays.
bool remove_kept(const FileAt& at, const DeliveredFile& file, std::optional<struct stat> seen = std::nullopt) {
    if (!file.kept) return true;
    const int dir = at.folder();
    const auto st = seen ? seen : status_at(dir, *file.kept);
    if (!st) return true;
    if (file.folder && S_ISDIR(st->st_mode)) {
        const int err = remove_known(dir, file.kept->c_str(), core::fs::FileId{st->st_dev, st->st_ino});
        return err == 0 || err == ENOENT;
    }
    const int err = core::fs::remove_proved(dir, file.kept->c_str(), core::fs::FileId{st->st_dev, st->st_ino});
    return err == 0 || err == ENOENT;
}

// The change stops when what is kept is not what was judged: another
// exchanged the file's name in between, and a copy of theirs kept with the
// program's mode would be given back as the user's own.
[[noreturn]] void exchanged_while_kept(const stdfs::path& shown) {
    throw Error(
        fmt::format("{} was exchanged while its old bytes were kept (another may rename entries in its "
                    "folder); nothing of it was changed",
                    shown.string()));
}

// Copies the regular file `name` of `dir`, while it is still `judged` (the
// file the caller judged) and, with `digest`, holds the bytes the record
// names (of `size` bytes, when known: read no further), to the new name
// `kept` beside it, with its mode less
// kOthersWriteBits and this user as its owner: the copy an undo trusts.
// Synced, or with `record` its descriptor handed to that set, which its
// caller flushes before the copy is relied on. Throws Error.
void copy_to_kept(int dir, const std::string& name, core::fs::FileId judged, const std::optional<std::string>& digest,
                  std::optional<std::uint64_t> size, const char* kept, const stdfs::path& shown,
                  core::durable::Set* record = nullptr) {
    const core::fs::Fd from(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from.valid()) throw_os_error(errno, "keeping " + shown.string());
    struct stat st;
    if (::fstat(from.get(), &st) != 0) throw_os_error(errno, "keeping " + shown.string());
    if (core::fs::FileId{st.st_dev, st.st_ino} != judged) exchanged_while_kept(shown);
    if (digest) {
        if (!core::integrity::holds_sha1(from.get(), size, *digest)) exchanged_while_kept(shown);
        if (::lseek(from.get(), 0, SEEK_SET) != 0) throw_os_error(errno, "keeping " + shown.string());
    }
    const core::fs::Fd to(::openat(dir, kept, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.valid()) throw_os_error(errno, "keeping " + shown.string());
    if (const int err = core::fs::set_new_file_mode(to.get(), st.st_mode & 0777 & ~state::kOthersWriteBits))
        throw_os_error(err, "keeping " + shown.string());
    if (const int err = core::fs::copy_bytes(from.get(), to.get())) throw_os_error(err, "keeping " + shown.string());
    if (record) {
        record->written(core::fs::Fd(::fcntl(to.get(), F_DUPFD_CLOEXEC, 0)), shown.parent_path() / kept);
        return;
    }
    if (const int err = core::fs::flush(to.get())) throw_os_error(err, "keeping " + shown.string());
}

// The folder `name` of `dir` as one walk of the one folder opened sees it:
// its digest (folder_tree's, each blanked file that `blank_as` names
// summed as what it names), the same with every file summed as it stands,
// and its identity; none when no folder stands there or its tree cannot be
// read.
struct FolderJudged {
    std::string digest;
    std::string as_is;
    core::fs::FileId id;
};
std::optional<FolderJudged> folder_judged(int dir, const std::string& name,
                                          const std::map<std::string, std::string>& blank_as,
                                          std::optional<std::uint64_t> within, core::integrity::Hash tree_hash);

// The hash the record took a delivered folder's digests with: a record of
// an earlier version took SHA-1, and the digests' length says so.
core::integrity::Hash recorded_hash(const DeliveredFile& file) {
    const std::optional<std::string>& digest = file.after ? file.after : file.before;
    return digest ? core::integrity::hash_of_hex(*digest).value_or(kTreeHash) : kTreeHash;
}

// Whether something stood at the file's name before the change: its digest,
// or a copy kept of a file in the way whose digest was not taken.
bool stood(const DeliveredFile& file) { return file.before || file.kept; }

// The most an undo reads of what stands at the file's name (of a folder: of
// all the files of its tree together): the larger of the sizes it is
// compared with, when the record knows each (none, read whole, for a record
// of an earlier version).
std::optional<std::uint64_t> known_size(const DeliveredFile& file) {
    if ((file.after && !file.after_bytes) || (file.before && !file.before_bytes)) return std::nullopt;
    return std::max(file.after_bytes.value_or(0), file.before ? file.before_bytes.value_or(0) : 0);
}

// Gives back one delivered folder: while its place holds the change's tree,
// or nothing (the change died between setting the old one aside and moving
// the new one in), the kept folder goes back there (or, where nothing stood,
// the new one goes); a folder someone changed since stays, and the kept one
// goes. False when what stays is neither the change's nor what stood before.
bool give_back_folder(const FileAt& at, const DeliveredFile& file, ChangedFolders& changed) {
    const int dir = at.folder();
    struct stat st;
    const bool absent = ::fstatat(dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    const bool kept = file.kept && ::fstatat(dir, file.kept->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const stdfs::path kept_at = at.shown.parent_path() / file.kept.value_or("");
    bool ours = absent;
    // What stood before still there (the change died before it set it
    // aside) is no one's change to tell of.
    bool as_before = absent;
    if (!absent) {
        // A removal's private folder this run left below it would change
        // its digest: those of the batch go first.
        core::fs::RemovalBatch::end_places();
        const auto judged = folder_judged(dir, at.name, file.after_files, known_size(file), recorded_hash(file));
        // Judged as it stands: a file of the old folder that is blank where
        // the change writes bytes is no write of the change's. One set aside
        // by its name alone (larger than anything the change knew) that
        // never reached its kept name is what stood, unread.
        as_before = (judged && judged->as_is == file.before) || (!file.before && file.kept && !kept);
        // The old folder never set aside is no folder of the change's, even
        // where it sums to what the change would have left.
        if (judged && !(as_before && !kept) && judged->digest == file.after) {
            // Removed as the very folder judged the change's; one exchanged
            // into its name since stays, as a folder someone changed does.
            const int err = remove_known(dir, at.name.c_str(), judged->id);
            if (err != 0 && err != ENOENT && err != ESTALE)
                throw Error(fmt::format("could not remove {} to put the previous state back", at.shown.string()));
            ours = err != ESTALE;
        }
    }
    if (ours) {
        if (kept) {
            require_own_kept(at, file);
            // Never over what someone put at its name meanwhile.
            if (const int err = core::fs::rename_noreplace(dir, file.kept->c_str(), dir, at.name.c_str()))
                throw_os_error(err, "putting " + at.shown.string() + " back");
        }
    } else if (kept && !remove_kept(at, file)) {
        throw Error(fmt::format("could not remove {}", kept_at.string()));
    }
    changed.add(dir, at.shown.parent_path());
    return ours || as_before;
}

}  // namespace

bool give_back(const DeliveredFile& file, ChangedFolders& changed) {
    const auto at = changed.at(file);
    if (!at) {
        // Gone, and all the change left there with it; a folder that cannot
        // be reached now fails the undo, which stays recorded.
        const int err = errno;
        if (core::fs::nothing_there(err)) return true;
        throw_os_error(err, "putting back " + (base_folder(file.base) / file.path).string());
    }
    if (file.folder) {
        const bool given = give_back_folder(*at, file, changed);
        // Another folder stands at its name now: what was opened below it
        // is not there any more.
        changed.forget_below(file);
        return given;
    }
    const int dir = at->folder();
    const Seen now = seen_at(dir, at->name, file.after, known_size(file));
    // What stood there may have been a link: kept as the link itself.
    struct stat kept_st;
    const bool kept = file.kept &&
                      (::fstatat(dir, file.kept->c_str(), &kept_st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT);
    // A file of NUL bytes only, or empty, where the change wrote is the
    // change's own write whose data a power cut lost (its name and size
    // reached the disk, its bytes did not): no one else leaves that, and
    // keeping it would throw away the bytes kept to come back.
    const bool ours = file.after ? now.kind == Seen::Kind::file && (now.digest == *file.after || now.blank)
                                 : now.kind == Seen::Kind::absent;
    if (ours && kept) {
        // Judged where it stands, then checked to be what moved: another may
        // exchange a name in a folder they may write into at any moment.
        require_own_kept(*at, file);
        const auto judged = status_at(dir, *file.kept);
        if (core::test_switch("file-put-before-give-back")) {
            // As another would, between the look and the rename.
            const core::fs::Fd put(::openat(dir, at->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (put.valid()) (void)!::write(put.get(), "theirs", 6);
        }
        // Where the change removed the file, its name was judged free: what
        // stands there now was put there since, and no undo would give it
        // back, so the kept file takes only a free name.
        const int err = judged ? core::fs::rename_over(dir, file.kept->c_str(), dir, at->name.c_str(),
                                                       file.after ? core::fs::Over::anything : core::fs::Over::nothing)
                               : ENOENT;
        if (err != 0) throw_os_error(err, "putting " + at->shown.string() + " back");
        if (const auto moved = status_at(dir, at->name); !moved || !same_file(*moved, *judged)) {
            // Back to the kept name, never over what someone put there.
            core::fs::rename_noreplace(dir, at->name.c_str(), dir, file.kept->c_str());
            throw Error(fmt::format("{} was exchanged while it was put back; it stays as it is",
                                    (at->shown.parent_path() / *file.kept).string()));
        }
    } else if (ours && !stood(file) && now.kind == Seen::Kind::file) {
        const int err = core::fs::remove_proved(dir, at->name.c_str(), core::fs::FileId{now.st.st_dev, now.st.st_ino});
        // ESTALE: the name holds something else now, which is not the change's.
        if (err != 0 && err != ENOENT && err != ESTALE) throw_os_error(err, "removing " + at->shown.string());
    } else if (kept) {
        remove_kept(*at, file);
    }
    changed.add(dir, at->shown.parent_path());
    // Where something stood and no kept copy of it does, the change never
    // moved or wrote over it (it keeps the old bytes first): a file the user
    // changed before the change, which left it to them, is no one's change
    // to tell of either.
    const bool as_before = stood(file)
                               ? !kept || (file.before && now.kind == Seen::Kind::file && now.digest == *file.before)
                               : now.kind == Seen::Kind::absent;
    return ours || as_before;
}

bool drop_kept(const DeliveredFile& file, ChangedFolders& changed) {
    if (!file.kept) return true;
    const auto at = changed.at(file);
    // Gone with its folder; one that cannot be reached now keeps the copy
    // named in the record.
    if (!at) return core::fs::nothing_there(errno);
    // A copy never made (its file was gone, or the folder refused the move)
    // has nothing to delete: a read-only folder would refuse the unlink of
    // a name it does not hold.
    const auto seen = status_at(at->folder(), *file.kept);
    if (!seen) return true;
    if (!remove_kept(*at, file, seen)) return false;
    changed.add(at->folder(), at->shown.parent_path());
    return true;
}

namespace {

// What a walk of a tree does with its regular files besides summing them:
// `collect` gets each one's SHA-1 and size by its path below the tree and
// each folder's path; a file that `blank_as` names, which holds nothing
// but NUL bytes (or nothing) instead of what it names, is summed as what it
// names: a power cut left its name and not its bytes. `as_is` is fed the
// tree with every file as it stands, in the same walk. With `known` (a tree
// taken before), each file is read no further than the bytes it held
// there, and one it did not hold, or one larger, ends the walk. With
// `budget`, the bytes of all its files together are read no further than
// that: a file past it ends the walk (EFBIG) before a byte of it is read.
struct TreeFiles {
    FolderTree* collect = nullptr;
    const std::map<std::string, std::string>* blank_as = nullptr;
    core::integrity::Digest* as_is = nullptr;
    const FolderTree* known = nullptr;
    std::uint64_t* budget = nullptr;
    // What each file's bytes are summed with (that of the tree's sum).
    core::integrity::Hash hash = kTreeHash;
};

// The walk's visitor of `hash_tree`: each entry framed into the sum.
class TreeHash : public core::fs::TreeVisitor {
public:
    TreeHash(core::integrity::Digest& hash, const TreeFiles& files) : hash_(hash), files_(files) {}

    int entry(const core::fs::TreeEntry& e, core::fs::Fd& below) override {
        const std::string& at = e.path;
        // Each piece ends in a NUL, which no name holds.
        const auto framed = [&](char kind, std::string_view content) {
            std::string out(1, kind);
            out.append(1, '\0').append(at).append(1, '\0').append(content).append(1, '\0');
            return out;
        };
        const auto piece = [&](char kind, std::string_view content, std::optional<std::string_view> stands = {}) {
            hash_.update(framed(kind, content));
            if (files_.as_is) files_.as_is->update(framed(kind, stands.value_or(content)));
        };
        // What the listing said it was and is no longer was swapped while
        // read: not a tree that can be named.
        if (e.type == DT_UNKNOWN) return ENOENT;  // gone while listed
        if (e.type == DT_DIR) {
            below = core::fs::Fd(::openat(e.folder, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!below.valid()) return errno;
            if (files_.collect) files_.collect->folders.insert(at);
            piece('d', "");
        } else if (e.type == DT_REG) {
            const core::fs::Fd file(::openat(e.folder, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st {};
            if (!file.valid() || ::fstat(file.get(), &st) != 0) return errno;
            if (!S_ISREG(st.st_mode)) return ESTALE;
            // Read no further than it held when opened, or in the tree known.
            std::uint64_t limit = static_cast<std::uint64_t>(st.st_size);
            if (files_.known) {
                const auto known = files_.known->read.find(at);
                if (known == files_.known->read.end()) return ECANCELED;
                limit = known->second.size;
            }
            if (files_.budget) {
                if (limit > *files_.budget) return EFBIG;
                *files_.budget -= limit;
            }
            const auto read = core::integrity::digest_of_file(file.get(), limit, files_.hash);
            if (!read) return errno;
            auto digest = read;
            if (files_.blank_as)
                if (const auto named = files_.blank_as->find(at); named != files_.blank_as->end() &&
                                                                  named->second != *digest &&
                                                                  core::integrity::only_nul_bytes(file.get(), limit))
                    digest = named->second;
            // A name that is not UTF-8 would reach the record mended, and two
            // such names could meet under one key: the file keeps no digest
            // of its own, and must be whole at an undo.
            if (files_.collect) {
                if (core::text::is_valid_utf8(at)) files_.collect->files.emplace(at, *digest);
                files_.collect->read.emplace(at, FolderTree::Read{static_cast<std::uint64_t>(st.st_size), *read});
            }
            piece('f', *digest, *read);
        } else if (e.type == DT_LNK) {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(e.folder, e.name.c_str(), target, sizeof target);
            if (n < 0) return errno;
            if (static_cast<std::size_t>(n) == sizeof target) return ENAMETOOLONG;
            piece('l', std::string_view(target, static_cast<std::size_t>(n)));
        } else {
            piece('o', "");
        }
        return 0;
    }

private:
    core::integrity::Digest& hash_;
    const TreeFiles& files_;
};

// Feeds `hash` the tree of the open folder `dir` through the one walk
// (names sorted, nothing followed, bounded), a file's bytes read in
// pieces. False, with errno set to why, when part of it cannot be read, or
// lies past the walk's bounds.
bool hash_tree(int dir, core::integrity::Digest& hash, const TreeFiles& files = {}) {
    TreeHash visitor(hash, files);
    const int err = core::fs::walk_tree(dir, visitor).err;
    errno = err;
    return err == 0;
}

std::optional<FolderJudged> folder_judged(int dir, const std::string& name,
                                          const std::map<std::string, std::string>& blank_as,
                                          std::optional<std::uint64_t> within, core::integrity::Hash tree_hash) {
    const core::fs::Fd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0) return std::nullopt;
    core::integrity::Digest hash(tree_hash);
    core::integrity::Digest as_is(tree_hash);
    // A tree of more bytes than both it is compared with is neither: read
    // no further.
    std::uint64_t left = within.value_or(0);
    if (!hash_tree(folder.get(), hash,
                   {.blank_as = &blank_as, .as_is = &as_is, .budget = within ? &left : nullptr, .hash = tree_hash}))
        return std::nullopt;
    return FolderJudged{hash.hex(), as_is.hex(), core::fs::FileId{st.st_dev, st.st_ino}};
}

}  // namespace

stdfs::path kept_path(const DeliveredFile& file) {
    return base_folder(file.base) / stdfs::path(file.path).parent_path() / file.kept.value_or("");
}

void check_kept_copies(const state::Intent& intent) {
    ChangedFolders folders;
    for (const auto& entry : intent.entries)
        for (const auto& file : entry.files) {
            if (!file.kept) continue;
            if (const auto at = folders.at(file)) {
                require_own_kept(*at, file);
                continue;
            }
            // A folder that cannot be reached now is said before anything
            // moves; one that is gone took its copy with it.
            const int err = errno;
            if (!core::fs::nothing_there(err))
                throw_os_error(err, "checking the kept copy " + kept_path(file).string());
        }
}

std::uint64_t FolderTree::bytes() const {
    std::uint64_t total = 0;
    for (const auto& [path, file] : read) total += file.size;
    return total;
}

std::optional<FolderTree> folder_tree(const stdfs::path& path, std::optional<std::uint64_t> within) {
    const core::fs::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return std::nullopt;
    core::integrity::Digest hash(kTreeHash);
    FolderTree tree;
    std::uint64_t left = within.value_or(0);
    if (!hash_tree(dir.get(), hash, {.collect = &tree, .budget = within ? &left : nullptr})) return std::nullopt;
    tree.digest = hash.hex();
    return tree;
}

namespace {

core::fs::Fd open_top(const stdfs::path& path, Top top) {
    return core::fs::Fd(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top == Top::as_is ? O_NOFOLLOW : 0)));
}

}  // namespace

bool folder_holds(const stdfs::path& path, const FolderTree& known, Top top) {
    const core::fs::Fd dir = open_top(path, top);
    if (!dir.valid()) return false;
    core::integrity::Digest hash(kTreeHash);
    return hash_tree(dir.get(), hash, {.known = &known}) && hash.hex() == known.digest;
}

bool folder_within(const stdfs::path& path, const FolderTree& known, Top top) {
    const core::fs::Fd dir = open_top(path, top);
    if (!dir.valid()) return false;
    // Each entry a folder or file of the known tree, a file read no further
    // than the bytes it held there; anything else ends the walk.
    struct Within : core::fs::TreeVisitor {
        const FolderTree& known;
        explicit Within(const FolderTree& known) : known(known) {}
        int entry(const core::fs::TreeEntry& e, core::fs::Fd& below) override {
            if (e.type == DT_DIR) {
                if (!known.folders.contains(e.path)) return ECANCELED;
                below = core::fs::Fd(
                    ::openat(e.folder, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                return below.valid() ? 0 : errno;
            }
            const auto file_known = known.read.find(e.path);
            if (e.type != DT_REG || file_known == known.read.end()) return ECANCELED;
            const auto& [size, digest] = file_known->second;
            const core::fs::Fd file(::openat(e.folder, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            return file.valid() && core::integrity::holds_digest(file.get(), size, digest, kTreeHash) ? 0 : ECANCELED;
        }
    } within(known);
    return core::fs::walk_tree(dir.get(), within).err == 0;
}

stdfs::path base_folder(DeliveredFile::Base base) { return core::deliveries::base_folder(base); }

bool open_base(DeliveredFile::Base base, std::optional<core::fs::Root>& root) {
    try {
        root.emplace(base_folder(base));
        return true;
    } catch (const Error&) {
        return false;
    }
}

bool keep_old_bytes(const core::fs::Root& root, const DeliveredFile& file, core::durable::Set& record) {
    if (!file.kept) return true;
    const auto at = file_at(root, file.path);
    if (!at) return false;
    const int dir = at->folder();
    const char* kept = file.kept->c_str();
    // A name of this process's id is no other run's: one that stands there
    // was left by a run that died before its record named it.
    if (const auto old = status_at(dir, *file.kept)) {
        const int err = core::fs::remove_proved(dir, kept, core::fs::FileId{old->st_dev, old->st_ino});
        if (err != 0 && err != ENOENT) throw_os_error(err, "keeping " + at->shown.string());
    }
    // An undo trusts only a kept copy of the user's own that no one else may
    // write and that has no other name once the file is replaced: a file
    // that is not one (another's, writable by others, with more names) is
    // kept as a copy that is.
    const auto now = status_at(dir, at->name);
    const core::fs::FileId judged = now ? core::fs::FileId{now->st_dev, now->st_ino} : core::fs::FileId{};
    // Where each name of a file shows an inode of its own (sshfs), a link
    // could never be told from what another put at the kept name: a copy,
    // judged by its digest.
    const bool link_is_own = now && (S_ISLNK(now->st_mode) || (now->st_nlink == 1 && !state::not_own_copy(*now) &&
                                                               core::fs::one_inode_per_file(now->st_dev)));
    if (!link_is_own || ::linkat(dir, at->name.c_str(), dir, kept, 0) != 0) {
        const int err = errno;
        if (link_is_own && err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK)
            throw_os_error(err, "keeping " + at->shown.string());
        // Or a file system without hard links: a copy, its data recorded in
        // the set the caller flushes before the file is replaced.
        copy_to_kept(dir, at->name, judged, file.before, file.before_bytes, kept, at->shown, &record);
    } else if (const auto linked = status_at(dir, *file.kept);
               !linked || core::fs::FileId{linked->st_dev, linked->st_ino} != judged) {
        // The link names whatever stood at the name when it was made.
        if (linked) core::fs::remove_proved(dir, kept, core::fs::FileId{linked->st_dev, linked->st_ino});
        exchanged_while_kept(at->shown);
    }
    record.folder(at->shown.parent_path());
    crash_point("kept");
    return true;
}

bool open_below_home(const stdfs::path& path, std::optional<core::fs::Root>& root,
                     std::optional<core::fs::RelPath>& rel) {
    const stdfs::path home = base_folder(DeliveredFile::Base::home);
    rel = core::fs::RelPath::parse(path.lexically_normal().lexically_relative(home.lexically_normal()).string());
    if (!rel || rel->is_root()) return false;
    return open_base(DeliveredFile::Base::home, root);
}

int set_file_aside(const core::fs::Root& root, const DeliveredFile& file, core::durable::Set& record,
                   std::optional<std::uint64_t> limit) {
    const auto at = file_at(root, file.path);
    if (!at || !file.kept || !file.before) return ECANCELED;
    const int dir = at->folder();
    // Only a file of the size the record names: what an undo gives back is
    // read no further.
    if (file.before_bytes) limit = std::min(limit.value_or(*file.before_bytes), *file.before_bytes);
    const Seen now = seen_at(dir, at->name, std::nullopt, limit);
    if (now.kind != Seen::Kind::file || now.digest != file.before) return ECANCELED;
    if (now.st.st_nlink != 1 || state::not_own_copy(now.st)) {
        // Not a file an undo could trust as its kept copy (see
        // keep_old_bytes): the copy is kept, and the file itself removed as
        // it was judged.
        if (const auto old = status_at(dir, *file.kept))
            if (const int err = core::fs::remove_proved(dir, file.kept->c_str(), {old->st_dev, old->st_ino});
                err != 0 && err != ENOENT)
                return err;
        // Synced here: the file goes right after, and only the copy then
        // holds its bytes; the folder is flushed with the others at save.
        copy_to_kept(dir, at->name, core::fs::FileId{now.st.st_dev, now.st.st_ino}, std::nullopt, std::nullopt,
                     file.kept->c_str(), at->shown);
        const int err = core::fs::remove_proved(dir, at->name.c_str(), {now.st.st_dev, now.st.st_ino});
        record.folder(at->shown.parent_path());
        return err == ESTALE ? ECANCELED : err;
    }
    if (::renameat(dir, at->name.c_str(), dir, file.kept->c_str()) != 0) return errno;
    // The name was swapped between the check and the move: what was moved is
    // not what was checked, and goes back.
    struct stat moved;
    if (::fstatat(dir, file.kept->c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || moved.st_ino != now.st.st_ino ||
        moved.st_dev != now.st.st_dev) {
        core::fs::rename_noreplace(dir, file.kept->c_str(), dir, at->name.c_str());
        return ECANCELED;
    }
    record.folder(at->shown.parent_path());
    return 0;
}

}  // namespace vorl_duvu::commands::pkg::transaction
