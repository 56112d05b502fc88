#pragma once
// Skill delivery: the skill folders a package ships are reconciled into the
// coding agents' skills roots (~/.claude/skills canonical, ~/.codex/skills a
// mirror). Byte-identical copies are adopted, partial ones completed,
// foreign folders left alone, and skills a new version stops shipping moved
// to ~/.vorl/orphaned-skills instead of deleted. Never prints.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/beneath.hpp"
#include "core/durable.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::transaction {
class Transaction;
}

namespace vorl_duvu::commands::pkg::install {

namespace stdfs = std::filesystem;

// One deliverable skill: its folder name under a skills root, and the pairs
// (source in the module directory, name inside the folder; empty: the
// source folder's contents go straight into it). Every source is read as
// core/sources reads a package's files, from `module`: a link, FIFO or
// device among them refuses the unit (core::fs::NotASource).
struct SkillUnit {
    std::string name;
    std::vector<std::pair<stdfs::path, std::string>> files;
    stdfs::path module;
    // What the module's files held when its tree was verified: a file is
    // delivered as those bytes or not at all (none: nothing verified).
    const core::fs::JudgedFiles* judged = nullptr;
};

struct SkillReconcile {
    std::vector<std::string> delivered;    // owned after the reconcile (sorted)
    std::vector<std::string> adopted;      // identical folders taken over (sorted)
    std::vector<std::string> completed;    // partial copies replaced (sorted)
    std::vector<std::string> collisions;   // foreign and different, untouched (sorted)
    std::vector<std::string> removed;      // owned before, no longer shipped (sorted)
    std::vector<std::string> quarantined;  // quarantine folders, processing order
};

// Where the table of deliveries keeps the skills roots and the quarantine
// (~/.claude/skills, ~/.codex/skills, ~/.vorl/orphaned-skills). Each throws
// Error when the home cannot be determined: no skill goes anywhere else.
stdfs::path user_skills_root();
stdfs::path codex_skills_root();
stdfs::path quarantine_root();

// The package's units; a unit whose name is not one safe path component (an
// empty or ".." slug) is left out. Never fails.
std::vector<SkillUnit> package_skill_units(const stdfs::path& module_dir, std::string_view package_type,
                                           std::string_view slug);
// The root folders that belong to the root skill, sorted by name.
std::vector<stdfs::path> referenced_root_entries(const stdfs::path& module_dir, std::string_view package_type);

// The writers below record in `record` every file and folder they make,
// move or remove, for the operation to flush before its record names them.
// Each skill folder they replace or remove is named first under `journal`'s
// last recorded change and set aside whole (Transaction::replace_folder),
// and a new folder is made aside and moved into place in one move: an undo
// finds either what stood there or the whole new folder, and gives the old
// one back.

// Throws Error (the OS text) when removing or copying a unit fails. Owned
// names that are not safe path components are ignored, never removed.
SkillReconcile reconcile_package_skills(const stdfs::path& module_dir, std::string_view package_type,
                                        std::string_view slug, const stdfs::path& skills_root,
                                        const std::vector<std::string>& owned_before, core::durable::Set& record,
                                        transaction::Transaction& journal,
                                        const core::fs::JudgedFiles* judged = nullptr);
hints::Hints skill_reconcile_hints(std::string_view package_name, const SkillReconcile& reconcile);

using UnitFiles = std::vector<std::pair<stdfs::path, std::string>>;
void deliver_unit(const SkillUnit& unit, const stdfs::path& dest, core::durable::Set& record);
// With `within`, the bytes of all its files together are read no further
// than that: a file past it is not read, and the copy throws.
void copy_dir_all(const stdfs::path& src, const stdfs::path& dst, core::durable::Set& record,
                  std::optional<std::uint64_t> within = std::nullopt);
bool paths_equivalent(const stdfs::path& a, const stdfs::path& b);
bool unit_matches_dest(const SkillUnit& unit, const stdfs::path& dest);
bool dest_subset_of(const stdfs::path& dest, const stdfs::path& src);
// Delivers the unit into a fresh mkdtemp folder and tests the destination
// against it; the folder is removed afterwards.
bool unit_subsumes_dest(const SkillUnit& unit, const stdfs::path& dest);
bool backfill_needs_reconcile(const std::vector<SkillUnit>& units, const stdfs::path& skills_root,
                              const std::vector<std::string>& owned);
// Mirrors each named skill folder of `source_root` into `mirror_root`
// where the mirror does not hold it already; the count copied. Each source
// is read no further than the bytes its unit of `units` delivers (none for
// a name without one): one of more is not mirrored.
std::size_t mirror_delivered_skills(const stdfs::path& source_root, const stdfs::path& mirror_root,
                                    const std::vector<std::string>& names, const std::vector<SkillUnit>& units,
                                    core::durable::Set& record, transaction::Transaction& journal);
// Removes the named skills' folders from `skills_root`; each that stays (a
// skills folder its owner may not change) as its path and the reason.
std::vector<std::pair<stdfs::path, std::string>> remove_delivered_skills(const stdfs::path& skills_root,
                                                                         const std::vector<std::string>& names,
                                                                         core::durable::Set& record,
                                                                         transaction::Transaction& journal);

}  // namespace vorl_duvu::commands::pkg::install
