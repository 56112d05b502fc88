#pragma once
// A change to the installed packages as one transaction: the record of
// intent is written before a module folder changes, both state files are
// written once the folders hold the new state, then the commit mark, and
// only then are the old copies deleted and the record removed. A run that
// fails before it writes the mark puts everything back itself; once the mark
// may be on disk (its write failed part-way, or the run died) only the next
// verb's recovery ends the change, as the record on disk says.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/beneath.hpp"
#include "core/durable.hpp"
#include "core/error.hpp"
#include "core/intent.hpp"
#include "core/json.hpp"
#include "core/package_state.hpp"
#include "core/permissions.hpp"
#include "core/test_hooks.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::transaction {

namespace stdfs = std::filesystem;

// A file a change writes or removes outside the prefix, as its record names it.
using DeliveredFile = core::state::IntentEntry::File;

// The folder a delivered file's path is below: the workspace or the home.
stdfs::path base_folder(DeliveredFile::Base base);
// That folder, opened into `root`; false when it cannot be opened (gone, and
// with it all a change left there, or out of reach now).
bool open_base(DeliveredFile::Base base, std::optional<core::fs::Root>& root);
// Before a delivered file is replaced: what stands at it is kept under its
// kept name beside it (a hard link, as every writer replaces a file by a
// rename; a copy where the file system refuses links), and the folder (and
// a copy's data) recorded in `record`. The caller flushes `record` once for
// all the files of a step (Transaction::flush_kept), before the first of
// them is replaced, so an undo can give the old bytes back after a power
// cut. Nothing to do without a kept name. False when the file's folder cannot be reached below the root
// without a link (nothing can be written there either). Throws Error when
// the copy cannot be made.
bool keep_old_bytes(const core::fs::Root& root, const DeliveredFile& file, core::durable::Set& record);
// A removal of a delivered file: the file is moved to its kept name, only
// while it still holds `file.before`, and the folder recorded in `record`
// (on disk, with the rest of the change, before a state file names it). 0
// when it was moved, ECANCELED when it is gone or holds something else (it
// stays as it is), else the errno of the move. A file of more than `limit`
// bytes holds something else, judged without reading it to its end.
int set_file_aside(const core::fs::Root& root, const DeliveredFile& file, core::durable::Set& record,
                   std::optional<std::uint64_t> limit = std::nullopt);

// The SHA-256 the record names a folder by (`digest`): over its tree, each
// entry's path below it, its kind and its content (a file's bytes, a link's
// target), never following a link; and each regular file's SHA-256 below
// the folder by its path there: what the record names a folder it delivers
// by (a name that is not UTF-8 left out). A record of an earlier version
// named them by SHA-1, which an undo still reads (the digests' length tells).
// None when no folder stands at `path` (a link to one included). Besides,
// for comparisons, every file's size and SHA-256 as read, and the folders
// below it. Each file is read no further
// than it held when opened (one growing meanwhile gives none). `within`:
// the bytes of all its files together are read no further than that, and a
// tree of more gives none, errno EFBIG, before its first file past it is
// read.
struct FolderTree {
    std::string digest;
    std::map<std::string, std::string> files;
    struct Read {
        std::uint64_t size;
        std::string digest;
    };
    std::map<std::string, Read> read;
    std::set<std::string> folders;
    // The bytes of all its files together.
    std::uint64_t bytes() const;
};
std::optional<FolderTree> folder_tree(const stdfs::path& path, std::optional<std::uint64_t> within = std::nullopt);
// Whether a link at the folder's own name is followed (a user's folder
// linked elsewhere as a whole) or is no folder; below it none ever is.
enum class Top { as_is, followed };
// Whether the folder at `path` holds the tree `known` (its digest), each
// file read no further than the bytes it held there.
bool folder_holds(const stdfs::path& path, const FolderTree& known, Top top = Top::as_is);
// Whether everything the folder at `path` holds is in the tree `known`:
// each folder a folder there, each file one there with the same bytes
// (read no further than those); a link or anything else is not.
bool folder_within(const stdfs::path& path, const FolderTree& known, Top top = Top::as_is);

class Transaction {
public:
    // `err` takes the warnings of an undo when the run fails before finish().
    Transaction(std::string op, std::ostream& err);
    // An operation that neither saved nor finished (an error on its way)
    // is undone; what cannot be undone stays recorded for the next run.
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Records, synced, what the next change will do, before it starts, and
    // then makes the folder its places lie in where none stands (the record
    // says it made it). The first call also keeps the state files as they
    // are. Throws Error.
    void intend(core::state::IntentEntry entry);
    // Names a change that moves no module folder (a heal: an entry whose
    // version does not change; a convergence of the agent's settings: an
    // entry of no package) without writing it yet: the record gets it with
    // the first file or folder named under it (intend_files, replace_folder,
    // rewrite_file), so a run that writes nothing writes no record, and one
    // that does has it recorded first.
    void intend_deliveries(core::state::IntentEntry entry);
    // Records, synced, the files the last recorded change will write or
    // remove outside the prefix, before the first of them changes, and
    // returns them as recorded: a file this run already changed keeps its
    // first kept copy, and the later change gets a kept name of its own
    // (".{name}.before-{pid}-{n}"), so an undo, newest first, walks the file
    // back through each change to what stood before the run. The first
    // call for a change that unpacked a module folder flushes what the run
    // wrote so far before the record (that folder's manifest vouches for
    // the names). Throws Error (the flush's too).
    [[nodiscard]] std::vector<DeliveredFile> intend_files(std::vector<DeliveredFile> files);
    // Before a folder below the home that the program delivers whole (a
    // skill's, its mirror, a quarantined copy) is replaced or removed, while
    // a change is recorded: names it under that change with the digest of
    // what stands there and `after` (none: the change removes it), then
    // renames what stands there to its kept name beside it and flushes the
    // folder (with all the run wrote so far, in one flush). Nothing is
    // recorded, and the caller goes on as without a change, while none is
    // recorded. What stands there and cannot be set aside (something other
    // than a folder, a folder whose tree cannot be read, one that cannot be
    // renamed) stays in place, and `stayed` says why. Throws Error when the
    // record or the flush fails.
    struct FolderAside {
        bool recorded = false;
        std::optional<stdfs::path> kept;  // where the old folder now lies
        // What stood could not be set aside (an errno: ENOTDIR where
        // something other than a folder stands, the read's where its tree
        // cannot be read, both then not recorded; the rename's where it was
        // refused): it stands where it was, and no copy of it is kept for an
        // undo to give back, so nothing of it may be removed or replaced.
        int stayed = 0;
        // What stayed is a folder whose tree could not be read (`stayed`
        // then holds the read's errno, or EIO where it gave none, as for a
        // tree deeper than any the program reads).
        bool unread = false;
        // Recorded, and its name left free: nothing stood there, or what
        // stood was set aside. Anything standing there now was put there
        // meanwhile by someone else, and no undo would give it back: what
        // takes the name takes only a free one, and nothing there is removed.
        bool free = false;
        // Asked to take only a free name, and something stood there: it is
        // left as it is, and nothing is recorded.
        bool taken = false;
    };
    FolderAside replace_folder(const stdfs::path& folder, std::optional<FolderTree> after);
    // `replace_folder` for several folders at once: one record names them
    // all, each is set aside, and one flush makes that durable before the
    // first of them is replaced. What each gives, in their order.
    // With `only_free`, a folder goes only where nothing stands (a
    // quarantined copy, which nothing replaces): what stands is left, and
    // said `taken`.
    using FolderAfter = std::pair<stdfs::path, std::optional<FolderTree>>;
    std::vector<FolderAside> replace_folders(std::vector<FolderAfter> folders, bool only_free = false);
    // Called before the run makes `folder` (and any missing above it) to
    // stage what replace_folders will then name in it: the folders missing
    // now are the change's own, named in the record (written, the change
    // with it) before the first is made, and an undo removes them while
    // they are empty. Throws Error when the record cannot be written.
    void will_make_folder(const stdfs::path& folder);
    // A file below the home that the program rewrites whole (the agent's
    // settings, the region ledger), replaced by `bytes` while a change is
    // recorded: names it under that change with the digest of what stands
    // there and of `bytes`, keeps its old bytes beside it, and writes it as
    // the change's own files are written, flushed with them. Returns false,
    // writing nothing, while no change is recorded, where something other
    // than a regular file stands (a link is written through and stays) or
    // where its folder cannot be opened beneath the home (a link on the
    // way): the plain write is the caller's. Throws Error when the record,
    // the kept copy or the write fails; the file is unchanged then. A
    // record that failed, or a kept copy or write made but not flushed, also
    // makes save and keep throw it (the writers of these files only warn),
    // so a disk that fails a flush fails the change and its undo gives the
    // old bytes back.
    bool rewrite_file(const stdfs::path& path, std::string_view bytes);
    // Once the old bytes of a step's `files` are kept (keep_old_bytes), and
    // before the first of them is replaced: what the run wrote so far made
    // durable, when any of them kept a copy. Only a kept copy must be on
    // disk before its file changes (the record already is, and the rest is
    // flushed before a state file names it), so a step of new files waits
    // for nothing. A flush that fails throws Error, and fails save and keep
    // too.
    void flush_kept(const std::vector<DeliveredFile>& files);
    // A fresh "{last}.{kind}-{pid}" beside the module folder that nothing
    // occupies (a leftover of someone else is never reused or removed).
    static stdfs::path fresh_sibling(const stdfs::path& module_dir, std::string_view kind);
    // Sets the last entry's `from` aside with one move. The copy is known by
    // the identity `intend` recorded of `from` (a folder or a link alike);
    // something else standing there now is not moved (Error). Throws Error.
    void set_aside(const core::state::IntentEntry::Aside& aside);
    // The link just made at `place` to `target` for the last recorded
    // change: known by its identity from here on, written into the record
    // at once, when it is a link of this user's to `target`; else Error
    // (another exchanged it), and nothing at that name is the change's.
    void made_link(const stdfs::path& place, const stdfs::path& target);
    // Makes the folder `work` (0700, in its folder, which must stand) for the
    // last recorded change, which is to become `place`: it must be the
    // fresh, empty folder of this user's just made (else Error), and
    // its identity is kept, written into the record at once (before anything
    // fills it), so that whatever another puts at either name is never
    // removed, put back or recorded as it, by this run or by the next verb's
    // recovery. The folder, open: fill it through this descriptor, never by
    // its name.
    core::fs::Fd made_folder(const stdfs::path& work, const stdfs::path& place);
    // The folder made_folder made, once filled and moved into its place,
    // given through its descriptor the mode a folder made under the umask
    // gets, without write for the group or others, as tar gave what it
    // holds (it is private, 0700, until then). Throws Error.
    static void finish_folder(int folder, const stdfs::path& shown);
    // Throws Error unless `place` holds the very folder made_folder saw
    // made (a folder moved into the module's place is checked before it is
    // recorded).
    void require_moved_in(const stdfs::path& place);
    // Undoes the last recorded change (the package failed), flushes the
    // folders it changed and drops it from the record. Throws Error when
    // something could not be put back or flushed; the record then keeps it,
    // and the run can no longer save or commit (see broken()).
    void undo_last();

    // Writes .installed.json, then .lock.json when `lock` holds a document,
    // after the record names both files as they were kept, then the commit
    // mark. When a state write fails everything is undone before the error
    // is thrown; when the mark's write fails the record stays as it is on
    // disk, undone by nothing here, and the error says the next pkg verb
    // ends the change. After an undo that failed (broken()) nothing is
    // written and the error says the record keeps the change.
    void save(const core::state::InstalledState& installed, const core::state::LockState& lock = {});
    // The change is complete without a state write (no records to change):
    // makes what it wrote durable, then writes its mark. Throws Error as
    // save() does.
    void keep();
    // Deletes the copies set aside and removes the record. A deletion that
    // fails is a warning: the change itself is complete. After an undo that
    // failed nothing is deleted and the answer warns that the record stays
    // for the next run's recovery.
    hints::Hints finish();
    // Where the run stands. Each step moves it on; only a record on disk
    // without its mark (recorded) is undone by the run itself.
    enum class Stage {
        open,       // nothing kept or recorded yet
        named,      // a change is named (intend_deliveries) and nothing is
                    // recorded yet: its first file records it
        kept,       // the state files of before are kept; no record names them
        recorded,   // the record is on disk, its mark is not: a failure is undone here
        in_doubt,   // the mark's write failed and the mark may be on disk: the
                    // record stays for the next verb, which alone can tell
        committed,  // the mark is on disk: finish() deletes what was set aside
        undone,     // the run put everything back itself; no record is left
        broken,     // an undo failed: the record alone describes the disk
        closed,     // nothing to end: never recorded
        finished,   // a committed change ended (its copies deleted, its record
                    // gone): nothing more may be done through this run
    };
    // The entry points that change the run, each refused at the stages it
    // does not accept (see accepts).
    enum class Call { intend, intend_files, set_aside, undo_last, save, keep, finish, replace_folder, rewrite_file };
    // Whether `call` may be made at `stage`: a change is recorded only
    // before the mark (open, recorded, or a run closed without one), files,
    // moves and undos only while one is recorded, a delivered folder or file
    // replaced (recorded while a change is, else left to its caller) wherever
    // the disk is known, once the mark is in doubt or an undo failed nothing
    // but finish, and once a committed change is finished nothing at all.
    static bool accepts(Stage stage, Call call);

    // Whether an undo failed: the disk no longer matches what this run
    // believes, and only the record describes it.
    bool broken() const { return stage_ == Stage::broken; }
    Stage stage() const { return stage_; }
    // What this operation wrote, made, moved or removed: every writer under
    // it records there, and `save` makes it durable before the first state
    // file names it.
    core::durable::Set& written() { return written_; }

private:
    // Whether a change is recorded (and not finished) for files to be named under.
    bool change_open() const;
    // Throws Error unless accepts(stage_, call). After an undo that failed
    // it says the record keeps the change; a mark in doubt, likewise.
    void require(Call call) const;
    // Writes the synced mark that the operation committed. Throws what its
    // write threw, the run then in doubt.
    void commit();
    void keep_state_before();
    // Writes the record as it stands (record_); on_disk_ says
    // whether the last write succeeded and nothing changed since.
    void write_record();
    // Flushes what the run wrote so far, before a step replaces what it set
    // aside or kept; a failure is kept for save and keep to throw.
    void flush_step();
    void drop_unrecorded_state() noexcept;
    void undo_all() noexcept;
    // An undo failed: from here on only finish, and the run says
    // RECOVERY_PENDING however it ends.
    void broke() noexcept;
    core::state::Intent intent_;
    // Reads and writes the run's record, and remembers the record file
    // between its writes.
    core::state::RecordWriter record_;
    core::durable::Set written_;
    // What leaves the disk unsound for a commit: a rewrite_file whose record
    // or kept copy failed, or a flush of the run's writes on its way (what
    // it held is forgotten by the set, not known to be on disk). Save and
    // keep throw it.
    std::optional<Error> unrecorded_;
    Stage stage_ = Stage::open;
    // The record on disk is intent_ as it stands (a change named after
    // another was recorded is not, until its first file or the save).
    bool on_disk_ = false;
    // The change last named made a module folder (made_folder) that no
    // flush has reached since: the record that first names its files waits
    // for one (see intend_files).
    bool module_unflushed_ = false;
    // Folders below the home missing when will_make_folder was told of
    // them, with how many of them, innermost first, did not stand; for the
    // change last named only.
    std::vector<std::pair<stdfs::path, unsigned>> made_before_recorded_;
    // Warnings of an undo the run made of itself (work folders that stayed),
    // given with finish() or, when it is never called, noted on the way out.
    hints::Hints undo_hints_;
    std::ostream& err_;
};

// The hook a rewrite of the agent's settings or the region ledger takes:
// each rewrite is named under `journal`'s recorded change and written with
// it (Transaction::rewrite_file); while none is recorded, the plain write.
core::permissions::RecordedWrite rewrites_recorded_by(Transaction& journal);

// The tests kill the process at a named step (core/test_hooks.hpp).
using core::crash_point;

// CLEANUP_FAILED warnings for what a change left that could not be deleted.
hints::Hints cleanup_hints(const std::vector<stdfs::path>& stayed);

// A record of intent and the two ways an operation ends: rolled forward
// (its work folders and old copies go, then the record) or back (folders and
// state files as they were, then the record). The run that wrote the record
// and the next run's recovery end it through this one type.
class Journal {
public:
    explicit Journal(core::state::Intent intent) : intent_(std::move(intent)) {}
    const core::state::Intent& intent() const { return intent_; }

    // Whether the operation committed: the record's mark, written once both
    // state files named the new state. A record without one (the previous
    // version's) counts as committed when both state files already name what
    // its changes make and every package that stays has its module folder.
    bool committed() const;
    // Whether the record as read is known to be on disk: the run that just
    // flushed its mark knows; a record found by recovery may have been read
    // from a rename whose folder flush failed.
    enum class RecordFlushed { yes, unknown };
    // Deletes the work folders and old copies, then the kept state files and
    // the record. The record's folder is flushed before the first deletion
    // unless it is known flushed: a record lost to a power cut after an old
    // copy went could no longer be undone. What could not be deleted stays
    // recorded as finished entries, each a CLEANUP_FAILED warning; a later
    // verb deletes it.
    // The record is written through `record`.
    hints::Hints roll_forward(core::state::RecordWriter& record, RecordFlushed flushed = RecordFlushed::unknown) const;
    // Undoes every unfinished change, newest first, puts the state files
    // back, flushes the folders it moved into, and only then closes the
    // record: it keeps only finished entries and the work folders that could
    // not be removed (CLEANUP_FAILED each). Throws Error when a folder cannot
    // be put back or flushed; the record then stays whole.
    hints::Hints roll_back(core::state::RecordWriter& record) const;

    // Undoes one change on disk: what it put in place goes, what it set aside
    // comes back, its work folders go. Returns the work folders that stayed.
    // A copy set aside that another exchanged away is not put back: the
    // module's folder is left empty for the next install to fill from the
    // verified tarball, and `said` gets a warning naming it. Throws Error
    // when a folder cannot be put back.
    static std::vector<stdfs::path> undo(const core::state::IntentEntry& entry, hints::Hints& said);
    // What stays of an undone change whose work folders could not all be
    // removed: an entry naming only them, finished, never undone again.
    static std::optional<core::state::IntentEntry> left_by_undo(const core::state::IntentEntry& entry,
                                                                std::vector<stdfs::path> stayed);

private:
    core::state::Intent intent_;
};

}  // namespace vorl_duvu::commands::pkg::transaction
