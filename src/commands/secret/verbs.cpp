/*
 * Turns the parsed secret verbs into requests on one route per page. The value for `set` comes
 * from the argument or from standard input and leaves in the POST body, while `list` and `rm` hand
 * the registry's answer straight to `finish`. `set` builds its own result instead: `set_result`
 * and `set_hint` are given the answer and the name but not the value, so neither can repeat it.
 */
#include "commands/secret/secret.hpp"

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "commands/answer.hpp"
#include "commands/arguments.hpp"
#include "commands/common.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::secret {

namespace read = core::json::read;
using cli::Arg;

namespace {

cli::Arg name_arg() {
    return Arg::positional("name").value_name("NAME").required().help(
        "Secret name (per page; letters, digits, underscores)");
}

// The collection route of one page: `set` posts to it, `list` reads it and `rm` appends the
// secret's name as a further segment.
std::string secrets_route(std::string_view reference) {
    return fmt::format("/api/pages/{}/secrets", common::pkg_path_segment(reference));
}

// The bytes are never part of an error.
std::string read_stdin_value() {
    return with_context("reading secret value from stdin", [] { return common::read_stdin_text(); });
}

}  // namespace

cli::Command Set::grammar() {
    return cli::Command("set")
        .about("Set or update a page secret (value from the arg, or stdin if omitted)")
        .arg(args::page_reference())
        .arg(name_arg())
        .arg(Arg::positional("value").value_name("VALUE").help(
            "The secret value; omit to read from stdin (keeps it out of shell history)"));
}
Set Set::from_matches(const cli::Matches& verb) {
    // An omitted VALUE must stay an empty optional here, because that is what makes `set` read
    // standard input.
    return {verb.text("reference"), verb.text("name"), verb.get_text("value")};
}

cli::Command List::grammar() {
    return cli::Command("list")
        .about("List a page's secret names + metadata (never values)")
        .arg(args::page_reference());
}
List List::from_matches(const cli::Matches& verb) { return {verb.text("reference")}; }

cli::Command Rm::grammar() {
    return cli::Command("rm").about("Remove a page secret").arg(args::page_reference()).arg(name_arg());
}
Rm Rm::from_matches(const cli::Matches& verb) { return {verb.text("reference"), verb.text("name")}; }

void set(const client::DuvuClient& client, const Set& verb) {
    // Only piped input loses its line ends, so `echo abc` stores "abc"; an argument is sent
    // exactly as given. An optional that holds an empty string still counts as a value and does
    // not trigger the read.
    const std::string value = verb.value ? *verb.value : strip_line_ends(read_stdin_value());
    Json body = Json::object();
    body["name"] = verb.name;
    body["value"] = value;
    Json data = set_result(ok_body(client.send_raw("POST", secrets_route(verb.reference), body)), verb.name);
    // Read before `data` is moved away in the next statement. The unchecked get cannot fail, since
    // `set_result` stores a boolean under this key whatever the answer held.
    const bool updated = data["updated"].get<bool>();
    output::emit(std::move(data), {set_hint(verb.name, updated)});
}

void list(const client::DuvuClient& client, const List& verb) {
    finish(client.send_raw("GET", secrets_route(verb.reference)));
}

void rm(const client::DuvuClient& client, const Rm& verb) {
    // The name is encoded on its own before joining, so the slash that separates it from the route
    // stays a literal one.
    finish(client.send_raw("DELETE",
                           fmt::format("{}/{}", secrets_route(verb.reference), common::percent_encode(verb.name))));
}

// Works from the end only: "a\nb\r\n\n" becomes "a\nb", spaces stay, and input made of nothing but
// line ends becomes an empty string.
std::string strip_line_ends(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // Returns a copy because the view may point into a temporary, as it does when `set` passes the
    // text it has just read.
    return std::string(text);
}

Json set_result(const Json& answer, std::string_view name) {
    const Json* updated = read::member(answer, "updated");
    const Json* count = read::member(answer, "count");
    Json data = Json::object();
    data["ok"] = true;
    data["name"] = name;
    // The order of the tests matters: a missing member is a null pointer, and a get<bool> on
    // another type would throw. A text "true" therefore counts as false.
    data["updated"] = updated && updated->is_boolean() && updated->get<bool>();
    // Copied with whatever type the registry used; the key is present even when the answer has no
    // count.
    data["count"] = count ? *count : Json(nullptr);
    return data;
}

hints::Hint set_hint(std::string_view name, bool updated) {
    return hints::Hint::info("SECRET_SET",
                             fmt::format("secret '{}' {} (value not echoed)", name, updated ? "updated" : "set"));
}

}  // namespace vorl_duvu::commands::secret
