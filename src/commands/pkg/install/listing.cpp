// pkg list and pkg why: what is installed, and which installed packages
// depend on one of them. Both read .installed.json alone; list also looks
// for what an interrupted install left beside the module folders.

#include <fmt/format.h>

#include "commands/pkg/install/recovery.hpp"
#include "commands/pkg/install/state_ops.hpp"
#include "commands/pkg/pkg.hpp"
#include "core/error.hpp"
#include "core/state.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

std::size_t dependency_count(const Json& record) {
    const Json* deps = core::json::read::member(record, "dependencies");
    return deps && deps->is_object() ? deps->size() : 0;
}

}  // namespace

void list() {
    const Json installed = core::state::load_installed();
    Json packages = Json::array();
    if (installed.is_object())
        for (const auto& [name, record] : installed.items()) {
            Json item = Json::object();
            item["name"] = name;
            item["version"] = core::json::read::member_or_null(record, "version");
            item["type"] = core::json::read::member_or_null(record, "type");
            item["owner"] = core::json::read::member_or_null(record, "owner");
            item["dependencies"] = dependency_count(record);
            packages.push_back(std::move(item));
        }
    Json data = Json::object();
    data["count"] = packages.size();
    data["packages"] = std::move(packages);
    // list changes nothing: what an interrupted install left waits for the
    // next verb that takes the install lock.
    output::emit(std::move(data), pending_recovery_hints(installed));
}

void why(const Why& verb) {
    const Json installed = core::state::load_installed();
    const std::string name = resolve_installed_name(installed, verb.reference);
    if (!core::json::read::member(installed, name)) throw Error(fmt::format("{} is not installed", name));
    Json dependents = Json::array();
    // The package's own record counts too: a record that names itself is
    // reported as it stands.
    for (const auto& [other, record] : installed.items()) {
        const Json* deps = core::json::read::member(record, "dependencies");
        if (deps && deps->is_object() && deps->contains(name)) dependents.push_back(Json::array({other, name}));
    }
    Json data = Json::object();
    data["package"] = name;
    data["reason"] = dependents.empty() ? "installed directly (no other installed package depends on it)"
                                        : fmt::format("required by {} installed package(s)", dependents.size());
    data["dependents"] = std::move(dependents);
    output::emit(std::move(data));
}

}  // namespace vorl_duvu::commands::pkg::install
