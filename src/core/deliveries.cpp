#include "core/deliveries.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/manifest.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace vorl_duvu::core::deliveries {

namespace read = json::read;

namespace {

constexpr std::string_view kQuarantine = ".vorl/orphaned-skills";

}  // namespace

const std::vector<Row>& table() {
    static const std::vector<Row> rows = {
        {Kind::placed_file, Base::workspace, {}, false},
        {Kind::managed_file, Base::home, {}, false},
        {Kind::skill_folder, Base::home, {".claude/skills", ".codex/skills", kQuarantine}, true},
        {Kind::agent_settings, Base::home, {".claude/settings.json"}, false},
        {Kind::region_ledger, Base::home, {".vorl/automode-region.json"}, false},
    };
    return rows;
}

std::string plain_text(std::string_view path) {
    std::string out;
    for (const auto& piece : stdfs::path(path)) {
        const std::string text = piece.string();
        if (text.empty() || text == "." || text == "/") continue;
        if (!out.empty()) out += '/';
        out += text;
    }
    return out;
}

bool matches_pattern(std::string_view name, std::string_view pattern) {
    const std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) return name == pattern;
    const std::string_view head = pattern.substr(0, star);
    const std::string_view tail = pattern.substr(star + 1);
    return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

std::vector<PlaceEntry> place_entries(const Json& manifest, const stdfs::path& module_dir) {
    std::vector<PlaceEntry> out;
    if (const Json* place = read::array(read::member(manifest, "install"), "place")) {
        for (const Json& e : *place) {
            auto from = read::text(&e, "from");
            auto to = read::text(&e, "to");
            if (from && to) out.push_back({*from, *to});
        }
    }
    if (out.empty()) {
        const auto kind = read::text(&manifest, "kind");
        std::error_code ec;
        if ((kind == "board" || kind == "project") && stdfs::is_directory(module_dir / "layouts", ec))
            out.push_back({"layouts/*.json", "project-content/layouts/"});
    }
    return out;
}

namespace {

stdfs::path home_folder() {
    if (auto home = fs::home_dir(); home && home->is_absolute()) return *home;
    throw Error(
        "Could not determine home directory: HOME is not set to an absolute path and the user database names no "
        "home for this user, so nothing is delivered there. Set HOME to your home folder");
}

}  // namespace

stdfs::path base_folder(Base base) {
    if (base == Base::home) return home_folder();
    const stdfs::path prefix = state::prefix();
    if (prefix.empty() || prefix == prefix.root_path()) return home_folder() / "project";
    return prefix.parent_path();
}

stdfs::path path_of(Kind kind, std::size_t at) {
    for (const auto& row : table())
        if (row.kind == kind && at < row.where.size()) return base_folder(row.base) / row.where[at];
    throw Error("no such delivery in the table");
}

std::vector<stdfs::path> fixed_home_files(const stdfs::path& home) {
    std::vector<stdfs::path> out;
    for (const auto& row : table())
        if (!row.folder && row.base == Base::home)
            for (const auto where : row.where) out.push_back(home / where);
    return out;
}

std::string managed_sibling(std::string_view file_name) {
    return stdfs::path(file_name).replace_extension("vorl-managed-new").string();
}

namespace {

// Whether `path` is one component below the folder `folder`.
bool one_below(std::string_view path, std::string_view folder) {
    const std::string head = std::string(folder) + "/";
    return path.starts_with(head) && path.size() > head.size() &&
           path.substr(head.size()).find('/') == std::string_view::npos;
}

bool named_by_manifests(Kind kind, std::string_view path, const std::vector<std::pair<stdfs::path, Json>>& manifests) {
    const stdfs::path as_path(path);
    for (const auto& [module_dir, manifest] : manifests) {
        if (kind == Kind::managed_file) {
            const Json* list = read::array(&manifest, "managed_files");
            if (!list) continue;
            for (const auto& m : *list)
                if (const auto dest = read::text(&m, "dest"); dest && dest->starts_with("~/"))
                    if (plain_text(dest->substr(2)) == path) return true;
            continue;
        }
        // A placed file lies in a folder the package places into, under a
        // name its pattern gives.
        for (const auto& entry : place_entries(manifest, module_dir)) {
            const std::string from_name = stdfs::path(entry.from).filename().string();
            if (plain_text(entry.to) == plain_text(as_path.parent_path().string()) &&
                matches_pattern(as_path.filename().string(), from_name))
                return true;
        }
    }
    return false;
}

// Whether `name`, a folder one below a skills root, is a skill one of
// `manifests`' module folders delivers; in the quarantine, that name, a
// dash and the seconds it was moved there, and where another moved there in
// the same second had that name, a dash and the number the quarantine gives
// it (2 to 100, as written): any other number after the seconds would name
// the quarantined copy of another skill, one whose name is this one's, a
// dash and digits ("a-1-1700000000" is "a-1"'s, never "a"'s).
bool names_a_skill(std::string_view name, bool quarantined, const Manifests& manifests, std::string_view package) {
    const std::size_t slash = package.rfind('/');
    const std::string_view slug = slash == std::string_view::npos ? package : package.substr(slash + 1);
    for (const auto& [module_dir, manifest] : manifests)
        for (const auto& skill : skill_sources(module_dir, slug)) {
            if (!quarantined) {
                if (name == skill.name) return true;
                continue;
            }
            const std::string_view rest = name.starts_with(skill.name + "-") ? name.substr(skill.name.size() + 1)
                                                                             : std::string_view();
            const auto digits = [](std::string_view text) {
                return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
            };
            const auto copy_number = [&](std::string_view text) {
                if (!digits(text) || text.size() > 3 || text.front() == '0') return false;
                const int n = std::stoi(std::string(text));
                return n >= 2 && n <= kQuarantinedCopies;
            };
            const std::size_t dash = rest.find('-');
            if (dash == std::string_view::npos ? digits(rest)
                                               : digits(rest.substr(0, dash)) && copy_number(rest.substr(dash + 1)))
                return true;
        }
    return false;
}

}  // namespace

Manifests manifests_in(const std::vector<stdfs::path>& folders) {
    Manifests out;
    for (const auto& folder : folders) {
        std::error_code ec;
        // A linked checkout, the user's own folder, may hold its manifest as a link.
        const auto follow = stdfs::is_symlink(folder, ec) ? state::FollowLink::yes : state::FollowLink::no;
        try {
            if (auto manifest = manifest::read_manifest(folder, follow)) out.emplace_back(folder, std::move(*manifest));
        } catch (const Error&) {
        }
    }
    return out;
}

std::vector<SkillSource> skill_sources(const stdfs::path& module_dir, std::string_view slug) {
    const auto is_file = [](const stdfs::path& p) {
        std::error_code ignored;
        return stdfs::is_regular_file(p, ignored);
    };
    std::error_code ec;
    std::vector<SkillSource> out;
    const bool root = is_file(module_dir / "SKILL.md");
    const bool plugin = root && is_file(module_dir / ".claude-plugin" / "plugin.json");
    if (!plugin) {
        stdfs::directory_iterator it(module_dir / "skills", ec);
        for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
            if (!is_file(it->path() / "SKILL.md")) continue;
            std::string name = text::lossy_utf8(it->path().filename().string());
            if (fs::is_safe_component(name)) out.push_back({std::move(name), false});
        }
        std::sort(out.begin(), out.end(), [](const SkillSource& a, const SkillSource& b) { return a.name < b.name; });
    }
    if (root && fs::is_safe_component(slug)) out.push_back({std::string(slug), true});
    return out;
}

bool delivered(Base base, std::string_view path, bool folder, const Manifests& manifests, std::string_view package) {
    for (const auto& row : table()) {
        if (row.base != base || row.folder != folder) continue;
        if (row.where.empty()) {
            // Never a place the program or another delivery owns, which no
            // install of the package wrote, whatever a record says.
            if (named_by_manifests(row.kind, path, manifests) && !Reserved().refusal(base, path, Reach::file))
                return true;
            continue;
        }
        for (const auto where : row.where) {
            if (!folder) {
                if (path == where) return true;
                continue;
            }
            if (!one_below(path, where)) continue;
            if (row.kind != Kind::skill_folder) return true;
            if (names_a_skill(path.substr(where.size() + 1), where == kQuarantine, manifests, package)) return true;
        }
    }
    return false;
}

bool named_by_a_manifest(Base base, std::string_view path, bool folder) {
    if (folder) return true;
    const std::string plain = plain_text(path);
    for (const auto& row : table())
        if (row.base == base && !row.folder && std::find(row.where.begin(), row.where.end(), plain) != row.where.end())
            return false;
    return true;
}

bool in_a_folder_row(Base base, std::string_view path) {
    for (const auto& row : table())
        if (row.base == base && row.folder)
            for (const auto where : row.where)
                if (one_below(path, where)) return true;
    return false;
}

bool is_a_folder_row(Base base, std::string_view path) {
    if (plain_text(path) != path) return false;
    for (const auto& row : table())
        if (row.base == base && row.folder)
            for (const auto where : row.where)
                if (path == where) return true;
    return false;
}

namespace {

// `name` with its case folded: lowered, raised and lowered again, so that
// what a file system folds to an ASCII letter (the long s, the Kelvin sign,
// a ligature such as "fi") compares as that letter.
std::string folded(std::string_view name) {
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return text::ascii_lower(name);
    try {
        return text::to_lower(text::to_upper(text::to_lower(name)));
    } catch (const Error&) {
        return text::ascii_lower(name);  // without ICU, ASCII letters only
    }
}

// Whether `head` is the first pieces of `path` (or all of them).
bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& head) {
    return head.size() <= path.size() && std::equal(head.begin(), head.end(), path.begin());
}

bool exists(const std::vector<std::string>& pieces, const std::vector<std::pair<dev_t, ino_t>>& ids) {
    return ids.size() == pieces.size() + 1;
}

// What the program writes itself outside the table's fixed places, below
// the home unless said: no package's file goes there either.
constexpr std::string_view kOwnFolder = ".vorl";
constexpr std::string_view kLocalSettings = ".claude/settings.local.json";

// What each row's fixed place is, for the reason of a refusal.
std::pair<std::string_view, std::string_view> words_of(Kind kind, std::string_view where) {
    switch (kind) {
        case Kind::skill_folder:
            if (where == kQuarantine) return {"the quarantine of skills", "which this program keeps"};
            return {"a skills root", "whose skills are their packages' deliveries"};
        case Kind::agent_settings: return {"the agent's settings", "which this program edits"};
        case Kind::region_ledger: return {"the region ledger", "which this program keeps"};
        case Kind::placed_file:
        case Kind::managed_file: break;
    }
    return {"a file this program delivers", "which this program keeps"};
}

}  // namespace

void Reserved::extend(Resolved& r, const std::string& name) {
    r.real /= name;
    r.pieces.push_back(folded(name));
    if (r.ended) return;
    struct stat st {};
    if (::lstat(r.real.c_str(), &st) != 0) {
        r.ended = true;
        return;
    }
    r.ids.emplace_back(st.st_dev, st.st_ino);
    r.ended = S_ISLNK(st.st_mode);
}

Reserved::Resolved Reserved::resolved(const stdfs::path& path, bool follow) {
    std::error_code ec;
    const stdfs::path absolute = stdfs::absolute(path, ec);
    std::vector<std::string> names;
    for (const auto& piece : absolute.relative_path())
        if (!piece.empty()) names.push_back(piece.string());
    // With `follow`, every link followed as far as the path exists: what is
    // not there yet has no link to follow.
    std::size_t head = 0;
    stdfs::path real = absolute.root_path();
    for (std::size_t at = names.size(); follow; --at) {
        stdfs::path part = absolute.root_path();
        for (std::size_t i = 0; i < at; ++i) part /= names[i];
        if (auto canonical = stdfs::canonical(part, ec); !ec) {
            real = std::move(canonical);
            head = at;
            break;
        }
        if (at == 0) break;
    }
    Resolved out{real.root_path(), {}, {}, false};
    struct stat st {};
    if (::lstat(out.real.c_str(), &st) == 0)
        out.ids.emplace_back(st.st_dev, st.st_ino);
    else
        out.ended = true;
    std::vector<std::string> pieces;
    for (const auto& piece : real.relative_path())
        if (!piece.empty()) pieces.push_back(piece.string());
    for (std::size_t i = head; i < names.size(); ++i) {
        if (names[i] == ".") continue;
        if (names[i] != "..")
            pieces.push_back(names[i]);
        else if (!pieces.empty())
            pieces.pop_back();
    }
    for (const auto& piece : pieces) extend(out, piece);
    return out;
}

void Reserved::add(const stdfs::path& path, std::string_view noun, std::string_view clause) {
    // As the program names it, by its name in the folder it resolves to,
    // and where that name leads when it is a link (the user's settings kept
    // elsewhere): a destination that reaches any of these is refused.
    std::vector<Resolved> forms;
    forms.push_back(resolved(path, false));
    const std::string last = path.filename().string();
    if (!last.empty() && last != "." && last != "..") {
        forms.push_back(resolved(path.parent_path(), true));
        extend(forms.back(), last);
    }
    forms.push_back(resolved(path, true));
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const auto same = [&](const Place& p) { return p.at.pieces == forms[i].pieces && p.shown == path; };
        if (std::find_if(places_.begin(), places_.end(), same) == places_.end())
            places_.push_back({std::move(forms[i]), path, noun, clause});
    }
}

Reserved::Reserved() {
    const auto folder = [](Base base) {
        Folder f;
        try {
            f.shown = base_folder(base);
            f.at = resolved(f.shown, true);
        } catch (const Error& e) {
            f.why = e.message();
        }
        return f;
    };
    home_ = folder(Base::home);
    workspace_ = folder(Base::workspace);
    for (const auto& row : table()) {
        const Folder& base = row.base == Base::home ? home_ : workspace_;
        if (!base.at) continue;
        for (const auto where : row.where) {
            const auto [noun, clause] = words_of(row.kind, where);
            add(base.shown / where, noun, clause);
        }
    }
    try {
        add(state::prefix(), "the package prefix", "which holds this program's state and every package's module");
    } catch (const Error&) {
        // Without a prefix nothing is installed.
    }
    if (home_.at) {
        add(home_.shown / kLocalSettings, "the agent's local settings", "which this program edits");
        add(home_.shown / kOwnFolder, "this program's folder", "which it keeps for itself");
    }
    if (const auto config = fs::config_home())
        add(*config / "zuvu-zuzi", "this program's configuration folder", "which holds its settings and its key");
}

Reserved::Reached Reserved::reach(Base base, std::string_view rel) const {
    const Folder& folder = base == Base::home ? home_ : workspace_;
    Reached path{base, {}, folder.why, {}, folder.shown};
    if (!folder.at) return path;
    path.why.reset();
    path.at = *folder.at;
    descend(path, rel);
    return path;
}

void Reserved::descend(Reached& path, std::string_view rel) const {
    if (path.why) return;
    const Folder& folder = path.base == Base::home ? home_ : workspace_;
    path.rel = path.rel.empty() ? std::string(rel) : fmt::format("{}/{}", path.rel, rel);
    if (path.rel.starts_with('/')) {
        path.why = fmt::format("{} is not a path inside {}", path.rel, folder.shown.string());
        return;
    }
    for (const auto& piece : stdfs::path(rel)) {
        const std::string name = piece.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            path.why = fmt::format("{} leaves {}", (folder.shown / path.rel).string(), folder.shown.string());
            return;
        }
        path.shown /= name;
        extend(path.at, name);
    }
}

std::optional<std::string> Reserved::refusal(Base base, std::string_view rel, Reach reach) const {
    const Reached path = this->reach(base, rel);
    if (path.why) return path.why;
    return judged(path.at, path.shown, {}, reach);
}

std::optional<std::string> Reserved::refusal_inside(Reached& folder, std::string_view rel, Reach reach) const {
    if (folder.why) return folder.why;
    // One name in the folder, as a package places file after file: judged
    // with the name's piece (and identity) added to the folder's and taken
    // off again, nothing of the folder copied, and its path spelled only
    // for a refusal.
    if (!rel.empty() && rel != "." && rel != ".." && rel.find('/') == std::string_view::npos) {
        Resolved& at = folder.at;
        const std::size_t ids = at.ids.size();
        at.pieces.push_back(folded(rel));
        if (!at.ended) {
            std::string real = at.real.native();
            if (!real.ends_with('/')) real += '/';
            real += rel;
            struct stat st {};
            if (::lstat(real.c_str(), &st) == 0) at.ids.emplace_back(st.st_dev, st.st_ino);
        }
        // Taken off however the judgement ends.
        struct Restore {
            Resolved& at;
            std::size_t ids;
            ~Restore() {
                at.pieces.pop_back();
                at.ids.resize(ids);
            }
        } restore{at, ids};
        return judged(at, folder.shown, rel, reach);
    }
    Reached path = folder;
    descend(path, rel);
    if (path.why) return path.why;
    return judged(path.at, path.shown, {}, reach);
}

std::optional<std::string> Reserved::judged(const Resolved& at, const stdfs::path& folder, std::string_view name,
                                            Reach reach) const {
    // Spelled only for a refusal.
    const auto shown = [&] { return name.empty() ? folder : folder / std::string(name); };
    const bool here = exists(at.pieces, at.ids);
    // The place itself or inside it: by name, or by the identity of a
    // folder on the way (another name of the same folder).
    for (const auto& place : places_) {
        const bool there = exists(place.at.pieces, place.at.ids);
        const bool named = starts_with(at.pieces, place.at.pieces);
        if (!named && !(there && std::find(at.ids.begin(), at.ids.end(), place.at.ids.back()) != at.ids.end()))
            continue;
        if (named ? at.pieces.size() == place.at.pieces.size() : here && at.ids.back() == place.at.ids.back())
            return shown() == place.shown ? fmt::format("{} is {}, {}", shown().string(), place.noun, place.clause)
                                          : fmt::format("{} is {} {}, {}", shown().string(), place.noun,
                                                        place.shown.string(), place.clause);
        return fmt::format("{} lies inside {} {}, {}", shown().string(), place.noun, place.shown.string(),
                           place.clause);
    }
    // A file at a name on the way to one would stand where its folder goes.
    if (reach == Reach::file)
        for (const auto& place : places_)
            if (starts_with(place.at.pieces, at.pieces))
                return fmt::format("{} is on the way to {} {}, {}", shown().string(), place.noun, place.shown.string(),
                                   place.clause);
    const auto git = std::find(at.pieces.begin(), at.pieces.end(), ".git");
    if (git != at.pieces.end())
        return fmt::format("{} {} a project's .git folder, which only git writes", shown().string(),
                           git + 1 == at.pieces.end() ? "is" : "lies inside");
    return std::nullopt;
}

}  // namespace vorl_duvu::core::deliveries
