#include "commands/pkg/install/state_ops.hpp"

#include "commands/common.hpp"
#include "core/state.hpp"

namespace vorl_duvu::commands::pkg::install {

std::vector<std::string> dependents_of(const Json& installed, std::string_view name) {
    std::vector<std::string> out;
    if (!installed.is_object()) return out;
    const std::string key(name);
    for (const auto& [pkg, record] : installed.items()) {
        if (pkg == name || !record.is_object()) continue;
        const auto deps = record.find("dependencies");
        if (deps != record.end() && deps->is_object() && deps->contains(key)) out.push_back(pkg);
    }
    return out;
}

std::string resolve_installed_name(const Json& installed, std::string_view reference) {
    const std::string ref(reference);
    if (!installed.is_object()) return ref;
    if (installed.contains(ref) || ref.find('/') != std::string::npos) return ref;
    std::optional<std::string> only;
    for (const auto& [name, record] : installed.items()) {
        if (core::json::get_string(record, "slug") != ref) continue;
        if (only) return ref;  // ambiguous
        only = name;
    }
    return only.value_or(ref);
}

std::filesystem::path module_dir_of_name(std::string_view name) {
    const auto parts = common::split_ref(name);
    return core::state::module_dir_for(parts.owner, parts.owner ? parts.rest : name);
}

bool prune_from_lock(Json& lock, std::string_view name) {
    if (!lock.is_object()) return false;
    bool removed = false;
    if (auto it = lock.find("packages"); it != lock.end()) removed |= core::json::swap_remove(*it, name);
    const auto erase_if = [&](const char* key, auto&& matches) {
        auto it = lock.find(key);
        if (it == lock.end() || !it->is_array()) return;
        Json kept = Json::array();
        for (auto& el : *it) {
            if (matches(el))
                removed = true;
            else
                kept.push_back(std::move(el));
        }
        *it = std::move(kept);
    };
    erase_if("resolved", [&](const Json& el) {
        const auto n = core::json::get_string(el, "name");
        return n && *n == name;
    });
    erase_if("order", [&](const Json& el) { return el.is_string() && el.get_ref<const std::string&>() == name; });
    return removed;
}

}  // namespace vorl_duvu::commands::pkg::install
