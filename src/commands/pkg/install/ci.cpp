// pkg ci: replays the lock file record by record without resolving anything
// anew. A record the registry no longer serves is dropped from the lock with a
// hint; any other failure ends the run.

#include <iostream>

#include <fmt/format.h>

#include "commands/pkg/automode/automode.hpp"
#include "commands/pkg/install/install_one.hpp"
#include "commands/pkg/install/registry_key.hpp"
#include "commands/pkg/install/state_ops.hpp"
#include "commands/pkg/pkg.hpp"
#include "core/error.hpp"
#include "core/package_state.hpp"
#include "core/state.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

namespace read = core::json::read;

hints::Hint stale_lock_entry(const std::string& label, const std::string& rendered) {
    const std::string first_line = rendered.substr(0, rendered.find_first_of("\r\n"));
    return hints::Hint::warn("STALE_LOCK_ENTRY",
                             fmt::format("{} no longer resolves ({}); dropped from the lockfile so future replays "
                                         "skip it",
                                         label, first_line))
        .with_action("if this package moved, install its new slug; the old pin is gone");
}

}  // namespace

void ci(const client::DuvuClient& client, hints::Hints recovered) {
    hints::Hints hints = std::move(recovered);
    const auto lock = core::state::LockState::load();
    if (!lock.present()) throw Error("no .lock.json found. Run `zuvu-zuzi pkg install` first to create a lockfile.");
    const Json* resolved = lock.resolved();
    if (!resolved || resolved->empty()) throw Error(".lock.json has no resolved packages to replay.");
    for (const auto& record : *resolved) require_consistent_name(record);
    const Opts opts = Opts::from_args(InstallArgs{});
    auto installed = core::state::InstalledState::load();
    core::state::ensure_prefix();
    const auto key = fetch_registry_key(client);

    const Json* locked_packages = lock.packages();
    Json packages = locked_packages ? *locked_packages : Json::object();
    transaction::Transaction txn("ci", std::cerr);
    InstallContext ctx{client, installed, packages, opts, key, hints, output::JSON_MODE, std::cerr, txn};
    std::size_t replayed = 0;
    std::vector<std::string> pruned;
    for (const auto& record : *resolved) {
        try {
            install_one(ctx, record);
            ++replayed;
        } catch (const ReleaseNotFound& e) {
            // Nothing was recorded or changed for it: the download comes first.
            const std::string label = read::text(&record, "name").value_or("?");
            hints.push_back(stale_lock_entry(label, e.what()));
            pruned.push_back(label);
        } catch (const Error&) {
            // What was replayed stays recorded, so .installed.json agrees
            // with the disk before the error ends the command.
            if (replayed > 0) try {
                    txn.save(installed);
                    for (auto& h : txn.finish()) output::note(h.render_human());
                } catch (const Error& save_error) {
                    output::note(fmt::format("warning: {}", save_error.what()));
                }
            throw;
        }
    }
    for (auto& hint : automode::converge(client, installed, &txn)) hints.push_back(std::move(hint));
    core::state::LockState next;
    if (!pruned.empty()) {
        next = lock;
        for (const auto& name : pruned) {
            next.prune(name);
            core::json::swap_remove(packages, name);
        }
        next.set_packages(std::move(packages));
    }
    // A replay that finds everything in place changes nothing.
    if (saving_changes_nothing(txn.written(), installed, next))
        txn.keep();
    else
        txn.save(installed, next);
    for (auto& hint : txn.finish()) hints.push_back(std::move(hint));
    Json data = Json::object();
    data["replayed"] = replayed;
    data["pruned"] = Json::array();
    for (const auto& name : pruned) data["pruned"].push_back(name);
    data["from"] = "lockfile";
    output::emit(std::move(data), std::move(hints));
}

}  // namespace vorl_duvu::commands::pkg::install
