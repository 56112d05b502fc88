// The notifications feed verbs and the default watch level.

#include "commands/system/notifications.hpp"

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::system {

using cli::Arg;
using hints::Hint;

namespace {

constexpr std::string_view kPrefsRoute = "/api/me/notify-prefs";
// Base path of the inbox verbs: list adds a query to it, the others a suffix such as /read or
// /dismiss.
constexpr std::string_view kNotificationsRoute = "/api/me/notifications";
constexpr const char* kAllHelp = "Apply to every notification instead of naming ids";

// read, unread, restore and delete: ids or --all.
cli::Command marking_verb(std::string name, std::string about, std::string all_help = kAllHelp) {
    // Conflicts between ids and --all are not declared here; the functions that run the verbs
    // refuse them before sending. The command is returned by value, so Delete::grammar can append
    // its own flag.
    cli::Command verb(std::move(name));
    verb.about(std::move(about))
        .arg(Arg::positional("ids").multiple_values().help("Notification ids from `notifications list`"))
        .arg(Arg::flag("all").help(std::move(all_help)));
    return verb;
}

// A 2xx answer's body; nothing after the not-deployed answer (the command
// is done); the error envelope for any other status (ends the process).
std::optional<Json> body_unless_pending(client::Response response) {
    // This test must precede ok_body, which would treat the same response as an error and end the
    // process.
    if (route_not_deployed(response)) {
        inbox_pending();
        return std::nullopt;
    }
    return ok_body(std::move(response));
}

// Sends one request and prints the 2xx body with `extra` hints.
void send_and_emit(const client::DuvuClient& client, std::string_view method, const std::string& route,
                   const std::optional<Json>& body, hints::Hints extra = {}) {
    // An empty result means the unavailable answer is already printed, so nothing more may be
    // emitted and `extra` is dropped.
    auto answer = body_unless_pending(client.send_raw(method, route, body));
    if (!answer) return;
    output::emit(std::move(*answer), std::move(extra));
}

// Ids 4 and 9 become {"ids":["4","9"]}: they stay texts and are not converted to numbers.
Json ids_body(const std::vector<std::string>& ids) {
    Json body = Json::object();
    body["ids"] = ids;
    return body;
}

// The body for a whole group instead of named ids: "all" gives {"all":true}.
Json flag_body(std::string_view key) {
    Json body = Json::object();
    body[std::string(key)] = true;
    return body;
}

}  // namespace

void NotifyPrefs::declare(cli::Command& entry) {
    entry
        .arg(Arg::option("default")
                 .value_name("all|participating|ignore")
                 .conflicts_with("clear")
                 .help("Set the default watch level for pages you haven't set explicitly"))
        .arg(Arg::flag("clear").conflicts_with("default").help("Clear your default (fall back to the system default)"));
}
// Filled by position, so the order must match the fields of NotifyPrefs: level, then clear.
NotifyPrefs NotifyPrefs::from_matches(const cli::Matches& entry) {
    return {entry.get_text("default"), entry.flag("clear")};
}

namespace notify {

cli::Command List::grammar() {
    return cli::Command("list")
        .about("List your notifications (newest first)")
        .arg(Arg::flag("unread").help("Only unread items"))
        .arg(Arg::option("since").help("Only items after this ISO timestamp"))
        .arg(Arg::option("type").help("Filter by type (new_reply | issue_closed | mention | ...)"))
        .arg(Arg::option("limit").u64().help("Maximum rows to return"))
        .arg(Arg::option("sort").help("newest (default) | oldest"));
}
// Positional as well. since, type_ and sort have the same type, so swapping them would still
// compile and send the wrong filters.
List List::from_matches(const cli::Matches& verb) {
    return {verb.flag("unread"), verb.get_text("since"), verb.get_text("type"), verb.get_u64("limit"),
            verb.get_text("sort")};
}

cli::Command Read::grammar() { return marking_verb("read", "Mark notifications read by id (from `list`), or --all"); }
Read Read::from_matches(const cli::Matches& verb) { return {verb.texts("ids"), verb.flag("all")}; }

cli::Command FeedUrl::grammar() {
    return cli::Command("feed-url").about("Your personal Atom feed URL (mints the feed token on first call)");
}
FeedUrl FeedUrl::from_matches(const cli::Matches&) { return {}; }

cli::Command Unread::grammar() {
    return marking_verb("unread", "Mark notifications unread: hand an item back to the human (ids or --all)");
}
Unread Unread::from_matches(const cli::Matches& verb) { return {verb.texts("ids"), verb.flag("all")}; }

cli::Command Restore::grammar() {
    return marking_verb("restore", "Restore dismissed notifications to the inbox (ids or --all)");
}
Restore Restore::from_matches(const cli::Matches& verb) { return {verb.texts("ids"), verb.flag("all")}; }

// Replaces the shared --all help text and adds --read, which the other marking verbs do not have.
cli::Command Delete::grammar() {
    return marking_verb("delete", "Dismiss notifications: hide from the inbox (ids, --all, or --read)",
                        "Dismiss everything")
        .arg(Arg::flag("read").help("Dismiss only already-read items (inbox-zero without losing unread)"));
}
// The two flags are both bool, so their order here must follow the struct: all before read.
Delete Delete::from_matches(const cli::Matches& verb) {
    return {verb.texts("ids"), verb.flag("all"), verb.flag("read")};
}

}  // namespace notify

// Shared by the verbs that go through body_unless_pending; notify_prefs prints its own message
// because it depends on a different route.
void inbox_pending() {
    endpoint_unavailable(Json{{"verb", "notifications"}},
                         "the notifications inbox (GET /api/me/notifications) is not live on this registry yet -- "
                         "merged to staging, awaiting the prod promote",
                         "watch state still works meanwhile: zuvu-zuzi watch <owner>/<slug>");
}

void notify_prefs(const client::DuvuClient& client, const NotifyPrefs& prefs) {
    // The presence of a body selects the request. No option sends GET without a body, `--default
    // ignore` sends PUT {"default_watch":"ignore"}, and --clear sends PUT {"default_watch":null}.
    // The explicit null is what distinguishes clearing from merely showing the level.
    std::optional<Json> body;
    if (prefs.clear || prefs.level) {
        body = Json::object();
        (*body)["default_watch"] = prefs.clear ? Json(nullptr) : Json(*prefs.level);
    }
    auto response = client.send_raw(body ? "PUT" : "GET", kPrefsRoute, body);
    if (route_not_deployed(response))
        return endpoint_unavailable(Json{{"endpoint", kPrefsRoute}},
                                    "notifications (GET/PUT /api/me/notify-prefs) is not live on this registry yet",
                                    "the verb is wired; retry once the server deploys notify-prefs");
    finish(std::move(response));
}

// --unread and --limit are added only when given, while since, type and sort are handed to
// build_query as optionals, set or not. With --unread --limit 20 the pairs include unread=1 and
// limit=20.
void list(const client::DuvuClient& client, const notify::List& verb) {
    std::vector<common::QueryPair> query;
    if (verb.unread) query.emplace_back("unread", "1");
    query.emplace_back("since", verb.since);
    query.emplace_back("type", verb.type_);
    if (verb.limit) query.emplace_back("limit", std::to_string(*verb.limit));
    query.emplace_back("sort", verb.sort);
    auto answer = body_unless_pending(
        client.send_raw("GET", std::string(kNotificationsRoute) + common::build_query(query)));
    if (!answer) return;

    hints::Hints extra;
    // Read before the answer is moved into emit. A missing count and a count of 0 both leave out
    // the hint; a count of 3 produces "3 unread -- ...".
    const auto unread = core::json::read::count(&*answer, "unread");
    if (unread && *unread != 0)
        extra.push_back(
            Hint::info("UNREAD_LOOP",
                       fmt::format("{} unread -- act on them, then mark them read so the next cycle is clean", *unread))
                .with_cmd("zuvu-zuzi notifications read <id...>"));
    output::emit(std::move(*answer), std::move(extra));
}

void read(const client::DuvuClient& client, const notify::Read& verb) {
    // Two separate checks give each mistake its own message. After them exactly one of ids and
    // --all is set, which the choice of body below relies on.
    if (verb.ids.empty() && !verb.all) throw Error("pass notification id(s) from `notifications list`, or --all");
    if (!verb.ids.empty() && verb.all) throw Error("pass ids OR --all, not both");
    send_and_emit(client, "POST", fmt::format("{}/read", kNotificationsRoute),
                  verb.all ? flag_body("all") : ids_body(verb.ids));
}

// The credential warning accompanies only a 2xx answer, since send_and_emit drops the hints when
// the route is not deployed.
void feed_url(const client::DuvuClient& client, const notify::FeedUrl&) {
    send_and_emit(client, "GET", fmt::format("{}/feed-url", kNotificationsRoute), std::nullopt,
                  {Hint::info("FEED_TOKEN",
                              "the URL embeds your personal feed token -- treat it like a credential; it is for "
                              "feed readers (the CLI reads the inbox directly)")});
}

void unread(const client::DuvuClient& client, const notify::Unread& verb) {
    ids_or_all(verb.ids, verb.all, client, fmt::format("{}/unread", kNotificationsRoute));
}

// The route suffix is undismiss, not the verb's name: restoring reverses what dismiss does.
void restore(const client::DuvuClient& client, const notify::Restore& verb) {
    ids_or_all(verb.ids, verb.all, client, fmt::format("{}/undismiss", kNotificationsRoute));
}

void dismiss(const client::DuvuClient& client, const notify::Delete& verb) {
    // Counts the ways of choosing, not the ids: three ids count as 1. Ids together with --read
    // make 2 and no argument makes 0, and both are refused.
    const int chosen = (verb.ids.empty() ? 0 : 1) + (verb.all ? 1 : 0) + (verb.read ? 1 : 0);
    if (chosen != 1) throw Error("pass notification id(s), or --all, or --read (exactly one)");
    // The order of these tests does not matter, because exactly one choice is left after the check
    // above.
    const Json body = verb.all ? flag_body("all") : verb.read ? flag_body("read") : ids_body(verb.ids);
    send_and_emit(client, "POST", fmt::format("{}/dismiss", kNotificationsRoute), body);
}

void ids_or_all(const std::vector<std::string>& ids, bool all, const client::DuvuClient& client,
                std::string_view route) {
    // Throws when both sides agree. No ids and no --all compares true with true; ids together with
    // --all compares false with false. Only one of the two being given makes the sides differ and
    // lets the request go out.
    if (ids.empty() == !all) throw Error("pass notification id(s) from `notifications list`, or --all (exactly one)");
    send_and_emit(client, "POST", std::string(route), all ? flag_body("all") : ids_body(ids));
}

}  // namespace vorl_duvu::commands::system
