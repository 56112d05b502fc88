// pkg list and pkg why: what is installed, and which installed packages
// depend on one of them. Both read .installed.json alone; list also looks
// for what an interrupted install left beside the module folders.

#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands/pkg/install/state_ops.hpp"
#include "commands/pkg/pkg.hpp"
#include "commands/pkg/transaction/recovery.hpp"
#include "core/error.hpp"
#include "core/package_state.hpp"
#include "core/state.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::install {

void list() {
    // A prefix kept by another user is shown with whose it is; only the
    // verbs that act on it refuse it.
    std::optional<std::string> kept_by_another;
    const core::state::InstalledState installed(core::state::load_installed_to_show(kept_by_another));
    Json packages = Json::array();
    // The fields are shown as stored, whatever their type.
    const auto shown = [](const Json* value) { return value ? *value : Json(); };
    for (const auto& [name, record] : installed.entries()) {
        Json item = Json::object();
        item["name"] = name;
        item["version"] = shown(record.version_as_stored());
        item["type"] = shown(record.type_as_stored());
        item["owner"] = shown(record.owner_as_stored());
        const Json* deps = record.dependencies();
        item["dependencies"] = deps ? deps->size() : 0;
        packages.push_back(std::move(item));
    }
    Json data = Json::object();
    data["count"] = packages.size();
    data["packages"] = std::move(packages);
    if (kept_by_another)
        return output::emit(std::move(data), {hints::Hint::warn("PREFIX_KEPT_BY_ANOTHER_USER", *kept_by_another)});
    // list changes nothing: what an interrupted install left waits for the
    // next verb that takes the install lock.
    output::emit(std::move(data), transaction::pending_recovery_hints(installed));
}

void why(const Why& verb) {
    const auto installed = core::state::InstalledState::load();
    const std::string name = installed.resolve_name(verb.reference);
    if (!installed.contains(name)) throw Error(fmt::format("{} is not installed", name));
    Json dependents = Json::array();
    // The package's own record counts too: a record that names itself is
    // reported as it stands.
    for (const auto& [other, record] : installed.entries()) {
        const Json* deps = record.dependencies();
        if (deps && deps->contains(name)) dependents.push_back(Json::array({other, name}));
    }
    Json data = Json::object();
    data["package"] = name;
    data["reason"] = dependents.empty() ? "installed directly (no other installed package depends on it)"
                                        : fmt::format("required by {} installed package(s)", dependents.size());
    data["dependents"] = std::move(dependents);
    output::emit(std::move(data));
}

}  // namespace vorl_duvu::commands::pkg::install
