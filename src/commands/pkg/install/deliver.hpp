#pragma once
// What an install leaves in the coding agents' folders, as the install,
// update, uninstall and ci verbs call it: skills reconciled and mirrored,
// placed and managed files, and the allow rules of a package's tools. Each
// step works on the package's installed record and appends hints; none
// prints.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/pkg/transaction/transaction.hpp"
#include "core/beneath.hpp"
#include "core/deliveries.hpp"
#include "core/durable.hpp"
#include "core/json.hpp"
#include "core/package_state.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace stdfs = std::filesystem;

// One installed package as the delivery steps see it.
struct DeliveredPackage {
    stdfs::path module_dir;
    std::string package_type;  // canonical page type; only "skill" matters
    std::string slug;          // names the root skill
    std::string name;          // the display name used in messages
    // Where every file and folder the delivery makes, moves or removes is
    // recorded, to be flushed before the record names it.
    core::durable::Set& written;
    // The operation whose last recorded change installs this package: the
    // files it places or re-asserts are named there first (see
    // reconcile_placed_files); a heal names one first
    // (Transaction::intend_deliveries).
    transaction::Transaction& journal;
    // The folders holding the version this replaces, set aside: their
    // manifests vouch for what the earlier record names.
    std::vector<stdfs::path> earlier = {};
    // What the module's files held when its tree was verified: each file
    // delivered from it is those bytes, or is not delivered. None where
    // nothing was verified (a development link to the user's checkout).
    const core::fs::JudgedFiles* judged = nullptr;
};

// Fresh install or upgrade: reconciles the skills against the names the
// previous record owned, drops the removed ones from the mirror, mirrors the
// delivered ones and returns them, for the new record. Throws Error (the OS
// text) when a unit cannot be removed or copied.
std::vector<std::string> deliver_skills(const DeliveredPackage& package, const core::state::RecordView& previous,
                                        hints::Hints& hints);

// Heal pass of a package already at the wanted version: reconciles only when
// something is missing or adoptable (storing the delivered skills in
// `record`), then mirrors. Throws like deliver_skills.
void heal_skills(const DeliveredPackage& package, core::state::RecordEditView record, hints::Hints& hints);

// Fresh install or upgrade: carries the previous record's placed files into
// `record`, then places files and re-asserts managed files. Never fails.
void deliver_files(const DeliveredPackage& package, const core::state::RecordView& previous,
                   core::state::RecordEditView record, hints::Hints& hints);

// Registers an allow rule for each safe "bin" name of the package's manifest
// and returns the package's rules (added now or already present). A rewrite
// of the settings is named under `journal`'s recorded change first
// (Transaction::rewrite_file).
std::vector<std::string> register_bin_permissions(const stdfs::path& module_dir, std::string_view name,
                                                  hints::Hints& hints, transaction::Transaction& journal);

// Uninstall, before anything is removed: what in the record cannot be undone
// safely (a placed-file key that leaves the workspace, a skill name that is
// not one path component), described for an error; nothing when all is safe.
std::optional<std::string> unsafe_delivery(const core::state::RecordView& record);

// Uninstall: the record's skills from both skills roots, the folders they
// leave recorded in `written`; each is set aside under `journal`'s last
// recorded change (deleted once it commits, given back if it is undone), as
// remove_placed_files does with the placed files. Only a skill
// `manifests` deliver is touched (vouched_skills). Never fails; a skill
// folder that stays is a SKILL_LEFT warning in `hints`.
void remove_delivered_skills_of(const core::state::RecordView& record, std::string_view package_name,
                                const core::deliveries::Manifests& manifests, hints::Hints& hints,
                                core::durable::Set& written, transaction::Transaction& journal);

// The names of `names` (a state record's delivered skills) that a module
// folder of `manifests` of the package `slug` delivers
// (core::deliveries::delivered); each other one is left alone, named in a
// SKILL_LEFT warning of `package_name`: the state file may not be the
// program's word alone.
std::vector<std::string> vouched_skills(const std::vector<std::string>& names, std::string_view package_name,
                                        std::string_view slug, const core::deliveries::Manifests& manifests,
                                        hints::Hints& hints);

// The allow rules `record` registered that the package asked for: the rule
// of a tool that one of `manifests` (the package's, of each version the
// change names) names in "bin" or in its posture's allow_bash, or that the
// posture cached in the record when it was fetched names. Each other one is
// left alone, named in a PERMISSIONS_LEFT warning of `package_name`: the
// state file may not be the program's word alone. The one judge of which
// recorded rules are the package's, as `vouched_skills` is of its skills.
std::vector<std::string> vouched_rules(const core::state::RecordView& record, std::string_view package_name,
                                       const core::deliveries::Manifests& manifests, hints::Hints& hints);

// Uninstall: removes from the agent's settings the rules of `name`'s
// registered rules that `vouched_rules` keeps and no other installed
// package still lists, the rewrite named under `journal`'s recorded change
// first. Returns the removed rules; a settings file that cannot be
// rewritten is an Error.
std::vector<std::string> remove_package_allow_rules(const core::state::InstalledState& installed, std::string_view name,
                                                    const core::deliveries::Manifests& manifests, hints::Hints& hints,
                                                    transaction::Transaction& journal);

// What the package of `record` put outside the prefix (its placed files,
// skill folders, and the allow rules no other package in `installed` still
// lists), set aside under `txn`'s last recorded change: given back if it is
// undone, deleted once it commits. For an uninstall, and for a link, whose
// checkout delivers nothing while the version it replaces goes. Only what
// the manifests in `module_folders` (where the installed version's module
// folder now lies, set aside) deliver is touched. What stays is named in
// `hints`.
void remove_deliveries(const core::state::RecordView& record, const core::state::InstalledState& installed,
                       std::string_view name, const std::vector<stdfs::path>& module_folders, hints::Hints& hints,
                       transaction::Transaction& txn);

}  // namespace vorl_duvu::commands::pkg::install
