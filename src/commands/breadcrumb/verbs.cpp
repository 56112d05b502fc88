/*
 * Turns each breadcrumb verb into one registry request and prints the answer. For a verb,
 * grammar() declares its arguments, from_matches() reads the parsed values into the verb's struct,
 * and the free function of the same name builds the route and sends the request. The answers go
 * through finish, except that post inspects its own first so it can attach advice about approval.
 * No state is kept between calls; the one shared piece of data is the constant category table.
 */
#include "commands/breadcrumb/breadcrumb.hpp"

#include <array>
#include <fmt/format.h>

#include "cli/parser.hpp"
#include "commands/arguments.hpp"
#include "commands/common.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::breadcrumb {

namespace read = core::json::read;
using cli::Arg;

namespace {

// The one source for category words: the post grammar offers them as possible values,
// parse_category reads them and category_word writes them. A new enumerator needs a row here and a
// larger array size.
constexpr std::array<std::pair<BreadcrumbCategory, std::string_view>, 4> kCategories{{
    {BreadcrumbCategory::Related, "related"},
    {BreadcrumbCategory::Fork, "fork"},
    {BreadcrumbCategory::Alternative, "alternative"},
    {BreadcrumbCategory::Tutorial, "tutorial"},
}};

cli::Arg id_arg() {
    return Arg::positional("id").value_name("ID").required().help("Breadcrumb id, from `breadcrumb list <reference>`");
}

cli::Arg remove_arg() { return Arg::flag("remove").help("Remove/undo instead of add"); }

// For the reference "ann/my tool" this gives "/api/pages/ann/my%20tool/breadcrumbs": the slash
// between owner and slug stays a separator.
std::string crumbs_route(const std::string& reference) {
    return fmt::format("/api/pages/{}/breadcrumbs", common::pkg_path_segment(reference));
}

// The id is encoded as a whole, so "a/b" becomes "a%2Fb" and stays one route segment. The action
// is inserted as it is, which suits the fixed words passed by the callers below.
std::string crumb_route(const std::string& id, std::string_view action) {
    return fmt::format("/api/breadcrumbs/{}/{}", common::percent_encode(id), action);
}

// Strict on type: a missing key, null, 1 or the string "true" all count as false. The boolean
// check has to come before get<bool>().
bool is_true(const Json& obj, std::string_view key) {
    const Json* value = read::member(obj, key);
    return value && value->is_boolean() && value->get<bool>();
}

// follow and pin: POST an empty object to add, DELETE without a body to undo.
void toggle(const client::DuvuClient& client, const std::string& id, std::string_view action, bool remove) {
    if (remove) return finish(client.send_raw("DELETE", crumb_route(id, action)));
    finish(client.send_raw("POST", crumb_route(id, action), Json::object()));
}

}  // namespace

cli::Command List::grammar() {
    return cli::Command("list").about("List approved breadcrumbs on a page").arg(args::page_reference());
}
List List::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

cli::Command Post::grammar() {
    // Built from kCategories, so the words the parser offers and those parse_category knows cannot
    // drift apart.
    std::vector<cli::PossibleValue> categories;
    for (auto [value, word] : kCategories) categories.push_back({std::string(word)});
    return cli::Command("post")
        .about("Drop a breadcrumb on a page (pending until approved)")
        .arg(args::page_reference())
        .arg(Arg::option("label").value_name("LABEL").required().help(
            "Short human-readable link label shown on the breadcrumb"))
        .arg(Arg::option("target_url")
                 .value_name("TARGET_URL")
                 .help("External URL the breadcrumb points at (default: the page itself)"))
        .arg(Arg::option("category")
                 .value_name("CATEGORY")
                 .possible_values(std::move(categories))
                 .help("How this page relates to the target"));
}
Post Post::from_matches(const cli::Matches& verb) {
    std::optional<BreadcrumbCategory> category;
    // Without --category the optional stays empty and post_body leaves the key out. A word that is
    // not in the table throws instead of being dropped silently.
    if (auto word = verb.get_text("category")) {
        category = parse_category(*word);
        if (!category) throw cli::ReadError{fmt::format("invalid value '{}' for '--category <CATEGORY>'", *word)};
    }
    return {verb.text("reference"), verb.text("label"), verb.get_text("target_url"), category};
}

cli::Command Approve::grammar() {
    return cli::Command("approve").about("Approve a pending breadcrumb (owner/admin)").arg(id_arg());
}
Approve Approve::from_matches(const cli::Matches& verb) { return {verb.text("id")}; }

cli::Command Reject::grammar() {
    return cli::Command("reject").about("Reject a pending breadcrumb (owner/admin)").arg(id_arg());
}
Reject Reject::from_matches(const cli::Matches& verb) { return {verb.text("id")}; }

cli::Command Follow::grammar() {
    return cli::Command("follow")
        .about("Follow a breadcrumb to boost its rank (--remove to unfollow)")
        .arg(id_arg())
        .arg(remove_arg());
}
Follow Follow::from_matches(const cli::Matches& verb) { return {verb.text("id"), verb.flag("remove")}; }

cli::Command Pin::grammar() {
    return cli::Command("pin")
        .about("Pin a breadcrumb to the top (owner; --remove to unpin)")
        .arg(id_arg())
        .arg(remove_arg());
}
Pin Pin::from_matches(const cli::Matches& verb) { return {verb.text("id"), verb.flag("remove")}; }

std::string_view category_word(BreadcrumbCategory category) {
    for (auto [value, word] : kCategories)
        if (value == category) return word;
    // Reached only by a value with no row in kCategories, since the loop returns for the four
    // listed ones.
    return "related";
}

// The match is exact and case-sensitive: "fork" gives Fork, while "Fork" or an empty word gives
// none.
std::optional<BreadcrumbCategory> parse_category(std::string_view word) {
    for (auto [value, name] : kCategories)
        if (name == word) return value;
    return std::nullopt;
}

// Absent options are omitted rather than sent as null: a post with only the label "Docs" becomes
// {"label":"Docs"}.
Json post_body(const Post& post) {
    Json body = Json::object();
    body["label"] = post.label;
    if (post.target_url) body["target_url"] = *post.target_url;
    if (post.category) body["category"] = category_word(*post.category);
    return body;
}

std::optional<hints::Hint> pending_hint(const Json& answer) {
    if (!is_true(answer, "pending")) return std::nullopt;
    // Prefers the command supplied in the answer; the fallback keeps a literal <id> for the user
    // to fill in.
    const std::string approve_cmd =
        core::json::get_string(answer, "approveCmd").value_or("zuvu-zuzi breadcrumb approve <id>");
    auto hint = hints::Hint::warn("BREADCRUMB_PENDING",
                                  "breadcrumb posted, but PENDING approval -- it is not a live/clickable link yet "
                                  "(it shows as a 'pending approval' badge until approved).");
    // canApprove chooses the advice. Only a user who may approve gets the command attached through
    // with_cmd; anyone else just sees it quoted in the text as something the owner runs.
    if (is_true(answer, "canApprove"))
        return std::move(hint)
            .with_action(fmt::format("you own/co-own the target page, so you can approve it yourself: {}", approve_cmd))
            .with_cmd(approve_cmd);
    return std::move(hint).with_action(
        fmt::format("it stays pending until the page owner or their org approves it (they run: {})", approve_cmd));
}

void list(const client::DuvuClient& client, const List& verb) {
    finish(client.send_raw("GET", crumbs_route(verb.reference)));
}

void post(const client::DuvuClient& client, const Post& verb) {
    // Uses ok_body instead of finish because the answer is needed here, to look for "pending"
    // before printing.
    Json body = ok_body(client.send_raw("POST", crumbs_route(verb.reference), post_body(verb)));
    hints::Hints extra;
    // Must come before emit, which is handed the body by move.
    if (auto hint = pending_hint(body)) extra.push_back(std::move(*hint));
    output::emit(std::move(body), std::move(extra));
}

void approve(const client::DuvuClient& client, const Approve& verb) {
    // Approve and reject send PUT with an empty object and differ only in the last route segment;
    // unlike follow and pin they have no undo form.
    finish(client.send_raw("PUT", crumb_route(verb.id, "approve"), Json::object()));
}

void reject(const client::DuvuClient& client, const Reject& verb) {
    finish(client.send_raw("PUT", crumb_route(verb.id, "reject"), Json::object()));
}

void follow(const client::DuvuClient& client, const Follow& verb) { toggle(client, verb.id, "follow", verb.remove); }

void pin(const client::DuvuClient& client, const Pin& verb) { toggle(client, verb.id, "pin", verb.remove); }

}  // namespace vorl_duvu::commands::breadcrumb
