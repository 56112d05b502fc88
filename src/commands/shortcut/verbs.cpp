/*
 * Implements each shortcut verb next to its grammar: `from_matches` fills the struct from the
 * arguments that `grammar` declared, and the function of the same name sends one request and
 * passes the answer to `finish`. Claiming and listing share the collection route, while resolving
 * and releasing address a single name below it.
 */
#include "commands/shortcut/shortcut.hpp"

#include "cli/parser.hpp"
#include "commands/common.hpp"

namespace vorl_duvu::commands::shortcut {

using cli::Arg;

namespace {

// Shared by `resolve` and `release`. `claim` declares its own "name" with other help text, but the
// key is the same.
cli::Arg name_arg() {
    return Arg::positional("name").value_name("NAME").required().help("Shortcut name to resolve or release");
}

// Encodes the name alone, after the fixed prefix, so the prefix keeps its slashes.
std::string named_route(const std::string& name) { return "/api/shortcuts/" + common::percent_encode(name); }

}  // namespace

cli::Command Claim::grammar() {
    return cli::Command("claim")
        .about("Claim a shortcut for a page (first claim wins)")
        .arg(Arg::positional("name").value_name("NAME").required().help("The short name"))
        .arg(Arg::positional("target").value_name("TARGET").required().help(
            "The page it resolves to, as <owner>/<slug>"))
        .arg(Arg::option("note").value_name("NOTE").help("Why this shortcut exists"));
}
Claim Claim::from_matches(const cli::Matches& verb) {
    // Braces fill the members in declaration order, so reordering the fields of Claim would
    // silently swap name and target.
    return {verb.text("name"), verb.text("target"), verb.get_text("note")};
}

cli::Command Resolve::grammar() {
    return cli::Command("resolve").about("Show what a shortcut resolves to").arg(name_arg());
}
Resolve Resolve::from_matches(const cli::Matches& verb) { return {verb.text("name")}; }

cli::Command List::grammar() { return cli::Command("list").about("List every claimed shortcut"); }
// The verb declares no arguments, so there is nothing to read from the matches.
List List::from_matches(const cli::Matches&) { return {}; }

cli::Command Release::grammar() {
    return cli::Command("release").about("Release a shortcut you claimed (claimant or admin)").arg(name_arg());
}
Release Release::from_matches(const cli::Matches& verb) { return {verb.text("name")}; }

Json claim_body(const Claim& claim) {
    Json body = Json::object();
    body["shortcut"] = claim.name;
    body["target"] = claim.target;
    // Tests for presence, not content: an empty note that was given is still sent, and an absent
    // one leaves a body of two keys.
    if (claim.note) body["note"] = *claim.note;
    return body;
}

void claim(const client::DuvuClient& client, const Claim& verb) {
    finish(client.send_raw("POST", "/api/shortcuts", claim_body(verb)));
}

void resolve(const client::DuvuClient& client, const Resolve& verb) {
    finish(client.send_raw("GET", named_route(verb.name)));
}

void list(const client::DuvuClient& client, const List&) { finish(client.send_raw("GET", "/api/shortcuts")); }

void release(const client::DuvuClient& client, const Release& verb) {
    finish(client.request_raw("DELETE", named_route(verb.name)));
}

}  // namespace vorl_duvu::commands::shortcut
