/*
 * Declares the shortcut verbs, turns the matched one into a variant and sends the request that
 * belongs to it. Control runs from the registered lambda through `from_matches` to `run`, which
 * picks method and route by the alternative held and gives status and body to `finish`. The verb
 * names in `declare` and `from_matches` have to stay in step, as they are linked only by their
 * text.
 */
#include "commands/shortcut.hpp"

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/registry.hpp"

namespace vorl_duvu::commands::shortcut {

namespace {

// Used by `resolve` and `release`, which differ only in the HTTP method. The name is encoded so
// that it is carried as data within the path.
std::string named_route(const std::string& name) { return "/api/shortcuts/" + common::percent_encode(name); }

}  // namespace

Json claim_body(const Claim& claim) {
    Json body = Json::object();
    body["shortcut"] = claim.name;
    body["target"] = claim.target;
    // Without a note the key is left out rather than sent as null.
    if (claim.note) body["note"] = *claim.note;
    return body;
}

void finish(std::uint16_t status, Json body) { finish_answer(status, std::move(body)); }

void run(const client::DuvuClient& client, ShortcutCommand command) {
    // Filled by exactly one branch below: the four tests cover every alternative of
    // ShortcutCommand. A new alternative without a branch would compile and reach `finish` with
    // this default response.
    client::Response answer;
    if (const auto* c = std::get_if<Claim>(&command))
        answer = client.send_raw("POST", "/api/shortcuts", claim_body(*c));
    else if (const auto* r = std::get_if<Resolve>(&command))
        answer = client.send_raw("GET", named_route(r->name));
    else if (std::holds_alternative<List>(command))
        answer = client.send_raw("GET", "/api/shortcuts");
    else if (const auto* r = std::get_if<Release>(&command))
        answer = client.request_raw("DELETE", named_route(r->name));
    // Moving the body leaves the status untouched, so the order in which the two arguments are
    // evaluated does not matter.
    finish(answer.status, std::move(answer.body));
}

void declare(cli::Command& entry) {
    using cli::Arg;
    // Shared by `resolve` and `release`; `claim` describes its name differently because there the
    // name is being created.
    constexpr const char* kNameHelp = "Shortcut name to resolve or release";
    entry.verb_required()
        .verb(cli::Command("claim")
                  .about("Claim a shortcut for a page (first claim wins)")
                  .arg(Arg::positional("name").value_name("NAME").required().help("The short name"))
                  .arg(Arg::positional("target").value_name("TARGET").required().help(
                      "The page it resolves to, as <owner>/<slug>"))
                  .arg(Arg::option("note").value_name("NOTE").help("Why this shortcut exists")))
        .verb(cli::Command("resolve")
                  .about("Show what a shortcut resolves to")
                  .arg(Arg::positional("name").value_name("NAME").required().help(kNameHelp)))
        .verb(cli::Command("list").about("List every claimed shortcut"))
        .verb(cli::Command("release")
                  .about("Release a shortcut you claimed (claimant or admin)")
                  .arg(Arg::positional("name").value_name("NAME").required().help(kNameHelp)));
}

// Maps the verb's text to its struct, reading only the arguments that `declare` gave that verb.
// The note stays optional up to `claim_body`.
ShortcutCommand from_matches(const cli::Matches& m) {
    const cli::Matches* verb = &m.required_verb();
    const std::string& name = verb->name();
    if (name == "claim") return Claim{verb->text("name"), verb->text("target"), verb->get_text("note")};
    if (name == "resolve") return Resolve{verb->text("name")};
    if (name == "list") return List{};
    if (name == "release") return Release{verb->text("name")};
    // Reached when a verb has no branch above, for example one added to `declare` alone.
    throw cli::unrecognized_verb(name);
}

namespace {

// The initialiser is what matters: running it registers the command during static initialisation.
// The lambda dereferences the client without a test, so this command must be called with one.
const bool registered = register_command(
    "shortcut", {declare, [](const cli::Matches& m, client::DuvuClient* c) { run(*c, from_matches(m)); }});

}  // namespace

}  // namespace vorl_duvu::commands::shortcut
