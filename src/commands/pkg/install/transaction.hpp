#pragma once
// A change to the installed packages as one transaction: the record of
// intent is written before a module folder changes, both state files are
// written once the folders hold the new state, and only then are the old
// copies deleted and the record removed. A run that fails before its state
// is written puts everything back itself; a run that dies leaves the record
// for the next verb's recovery.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/intent.hpp"
#include "core/json.hpp"
#include "core/package_state.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace stdfs = std::filesystem;

class Transaction {
public:
    explicit Transaction(std::string op);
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
    void keep() { saved_ = true; }
    // Deletes the copies set aside and removes the record. A deletion that
    // fails is a warning: the change itself is complete. After an undo that
    // failed nothing is deleted and the answer warns that the record stays
    // for the next run's recovery.
    hints::Hints finish();
    // Whether an undo failed: the disk no longer matches what this run
    // believes, and only the record describes it.
    bool broken() const { return broken_; }

private:
    void keep_state_before();
    void drop_unrecorded_state() noexcept;
    void undo_all() noexcept;
    core::state::Intent intent_;
    bool kept_ = false;  // the state files of before are kept
    bool recorded_ = false;
    bool saved_ = false;
    bool broken_ = false;  // an undo failed: the record must stay
};

// The tests kill the process at a named step (ZUVU_TEST_CRASH_AT) to show
// what the next run makes of the state it leaves. It only ever kills this
// process, at a point a power cut could too; unset, nothing happens.
void crash_point(std::string_view step);

// Undoes one recorded change on disk: work folders go, what was put in
// place goes, what was set aside comes back. Throws Error when a folder
// cannot be put back.
void undo_entry(const core::state::IntentEntry& entry);
// Deletes what one finished change left: its work folders and old copies.
// Returns the paths that could not be deleted.
std::vector<stdfs::path> finish_entry(const core::state::IntentEntry& entry);

// CLEANUP_FAILED warnings for old copies of a complete change that could not
// be deleted.
hints::Hints cleanup_hints(const std::vector<stdfs::path>& stayed);

// Keeps in the record only what is left to delete of a complete change
// whose old copies could not all be deleted: every entry is marked finished
// and the kept state files go. Throws Error.
void record_deletions_left(core::state::Intent intent);

// Whether both state files already name what the record's changes make, and
// every package that stays has its module folder: the operation then only
// needs finishing.
bool state_names_new(const core::state::Intent& intent);

// Puts the state files back as the record kept them, and removes the kept
// files. Throws Error.
void restore_state(const core::state::Intent& intent);
// Removes the kept state files and then the record: the operation is over.
// Throws Error.
void discard_record(const core::state::Intent& intent);
// After an undo: the record goes, unless it carries finished changes whose
// old copies are still to delete; it then keeps only those. Throws Error.
void close_undone_record(const core::state::Intent& intent);

}  // namespace vorl_duvu::commands::pkg::install
