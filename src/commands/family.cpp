/*
 * Shows a page's family and changes its children and anchor through the registry's family routes.
 * `declare` describes the verbs to the parser, `from_matches` turns the parsed words into one
 * command record, and `run` sends one request for that record and passes the status and body on to
 * `finish`. The verb names and argument ids are written out in both `declare` and `from_matches`,
 * so they must be changed together.
 */
#include "commands/family.hpp"

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/reference_help.hpp"
#include "commands/registry.hpp"

namespace vorl_duvu::commands::family {

namespace {

// An empty tail addresses the family itself; "/children" gives
// `/api/pages/<page>/family/children`.
std::string family_route(const std::string& reference, std::string_view tail) {
    return fmt::format("/api/pages/{}/family{}", common::pkg_path_segment(reference), tail);
}

Json child_body(const std::string& child) {
    Json body = Json::object();
    body["child"] = child;
    return body;
}

}  // namespace

void finish(std::uint16_t status, Json body) { finish_answer(status, std::move(body)); }

// The record type picks the method and route. Unlike a visit, this chain is not checked for
// completeness: a new record without a branch would compile, send nothing and hand `finish` a
// default-constructed response.
void run(const client::DuvuClient& client, FamilyCommand command) {
    client::Response answer;
    if (const auto* s = std::get_if<Show>(&command))
        answer = client.send_raw("GET", family_route(s->reference, ""));
    else if (const auto* a = std::get_if<AddChild>(&command))
        answer = client.send_raw("POST", family_route(a->reference, "/children"), child_body(a->child));
    else if (const auto* r = std::get_if<RemoveChild>(&command))
        // A DELETE that carries a JSON body.
        answer = client.request_raw("DELETE", family_route(r->reference, "/children"), child_body(r->child));
    else if (const auto* n = std::get_if<Anchor>(&command))
        answer = client.send_raw("PUT", family_route(n->reference, "/anchor"), child_body(n->child));
    // The status is not judged here; refusals and successes take the same way out.
    finish(answer.status, std::move(answer.body));
}

void declare(cli::Command& entry) {
    using cli::Arg;
    const std::string ref_help(kPageReferenceHelp);
    // A builder rather than one shared object, so each verb gets an argument of its own.
    auto reference = [&] { return Arg::positional("reference").value_name("REFERENCE").required().help(ref_help); };
    auto child = [] { return Arg::positional("child").value_name("CHILD").required().help("The child page: <owner>/<slug>"); };
    entry.verb_required()
        .verb(cli::Command("show").about("Show a family: its anchor and member children").arg(reference()))
        .verb(cli::Command("add-child")
                  .about("Add a child page to this family (manage rights on both)")
                  .arg(reference())
                  .arg(child()))
        .verb(cli::Command("remove-child").about("Remove a child page from this family").arg(reference()).arg(child()))
        .verb(cli::Command("anchor")
                  .about("Set the family anchor (the child must already be a member)")
                  .arg(reference())
                  .arg(child()));
}

FamilyCommand from_matches(const cli::Matches& m) {
    const cli::Matches* verb = &m.required_verb();
    const std::string& name = verb->name();
    if (name == "show") return Show{verb->text("reference")};
    if (name == "add-child") return AddChild{verb->text("reference"), verb->text("child")};
    if (name == "remove-child") return RemoveChild{verb->text("reference"), verb->text("child")};
    if (name == "anchor") return Anchor{verb->text("reference"), verb->text("child")};
    // Reached when a verb is declared in the grammar but has no line above.
    throw cli::unrecognized_verb(name);
}

namespace {

// The handler dereferences the client pointer, so this command must be run with one.
const bool registered = register_command(
    "family", {declare, [](const cli::Matches& m, client::DuvuClient* c) { run(*c, from_matches(m)); }});

}  // namespace

}  // namespace vorl_duvu::commands::family
