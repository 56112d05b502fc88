#pragma once
// The one owner of the package state: .installed.json and .lock.json as
// typed documents. Each wraps the parsed JSON value whole, so unknown keys,
// key order and a file that holds no object at all go back to disk exactly
// as they were read; the accessors only interpret. A field that is missing or
// of another type reads as lacking it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vorl_duvu::commands::pkg::transaction {
class Transaction;
}
namespace vorl_duvu::test {
struct StateFileDoor;
}

namespace vorl_duvu::core::state {

// What the state files' writers ask for: only the package transaction,
// which records its intent first and writes both files under it, can make
// one (and the documents' own unit tests, through their door). A state
// write anywhere else would change the packages without a record to undo.
class SaveKey {
    SaveKey() = default;
    friend class commands::pkg::transaction::Transaction;
    friend struct test::StateFileDoor;
};

// One installed record (or lock entry), read field by field: a view, a
// pointer into the document it came from. A change to that document may move
// its records (a new key can reallocate, an erase moves the last record into
// the gap), so a view is valid only until the document changes; take a new
// one by name after a change, or copy the record first (`copy_of`).
class RecordView {
public:
    RecordView() = default;
    explicit RecordView(const Json* value) : value_(value) {}

    // Whether the record exists at all (any JSON type).
    bool exists() const { return value_ != nullptr; }
    bool is_object() const { return value_ && value_->is_object(); }
    std::optional<std::string> version() const;
    std::optional<std::string> type() const;
    std::optional<std::string> owner() const;
    std::optional<std::string> slug() const;
    std::optional<std::string> integrity() const;
    // What the module folder's tree summed to when the verified tarball was
    // unpacked (commands/pkg/install/verified); none in a record an earlier
    // version wrote.
    std::optional<std::string> module_digest() const;
    // What the tree's files showed when it was last summed ("module_facts",
    // commands/pkg/install/module_facts); nullptr when missing or not an
    // object. Its lines as read from the state file are kept as their text
    // (core::json::kept_strings views them).
    const Json* module_facts() const;
    // How many bytes the files of that tree held: the most any file of the
    // release, or anything placed from it, can hold. None where not kept.
    std::optional<std::uint64_t> module_bytes() const;
    // True only when "linked" is the boolean true.
    bool linked() const;
    std::optional<std::string> linked_path() const;
    // The "dependencies" object; nullptr when missing or not an object.
    const Json* dependencies() const;
    // The string elements of each array; nothing when missing or not an array.
    std::vector<std::string> delivered_skills() const;
    std::vector<std::string> registered_permissions() const;
    // The "placed_files" object; nullptr when missing or not an object.
    const Json* placed_files() const;
    const Json* version_as_stored() const;
    const Json* type_as_stored() const;
    const Json* owner_as_stored() const;
    // "agent_permissions" as stored; nullptr when missing.
    const Json* agent_permissions() const;
    // The record as stored; nullptr when it does not exist.
    const Json* json() const { return value_; }
    // Whether it was read from a state file that let others than the user
    // write it (an earlier version's mode, still read as the user's own),
    // or carried over from such a file since (kOthersCouldWrite): what it
    // says the program made is then only as good as what vouches for it.
    bool others_could_write() const;

private:
    // A field as stored, whatever its type: for the editor carrying one over
    // unchanged, never for a reader, which reads each field typed.
    friend class RecordEditView;
    const Json* field(std::string_view key) const;
    const Json* value_ = nullptr;
};

// The key a record read from a state file others could write keeps, true,
// through every save, until an install writes the record anew from what it
// verified: the file gets the program's mode at its next write, and what
// another wrote into it must not become the user's word by that.
inline constexpr const char* kOthersCouldWrite = "others_could_write";
// Marks every record of the .installed.json document `document` as read
// from a file others could write (kOthersCouldWrite), dropping the posture
// each caches: what is cached after that the registry answered. Marked, a
// record gets no heal (its release is installed again), its placed files
// are not carried into the record an install writes anew, and its rules
// count only where a verified manifest asks for them.
void mark_others_could_write(Json& document);

// What an install knows of a package when it records it. The record and the
// lock entry are built from it with their keys in the file's order.
struct InstalledFields {
    std::string version;
    std::string type;
    std::optional<std::string> owner;  // null in the file when absent
    std::string slug;
    Json dependencies = Json::object();  // copied as the registry gave it
    bool needs_sudo = false;
    std::string integrity;
    Json org_id;    // copied as given; null when absent
    Json org_name;  // copied as given; null when absent
    bool dev = false;
    bool optional = false;
    std::string tarball;  // the lock entry's only
};

// The fields of a record the registry's resolution returned, with the
// defaults a missing or mistyped key takes: the type in its canonical form,
// flags false unless the boolean true, dependencies an empty object and the
// copied values null when absent. `integrity` is the digest the registry
// lists.
InstalledFields resolved_fields(const Json& resolved);

struct LinkedFields {
    std::string version;
    std::optional<std::string> owner;  // null in the file when absent
    std::string slug;
    std::string linked_path;
};

class NewRecord;
// A new installed record, stamped installedAt now, with its deliveries.
NewRecord installed_record(const InstalledFields& fields, const std::vector<std::string>& delivered_skills,
                           const std::vector<std::string>& registered_permissions);
// A new linked record, stamped installedAt now.
NewRecord linked_record(const LinkedFields& fields);
// A stored record copied whole, to be put back as it was.
NewRecord copy_of(const RecordView& stored);

// A whole record as .installed.json stores it. Only the three builders above
// make one, so every record the program stores is one of them, never a value
// put together on the way.
class NewRecord {
public:
    RecordView view() const { return RecordView(&value_); }

private:
    explicit NewRecord(Json value) : value_(std::move(value)) {}
    friend NewRecord installed_record(const InstalledFields&, const std::vector<std::string>&,
                                      const std::vector<std::string>&);
    friend NewRecord linked_record(const LinkedFields&);
    friend NewRecord copy_of(const RecordView&);
    friend class InstalledState;
    Json value_;
};

// A new lock entry.
Json lock_entry(const InstalledFields& fields);

// The fields the program writes on a stored record. Each setter replaces its
// key in place (a new key goes last) and does nothing when the record is not
// an object. A view, as RecordView is: valid until the document changes
// otherwise than through it.
class RecordEditView {
public:
    explicit RecordEditView(Json* value) : value_(value) {}
    bool exists() const { return value_ != nullptr; }
    RecordView read() const { return RecordView(value_); }
    void set_delivered_skills(const std::vector<std::string>& names);
    void set_registered_permissions(const std::vector<std::string>& rules);
    // `placed` maps a workspace path to the digest of what was placed there.
    void set_placed_files(Json placed);
    // The package's posture as fetched; null when it has none.
    void set_agent_permissions(Json posture);
    // What the tree's files showed when it was summed.
    void set_module_facts(Json facts);
    // What the verified module folder's tree sums to, and the bytes its
    // files hold.
    void set_module_digest(const std::string& digest, std::uint64_t bytes);
    // The placed files of `previous` as stored, whatever their type; nothing
    // when it holds none.
    void carry_placed_files(const RecordView& previous);

private:
    void put(const char* key, Json value);
    Json* value_ = nullptr;
};

// .installed.json: package name to installed record.
class InstalledState {
public:
    InstalledState() = default;
    // `others_could_write`: whether the file the document was read from let
    // others than the user write it; every record in it then says so
    // (kOthersCouldWrite).
    explicit InstalledState(Json document, bool others_could_write = false);
    // The file as it is now; an empty object when it is missing or not JSON.
    // Throws Error when it is there but cannot be read (see load_installed).
    static InstalledState load();
    // Whether saving would give the file the bytes load() read from it, as
    // the install lock held since keeps them: never for a document that was
    // not read from the file.
    bool holds_as_read() const;
    // Writes the document back (see save_installed). Throws Error.
    void save(SaveKey) const;

    // Whether the document is an object; any other value holds no packages
    // and is passed through untouched.
    bool holds_packages() const { return doc_.is_object(); }
    bool empty() const { return !doc_.is_object() || doc_.empty(); }
    // The package names in the file's order.
    std::vector<std::string> names() const;
    bool contains(std::string_view name) const;
    RecordView record(std::string_view name) const;
    // Each name with its record, in the file's order.
    std::vector<std::pair<std::string, RecordView>> entries() const;

    // Stores `record` under `name`: an existing key keeps its position, a new
    // one goes last. Returns false (and stores nothing) when the document is
    // not an object.
    bool set(std::string_view name, NewRecord record);
    // Removes `name`, moving the last key into its position. True when it was
    // there.
    bool erase(std::string_view name);
    // The stored record for the steps that fill it in field by field (skill
    // and file deliveries, permission rules); one that edits nothing when
    // there is none.
    RecordEditView edit(std::string_view name);

    std::vector<std::string> dependents_of(std::string_view name) const;
    std::string resolve_name(std::string_view reference) const;

    // The document as stored, for readers that walk it whole.
    const Json& json() const { return doc_; }

private:
    Json doc_ = Json::object();
    std::optional<std::string> read_;
};

// .lock.json: resolved, order, packages and generatedAt; absent when the file
// is missing or not JSON; load() throws Error when it cannot be read.
class LockState {
public:
    LockState() = default;
    // With `others_could_write`, every resolved record is marked as read
    // from a file others could write (kOthersCouldWrite), a mark each keeps
    // through the lock files written after, until an install resolves that
    // package anew: the file gets the program's mode at its next write, and
    // what another wrote into it must not become the user's word by that.
    explicit LockState(std::optional<Json> document, bool others_could_write = false);
    static LockState load();
    // What InstalledState's does, of the lock file: the bytes load() read
    // from it, and whether saving would give them back.
    const std::optional<std::string>& bytes_read() const { return read_; }
    bool holds_as_read() const;
    // Whether it was read from a lock file that let others than the user
    // write it (see load_lock).
    bool others_could_write() const { return others_could_write_; }
    // Writes the document back (see save_lock); nothing when it is absent.
    // Throws Error.
    void save(SaveKey) const;

    bool present() const { return doc_.has_value(); }
    // The "resolved" and "order" arrays; nullptr when missing or not arrays.
    const Json* resolved() const;
    const Json* order() const;
    // The "packages" value as stored (an install run carries even a mistyped
    // one over); nullptr when missing.
    const Json* packages() const;
    RecordView package(std::string_view name) const;

    // Removes `name` from packages (swap-remove), resolved and order. True
    // when anything was removed.
    bool prune(std::string_view name);
    // Replaces "packages" and stamps "generatedAt" with the current time,
    // each in its place; nothing when the document is not an object.
    void set_packages(Json packages);
    // A lock file as an install run writes it, keys in the file's order;
    // `read`: the bytes of the file it stands for as read (bytes_read), for
    // holds_as_read to compare it with.
    static LockState of(Json resolved, Json order, Json packages, Json generated_at,
                        std::optional<std::string> read = std::nullopt);
    // "generatedAt" as stored; nullptr when missing.
    const Json* generated_at() const;

    const std::optional<Json>& json() const { return doc_; }

private:
    std::optional<Json> doc_;
    bool others_could_write_ = false;
    std::optional<std::string> read_;
};

// The shared operations on the raw documents, which the classes above use.
// Installed packages, in state order, whose record's "dependencies" object
// names `name`; never `name` itself.
std::vector<std::string> dependents_of(const Json& installed, std::string_view name);
// The installed name a reference stands for: the reference when it is a key;
// else, for a bare slug, the one key whose record's "slug" equals it; else
// the reference unchanged (no match, or several).
std::string resolve_installed_name(const Json& installed, std::string_view reference);
// Removes `name` from the lock's "packages" (swap-remove), "resolved" and
// "order". True when anything was removed.
bool prune_from_lock(Json& lock, std::string_view name);

}  // namespace vorl_duvu::core::state
