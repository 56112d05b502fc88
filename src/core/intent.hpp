#pragma once
// The record of intent of a package operation: before an operation changes a
// module folder or a delivered file it writes, synced, which folders it will
// create, which it will set aside, which files it will write or remove and
// what the state files said before it; it removes the
// record once both state files name the new state and the old copies are
// gone. The state files before the operation are kept beside them under
// their own names (a synced copy of the user's own), never as text inside
// the record: the record stays small on a full disk and the kept bytes are
// exact, whatever they hold. The record and every kept copy are acted on
// only when this user's process can have made them (not_own_copy). A run that dies in between
// leaves the record, and the record alone tells the next run what to undo
// or to finish. It covers the module folders, the state files, and what a
// package writes or removes outside the prefix: placed files in the
// workspace; managed files, skill folders, the agent's settings and the
// region ledger in the home. Also the sweep of temporary copies of the state
// files.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/state.hpp"

namespace vorl_duvu::core::state {

namespace stdfs = std::filesystem;

// One package's change within an operation.
struct IntentEntry {
    std::string package;                // the name the state files know it by
    std::optional<std::string> before;  // version recorded before; none when not installed
    std::optional<std::string> after;   // version recorded after; none when removed
    // Temporary folders the change creates; they go whether it is undone or
    // finished.
    std::vector<stdfs::path> work;
    // Entries the change puts in place (the module folder, or its link);
    // undoing removes them, unless the original still stands there.
    std::vector<stdfs::path> places;
    // What stood at `from` is renamed to `to` (one rename) before anything
    // is put in its place; undoing renames it back, finishing deletes `to`.
    struct Aside {
        stdfs::path from;
        stdfs::path to;
    };
    std::vector<Aside> set_aside;
    // The change is complete and both state files name it; only its old
    // copies are left to delete. Never undone; a later operation carries it
    // in its own record until the copies are gone.
    bool finished = false;
    // A file the change writes or removes outside the prefix (a placed
    // file in the workspace; in the home a managed file, the agent's
    // settings or the region ledger), or a folder it delivers there whole (a
    // skill's, its mirror, its quarantined copy), named before it changes.
    // Undoing gives back only what still holds what the change left there:
    // the old bytes from the kept copy, or nothing where nothing stood; what
    // someone changed since stays as it is. A folder set aside whose place
    // is empty also comes back (the change died before the new one moved in).
    struct File {
        enum class Base { workspace, home };
        Base base = Base::workspace;
        std::string path;                   // relative to the base: no "..", no leading "/"
        std::optional<std::string> before;  // SHA-1 of what stood there; none when nothing did
        std::optional<std::string> after;   // SHA-1 of what the change leaves; none when it removes it
        // The old bytes beside it (".{name}.before-{pid}", or
        // ".{name}.before-{pid}-{n}" for a later change of the same file in
        // the run) until the change ends; none when nothing stood there.
        std::optional<std::string> kept;
        // A whole folder, its SHA-256 (SHA-1 in a record of an earlier
        // version: the length tells) taken over its tree (folder_tree), set
        // aside by one rename to its kept name. One larger than the tree the
        // change delivers is set aside by its name alone, its digest not
        // taken.
        bool folder = false;
        // Of a folder the change delivers: the SHA-256 of each regular file
        // below it, by its path there. A power cut can leave the folder's
        // names on disk and its files' bytes not (empty, or NUL bytes); an
        // undo takes such a file for the one recorded, so that the folder
        // is still known as the change's own. Empty in a record of an
        // earlier version, where only the whole tree's digest knows it.
        std::map<std::string, std::string> after_files = {};
        // How many of the folders it lies in, innermost first, did not
        // stand before the change (it made them to hold the file): an undo
        // removes those while they are empty, never a folder that stood.
        unsigned new_folders = 0;
        // The sizes of `before` and `after`: a file whose size differs is
        // judged unread, and one that matches read no further; of a folder,
        // the bytes of all the files of its tree together, which an undo
        // reads no further. None in a record of an earlier version. Something stood
        // where `kept` names a copy: a file in the way larger than anything
        // the change knows is kept by its size alone, its digest not taken.
        std::optional<std::uint64_t> before_bytes = std::nullopt;
        std::optional<std::uint64_t> after_bytes = std::nullopt;
    };
    // Once the change is committed, only the files that kept a copy: all
    // that finishing it deletes.
    std::vector<File> files = {};
    // The folder its module's folder lies in (the owner's) did not stand
    // when the change was recorded: the change makes it only after the
    // record says so, and an undo removes it again while it is empty.
    bool owner_made = false;
    // Folders below the home the change makes before it names what goes
    // into them (the skills folder a skill is staged in), each named before
    // it is made, with how many of the folders on its path, innermost first,
    // did not stand: an undo removes those while they are empty, never a
    // folder that stood. Only a folder a delivery's row keeps its folders
    // in, or one on its way there.
    struct NewFolder {
        File::Base base = File::Base::home;
        std::string path;
        unsigned missing = 0;
    };
    std::vector<NewFolder> folders_made = {};
    // The folders and links the change made or moved (a work folder, the
    // module folder it became, what it set aside, the link pkg link made),
    // as the file system knows them: a name someone exchanged since is
    // never removed or moved back as one of them. Each is on disk before
    // the step that relies on it (a record of an earlier version has none,
    // and its folders are ended by name).
    // A device number is given at each mount (a loop device, device-mapper,
    // disks found in another order), so each also keeps the keyed proof of
    // what was made (fs::folder_proof: its inode number and birth time under
    // the user's secret), taken through the descriptor that saw it: with its
    // inode number it knows the thing again once its file system comes back
    // under another device number. None where none can be given (FAT, no
    // configuration folder) and in a record of an earlier version.
    // Where the file system keeps it, each also keeps its birth time
    // ("born": seconds and nanoseconds), which no one can set: with its
    // inode number it knows the thing again on any device without the
    // user's secret, which a fresh home or a wiped configuration takes
    // away. A proof made under a secret not at hand when the record is read
    // (its mark is not this user's key's: the key was lost since, or the
    // record is not the program's) proves nothing either way
    // (`proof_lost`, kept once the record is written again under another
    // key).
    // Where the file system's inode numbers do not stay (a user-space
    // driver numbers files afresh at each mount, each look or each name), a
    // folder also holds a mark of the run's own (kMadeMark, mark_made): the
    // random token written there, which the record keeps ("token"). The
    // user's own folder, not writable by others, holding the user's own
    // mark with that token is the one made, whatever its numbers now.
    struct Made {
        stdfs::path path;
        fs::FileId id;
        std::optional<std::string> proof = std::nullopt;
        std::optional<std::string> born = std::nullopt;
        bool proof_lost = false;
        std::optional<std::string> token = std::nullopt;
    };
    std::vector<Made> made = {};
    // The identity this run knows for `path`, none when it knows none.
    std::optional<fs::FileId> made_at(const stdfs::path& path) const {
        for (const auto& m : made)
            if (m.path == path) return m.id;
        return std::nullopt;
    }
    // The identity, as the file system gives it now, of what stands at `at`
    // (never followed) when it is the very thing the record knows for
    // `path` (made_at): the same device and inode number, with the keyed
    // proof recorded where there is one and the secret it was made with is
    // at hand; or the same inode number on the device of the folder holding
    // it with the birth time recorded where one was and is kept, else its
    // keyed proof where that secret is at hand (without one, a record of an
    // earlier version: this user's). None when nothing stands there, it is
    // something else, or no identity is known for `path`.
    std::optional<fs::FileId> made_there(const stdfs::path& path, const stdfs::path& at) const;
    // Whether what stands at `at` has the inode number recorded for `path`
    // on the device of the folder holding it and still is not known as what
    // was made only because the secret its proof was made with is lost:
    // nothing but that secret could tell it from another's.
    bool unknown_without_secret(const stdfs::path& path, const stdfs::path& at) const;
    // Takes the mark the run wrote for `path` out of the folder at `at`
    // (never followed) once that folder is the module again or for good,
    // when it holds that very mark. Never throws.
    void drop_mark(const stdfs::path& path, const stdfs::path& at) const noexcept;
    // Where nothing stands at `path`: the folder made or set aside under
    // that name, known by its mark, that a removal cut short left in its
    // private folder beside it comes back to its name (to be removed as
    // the record says; a cut run's removal name is told by numbers the
    // file system may have given afresh since). The folder is judged
    // through the descriptor of that private folder, never by a name
    // looked up from above; of the folder beside `path` only the few
    // private folders of removals are kept from its listing. Whether it
    // came back, none was found, or one was found and stayed where it is
    // (its rename back refused), or more private folders stand there than
    // are looked into: then something of the change's may stay.
    // Never throws.
    enum class BroughtBack { none, back, stayed };
    BroughtBack bring_back_removed(const stdfs::path& path) const noexcept;
};

// The file a run writes into a folder it makes or sets aside where the
// file system's inode numbers do not stay: a name no release gives a file
// at its module's top (a module's tree is summed without it there).
inline constexpr std::string_view kMadeMark = ".zuvu-zuzi-made";
// Writes a fresh mark into the open folder `folder` (flushed), replacing
// one a cut run left there, where the folder is the user's own and its
// file system's inode numbers do not stay: the token it holds. None
// elsewhere, or where it cannot be written (the numbers then decide as
// everywhere).
std::optional<std::string> mark_made(int folder);

// The name a FUSE driver gives a file removed while still open, until its
// last descriptor closes.
inline constexpr std::string_view kFuseHidden = ".fuse_hidden";
// Whether the entry `name` of the open folder `folder`, on a file system
// where marks are written, is a regular file holding a run's mark under the
// name a FUSE driver hides a removed one with: the driver learns of a
// descriptor's close only after it returns, and one taking that close
// beside the mark's removal can keep it so for good. Like a mark under its
// own name, it is no file of a release.
bool hidden_mark(int folder, std::string_view name);

// Takes the run's mark out of the folder `name` of the open folder `parent`
// (never followed) when it is all that folder holds: the user's own
// folder, not writable by others, whose one entry is the user's own mark
// (a run cut between writing the mark and the record that keeps its token
// leaves it so). No one else can make such a folder or mark, and what
// another could rename in holds nothing but a mark: the rmdir that
// follows takes nothing of anyone's. Whether the mark went. Never throws.
bool empty_but_for_mark(int parent, const std::string& name) noexcept;

// What a record keeps of the thing open as `fd` at `path`, whose status
// (taken through `fd`) is `st`: its identity and keyed proof.
IntentEntry::Made made_record(const stdfs::path& path, int fd, const struct stat& st);
// The same of what stands at `path` now (never followed); none when
// nothing does. With `mark`, a folder there gets the run's mark too
// (mark_made), through the same descriptor.
std::optional<IntentEntry::Made> made_record(const stdfs::path& path, bool mark = false);

struct Intent {
    std::string op;  // the verb: "install", "uninstall", "link", ...
    long pid = 0;
    // The kept state files of before the operation
    // (prefix/..installed.json.before-{pid}, prefix/..lock.json.before-{pid});
    // none when the state file did not exist.
    std::optional<stdfs::path> installed_before;
    std::optional<stdfs::path> lock_before;
    // Whether an undo puts .lock.json back too: every record this version
    // writes says so (both state files are kept); a record of an earlier
    // version says whether its operation wrote it.
    bool writes_lock = false;
    // The commit mark ("committed"): set, synced, once both state files name
    // the new state; from then on the operation is finished, never undone.
    // A record of the previous version of the program has none.
    enum class Mark { none, open, committed };
    Mark mark = Mark::open;
    std::vector<IntentEntry> entries;
};

// prefix/.operation.record: two slots (core/record_slots), made once for
// the prefix and then written in place.
stdfs::path intent_path();
// prefix/.operation.json: the record of an earlier version, one JSON file
// replaced whole at each step. Read and finished as this version's; the
// next record written or ended removes it.
stdfs::path earlier_intent_path();

// Reads and writes the record of one run. It remembers what it last read
// from or wrote into the record file (the next record goes into the other
// slot without reading the file again; known only for the very file, its
// identity and size: under the install lock no other run writes it
// meanwhile), and whether an earlier version's record stood when it was
// read (the next record written or ended replaces it). One for each run
// that writes: the transaction's, and recovery's.
class RecordWriter {
public:
    // Writes the record durably, each path relative to the prefix it lies
    // in: the same prefix reached by another spelling (a link, a relative
    // VORLPKG_PREFIX, a moved parent folder) resolves them where they are.
    // Into the older slot of the record file, then one fdatasync; the first
    // record of a prefix, or one larger than a slot, makes the file anew
    // (written, flushed, renamed in, its folder flushed). Throws Error.
    void save(const Intent& intent);
    // The record, absent when there is none (or the record file says no
    // operation is under way), its paths resolved in the current prefix. An
    // absolute path (a record of the previous version) is taken when it
    // lies under the current spelling of the prefix. Throws Error when a
    // file is there but cannot be read, is not the user's own, holds no
    // whole record, is not a record this program wrote, names a path
    // outside the prefix, or below the home a file or folder the program
    // does not deliver there, or when both this version's and an earlier
    // version's record name an operation: nothing may then be decided from
    // it.
    std::optional<Intent> load();
    // Ends the record (synced): the record file's next slot says that no
    // operation is under way; the file stays. Throws Error.
    void remove();

    // What it knows of the record file.
    struct Known {
        fs::FileId id;
        off_t size = 0;
        int latest = 0;
        std::uint64_t sequence = 0;
    };
    struct Memory {
        std::optional<Known> known;
        // Whether load found a record of an earlier version standing.
        bool earlier_stands = false;
        // The digest of the earlier version's record read, which the first
        // record written over that one names ("supersedes"): until the
        // earlier file is gone, that says which of the two came last.
        std::optional<std::string> earlier_digest;
    };

private:
    Memory memory_;
};
// Makes the record as read durable: its file's data and the folder's
// entries (a write whose flush failed, or was cut by a kill, is read back
// from memory all the same). Throws Error.
void flush_intent();
// not_own_copy (core/state) judges what a record names as the program's own.
// Throws Error (the record is unusable, naming `shown` and why) when
// not_own_copy finds a reason.
void require_own_copy(const struct stat& st, const stdfs::path& shown, bool folder = false,
                      const struct stat* kept_of = nullptr);
// Throws Error (the record is unusable) unless the folder holding `path`, a
// path the record names, resolves inside the prefix without a link on the
// way. Called before anything named by a record is removed or moved.
void require_real_parent(const stdfs::path& path);

// The bytes of a state file, absent when it does not exist. Throws Error
// when it exists but cannot be read.
std::optional<std::string> read_state_bytes(const stdfs::path& path);

// Keeps the state file `path` as it is now under ".{name}.before-{pid}" and
// returns that name; none when the file does not exist. A synced copy with
// the program's mode, never a second name of the state file: the state file
// may be another's, writable by others, or set aside as unreadable (a second
// name) before the run writes it, and an undo trusts only a kept file of the
// user's own with one name. Throws Error.
std::optional<stdfs::path> keep_state_file(const stdfs::path& path);
// The bytes of a kept file: absent when it is gone; a kept file that is not
// a regular file is never read (Error).
std::optional<std::string> read_kept_bytes(const stdfs::path& kept);
// Refuses (Error naming it) a kept file that could not serve as the state
// file it would replace: not a regular file, over the bound, or unreadable.
// A kept file already gone passes.
void check_kept_file(const stdfs::path& kept);
// check_kept_file for each kept file an undo of the record would put back.
void check_kept_state(const Intent& intent);
// Puts a state file back as it was kept (checked first), by one rename of the
// kept file over it (through it when it is a link), or removes the state
// file when nothing was kept (it did not exist). A state file that still
// holds what was kept is left as it stands, and only the kept file goes. A
// kept file already gone was put back before. Throws Error.
void restore_state_file(const stdfs::path& path, const std::optional<stdfs::path>& kept);
// Removes the kept files a record names. Throws Error.
void remove_kept_state(const Intent& intent);

// The kept name of a delivered file's old bytes: ".{name}.before-{pid}",
// or with "-{n}" after it for the n-th (from 2) change of that file.
std::string kept_name_of(std::string_view file_name, int n = 1);

// Removes the temporary copies that an interrupted atomic write of a state
// file leaves: exactly the names this program makes (".{file}.tmp-XXXXXX"
// of .installed.json, .lock.json, the record of intent, and in .cache the
// key pins and downloaded tarballs, and a kept state file's own,
// ".{kept}.tmp-XXXXXX", whatever the record says), and the kept state
// files (".{file}.before-{digits}") no record names. Returns the names
// removed.
std::vector<std::string> remove_temporary_copies();

// Removes, in `dir`, the temporary copies an interrupted atomic write of
// `file` left (".{file}.tmp-XXXXXX", regular files only). For a folder
// outside the prefix that a locked verb writes (the project's package.json).
// Returns the names removed.
std::vector<std::string> remove_temporary_copies_of(const stdfs::path& dir, const std::string& file);

namespace detail {
// Whether `name` is exactly ".{file}.tmp-" and six letters or digits.
bool is_temporary_copy_of(std::string_view name, std::string_view file);
// Whether `name` is exactly ".{file}.before-" and digits, or digits, "-"
// and digits.
bool is_kept_copy_of(std::string_view name, std::string_view file);
}  // namespace detail

}  // namespace vorl_duvu::core::state
