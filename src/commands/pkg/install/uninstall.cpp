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
#include "commands/pkg/install/placed.hpp"
#include "commands/pkg/install/state_ops.hpp"
#include "commands/pkg/install/verified.hpp"
#include "commands/pkg/pkg.hpp"
#include "commands/pkg/transaction/transaction.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/intent.hpp"
#include "core/package_state.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

namespace read = core::json::read;
using hints::Hint;

// One reference as the removal will carry it out.
struct Removal {
    std::string name;
    bool ghost = false;  // only in the lock file
    stdfs::path module_dir;
};

// The record's owner and slug; a record without a slug takes both from its
// name, so "acme/tool" is the folder acme/tool, not one named "acme/tool".
stdfs::path module_dir_of(const std::string& name, const core::state::RecordView& record) {
    if (const auto slug = record.slug()) return core::state::module_dir_for(record.owner(), *slug);
    return module_dir_of_name(name);
}

// Checks every reference against the state as the earlier references of the
// same command leave it, and throws the first refusal before anything is
// removed. Module folders, placed-file keys and skill names read back from
// the state file must stay where they belong.
std::vector<Removal> plan_removals(const Uninstall& verb, core::state::InstalledState installed,
                                   core::state::LockState lock) {
    std::vector<Removal> plan;
    for (const auto& ref : verb.refs) {
        const std::string name = installed.resolve_name(ref);
        const core::state::RecordView record = installed.record(name);
        if (!record.exists()) {
            if (lock.prune(name)) {
                plan.push_back({name, true, {}});
                continue;
            }
            throw Error(fmt::format("{} is not installed", name));
        }
        if (!verb.force)
            if (const auto dependents = installed.dependents_of(name); !dependents.empty())
                throw Error(fmt::format("{} is required by: {}. Re-run with --force to remove it anyway.", name,
                                        core::text::join(dependents, ", ")));
        const stdfs::path dir = with_context(fmt::format("refusing to uninstall {}", name),
                                             [&] { return module_dir_of(name, record); });
        if (const auto unsafe = unsafe_delivery(record))
            throw Error(fmt::format("refusing to uninstall {}: .installed.json lists a {}; nothing was removed", name,
                                    *unsafe));
        plan.push_back({name, false, dir});
        installed.erase(name);
        lock.prune(name);
    }
    return plan;
}

// The package's uninstall script (never as root), run in its module folder
// before anything is set aside, only when that folder holds the release the
// record says was verified (a record an earlier version wrote, with no sum:
// when its tree is sound and the record the user's alone). A failure is
// passed over.
void run_uninstall_script(const Removal& removal, const core::state::RecordView& record) {
    std::optional<VerifiedModule> held;
    if (record.module_digest())
        held = verified_module(removal.module_dir, record);
    else if (!record.others_could_write())
        held = module_as_it_stands(removal.module_dir);
    if (!held) return;
    try {
        run_script(*held, "uninstall", "uninstall.sh", false, output::JSON_MODE, std::cerr);
    } catch (const Error&) {
    }
}

}  // namespace

// Each module folder is set aside by one rename under the record of intent;
// the copies are deleted only once both state files no longer name them, so
// a run cut short anywhere is undone or finished by the next verb.
void uninstall(const client::DuvuClient& client, const Uninstall& verb, transaction::Recovered recovered) {
    hints::Hints hints = std::move(recovered.hints);
    core::state::InstalledState installed = recovered.take_installed();
    core::state::LockState lock = core::state::LockState::load();
    const std::vector<Removal> plan = plan_removals(verb, installed, lock);

    transaction::Transaction txn("uninstall", std::cerr);
    Json removed = Json::array();
    hints::Hints outside_hints;
    bool lock_changed = false;
    for (const auto& removal : plan) {
        if (removal.ghost) {
            lock.prune(removal.name);
            lock_changed = true;
            hints.push_back(
                Hint::info("LOCK_GHOST_REMOVED", fmt::format("{} was not installed but still haunted the lockfile "
                                                             "(resolved/order/packages); pruned so no ci/install can "
                                                             "resurrect it",
                                                             removal.name)));
        } else {
            run_uninstall_script(removal, installed.record(removal.name));
            core::state::IntentEntry change{
                removal.name, installed.record(removal.name).version(), std::nullopt, {}, {}, {}};
            std::error_code ec;
            if (stdfs::exists(stdfs::symlink_status(removal.module_dir, ec)))
                change.set_aside.push_back(
                    {removal.module_dir, transaction::Transaction::fresh_sibling(removal.module_dir, "old")});
            txn.intend(change);
            for (const auto& aside : change.set_aside) txn.set_aside(aside);
            // Its rules are weighed against the packages still installed at
            // its turn, as if they were removed one after the other.
            // Judged by the manifest of the module folder just set aside.
            std::vector<stdfs::path> module_folders;
            for (const auto& aside : change.set_aside) module_folders.push_back(aside.to);
            remove_deliveries(installed.record(removal.name), installed, removal.name, module_folders, outside_hints,
                              txn);
            transaction::crash_point("set-aside");
            installed.erase(removal.name);
            if (lock.prune(removal.name)) lock_changed = true;
        }
        removed.push_back(removal.name);
    }
    for (auto& hint : automode::converge(client, installed, txn)) hints.push_back(std::move(hint));
    for (auto& hint : outside_hints) hints.push_back(std::move(hint));
    txn.save(installed, lock_changed ? lock : core::state::LockState{});
    for (auto& hint : txn.finish()) hints.push_back(std::move(hint));
    Json data = Json::object();
    data["removed"] = std::move(removed);
    output::emit(std::move(data), std::move(hints));
}

}  // namespace vorl_duvu::commands::pkg::install
