#pragma once
// What the program delivers outside the package prefix, one row per kind:
// where it lives and whether it is delivered whole as a folder. The record
// of intent's allow-list (core/intent), the undo and the sweeps read it for
// those paths; adding a kind is one row here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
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

// The sibling a managed file named `file_name` is written into before its
// rename: its extension replaced by "vorl-managed-new" (a name without one
// gets it appended after a dot).
std::string managed_sibling(std::string_view file_name);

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

// Whether a record may name `path` (below `base`; `folder`: a folder
// delivered whole) only on a manifest's word: anything but a file the table
// keeps at a fixed path (the agent's settings, the region ledger).
bool named_by_a_manifest(Base base, std::string_view path, bool folder);

// Whether `path` lies where the table keeps a folder kind (one below a
// skills root), whatever its name.
bool in_a_folder_row(Base base, std::string_view path);
// Whether `path` is itself a folder where the table keeps a folder kind (a
// skills root), written plain (plain_text).
bool is_a_folder_row(Base base, std::string_view path);

// Whether what a package names goes to a file at that name, or is a folder
// its files go into.
enum class Reach { file, folder };

// The places no package may name as where its files go: what the program
// writes itself (the package prefix with everything in it, the agent's
// settings it edits, its folder in the home, its configuration folder), what
// another delivery owns (the table's fixed files and folders), and any
// project's .git. A destination is refused when it is such a place or lies
// inside one, and a file also when one lies below it (a file at that name
// would stand where the place's folder goes).
//
// Judged where the writers would write: below the base folder (the home, the
// workspace) with every link on the way to the base followed, and none below
// it, which no writer follows (it refuses the write there). A place is known
// by the path the program names it by, by that name in the folder it
// resolves to, and by where a link at that name leads. Names are compared
// with their case folded, on every file system: a folder may ignore case
// (FAT, SMB, a case-folding ext4 folder), which no look at one name shows for
// the next, and no package needs a name that differs from one of these by
// case alone. A folder that exists is also compared by its identity, which
// a second name of it (another spelling where case is ignored, a bind mount)
// shares.
class Reserved {
public:
    // The places as they are now; a place whose base cannot be determined
    // (no home) is left out, as nothing is delivered there.
    Reserved();

    // Why a package may not name `rel` below `base` (its own words: a
    // relative path), or none when it may. The reason names the destination
    // and the place by the paths the user knows.
    std::optional<std::string> refusal(Base base, std::string_view rel, Reach reach) const;

private:
    // A path as the writers reach it: the path, its pieces below the root
    // case folded, and the identity of each of them that exists, from the
    // root down (none past a link, which no writer follows).
    struct Resolved {
        stdfs::path real;
        std::vector<std::string> pieces;
        std::vector<std::pair<dev_t, ino_t>> ids;
        bool ended = false;  // a piece is missing or a link: no more identities
    };

public:
    // A folder below a base reached once, for the refusals of the many names
    // a package places in it (`refusal_inside`): its pieces are not looked
    // at again for each.
    struct Reached {
        Base base = Base::workspace;
        std::string rel;                 // as written
        std::optional<std::string> why;  // a refusal of it as written
        Resolved at;
        stdfs::path shown;
    };
    Reached reach(Base base, std::string_view rel) const;
    // As `refusal` of the folder's path joined with `rel`; a folder refused
    // as written refuses every name inside it, in its own words. `folder`
    // is as it was once this returns.
    std::optional<std::string> refusal_inside(Reached& folder, std::string_view rel, Reach reach) const;

private:
    // `rel` followed down from where `path` stands.
    void descend(Reached& path, std::string_view rel) const;
    // Of the path `at`, shown as `folder` joined with `name` (when given).
    std::optional<std::string> judged(const Resolved& at, const stdfs::path& folder, std::string_view name,
                                      Reach reach) const;
    struct Place {
        Resolved at;
        stdfs::path shown;
        std::string_view noun;
        std::string_view clause;
    };
    struct Folder {
        stdfs::path shown;
        std::optional<Resolved> at;  // none: it cannot be determined
        std::string why;             // and why not
    };
    // `path` as written, or with `follow` as the system resolves it.
    static Resolved resolved(const stdfs::path& path, bool follow);
    static void extend(Resolved& r, const std::string& name);
    void add(const stdfs::path& path, std::string_view noun, std::string_view clause);

    std::vector<Place> places_;
    Folder home_;
    Folder workspace_;
};

}  // namespace vorl_duvu::core::deliveries
