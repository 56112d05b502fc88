#pragma once
// The `inbox` command: the notification feed as a worklist, one readable entry
// per notification with its next action, and `inbox read` to mark items read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/forward.hpp"
#include "core/expected.hpp"
#include "core/json.hpp"

namespace vorl_duvu::commands::inbox {

// The `read` verb, the command's only one.
struct Read {
    bool all = false;
    std::vector<std::string> ids;
    // Accepted for symmetry with the listing; the result is the envelope either way.
    bool json = false;
    static cli::Command grammar();
    static Read from_matches(const cli::Matches& verb);
};
using InboxCommand = std::variant<Read>;

// The command's own options: the listing it prints without a verb.
struct Listing {
    bool unread = false;
    std::uint64_t limit = 50;
    std::optional<std::string> type_filter;
    bool json = false;
    static void declare(cli::Command& entry);
    static Listing from_matches(const cli::Matches& entry);
};

// Lists the feed, or runs the verb when one is given. Prints its result;
// transport failures and refused arguments are thrown.
void run(const client::DuvuClient& client, std::optional<InboxCommand> command, const Listing& listing);
void list(const client::DuvuClient& client, const Listing& listing);
void mark_read(const client::DuvuClient& client, const Read& verb);

// Seconds since 1970 by the wall clock (negative before 1970).
std::int64_t wall_clock_seconds();

// "just now", "{}m ago", "{}h ago" or "{}d ago" for a creation time such as
// 2025-01-02T03:04:05Z, measured against `now` (seconds since 1970); the text
// unchanged when it does not read as a time or its value is out of range.
std::string age_of(std::string_view created_at, std::int64_t now = wall_clock_seconds());

// At most `budget` characters: a longer text is cut to budget - 3 characters
// and "..." (just "..." for budgets below 3). Never cuts inside a character.
std::string truncate(std::string_view text, std::uint64_t budget);

// The --ids values, split at commas and trimmed, as ids in order; the first
// piece that is not an unsigned decimal number gives the error message.
expected<std::vector<std::uint64_t>, std::string> parse_ids(const std::vector<std::string>& values);

// Keeps, in order, the items whose "type" is exactly `type`.
void filter_by_type(std::vector<Json>& items, std::string_view type);
// Stable: items whose "read" is false first, then all others.
void unread_first(std::vector<Json>& items);
// Whether the item's "read" is the boolean false.
bool is_unread(const Json& item);

// The readable listing (header, entries, footer) of a non-empty item list.
std::string render_listing(const std::vector<Json>& items, std::uint64_t unread, std::uint64_t total,
                           std::int64_t now = wall_clock_seconds());

}  // namespace vorl_duvu::commands::inbox
