#pragma once
// Writing below a folder the user named, at paths someone else named (the
// registry, an archive, a package): a `Root` is that folder opened once, and
// every path given to it is a `RelPath`, checked piece by piece when it is
// made and resolved from the open folder without ever following a symbolic
// link, so nothing is created, replaced, moved or removed outside it,
// whatever links the folder already holds. Files are written as a temporary
// sibling in their own folder and renamed over the name: whatever stood at
// the name (a file, a link, a FIFO) is replaced, never written through. A
// link, a file or anything but a folder where a folder must go makes that
// one operation fail with the operating system's text; nothing is ever
// created through it.
//
// Durability: nothing written through a `Root` is synced by it. A root
// opened with a `durable::Set` (the writer of an operation whose record will
// name what it writes) records there every file it writes and every folder
// whose entries it changes; the operation flushes them before the record is
// saved. Files that no record names reach the disk when the system writes
// them out.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/temporary.hpp"

namespace vorl_duvu::core::durable {
class Set;
}  // namespace vorl_duvu::core::durable

namespace vorl_duvu::core::fs {

// How a path below a root is resolved.
enum class Resolve {
    // openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS (Linux 5.6 and later).
    openat2,
    // One folder at a time with openat(O_NOFOLLOW | O_DIRECTORY).
    walk,
};
// openat2 when the kernel answers it, else the walk; probed once.
Resolve default_resolve();

// A relative path below a root, as pieces that are each a safe component
// (not empty, ".", "..", nor holding "/", "\" or NUL). Only `parse` makes
// one with pieces, so an unchecked name can never reach the writer; the
// default one is the root itself.
class RelPath {
public:
    RelPath() = default;
    // None for an absolute path, an empty one, a doubled or trailing "/",
    // or any piece that is not safe.
    static std::optional<RelPath> parse(std::string_view rel);
    // `parse`, or Error ("{rel} is not a relative path inside {dir}").
    static RelPath checked(std::string_view rel, const stdfs::path& dir);

    std::span<const std::string> pieces() const { return parts_; }
    bool is_root() const { return parts_.empty(); }
    std::size_t size() const { return parts_.size(); }
    // The last piece; the root has none.
    const std::string& name() const { return parts_.back(); }
    // The folder that holds it (the root for a single piece).
    RelPath parent() const;
    // The pieces joined with "/" ("" for the root).
    std::string str() const;
    // `name` below this path, when it is a safe component.
    std::optional<RelPath> child(std::string_view name) const;

    friend bool operator==(const RelPath&, const RelPath&) = default;

private:
    explicit RelPath(std::vector<std::string> parts) : parts_(std::move(parts)) {}
    std::vector<std::string> parts_;
};

// Paths written in one run that the file system took for one file: on a
// file system that ignores case (exFAT, a folder with casefolding),
// "README.md" and "readme.md" are one name, and the last one written holds
// its bytes.
struct Collision {
    // Relative paths, in the order they were written; the last one won.
    std::vector<std::string> paths;
};

// The names in a folder below the root (none when it cannot be listed).
using FolderLister = std::function<std::optional<std::vector<std::string>>(const RelPath& folder)>;

// The collisions among `written` (in the order written; a path given twice
// counts once, where it came last). Only paths equal under case folding
// (ASCII, and Unicode lower case for other names) are asked about, through
// `identify` (none when the path names nothing) and, when given, `list`:
// two paths are one file when they have one file id, or when their folders
// list them under one name (a piece written but not listed byte for byte
// became the listed name it folds to; FUSE gives each looked-up name an
// inode of its own). A tree without such names costs no question at all.
std::vector<Collision> collisions(std::span<const RelPath> written,
                                  const std::function<std::optional<FileId>(const RelPath&)>& identify,
                                  const FolderLister& list = nullptr);

// The bytes a judgement read of a file: their size and SHA-256, what a
// copy of it must hold to be published.
struct Judged {
    struct Seen;
    Judged() = default;
    Judged(std::uint64_t size, integrity::Sum256 sum) : size(size), sum(sum) {}
    std::uint64_t size = 0;
    integrity::Sum256 sum;
    // What the file showed as it was judged, where a clock tick had passed
    // since its last change: any later change moves its change time, which
    // no one can set back, so a file that still shows all of it, looked at
    // after its bytes were read, gave those bytes (`shows`).
    struct Seen {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        struct timespec modified {};
        struct timespec changed {};
    };
    std::optional<Seen> seen;
    // Whether `st` shows all of `seen`.
    bool shows(const struct stat& st) const {
        return seen && st.st_dev == seen->dev && st.st_ino == seen->ino && st.st_size == seen->size &&
               st.st_mtim.tv_sec == seen->modified.tv_sec && st.st_mtim.tv_nsec == seen->modified.tv_nsec &&
               st.st_ctim.tv_sec == seen->changed.tv_sec && st.st_ctim.tv_nsec == seen->changed.tv_nsec;
    }
};
// The files of a tree judged whole (a verified module), by their path
// below it as a walk spells it ("a/b"), each once, in the order judged:
// indexed by path only once one is looked for, as a heal of thousands of
// files that delivers none of them looks for none.
class JudgedFiles {
public:
    using Entry = std::pair<std::string, Judged>;
    void reserve(std::size_t files) { entries_.reserve(files); }
    // The file at `path`, which is not yet among them, with its bytes;
    // never once one was looked for (the index views the paths added).
    void add(const std::string& path, const Judged& judged) {
        if (indexed_once_) throw std::logic_error("a judged file added after a lookup");
        entries_.emplace_back(path, judged);
    }
    // What the file at `path` held; nullptr when no such file was judged.
    const Judged* find(std::string_view path) const;
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
    mutable std::once_flag indexed_;
    mutable bool indexed_once_ = false;
    mutable std::unordered_map<std::string_view, std::size_t> index_;
};

// What `Root::merge` did.
struct MergeResult {
    // Files that reached their place.
    std::uint64_t moved = 0;
    // Entries that stayed out, relative to the merged folder, in the order met.
    std::vector<std::string> refused;
};

class Root {
public:
    // Opens `dir` (a link naming `dir` itself is followed: the user chose
    // it). Throws Error (OS text, context "opening {dir}").
    explicit Root(const stdfs::path& dir, std::optional<Resolve> resolve = std::nullopt);
    // The same, recording in `record` each file written and each folder
    // whose entries change (made, written into, removed from), for as long
    // as this root lives.
    Root(const stdfs::path& dir, durable::Set& record, std::optional<Resolve> resolve = std::nullopt);
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    const stdfs::path& path() const { return dir_; }
    Resolve resolve() const { return resolve_; }
    // `dir` joined with the pieces, for messages; a `dir` that reaches its
    // folder through a descriptor ("/proc/self/fd/{n}") is named from where
    // that folder lies, a path that still means something after the run.
    stdfs::path shown(const RelPath& rel) const;

    // The folder at `rel` (the root itself for the root), opened; with
    // `create` missing folders are made (0777 before the umask). A closed Fd
    // with errno set on failure: ELOOP or ENOTDIR for a link or a
    // non-folder on the way. Never throws.
    Fd open_folder(const RelPath& rel, bool create) const noexcept;
    // The same, throwing Error (OS text, context "creating {path}" or
    // "opening {path}"); a string path is checked first.
    Fd folder(const RelPath& rel, bool create) const;
    Fd folder(std::string_view rel, bool create) const;

    // The regular file at `rel` opened for reading (no link followed); a
    // closed Fd with errno set for anything else. Never throws.
    Fd open_file(const RelPath& rel) const noexcept;
    // The same, but a link at the name itself is followed (its folders
    // never are): for comparing what the name shows, read only. Its folder
    // is kept open for the next files. Safe from several threads.
    Fd open_file_at_name(const RelPath& rel) const noexcept;

    // Writes `bytes` at `rel` through a temporary sibling renamed over it,
    // missing folders made. An existing regular file keeps its mode, a new
    // file gets 0666 less the umask; `mode` overrides both. `sibling` names
    // the temporary file in the same folder (a fresh unique name when
    // empty; a file or link left at that name is replaced). The first write
    // into a folder sweeps its abandoned temporaries. Not synced (see
    // above). Throws Error (OS text, context "writing {path}").
    void write(const RelPath& rel, std::string_view bytes, std::optional<mode_t> mode = std::nullopt,
               const std::string& sibling = {}) const;
    void write(std::string_view rel, std::string_view bytes, std::optional<mode_t> mode = std::nullopt,
               const std::string& sibling = {}) const;
    // `write` without the exception: 0 or the errno of the failure.
    // With Over::nothing, EEXIST where anything stands at the name.
    int try_write(const RelPath& rel, std::string_view bytes, std::optional<mode_t> mode = std::nullopt,
                  const std::string& sibling = {}, Over over = Over::anything) const noexcept;
    // `write` and `try_write` with the bytes of the regular file open as
    // `source`, the whole of it from its start (its position untouched),
    // copied a bounded piece at a time: memory stays bounded whatever the
    // file's size. With `judged`, the copy is published only when it holds
    // those very bytes, summed as they are copied (a source read past their
    // size stops one byte after it): what another changed in the source
    // after it was judged never reaches its name (ESTALE, nothing written).
    void write_from(const RelPath& rel, int source, std::optional<mode_t> mode = std::nullopt,
                    const std::string& sibling = {}, Over over = Over::anything, const Judged* judged = nullptr) const;
    int try_write_from(const RelPath& rel, int source, std::optional<mode_t> mode = std::nullopt,
                       const std::string& sibling = {}, Over over = Over::anything,
                       const Judged* judged = nullptr) const noexcept;
    // `write_from`, its copy's data flushed before its rename (a `Batch` of
    // one): for a file delivered where it is used.
    void publish_from(const RelPath& rel, int source, std::optional<mode_t> mode = std::nullopt,
                      const std::string& sibling = {}, Over over = Over::anything,
                      const Judged* judged = nullptr) const;

    // Writes published together, each as `try_write` or `try_write_from`
    // makes it: every file is written into its temporary sibling as it is
    // added, and at `publish` (or once `kAtOnce` wait, fewer where the
    // limit on descriptors leaves less room: each holds two while it is
    // flushed) the data of all waiting is flushed as one
    // `durable::Set` (a whole flush of the file system or one of each file,
    // whichever costs less), and only then is each renamed to its name: no
    // name a run publishes shows bytes a power cut may still take, at the
    // cost of one flush for the lot. Only their folders are then left to
    // the root's record. A flush that fails publishes none of those
    // waiting (each fails with its error, its temporary removed) and the
    // root's record reports it at its next flush. Made and ended in one
    // thread; what waits when it ends is removed.
    class Batch {
    public:
        static constexpr std::size_t kAtOnce = 256;
        explicit Batch(const Root& root) noexcept;
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        // Adds a write; its number, by which `publish` gives its result.
        std::size_t add(const RelPath& rel, std::string_view bytes, std::optional<mode_t> mode = std::nullopt,
                        const std::string& sibling = {}, Over over = Over::anything) noexcept;
        std::size_t add_from(const RelPath& rel, int source, std::optional<mode_t> mode = std::nullopt,
                             const std::string& sibling = {}, Over over = Over::anything,
                             const Judged* judged = nullptr) noexcept;
        // Publishes what waits.
        void publish() noexcept;
        // The result of the write numbered `number`, once published: 0, or
        // the errno of its failure (as `try_write_from`); ENOMEM for one
        // there was no room to keep.
        int result(std::size_t number) const noexcept;

    private:
        struct Waiting;
        std::size_t add_content(const RelPath& rel, std::string_view bytes, int from, std::optional<mode_t> mode,
                                const std::string& sibling, Over over, const Judged* judged) noexcept;
        void publish_waiting() noexcept;
        const Root& root_;
        std::vector<Waiting> waiting_;
        std::vector<int> results_;
    };

    // Removes the file or link at `rel` from its confined folder; a link is
    // removed itself, never followed, and a folder is refused (EISDIR).
    // With `only_if`, only a regular file is removed, and only when
    // `only_if` answers true for its open descriptor and the name still
    // holds that very file. 0, ECANCELED when `only_if` kept it, or the
    // errno of the failure (ENOENT: nothing there). Never throws.
    int remove(const RelPath& rel, const std::function<bool(int fd)>& only_if = nullptr) const noexcept;

    // Moves the file `from` (anywhere, named by the caller) to `rel`:
    // renamed when it can be, else copied into a temporary sibling renamed
    // into place and then removed. Keeps the file's mode. Throws Error (OS
    // text, context "writing {path}").
    void move_file_in(const stdfs::path& from, const RelPath& rel) const;

    // Moves every entry of the open folder `from` into the folder at `rel`:
    // a file is renamed over what stands at its name (a file or a link is
    // replaced, never followed; the file keeps its mode), a folder is
    // renamed whole when nothing stands at its name and merged into a real
    // folder of that name. Where a rename cannot cross file systems (a mount
    // point inside the target), the entry is copied into a temporary sibling
    // and renamed into place. A link, a file or anything but a folder where a
    // folder goes refuses that entry, as do entries that are neither files
    // nor folders; the rest still move.
    MergeResult merge(const Fd& from, const RelPath& rel = {}) const;

    // What stands at `rel` (a link itself, never followed); none when
    // nothing does or a folder on the way cannot be opened. Never throws.
    std::optional<FileId> identify(const RelPath& rel) const noexcept;
    // `collisions` of the paths written below this root, asked of the file
    // system through `identify`.
    std::vector<Collision> collisions(std::span<const RelPath> written) const;

private:
    // The folder at `rel`, kept open by this root for the next files of the
    // same folder (a few dozen at most); null with errno set on failure.
    // Never throws. Safe to call from several threads.
    std::shared_ptr<const Fd> kept_folder(const RelPath& rel, bool create) const noexcept;
    // Throws the Error `write_from` says for `err` at `rel`; nothing for 0.
    void throw_write_error(const RelPath& rel, int err) const;
    // The first write into a folder removes what killed runs left there.
    void sweep_once(const RelPath& folder, int fd) const noexcept;
    // `try_write` of `bytes`, or with `from` open, of that file's bytes.
    int try_write_content(const RelPath& rel, std::string_view bytes, int from, std::optional<mode_t> mode,
                          const std::string& sibling, Over over, const Judged* judged = nullptr) const noexcept;

    stdfs::path dir_;
    Resolve resolve_;
    Fd fd_;
    durable::Set* record_ = nullptr;
    mutable std::mutex folders_mutex_;
    // A folder opened by `kept_folder`, with its identity as it was opened:
    // the same while it is held, so it is asked once.
    struct Kept {
        Fd fd;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    // Folders opened by `kept_folder`, by their pieces joined with "/".
    mutable std::map<std::string, std::shared_ptr<const Kept>> folders_;
    // Folders `sweep_once` has swept, by their pieces joined with "/".
    mutable std::set<std::string> swept_;
};

// The way into `Sibling` for a file this program names itself (a state
// file, a cached tarball) by its path, a link among its folders followed.
struct OwnFile {};
inline constexpr OwnFile own_file{};

// A file being written beside its target, in the target's folder (so the
// final rename is atomic), created exclusively and removed with this object
// (and when SIGINT or SIGTERM ends the program) unless `commit` renamed it
// over the target. Its writer holds it under the lock of `create_temporary`
// until then, so no sweep takes it. The one way this program writes a file
// whose partial state must never appear under its name.
class Sibling {
public:
    // Beside `rel` below `root`, in the confined folder that holds it (made
    // when missing), as ".zuvu-zuzi-{pid}-{n}.part"; the abandoned
    // temporaries of that folder are removed first. Throws Error (OS text,
    // context "writing {path}").
    Sibling(const Root& root, const RelPath& rel);
    // Beside the file `target` that this program names (its folder must
    // exist), as ".{name}.tmp-XXXXXX"; that file's abandoned copies there
    // are removed first. Errors carry `context`, by default "writing
    // {target}".
    Sibling(OwnFile, const stdfs::path& target, std::string context = {});
    ~Sibling();
    Sibling(const Sibling&) = delete;
    Sibling& operator=(const Sibling&) = delete;

    // The open descriptor of the new file (read and write for an own
    // file); write into it. It stays open after `commit`, on the file now
    // at the target: read what was checked through it, not the name.
    int fd() const { return file_.get(); }
    // The new file's name, through the open folder where /proc shows it,
    // for messages and for programs that must be given a name.
    const stdfs::path& path() const { return path_; }
    // The mode of the regular file now at the target, none when there is none.
    std::optional<mode_t> existing_mode() const;
    // Gives the file `mode` (a file system without modes is no failure) and
    // renames it over the target (with Over::nothing only onto a free name:
    // EEXIST where anything stands there). Throws Error when the target does
    // not then hold the very file written through `fd` (another took the
    // temporary name before the rename).
    void commit(mode_t mode, Over over = Over::anything);

private:
    void open_in_folder(const stdfs::path& shown_folder, bool program_name);

    std::string context_;
    std::string name_;
    std::string temp_;
    stdfs::path path_;
    Fd folder_;
    Fd file_;
    RemovedOnSignal on_signal_;
};

// Replaces `path` atomically: a temporary sibling is written, fsynced and
// renamed over it, and the folder is flushed. A symlink at `path` is followed, so its target is replaced
// (only the user's own or the system's: one another user made is refused).
// The existing file's mode is kept; a new file gets `new_mode`. The bits of
// `cleared` are taken away from either (a file that now holds a secret loses
// its group and other bits). Parent folders must exist. Throws Error with
// context "writing {path}".
void atomic_write(const stdfs::path& path, std::string_view bytes, mode_t new_mode = 0644, mode_t cleared = 0);
// The same with the bytes made as they are written: `pieces` hands each to
// the function it is given, in order, so that a large file is never held
// whole.
using Pieces = std::function<void(const std::function<void(std::string_view)>& piece)>;
void atomic_write(const stdfs::path& path, const Pieces& pieces, mode_t new_mode = 0644, mode_t cleared = 0);

// Replaces the folder entry `path` itself: a temporary sibling (mkstemp) is
// written, given `mode` and renamed over it. Whatever stood there (a file, a
// symbolic link) is replaced, never written through, so a link to a file
// elsewhere leaves that file untouched. Without `mode` an existing regular
// file keeps its mode and a new one gets 0666 less the umask. Parent folders
// must exist. The file now at `path` (to remove it later through
// `remove_proved`, whatever another may have put at its name since).
// Throws Error (OS text, context "writing {path}").
FileId replace_entry(const stdfs::path& path, std::string_view bytes, std::optional<mode_t> mode = std::nullopt);
// Puts a new file holding `bytes` at `path`, where nothing stands, at the
// cost of one journal commit where replace_entry and its folder's flush
// take two: a temporary sibling is written, given `mode`, renamed to `path`
// and only then flushed, the file before its folder (the journaled file
// systems commit the rename with the file's flush, and the folder's then
// finds nothing left to commit). A power cut before it returns may leave
// `path` holding the file without all its bytes: only for a file whose
// reader takes that for one never made. Throws Error (OS text, context
// "writing {path}").
FileId place_entry(const stdfs::path& path, std::string_view bytes, mode_t mode);

}  // namespace vorl_duvu::core::fs
