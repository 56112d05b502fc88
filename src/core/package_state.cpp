/*
 * Reads and edits the installed-packages and lock documents as JSON held in memory, without
 * converting them to structs, so keys it does not know survive a save. Loading yields the parsed
 * document, the bytes behind it and whether others could write the file; that last fact is stamped
 * into the records and so outlives the load. Readers get RecordView pointers into the document,
 * changes go through RecordEditView or whole NewRecord values, and save writes the result. The
 * free functions near the end work on raw JSON, and the classes forward to them.
 */
#include "core/package_state.hpp"

#include "core/json_form.hpp"
#include "core/page_type.hpp"
#include "core/state.hpp"

namespace vorl_duvu::core::state {

namespace read = core::json::read;

namespace {

// Folds a missing and a mistyped member into nullptr, so a caller such as dependents_of can search
// the result without testing its type.
const Json* object_member(const Json* value, std::string_view key) {
    const Json* m = read::member(value, key);
    return m && m->is_object() ? m : nullptr;
}

}  // namespace

std::optional<std::string> RecordView::version() const { return read::text(value_, "version"); }
std::optional<std::string> RecordView::type() const { return read::text(value_, "type"); }
std::optional<std::string> RecordView::owner() const { return read::text(value_, "owner"); }
std::optional<std::string> RecordView::slug() const { return read::text(value_, "slug"); }
std::optional<std::string> RecordView::integrity() const { return read::text(value_, "integrity"); }
std::optional<std::string> RecordView::module_digest() const { return read::text(value_, "module_digest"); }
const Json* RecordView::module_facts() const { return object_member(value_, "module_facts"); }
std::optional<std::uint64_t> RecordView::module_bytes() const { return read::count(value_, "module_bytes"); }

bool RecordView::others_could_write() const {
    const Json* v = read::member(value_, kOthersCouldWrite);
    // The type test comes first because get<bool> throws on other types. The string "true" and the
    // number 1 both read as false.
    return v && v->is_boolean() && v->get<bool>();
}

bool RecordView::linked() const {
    const Json* v = read::member(value_, "linked");
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> RecordView::linked_path() const { return read::text(value_, "linked_path"); }
const Json* RecordView::dependencies() const { return object_member(value_, "dependencies"); }
std::vector<std::string> RecordView::delivered_skills() const { return read::strings(value_, "delivered_skills"); }
std::vector<std::string> RecordView::registered_permissions() const {
    return read::strings(value_, "registered_permissions");
}
const Json* RecordView::placed_files() const { return object_member(value_, "placed_files"); }
const Json* RecordView::field(std::string_view key) const { return read::member(value_, key); }
// These keep a difference the text readers drop: an owner stored as null, as owner_value writes
// it, gives a pointer to a null value, while a missing key gives nullptr.
const Json* RecordView::version_as_stored() const { return read::member(value_, "version"); }
const Json* RecordView::type_as_stored() const { return read::member(value_, "type"); }
const Json* RecordView::owner_as_stored() const { return read::member(value_, "owner"); }
const Json* RecordView::agent_permissions() const { return read::member(value_, "agent_permissions"); }

void mark_others_could_write(Json& document) {
    if (!document.is_object()) return;
    for (auto& [name, record] : document.items()) {
        if (!record.is_object()) continue;
        // The key is added inside the record, so the outer object being walked gains no entry and
        // the loop's iterators stay valid.
        record[kOthersCouldWrite] = true;
        // A posture cached from now on is the registry's answer to this run.
        record.erase("agent_permissions");
    }
}

InstalledState::InstalledState(Json document, bool others_could_write) : doc_(std::move(document)) {
    // Done during construction, before a view of any record can exist, since marking adds and
    // erases keys.
    if (others_could_write) mark_others_could_write(doc_);
}

InstalledState InstalledState::load() {
    bool others_could_write = false;
    std::optional<std::string> read;
    Json document = load_installed(&others_could_write, &read);
    InstalledState out(std::move(document), others_could_write);
    // These are the bytes from before the marking. Where marking changed a record, the document no
    // longer matches them, and holds_as_read answers false.
    out.read_ = std::move(read);
    return out;
}

bool InstalledState::holds_as_read() const { return read_ && core::json::is_pretty_form(doc_, *read_); }
void InstalledState::save(SaveKey) const { save_installed(doc_); }

std::vector<std::string> InstalledState::names() const {
    std::vector<std::string> out;
    // items() also walks arrays, giving the indexes "0", "1" and so on as keys; the object test
    // keeps those from passing as package names.
    if (doc_.is_object())
        for (const auto& [name, record] : doc_.items()) out.push_back(name);
    return out;
}

bool InstalledState::contains(std::string_view name) const { return read::member(doc_, name) != nullptr; }
RecordView InstalledState::record(std::string_view name) const { return RecordView(read::member(doc_, name)); }

std::vector<std::pair<std::string, RecordView>> InstalledState::entries() const {
    std::vector<std::pair<std::string, RecordView>> out;
    // record is bound by reference, so each view points into doc_. Binding a copy would leave the
    // view dangling after the loop step.
    if (doc_.is_object())
        for (const auto& [name, record] : doc_.items()) out.emplace_back(name, RecordView(&record));
    return out;
}

bool InstalledState::set(std::string_view name, NewRecord record) {
    if (!doc_.is_object()) return false;
    // The old value is replaced whole, and fields the new record lacks are gone. An earlier view
    // of this name must not be used afterwards; take copy_of first if old fields, such as the
    // placed files, are still to be carried over.
    doc_[std::string(name)] = std::move(record.value_);
    return true;
}

bool InstalledState::erase(std::string_view name) { return core::json::swap_remove(doc_, name); }

RecordEditView InstalledState::edit(std::string_view name) {
    if (!doc_.is_object()) return RecordEditView(nullptr);
    const auto it = doc_.find(std::string(name));
    return RecordEditView(it == doc_.end() ? nullptr : &*it);
}

void RecordEditView::put(const char* key, Json value) {
    // All the setters write through here. The test matters because operator[] would make an object
    // of a null record and throw on other types. A new key can reallocate the record's members, so
    // pointers obtained earlier through read() must be fetched again.
    if (value_ && value_->is_object()) (*value_)[key] = std::move(value);
}
void RecordEditView::set_delivered_skills(const std::vector<std::string>& names) { put("delivered_skills", names); }
void RecordEditView::set_registered_permissions(const std::vector<std::string>& rules) {
    put("registered_permissions", rules);
}
void RecordEditView::set_placed_files(Json placed) { put("placed_files", std::move(placed)); }
void RecordEditView::set_agent_permissions(Json posture) { put("agent_permissions", std::move(posture)); }
void RecordEditView::set_module_facts(Json facts) { put("module_facts", std::move(facts)); }
void RecordEditView::set_module_digest(const std::string& digest, std::uint64_t bytes) {
    // Digest and byte count are written together so that both describe the same tree.
    put("module_digest", digest);
    put("module_bytes", bytes);
}
void RecordEditView::carry_placed_files(const RecordView& previous) {
    // A record built by installed_record does not bear the mark, so digests carried over from a
    // marked one would then pass for the program's own.
    if (previous.others_could_write()) return;
    // The value is copied into put's argument before the record is touched, so this holds even
    // when previous views the very record being edited.
    if (const Json* placed = previous.field("placed_files")) put("placed_files", *placed);
}

namespace {

// A missing owner becomes JSON null, so the key is written in either case.
Json owner_value(const std::optional<std::string>& owner) { return owner ? Json(*owner) : Json(); }

}  // namespace

NewRecord installed_record(const InstalledFields& f, const std::vector<std::string>& delivered_skills,
                           const std::vector<std::string>& registered_permissions) {
    // The assignments below set the order of the keys in the file; move one and the stored layout
    // changes.
    Json r = Json::object();
    r["version"] = f.version;
    r["type"] = f.type;
    r["owner"] = owner_value(f.owner);
    r["slug"] = f.slug;
    r["dependencies"] = f.dependencies;
    r["needs_sudo"] = f.needs_sudo;
    r["installedAt"] = now_iso8601();
    r["integrity"] = f.integrity;
    r["org_id"] = f.org_id;
    r["org_name"] = f.org_name;
    r["dev"] = f.dev;
    r["optional"] = f.optional;
    r["delivered_skills"] = delivered_skills;
    r["registered_permissions"] = registered_permissions;
    // Module digest, facts, placed files and posture are not part of a fresh record. They are
    // added through edit once the record has been stored with set.
    return NewRecord(std::move(r));
}

InstalledFields resolved_fields(const Json& resolved) {
    const auto flag = [&](std::string_view key) {
        const Json* v = read::member(resolved, key);
        return v && v->is_boolean() && v->get<bool>();
    };
    const auto copied = [&](std::string_view key, Json fallback) {
        const Json* v = read::member(resolved, key);
        // The fallback stands in for a missing key only. A "dependencies" of null is copied as
        // null, not replaced by an empty object, and RecordView::dependencies later reads it as
        // none.
        return v ? *v : fallback;
    };
    InstalledFields f;
    // A version of another type, such as the number 2, ends up as an empty string here, just like
    // a missing one.
    f.version = read::text(&resolved, "version").value_or("");
    f.type = canonical_type(read::text(&resolved, "type").value_or(""));
    f.owner = read::text(&resolved, "owner");
    f.slug = read::text(&resolved, "slug").value_or("");
    f.dependencies = copied("dependencies", Json::object());
    f.needs_sudo = flag("needs_sudo");
    f.integrity = read::text(&resolved, "integrity").value_or("");
    f.org_id = copied("org_id", Json());
    f.org_name = copied("org_name", Json());
    f.dev = flag("dev");
    f.optional = flag("optional");
    f.tarball = read::text(&resolved, "tarball").value_or("");
    return f;
}

Json lock_entry(const InstalledFields& f) {
    // No time stamp and no deliveries go in, so equal fields give an equal entry whenever it is
    // built.
    Json r = Json::object();
    r["version"] = f.version;
    r["type"] = f.type;
    r["owner"] = owner_value(f.owner);
    r["slug"] = f.slug;
    r["integrity"] = f.integrity;
    r["dependencies"] = f.dependencies;
    r["tarball"] = f.tarball;
    r["org_id"] = f.org_id;
    r["dev"] = f.dev;
    r["optional"] = f.optional;
    return r;
}

NewRecord linked_record(const LinkedFields& f) {
    // There is no "dependencies" key, so dependents_of does not list a package whose record was
    // built here.
    Json r = Json::object();
    r["version"] = f.version;
    r["owner"] = owner_value(f.owner);
    r["slug"] = f.slug;
    r["linked"] = true;
    r["linked_path"] = f.linked_path;
    r["installedAt"] = now_iso8601();
    return NewRecord(std::move(r));
}

// A record that does not exist is copied as JSON null. Storing that would create the key with a
// null value, so test exists() before putting a copy back.
NewRecord copy_of(const RecordView& stored) { return NewRecord(stored.json() ? *stored.json() : Json()); }

std::vector<std::string> InstalledState::dependents_of(std::string_view name) const {
    // The qualifier is needed: without it the name finds this member function, which hides the
    // free one.
    return state::dependents_of(doc_, name);
}

std::string InstalledState::resolve_name(std::string_view reference) const {
    return resolve_installed_name(doc_, reference);
}

LockState LockState::of(Json resolved, Json order, Json packages, Json generated_at, std::optional<std::string> read) {
    Json lock = Json::object();
    lock["resolved"] = std::move(resolved);
    lock["order"] = std::move(order);
    lock["packages"] = std::move(packages);
    lock["generatedAt"] = std::move(generated_at);
    // Built without the others_could_write flag, so no marks are added here; those already in the
    // given records stay, as they are part of the data.
    LockState out(std::move(lock));
    out.read_ = std::move(read);
    return out;
}

const Json* LockState::generated_at() const { return read::member(doc_ ? &*doc_ : nullptr, "generatedAt"); }

LockState::LockState(std::optional<Json> document, bool others_could_write)
    : doc_(std::move(document)), others_could_write_(others_could_write) {
    if (!others_could_write || !doc_ || !doc_->is_object()) return;
    // Only the entries of "resolved" are marked. "packages" stays as read, and
    // others_could_write() answers for the file as a whole.
    if (auto it = doc_->find("resolved"); it != doc_->end() && it->is_array())
        for (auto& record : *it)
            if (record.is_object()) record[kOthersCouldWrite] = true;
}

LockState LockState::load() {
    bool others_could_write = false;
    std::optional<std::string> read;
    auto document = load_lock(&others_could_write, &read);
    LockState out(std::move(document), others_could_write);
    out.read_ = std::move(read);
    return out;
}

bool LockState::holds_as_read() const { return doc_ && read_ && core::json::is_pretty_form(*doc_, *read_); }

void LockState::save(SaveKey) const {
    if (doc_) save_lock(*doc_);
}

const Json* LockState::resolved() const { return doc_ ? read::array(&*doc_, "resolved") : nullptr; }
const Json* LockState::order() const { return doc_ ? read::array(&*doc_, "order") : nullptr; }
const Json* LockState::packages() const { return doc_ ? read::member(*doc_, "packages") : nullptr; }
RecordView LockState::package(std::string_view name) const { return RecordView(read::member(packages(), name)); }

bool LockState::prune(std::string_view name) { return doc_ && prune_from_lock(*doc_, name); }

void LockState::set_packages(Json packages) {
    // prune, by contrast, removes entries and leaves "generatedAt" as it stands.
    if (!doc_ || !doc_->is_object()) return;
    (*doc_)["packages"] = std::move(packages);
    (*doc_)["generatedAt"] = now_iso8601();
}

std::vector<std::string> dependents_of(const Json& installed, std::string_view name) {
    std::vector<std::string> out;
    if (!installed.is_object()) return out;
    const std::string key(name);
    for (const auto& [pkg, record] : installed.items()) {
        if (pkg == name) continue;
        const Json* deps = RecordView(&record).dependencies();
        // Direct dependents only, matched by key and without looking at the value: if b lists
        // acme/tool and c lists b, asking for acme/tool gives b alone.
        if (deps && deps->contains(key)) out.push_back(pkg);
    }
    return out;
}

std::string resolve_installed_name(const Json& installed, std::string_view reference) {
    const std::string ref(reference);
    if (!installed.is_object()) return ref;
    // A reference with a slash is returned as it is even when not installed, so the caller still
    // has to check that the result is a key.
    if (installed.contains(ref) || ref.find('/') != std::string::npos) return ref;
    std::optional<std::string> only;
    for (const auto& [name, record] : installed.items()) {
        // A record without a slug compares unequal to any text, the empty one included. With only
        // acme/tool installed under slug "tool", "tool" gives "acme/tool"; add other/tool with the
        // same slug and it gives "tool" back.
        if (RecordView(&record).slug() != ref) continue;
        if (only) return ref;  // ambiguous
        only = name;
    }
    return only.value_or(ref);
}

bool prune_from_lock(Json& lock, std::string_view name) {
    if (!lock.is_object()) return false;
    bool removed = false;
    if (auto it = lock.find("packages"); it != lock.end()) removed |= core::json::swap_remove(*it, name);
    const auto erase_if = [&](const char* key, auto&& matches) {
        auto it = lock.find(key);
        if (it == lock.end() || !it->is_array()) return;
        // Rebuilding the array keeps the remaining elements in sequence, which swapping the last
        // one into the gap would not. All matches go: pruning a from [a, b, a] leaves [b]. Each
        // element is tested before it is moved from.
        Json kept = Json::array();
        for (auto& el : *it) {
            if (matches(el))
                removed = true;
            else
                kept.push_back(std::move(el));
        }
        *it = std::move(kept);
    };
    // An entry without a text "name" equals no name and is kept, as is an element of "order" that
    // is not a string.
    erase_if("resolved", [&](const Json& el) { return read::text(&el, "name") == name; });
    erase_if("order", [&](const Json& el) { return el.is_string() && el.get_ref<const std::string&>() == name; });
    return removed;
}

}  // namespace vorl_duvu::core::state
