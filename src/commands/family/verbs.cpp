/*
 * Defines the command line of the family verbs and the HTTP request behind them. Parsed text goes
 * through `from_matches` into a verb struct, and the verb's function turns that into a route and,
 * for the three child verbs, a JSON body. The page reference travels in the path while the child
 * travels in the body. Nothing is kept between calls.
 */
#include "commands/family/family.hpp"

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "commands/arguments.hpp"
#include "commands/common.hpp"

namespace vorl_duvu::commands::family {

using cli::Arg;

namespace {

// add-child, remove-child and anchor: the family's page, then the child page.
cli::Command child_verb(std::string name, std::string about) {
    // "reference" comes from the shared argument and "child" is declared here; the `from_matches`
    // of the three child verbs read those two names.
    cli::Command verb(std::move(name));
    verb.about(std::move(about))
        .arg(args::page_reference())
        .arg(Arg::positional("child").value_name("CHILD").required().help("The child page: <owner>/<slug>"));
    return verb;
}

// `tail` is appended as it stands, so it is either empty or starts with a slash: "/anchor" gives a
// route ending in "/family/anchor", and "" addresses the family itself.
std::string family_route(const std::string& reference, std::string_view tail) {
    return fmt::format("/api/pages/{}/family{}", common::pkg_path_segment(reference), tail);
}

Json child_body(const std::string& child) {
    Json body = Json::object();
    body["child"] = child;
    return body;
}

}  // namespace

cli::Command Show::grammar() {
    return cli::Command("show").about("Show a family: its anchor and member children").arg(args::page_reference());
}
Show Show::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

cli::Command AddChild::grammar() {
    return child_verb("add-child", "Add a child page to this family (manage rights on both)");
}
// The braces fill the struct in field order. Both fields are strings, so swapping them would still
// compile and would exchange parent and child.
AddChild AddChild::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.text("child")}; }

cli::Command RemoveChild::grammar() { return child_verb("remove-child", "Remove a child page from this family"); }
RemoveChild RemoveChild::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.text("child")}; }

cli::Command Anchor::grammar() {
    return child_verb("anchor", "Set the family anchor (the child must already be a member)");
}
Anchor Anchor::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.text("child")}; }

void show(const client::DuvuClient& client, const Show& verb) {
    finish(client.send_raw("GET", family_route(verb.reference, "")));
}

// Shares its route and body with `remove_child`; the HTTP method alone tells the two requests
// apart.
void add_child(const client::DuvuClient& client, const AddChild& verb) {
    finish(client.send_raw("POST", family_route(verb.reference, "/children"), child_body(verb.child)));
}

void remove_child(const client::DuvuClient& client, const RemoveChild& verb) {
    // A DELETE that carries a JSON body.
    finish(client.request_raw("DELETE", family_route(verb.reference, "/children"), child_body(verb.child)));
}

// Goes to its own route, apart from the member list. Membership of the child is not checked here
// before sending.
void anchor(const client::DuvuClient& client, const Anchor& verb) {
    finish(client.send_raw("PUT", family_route(verb.reference, "/anchor"), child_body(verb.child)));
}

}  // namespace vorl_duvu::commands::family
