// The client-version drain gate: which traffic in the window sits strictly
// below each drain floor, and whether any of it is still live. The gate
// says CLEAR only when everything it needed could be read; whatever it
// cannot read counts as live traffic.

#include <fmt/format.h>
#include <limits>

#include "commands/admin/admin.hpp"
#include "core/numbers.hpp"

namespace vorl_duvu::commands::admin {

namespace {

using core::json::read::member;
using core::json::read::member_or_null;

std::optional<std::uint64_t> read_component(std::string_view text) {
    std::string reason;
    return core::numbers::parse_u64(text, reason);
}

template <class OnComponent>
void for_each_component(std::string_view text, OnComponent&& on) {
    for (;;) {
        const auto dot = text.find('.');
        on(text.substr(0, dot));
        if (dot == std::string_view::npos) return;
        text.remove_prefix(dot + 1);
    }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The version text of an entry, when it is an object holding one.
std::optional<std::string> version_text(const Json& entry) {
    const Json* v = member(entry, "version");
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// An entry reports no users only when its "distinct_users" is the count 0;
// anything else may be live traffic.
bool may_have_users(const Json& entry) {
    const Json* users = member(entry, "distinct_users");
    const auto count = users ? core::json::as_count(*users) : std::nullopt;
    return !(count && *count == 0);
}

Json row_of(const Json& entry) {
    Json row = Json::object();
    for (const char* key : {"version", "distinct_users", "requests"}) row[key] = member_or_null(entry, key);
    return row;
}

std::string entries_text(std::size_t n) { return n == 1 ? "1 version entry" : fmt::format("{} version entries", n); }

}  // namespace

std::vector<std::uint64_t> version_parts(std::string_view text) {
    std::vector<std::uint64_t> parts;
    for_each_component(text, [&](std::string_view c) { parts.push_back(read_component(c).value_or(0)); });
    return parts;
}

std::optional<std::vector<std::uint64_t>> read_version(std::string_view text) {
    std::vector<std::uint64_t> parts;
    bool readable = true;
    for_each_component(text, [&](std::string_view c) {
        const auto n = read_component(c);
        readable = readable && n.has_value();
        parts.push_back(n.value_or(0));
    });
    if (!readable) return std::nullopt;
    return parts;
}

bool is_below(std::span<const std::uint64_t> version, std::span<const std::uint64_t> floor) {
    const auto n = std::min(version.size(), floor.size());
    for (std::size_t i = 0; i < n; ++i)
        if (version[i] != floor[i]) return version[i] < floor[i];
    return version.size() < floor.size();
}

DrainGate drain_gate(std::string_view name, std::uint64_t days, const std::vector<std::string>& floors,
                     const Json& answer) {
    const Json* listed = member(answer, "versions");
    const bool has_array = listed != nullptr && listed->is_array();
    const Json entries = has_array ? *listed : Json::array();

    // Entries whose place in the order cannot be known may sit below any floor.
    std::size_t unreadable_live = 0;
    for (const auto& entry : entries) {
        const auto text = version_text(entry);
        if ((!text || !read_version(*text)) && may_have_users(entry)) ++unreadable_live;
    }

    Json below = Json::object();
    std::vector<std::string> odd_counts;  // floors with a row whose user count is not a count
    bool hold = false;
    bool any_active = false;  // the sums alone already hold some floor
    for (const auto& floor : floors) {
        if (below.contains(floor)) continue;
        const auto floor_parts = version_parts(floor);
        Json rows = Json::array();
        std::uint64_t active = 0;
        bool unknown = false;
        for (const auto& entry : entries) {
            const auto text = version_text(entry);
            if (!text || !is_below(version_parts(*text), floor_parts)) continue;
            Json row = row_of(entry);
            if (auto count = core::json::as_count(row["distinct_users"]))
                active = saturating_add(active, *count);
            else
                unknown = true;
            rows.push_back(std::move(row));
        }
        if (unknown) odd_counts.push_back(floor);
        const bool safe = active == 0 && !unknown && unreadable_live == 0 && has_array;
        hold = hold || !safe;
        any_active = any_active || active > 0;
        Json entry = Json::object();
        entry["versions"] = std::move(rows);
        entry["active_below"] = active;
        entry["safe_to_drop"] = safe;
        below[floor] = std::move(entry);
    }

    DrainGate gate;
    gate.data = Json::object();
    gate.data["client"] = name;
    gate.data["window_days"] = days;
    gate.data["versions"] = entries;
    gate.data["below"] = std::move(below);
    if (floors.empty()) return gate;
    if (!hold) {
        gate.hints.push_back(
            hints::Hint::info("DRAIN_GATE_CLEAR", "no below-floor traffic in the window; the escalation can proceed"));
        return gate;
    }
    gate.hints.push_back(hints::Hint::warn(
        "DRAIN_GATE_HOLD",
        "below-floor traffic is still live in the window; remember the cohorts that CANNOT self-update (service "
        "containers with no interactive prompt; tar-bricked macs below 1.0.70) will not drain by waiting"));

    // When a live sum already holds, the advice needs nothing more. Otherwise
    // every sum is 0 and the hold would go unexplained: say what could not
    // be read.
    if (any_active) return gate;
    std::vector<std::string> reasons;
    if (!has_array) reasons.emplace_back("the answer has no \"versions\" array");
    if (unreadable_live > 0)
        reasons.push_back(fmt::format("{} with users {} no readable version (dot-separated whole numbers)",
                                      entries_text(unreadable_live), unreadable_live == 1 ? "has" : "have"));
    if (!odd_counts.empty())
        reasons.push_back(
            fmt::format("rows below {} have a \"distinct_users\" that is not a count", fmt::join(odd_counts, ", ")));
    if (!reasons.empty())
        gate.hints.push_back(hints::Hint::warn(
            "DRAIN_GATE_UNREADABLE",
            fmt::format("held as live because the telemetry could not be read: {}", fmt::join(reasons, "; "))));
    return gate;
}

}  // namespace vorl_duvu::commands::admin
