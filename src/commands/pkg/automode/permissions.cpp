// `pkg permissions [--sweep]`: re-runs the posture convergence and shows what
// the program manages in the agent's settings; with --sweep it folds away the
// one-off Bash rules that a managed wildcard rule already covers.

#include <algorithm>
#include <iostream>
#include <set>

#include "commands/pkg/automode/automode.hpp"
#include "commands/pkg/pkg.hpp"
#include "commands/pkg/transaction/transaction.hpp"
#include "core/error.hpp"
#include "core/package_state.hpp"
#include "core/permissions.hpp"
#include "core/state.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::automode {

namespace {

namespace read = core::json::read;
namespace perms = core::permissions;

// The tools whose wildcard rule some installed package owns.
std::set<std::string> managed_tools(const core::state::InstalledState& installed) {
    std::set<std::string> out;
    for (const auto& [name, record] : installed.entries())
        for (const auto& rule : record.registered_permissions())
            if (auto tool = perms::managed_tool_of(rule)) out.insert(*tool);
    return out;
}

// Removes the one-off rules from the file's allow array; false when the file
// no longer holds them in a permissions.allow array or cannot be rewritten.
bool fold(const stdfs::path& path, const std::vector<std::string>& one_offs) {
    try {
        return !perms::remove_allow_rules_at(path, one_offs).empty();
    } catch (const Error&) {
        return false;
    }
}

Json automode_value() {
    const auto settings = core::state::read_json_file(perms::settings_path());
    const Json* value = settings && settings->is_object() ? read::member(*settings, "autoMode") : nullptr;
    return value ? *value : Json(nullptr);
}

}  // namespace

void permissions_cmd(const client::DuvuClient& client, const Permissions& verb, transaction::Recovered recovered) {
    hints::Hints hints = std::move(recovered.hints);
    auto installed = recovered.take_installed();
    // The settings and the ledger it rewrites are recorded first, under a
    // change of no package, as every delivery is.
    transaction::Transaction txn("permissions", std::cerr);
    txn.intend_deliveries({"", std::nullopt, std::nullopt, {}, {}, {}});
    for (auto& hint : converge(client, installed, txn)) hints.push_back(std::move(hint));
    txn.save(installed);
    for (auto& hint : txn.finish()) hints.push_back(std::move(hint));

    const std::set<std::string> managed = managed_tools(installed);
    Json entries = Json::array();
    for (const auto& file : sweep_files()) {
        std::vector<std::string> one_offs;
        for (auto& rule : read_allow(file))
            if (perms::is_subsumed_one_off(rule, managed)) one_offs.push_back(std::move(rule));
        if (one_offs.empty()) continue;
        if (!verb.sweep) {
            entries.push_back(Json{{"file", file.string()}, {"candidates", one_offs}});
        } else if (fold(file, one_offs)) {
            entries.push_back(Json{{"file", file.string()}, {"folded", one_offs}});
        }
    }

    Json data = Json::object();
    data["autoMode"] = automode_value();
    data["managed_bash_rules"] = perms::bin_rule_list(managed);
    data[verb.sweep ? "swept" : "sweep"] = std::move(entries);

    const bool offered = std::any_of(hints.begin(), hints.end(),
                                     [](const hints::Hint& h) { return h.code == "AUTOMODE_SWEEP_AVAILABLE"; });
    if (!verb.sweep && !data["sweep"].empty() && !offered)
        hints.push_back(hints::Hint::info("AUTOMODE_SWEEP_AVAILABLE",
                                          "subsumed one-off Bash rules listed under `sweep`; fold them with --sweep "
                                          "(only rules whose wildcard already exists are touched)")
                            .with_cmd("zuvu-zuzi pkg permissions --sweep"));
    output::emit(std::move(data), std::move(hints));
}

}  // namespace vorl_duvu::commands::pkg::automode
