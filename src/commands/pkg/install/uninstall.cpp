// pkg uninstall: removes installed packages and what their installation put
// outside the prefix, prunes them (and names that only haunt the lock file)
// from the lock, converges the agents' postures and saves the state.
//
// Every reference is checked before anything is removed: a command that
// fails on its second reference must not leave the first one deleted on disk
// but still listed in .installed.json.

#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "commands/pkg/automode/automode.hpp"
#include "commands/pkg/install/deliver.hpp"
#include "commands/pkg/install/install_one.hpp"
#include "commands/pkg/install/recovery.hpp"
#include "commands/pkg/install/state_ops.hpp"
#include "commands/pkg/pkg.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

namespace read = core::json::read;
using core::fs::remove_quietly;
using hints::Hint;

// One reference as the removal will carry it out.
struct Removal {
    std::string name;
    bool ghost = false;  // only in the lock file
    stdfs::path module_dir;
};

// The record's owner and slug; a record without a slug takes both from its
// name, so "acme/tool" is the folder acme/tool, not one named "acme/tool".
stdfs::path module_dir_of(const std::string& name, const Json& record) {
    if (const auto slug = read::text(&record, "slug"))
        return core::state::module_dir_for(read::text(&record, "owner"), *slug);
    return module_dir_of_name(name);
}

// Checks every reference against the state as the earlier references of the
// same command leave it, and throws the first refusal before anything is
// removed. Module folders, placed-file keys and skill names read back from
// the state file must stay where they belong.
std::vector<Removal> plan_removals(const Uninstall& verb, Json installed, std::optional<Json> lock) {
    std::vector<Removal> plan;
    for (const auto& ref : verb.refs) {
        const std::string name = resolve_installed_name(installed, ref);
        const Json* record = read::member(installed, name);
        if (!record) {
            if (lock && prune_from_lock(*lock, name)) {
                plan.push_back({name, true, {}});
                continue;
            }
            throw Error(fmt::format("{} is not installed", name));
        }
        if (!verb.force)
            if (const auto dependents = dependents_of(installed, name); !dependents.empty())
                throw Error(fmt::format("{} is required by: {}. Re-run with --force to remove it anyway.", name,
                                        core::text::join(dependents, ", ")));
        const stdfs::path dir = with_context(fmt::format("refusing to uninstall {}", name),
                                             [&] { return module_dir_of(name, *record); });
        if (const auto unsafe = unsafe_delivery(*record))
            throw Error(fmt::format("refusing to uninstall {}: .installed.json lists a {}; nothing was removed", name,
                                    *unsafe));
        plan.push_back({name, false, dir});
        core::json::swap_remove(installed, name);
        if (lock) prune_from_lock(*lock, name);
    }
    return plan;
}

// Undoes one package on disk: its uninstall script (never as root), the
// module folder, the skills, the unchanged placed files and the allow rules
// no other package still lists. Failures are passed over.
void undo_package(const Removal& removal, const Json& installed) {
    const Json& record = installed.at(removal.name);
    const stdfs::path script = removal.module_dir / "uninstall.sh";
    std::error_code ec;
    if (stdfs::exists(script, ec)) try {
            run_script(script, removal.module_dir, false, output::JSON_MODE, std::cerr);
        } catch (const Error&) {
        }
    remove_quietly(removal.module_dir);
    remove_delivered(record);
    try {
        remove_package_allow_rules(installed, removal.name);
    } catch (const Error&) {
    }
}

}  // namespace

void uninstall(const client::DuvuClient& client, const Uninstall& verb) {
    hints::Hints hints = lock_and_recover();
    Json installed = core::state::load_installed();
    std::optional<Json> lock = core::state::load_lock();
    const std::vector<Removal> plan = plan_removals(verb, installed, lock);

    Json removed = Json::array();
    bool lock_changed = false;
    for (const auto& removal : plan) {
        if (removal.ghost) {
            prune_from_lock(*lock, removal.name);
            lock_changed = true;
            hints.push_back(
                Hint::info("LOCK_GHOST_REMOVED", fmt::format("{} was not installed but still haunted the lockfile "
                                                             "(resolved/order/packages); pruned so no ci/install can "
                                                             "resurrect it",
                                                             removal.name)));
        } else {
            undo_package(removal, installed);
            core::json::swap_remove(installed, removal.name);
            if (lock && prune_from_lock(*lock, removal.name)) lock_changed = true;
        }
        removed.push_back(removal.name);
    }
    for (auto& hint : automode::converge(client, installed)) hints.push_back(std::move(hint));
    core::state::save_installed(installed);
    if (lock && lock_changed) core::state::save_lock(*lock);
    Json data = Json::object();
    data["removed"] = std::move(removed);
    output::emit(std::move(data), std::move(hints));
}

}  // namespace vorl_duvu::commands::pkg::install
