// The inbox's pure pieces: ages, ids, filtering and the readable listing.

#include "commands/inbox/inbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "core/text.hpp"

namespace vorl_duvu::commands::inbox {

namespace text = core::text;

namespace {

// A signed 64-bit value whose arithmetic remembers an overflow instead of
// wrapping (signed overflow is undefined), so a crafted timestamp can only
// make age_of fall back to its input.
struct Checked {
    std::int64_t v = 0;
    // Once false it stays false through later steps, so a long formula can be written plainly and
    // checked once at its end. `v` means nothing while this is false.
    bool ok = true;

    friend Checked operator+(Checked a, Checked b) {
        Checked r;
        r.ok = a.ok && b.ok && !__builtin_add_overflow(a.v, b.v, &r.v);
        return r;
    }
    friend Checked operator-(Checked a, Checked b) {
        Checked r;
        r.ok = a.ok && b.ok && !__builtin_sub_overflow(a.v, b.v, &r.v);
        return r;
    }
    friend Checked operator*(Checked a, Checked b) {
        Checked r;
        r.ok = a.ok && b.ok && !__builtin_mul_overflow(a.v, b.v, &r.v);
        return r;
    }
    // Truncating division by a positive constant; cannot overflow.
    friend Checked operator/(Checked a, std::int64_t divisor) { return {a.v / divisor, a.ok}; }
};

// A signed decimal: one optional "+" or "-", then digits only.
std::optional<std::int64_t> read_i64(std::string_view s) {
    // from_chars accepts a leading "-" but not a "+", so the plus is removed by hand.
    const bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    // Without the last test "+-5" would read as -5, since from_chars would take the minus left
    // after the strip.
    if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The end test refuses trailing text such as "05x"; a number too large for 64 bits is refused
    // through `ec`.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// An unsigned decimal: optional "+", then digits only.
std::optional<std::uint64_t> read_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Checking for a digit first turns away an empty piece, a second sign and a minus before
    // parsing.
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Empty pieces are kept: "a,,b" gives three, and an empty input gives one, so the result has at
// least one element. The pieces are views into the text behind `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Seconds since 1970 of a civil date and time (proleptic Gregorian, no range
// checks: out-of-range fields roll over).
Checked epoch_seconds(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t minute,
                      std::int64_t second) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // therefore belong to the year before.
    const Checked y = Checked{year} - Checked{month < 3 ? 1 : 0};
    // Division truncates toward zero, but eras of 400 years need rounding down. For y = -1,
    // subtracting 399 gives -400 / 400 = -1, and the year within the era becomes 399 rather than
    // negative.
    const Checked era = (y.v >= 0 ? y : y - Checked{399}) / 400;
    const Checked yoe = y - Checked{400} * era;
    const Checked mp = month >= 3 ? Checked{month} - Checked{3} : Checked{month} + Checked{9};
    // `mp` is 0 for March, and the fraction gives the days before that month: April has mp = 1 and
    // (153 + 2) / 5 = 31.
    const Checked doy = (Checked{153} * mp + Checked{2}) / 5 + Checked{day} - Checked{1};
    const Checked doe = Checked{365} * yoe + yoe / 4 - yoe / 100 + doy;
    // The final constant moves day 0 to 1970-01-01. That date has y = 1969, era = 4, yoe = 369 and
    // doy = 306, so doe is 135080 and 584388 + 135080 - 719468 = 0.
    const Checked days = Checked{146097} * era + doe - Checked{719468};
    return Checked{86400} * days + Checked{3600} * Checked{hour} + Checked{60} * Checked{minute} + Checked{second};
}

// A text member that is present and not empty.
std::optional<std::string> non_empty(const Json& item, std::string_view key) {
    auto value = core::json::get_string(item, key);
    // Treats an empty text as missing, so the listing prints no empty brackets or quotes for it.
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

bool is_unread(const Json& item) {
    const Json* read = core::json::read::member(item, "read");
    return read && read->is_boolean() && !read->get<bool>();
}

std::int64_t wall_clock_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string age_of(std::string_view created_at, std::int64_t now) {
    const std::string unchanged(created_at);
    // A space is looked for first and "T" only if there is none, so both "2025-01-02 03:04:05" and
    // the T form are read.
    auto sep = created_at.find(' ');
    if (sep == std::string_view::npos) sep = created_at.find('T');
    if (sep == std::string_view::npos) return unchanged;

    const auto date = split(created_at.substr(0, sep), '-');
    if (date.size() < 3) return unchanged;
    const auto year = read_i64(date[0]);
    const auto month = read_i64(date[1]);
    const auto day = read_i64(date[2]);
    if (!year || !month || !day) return unchanged;

    std::string_view time = created_at.substr(sep + 1);
    while (!time.empty() && time.back() == 'Z') time.remove_suffix(1);
    const auto clock = split(time, ':');
    if (clock.size() < 2) return unchanged;
    const auto hour = read_i64(clock[0]);
    const auto minute = read_i64(clock[1]);
    if (!hour || !minute) return unchanged;
    std::int64_t second = 0;
    // Seconds are optional and lenient: "05.123" counts as 5, while a missing or unreadable part
    // counts as 0 without rejecting the time.
    if (clock.size() >= 3) second = read_i64(clock[2].substr(0, clock[2].find('.'))).value_or(0);

    const Checked t = epoch_seconds(*year, *month, *day, *hour, *minute, second);
    // A clock set before 1970 gives age 0, which reads as "just now" for a valid timestamp.
    const Checked age = now < 0 ? Checked{0} : Checked{now} - t;
    if (!t.ok || !age.ok) return unchanged;

    // Also covers a negative age, when the creation time lies ahead of `now`. Larger ages are cut
    // to whole units: 7199 seconds gives "1h ago".
    if (age.v < 60) return "just now";
    if (age.v < 3600) return fmt::format("{}m ago", age.v / 60);
    if (age.v < 86400) return fmt::format("{}h ago", age.v / 3600);
    return fmt::format("{}d ago", age.v / 86400);
}

std::string truncate(std::string_view input, std::uint64_t budget) {
    if (text::char_count(input) <= budget) return std::string(input);
    // At a budget of 90, a text of 91 characters keeps 87 plus the dots. The test for 3 stops the
    // unsigned subtraction from wrapping on smaller budgets.
    const std::uint64_t keep = budget >= 3 ? budget - 3 : 0;
    return std::string(text::take_chars(input, keep)) + "...";
}

expected<std::vector<std::uint64_t>, std::string> parse_ids(const std::vector<std::string>& values) {
    std::vector<std::uint64_t> ids;
    for (const auto& value : values) {
        for (std::string_view piece : split(value, ',')) {
            piece = text::trim(piece);
            // Skipping empty pieces lets "1189, 1187," yield two ids. Repeated ids are kept, and
            // input made of nothing but separators gives an empty list, not an error.
            if (piece.empty()) continue;
            const auto id = read_u64(piece);
            if (!id) {
                return unexpected(fmt::format(
                    "'{}' is not a notification id. Pass ids space- or comma-separated: `--ids 1189 1187 1185` or "
                    "`--ids 1189,1187,1185` (ids are in the listing: zuvu-zuzi inbox)",
                    piece));
            }
            ids.push_back(*id);
        }
    }
    return ids;
}

void filter_by_type(std::vector<Json>& items, std::string_view type) {
    // An item without a text "type" yields an empty optional, which differs from any `type`, so it
    // is dropped as well.
    std::erase_if(items, [&](const Json& item) { return core::json::get_string(item, "type") != type; });
}

void unread_first(std::vector<Json>& items) { std::stable_partition(items.begin(), items.end(), is_unread); }

std::string render_listing(const std::vector<Json>& items, std::uint64_t unread, std::uint64_t total,
                           std::int64_t now) {
    std::string out = fmt::format("{} unread (of {})\n\n", unread, total);
    // Counted from the entries themselves rather than taken from `unread`: the footer appears when
    // an unread entry is listed, whatever the header's number says.
    std::size_t unread_items = 0;
    for (const auto& item : items) {
        const bool fresh = is_unread(item);
        if (fresh) ++unread_items;
        // Registry texts are printed as plain lines: keep each on its line.
        using core::text::one_line;
        // Made into one line here because it is printed twice, in the entry and inside the
        // suggested command. A missing ref shows as "?".
        const std::string ref = one_line(core::json::get_string(item, "ref").value_or("?"));
        const std::string type = one_line(core::json::get_string(item, "type").value_or("event"));
        const std::string actor = one_line(core::json::get_string(item, "actor").value_or("someone"));
        auto status = non_empty(item, "issue_status");
        if (status) status = one_line(*status);
        const auto created = core::json::get_string(item, "created_at");
        auto reason = non_empty(item, "reason");
        // Compared before the text is reduced to one line; an absent reason does not match and
        // stays absent.
        if (reason == "watcher") reason = "watching";
        if (reason) reason = one_line(*reason);
        const std::uint64_t id = core::json::read::count(&item, "id").value_or(0);

        out += fmt::format("[{}] {}  {}{}  by {}  {}{}  (id {})\n", fresh ? "unread" : "read  ", ref, type,
                           status ? fmt::format(" ({})", *status) : std::string(), actor,
                           // A time that does not read as one comes back as the registry sent it.
                           created ? one_line(age_of(*created, now)) : std::string(),
                           reason ? fmt::format("  [{}]", *reason) : std::string(), id);
        // The title line is left out when there is no title; a long one is cut to 90 characters.
        if (const auto title = non_empty(item, "title"))
            out += fmt::format("  \"{}\"\n", one_line(truncate(*title, 90)));
        out += fmt::format("  -> zuvu-zuzi issue view '{}'\n", ref);
    }
    if (unread_items != 0) {
        out += "\n";
        out += "After acting: REPLY on each issue, close what is resolved (the server nudges with\n";
        out += "ISSUE_MAYBE_RESOLVED), then: zuvu-zuzi inbox read --all\n";
        out += "The full watch-and-close doctrine is the vorl/duvu-issue-loop skill.\n";
    }
    return out;
}

}  // namespace vorl_duvu::commands::inbox
