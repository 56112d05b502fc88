#pragma once
// The `notifications` command: the signed-in user's notification feed on the
// registry (list, mark, dismiss, restore, the personal feed URL) and, without
// a verb, the account-wide default watch level.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/forward.hpp"

namespace vorl_duvu::commands::system {

// The verbs of `notifications`. Ids stay texts exactly as typed; the
// registry judges them.
namespace notify {
struct List {
    bool unread = false;
    std::optional<std::string> since;
    std::optional<std::string> type_;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> sort;
    static cli::Command grammar();
    static List from_matches(const cli::Matches& verb);
};
struct Read {
    std::vector<std::string> ids;
    bool all = false;
    static cli::Command grammar();
    static Read from_matches(const cli::Matches& verb);
};
struct FeedUrl {
    static cli::Command grammar();
    static FeedUrl from_matches(const cli::Matches& verb);
};
struct Unread {
    std::vector<std::string> ids;
    bool all = false;
    static cli::Command grammar();
    static Unread from_matches(const cli::Matches& verb);
};
struct Restore {
    std::vector<std::string> ids;
    bool all = false;
    static cli::Command grammar();
    static Restore from_matches(const cli::Matches& verb);
};
struct Delete {
    std::vector<std::string> ids;
    bool all = false;
    bool read = false;
    static cli::Command grammar();
    static Delete from_matches(const cli::Matches& verb);
};
}  // namespace notify
using NotificationsCommand =
    std::variant<notify::List, notify::Read, notify::FeedUrl, notify::Unread, notify::Restore, notify::Delete>;

// The command's own options: the default watch level, shown, set or cleared.
struct NotifyPrefs {
    std::optional<std::string> level;  // --default
    bool clear = false;                // wins over `level`
    static void declare(cli::Command& entry);
    static NotifyPrefs from_matches(const cli::Matches& entry);
};

// Shows the default watch level, or sets or clears it.
void notify_prefs(const client::DuvuClient& client, const NotifyPrefs& prefs);

// Runs one notifications verb and prints its result. Refused arguments are
// thrown before any request.
void notifications(const client::DuvuClient& client, NotificationsCommand command);
void list(const client::DuvuClient& client, const notify::List& verb);
void read(const client::DuvuClient& client, const notify::Read& verb);
void feed_url(const client::DuvuClient& client, const notify::FeedUrl& verb);
void unread(const client::DuvuClient& client, const notify::Unread& verb);
void restore(const client::DuvuClient& client, const notify::Restore& verb);
void dismiss(const client::DuvuClient& client, const notify::Delete& verb);

// Marks the given ids, or all notifications, through `route` (unread and
// restore); exactly one of the two must be given.
void ids_or_all(const std::vector<std::string>& ids, bool all, const client::DuvuClient& client,
                std::string_view route);

// The answer for a registry that does not serve the notifications routes yet:
// the "unavailable" envelope on standard output.
void inbox_pending();

}  // namespace vorl_duvu::commands::system
