#include "core/intent.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/beneath.hpp"
#include "core/deliveries.hpp"
#include "core/error.hpp"
#include "core/file_systems.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/interrupted.hpp"
#include "core/manifest.hpp"
#include "core/package_state.hpp"
#include "core/record_slots.hpp"
#include "core/state.hpp"
#include "core/temporary.hpp"
#include "core/test_hooks.hpp"
#include "core/text.hpp"
#include "core/user_secret.hpp"

namespace vorl_duvu::core::state {

namespace {

namespace read = json::read;

using fs::sync_folder;

// A path as the record stores it: relative to the prefix. A path outside
// it keeps its text, and reading the record refuses it.
// The prefix spelled without "." or ".." steps and without a final slash.
stdfs::path plain(const stdfs::path& root) {
    stdfs::path out = root.lexically_normal();
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

std::string stored(const stdfs::path& path) {
    const stdfs::path root = plain(prefix());
    if (root.empty() || root == ".") return path.lexically_normal().string();
    const stdfs::path rel = path.lexically_normal().lexically_relative(root);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return path.string();
    return rel.string();
}

// A path the record names, resolved in the current prefix.
stdfs::path resolved(const std::string& text) {
    const stdfs::path path(text);
    if (path.is_relative()) return prefix() / path;
    // The previous version stored absolute paths: they still lead into this
    // prefix when they lie under the way it is spelled now.
    std::error_code ec;
    for (const stdfs::path& root : {prefix(), stdfs::absolute(prefix(), ec)}) {
        if (root.empty() || root.is_relative()) continue;
        // Only the prefix is made plain: a step the record's own text takes
        // stays, for the checks of where it leads.
        const stdfs::path rel = path.lexically_relative(plain(root));
        if (!rel.empty() && rel != "." && *rel.begin() != "..") return prefix() / rel;
    }
    return path;
}

// The record file read last: this version's, or an earlier version's.
stdfs::path record_read = {};

// What the record refused says of a change under way, for the words: a
// record that names none is no interrupted operation.
enum class Names { a_change, no_change, unknown };

[[noreturn]] void unusable_record(const std::string& why, Names names = Names::a_change) {
    const std::string path = (record_read.empty() ? intent_path() : record_read).string();
    switch (names) {
        case Names::a_change:
            throw Error(
                fmt::format("the record of an interrupted package operation ({}) {}; nothing was changed. "
                            "Move it away once the module folders are as you want them",
                            path, why));
        case Names::no_change:
            throw Error(
                fmt::format("the record of package operations ({}) {}; it names no operation under way, "
                            "and nothing was changed. Move it away: the next change makes it anew",
                            path, why));
        case Names::unknown: break;
    }
    throw Error(
        fmt::format("the record of package operations ({}) {}; nothing was changed. Move it away once the "
                    "module folders are as you want them",
                    path, why));
}

// Refuses the record file `path`, whose status is `st`, when it is not the
// program's own. One another user made in a prefix that user made (the
// record is made at a prefix's first change, and kept) is that user's
// state, and said so: moving it away would take their record. Any other is
// refused for `why`, saying whether it names a change under way (`names`,
// asked only then).
void judge_record_file(const stdfs::path& path, const struct stat& st, const std::function<Names()>& names) {
    const auto why = not_own_copy(st);
    if (!why) return;
    struct stat folder {};
    if (::stat(path.parent_path().c_str(), &folder) == 0 && folder.st_uid == st.st_uid)
        if (auto theirs = kept_by_another_user(path, st)) throw Error(std::move(*theirs));
    unusable_record(*why, names());
}

std::optional<std::string> optional_text(const Json& object, std::string_view key) {
    const Json* v = read::member(object, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) unusable_record(fmt::format("has a {} that is not text", key));
    return v->get<std::string>();
}

// A path the record names, as text; which paths an entry may name is
// checked whole by check_entry_paths.
stdfs::path recorded_path(const Json& value) {
    if (!value.is_string()) unusable_record("names a path that is not text");
    return resolved(value.get<std::string>());
}

// Where the state file `file` is kept during an operation:
// ".{file}.before-{digits}" directly in the prefix, and nothing else.
std::optional<stdfs::path> recorded_kept_file(const Json& object, std::string_view key, std::string_view file) {
    const auto text = optional_text(object, key);
    if (!text) return std::nullopt;
    const stdfs::path path = resolved(*text);
    const stdfs::path state_file = prefix() / file;
    if (path.parent_path() != state_file.parent_path() || !detail::is_kept_copy_of(path.filename().string(), file))
        unusable_record(fmt::format("names {} as the kept {}, which is not a name the program keeps it under",
                                    text::lossy_utf8(*text), file));
    return path;
}

std::vector<stdfs::path> recorded_paths(const Json& entry, std::string_view key) {
    std::vector<stdfs::path> out;
    const Json* list = read::member(entry, key);
    if (!list) return out;
    if (!list->is_array()) unusable_record(fmt::format("has a {} that is not a list", key));
    for (const auto& p : *list) out.push_back(recorded_path(p));
    return out;
}

// A compact JSON object written member by member into `out`, its brace
// opened here and closed by `compact_object`.
class CompactObject {
public:
    explicit CompactObject(std::string& out) : out_(out) { out_ += '{'; }
    CompactObject(const CompactObject&) = delete;
    CompactObject& operator=(const CompactObject&) = delete;

    // Starts the member `name` (plain ASCII, never escaped); its value
    // follows.
    std::string& key(std::string_view name) {
        separate();
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }
    void text(std::string_view name, std::string_view value) { json::append_quoted(key(name), value); }
    // A member whose name is any text (escaped, as a value is).
    void named_text(std::string_view name, std::string_view value) {
        separate();
        json::append_quoted(out_, name);
        out_ += ':';
        json::append_quoted(out_, value);
    }
    void text_or_null(std::string_view name, const std::optional<std::string>& value) {
        if (value)
            text(name, *value);
        else
            key(name) += "null";
    }
    void path_or_null(std::string_view name, const std::optional<stdfs::path>& value) {
        text_or_null(name, value ? std::optional(stored(*value)) : std::nullopt);
    }
    void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
    template <typename Number>
    void number(std::string_view name, Number value) {
        key(name) += std::to_string(value);
    }
    void paths(std::string_view name, const std::vector<stdfs::path>& values) {
        std::string& out = key(name);
        out += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out += ',';
            json::append_quoted(out, stored(values[i]));
        }
        out += ']';
    }

private:
    void separate() {
        if (!first_) out_ += ',';
        first_ = false;
    }

    std::string& out_;
    bool first_ = true;
};

// A compact object written into `out` by `members(object)`, closed once they
// are all written. Never closed by a destructor: the text may run out of
// memory while a failure among the members unwinds, and a throw from a
// destructor then would end the program where the failure is reported.
template <typename Members>
void compact_object(std::string& out, Members members) {
    CompactObject object(out);
    members(object);
    out += '}';
}

// Each member of a list as a compact object, its members written by
// `write(object, member)`, between brackets.
template <typename List, typename Write>
void compact_objects(std::string& out, const List& list, Write write) {
    out += '[';
    bool first = true;
    for (const auto& member : list) {
        if (!first) out += ',';
        first = false;
        compact_object(out, [&](CompactObject& object) { write(object, member); });
    }
    out += ']';
}

// The record's compact text, written straight from it: a record naming
// thousands of files is written at every step, and a value built first
// would cost as much again. The bytes are what json::to_compact gives for
// the same record read back (a run of a version before this one checks the
// keyed mark against those): the members in this order, each optional one
// only where it is set.
std::string record_text(const Intent& intent, const std::optional<std::string>& supersedes) {
    std::string out;
    std::size_t files = 0;
    for (const auto& e : intent.entries) files += e.files.size();
    out.reserve(256 + files * 160);
    compact_object(out, [&](CompactObject& record) {
        record.text("op", intent.op);
        record.number("pid", intent.pid);
        record.boolean("writes_lock", intent.writes_lock);
        record.path_or_null("installed_before", intent.installed_before);
        record.path_or_null("lock_before", intent.lock_before);
        if (intent.mark != Intent::Mark::none) record.boolean("committed", intent.mark == Intent::Mark::committed);
        compact_objects(record.key("entries"), intent.entries, [](CompactObject& entry, const IntentEntry& e) {
            entry.text("package", e.package);
            entry.text_or_null("before", e.before);
            entry.text_or_null("after", e.after);
            entry.paths("work", e.work);
            entry.paths("places", e.places);
            compact_objects(entry.key("set_aside"), e.set_aside, [](CompactObject& aside, const IntentEntry::Aside& a) {
                aside.text("from", stored(a.from));
                aside.text("to", stored(a.to));
            });
            if (!e.files.empty())
                compact_objects(entry.key("files"), e.files, [](CompactObject& file, const IntentEntry::File& f) {
                    file.text("base", f.base == IntentEntry::File::Base::home ? "home" : "workspace");
                    file.text("path", f.path);
                    file.text_or_null("before", f.before);
                    file.text_or_null("after", f.after);
                    file.text_or_null("kept", f.kept);
                    if (f.before_bytes) file.number("before_bytes", *f.before_bytes);
                    if (f.after_bytes) file.number("after_bytes", *f.after_bytes);
                    if (f.folder) file.boolean("folder", true);
                    if (!f.after_files.empty())
                        compact_object(file.key("after_files"), [&](CompactObject& tree) {
                            for (const auto& [path, digest] : f.after_files) tree.named_text(path, digest);
                        });
                    if (f.new_folders > 0) file.number("new_folders", f.new_folders);
                });
            if (e.finished) entry.boolean("finished", true);
            if (!e.made.empty())
                compact_objects(entry.key("made"), e.made, [](CompactObject& made, const IntentEntry::Made& m) {
                    made.text("path", stored(m.path));
                    made.number("dev", static_cast<std::uint64_t>(m.id.dev));
                    made.number("ino", static_cast<std::uint64_t>(m.id.ino));
                    if (m.proof) made.text("proof", *m.proof);
                    if (m.born) made.text("born", *m.born);
                    if (m.proof && m.proof_lost) made.boolean("proof_lost", true);
                    if (m.token) made.text("token", *m.token);
                });
            if (e.owner_made) entry.boolean("owner_made", true);
            if (!e.folders_made.empty())
                compact_objects(entry.key("folders_made"), e.folders_made,
                                [](CompactObject& folder, const IntentEntry::NewFolder& f) {
                                    folder.text("base", f.base == IntentEntry::File::Base::home ? "home" : "workspace");
                                    folder.text("path", f.path);
                                    folder.number("missing", f.missing);
                                });
        });
        if (supersedes) record.text("supersedes", *supersedes);
    });
    return out;
}

// Whether `name` is "{slug}.{kind}-{pid}" or "{slug}.{kind}-{pid}-{n}", as
// the program names the siblings of a module folder.
bool is_sibling_name(std::string_view name, std::string_view slug, std::string_view kind) {
    const std::string head = fmt::format("{}.{}-", slug, kind);
    if (!name.starts_with(head)) return false;
    const std::string_view tail = name.substr(head.size());
    const auto dash = tail.find('-');
    const auto digits = [](std::string_view s) {
        return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (dash == std::string_view::npos) return digits(tail);
    return digits(tail.substr(0, dash)) && digits(tail.substr(dash + 1));
}

// A file or folder an entry names (below the workspace or the home) is one
// the package delivers there (core/deliveries): a placed file in a folder
// its manifest places into, a managed file its manifest names (the version
// in place or one set aside), a skill's folder, the agent's settings, the
// region ledger. A record naming any other file, whose digest it may know,
// would have an undo delete or replace it, or a finish delete what stands
// at its kept name. An entry carried forward (finished, or of a committed
// change) needs no manifest's word for its files, and once its old copy is
// gone may have none (a removal, or an upgrade dropping a file, whose finish
// failed after the copy went): carried forward, it only deletes its kept
// copies, each checked to be this program's own before it goes. So is an
// entry of a record this program wrote (`own`: it carries the user's keyed
// mark) whose module folders do not all hold a manifest that reads: the
// record was flushed before the files it names changed, and each was judged
// delivered then, while a module folder's manifest may be one a power cut
// emptied, or one an undo killed half-way already removed. A record without
// the mark (an earlier version's, or one a clone brought) has only the
// manifests' word.
void check_delivered_files(const IntentEntry& entry, const std::optional<stdfs::path>& module_dir,
                           bool carried_forward, bool own) {
    if (entry.files.empty()) return;
    std::vector<stdfs::path> folders;
    if (module_dir) folders.push_back(*module_dir);
    for (const auto& a : entry.set_aside)
        if (std::find(folders.begin(), folders.end(), a.to) == folders.end()) folders.push_back(a.to);
    const auto manifests = deliveries::manifests_in(folders);
    if (own && manifests.size() < folders.size()) carried_forward = true;
    for (const auto& file : entry.files) {
        const bool home = file.base == IntentEntry::File::Base::home;
        const std::string path = deliveries::plain_text(file.path);
        if (deliveries::delivered(file.base, path, file.folder, manifests, entry.package)) continue;
        // A skill folder of a version whose copy is gone is judged by
        // where it lies; its kept copy is proved this user's before it goes.
        if (module_dir && carried_forward && (!file.folder || deliveries::in_a_folder_row(file.base, path))) continue;
        unusable_record(fmt::format("names {}{} for the package {}, which is not a file the program delivers there",
                                    home ? "~/" : "", text::lossy_utf8(path), text::lossy_utf8(entry.package)));
    }
}

// An entry may only name its own package's module folder and the
// temporary siblings the program makes next to it: any other path in a
// record was not written by this program, whatever its text says.
void check_entry_paths(const IntentEntry& entry, bool committed, bool own) {
    // A change of no package (a convergence of the agent's settings) moves
    // no folder and may name only what no package's manifest decides.
    if (entry.package.empty() && entry.work.empty() && entry.places.empty() && entry.set_aside.empty() &&
        entry.made.empty())
        return check_delivered_files(entry, std::nullopt, false, own);
    stdfs::path module_dir;
    try {
        const auto slash = entry.package.find('/');
        module_dir = slash == std::string::npos
                         ? module_dir_for(std::nullopt, entry.package)
                         : module_dir_for(entry.package.substr(0, slash), entry.package.substr(slash + 1));
    } catch (const Error&) {
        unusable_record(
            fmt::format("names a package \"{}\" that is not a package name", text::lossy_utf8(entry.package)));
    }
    const std::string slug = module_dir.filename().string();
    const auto sibling = [&](const stdfs::path& p, std::string_view kind) {
        return p.parent_path() == module_dir.parent_path() && is_sibling_name(p.filename().string(), slug, kind);
    };
    const stdfs::path root = prefix().lexically_normal();
    const auto refuse = [&](const stdfs::path& p) {
        const stdfs::path normal = p.lexically_normal();
        if (normal == root || !fs::lies_inside(normal, root))
            unusable_record(fmt::format("names {}, which is not inside the package prefix", p.string()));
        unusable_record(fmt::format("names {} for the package {}, which is not a folder the program makes for it",
                                    p.string(), text::lossy_utf8(entry.package)));
    };
    for (const auto& w : entry.work)
        if (!sibling(w, "tmp")) refuse(w);
    for (const auto& p : entry.places)
        if (p != module_dir) refuse(p);
    for (const auto& a : entry.set_aside) {
        if (a.from != module_dir) refuse(a.from);
        if (!sibling(a.to, "old")) refuse(a.to);
    }
    // An identity is only ever known of a folder the entry names itself.
    for (const auto& m : entry.made) {
        const bool named = std::find(entry.work.begin(), entry.work.end(), m.path) != entry.work.end() ||
                           std::find(entry.places.begin(), entry.places.end(), m.path) != entry.places.end() ||
                           std::any_of(entry.set_aside.begin(), entry.set_aside.end(),
                                       [&](const IntentEntry::Aside& a) { return a.to == m.path; });
        if (!named) refuse(m.path);
    }
    check_delivered_files(entry, module_dir, entry.finished || committed, own);
}

// Whether `text` is none or a digest a record names a file by: SHA-1's 40
// hex digits; of a delivered folder's tree or a file in it (`folder`),
// SHA-256's 64 too (a record of an earlier version took SHA-1 there).
bool is_digest(const std::optional<std::string>& text, bool folder = false) {
    if (!text || text->find_first_not_of("0123456789abcdef") != std::string::npos) return !text;
    const auto hash = integrity::hash_of_hex(*text);
    return hash == integrity::Hash::sha1 || (folder && hash == integrity::Hash::sha256);
}

// The folder a record's row lies in ("base"), or the record is refused
// whole with `missing`.
IntentEntry::File::Base recorded_base(const Json& value, std::string_view missing) {
    const auto base = optional_text(value, "base");
    if (base == "home") return IntentEntry::File::Base::home;
    if (base != "workspace") unusable_record(std::string(missing));
    return IntentEntry::File::Base::workspace;
}

// A delivered file as the record names it: a path that stays below its
// base, digests, and a kept name the program gives that file, or the record
// is refused whole.
IntentEntry::File recorded_file(const Json& value) {
    if (!value.is_object()) unusable_record("has a file that is not an object");
    IntentEntry::File file;
    file.base = recorded_base(value, "names a file without the folder it lies in");
    file.path = optional_text(value, "path").value_or("");
    file.before = optional_text(value, "before");
    file.after = optional_text(value, "after");
    file.kept = optional_text(value, "kept");
    for (const auto& [key, size] : {std::pair{"before_bytes", &file.before_bytes}, {"after_bytes", &file.after_bytes}})
        if (const Json* n = read::member(value, key)) {
            if (!n->is_number_unsigned())
                unusable_record(fmt::format("names a size of {} that is not one", text::lossy_utf8(file.path)));
            *size = n->get<std::uint64_t>();
        }
    const Json* folder = read::member(value, "folder");
    if (folder && !folder->is_boolean()) unusable_record("has a folder mark that is not true or false");
    file.folder = folder && folder->get<bool>();
    if (const Json* tree = read::member(value, "after_files")) {
        // Only a delivered folder has files below it.
        if (!tree->is_object() || !file.folder)
            unusable_record(fmt::format("names the files of {} in a way no record does", text::lossy_utf8(file.path)));
        for (const auto& [below, digest] : tree->items()) {
            const std::optional<std::string> sum = digest.is_string() ? std::optional(digest.get<std::string>())
                                                                      : std::nullopt;
            if (below.empty() || !sum || !is_digest(sum, true))
                unusable_record(
                    fmt::format("names a digest of a file below {} that is not one", text::lossy_utf8(file.path)));
            file.after_files.emplace(below, *sum);
        }
    }
    const stdfs::path path(file.path);
    if (const Json* made = read::member(value, "new_folders")) {
        // Never more than the folders the path itself names below its base.
        const auto depth = static_cast<std::uint64_t>(std::distance(path.begin(), path.end()));
        if (!made->is_number_unsigned() || made->get<std::uint64_t>() >= std::max<std::uint64_t>(depth, 1))
            unusable_record(
                fmt::format("names a count of folders made for {} that is not one", text::lossy_utf8(file.path)));
        file.new_folders = static_cast<unsigned>(made->get<std::uint64_t>());
    }
    bool inside = !file.path.empty() && !file.path.starts_with('/') && file.path.find('\0') == std::string::npos;
    for (const auto& piece : path) inside = inside && piece != "..";
    if (!inside) unusable_record(fmt::format("names a file {} that leaves its folder", text::lossy_utf8(file.path)));
    // A size is of a digest beside it, or of a kept file in the way whose
    // digest was not taken.
    if ((file.after_bytes && !file.after) || (file.before_bytes && !file.before && !file.kept))
        unusable_record(fmt::format("names a size of {} without the file it is of", text::lossy_utf8(file.path)));
    if (!is_digest(file.before, file.folder) || !is_digest(file.after, file.folder))
        unusable_record(fmt::format("names a digest of {} that is not one", text::lossy_utf8(file.path)));
    // A folder's digests are compared with one sum of what stands there:
    // all taken with one hash.
    std::set<std::size_t> lengths;
    for (const auto* digest : {&file.before, &file.after})
        if (*digest) lengths.insert((*digest)->size());
    for (const auto& [below, digest] : file.after_files) lengths.insert(digest.size());
    if (lengths.size() > 1)
        unusable_record(fmt::format("names digests of {} taken with two hashes", text::lossy_utf8(file.path)));
    if (file.kept && !detail::is_kept_copy_of(*file.kept, path.filename().string()))
        unusable_record(fmt::format("names {} as the kept copy of {}, which is not a name the program keeps it under",
                                    text::lossy_utf8(*file.kept), text::lossy_utf8(file.path)));
    return file;
}

// A folder the record says a change made on its way to what it delivers:
// a folder a delivery's row keeps its folders in, and a count of the
// folders on its path that did not stand, or the record is refused whole.
IntentEntry::NewFolder recorded_new_folder(const Json& value) {
    if (!value.is_object()) unusable_record("has a folder made that is not an object");
    IntentEntry::NewFolder folder;
    folder.base = recorded_base(value, "names a folder made without the folder it lies in");
    folder.path = optional_text(value, "path").value_or("");
    if (!deliveries::is_a_folder_row(folder.base, folder.path))
        unusable_record(
            fmt::format("names a folder made, {}, that is not one the program makes", text::lossy_utf8(folder.path)));
    const stdfs::path path(folder.path);
    const Json* missing = read::member(value, "missing");
    const auto depth = static_cast<std::uint64_t>(std::distance(path.begin(), path.end()));
    if (!missing || !missing->is_number_unsigned() || missing->get<std::uint64_t>() == 0 ||
        missing->get<std::uint64_t>() > depth)
        unusable_record(
            fmt::format("names a count of folders made for {} that is not one", text::lossy_utf8(folder.path)));
    folder.missing = static_cast<unsigned>(missing->get<std::uint64_t>());
    return folder;
}

// The text a record's keyed mark is taken over: the record's compact text
// without it.
std::string marked_text(std::string_view unmarked) { return "record of intent\n" + std::string(unmarked); }

// The member RecordWriter::save appends last to a record's compact text.
constexpr std::string_view kMarkMember = ",\"mark\":\"";

// Whether `text`, a record as this version writes it, carries the keyed
// mark this program gives it (RecordWriter::save): taken over the very bytes that
// were marked, the text less its last member. Not over a text printed again
// from the parsed value: two names that differ only in bytes that are not
// UTF-8 are written alike, their parse keeps one, and the record would then
// fail its own mark.
bool own_record_text(std::string_view text) {
    if (!text.ends_with("\"}")) return false;
    const auto at = text.rfind(kMarkMember);
    if (at == std::string_view::npos) return false;
    const auto from = at + kMarkMember.size();
    const std::string_view mark = text.substr(from, text.size() - 2 - from);
    std::string unmarked(text.substr(0, at));
    unmarked += '}';
    const auto expected = fs::keyed_digest(marked_text(unmarked), false);
    return expected && *expected == mark;
}

// Whether `value`, an earlier version's record, carries the keyed mark:
// that version took it over the compact text of the value without it.
bool own_record(const Json& value) {
    const Json* mark = read::member(value, "mark");
    if (!mark || !mark->is_string()) return false;
    try {
        Json unmarked = value;
        unmarked.erase("mark");
        const auto expected = fs::keyed_digest(marked_text(json::to_compact(unmarked)), false);
        return expected && *expected == mark->get<std::string>();
    } catch (const std::exception&) {
        return false;
    }
}

// The record `value` says, `own` when it carries the program's mark.
Intent from_json(const Json& value, bool own) {
    if (!value.is_object()) unusable_record("is not a JSON object");
    Intent intent;
    intent.op = optional_text(value, "op").value_or("");
    if (const Json* pid = read::member(value, "pid"); pid && pid->is_number_integer()) intent.pid = pid->get<long>();
    const Json* writes_lock = read::member(value, "writes_lock");
    intent.writes_lock = writes_lock && writes_lock->is_boolean() && writes_lock->get<bool>();
    intent.installed_before = recorded_kept_file(value, "installed_before", ".installed.json");
    intent.lock_before = recorded_kept_file(value, "lock_before", ".lock.json");
    const Json* committed = read::member(value, "committed");
    if (!committed)
        intent.mark = Intent::Mark::none;
    else if (committed->is_boolean())
        intent.mark = committed->get<bool>() ? Intent::Mark::committed : Intent::Mark::open;
    else
        unusable_record("has a committed mark that is not true or false");
    const Json* entries = read::member(value, "entries");
    if (!entries || !entries->is_array()) unusable_record("has no list of entries");
    for (const auto& e : *entries) {
        if (!e.is_object()) unusable_record("has an entry that is not an object");
        IntentEntry entry;
        entry.package = optional_text(e, "package").value_or("");
        entry.before = optional_text(e, "before");
        entry.after = optional_text(e, "after");
        entry.work = recorded_paths(e, "work");
        entry.places = recorded_paths(e, "places");
        if (const Json* list = read::member(e, "set_aside")) {
            if (!list->is_array()) unusable_record("has a set_aside that is not a list");
            for (const auto& a : *list) {
                const Json* from = read::member(a, "from");
                const Json* to = read::member(a, "to");
                if (!from || !to) unusable_record("has a set_aside without both paths");
                entry.set_aside.push_back({recorded_path(*from), recorded_path(*to)});
            }
        }
        if (const Json* list = read::member(e, "files")) {
            if (!list->is_array()) unusable_record("has a files list that is not a list");
            for (const auto& f : *list) entry.files.push_back(recorded_file(f));
        }
        const Json* finished = read::member(e, "finished");
        entry.finished = finished && finished->is_boolean() && finished->get<bool>();
        if (const Json* list = read::member(e, "made")) {
            if (!list->is_array()) unusable_record("has a made list that is not a list");
            for (const auto& m : *list) {
                const Json* path = read::member(m, "path");
                const Json* dev = read::member(m, "dev");
                const Json* ino = read::member(m, "ino");
                if (!path || !dev || !ino || !dev->is_number_unsigned() || !ino->is_number_unsigned())
                    unusable_record("has a made folder without its path and identity");
                const Json* lost = read::member(m, "proof_lost");
                if (lost && !lost->is_boolean()) unusable_record("has a lost proof mark that is not true or false");
                auto proof = optional_text(m, "proof");
                // The secret the record's mark was made with is not the
                // one at hand: neither are its proofs'.
                const bool proof_lost = proof && (!own || (lost && lost->get<bool>()));
                entry.made.push_back(
                    {recorded_path(*path),
                     {static_cast<dev_t>(dev->get<std::uint64_t>()), static_cast<ino_t>(ino->get<std::uint64_t>())},
                     std::move(proof),
                     optional_text(m, "born"),
                     proof_lost,
                     optional_text(m, "token")});
            }
        }
        const Json* owner_made = read::member(e, "owner_made");
        entry.owner_made = owner_made && owner_made->is_boolean() && owner_made->get<bool>();
        if (const Json* list = read::member(e, "folders_made")) {
            if (!list->is_array()) unusable_record("has a folders_made that is not a list");
            for (const auto& f : *list) entry.folders_made.push_back(recorded_new_folder(f));
        }
        check_entry_paths(entry, intent.mark == Intent::Mark::committed, own);
        intent.entries.push_back(std::move(entry));
    }
    return intent;
}

bool is_regular_no_follow(const stdfs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_copies_in(const stdfs::path& dir, const std::vector<std::string>& files, bool any_tarball,
                      const std::vector<std::string>& kept_of, const std::vector<stdfs::path>& spared,
                      std::vector<std::string>& removed) {
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return;
    // The folder the sweep judges temporaries in, opened once.
    const fs::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        bool kept = false;
        for (const auto& file : kept_of) kept = kept || detail::is_kept_copy_of(name, file);
        bool ours = kept;
        // A copy being written beside one of `files`, or beside a kept copy
        // of one (a state file kept as it was, killed before its rename):
        // a temporary, judged as every temporary is, whatever the record says.
        const auto copied = fs::temporary_copy_target(name);
        for (const auto& file : files)
            ours = ours || (copied && (*copied == file || detail::is_kept_copy_of(*copied, file)));
        for (const auto& path : spared) ours = ours && path.filename() != name;
        // ".{owner}__{slug}-{version}.tgz.tmp-XXXXXX"
        if (!ours && any_tarball && copied) ours = copied->size() > 4 && copied->ends_with(".tgz");
        if (!ours || !is_regular_no_follow(it->path())) continue;
        // A temporary file goes only when its writer is gone: another run
        // (a key pin being written) may be filling it right now.
        if (kept ? ::unlink(it->path().c_str()) == 0 : fs::remove_abandoned_temporary(folder.get(), name))
            removed.push_back(name);
    }
}

}  // namespace

namespace detail {

bool is_kept_copy_of(std::string_view name, std::string_view file) {
    const std::string head = fmt::format(".{}.before-", file);
    if (file.empty() || !name.starts_with(head)) return false;
    const auto digits = [](std::string_view s) {
        return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::string_view tail = name.substr(head.size());
    const auto dash = tail.find('-');
    if (dash == std::string_view::npos) return digits(tail);
    return digits(tail.substr(0, dash)) && digits(tail.substr(dash + 1));
}

bool is_temporary_copy_of(std::string_view name, std::string_view file) { return fs::is_temporary_copy_of(name, file); }

}  // namespace detail

stdfs::path intent_path() { return prefix() / ".operation.record"; }

stdfs::path earlier_intent_path() { return prefix() / ".operation.json"; }

IntentEntry::Made made_record(const stdfs::path& path, int fd, const struct stat& st) {
    return {path, {st.st_dev, st.st_ino}, fs::folder_proof(fd), fs::birth_time(fd)};
}

std::optional<IntentEntry::Made> made_record(const stdfs::path& path, bool mark) {
    // One descriptor for the identity, the proof and the mark: a name
    // exchanged in between cannot lend the one its numbers and the other
    // its proof.
    fs::Fd fd;
    if (mark) fd = fs::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) fd = fs::Fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    auto made = made_record(path, fd.get(), st);
    if (mark && S_ISDIR(st.st_mode)) made.token = mark_made(fd.get());
    return made;
}

namespace {

// What judges the entry open as `fd` (status `st`) against `known` beyond
// its inode number, once it lies under another device number on the
// device of the folder holding it: whether it is the one made, or none
// when nothing at hand can tell (the secret its proof was made with lost).
std::optional<bool> proved_made(const IntentEntry::Made& known, int fd, const struct stat& st) {
    // No one can set a birth time: where one was recorded and is kept, it
    // tells without the secret.
    if (known.born)
        if (const auto born = fs::birth_time(fd)) return *born == *known.born;
    if (known.proof && !known.proof_lost) return fs::folder_proof(fd, false) == known.proof;
    // A record of an earlier version kept no proof: another user's entry is
    // never taken for the user's own.
    if (!known.proof) return st.st_uid == ::geteuid();
    return std::nullopt;
}

// What stands at `at` (never followed), open, with its status, when it has
// the inode number `known` was made with; a closed descriptor otherwise.
fs::Fd open_numbered(const IntentEntry::Made& known, const stdfs::path& at, struct stat& st) {
    fs::Fd fd(::open(at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_ino != known.id.ino) return fs::Fd();
    return fd;
}

// Whether the folder holding `at` lies on the device `dev`: the same file
// system mounted again (after a reboot, from another loop or mapped
// device). An inode number alone is no proof: another file system mounted
// there since has its own.
bool held_on(const stdfs::path& at, dev_t dev) {
    struct stat holder;
    const stdfs::path folder = at.parent_path().empty() ? stdfs::path(".") : at.parent_path();
    return ::stat(folder.c_str(), &holder) == 0 && holder.st_dev == dev;
}

constexpr std::string_view kMarkHead = "zuvu-zuzi made ";

// The token of the run's mark `name` in the open folder `folder`: a
// regular file of the user's own, one name, no larger than a mark, holding
// a mark. None otherwise. Reads no further than a mark's length.
std::optional<std::string> read_mark(int folder, const char* name) {
    const fs::Fd file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    constexpr std::size_t kMost = kMarkHead.size() + fs::kTokenDigits + 1;
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1 || st.st_size > static_cast<off_t>(kMost))
        return std::nullopt;
    char bytes[kMost + 1];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = fs::retry_interrupted([&] { return ::read(file.get(), bytes + got, sizeof bytes - got); });
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    const std::string_view text(bytes, got);
    if (got != kMost || !text.starts_with(kMarkHead) || !text.ends_with('\n')) return std::nullopt;
    return std::string(text.substr(kMarkHead.size(), fs::kTokenDigits));
}

std::optional<std::string> read_mark(int folder) { return read_mark(folder, std::string(kMadeMark).c_str()); }

// The folder `name` of the open folder `dir` (never followed; AT_FDCWD and
// a path alike), open to read, when it is the user's own, others may not
// write into it, and it holds the run's mark with `token`; a closed
// descriptor otherwise.
fs::Fd open_marked_at(int dir, const char* name, const std::string& token, struct stat& st) {
    fs::Fd folder(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || read_mark(folder.get()) != token)
        return fs::Fd();
    return folder;
}

// The same of the folder at `at`.
fs::Fd open_marked(const stdfs::path& at, const std::string& token, struct stat& st) {
    return open_marked_at(AT_FDCWD, at.c_str(), token, st);
}

// How many private folders of removals beside a name an undo looks into for
// what a cut removal took from it: one per run cut inside a removal there.
constexpr std::size_t kRemovalPlacesLooked = 64;

}  // namespace

std::optional<std::string> mark_made(int folder) {
    struct stat st;
    // A folder others may write would never be believed by its mark, which
    // would then stay there for good.
    if (::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || fs::inode_numbers_stay(st.st_dev))
        return std::nullopt;
    const auto made = fs::random_token();
    if (!made) return std::nullopt;
    const std::string& token = *made;
    const std::string name(kMadeMark);
    // A cut run's mark, which no record may name any more.
    if (read_mark(folder)) ::unlinkat(folder, name.c_str(), 0);
    const fs::Fd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return std::nullopt;
    const std::string text = std::string(kMarkHead) + token + "\n";
    // On disk before the record that names it.
    if (fs::retry_interrupted([&] { return ::write(file.get(), text.data(), text.size()); }) !=
            static_cast<ssize_t>(text.size()) ||
        fs::retry_interrupted([&] { return ::fsync(file.get()); }) != 0 || fs::flush(folder) != 0) {
        ::unlinkat(folder, name.c_str(), 0);
        return std::nullopt;
    }
    return token;
}

bool hidden_mark(int folder, std::string_view name) {
    if (!name.starts_with(kFuseHidden)) return false;
    const std::string entry(name);
    struct stat held;
    struct stat st;
    // Marks are written only where numbers do not stay (a FUSE driver's
    // folders); a file elsewhere is never taken for one. Nor is anything
    // but a regular file opened to tell.
    return ::fstat(folder, &held) == 0 && !fs::inode_numbers_stay(held.st_dev) &&
           ::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           read_mark(folder, entry.c_str()).has_value();
}

bool empty_but_for_mark(int parent, const std::string& name) noexcept {
    try {
        const fs::Fd folder(
            ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (!folder.valid() || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid() ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || fs::count_entries(folder.get()) != 1)
            return false;
        const auto names = fs::list_folder(folder.get());
        const std::string mark(kMadeMark);
        if (!names || *names != std::vector<std::string>{mark} || !read_mark(folder.get())) return false;
        return ::unlinkat(folder.get(), mark.c_str(), 0) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

void IntentEntry::drop_mark(const stdfs::path& path, const stdfs::path& at) const noexcept {
    for (const auto& m : made) {
        if (m.path != path || !m.token) continue;
        struct stat st;
        const fs::Fd folder = open_marked(at, *m.token, st);
        if (folder.valid() && ::unlinkat(folder.get(), std::string(kMadeMark).c_str(), 0) == 0) fs::flush(folder.get());
        return;
    }
}

IntentEntry::BroughtBack IntentEntry::bring_back_removed(const stdfs::path& path) const noexcept {
    const auto known = std::find_if(made.begin(), made.end(), [&](const Made& m) { return m.path == path && m.token; });
    if (known == made.end()) return BroughtBack::none;
    bool past_bound = false;
    try {
        const stdfs::path holder = path.parent_path().empty() ? stdfs::path(".") : path.parent_path();
        const fs::Fd folder(::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // One more than looked into: past the bound, a folder not found
        // may lie in one not looked into, and counts as stayed.
        auto places = folder.valid() ? fs::list_folder(folder.get(), fs::is_gone_folder, kRemovalPlacesLooked + 1)
                                     : std::nullopt;
        if (!places) return BroughtBack::none;
        past_bound = places->size() > kRemovalPlacesLooked;
        places->resize(std::min(places->size(), kRemovalPlacesLooked));
        const std::string name = path.filename().string();
        for (const auto& gone : *places) {
            // Private as a removal makes it, holding one entry alone.
            const fs::Fd place(
                ::openat(folder.get(), gone.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st;
            if (!place.valid() || ::fstat(place.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
                continue;
            const auto inside = fs::list_folder(
                place.get(), [](std::string_view) { return true; }, 2);
            if (!inside || inside->size() != 1) continue;
            // Judged inside the private folder held, where no one else may
            // rename anything, and renamed from there.
            const std::string& entry = inside->front();
            if (!open_marked_at(place.get(), entry.c_str(), *known->token, st).valid()) continue;
            if (fs::rename_noreplace(place.get(), entry.c_str(), folder.get(), name.c_str()) != 0)
                return BroughtBack::stayed;
            // Its private folder, empty now, goes with it: the sweep that
            // would take it has run.
            ::unlinkat(folder.get(), gone.c_str(), AT_REMOVEDIR);
            fs::flush(folder.get());
            return BroughtBack::back;
        }
    } catch (const std::exception&) {
    }
    return past_bound ? BroughtBack::stayed : BroughtBack::none;
}

std::optional<fs::FileId> IntentEntry::made_there(const stdfs::path& path, const stdfs::path& at) const {
    const auto known = std::find_if(made.begin(), made.end(), [&](const Made& m) { return m.path == path; });
    if (known == made.end()) return std::nullopt;
    struct stat st;
    // Known by what the run wrote into it, where its numbers say nothing.
    if (known->token && open_marked(at, *known->token, st).valid()) return fs::FileId{st.st_dev, st.st_ino};
    const fs::Fd fd = open_numbered(*known, at, st);
    if (!fd.valid()) return std::nullopt;
    const fs::FileId now{st.st_dev, st.st_ino};
    if (now.dev == known->id.dev) {
        // The inode number of a folder removed since is given to the next
        // one made: where the record holds a proof and the secret it was
        // made with is at hand, the proof decides on the same device too.
        if (known->proof && !known->proof_lost)
            if (const auto proof = fs::folder_proof(fd.get(), false))
                return *proof == *known->proof ? std::optional(now) : std::nullopt;
        return now;
    }
    if (!held_on(at, st.st_dev)) return std::nullopt;
    return proved_made(*known, fd.get(), st).value_or(false) ? std::optional(now) : std::nullopt;
}

bool IntentEntry::unknown_without_secret(const stdfs::path& path, const stdfs::path& at) const {
    const auto known = std::find_if(made.begin(), made.end(), [&](const Made& m) { return m.path == path; });
    if (known == made.end()) return false;
    struct stat st;
    const fs::Fd fd = open_numbered(*known, at, st);
    return fd.valid() && st.st_dev != known->id.dev && held_on(at, st.st_dev) &&
           !proved_made(*known, fd.get(), st).has_value();
}

std::string kept_name_of(std::string_view file_name, int n) {
    if (n <= 1) return fmt::format(".{}.before-{}", file_name, ::getpid());
    return fmt::format(".{}.before-{}-{}", file_name, ::getpid(), n);
}

void require_own_copy(const struct stat& st, const stdfs::path& shown, bool folder, const struct stat* kept_of) {
    if (const auto why = not_own_copy(st, folder, kept_of))
        unusable_record(fmt::format("names {}, which {}", shown.string(), *why));
}

void require_real_parent(const stdfs::path& path) {
    // The folders on the way from the prefix may have been swapped for links
    // since the record was written: the parent must resolve to the very
    // folder its text names under the prefix, or nothing below it is touched.
    const stdfs::path root = prefix().empty() ? stdfs::path(".") : prefix();
    const stdfs::path parent = path.parent_path().empty() ? stdfs::path(".") : path.parent_path();
    const stdfs::path rel = parent.lexically_normal().lexically_relative(root.lexically_normal());
    if (rel.empty() || *rel.begin() == "..")
        unusable_record(fmt::format("names {}, which is not inside the package prefix", path.string()));
    std::error_code ec1, ec2;
    const stdfs::path real_root = stdfs::canonical(root, ec1);
    const stdfs::path real_parent = stdfs::canonical(parent, ec2);
    // A parent that does not exist holds nothing to remove or move.
    if (ec2) return;
    const stdfs::path expected = rel == "." ? real_root : real_root / rel;
    if (ec1 || expected != real_parent)
        unusable_record(
            fmt::format("names {}, whose folder leads out of the package prefix through a link", path.string()));
}

namespace {

using Known = RecordWriter::Known;
using Memory = RecordWriter::Memory;

[[noreturn]] void throw_record_error(int err, const stdfs::path& path) {
    throw_os_error(err, "writing the record of the package operation " + path.string());
}

// `slot` written whole at `offset` of the record file open as `fd`.
void write_slot(int fd, const std::string& slot, off_t offset, const stdfs::path& path) {
    for (std::size_t done = 0; done < slot.size();) {
        const ssize_t n = fs::retry_interrupted(
            [&] { return ::pwrite(fd, slot.data() + done, slot.size() - done, offset + static_cast<off_t>(done)); });
        if (n <= 0) throw_record_error(n < 0 ? errno : EIO, path);
        done += static_cast<std::size_t>(n);
    }
}

// `length` bytes of the record file open as `fd` from `offset`, fewer at
// its end.
std::string read_record_span(int fd, std::uint64_t offset, std::size_t length, const stdfs::path& path) {
    std::string bytes(length, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = fs::retry_interrupted(
            [&] { return ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done)); });
        if (n < 0) throw_os_error(errno, "reading " + path.string());
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// The whole record file open as `fd`, read from its start.
std::string read_record_file(int fd, off_t size, const stdfs::path& path) {
    return read_record_span(fd, 0, static_cast<std::size_t>(size), path);
}

// The latest whole record of the record file open as `fd`, of `size`
// bytes: what slots::latest finds in the whole file, reading only the
// slots' headers and the latest record's bytes. `held` keeps those bytes.
std::optional<slots::Latest> read_latest_record(int fd, off_t size, const stdfs::path& path, std::string& held) {
    return slots::latest_read(
        static_cast<std::uint64_t>(size),
        [&](std::uint64_t offset, std::size_t length) { return read_record_span(fd, offset, length, path); }, held);
}

// Makes the record file anew, at the size that holds `bytes`. Once for a
// prefix, and again only for a record larger than a slot. Over a file that
// stands (a record it must not lose until this one is whole on disk), or
// larger than a first file: written whole, flushed, renamed in and its
// folder flushed, as a state file is. A first file where none stands:
// flushed once moved in, one journal commit where that takes two; a cut
// before the flush returns leaves a file the read takes for one never made
// (slots::cut_short_while_made), which is true: nothing the record names
// has begun.
void make_record_file(Memory& memory, const stdfs::path& path, std::uint64_t sequence, std::string_view bytes) {
    const std::size_t slot_size = slots::slot_size_for(bytes.size());
    const std::string image = slots::image(slot_size, sequence, bytes);
    memory.known.reset();
    const mode_t mode = fs::default_file_mode() & ~kOthersWriteBits;
    struct stat st;
    fs::FileId id;
    if (slot_size == slots::kFirstSlotSize && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        id = fs::place_entry(path, image, mode);
    } else {
        id = fs::replace_entry(path, image, mode);
        sync_folder(path.parent_path());
    }
    memory.known = Known{id, static_cast<off_t>(image.size()), 0, sequence};
}

// Writes `bytes` (empty: no operation) as the next record: over the older
// slot of the record file, then one fdatasync. A file that is not the
// user's own, not of this layout or too small for the record is made anew.
void write_record_bytes(Memory& memory, std::string_view bytes) {
    const stdfs::path path = intent_path();
    fs::Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || not_own_copy(st))
        return make_record_file(memory, path, memory.known ? memory.known->sequence + 1 : 1, bytes);
    const auto slot_size = slots::slot_size_of(static_cast<std::uint64_t>(st.st_size));
    std::optional<Known> at = memory.known;
    if (!at || at->id != fs::FileId{st.st_dev, st.st_ino} || at->size != st.st_size) {
        at.reset();
        std::string held;
        if (const auto latest = read_latest_record(fd.get(), st.st_size, path, held))
            at = Known{{st.st_dev, st.st_ino}, st.st_size, latest->index, latest->slot.sequence};
    }
    if (!slot_size || !at || slots::kHeaderSize + bytes.size() > *slot_size)
        return make_record_file(memory, path, at ? at->sequence + 1 : 1, bytes);
    // A number no slot holds yet, whatever wrote the file since this
    // process knew it (a slot cut short included).
    std::uint64_t sequence = at->sequence;
    for (int i = 0; i < 2; ++i) {
        char header[slots::kHeaderSize];
        const off_t offset = static_cast<off_t>(i) * static_cast<off_t>(*slot_size);
        if (::pread(fd.get(), header, sizeof header, offset) == static_cast<ssize_t>(sizeof header))
            sequence = std::max(sequence, slots::sequence_in(std::string_view(header, sizeof header)));
    }
    const std::string slot = slots::encode(sequence + 1, bytes);
    const int into = 1 - at->latest;
    // Until the flush says otherwise the older slot is the one written:
    // the next record goes into it again, never over the latest whole one.
    memory.known = Known{at->id, at->size, at->latest, sequence + 1};
    write_slot(fd.get(), slot, static_cast<off_t>(into) * static_cast<off_t>(*slot_size), path);
    // Written, not yet flushed: what a power cut may leave torn.
    static int slots_written = 0;
    crash_point(fmt::format("record-written-{}", ++slots_written));
    if (const int err = fs::flush_data(fd.get())) throw_record_error(err, path);
    memory.known->latest = into;
}

// Removes the record an earlier version left, once this version's record
// says what it said (or that nothing is under way).
void drop_earlier_record(Memory& memory) {
    if (!memory.earlier_stands) return;
    const stdfs::path path = earlier_intent_path();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw_os_error(errno, "removing the record of the package operation " + path.string());
    sync_folder(path.parent_path());
    memory.earlier_stands = false;
    memory.earlier_digest.reset();
}

// The bytes of the record file's latest record, empty when it says no
// operation is under way; none when there is no record file.
std::optional<std::string> read_record(Memory& memory) {
    const stdfs::path path = intent_path();
    record_read = path;
    fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::nullopt;
        unusable_record(errno == ELOOP ? "is not a regular file" : os_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) unusable_record(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) unusable_record("is not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool first_size = size <= 2 * slots::kFirstSlotSize;
    const bool of_this_layout = (first_size || slots::slot_size_of(size)) && size <= 2 * kStateFileLimit;
    // Judged by the very file read: a name swapped in between proves nothing.
    judge_record_file(path, st, [&] {
        if (!of_this_layout) return Names::unknown;
        const std::string file = read_record_file(fd.get(), st.st_size, path);
        const auto latest = slots::latest(file);
        if (!latest) return Names::unknown;
        return slots::cut_short_while_made(file) || latest->slot.bytes.empty() ? Names::no_change : Names::a_change;
    });
    if (!of_this_layout) unusable_record("is not a record this program wrote");
    std::string held;
    const auto latest = read_latest_record(fd.get(), st.st_size, path, held);
    if (!latest) {
        // Its first record never reached the disk: nothing it named was begun.
        if (slots::cut_short_while_made(read_record_file(fd.get(), st.st_size, path))) return std::string();
        unusable_record("holds no whole record");
    }
    memory.known = Known{{st.st_dev, st.st_ino}, st.st_size, latest->index, latest->slot.sequence};
    return std::string(latest->slot.bytes);
}

// The record of an earlier version (one JSON file), absent when there is none.
std::optional<std::string> read_earlier_record(Memory& memory) {
    const stdfs::path path = earlier_intent_path();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        const int err = errno;
        record_read = path;
        unusable_record(os_error_text(err));
    }
    record_read = path;
    memory.earlier_stands = true;
    if (!S_ISREG(st.st_mode)) unusable_record("is not a regular file");
    // Judged by the very file read: a name swapped in between proves nothing.
    const auto bytes = read_regular_file(path, kStateFileLimit, FollowLink::no, &st);
    if (!bytes) return std::nullopt;
    // An earlier version removed its record when its operation ended.
    judge_record_file(path, st, [] { return Names::a_change; });
    memory.earlier_digest = integrity::sha256_hex(*bytes);
    return bytes;
}

// The record `bytes` say; `earlier` for an earlier version's record file.
Intent parsed_record(const std::string& bytes, bool earlier) {
    const auto value = text::is_valid_utf8(bytes) ? json::try_parse(bytes) : std::nullopt;
    if (!value) unusable_record("is not JSON");
    return from_json(*value, earlier ? own_record(*value) : own_record_text(bytes));
}

}  // namespace

void RecordWriter::save(const Intent& intent) {
    ensure_prefix();
    try {
        // Compact: no person reads it, and a record naming every placed
        // file is written at each step.
        std::string bytes = record_text(intent,
                                        memory_.earlier_stands ? memory_.earlier_digest : std::optional<std::string>());
        // The user's keyed mark: what the record names was judged when it
        // was written, by this program (see check_delivered_files). Added
        // as the last member, as the writer would print it: the text is
        // written once however many files the record names. Its hex digits
        // need no escape; the reader takes the mark over the same bytes
        // (own_record_text).
        if (const auto mark = fs::keyed_digest(marked_text(bytes), true)) {
            bytes.pop_back();
            bytes += kMarkMember;
            bytes += *mark;
            bytes += "\"}";
        }
        // Never a record the reader refuses (no record file over twice the
        // limit): the change it would name stops here, before it touches
        // anything, and the record before it stands.
        if (slots::slot_size_for(bytes.size()) > kStateFileLimit)
            throw Error(fmt::format("it would be larger than the {} bytes a record may take", kStateFileLimit));
        write_record_bytes(memory_, bytes);
        if (memory_.earlier_stands) crash_point("record-beside-earlier");
        drop_earlier_record(memory_);
    } catch (const Error& e) {
        Error out(e.message());
        out.context("writing the record of the package operation " + intent_path().string());
        throw out;
    }
}

std::optional<Intent> RecordWriter::load() {
    const auto bytes = read_record(memory_);
    std::optional<Intent> intent;
    if (bytes && !bytes->empty()) intent = parsed_record(*bytes, false);
    const auto earlier = read_earlier_record(memory_);
    if (!earlier) {
        record_read = intent_path();
        return intent;
    }
    // A record written over the earlier one names it until that file is
    // gone: a run cut short between the two writes.
    if (intent) {
        const auto value = json::try_parse(*bytes);
        const Json* named = value ? read::member(*value, "supersedes") : nullptr;
        if (named && named->is_string() && named->get<std::string>() == integrity::sha256_hex(*earlier)) {
            record_read = intent_path();
            return intent;
        }
        // Else both could only stand after an earlier version ran over an
        // interrupted operation of this one: which came last, nothing says.
        unusable_record(fmt::format("stands beside {}, and nothing says which is the later", intent_path().string()));
    }
    return parsed_record(*earlier, true);
}

void flush_intent() {
    const stdfs::path path = intent_path();
    const fs::Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && !not_own_copy(st) &&
        slots::slot_size_of(static_cast<std::uint64_t>(st.st_size)) &&
        static_cast<std::uint64_t>(st.st_size) <= 2 * kStateFileLimit) {
        // The latest slot written again, as it stands, before the flush: a
        // write whose flush failed in an earlier run left its pages clean
        // and its error reported there, and a flush alone would now say it
        // is on the disk when it may not be.
        const std::string file = read_record_file(fd.get(), st.st_size, path);
        if (const auto latest = slots::latest(file)) {
            const std::string slot = slots::encode(latest->slot.sequence, latest->slot.bytes);
            write_slot(fd.get(), slot, static_cast<off_t>(latest->index) * static_cast<off_t>(file.size() / 2), path);
        }
        if (const int err = fs::flush_data(fd.get())) throw_os_error(err, "flushing " + path.string());
    } else if (fd.valid()) {
        if (const int err = fs::flush_data(fd.get())) throw_os_error(err, "flushing " + path.string());
    } else if (errno != ENOENT) {
        throw_os_error(errno, "flushing " + path.string());
    }
    // The rename that made it, or an earlier version's record.
    sync_folder(path.parent_path());
}

void RecordWriter::remove() {
    // An earlier version's record goes first: this version's file saying
    // that nothing is under way beside it would have it finished again.
    drop_earlier_record(memory_);
    // The file stays, its latest slot saying that nothing is under way:
    // made again, it would cost the journal commit it was made to spare.
    const stdfs::path path = intent_path();
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        try {
            write_record_bytes(memory_, {});
        } catch (const Error& e) {
            Error out(e.message());
            out.context("removing the record of the package operation " + path.string());
            throw out;
        }
    } else if (errno != ENOENT) {
        throw_os_error(errno, "removing the record of the package operation " + path.string());
    }
}

std::optional<std::string> read_state_bytes(const stdfs::path& path) {
    // A linked state file is read and written through its link; a state
    // file another user could have written is never kept as the user's.
    return read_own_state_file(path);
}

std::optional<stdfs::path> keep_state_file(const stdfs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw_os_error(errno, "keeping " + path.string());
    }
    // Hidden like the temporary copies of the state files: a name a user
    // would give a backup of their own is never swept as ours.
    const stdfs::path kept = path.parent_path() / kept_name_of(path.filename().string());
    // A name of this process's id is no other run's: one that stands there
    // was left by a run that died before its record named it. A folder that
    // takes no change refuses even the removal of a name not there: the
    // folder is named then, not a copy this run never made.
    if (::unlink(kept.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        struct stat left;
        if (::lstat(kept.c_str(), &left) == 0) throw_os_error(err, "removing " + kept.string());
        throw_folder_error(err, path.parent_path().string(), "keeping " + path.string());
    }
    const auto copy = [&] {
        struct stat opened {};
        auto bytes = read_own_state_file(path, &opened);
        if (!bytes) return false;
        // Kept with the program's mode: records read from a file others
        // could write are kept marked, so an undo that puts the copy back
        // does not make what another wrote the user's word.
        if (path.filename() == ".installed.json" && others_could_write(opened))
            if (auto value = text::is_valid_utf8(*bytes) ? json::try_parse(*bytes) : std::nullopt) {
                mark_others_could_write(*value);
                bytes = json::to_pretty(*value);
            }
        // The kept name itself is replaced, never written through.
        fs::replace_entry(kept, *bytes, 0644);
        return true;
    };
    // A copy of what it reads, never a second name of the file: an undo
    // trusts only a kept file of the user's own, no one else may write, with
    // one name; the state file itself may be a link, another user's, left
    // writable by others by an earlier version, or given a second name
    // (set aside as unreadable) before the run writes it.
    if (!copy()) return std::nullopt;
    sync_folder(path.parent_path());
    return kept;
}

namespace {

// The status of the file a kept copy keeps (".{file}.before-…" beside
// `file`); none when nothing stands there.
std::optional<struct stat> status_of_kept_file(const stdfs::path& kept) {
    std::string name = kept.filename().string();
    const auto at = name.rfind(".before-");
    if (!name.starts_with('.') || at == std::string::npos || at < 1) return std::nullopt;
    name = name.substr(1, at - 1);
    struct stat st;
    if (name.empty() || ::lstat((kept.parent_path() / name).c_str(), &st) != 0) return std::nullopt;
    return st;
}

}  // namespace

std::optional<std::string> read_kept_bytes(const stdfs::path& kept) {
    struct stat st;
    if (::lstat(kept.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw_os_error(errno, "reading " + kept.string());
    }
    if (!S_ISREG(st.st_mode)) unusable_record(fmt::format("names {}, which is not a regular file", kept.string()));
    auto bytes = read_regular_file(kept, kStateFileLimit, FollowLink::no, &st);
    const auto state_file = status_of_kept_file(kept);
    if (bytes) require_own_copy(st, kept, false, state_file ? &*state_file : nullptr);
    return bytes;
}

void check_kept_file(const stdfs::path& kept) {
    // Read whole as a state file is read. Bytes that do not parse go back
    // as they were kept, as the state file held them: the next write sets
    // them aside as it would have.
    try {
        read_kept_bytes(kept);
    } catch (const Error& e) {
        unusable_record(fmt::format("names {}, which cannot be read back ({})", kept.string(), e.what()));
    }
}

void check_kept_state(const Intent& intent) {
    // A kept file that is still the state file's own inode (the run never
    // wrote it) is not put back, only its second name removed.
    const auto check = [](const stdfs::path& path, const std::optional<stdfs::path>& kept) {
        struct stat k;
        struct stat now;
        if (!kept || ::lstat(kept->c_str(), &k) != 0) return;
        if (::lstat(path.c_str(), &now) == 0 && now.st_dev == k.st_dev && now.st_ino == k.st_ino) return;
        check_kept_file(*kept);
    };
    check(prefix() / ".installed.json", intent.installed_before);
    if (intent.writes_lock) check(prefix() / ".lock.json", intent.lock_before);
}

void restore_state_file(const stdfs::path& path, const std::optional<stdfs::path>& kept) {
    // A state file that holds what was kept (one the run never wrote: a
    // state write replaces the whole file or nothing) stays as it is, a
    // link, a file with other names or a mode of its own included: only the
    // kept copy goes. With nothing kept, none stood there (or a link to
    // nowhere, which stays): what stands there now the run made.
    if (!kept) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return;
            throw_os_error(errno, "reading " + path.string());
        }
        if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os_error(errno, "removing " + path.string());
        sync_folder(path.parent_path());
        return;
    }
    struct stat k;
    if (::lstat(kept->c_str(), &k) != 0) {
        if (errno == ENOENT) return;  // put back already
        throw_os_error(errno, "reading " + kept->string());
    }
    if (!S_ISREG(k.st_mode)) unusable_record(fmt::format("names {}, which is not a regular file", kept->string()));
    // The state file may still be the kept file's own inode (the run never
    // wrote it): a rename between two links of one file does nothing, so
    // the kept name is removed instead.
    struct stat now;
    const bool exists = ::lstat(path.c_str(), &now) == 0;
    bool same = exists && now.st_dev == k.st_dev && now.st_ino == k.st_ino;
    if (!same) check_kept_file(*kept);
    // One that cannot be read as the user's own (another exchanged it in)
    // is put back as before.
    const auto holds_kept = [&] {
        try {
            return read_state_bytes(path) == read_kept_bytes(*kept);
        } catch (const Error&) {
            return false;
        }
    };
    if (!same && holds_kept()) same = true;
    if (!same && exists && S_ISLNK(now.st_mode)) {
        // A state file that is a link was written through it, as every
        // state write is: the bytes go back through it too, and the link
        // stays.
        const auto bytes = read_kept_bytes(*kept);
        if (bytes) fs::atomic_write(path, *bytes);
        if (::unlink(kept->c_str()) != 0 && errno != ENOENT) throw_os_error(errno, "removing " + kept->string());
    } else if (same ? ::unlink(kept->c_str()) != 0 : ::rename(kept->c_str(), path.c_str()) != 0) {
        throw_os_error(errno, "putting " + path.string() + " back from " + kept->string());
    }
    sync_folder(path.parent_path());
}

void remove_kept_state(const Intent& intent) {
    for (const auto& kept : {intent.installed_before, intent.lock_before}) {
        if (!kept) continue;
        if (::unlink(kept->c_str()) != 0 && errno != ENOENT) throw_os_error(errno, "removing " + kept->string());
        sync_folder(kept->parent_path());
    }
}

std::vector<std::string> remove_temporary_copies_of(const stdfs::path& dir, const std::string& file) {
    std::vector<std::string> removed;
    remove_copies_in(dir, {file}, false, {}, {}, removed);
    return removed;
}

std::vector<std::string> remove_temporary_copies() {
    std::vector<std::string> removed;
    const stdfs::path root = prefix();
    // A kept state file the record names is what an undo puts back; when the
    // record cannot be read, none is touched.
    std::vector<std::string> kept_of = {".installed.json", ".lock.json"};
    std::vector<stdfs::path> spared;
    try {
        if (const auto intent = RecordWriter().load())
            for (const auto& kept : {intent->installed_before, intent->lock_before})
                if (kept) spared.push_back(*kept);
    } catch (const Error&) {
        kept_of.clear();
    }
    remove_copies_in(root,
                     {".installed.json", ".lock.json", intent_path().filename().string(),
                      earlier_intent_path().filename().string()},
                     false, kept_of, spared,
                     removed);
    remove_copies_in(root / ".cache", {"registry-keys.json"}, true, {}, {}, removed);
    // What a run killed while it copied a package folder across file
    // systems left beside the packages of one owner.
    if (const fs::Fd prefix_folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); prefix_folder.valid())
        for (const auto& owner : fs::list_folder(prefix_folder.get()).value_or(std::vector<std::string>{})) {
            if (owner.starts_with('.')) continue;
            const fs::Fd folder(
                ::openat(prefix_folder.get(), owner.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder.valid()) continue;
            for (const auto& name : fs::sweep_temporaries(folder.get())) removed.push_back(owner + "/" + name);
        }
    return removed;
}

}  // namespace vorl_duvu::core::state
