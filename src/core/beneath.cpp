#include "core/beneath.hpp"

#include "core/file_systems.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "core/durable.hpp"
#include "core/error.hpp"
#include "core/integrity.hpp"
#include "core/interrupted.hpp"
#include "core/text.hpp"

namespace vorl_duvu::core::fs {

const Judged* JudgedFiles::find(std::string_view path) const {
    std::call_once(indexed_, [this] {
        index_.reserve(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
        indexed_once_ = true;
    });
    const auto at = index_.find(path);
    return at == index_.end() ? nullptr : &entries_[at->second].second;
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// openat2 confined to `dirfd`: no link of any kind is followed and nothing
// outside it is reached. -1 with errno (ENOSYS where the kernel lacks it).
int open_beneath(int dirfd, const char* path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// Closes `fd` keeping errno as it was.
void close_keeping_errno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

std::string joined(std::span<const std::string> parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// A fresh file in `folder` under a name no one else holds, removed on a
// signal through `on_signal`, its identity left in `made`; -1 with errno.
int create_temp(int folder, std::string& name, RemovedOnSignal& on_signal, FileId& made) {
    for (int attempt = 0;; ++attempt) {
        name = next_temporary_name();
        const int fd = create_temporary(folder, name.c_str(), O_WRONLY, 0666, on_signal, &made);
        if (fd >= 0 || errno != EEXIST || attempt > 100) return fd;
    }
}

// `sibling`, made afresh in `folder`: a file or link left there (by a crash
// or by someone else) is removed, never written through; a folder there
// stays and fails the creation. -1 with errno.
int create_named(int folder, const std::string& sibling, RemovedOnSignal& on_signal, FileId& made) {
    struct stat st {};
    // Only what was judged: whoever may write into the folder may exchange
    // something of the user's into the name meanwhile (it then stays, and
    // the creation fails).
    if (::fstatat(folder, sibling.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        if (const int err = remove_proved(folder, sibling.c_str(), {st.st_dev, st.st_ino}); err != 0 && err != ENOENT) {
            errno = err == ESTALE ? EEXIST : err;
            return -1;
        }
    return create_temporary(folder, sibling.c_str(), O_WRONLY, 0666, on_signal, &made);
}

std::optional<mode_t> regular_mode_at(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_mode & 0777;
}

// What a write puts in a file: `bytes`, or with `from` open, the whole of
// that regular file from its start.
struct Content {
    std::string_view bytes;
    int from = -1;
    // With `from`: the bytes it must hold (see Root::write_from).
    const Judged* judged = nullptr;
};

// Copies the whole file open as `in`, from its start (its position
// untouched), into `out`, a bounded piece at a time; `copied` is set to the
// bytes copied. With `judged`, summed as copied, read no further than one
// byte past its size, and ESTALE unless they are its bytes. 0 or the errno
// of the first failure.
int copy_from_start(int in, int out, std::uint64_t& copied, const Judged* judged) noexcept {
    constexpr std::size_t kPiece = 128 * 1024;
    const auto buf = std::unique_ptr<char[]>(new (std::nothrow) char[kPiece]);
    if (!buf) return ENOMEM;
    std::optional<integrity::Sha256> sum;
    try {
        if (judged) sum.emplace();
    } catch (const std::exception&) {
        return ENOMEM;
    }
    copied = 0;
    for (;;) {
        std::size_t ask = kPiece;
        if (judged)
            ask = static_cast<std::size_t>(
                std::min<std::uint64_t>(ask, judged->size - std::min(copied, judged->size) + 1));
        const ssize_t n = retry_interrupted([&] { return ::pread(in, buf.get(), ask, static_cast<off_t>(copied)); });
        if (n < 0) return errno;
        if (n == 0) break;
        const std::string_view piece(buf.get(), static_cast<std::size_t>(n));
        copied += static_cast<std::uint64_t>(n);
        if (judged && copied > judged->size) return ESTALE;
        if (sum) sum->update(piece);
        if (const int err = write_all(out, piece)) return err;
    }
    if (!judged) return 0;
    if (copied != judged->size) return ESTALE;
    try {
        return sum->sum() == judged->sum ? 0 : ESTALE;
    } catch (const std::exception&) {
        return ENOMEM;
    }
}

// A file written into a temporary sibling of its name and not yet renamed
// to it: its descriptor (open, holding the temporary's lock), its name and
// identity, kept from the signal handler's removal until it is renamed.
struct Staged {
    int out = -1;
    std::string temp;
    RemovedOnSignal on_signal;
    FileId made;
    std::uint64_t size = 0;
};

// Removes the staged temporary (its lock kept until the name is gone, which
// keeps a sweep away) and closes it. Returns `err`.
int drop_staged(int folder, Staged& staged, int err) noexcept {
    if (staged.out < 0) return err;
    Fd held(std::exchange(staged.out, -1));
    remove_proved(folder, staged.temp.c_str(), staged.made, held);
    return err;
}

// Writes `content` into a fresh temporary sibling of `name` in `folder`
// (`sibling`, or a fresh unique name when empty), given `mode` when one is
// given. 0 or the errno of the failure; nothing stays then.
int stage_in(int folder, const std::string& name, Content content, std::optional<mode_t> mode,
             const std::string& sibling, Staged& staged) noexcept {
    staged.temp = sibling;
    staged.out = staged.temp.empty() ? create_temp(folder, staged.temp, staged.on_signal, staged.made)
                                     : create_named(folder, staged.temp, staged.on_signal, staged.made);
    if (staged.out < 0) return errno;
    staged.size = content.bytes.size();
    if (const int err = content.from >= 0 ? copy_from_start(content.from, staged.out, staged.size, content.judged)
                                          : write_all(staged.out, content.bytes))
        return drop_staged(folder, staged, err);
    signal_point("write:" + name);
    if (mode)
        if (const int err = set_new_file_mode(staged.out, *mode)) return drop_staged(folder, staged, err);
    return 0;
}

// The staged temporary, renamed to its name: kept from the signal handler's
// removal, and handed to `record` (when there is one) to be flushed and
// closed; one `flushed` already is closed, only its folder recorded. 0 or
// the errno of the failure.
int placed_in(Staged& staged, durable::Set* record, const stdfs::path& shown, bool flushed) noexcept {
    staged.on_signal.keep();
    const int out = std::exchange(staged.out, -1);
    if (!record) return ::close(out) == 0 ? 0 : errno;
    try {
        record->folder(shown.parent_path());
    } catch (const std::exception&) {
        ::close(out);
        return ENOMEM;
    }
    // Its flush, before the rename, closed a second descriptor of it, which
    // reported what this close would.
    if (flushed) {
        ::close(out);
        return 0;
    }
    // The set closes it after its flush, which reports what close would;
    // what it is and holds are known already.
    record->written(fs::Fd(out), shown, staged.made.dev, staged.size);
    return 0;
}

// Renames the staged temporary over `name` in `folder` (what stands there
// is replaced, never written through; with Over::nothing, nothing is:
// EEXIST). Without `mode`, a regular file there passes its permission bits
// on. 0 or the errno of the failure; the temporary never stays.
int publish_in(int folder, const std::string& name, Staged& staged, std::optional<mode_t> mode, durable::Set* record,
               const stdfs::path& shown, Over over, bool flushed) noexcept {
    if (over == Over::nothing) {
        if (const int err = rename_noreplace(folder, staged.temp.c_str(), folder, name.c_str()))
            return drop_staged(folder, staged, err);
        return placed_in(staged, record, shown, flushed);
    }
    // A file whose name is free goes in by one rename that only takes a
    // free name: what a look at the name would have told (no mode to pass
    // on, no old file to make way for) is then known without it. Anything
    // else (a name taken, a file system without that rename) takes the way
    // below, which decides as before.
    if (::renameat2(folder, staged.temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0)
        return placed_in(staged, record, shown, flushed);
    // Looked at only where it decides something: the mode to pass on, or
    // the hint below.
    const auto existing = !mode || !flushed ? regular_mode_at(folder, name) : std::nullopt;
    if (!mode && existing)
        if (const int err = set_new_file_mode(staged.out, *existing)) return drop_staged(folder, staged, err);
    // Renaming over a file makes some file systems (ext4) start writing the
    // new data out first, inside the rename, while the folder stays locked
    // for every other write into it. Starting it here does the same work
    // outside that lock. Only a hint: a failure changes nothing.
    if (!flushed && existing && staged.size != 0) ::sync_file_range(staged.out, 0, 0, SYNC_FILE_RANGE_WRITE);
    // Renamed while its lock is held: a sweep never takes it before.
    if (::renameat(folder, staged.temp.c_str(), folder, name.c_str()) != 0) return drop_staged(folder, staged, errno);
    return placed_in(staged, record, shown, flushed);
}

// Writes `content` as `name` of the open folder `folder` through a temporary
// sibling renamed over it (see publish_in). The mode as `Root::write`. 0 or
// the errno of the failure; the sibling never stays. `name` is one checked
// piece of a RelPath.
int replace_in(int folder, const std::string& name, Content content, std::optional<mode_t> mode,
               const std::string& sibling, durable::Set* record, const stdfs::path& shown, Over over) noexcept {
    Staged staged;
    if (const int err = stage_in(folder, name, content, mode, sibling, staged)) return err;
    return publish_in(folder, name, staged, mode, record, shown, over, false);
}

// Moves the entry `name` of `from` to `to_name` in `to` when a rename cannot
// (another file system): copied into a fresh temporary entry of `to`,
// renamed over `to_name`, then removed from `from`. 0 or the errno of the
// failure; the temporary entry never stays.
int move_across(int from, const std::string& name, int to, const std::string& to_name,
                bool file_only = false) noexcept {
    try {
        TemporaryCopy copy;
        int err = copy.make(from, name.c_str(), to, file_only);
        if (err == 0) err = copy.place(to_name.c_str());
        if (err != 0) return err;
        // What was copied, not what another may have put at its name since.
        copy.remove_source(from, name.c_str());
        return 0;
    } catch (const std::exception&) {
        return ENOMEM;
    }
}

// Renames the entry, or copies it across file systems. 0 or errno.
int move_one(int from, const std::string& name, int to) noexcept {
    if (::renameat(from, name.c_str(), to, name.c_str()) == 0) return 0;
    if (errno != EXDEV) return errno;
    return move_across(from, name, to, name);
}

std::vector<std::string> folder_names(int folder) { return list_folder(folder).value_or(std::vector<std::string>{}); }

// The regular files below `folder` when it holds nothing but regular files
// and folders; none when anything else (a link, a FIFO, a device) is there.
std::optional<std::uint64_t> plain_files(int folder) {
    std::uint64_t n = 0;
    for (const auto& name : folder_names(folder)) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        if (S_ISREG(st.st_mode)) {
            ++n;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return std::nullopt;
        const Fd inner(::openat(folder, name.c_str(), kFolderFlags | O_NOFOLLOW));
        const auto below = inner.valid() ? plain_files(inner.get()) : std::nullopt;
        if (!below) return std::nullopt;
        n += *below;
    }
    return n;
}

void merge_into(int from, int to, const std::string& prefix, MergeResult& result) {
    // What a killed run's copy into this folder left goes first.
    sweep_temporaries(to);
    for (const auto& name : folder_names(from)) {
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        struct stat src {};
        if (::fstatat(from, name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) {
            result.refused.push_back(rel);
            continue;
        }
        if (S_ISREG(src.st_mode)) {
            // A file or a link at the name is replaced; a folder refuses it.
            if (move_one(from, name, to) == 0)
                ++result.moved;
            else
                result.refused.push_back(rel);
            continue;
        }
        if (!S_ISDIR(src.st_mode)) {
            result.refused.push_back(rel);
            continue;
        }
        struct stat dst {};
        if (::fstatat(to, name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                result.refused.push_back(rel);
                continue;
            }
            // Whole, when it holds only files and folders (counted before
            // the move: afterwards they are no longer here); else made
            // afresh and merged entry by entry, each other entry refused
            // alone.
            const Fd inner(::openat(from, name.c_str(), kFolderFlags | O_NOFOLLOW));
            const auto files = inner.valid() ? plain_files(inner.get()) : std::nullopt;
            if (files) {
                if (move_one(from, name, to) == 0)
                    result.moved += *files;
                else
                    result.refused.push_back(rel);
                continue;
            }
            if (!inner.valid() || ::mkdirat(to, name.c_str(), src.st_mode & 0777) != 0) {
                result.refused.push_back(rel);
                continue;
            }
        }
        // Only a real folder takes the entries; a link there is not followed.
        const Fd inner_from(::openat(from, name.c_str(), kFolderFlags | O_NOFOLLOW));
        const Fd inner_to(::openat(to, name.c_str(), kFolderFlags | O_NOFOLLOW));
        if (!inner_from.valid() || !inner_to.valid()) {
            result.refused.push_back(rel);
            continue;
        }
        merge_into(inner_from.get(), inner_to.get(), rel, result);
    }
}

// `path` with its case folded, for finding the paths a file system that
// ignores case may take for one: ASCII always, Unicode lower case for
// UTF-8 names where the text library answers. The file system has the last
// word within a group; names lower-casing keeps apart but a file system
// folds together (final and medial sigma, other normal forms) are not asked
// about.
std::string folded(std::string_view path) {
    const bool ascii = std::all_of(path.begin(), path.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && text::is_valid_utf8(path)) {
        try {
            return text::to_lower(path);
        } catch (const std::exception&) {  // no text library here: ASCII folding still finds most
        }
    }
    return text::ascii_lower(path);
}

}  // namespace

std::vector<Collision> collisions(std::span<const RelPath> written,
                                  const std::function<std::optional<FileId>(const RelPath&)>& identify,
                                  const FolderLister& list) {
    // Where each distinct path was written last.
    std::map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < written.size(); ++i) last[written[i].str()] = i;
    std::map<std::string, std::vector<std::size_t>> groups;
    for (const auto& [path, at] : last) groups[folded(path)].push_back(at);
    // Folder listings asked for, by the folder's path as listed.
    std::map<std::string, std::optional<std::vector<std::string>>> listings;
    const auto listed = [&](const RelPath& folder) -> const std::optional<std::vector<std::string>>& {
        const auto key = folder.str();
        if (auto it = listings.find(key); it != listings.end()) return it->second;
        return listings.emplace(key, list(folder)).first->second;
    };
    // The path as its folders list it, piece by piece: a piece not listed
    // byte for byte became the listed name it folds to.
    const auto as_listed = [&](const RelPath& path) {
        RelPath at;
        for (const auto& piece : path.pieces()) {
            std::string_view name = piece;
            if (const auto& names = listed(at);
                names && std::find(names->begin(), names->end(), piece) == names->end()) {
                const auto key = folded(piece);
                const auto same = std::find_if(names->begin(), names->end(),
                                               [&](const std::string& n) { return folded(n) == key; });
                if (same != names->end()) name = *same;
            }
            auto next = at.child(name);
            if (!next) return path.str();
            at = std::move(*next);
        }
        return at.str();
    };
    // Each collision with the position of its first write, to report them in
    // the order they happened.
    std::vector<std::pair<std::size_t, Collision>> found;
    for (auto& [key, members] : groups) {
        if (members.size() < 2) continue;
        std::sort(members.begin(), members.end());
        // One file: the same file id, or (where a file system numbers each
        // looked-up name on its own, as FUSE does) the same listed name.
        struct Member {
            std::size_t at;
            FileId id;
            std::string listed;
        };
        std::vector<std::vector<Member>> files;
        for (const std::size_t at : members) {
            const auto id = identify(written[at]);
            if (!id) continue;
            Member member{at, *id, list ? as_listed(written[at]) : written[at].str()};
            const auto same = std::find_if(files.begin(), files.end(), [&](const auto& f) {
                return std::any_of(f.begin(), f.end(), [&](const Member& m) {
                    return m.id == member.id || (list && m.listed == member.listed);
                });
            });
            if (same == files.end())
                files.push_back({std::move(member)});
            else
                same->push_back(std::move(member));
        }
        for (const auto& file : files) {
            if (file.size() < 2) continue;
            Collision collision;
            for (const auto& member : file) collision.paths.push_back(written[member.at].str());
            found.emplace_back(file.front().at, std::move(collision));
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Collision> out;
    for (auto& [at, collision] : found) out.push_back(std::move(collision));
    return out;
}

Resolve default_resolve() {
    static const Resolve chosen = [] {
        const int fd = open_beneath(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return Resolve::walk;
        ::close(fd);
        return Resolve::openat2;
    }();
    return chosen;
}

std::optional<RelPath> RelPath::parse(std::string_view rel) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto slash = rel.find('/', start);
        const auto piece = rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (!is_safe_component(piece)) return std::nullopt;
        parts.emplace_back(piece);
        if (slash == std::string_view::npos) return RelPath(std::move(parts));
        start = slash + 1;
    }
}

RelPath RelPath::checked(std::string_view rel, const stdfs::path& dir) {
    auto parsed = parse(rel);
    if (!parsed) throw Error(fmt::format("{} is not a relative path inside {}", rel, dir.string()));
    return std::move(*parsed);
}

RelPath RelPath::parent() const {
    if (parts_.empty()) return {};
    return RelPath(std::vector<std::string>(parts_.begin(), parts_.end() - 1));
}

std::string RelPath::str() const { return joined(parts_); }

std::optional<RelPath> RelPath::child(std::string_view name) const {
    if (!is_safe_component(name)) return std::nullopt;
    auto parts = parts_;
    parts.emplace_back(name);
    return RelPath(std::move(parts));
}

namespace {

// The path the user knows for `path`: one through a held folder's
// descriptor ("/proc/self/fd/{n}/..."), which means nothing once the run
// has ended, is named from where that folder lies now; any other path is
// itself. Every message of a root names its files through this, so a
// root opened through a descriptor (a verified module, a private
// temporary folder) names them as the user finds them.
stdfs::path shown_path(const stdfs::path& path) {
    constexpr std::string_view kThrough = "/proc/self/fd/";
    const std::string spelled = path.string();
    if (!spelled.starts_with(kThrough)) return path;
    const auto end = spelled.find('/', kThrough.size());
    const std::string link = spelled.substr(0, end);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // A pipe or a socket has no path to give.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof target) || target[0] != '/') return path;
    std::string_view lies(target, static_cast<std::size_t>(n));
    constexpr std::string_view kGone = " (deleted)";
    if (lies.ends_with(kGone)) lies.remove_suffix(kGone.size());
    const stdfs::path folder{std::string(lies)};
    return end == std::string::npos ? folder : folder / spelled.substr(end + 1);
}

// `dir` joined with the pieces of `rel`, as the folder is reached again.
stdfs::path reached(const stdfs::path& dir, const RelPath& rel) { return rel.is_root() ? dir : dir / rel.str(); }

}  // namespace

Root::Root(const stdfs::path& dir, std::optional<Resolve> resolve)
    : dir_(dir), resolve_(resolve.value_or(default_resolve())), fd_(::open(dir.c_str(), kFolderFlags)) {
    if (!fd_.valid()) throw_os_error(errno, "opening " + shown_path(dir).string());
}

Root::Root(const stdfs::path& dir, durable::Set& record, std::optional<Resolve> resolve) : Root(dir, resolve) {
    record_ = &record;
}

stdfs::path Root::shown(const RelPath& rel) const { return shown_path(reached(dir_, rel)); }

Fd Root::open_folder(const RelPath& rel, bool create) const noexcept {
    const auto parts = rel.pieces();
    if (parts.empty()) return Fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    bool beneath = resolve_ == Resolve::openat2;
    if (beneath) {
        // The whole path in one call; only a folder still to be made needs
        // the walk below.
        const int fd = open_beneath(fd_.get(), joined(parts).c_str(), kFolderFlags);
        if (fd >= 0) return Fd(fd);
        // A kernel without the call, or a sandbox that forbids it: the walk
        // is as confined, one folder at a time.
        if (errno == ENOSYS || errno == EPERM)
            beneath = false;
        else if (errno != ENOENT || !create)
            return Fd();
    }
    const auto step = [&](int at, const char* name) {
        return beneath ? open_beneath(at, name, kFolderFlags) : ::openat(at, name, kFolderFlags | O_NOFOLLOW);
    };
    int current = fd_.get();
    stdfs::path at = dir_;
    for (const auto& part : parts) {
        int next = step(current, part.c_str());
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(current, part.c_str(), 0777) != 0 && errno != EEXIST) {
                if (current != fd_.get()) close_keeping_errno(current);
                return Fd();
            }
            if (record_) {
                try {
                    record_->folder(at);
                } catch (const std::exception&) {
                    if (current != fd_.get()) ::close(current);
                    errno = ENOMEM;
                    return Fd();
                }
            }
            next = step(current, part.c_str());
        }
        if (record_) at /= part;
        if (current != fd_.get()) close_keeping_errno(current);
        if (next < 0) return Fd();
        current = next;
    }
    return Fd(current);
}

Fd Root::folder(const RelPath& rel, bool create) const {
    Fd fd = open_folder(rel, create);
    if (!fd.valid()) throw_os_error(errno, fmt::format("{} {}", create ? "creating" : "opening", shown(rel).string()));
    return fd;
}

Fd Root::folder(std::string_view rel, bool create) const {
    return folder(rel.empty() ? RelPath() : RelPath::checked(rel, shown_path(dir_)), create);
}

Fd Root::open_file(const RelPath& rel) const noexcept {
    if (rel.is_root()) {
        errno = EISDIR;
        return Fd();
    }
    const Fd parent = open_folder(rel.parent(), false);
    if (!parent.valid()) return Fd();
    Fd fd(::openat(parent.get(), rel.name().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return Fd();
    }
    return fd;
}

Fd Root::open_file_at_name(const RelPath& rel) const noexcept {
    if (rel.is_root()) {
        errno = EISDIR;
        return Fd();
    }
    const auto parent = kept_folder(rel.parent(), false);
    if (!parent) return Fd();
    Fd fd(::openat(parent->get(), rel.name().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        errno = EINVAL;
        return Fd();
    }
    return fd;
}

std::shared_ptr<const Fd> Root::kept_folder(const RelPath& rel, bool create) const noexcept {
    // Enough for the folders one operation writes into at a time, and no
    // more than the descriptor limit leaves room for beside the files
    // written into them.
    static const std::size_t kKept = durable::files_at_once(64);
    try {
        const std::string key = rel.str();
        std::shared_ptr<const Kept> found;
        {
            std::lock_guard lock(folders_mutex_);
            if (const auto it = folders_.find(key); it != folders_.end()) found = it->second;
        }
        // Still the folder at that name? One renamed away (or replaced by a
        // link) since it was opened would take the next files out of sight:
        // it is then opened afresh, from the root.
        if (found && !rel.is_root()) {
            const auto parent = kept_folder(rel.parent(), false);
            struct stat at {};
            if (!parent || ::fstatat(parent->get(), rel.name().c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 ||
                at.st_dev != found->dev || at.st_ino != found->ino)
                found = nullptr;
        }
        if (found) return std::shared_ptr<const Fd>(found, &found->fd);
        Fd fd = open_folder(rel, create);
        struct stat held {};
        if (!fd.valid() || ::fstat(fd.get(), &held) != 0) return nullptr;
        auto kept = std::make_shared<const Kept>(Kept{std::move(fd), held.st_dev, held.st_ino});
        std::lock_guard lock(folders_mutex_);
        if (folders_.size() >= kKept) folders_.clear();
        const auto& stored = folders_.insert_or_assign(key, std::move(kept)).first->second;
        return std::shared_ptr<const Fd>(stored, &stored->fd);
    } catch (const std::exception&) {
        errno = ENOMEM;
        return nullptr;
    }
}

void Root::sweep_once(const RelPath& folder, int fd) const noexcept {
    try {
        {
            std::lock_guard lock(folders_mutex_);
            if (!swept_.insert(folder.str()).second) return;
        }
        sweep_temporaries(fd);
    } catch (const std::exception&) {
        // Left for the next run that writes here.
    }
}

int Root::try_write(const RelPath& rel, std::string_view bytes, std::optional<mode_t> mode, const std::string& sibling,
                    Over over) const noexcept {
    return try_write_content(rel, bytes, -1, mode, sibling, over);
}

int Root::try_write_from(const RelPath& rel, int source, std::optional<mode_t> mode, const std::string& sibling,
                         Over over, const Judged* judged) const noexcept {
    if (source < 0) return EBADF;
    return try_write_content(rel, {}, source, mode, sibling, over, judged);
}

void Root::write_from(const RelPath& rel, int source, std::optional<mode_t> mode, const std::string& sibling, Over over,
                      const Judged* judged) const {
    if (!sibling.empty() && (!is_safe_component(sibling) || (!rel.is_root() && sibling == rel.name())))
        throw Error(fmt::format("{} cannot be written beside itself as {}", rel.str(), sibling));
    throw_write_error(rel, try_write_from(rel, source, mode, sibling, over, judged));
}

void Root::publish_from(const RelPath& rel, int source, std::optional<mode_t> mode, const std::string& sibling,
                        Over over, const Judged* judged) const {
    if (!sibling.empty() && (!is_safe_component(sibling) || (!rel.is_root() && sibling == rel.name())))
        throw Error(fmt::format("{} cannot be written beside itself as {}", rel.str(), sibling));
    Batch one(*this);
    const std::size_t number = one.add_from(rel, source, mode, sibling, over, judged);
    one.publish();
    throw_write_error(rel, one.result(number));
}

void Root::throw_write_error(const RelPath& rel, int err) const {
    if (err == 0) return;
    if (err == ESTALE)
        throw Error(fmt::format("writing {}: its source changed since it was verified; nothing was written",
                                shown(rel).string()));
    throw_os_error(err, "writing " + shown(rel).string());
}

int Root::try_write_content(const RelPath& rel, std::string_view bytes, int from, std::optional<mode_t> mode,
                            const std::string& sibling, Over over, const Judged* judged) const noexcept {
    if (rel.is_root()) return EISDIR;
    if (!sibling.empty() && (!is_safe_component(sibling) || sibling == rel.name())) return EINVAL;
    const auto parent = kept_folder(rel.parent(), true);
    if (!parent) return errno;
    sweep_once(rel.parent(), parent->get());
    try {
        return replace_in(parent->get(), rel.name(), Content{bytes, from, judged}, mode, sibling, record_,
                          record_ ? reached(dir_, rel) : stdfs::path(), over);
    } catch (const std::exception&) {
        return ENOMEM;
    }
}

void Root::write(const RelPath& rel, std::string_view bytes, std::optional<mode_t> mode,
                 const std::string& sibling) const {
    if (!sibling.empty() && (!is_safe_component(sibling) || (!rel.is_root() && sibling == rel.name())))
        throw Error(fmt::format("{} cannot be written beside itself as {}", rel.str(), sibling));
    if (const int err = try_write(rel, bytes, mode, sibling)) throw_os_error(err, "writing " + shown(rel).string());
}

void Root::write(std::string_view rel, std::string_view bytes, std::optional<mode_t> mode,
                 const std::string& sibling) const {
    write(RelPath::checked(rel, shown_path(dir_)), bytes, mode, sibling);
}

struct Root::Batch::Waiting {
    std::size_t number = 0;
    RelPath rel;
    std::shared_ptr<const Fd> folder;
    Staged staged;
    std::optional<mode_t> mode;
    Over over = Over::anything;
};

Root::Batch::Batch(const Root& root) noexcept : root_(root) {}

Root::Batch::~Batch() {
    for (auto& w : waiting_) drop_staged(w.folder->get(), w.staged, 0);
}

std::size_t Root::Batch::add(const RelPath& rel, std::string_view bytes, std::optional<mode_t> mode,
                             const std::string& sibling, Over over) noexcept {
    return add_content(rel, bytes, -1, mode, sibling, over, nullptr);
}

std::size_t Root::Batch::add_from(const RelPath& rel, int source, std::optional<mode_t> mode,
                                  const std::string& sibling, Over over, const Judged* judged) noexcept {
    return add_content(rel, {}, source < 0 ? -2 : source, mode, sibling, over, judged);
}

std::size_t Root::Batch::add_content(const RelPath& rel, std::string_view bytes, int from, std::optional<mode_t> mode,
                                     const std::string& sibling, Over over, const Judged* judged) noexcept {
    const std::size_t number = results_.size();
    try {
        results_.push_back(0);
        waiting_.reserve(waiting_.size() + 1);
    } catch (const std::exception&) {
        // Without room to keep its result, it is not made at all.
        if (results_.size() > number) results_.back() = ENOMEM;
        return number;
    }
    auto& result = results_.back();
    if (from == -2) return result = EBADF, number;
    if (rel.is_root()) return result = EISDIR, number;
    if (!sibling.empty() && (!is_safe_component(sibling) || sibling == rel.name())) return result = EINVAL, number;
    const auto folder = root_.kept_folder(rel.parent(), true);
    if (!folder) return result = errno, number;
    root_.sweep_once(rel.parent(), folder->get());
    // A sibling name one waiting write holds in that folder would be taken
    // from it: that one is published first.
    for (const auto& w : waiting_)
        if (!sibling.empty() && w.staged.temp == sibling && w.folder->get() == folder->get()) {
            publish_waiting();
            break;
        }
    try {
        Waiting w{number, rel, folder, {}, mode, over};
        if (const int err = stage_in(folder->get(), rel.name(), Content{bytes, from, judged}, mode, sibling, w.staged))
            return results_[number] = err, number;
        waiting_.push_back(std::move(w));
    } catch (const std::exception&) {
        return results_[number] = ENOMEM, number;
    }
    // Each waiting write holds its temporary open, and a second descriptor
    // of it while it is flushed: under a low limit on descriptors they are
    // published in smaller lots.
    if (waiting_.size() >= durable::files_at_once(kAtOnce)) publish_waiting();
    return number;
}

void Root::Batch::publish() noexcept { publish_waiting(); }

int Root::Batch::result(std::size_t number) const noexcept {
    return number < results_.size() ? results_[number] : ENOMEM;
}

void Root::Batch::publish_waiting() noexcept {
    if (waiting_.empty()) return;
    // A file that will replace a regular one takes its permission bits
    // now, so that the flush carries them: set after it, a power cut could
    // leave the new file with the temporary's mode.
    for (auto& w : waiting_) {
        if (w.mode || w.over == Over::nothing) continue;
        w.mode = regular_mode_at(w.folder->get(), w.rel.name());
        if (w.mode)
            if (const int err = set_new_file_mode(w.staged.out, *w.mode))
                results_[w.number] = drop_staged(w.folder->get(), w.staged, err);
    }
    int failed = 0;
    try {
        // Through a second descriptor of each, which the flush closes: the
        // first keeps the temporary's lock until its rename.
        durable::Set flush;
        for (auto& w : waiting_) {
            if (w.staged.out < 0) continue;
            Fd second(::fcntl(w.staged.out, F_DUPFD_CLOEXEC, 0));
            if (!second.valid()) {
                // No descriptor to spare: this one is flushed alone.
                if (const int err = fs::flush(w.staged.out); err != 0 && failed == 0) failed = err;
                continue;
            }
            flush.written(std::move(second), root_.shown(w.rel), w.staged.made.dev, w.staged.size);
        }
        if (auto bad = flush.flush()) {
            if (failed == 0) failed = bad->err;
            if (root_.record_) root_.record_->failed(std::move(*bad));
        } else if (failed != 0 && root_.record_) {
            root_.record_->failed({root_.shown(waiting_.front().rel), failed});
        }
    } catch (const std::exception&) {
        if (failed == 0) failed = ENOMEM;
    }
    for (auto& w : waiting_) {
        // Dropped already, its result set.
        if (w.staged.out < 0) continue;
        const int folder = w.folder->get();
        try {
            results_[w.number] = failed != 0 ? drop_staged(folder, w.staged, failed)
                                             : publish_in(folder, w.rel.name(), w.staged, w.mode, root_.record_,
                                                          root_.record_ ? reached(root_.dir_, w.rel) : stdfs::path(),
                                                          w.over, true);
        } catch (const std::exception&) {
            results_[w.number] = drop_staged(folder, w.staged, ENOMEM);
        }
    }
    waiting_.clear();
}

int Root::remove(const RelPath& rel, const std::function<bool(int fd)>& only_if) const noexcept {
    if (rel.is_root()) return EISDIR;
    const Fd parent = open_folder(rel.parent(), false);
    if (!parent.valid()) return errno;
    const char* name = rel.name().c_str();
    struct stat at {};
    if (only_if) {
        const Fd file(::openat(parent.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.valid()) return errno;
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0) return errno;
        if (!S_ISREG(opened.st_mode)) return S_ISDIR(opened.st_mode) ? EISDIR : EINVAL;
        try {
            if (!only_if(file.get())) return ECANCELED;
        } catch (const std::exception&) {
            return ECANCELED;
        }
        at = opened;
    } else {
        if (::fstatat(parent.get(), name, &at, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (S_ISDIR(at.st_mode)) return EISDIR;
    }
    // Only the very file that was judged: whoever may write into its
    // folder may exchange another into its name meanwhile.
    if (const int err = remove_proved(parent.get(), name, {at.st_dev, at.st_ino}))
        return err == ESTALE ? ECANCELED : err;
    if (record_) {
        try {
            record_->folder(reached(dir_, rel.parent()));
        } catch (const std::exception&) {
            return ENOMEM;
        }
    }
    return 0;
}

void Root::move_file_in(const stdfs::path& from, const RelPath& rel) const {
    if (rel.is_root()) throw_os_error(EISDIR, "writing " + shown(rel).string());
    const std::string context = "writing " + shown(rel).string();
    const Fd parent = open_folder(rel.parent(), true);
    if (!parent.valid()) throw_os_error(errno, context);
    if (::renameat(AT_FDCWD, from.c_str(), parent.get(), rel.name().c_str()) == 0) return;
    if (errno != EXDEV) throw_os_error(errno, context);
    const Fd from_folder(::open(from.has_parent_path() ? from.parent_path().c_str() : ".", kFolderFlags));
    if (!from_folder.valid()) throw_os_error(errno, context);
    struct stat st {};
    const std::string from_name = from.filename().string();
    if (::fstatat(from_folder.get(), from_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_os_error(errno, context);
    if (!S_ISREG(st.st_mode)) throw_os_error(EINVAL, context);
    // A file only, judged as it is opened: whoever may rename entries
    // beside it may put a folder of the user's at its name meanwhile, which
    // would be copied, then emptied as the source.
    if (const int err = move_across(from_folder.get(), from_name, parent.get(), rel.name(), true))
        throw_os_error(err, context);
}

MergeResult Root::merge(const Fd& from, const RelPath& rel) const {
    if (!from.valid()) throw_os_error(EBADF, "moving into " + shown(rel).string());
    const Fd to = folder(rel, true);
    MergeResult result;
    merge_into(from.get(), to.get(), "", result);
    return result;
}

std::optional<FileId> Root::identify(const RelPath& rel) const noexcept {
    struct stat st {};
    if (rel.is_root()) {
        if (::fstat(fd_.get(), &st) != 0) return std::nullopt;
        return FileId{st.st_dev, st.st_ino};
    }
    const Fd parent = open_folder(rel.parent(), false);
    if (!parent.valid() || ::fstatat(parent.get(), rel.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::vector<Collision> Root::collisions(std::span<const RelPath> written) const {
    return fs::collisions(
        written, [this](const RelPath& rel) { return identify(rel); },
        [this](const RelPath& folder) -> std::optional<std::vector<std::string>> {
            const Fd open = open_folder(folder, false);
            if (!open.valid()) return std::nullopt;
            return list_folder(open.get());
        });
}

Sibling::Sibling(const Root& root, const RelPath& rel) {
    if (rel.is_root()) throw_os_error(EISDIR, "writing " + root.shown(rel).string());
    context_ = "writing " + root.shown(rel).string();
    name_ = rel.name();
    folder_ = root.open_folder(rel.parent(), true);
    if (!folder_.valid()) throw_os_error(errno, context_);
    // The next run that writes into a folder takes what killed runs left.
    sweep_temporaries(folder_.get());
    open_in_folder(root.shown(rel.parent()), true);
}

Sibling::Sibling(OwnFile, const stdfs::path& target, std::string context)
    : context_(context.empty() ? "writing " + target.string() : std::move(context)), name_(target.filename().string()) {
    const stdfs::path dir = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
    if (!is_safe_component(name_)) throw_os_error(EINVAL, context_);
    folder_ = Fd(::open(dir.c_str(), kFolderFlags));
    if (!folder_.valid()) throw_os_error(errno, context_);
    // The copies of this file a killed run left go first, as every run's
    // temporaries do where it writes.
    for (const auto& entry : list_folder(folder_.get()).value_or(std::vector<std::string>{}))
        if (is_temporary_copy_of(entry, name_)) remove_abandoned_temporary(folder_.get(), entry);
    open_in_folder(dir, false);
}

void Sibling::open_in_folder(const stdfs::path& shown_folder, bool program_name) {
    int fd = -1;
    if (program_name) {
        FileId made;
        fd = create_temp(folder_.get(), temp_, on_signal_, made);
    } else {
        // ".{name}.tmp-" and six random characters, as mkstemp makes them.
        for (int attempt = 0; attempt < 100; ++attempt) {
            temp_ = random_name("." + name_ + ".tmp-", "");
            fd = create_temporary(folder_.get(), temp_.c_str(), O_RDWR, 0600, on_signal_);
            if (fd >= 0 || errno != EEXIST) break;
        }
    }
    if (fd < 0) {
        temp_.clear();
        throw_os_error(errno, context_);
    }
    file_ = Fd(fd);
    // The open folder's own entry in /proc leads to that folder whatever
    // happens to the names above it; without /proc, its name has to do.
    const stdfs::path via_proc = fmt::format("/proc/self/fd/{}", folder_.get());
    path_ = (program_name && ::faccessat(AT_FDCWD, via_proc.c_str(), X_OK, 0) == 0 ? via_proc : shown_folder) / temp_;
}

Sibling::~Sibling() {
    on_signal_.keep();
    // Only while its name still holds the file written: whoever may write
    // into the folder may have put another file there.
    struct stat made {};
    // Its lock kept until the name is gone, which keeps a sweep away.
    if (!temp_.empty() && ::fstat(file_.get(), &made) == 0)
        remove_proved(folder_.get(), temp_.c_str(), {made.st_dev, made.st_ino}, file_);
    file_ = Fd();
}

std::optional<mode_t> Sibling::existing_mode() const { return regular_mode_at(folder_.get(), name_); }

namespace {

// The test switch "commit-swap:{name}": someone who can write in the folder puts
// a hard link to a file of their own at the temporary name between the
// check and the rename.
void swap_in_hard_link(int folder, const std::string& temp) {
    const std::string other = temp + ".swapped";
    const Fd planted(::openat(folder, other.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!planted.valid() || write_all(planted.get(), "not the bytes that were checked\n") != 0) return;
    if (::unlinkat(folder, temp.c_str(), 0) == 0) ::linkat(folder, other.c_str(), folder, temp.c_str(), 0);
    ::unlinkat(folder, other.c_str(), 0);
}

}  // namespace

void Sibling::commit(mode_t mode, Over over) {
    if (!file_.valid()) throw_os_error(EBADF, context_);
    if (const int err = set_new_file_mode(file_.get(), mode)) throw_os_error(err, context_);
    struct stat ours {};
    if (::fstat(file_.get(), &ours) != 0) throw_os_error(errno, context_);
    const auto holds_ours = [&](const std::string& name) {
        struct stat named {};
        return ::fstatat(folder_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               holds_made(folder_.get(), name.c_str(), named, {ours.st_dev, ours.st_ino}, file_.get());
    };
    const auto refuse = [&](std::string what) {
        Error replaced(std::move(what));
        replaced.context(context_);
        throw replaced;
    };
    // A write the file system refuses only at close fails the commit while
    // the target still holds what it held: the file stays open past the
    // rename, and its last close is never looked at.
    if (const int err = close_error(file_.get())) throw_os_error(err, context_);
    // Refused early when the temporary name already holds another file.
    if (!holds_ours(temp_)) refuse(fmt::format("the temporary file {} was replaced while it was written", temp_));
    if (test_switch("commit-swap:" + name_)) swap_in_hard_link(folder_.get(), temp_);
    signal_point("commit:" + name_);
    // The rename goes by name, and a name can change between the check and
    // the rename: the descriptor decides, and the final name must now hold
    // the very file written through it.
    if (const int err = rename_over(folder_.get(), temp_.c_str(), folder_.get(), name_.c_str(), over))
        throw_os_error(err, context_);
    on_signal_.keep();
    const std::string renamed = std::exchange(temp_, {});
    if (!holds_ours(name_))
        refuse(
            fmt::format("{} does not hold the file that was written and checked: another file took the temporary "
                        "name {} before the rename",
                        name_, renamed));
}

namespace {

// When a file written beside its place is flushed: before the rename (what
// stands at the name is whole at every instant) or after it (see
// place_entry).
enum class FlushAt { before_rename, after_rename };

// Writes the bytes `pieces` hands over to a fresh sibling of `target` and
// renames it over the entry `target`; the file now there.
FileId rename_sibling_over(const stdfs::path& target, const Pieces& pieces, mode_t mode, const std::string& context,
                           FlushAt flush_at = FlushAt::before_rename) {
    Sibling sibling(own_file, target, context);
    pieces([&](std::string_view piece) {
        if (const int err = write_all(sibling.fd(), piece)) throw_os_error(err, context);
    });
    if (flush_at == FlushAt::before_rename)
        if (const int err = flush(sibling.fd())) throw_os_error(err, context);
    sibling.commit(mode);
    if (flush_at == FlushAt::after_rename)
        if (const int err = flush(sibling.fd())) throw_os_error(err, context);
    struct stat st {};
    if (::fstat(sibling.fd(), &st) != 0) throw_os_error(errno, context);
    return {st.st_dev, st.st_ino};
}

// The bytes of a text held whole, as `Pieces`.
Pieces whole(std::string_view bytes) {
    return [bytes](const std::function<void(std::string_view)>& piece) { piece(bytes); };
}

}  // namespace

void atomic_write(const stdfs::path& path, std::string_view bytes, mode_t new_mode, mode_t cleared) {
    atomic_write(path, whole(bytes), new_mode, cleared);
}

void atomic_write(const stdfs::path& path, const Pieces& pieces, mode_t new_mode, mode_t cleared) {
    const std::string context = "writing " + path.string();
    const stdfs::path target = link_target(path, context);

    mode_t mode = new_mode & 07777;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        throw_os_error(errno, context);
    }
    mode &= ~cleared;

    rename_sibling_over(target, pieces, mode, context);

    // Make the rename itself durable.
    with_context(context, [&] { sync_folder(target.has_parent_path() ? target.parent_path() : stdfs::path(".")); });
}

FileId replace_entry(const stdfs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
    const std::string context = "writing " + path.string();
    if (!mode) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            mode = st.st_mode & 07777;
        else
            mode = default_file_mode();
    }
    return rename_sibling_over(path, whole(bytes), *mode, context);
}

FileId place_entry(const stdfs::path& path, std::string_view bytes, mode_t mode) {
    const std::string context = "writing " + path.string();
    const FileId id = rename_sibling_over(path, whole(bytes), mode, context, FlushAt::after_rename);
    with_context(context, [&] { sync_folder(path.has_parent_path() ? path.parent_path() : stdfs::path(".")); });
    return id;
}

}  // namespace vorl_duvu::core::fs
