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

namespace vorl_duvu::client {
class DuvuClient;
}

namespace vorl_duvu::commands::system {

struct NotificationsCommand {
    struct List {
        bool unread = false;
        std::optional<std::string> since;
        std::optional<std::string> type_;
        std::optional<std::uint64_t> limit;
        std::optional<std::string> sort;
    };
    // Ids stay texts exactly as typed; the registry judges them.
    struct Read {
        std::vector<std::string> ids;
        bool all = false;
    };
    struct FeedUrl {};
    struct Unread {
        std::vector<std::string> ids;
        bool all = false;
    };
    struct Restore {
        std::vector<std::string> ids;
        bool all = false;
    };
    struct Delete {
        std::vector<std::string> ids;
        bool all = false;
        bool read = false;
    };

    std::variant<List, Read, FeedUrl, Unread, Restore, Delete> verb;
};

// Shows the default watch level, or sets it (`level`) or clears it (`clear`,
// which wins over `level`).
void notify_prefs(const std::optional<std::string>& level, const client::DuvuClient& client, bool clear);

// Runs one notifications verb and prints its result. Refused arguments are
// thrown before any request.
void notifications(const NotificationsCommand& command, const client::DuvuClient& client);

// Marks the given ids, or all notifications, through `route` (unread and
// restore); exactly one of the two must be given.
void ids_or_all(const std::vector<std::string>& ids, bool all, const client::DuvuClient& client,
                std::string_view route);

// The answer for a registry that does not serve the notifications routes yet:
// the "unavailable" envelope on standard output.
void inbox_pending();

}  // namespace vorl_duvu::commands::system
