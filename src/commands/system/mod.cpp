// The system group: the registrations of whoami, status, health and doctor,
// and the verb table and dispatcher of notifications.

#include "cli/parser.hpp"
#include "commands/registry.hpp"
#include "commands/system/notifications.hpp"
#include "commands/system/system.hpp"
#include "commands/verbs.hpp"

namespace vorl_duvu::commands::system {

namespace {

constexpr auto kNotifyVerbs = verb_table<NotificationsCommand, notify::List, notify::Read, notify::FeedUrl,
                                         notify::Unread, notify::Restore, notify::Delete>();

void declare_notifications(cli::Command& entry) {
    NotifyPrefs::declare(entry);
    declare_verbs(entry, kNotifyVerbs);
}

// With a verb the feed, without one the default watch level.
void run_notifications(const cli::Matches& m, const client::DuvuClient& client) {
    if (auto command = read_optional_verb(m, kNotifyVerbs)) return notifications(client, std::move(*command));
    notify_prefs(client, NotifyPrefs::from_matches(m));
}

// whoami, status, health and doctor declare nothing of their own.
const bool registered =
    register_command("whoami", nullptr, [](const cli::Matches&, const client::DuvuClient& c) { whoami(c); }) &&
    register_command("status", nullptr, [](const cli::Matches&, const client::DuvuClient& c) { status(c); }) &&
    register_command("health", nullptr, [](const cli::Matches&, const client::DuvuClient& c) { health(c); }) &&
    register_command("doctor", nullptr, [](const cli::Matches&) { doctor(); }) &&
    register_command("notifications", declare_notifications, run_notifications);

}  // namespace

void notifications(const client::DuvuClient& client, NotificationsCommand command) {
    std::visit(overloaded{
                   [&](const notify::List& verb) { list(client, verb); },
                   [&](const notify::Read& verb) { read(client, verb); },
                   [&](const notify::FeedUrl& verb) { feed_url(client, verb); },
                   [&](const notify::Unread& verb) { unread(client, verb); },
                   [&](const notify::Restore& verb) { restore(client, verb); },
                   [&](const notify::Delete& verb) { dismiss(client, verb); },
               },
               command);
}

}  // namespace vorl_duvu::commands::system
