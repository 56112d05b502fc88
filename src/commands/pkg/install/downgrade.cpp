#include "commands/pkg/install/downgrade.hpp"

#include <fmt/format.h>

#include "core/package_state.hpp"
#include "core/semver.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

using core::json::get_string;

// "by@spec, ..." of the first stale range reported for `name`; empty when
// there is none or it holds nothing usable.
std::string stale_dependents(std::string_view name, const Json& stale_ranges) {
    if (!stale_ranges.is_array()) return {};
    for (const auto& el : stale_ranges) {
        const auto package = get_string(el, "package");
        if (!package || *package != name) continue;
        const auto by = el.find("constrained_by");
        if (by == el.end() || !by->is_array()) return {};
        std::vector<std::string> parts;
        for (const auto& c : *by) {
            const auto who = get_string(c, "by");
            const auto spec = get_string(c, "spec");
            if (who && spec) parts.push_back(fmt::format("{}@{}", *who, *spec));
        }
        return core::text::join(parts, ", ");
    }
    return {};
}

}  // namespace

std::string resolved_name(const Json& record) {
    if (auto name = get_string(record, "name")) return *name;
    const auto slug = get_string(record, "slug");
    if (auto owner = get_string(record, "owner")) return fmt::format("{}/{}", *owner, slug.value_or(""));
    return slug.value_or("");
}

bool is_explicit_pin(std::string_view name, const std::set<std::string>& pins) {
    if (pins.contains(std::string(name))) return true;
    const auto slash = name.rfind('/');
    const std::string last(slash == std::string_view::npos ? name : name.substr(slash + 1));
    // A bare pin has no "/", so it can only equal the last segment itself.
    return pins.contains(last);
}

hints::Hint downgrade_refused_hint(std::string_view name, std::string_view installed_version,
                                   std::string_view resolved_version, const Json& stale_ranges) {
    const std::string dependents = stale_dependents(name, stale_ranges);
    std::string message =
        dependents.empty()
            ? fmt::format(
                  "kept {} {}; the resolver chose older {} to satisfy a dependent's range. Downgrades are "
                  "refused because they delete the newer version's files out from under bystander packages",
                  name, installed_version, resolved_version)
            : fmt::format(
                  "kept {} {}; {} wanted {} (its range is stale). Installing it would have deleted this "
                  "version's files out from under every package that loads them",
                  name, installed_version, dependents, resolved_version);
    return hints::Hint::warn("DOWNGRADE_REFUSED", std::move(message))
        .with_action(
            "the one right fix is widening the stale range in the named dependent (e.g. >=<current major>) "
            "and republishing; pinning the old major or deleting the dep both look clean and are both "
            "wrong (deleting orphans the package from the reachable graph). To downgrade DELIBERATELY: "
            "zuvu-zuzi pkg install <ref>@<version>");
}

Json filter_downgrades(const Json& resolved, const Json& installed, const std::set<std::string>& pins,
                       const Json& stale_ranges, hints::Hints& hints) {
    Json kept = Json::array();
    if (!resolved.is_array()) return kept;
    for (const auto& record : resolved) {
        const std::string name = resolved_name(record);
        const auto wanted = get_string(record, "version");
        const auto entry = installed.is_object() ? installed.find(name) : installed.end();
        const auto have = core::state::RecordView(entry != installed.end() ? &*entry : nullptr).version();
        if (wanted && have && core::semver::cmp(*wanted, *have) < 0 && !is_explicit_pin(name, pins)) {
            hints.push_back(downgrade_refused_hint(name, *have, *wanted, stale_ranges));
            continue;
        }
        kept.push_back(record);
    }
    return kept;
}

}  // namespace vorl_duvu::commands::pkg::install
