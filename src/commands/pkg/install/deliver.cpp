/*
 * Puts a package's deliveries outside its module folder in place and takes them away again: skill
 * folders, managed and placed files, and allow rules in the agent's settings. Skill names from a
 * state record, and rules from a record others could write, count only when a package manifest
 * bears them out; what fails that test is left where it is. The functions that change the disk
 * pass the journal down to the calls that do so, and mostly report through hints. Removal runs
 * through remove_deliveries, which gathers the verified manifests once and hands them to each
 * step.
 */
#include "commands/pkg/install/deliver.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "commands/pkg/automode/automode.hpp"
#include "commands/pkg/install/placed.hpp"
#include "commands/pkg/install/skills.hpp"
#include "commands/pkg/install/verified.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/intent.hpp"
#include "core/manifest.hpp"
#include "core/permissions.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

namespace perms = core::permissions;
namespace read = core::json::read;

// Each skill folder in `left` that stays, though no record will name it any
// more, told with where it is and why.
void skills_left(std::string_view package_name, const std::vector<std::pair<stdfs::path, std::string>>& left,
                 hints::Hints& hints) {
    for (const auto& [folder, why] : left)
        hints.push_back(
            hints::Hint::warn("SKILL_LEFT", fmt::format("{}: the skill folder {} was left in place ({}); no "
                                                        "record names it any more",
                                                        package_name, folder.string(), why))
                .with_action("delete it yourself if it is no longer wanted"));
}

// Reconcile, its hints, and the mirror copies of the skills no longer shipped.
std::vector<std::string> reconcile(const DeliveredPackage& p, const std::vector<std::string>& owned,
                                   hints::Hints& hints) {
    // owned is the list of skills this package may replace or remove, so callers pass it through
    // vouched_skills first. The result splits in two: r.removed drives the clean-up of the mirror
    // below, and r.delivered is what the caller should record.
    const SkillReconcile r = reconcile_package_skills(p.module_dir, p.package_type, p.slug, user_skills_root(), owned,
                                                      p.written, p.journal, p.judged);
    for (auto& hint : skill_reconcile_hints(p.name, r)) hints.push_back(std::move(hint));
    skills_left(p.name, remove_delivered_skills(codex_skills_root(), r.removed, p.written, p.journal), hints);
    return r.delivered;
}

// The package's skill units, each delivered as its module was verified.
std::vector<SkillUnit> skill_units(const DeliveredPackage& p) {
    auto units = package_skill_units(p.module_dir, p.package_type, p.slug);
    for (auto& unit : units) unit.judged = p.judged;
    return units;
}

// The tools whose allow rules a manifest asks for: those its "bin" names
// and those its posture lets the agent run.
std::vector<std::string> asked_tools(const Json& manifest) {
    // Only the names bin_names accepts are taken, so a rejected bin value can never vouch for a
    // rule. A tool named both in "bin" and in the posture appears twice here; vouched_rules
    // collects the results in a set, where that does no harm.
    std::vector<std::string> tools = perms::bin_names(manifest).safe;
    if (auto posture = automode::posture_from_manifest(manifest))
        tools.insert(tools.end(), posture->tools.begin(), posture->tools.end());
    return tools;
}

// Takes the list by value, so the package's own list is not changed. With module folder M and
// earlier folders A and B the result is M, A, B.
std::vector<stdfs::path> with_earlier(const stdfs::path& module_dir, std::vector<stdfs::path> earlier) {
    earlier.insert(earlier.begin(), module_dir);
    return earlier;
}

}  // namespace

// Splits the names a record gives by whether a manifest delivers them: "demo" is looked up as
// ".claude/skills/demo" under the home base. Vouched names are returned in their order. Of the
// others, a plain folder name is reported as left in place, while one that is not a safe single
// component is dropped without a hint, since no path should be built from it.
std::vector<std::string> vouched_skills(const std::vector<std::string>& names, std::string_view package_name,
                                        std::string_view slug, const core::deliveries::Manifests& manifests,
                                        hints::Hints& hints) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        if (core::deliveries::delivered(core::deliveries::Base::home, ".claude/skills/" + name, true, manifests, slug))
            out.push_back(name);
        else if (core::fs::is_safe_component(name))
            skills_left(package_name,
                        {{user_skills_root() / name,
                          "the package delivers no skill of that name, so it is not taken as one the CLI delivered"}},
                        hints);
    }
    return out;
}

// Returns the delivered names and leaves recording them to the caller; previous is only read.
// Manifests of the earlier folders are consulted as well as the new one, because a skill the new
// version dropped may be vouched for only there, and unvouched it would stay on disk.
std::vector<std::string> deliver_skills(const DeliveredPackage& package, const core::state::RecordView& previous,
                                        hints::Hints& hints) {
    // The earlier record's skills are the ones its version delivered: a
    // name only the state file gives is not taken (nor removed) as ours.
    const auto owned = vouched_skills(previous.delivered_skills(), package.name, package.slug,
                                      core::deliveries::manifests_in(with_earlier(package.module_dir, package.earlier)),
                                      hints);
    // Has to run before the mirroring, which copies from the user's skill root: the reconcile
    // settles what stands there and which names are delivered.
    auto delivered = reconcile(package, owned, hints);
    const std::size_t mirrored = mirror_delivered_skills(user_skills_root(), codex_skills_root(), delivered,
                                                         skill_units(package), package.written, package.journal);
    if (mirrored > 0)
        hints.push_back(hints::Hint::info("SKILLS_MIRRORED_CODEX",
                                          fmt::format("{} skill(s) mirrored to ~/.codex/skills (Codex reads the same "
                                                      "SKILL.md format; the ~/.claude tree stays canonical)",
                                                      mirrored)));
    return delivered;
}

// Brings an already recorded package's skills back in line, editing the record in place, unlike
// deliver_skills. The reconcile runs only when the check finds a need, but the mirroring runs
// either way, so a Codex copy can be restored even when the main tree is in order.
void heal_skills(const DeliveredPackage& package, core::state::RecordEditView record, hints::Hints& hints) {
    std::vector<std::string> owned = vouched_skills(
        record.read().delivered_skills(), package.name, package.slug,
        core::deliveries::manifests_in(with_earlier(package.module_dir, package.earlier)), hints);
    const auto units = skill_units(package);
    if (backfill_needs_reconcile(units, user_skills_root(), owned)) {
        owned = reconcile(package, owned, hints);
        // Without this the record would go on listing the old names, and a later removal, which
        // starts from the record, would miss what was just delivered.
        record.set_delivered_skills(owned);
    }
    const std::size_t mirrored = mirror_delivered_skills(user_skills_root(), codex_skills_root(), owned, units,
                                                         package.written, package.journal);
    if (mirrored > 0)
        hints.push_back(hints::Hint::info(
            "SKILLS_MIRRORED_CODEX", fmt::format("{}: {} skill(s) mirrored to ~/.codex/skills (backfill/heal; Codex "
                                                 "reads the same SKILL.md format)",
                                                 package.name, mirrored)));
}

void deliver_files(const DeliveredPackage& package, const core::state::RecordView& previous,
                   core::state::RecordEditView record, hints::Hints& hints) {
    // Must come before reconcile_placed_files, which is given this record: the entries carried
    // over are how it can know what the earlier version placed.
    record.carry_placed_files(previous);
    reconcile_managed_files(package.module_dir, package.name, hints, package.written, package.journal, package.judged);
    reconcile_placed_files(package.module_dir, package.name, record, hints, package.written, package.journal,
                           package.judged);
}

// Registers allow rules for the manifest's bin names only; the posture tools that asked_tools also
// counts are not handled here. Returns the rules to record for the package, or an empty list when
// there is nothing to register or the settings could not be changed.
std::vector<std::string> register_bin_permissions(const stdfs::path& module_dir, std::string_view name,
                                                  hints::Hints& hints, transaction::Transaction& journal) {
    // Unreadable or invalid: null, which names no tools and gives no messages.
    const Json manifest = core::manifest::read_manifest(module_dir).value_or(Json());
    const auto [safe, rejected] = perms::bin_names(manifest);
    const Json* bin_derived = read::member(manifest, "bin_derived");
    // Compares with the JSON boolean, so a missing key or the string "true" does not count as
    // derived. The value only changes the wording of the hint below.
    const bool derived = bin_derived && *bin_derived == true;
    // Rejected values do not stop the accepted ones: with one good and one bad bin name, the bad
    // one is warned about and the good one is still registered.
    if (!rejected.empty())
        hints.push_back(hints::Hint::warn(
            "BIN_REJECTED", fmt::format("{}: bin value(s) not registered as allow rules (must be a bare command name, "
                                        "no paths/spaces/globs; set \"bin\": false to opt out of registration "
                                        "entirely): {}",
                                        name, core::text::join(rejected, ", "))));
    if (safe.empty()) return {};
    perms::EnsureResult result;
    try {
        result = perms::ensure_allow_rules_at(perms::settings_path(), safe, transaction::rewrites_recorded_by(journal));
    } catch (const Error& e) {
        // A settings file that cannot be edited does not fail the install. The empty list returned
        // after the hint keeps the record from claiming rules that were not registered.
        hints.push_back(
            hints::Hint::warn("PERMISSIONS_SETTINGS_UNTOUCHED",
                              fmt::format("{}: could not register allow rules: {}", name, e.what()))
                .with_action("fix ~/.claude/settings.json (it must be a JSON object) and re-run pkg update; the "
                             "classifier may stall this CLI until then"));
        return {};
    }
    // Only newly added rules are announced, so a run that adds none stays quiet; the caller gets
    // result.rules in both cases.
    if (!result.added.empty())
        hints.push_back(
            hints::Hint::info(
                "PERMISSIONS_REGISTERED",
                fmt::format("{}: registered {} auto-mode allow rule(s){} in ~/.claude/settings.json so "
                            "Claude Code's classifier cannot stall this CLI: {}",
                            name, result.added.size(), derived ? " (derived from the page's install binary)" : "",
                            core::text::join(result.added, ", ")))
                .with_action("uninstall removes exactly these rules; an explicit allow outranks the auto-mode "
                             "classifier; opt out with \"bin\": false in package.json"));
    return result.rules;
}

// Checks the names in a record before paths are built from them, and returns a message for the
// first bad one, placed files before skills, or nullopt when none is found. A skill named "a/b" is
// refused because it is not a single folder name.
std::optional<std::string> unsafe_delivery(const core::state::RecordView& record) {
    if (const Json* placed = record.placed_files())
        for (const auto& [key, digest] : placed->items())
            if (!placed_key_is_safe(key))
                return fmt::format("placed file \"{}\" is not a path inside the workspace",
                                   core::text::lossy_utf8(key));
    for (const auto& name : record.delivered_skills())
        if (!core::fs::is_safe_component(name))
            return fmt::format("delivered skill \"{}\" is not a single folder name", core::text::lossy_utf8(name));
    return std::nullopt;
}

void remove_delivered_skills_of(const core::state::RecordView& record, std::string_view package_name,
                                const core::deliveries::Manifests& manifests, hints::Hints& hints,
                                core::durable::Set& written, transaction::Transaction& journal) {
    // The slug is what follows the last slash: in "owner/tool" rfind gives 5, so the slug starts
    // at 6, "tool". Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the
    // whole name.
    const std::string_view slug = package_name.substr(package_name.rfind('/') + 1);
    const auto names = vouched_skills(record.delivered_skills(), package_name, slug, manifests, hints);
    // The names are vouched for once and used for both roots, so an unvouched skill is warned
    // about once, while each root reports its own leftover folders.
    skills_left(package_name, remove_delivered_skills(user_skills_root(), names, written, journal), hints);
    skills_left(package_name, remove_delivered_skills(codex_skills_root(), names, written, journal), hints);
}

std::vector<std::string> vouched_rules(const core::state::RecordView& record, std::string_view package_name,
                                       const core::deliveries::Manifests& manifests, hints::Hints& hints) {
    // The user's own record, which no one else could have written, is
    // believed as it stands; one an earlier version left group-writable
    // only where a verified manifest asks for the rule.
    if (!record.others_could_write()) return record.registered_permissions();
    // The tools are turned into rule text with bin_rule, so the test below is an exact string
    // match: a recorded rule that differs in any character from what a manifest would give is left
    // and reported.
    std::set<std::string> asked;
    for (const auto& [folder, manifest] : manifests)
        for (const auto& tool : asked_tools(manifest)) asked.insert(perms::bin_rule(tool));
    std::vector<std::string> out;
    for (const auto& rule : record.registered_permissions()) {
        if (asked.contains(rule)) {
            out.push_back(rule);
            continue;
        }
        hints.push_back(
            hints::Hint::warn("PERMISSIONS_LEFT",
                              fmt::format("{}: the allow rule {} was left in the agent's settings (the package's "
                                          "manifest asks for no such rule, so it is not taken as one the CLI "
                                          "registered); no record names it any more",
                                          package_name, core::text::lossy_utf8(rule)))
                .with_action("remove it from permissions.allow yourself if it is no longer wanted"));
    }
    return out;
}

std::vector<std::string> remove_package_allow_rules(const core::state::InstalledState& installed, std::string_view name,
                                                    const core::deliveries::Manifests& manifests, hints::Hints& hints,
                                                    transaction::Transaction& journal) {
    // The rules come from installed by name, so the package's record must still be in the state
    // when this is called; dropping it first would lose the list.
    std::vector<std::string> rules = vouched_rules(installed.record(name), name, manifests, hints);
    // A rule another installed package still lists stays: removing it would
    // let the classifier stall that package's tools.
    std::set<std::string> kept;
    // The other packages' rules are taken as recorded, without vouching, which errs towards
    // keeping. If this package lists R1 and R2 and another lists R2, only R1 is removed.
    for (const auto& [other, other_record] : installed.entries())
        if (other != name)
            for (auto& rule : other_record.registered_permissions()) kept.insert(rule);
    std::erase_if(rules, [&](const std::string& r) { return kept.contains(r); });
    return perms::remove_allow_rules_at(perms::settings_path(), rules, transaction::rewrites_recorded_by(journal));
}

void remove_deliveries(const core::state::RecordView& record, const core::state::InstalledState& installed,
                       std::string_view name, const std::vector<stdfs::path>& module_folders, hints::Hints& hints,
                       transaction::Transaction& txn) {
    // Judged by what was verified, never by whatever stands at a folder's name.
    const VerifiedFacts facts = verified_facts(record, module_folders);
    // A reference into facts, which therefore has to stay alive until the last step below.
    const auto& manifests = facts.manifests;
    remove_placed_files(record, name, manifests, hints, txn.written(), txn);
    remove_delivered_skills_of(record, name, manifests, hints, txn.written(), txn);
    // Only this step is guarded. An Error while removing files or skills ends the call, but by now
    // those two steps are done, so trouble with the settings file becomes a hint and the uninstall
    // can go on.
    try {
        remove_package_allow_rules(installed, name, manifests, hints, txn);
    } catch (const Error& e) {
        // The rules stay where no record names them any more: said, as a
        // file left is.
        hints.push_back(hints::Hint::warn("PERMISSIONS_LEFT",
                                          fmt::format("{}: its allow rules were left in the agent's settings ({}); no "
                                                      "record names them any more",
                                                      name, e.what()))
                            .with_action("remove them from permissions.allow yourself if they are no longer wanted"));
    }
}

}  // namespace vorl_duvu::commands::pkg::install
