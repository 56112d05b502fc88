// autoMode composition and the region ledger.

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "commands/pkg/automode/automode.hpp"
#include "core/beneath.hpp"
#include "core/deliveries.hpp"
#include "core/durable.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/permissions.hpp"
#include "core/state.hpp"

namespace vorl_duvu::commands::pkg::automode {

namespace {

namespace read = core::json::read;

// Heads every composed list and is skipped when old lines are copied, so composing again does not
// pile it up.
constexpr std::string_view kDefaults = "$defaults";
constexpr std::array<std::string_view, 3> kPackageSections = {"environment", "allow", "soft_deny"};

bool contains(const std::vector<std::string>& list, const std::string& line) {
    return std::find(list.begin(), list.end(), line) != list.end();
}

// Returns a reference into `map`, or to one shared empty list when the section is absent, so the
// result must not outlive the map.
const std::vector<std::string>& lines_of(const SectionLines& map, std::string_view section) {
    static const std::vector<std::string> none;
    const auto it = map.find(std::string(section));
    return it == map.end() ? none : it->second;
}

}  // namespace

// The ledger tells package lines from the user's. With ledger {A, B}, package lines {B, C} and
// current lines {$defaults, A, B, U}, a section becomes {$defaults, U, B, C}, with one line added
// (C) and one removed (A).
Composition compose_automode(const Json& settings, const SectionLines& ledger, const SectionLines& package_lines) {
    const Json* found = read::member(settings, "autoMode");
    // An autoMode that is not an object counts as empty, so nothing of it is carried over.
    const Json current = found && found->is_object() ? *found : Json::object();
    Composition out;
    out.automode = Json::object();
    for (const std::string_view section : kPackageSections) {
        const auto current_lines = read::strings(&current, section);
        const auto& previous = lines_of(ledger, section);
        const auto& fresh = lines_of(package_lines, section);
        // Both counts compare the ledger with the new package lines, not with the settings: a
        // ledger line the user deleted there comes back uncounted.
        out.added += static_cast<std::size_t>(
            std::count_if(fresh.begin(), fresh.end(), [&](const std::string& l) { return !contains(previous, l); }));
        out.removed += static_cast<std::size_t>(
            std::count_if(previous.begin(), previous.end(), [&](const std::string& l) { return !contains(fresh, l); }));
        Json lines = Json::array({kDefaults});
        for (const auto& line : current_lines)
            if (line != kDefaults && !contains(previous, line)) lines.push_back(line);
        for (const auto& line : fresh) lines.push_back(line);
        out.automode[std::string(section)] = std::move(lines);
        // Set even when empty, so lines the packages dropped lose their ledger entry.
        out.ledger[std::string(section)] = fresh;
    }
    // Packages have no say in hard_deny, so no ledger is consulted and the user's lines all stay.
    Json hard = Json::array({kDefaults});
    for (const auto& line : read::strings(&current, "hard_deny"))
        if (line != kDefaults) hard.push_back(line);
    out.automode["hard_deny"] = std::move(hard);
    // Other keys pass through unchanged; the test keeps the old sections from overwriting the
    // composed ones.
    for (const auto& [key, value] : current.items())
        if (!out.automode.contains(key)) out.automode[key] = value;
    return out;
}

stdfs::path region_ledger_path() { return core::deliveries::path_of(core::deliveries::Kind::region_ledger); }

// A missing or malformed `lines` gives an empty ledger, but a read Error goes on to the caller,
// and converge then leaves the settings alone.
SectionLines load_region() {
    SectionLines out;
    const auto value = core::state::read_state_json(region_ledger_path());
    const Json* lines = value ? read::member(*value, "lines") : nullptr;
    if (!lines || !lines->is_object()) return out;
    for (const auto& [section, list] : lines->items()) out[section] = read::strings_of(&list);
    return out;
}

void save_region(const SectionLines& lines, const core::permissions::RecordedWrite& recorded) {
    const stdfs::path path = region_ledger_path();
    Json body = Json::object();
    body["lines"] = Json::object();
    for (const auto& [section, list] : lines) body["lines"][section] = list;
    body["generatedAt"] = core::state::now_iso8601();
    const std::string bytes = core::json::to_pretty(body) + "\n";
    // A recorded write makes the folder itself (~/.vorl), so that the
    // change knows it made it and an undo takes it away again.
    if (recorded && recorded(path, bytes)) return;
    // A folder made for it is on disk before the ledger is.
    core::durable::Set made;
    try {
        core::durable::make_folders(path.parent_path(), made);
        made.flush_or_throw();
    } catch (const Error& e) {
        // Only the message is kept, because converge names the ledger's path in its own warning.
        throw Error(e.message());
    }
    try {
        core::fs::atomic_write(path, bytes, core::fs::default_file_mode());
    } catch (const Error& e) {
        throw Error(e.message());
    }
}

}  // namespace vorl_duvu::commands::pkg::automode
