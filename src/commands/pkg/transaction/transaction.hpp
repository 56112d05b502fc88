#pragma once
// A change to the installed packages as one transaction: the record of
// intent is written before a module folder changes, both state files are
// written once the folders hold the new state, and only then are the old
// copies deleted and the record removed. A run that fails before its state
// is written puts everything back itself; a run that dies leaves the record
// for the next verb's recovery.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/durable.hpp"
#include "core/intent.hpp"
#include "core/json.hpp"
#include "core/package_state.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::transaction {

namespace stdfs = std::filesystem;

class Transaction {
public:
    // `err` takes the warnings of an undo when the run fails before finish().
    Transaction(std::string op, std::ostream& err);
    // An operation that neither saved nor finished (an error on its way)
    // is undone; what cannot be undone stays recorded for the next run.
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Records, synced, what the next change will do, before it starts. The
    // first call also keeps the state files as they are. Throws Error.
    void intend(core::state::IntentEntry entry);
    // A fresh "{last}.{kind}-{pid}" beside the module folder that nothing
    // occupies (a leftover of someone else is never reused or removed).
    static stdfs::path fresh_sibling(const stdfs::path& module_dir, std::string_view kind);
    // Sets the last entry's `from` aside with one move. Throws Error.
    void set_aside(const core::state::IntentEntry::Aside& aside);
    // Undoes the last recorded change (the package failed) and drops it from
    // the record. Throws Error when something could not be put back; the
    // record then keeps it, and no later finish deletes its old copy.
    void undo_last();

    // Writes .installed.json, then .lock.json when `lock` holds a document,
    // after the record names both files as they were kept. When a write fails
    // everything is undone before the error is thrown.
    void save(const core::state::InstalledState& installed, const core::state::LockState& lock = {});
    // The change is complete without a state write (no records to change).
    // Throws Error when its mark cannot be written (everything is undone).
    void keep();
    // Deletes the copies set aside and removes the record. A deletion that
    // fails is a warning: the change itself is complete. After an undo that
    // failed nothing is deleted and the answer warns that the record stays
    // for the next run's recovery.
    hints::Hints finish();
    // Whether an undo failed: the disk no longer matches what this run
    // believes, and only the record describes it.
    bool broken() const { return broken_; }
    // What this operation wrote, made, moved or removed: every writer under
    // it records there, and `save` makes it durable before the first state
    // file names it.
    core::durable::Set& written() { return written_; }

private:
    // Writes the synced mark that the operation committed. Throws Error.
    void commit();
    void keep_state_before();
    void drop_unrecorded_state() noexcept;
    void undo_all() noexcept;
    core::state::Intent intent_;
    core::durable::Set written_;
    bool kept_ = false;  // the state files of before are kept
    bool recorded_ = false;
    bool saved_ = false;
    bool broken_ = false;  // an undo failed: the record must stay
    // Warnings of an undo the run made of itself (work folders that stayed),
    // given with finish() or, when it is never called, noted on the way out.
    hints::Hints undo_hints_;
    std::ostream& err_;
};

// The tests kill the process at a named step (ZUVU_TEST_CRASH_AT) to show
// what the next run makes of the state it leaves. It only ever kills this
// process, at a point a power cut could too; unset, nothing happens.
void crash_point(std::string_view step);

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
    // Deletes the work folders and old copies, then the kept state files and
    // the record. What could not be deleted stays recorded as finished
    // entries, each a CLEANUP_FAILED warning; a later verb deletes it.
    hints::Hints roll_forward() const;
    // Undoes every unfinished change, newest first, puts the state files
    // back and closes the record: it keeps only finished entries and the work
    // folders that could not be removed (CLEANUP_FAILED each). Throws Error
    // when a folder cannot be put back; the record then stays whole.
    hints::Hints roll_back() const;

    // Undoes one change on disk: what it put in place goes, what it set aside
    // comes back, its work folders go. Returns the work folders that stayed.
    // Throws Error when a folder cannot be put back.
    static std::vector<stdfs::path> undo(const core::state::IntentEntry& entry);
    // What stays of an undone change whose work folders could not all be
    // removed: an entry naming only them, finished, never undone again.
    static std::optional<core::state::IntentEntry> left_by_undo(const core::state::IntentEntry& entry,
                                                                std::vector<stdfs::path> stayed);

private:
    core::state::Intent intent_;
};

}  // namespace vorl_duvu::commands::pkg::transaction
