#include "core/deliveries.hpp"

#include <algorithm>
#include <system_error>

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
        {Kind::placed_file,
         Base::workspace,
         {},
         false,
         "hard link beside it, or a copy; moved there on removal",
         false},
        {Kind::managed_file, Base::home, {}, false, "hard link beside it, or a copy", false},
        {Kind::skill_folder,
         Base::home,
         {".claude/skills", ".codex/skills", kQuarantine},
         true,
         "the folder renamed beside it whole",
         false},
        {Kind::agent_settings, Base::home, {".claude/settings.json"}, false, "hard link beside it, or a copy", true},
        {Kind::region_ledger,
         Base::home,
         {".vorl/automode-region.json"},
         false,
         "hard link beside it, or a copy",
         true},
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
            if (named_by_manifests(row.kind, path, manifests)) return true;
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

bool in_a_folder_row(Base base, std::string_view path) {
    for (const auto& row : table())
        if (row.base == base && row.folder)
            for (const auto where : row.where)
                if (one_below(path, where)) return true;
    return false;
}

}  // namespace vorl_duvu::core::deliveries
