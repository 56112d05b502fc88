/*
 * Reads and changes the user's notification inbox and the account-wide default watch level. Static
 * initialization registers the grammar and the handler; the handler turns a chosen verb into a
 * NotificationsCommand and visits it, or goes to the default level when there is no verb. Either
 * way one request is sent, and a route the registry does not serve yet gets an explanatory answer
 * instead of an error. Argument rules that the grammar does not express are checked before
 * sending. Verb and argument names are plain strings repeated in the grammar and the reader, so
 * they have to be changed together.
 */
#include "commands/notifications.hpp"

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/registry.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::system {

using hints::Hint;

namespace {

constexpr std::string_view kPrefsRoute = "/api/me/notify-prefs";
// The inbox verbs add their own suffix to this route; only `list` uses it bare, followed by its
// query.
constexpr std::string_view kNotificationsRoute = "/api/me/notifications";

// The failure side of an answer: the not-deployed answer (true: the command is
// done) or the error envelope for any other status outside 2xx (ends the
// process). False for a 2xx answer.
bool settled_as_failure(const client::Response& response) {
    // This test has to precede the general one: emit_error ends the process, so in the other order
    // a missing route would be reported as an ordinary error.
    if (route_not_deployed(response.status, response.body)) {
        inbox_pending();
        return true;
    }
    if (!is_success(response.status)) output::emit_error(response.status, response.body);
    return false;
}

// Sends one request and prints the 2xx body with `extra` hints.
void send_and_emit(const client::DuvuClient& client, std::string_view method, const std::string& route,
                   const std::optional<Json>& body, hints::Hints extra = {}) {
    // On a failed answer `extra` is dropped, so hints passed here may assume success.
    const auto response = client.send_raw(method, route, body);
    if (settled_as_failure(response)) return;
    output::emit(response.body, std::move(extra));
}

// The ids stay strings and form an array even when there is one: id 12 gives {"ids": ["12"]}.
Json ids_body(const std::vector<std::string>& ids) {
    Json body = Json::object();
    body["ids"] = ids;
    return body;
}

// Stands in for the id list when a whole group is meant, for example {"all": true}.
Json flag_body(std::string_view key) {
    Json body = Json::object();
    body[std::string(key)] = true;
    return body;
}

// `unread` and `limit` join the query only when given, while since, type and sort are handed to
// build_query whether set or not.
void list(const NotificationsCommand::List& opts, const client::DuvuClient& client) {
    std::vector<common::QueryPair> query;
    if (opts.unread) query.emplace_back("unread", "1");
    query.emplace_back("since", opts.since);
    query.emplace_back("type", opts.type_);
    if (opts.limit) query.emplace_back("limit", std::to_string(*opts.limit));
    query.emplace_back("sort", opts.sort);
    const auto response = client.send_raw("GET", std::string(kNotificationsRoute) + common::build_query(query));
    if (settled_as_failure(response)) return;

    hints::Hints extra;
    if (response.body.is_object()) {
        // The number comes from the answer's own "unread" field, not from counting the rows. A
        // value of 3 gives the hint "3 unread"; zero, a missing field or a value that is not a
        // count gives none.
        if (auto it = response.body.find("unread"); it != response.body.end()) {
            if (const auto n = core::json::as_count(*it); n && *n != 0) {
                extra.push_back(
                    Hint::info("UNREAD_LOOP",
                               fmt::format("{} unread -- act on them, then mark them read so the next cycle is clean", *n))
                        .with_cmd("zuvu-zuzi notifications read <id...>"));
            }
        }
    }
    output::emit(response.body, std::move(extra));
}

void read(const NotificationsCommand::Read& opts, const client::DuvuClient& client) {
    // The parser accepts both neither and both, so the two cases are refused here, each with its
    // own message, before anything is sent.
    if (opts.ids.empty() && !opts.all) throw Error("pass notification id(s) from `notifications list`, or --all");
    if (!opts.ids.empty() && opts.all) throw Error("pass ids OR --all, not both");
    send_and_emit(client, "POST", std::string(kNotificationsRoute) + "/read",
                  opts.all ? flag_body("all") : ids_body(opts.ids));
}

void dismiss(const NotificationsCommand::Delete& opts, const client::DuvuClient& client) {
    // Counts the ways of choosing, not the ids: two ids count as 1, two ids with --read make 2 and
    // are refused, and nothing at all makes 0 and is refused too.
    const int chosen = (opts.ids.empty() ? 0 : 1) + (opts.all ? 1 : 0) + (opts.read ? 1 : 0);
    if (chosen != 1) throw Error("pass notification id(s), or --all, or --read (exactly one)");
    // The order of these tests does not matter, because exactly one choice is left at this point.
    const Json body = opts.all ? flag_body("all") : opts.read ? flag_body("read") : ids_body(opts.ids);
    send_and_emit(client, "POST", std::string(kNotificationsRoute) + "/dismiss", body);
}

// The warning travels with the URL, so it is printed only when the answer succeeded and there is a
// token to protect.
void feed_url(const client::DuvuClient& client) {
    send_and_emit(client, "GET", std::string(kNotificationsRoute) + "/feed-url", std::nullopt,
                  {Hint::info("FEED_TOKEN",
                              "the URL embeds your personal feed token -- treat it like a credential; it is for "
                              "feed readers (the CLI reads the inbox directly)")});
}

}  // namespace

// Shared by the inbox verbs through settled_as_failure, which is why the data names the whole
// command and not the verb that was run.
void inbox_pending() {
    print_unavailable(Json{{"verb", "notifications"}},
                      Hint::warn("ENDPOINT_NOT_YET_AVAILABLE",
                                 "the notifications inbox (GET /api/me/notifications) is not live on this registry "
                                 "yet -- merged to staging, awaiting the prod promote")
                          .with_action("watch state still works meanwhile: zuvu-zuzi watch <owner>/<slug>"));
}

// Covers three cases: `clear` sends PUT with null, a level sends PUT with that level, and neither
// sends a plain GET. For example, `--default ignore` sends {"default_watch": "ignore"}. If both
// are passed, `clear` wins.
void notify_prefs(const std::optional<std::string>& level, const client::DuvuClient& client, bool clear) {
    std::optional<Json> body;
    if (clear || level) {
        body = Json::object();
        (*body)["default_watch"] = clear ? Json(nullptr) : Json(*level);
    }
    const auto response = client.send_raw(body ? "PUT" : "GET", kPrefsRoute, body);
    // Tested here rather than through settled_as_failure, whose message speaks of the inbox; this
    // route can be missing on its own.
    if (route_not_deployed(response.status, response.body)) {
        print_unavailable(Json{{"endpoint", kPrefsRoute}},
                          Hint::warn("ENDPOINT_NOT_YET_AVAILABLE",
                                     "notifications (GET/PUT /api/me/notify-prefs) is not live on this registry yet")
                              .with_action("the verb is wired; retry once the server deploys notify-prefs"));
        return;
    }
    finish_answer(response.status, response.body);
}

void ids_or_all(const std::vector<std::string>& ids, bool all, const client::DuvuClient& client,
                std::string_view route) {
    // The two sides are equal in just the wrong cases: no ids without `all` compares true with
    // true, and ids with `all` compares false with false. Either one alone makes them differ and
    // passes.
    if (ids.empty() == !all)
        throw Error("pass notification id(s) from `notifications list`, or --all (exactly one)");
    send_and_emit(client, "POST", std::string(route), all ? flag_body("all") : ids_body(ids));
}

void notifications(const NotificationsCommand& command, const client::DuvuClient& client) {
    std::visit(
        [&](const auto& verb) {
            using V = std::decay_t<decltype(verb)>;
            // The last branch takes whatever is not listed above it, which is the Delete verb. A
            // new verb type needs its own branch before that.
            if constexpr (std::is_same_v<V, NotificationsCommand::List>) {
                list(verb, client);
            } else if constexpr (std::is_same_v<V, NotificationsCommand::Read>) {
                read(verb, client);
            } else if constexpr (std::is_same_v<V, NotificationsCommand::FeedUrl>) {
                feed_url(client);
            } else if constexpr (std::is_same_v<V, NotificationsCommand::Unread>) {
                // The view parameter refers to this temporary string, which lives until the call
                // has returned.
                ids_or_all(verb.ids, verb.all, client, std::string(kNotificationsRoute) + "/unread");
            } else if constexpr (std::is_same_v<V, NotificationsCommand::Restore>) {
                // The user's words differ from the route's: `restore` undoes a dismissal, and
                // `delete` only dismisses.
                ids_or_all(verb.ids, verb.all, client, std::string(kNotificationsRoute) + "/undismiss");
            } else {
                dismiss(verb, client);
            }
        },
        command.verb);
}

namespace {

constexpr const char* kIdsHelp = "Notification ids from `notifications list`";

// Builds the shape shared by read, unread, restore and delete. Neither ids nor --all is marked
// required or conflicting, since the handlers enforce that choice. It returns the command by value
// so that the caller can add more arguments.
cli::Command marking_verb(std::string name, std::string about, std::string all_help) {
    using cli::Arg;
    cli::Command verb(std::move(name));
    verb.about(std::move(about))
        .arg(Arg::positional("ids").multiple_values().help(kIdsHelp))
        .arg(Arg::flag("all").help(std::move(all_help)));
    return verb;
}

void declare(cli::Command& entry) {
    using cli::Arg;
    constexpr const char* all_help = "Apply to every notification instead of naming ids";
    // These two options belong to the command itself and serve the form without a verb.
    entry.arg(Arg::option("default")
                  .value_name("all|participating|ignore")
                  .conflicts_with("clear")
                  .help("Set the default watch level for pages you haven't set explicitly"))
        .arg(Arg::flag("clear").conflicts_with("default").help("Clear your default (fall back to the system default)"));
    entry.verb(cli::Command("list")
                   .about("List your notifications (newest first)")
                   .arg(Arg::flag("unread").help("Only unread items"))
                   .arg(Arg::option("since").help("Only items after this ISO timestamp"))
                   .arg(Arg::option("type").help("Filter by type (new_reply | issue_closed | mention | ...)"))
                   .arg(Arg::option("limit").u64().help("Maximum rows to return"))
                   .arg(Arg::option("sort").help("newest (default) | oldest")));
    entry.verb(marking_verb("read", "Mark notifications read by id (from `list`), or --all", all_help));
    entry.verb(cli::Command("feed-url").about("Your personal Atom feed URL (mints the feed token on first call)"));
    entry.verb(marking_verb("unread", "Mark notifications unread: hand an item back to the human (ids or --all)",
                            all_help));
    entry.verb(marking_verb("restore", "Restore dismissed notifications to the inbox (ids or --all)", all_help));
    // Only this verb gets the additional --read flag, a third way to choose that dismiss counts
    // along with ids and --all.
    entry.verb(marking_verb("delete", "Dismiss notifications: hide from the inbox (ids, --all, or --read)",
                            "Dismiss everything")
                   .arg(Arg::flag("read").help("Dismiss only already-read items (inbox-zero without losing unread)")));
}

// Expects the verb's own level of the parse, not the command's. The names tested must match those
// in declare; a verb added only there ends in the error at the bottom.
NotificationsCommand read_command(const cli::Matches& verb) {
    const std::string& name = verb.name();
    if (name == "list") {
        return {NotificationsCommand::List{verb.flag("unread"), verb.get_text("since"), verb.get_text("type"),
                                           verb.get_u64("limit"), verb.get_text("sort")}};
    }
    if (name == "feed-url") return {NotificationsCommand::FeedUrl{}};
    // `list` and `feed-url` have returned by now. They declare neither of these arguments, while
    // the remaining four verbs declare both.
    auto ids = verb.texts("ids");
    const bool all = verb.flag("all");
    if (name == "read") return {NotificationsCommand::Read{std::move(ids), all}};
    if (name == "unread") return {NotificationsCommand::Unread{std::move(ids), all}};
    if (name == "restore") return {NotificationsCommand::Restore{std::move(ids), all}};
    if (name == "delete") return {NotificationsCommand::Delete{std::move(ids), all, verb.flag("read")}};
    throw Error(fmt::format("notifications: unknown verb '{}'", name));
}

// The client arrives as a pointer and is checked before either path uses it, as both send a
// request.
void run_parsed(const cli::Matches& m, client::DuvuClient* client) {
    if (!client) throw Error("notifications: the registry client was not built");
    // With a verb present, --default and --clear are not read at all; without one, the command
    // shows or sets the default level.
    if (const cli::Matches* verb = m.verb()) {
        notifications(read_command(*verb), *client);
        return;
    }
    notify_prefs(m.get_text("default"), *client, m.flag("clear"));
}

// The name must equal the entry in the top-level table, because the dispatcher looks up both by
// the same string.
const bool registered = register_command("notifications", {declare, run_parsed});

}  // namespace

}  // namespace vorl_duvu::commands::system
