#pragma once
// What the program delivers outside the package prefix, one row per kind:
// where it lives, how its old bytes are kept while a change is open, how an
// undo gives it back, and which temporaries of it a locked verb sweeps. The
// record of intent's allow-list (core/intent), the undo and the sweeps read
// it; adding a kind is one row here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/intent.hpp"
#include "core/json.hpp"

namespace vorl_duvu::core::deliveries {

namespace stdfs = std::filesystem;

using Base = state::IntentEntry::File::Base;

enum class Kind { placed_file, managed_file, skill_folder, agent_settings, region_ledger };

struct Row {
    Kind kind;
    Base base;
    // Below the base: a fixed path, or for a folder kind the folders its
    // entries lie one below; empty where the package's manifest says.
    std::vector<std::string_view> where;
    bool folder;  // delivered whole, kept by one rename of the folder
    // How the old bytes are kept and given back, for the map and messages.
    std::string_view kept;
    // Whether a locked verb sweeps the temporaries of its atomic writes
    // (".{file}.tmp-XXXXXX") beside it.
    bool swept;
};

// The table, in a fixed order.
const std::vector<Row>& table();

// One entry of a manifest's install.place: the module's files `from`
// matches ("dir/pattern", one "*" at most) go into the workspace folder `to`.
struct PlaceEntry {
    std::string from;
    std::string to;
};
// The manifest's install.place entries, or for a board or project package
// without any, its layouts (when `module_dir` has them).
std::vector<PlaceEntry> place_entries(const Json& manifest, const stdfs::path& module_dir);
// Whether `name` matches `pattern` (one "*" at most).
bool matches_pattern(std::string_view name, std::string_view pattern);
// `path` without its empty and "." pieces and without a final slash.
std::string plain_text(std::string_view path);

// The folder a delivery's path is below: the home, or the workspace, the
// folder that holds the package prefix (~/project by default). Throws
// Error when the home cannot be determined (for the workspace, only where
// the prefix is the root folder): nothing is delivered to a place relative
// to the working folder, nor to a shared one standing in for the home.
stdfs::path base_folder(Base base);

// The folders of the skill row, by their place in `where`.
inline constexpr std::size_t kClaudeSkills = 0;
inline constexpr std::size_t kCodexSkills = 1;
inline constexpr std::size_t kOrphanedSkills = 2;

// How many copies of one skill the quarantine takes within one second: the
// first under the skill's name and the seconds, the others with a dash and
// 2 up to this after them. A record names no other.
inline constexpr int kQuarantinedCopies = 100;

// Where the table keeps `kind`: its fixed path or, for a folder kind, its
// `at`th folder, below its base (base_folder, throwing as it does). The one
// place the writers, the ledger, the settings and the quarantine take their
// paths from.
stdfs::path path_of(Kind kind, std::size_t at = 0);

// The files the table names outside the prefix by a fixed path (the
// agent's settings, the region ledger), below the home.
std::vector<stdfs::path> fixed_home_files(const stdfs::path& home);

// A package's manifests, each with the module folder it was read from.
using Manifests = std::vector<std::pair<stdfs::path, Json>>;

// The manifests of the module folders `folders` that have one (a folder
// that is a link, a checkout the user linked, may hold it as a link).
Manifests manifests_in(const std::vector<stdfs::path>& folders);

// One skill a module folder delivers: its name below a skills root, and
// whether it is the SKILL.md at the module's root (else the folder
// skills/<name>).
struct SkillSource {
    std::string name;
    bool root;
};
// The skills the module folder `module_dir` of the package `slug` delivers:
// each folder of skills/ that holds a SKILL.md, sorted by name, then `slug`
// for a SKILL.md at its root. A root skill that is a plugin (its
// .claude-plugin/plugin.json beside it) carries skills/ inside it and is the
// only one. A name that is not one safe path component is left out.
std::vector<SkillSource> skill_sources(const stdfs::path& module_dir, std::string_view slug);

// Whether a change of `package` (owner/slug) may name `path` (below `base`;
// `folder`: a folder delivered whole) as something it delivers, judged from
// the table and from `manifests` (the package's manifests, of each version
// the change names as module folder), never from the record alone: a placed
// file only in a folder the package places into, a managed file only where
// the package names it, a skill folder only under a name its module
// delivers (quarantined: that name, a dash and the time, and perhaps a dash
// and a number after it).
bool delivered(Base base, std::string_view path, bool folder, const Manifests& manifests, std::string_view package);

// Whether `path` lies where the table keeps a folder kind (one below a
// skills root), whatever its name.
bool in_a_folder_row(Base base, std::string_view path);

}  // namespace vorl_duvu::core::deliveries
