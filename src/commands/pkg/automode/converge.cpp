// Postures from manifests and the convergence of the agent's settings.

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/pkg/automode/automode.hpp"
#include "commands/pkg/transaction/transaction.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/permissions.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::automode {

namespace {

namespace read = core::json::read;
namespace perms = core::permissions;

constexpr std::array<std::string_view, 3> kSections = {"environment", "allow", "soft_deny"};
constexpr std::size_t kMaxLines = 8;
constexpr std::size_t kMaxLineChars = 200;

std::optional<Posture> posture_of_value(const Json& value) {
    Json manifest = Json::object();
    manifest["agent_permissions"] = value;
    return posture_from_manifest(manifest);
}

// The settings as an object to compose into: missing or blank is empty;
// anything else is absent, and `why` then says which it is: "{path} cannot
// be read: {reason}" (a FIFO, a device, no permission), else "{path} is not
// a JSON object".
std::optional<Json> settings_object(const stdfs::path& path, std::string* why = nullptr) {
    try {
        return perms::read_settings(path);
    } catch (const Error& e) {
        const bool unreadable = !e.chain().empty() && e.chain().front().find(" cannot be read;") != std::string::npos;
        if (why)
            *why = unreadable ? fmt::format("{} cannot be read: {}", path.string(), e.message())
                              : fmt::format("{} is not a JSON object", path.string());
        return std::nullopt;
    }
}

// Equal as JSON values, whatever the order of object keys.
bool same_value(const Json& a, const Json& b) {
    return nlohmann::json::parse(core::json::to_compact(a)) == nlohmann::json::parse(core::json::to_compact(b));
}

}  // namespace

std::optional<Posture> posture_from_manifest(const Json& manifest) {
    const Json* declared = read::member(manifest, "agent_permissions");
    if (!declared || !declared->is_object()) return std::nullopt;
    Posture p;
    for (auto& tool : read::strings(declared, "allow_bash"))
        if (perms::is_safe_bin_name(tool) && std::find(p.tools.begin(), p.tools.end(), tool) == p.tools.end())
            p.tools.push_back(std::move(tool));
    for (const std::string_view section : kSections) {
        std::vector<std::string> lines;
        for (auto& line : read::strings(declared, section)) {
            if (lines.size() == kMaxLines) break;
            if (core::text::trim(line).empty() || core::text::char_count(line) > kMaxLineChars) continue;
            lines.push_back(std::move(line));
        }
        if (!lines.empty()) p.lines[std::string(section)] = std::move(lines);
    }
    if (p.tools.empty() && p.lines.empty()) return std::nullopt;
    return p;
}

std::optional<Posture> posture_for(const client::DuvuClient& client, const std::string& name,
                                   core::state::RecordEditView record) {
    // A checkout linked in its place delivers nothing, its posture
    // included: the published version's comes back with its install.
    if (record.read().linked()) return std::nullopt;
    // A posture planted in a record another could have written was dropped
    // when the record was read (mark_others_could_write): one cached now is
    // the registry's.
    if (const Json* cached = record.read().agent_permissions()) {
        if (cached->is_null()) return std::nullopt;
        return posture_of_value(*cached);
    }
    const auto version = record.read().version();
    if (!version) return std::nullopt;
    client::Response answer;
    try {
        answer = client.send_raw("GET", fmt::format("/api/packages/{}/{}/manifest", common::pkg_path_segment(name),
                                                    common::percent_encode(*version)));
    } catch (const Error&) {
        return std::nullopt;  // asked again next time
    }
    Json value;  // null: the package has no posture
    if (answer.status == 403 || answer.status == 404) {
        value = nullptr;
    } else if (is_success(answer.status)) {
        if (const Json* declared = read::member(answer.body, "agent_permissions")) value = *declared;
    } else {
        return std::nullopt;
    }
    record.set_agent_permissions(value);
    if (value.is_null()) return std::nullopt;
    return posture_of_value(value);
}

std::vector<std::string> read_allow(const stdfs::path& path) {
    const auto value = settings_object(path);
    if (!value) return {};
    return read::strings(read::member(*value, "permissions"), "allow");
}

std::vector<stdfs::path> sweep_files() {
    const stdfs::path settings = perms::settings_path();
    return {settings, settings.parent_path() / "settings.local.json"};
}

hints::Hints converge(const client::DuvuClient& client, core::state::InstalledState& installed,
                      transaction::Transaction& journal) {
    hints::Hints hints;
    const perms::RecordedWrite recorded = transaction::rewrites_recorded_by(journal);
    hints::Hints unregistered;
    std::vector<std::pair<std::string, Posture>> kept;
    for (const auto& name : installed.names())
        if (auto posture = posture_for(client, name, installed.edit(name)))
            kept.emplace_back(name, std::move(*posture));

    const stdfs::path settings_file = perms::settings_path();
    for (const auto& [name, posture] : kept) {
        if (posture.tools.empty()) continue;
        perms::EnsureResult result;
        try {
            result = perms::ensure_allow_rules_at(settings_file, posture.tools, recorded);
        } catch (const Error& e) {
            // Asked again at the next verb; said unless the settings' own
            // warning below says it.
            unregistered.push_back(hints::Hint::warn(
                "PERMISSIONS_SETTINGS_UNTOUCHED",
                fmt::format("{}: could not register the allow rules of its posture: {}", name, e.what())));
            continue;
        }
        if (!result.added.empty())
            hints.push_back(
                hints::Hint::info("PERMISSIONS_REGISTERED",
                                  fmt::format("{}: registered {} allow rule(s) from its agent_permissions posture: {}",
                                              name, result.added.size(), core::text::join(result.added, ", "))));
        auto owned = installed.record(name).registered_permissions();
        for (const auto& rule : result.rules)
            if (std::find(owned.begin(), owned.end(), rule) == owned.end()) owned.push_back(rule);
        installed.edit(name).set_registered_permissions(owned);
    }

    std::vector<const std::pair<std::string, Posture>*> by_name;
    for (const auto& entry : kept) by_name.push_back(&entry);
    std::stable_sort(by_name.begin(), by_name.end(), [](auto* a, auto* b) { return a->first < b->first; });
    SectionLines merged;
    for (const auto* entry : by_name)
        for (const auto& [section, lines] : entry->second.lines) {
            auto& into = merged[section];
            for (const auto& line : lines)
                if (std::find(into.begin(), into.end(), line) == into.end()) into.push_back(line);
        }

    std::string why;
    auto settings = settings_object(settings_file, &why);
    if (!settings) {
        hints.push_back(hints::Hint::warn("AUTOMODE_SETTINGS_UNTOUCHED",
                                          fmt::format("{}; left it alone (autoMode not composed)", why)));
        return hints;
    }
    SectionLines region;
    try {
        region = load_region();
    } catch (const Error& e) {
        hints.push_back(hints::Hint::warn(
            "AUTOMODE_SETTINGS_UNTOUCHED",
            // The ledger is the file that failed, named with it.
            fmt::format("{}; left {} alone (autoMode not composed)", e.what(), settings_file.string())));
        return hints;
    }
    const Composition composed = compose_automode(*settings, region, merged);
    const auto save_ledger = [&] {
        try {
            save_region(composed.ledger, recorded);
        } catch (const Error& e) {
            // The next composition could not tell the packages' lines from
            // the user's: said, never passed over.
            hints.push_back(hints::Hint::warn(
                "AUTOMODE_SETTINGS_UNTOUCHED",
                fmt::format("autoMode's ledger {} could not be written: {}", region_ledger_path().string(), e.what())));
        }
    };
    const Json* existing = read::member(*settings, "autoMode");
    if (existing && same_value(*existing, composed.automode)) {
        // A ledger that would only get a new time stamp stays as it is.
        if (composed.ledger != region) save_ledger();
    } else {
        // The ledger owns the packages' lines in the settings: before the
        // settings change it names every line they may then hold (the lines
        // it named and the new ones), and only the new ones after. A ledger
        // that cannot be written leaves the settings as they were; settings
        // that cannot be written leave a ledger that still names every
        // package line they hold, so the next composition never takes one
        // for the user's and writes it twice.
        SectionLines owned = region;
        for (const auto& [section, lines] : composed.ledger) {
            auto& into = owned[section];
            for (const auto& line : lines)
                if (std::find(into.begin(), into.end(), line) == into.end()) into.push_back(line);
        }
        if (owned != region) try {
                save_region(owned, recorded);
            } catch (const Error& e) {
                hints.push_back(hints::Hint::warn(
                    "AUTOMODE_SETTINGS_UNTOUCHED",
                    fmt::format("autoMode's ledger {} could not be written: {}; left {} alone (autoMode not composed)",
                                region_ledger_path().string(), e.what(), settings_file.string())));
                for (auto& hint : unregistered) hints.push_back(std::move(hint));
                return hints;
            }
        (*settings)["autoMode"] = composed.automode;
        try {
            perms::write_settings(settings_file, *settings, recorded);
            if (composed.ledger != owned) try {
                    save_region(composed.ledger, recorded);
                } catch (const Error& e) {
                    // The settings changed; the ledger still names every
                    // package line they may hold, and a few they no longer
                    // do, which the next composition takes out.
                    hints.push_back(hints::Hint::warn(
                        "AUTOMODE_LEDGER_NOT_WRITTEN",
                        fmt::format("{} was written, but autoMode's ledger {} could not be: {}; it still names "
                                    "lines of earlier packages, which the next composition takes out",
                                    settings_file.string(), region_ledger_path().string(), e.what())));
                }
            hints.push_back(hints::Hint::info(
                "AUTOMODE_COMPOSED",
                fmt::format("autoMode composed from {} package posture(s): +{} -{} line(s) across "
                            "environment/allow/soft_deny (hard_deny stays client-owned; user lines preserved and "
                            "outrank packages)",
                            kept.size(), composed.added, composed.removed)));
        } catch (const Error& e) {
            hints.push_back(
                hints::Hint::warn("AUTOMODE_SETTINGS_UNTOUCHED",
                                  fmt::format("could not write {}: {}", settings_file.string(), e.message())));
            unregistered.clear();  // the settings' own warning says it
        }
    }
    for (auto& hint : unregistered) hints.push_back(std::move(hint));

    std::set<std::string> managed;
    for (const auto& entry : kept) managed.insert(entry.second.tools.begin(), entry.second.tools.end());
    std::size_t one_offs = 0;
    for (const auto& file : sweep_files())
        for (const auto& rule : read_allow(file))
            if (perms::is_subsumed_one_off(rule, managed)) ++one_offs;
    if (one_offs > 0)
        hints.push_back(hints::Hint::info("AUTOMODE_SWEEP_AVAILABLE",
                                          fmt::format("{} one-off Bash rule(s) are subsumed by managed Bash(<bin>:*) "
                                                      "rules and can be folded away",
                                                      one_offs))
                            .with_cmd("zuvu-zuzi pkg permissions --sweep"));
    return hints;
}

}  // namespace vorl_duvu::commands::pkg::automode
