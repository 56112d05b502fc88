/*
 * Declares, reads and runs the breadcrumb verbs against the registry's HTTP routes. declare builds
 * the grammar, from_matches turns the parsed line into a command value, and run chooses method and
 * route and prints the answer. Posting has its own path because its answer may earn a hint about
 * pending approval; the other verbs end in finish_answer. One category table supplies the accepted
 * option values, the parser and the word sent to the server, which keeps the three in step.
 */
#include "commands/breadcrumb.hpp"

#include <array>
#include <fmt/format.h>

#include "cli/parser.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/reference_help.hpp"
#include "commands/registry.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::breadcrumb {

namespace {

// The array size is written out, so a new category needs both its row and a larger count.
constexpr std::array<std::pair<BreadcrumbCategory, std::string_view>, 4> kCategories{{
    {BreadcrumbCategory::Related, "related"},
    {BreadcrumbCategory::Fork, "fork"},
    {BreadcrumbCategory::Alternative, "alternative"},
    {BreadcrumbCategory::Tutorial, "tutorial"},
}};

// Routes that start from a page, used to list and post; the remaining verbs address a breadcrumb
// by its id through crumb_route.
std::string crumbs_route(const std::string& reference) {
    return fmt::format("/api/pages/{}/breadcrumbs", common::pkg_path_segment(reference));
}

std::string crumb_route(const std::string& id, std::string_view action) {
    return fmt::format("/api/breadcrumbs/{}/{}", common::percent_encode(id), action);
}

// Strict test for a flag in an answer: a non-object, a missing key or a value that is not a
// boolean all give false, so odd answers never throw here.
bool is_true(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(std::string(key));
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

void post(const client::DuvuClient& client, const Post& cmd) {
    auto answer = client.send_raw("POST", crumbs_route(cmd.reference), post_body(cmd));
    // Failures are reported before the body is searched for hints; the lines below rely on
    // emit_error not returning.
    if (!is_success(answer.status)) output::emit_error(answer.status, answer.body);
    hints::Hints extra;
    // The hint is worked out while the body is still in place, because the next line moves it
    // away.
    if (auto hint = pending_hint(answer.body)) extra.push_back(std::move(*hint));
    output::emit(std::move(answer.body), std::move(extra));
}

// follow and pin: POST an empty object to add, DELETE without a body to undo.
client::Response toggle(const client::DuvuClient& client, const std::string& id, std::string_view action,
                        bool remove) {
    // The route is the same in both directions; only the method and the presence of a body differ.
    if (remove) return client.send_raw("DELETE", crumb_route(id, action));
    return client.send_raw("POST", crumb_route(id, action), Json::object());
}

}  // namespace

// Linear search through the table, the reverse of parse_category.
std::string_view category_word(BreadcrumbCategory category) {
    for (auto [value, word] : kCategories)
        if (value == category) return word;
    // Reached only by a value that has no row in the table.
    return "related";
}

// The match is exact, including case: "fork" is found, "Fork" gives nullopt.
std::optional<BreadcrumbCategory> parse_category(std::string_view word) {
    for (auto [value, name] : kCategories)
        if (name == word) return value;
    return std::nullopt;
}

// The label is always sent, while the target address and category appear only when given, leaving
// their defaults to the server.
Json post_body(const Post& post) {
    Json body = Json::object();
    body["label"] = post.label;
    if (post.target_url) body["target_url"] = *post.target_url;
    if (post.category) body["category"] = category_word(*post.category);
    return body;
}

// Gives a hint only when the answer says "pending": true. With "canApprove" also true, the hint
// carries the approval command as something to run; otherwise it only mentions the command as what
// the owner would run.
std::optional<hints::Hint> pending_hint(const Json& answer) {
    if (!is_true(answer, "pending")) return std::nullopt;
    // Without a command in the answer the text falls back to a template whose <id> the user must
    // fill in.
    const std::string approve_cmd =
        core::json::get_string(answer, "approveCmd").value_or("zuvu-zuzi breadcrumb approve <id>");
    auto hint = hints::Hint::warn("BREADCRUMB_PENDING",
                                  "breadcrumb posted, but PENDING approval -- it is not a live/clickable link yet "
                                  "(it shows as a 'pending approval' badge until approved).");
    if (is_true(answer, "canApprove"))
        return std::move(hint)
            .with_action(fmt::format("you own/co-own the target page, so you can approve it yourself: {}", approve_cmd))
            .with_cmd(approve_cmd);
    return std::move(hint).with_action(
        fmt::format("it stays pending until the page owner or their org approves it (they run: {})", approve_cmd));
}

void finish(std::uint16_t status, Json body) { finish_answer(status, std::move(body)); }

// Post and List return early, and the other verbs fill answer and share the last line. Unlike a
// visit, this chain is not checked by the compiler for completeness, so a new verb needs a branch
// added by hand.
void run(const client::DuvuClient& client, BreadcrumbCommand command) {
    if (const auto* p = std::get_if<Post>(&command)) return post(client, *p);
    if (const auto* l = std::get_if<List>(&command)) {
        auto answer = client.send_raw("GET", crumbs_route(l->reference));
        return finish_answer(answer.status, std::move(answer.body));
    }
    client::Response answer;
    if (const auto* a = std::get_if<Approve>(&command))
        answer = client.send_raw("PUT", crumb_route(a->id, "approve"), Json::object());
    else if (const auto* r = std::get_if<Reject>(&command))
        answer = client.send_raw("PUT", crumb_route(r->id, "reject"), Json::object());
    else if (const auto* f = std::get_if<Follow>(&command))
        answer = toggle(client, f->id, "follow", f->remove);
    else if (const auto* n = std::get_if<Pin>(&command))
        answer = toggle(client, n->id, "pin", n->remove);
    finish(answer.status, std::move(answer.body));
}

// Verb and argument names used here are the strings from_matches looks up, so the two functions
// have to change together.
void declare(cli::Command& entry) {
    using cli::Arg;
    const std::string ref_help(kPageReferenceHelp);
    // The small lambdas build a fresh argument on each call, so several verbs can share one
    // wording without sharing an object.
    auto reference = [&] { return Arg::positional("reference").value_name("REFERENCE").required().help(ref_help); };
    auto id = [] {
        return Arg::positional("id").value_name("ID").required().help("Breadcrumb id, from `breadcrumb list <reference>`");
    };
    auto remove = [] { return Arg::flag("remove").help("Remove/undo instead of add"); };
    std::vector<cli::PossibleValue> categories;
    // Filled from the table before the verbs are built, because the list is moved into the
    // --category option.
    for (auto [value, word] : kCategories) categories.push_back({std::string(word)});
    entry.verb_required()
        .verb(cli::Command("list").about("List approved breadcrumbs on a page").arg(reference()))
        .verb(cli::Command("post")
                  .about("Drop a breadcrumb on a page (pending until approved)")
                  .arg(reference())
                  .arg(Arg::option("label").value_name("LABEL").required().help(
                      "Short human-readable link label shown on the breadcrumb"))
                  .arg(Arg::option("target_url").value_name("TARGET_URL").help(
                      "External URL the breadcrumb points at (default: the page itself)"))
                  .arg(Arg::option("category")
                           .value_name("CATEGORY")
                           .possible_values(std::move(categories))
                           .help("How this page relates to the target")))
        .verb(cli::Command("approve").about("Approve a pending breadcrumb (owner/admin)").arg(id()))
        .verb(cli::Command("reject").about("Reject a pending breadcrumb (owner/admin)").arg(id()))
        .verb(cli::Command("follow")
                  .about("Follow a breadcrumb to boost its rank (--remove to unfollow)")
                  .arg(id())
                  .arg(remove()))
        .verb(cli::Command("pin").about("Pin a breadcrumb to the top (owner; --remove to unpin)").arg(id()).arg(remove()));
}

// Chooses the record by the verb's name and reads only the arguments that verb declares.
BreadcrumbCommand from_matches(const cli::Matches& m) {
    const cli::Matches* verb = &m.required_verb();
    const std::string& name = verb->name();
    if (name == "list") return List{verb->text("reference")};
    if (name == "post") {
        std::optional<BreadcrumbCategory> category;
        if (auto word = verb->get_text("category")) {
            category = parse_category(*word);
            // The grammar already limits the words, but the conversion is checked again so that an
            // unknown one becomes a read error instead of a post without a category.
            if (!category) throw cli::ReadError{fmt::format("invalid value '{}' for '--category <CATEGORY>'", *word)};
        }
        return Post{verb->text("reference"), verb->text("label"), verb->get_text("target_url"), category};
    }
    if (name == "approve") return Approve{verb->text("id")};
    if (name == "reject") return Reject{verb->text("id")};
    if (name == "follow") return Follow{verb->text("id"), verb->flag("remove")};
    if (name == "pin") return Pin{verb->text("id"), verb->flag("remove")};
    // Reached when the grammar accepts a verb that has no branch above.
    throw cli::unrecognized_verb(name);
}

namespace {

// The handler dereferences the client pointer unconditionally, so the caller must supply one for
// this command.
const bool registered = register_command(
    "breadcrumb", {declare, [](const cli::Matches& m, client::DuvuClient* c) { run(*c, from_matches(m)); }});

}  // namespace

}  // namespace vorl_duvu::commands::breadcrumb
