/*
 * Sets, lists and removes the secrets of a page through HTTP calls on one per-page route. Parsed
 * arguments become a SecretCommand in `from_matches`, and `run` sends the matching request.
 * Listing and removing hand the server's answer on to `finish_answer`, while setting builds its
 * own result so that the value sent is not put into it. The command enters the registry during
 * static initialization.
 */
#include "commands/secret.hpp"

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>

#include "cli/parser.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/reference_help.hpp"
#include "commands/registry.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::secret {

namespace {

constexpr std::string_view kNameHelp = "Secret name (per page; letters, digits, underscores)";

std::string secrets_route(std::string_view reference) {
    return fmt::format("/api/pages/{}/secrets", common::pkg_path_segment(reference));
}

// All of standard input as UTF-8 text. The bytes are never part of an error.
std::string read_stdin_value() {
    // Both the read error and the UTF-8 error are thrown inside this wrapper, so each passes
    // through the same context.
    return with_context("reading secret value from stdin", [] {
        std::string bytes;
        char buffer[8192];
        for (;;) {
            const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
            bytes.append(buffer, n);
            // A short count means end of input or an error, and only `ferror` tells them apart.
            // Input of exactly 8192 bytes fills the first read, and the second returns 0 and ends
            // the loop.
            if (n < sizeof buffer) {
                if (std::ferror(stdin)) throw_os_error(errno, "reading standard input");
                break;
            }
        }
        // Checked once the input is complete, since a multi-byte character may straddle two reads.
        if (!core::text::is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
        return bytes;
    });
}

void set(const client::DuvuClient& client, const Set& cmd) {
    // Presence decides, not content: an empty `cmd.value` is sent as it is. Line ends are stripped
    // from standard input only, so an argument keeps its own.
    const std::string value = cmd.value ? *cmd.value : strip_line_ends(read_stdin_value());
    Json body = Json::object();
    body["name"] = cmd.name;
    body["value"] = value;
    auto answer = client.send_raw("POST", secrets_route(cmd.reference), body);
    if (!is_success(answer.status)) output::emit_error(answer.status, answer.body);
    Json data = set_result(answer.body, cmd.name);
    // Read before the call below, which moves `data` away.
    const bool updated = data["updated"].get<bool>();
    output::emit(std::move(data), {set_hint(cmd.name, updated)});
}

}  // namespace

// Removes the whole trailing run of CR and LF: "abc\r\n\n" becomes "abc". Spaces and inner line
// breaks stay, and text made only of line ends becomes empty.
std::string strip_line_ends(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

// Copies just two fields from the answer, so anything else the server returns is dropped. A body
// that is no object gives `updated` false and `count` null.
Json set_result(const Json& answer, std::string_view name) {
    bool updated = false;
    Json count = nullptr;
    if (answer.is_object()) {
        // The type is tested first, so "updated": "yes" counts as false.
        if (auto it = answer.find("updated"); it != answer.end() && it->is_boolean()) updated = it->get<bool>();
        if (auto it = answer.find("count"); it != answer.end()) count = *it;
    }
    Json data = Json::object();
    data["ok"] = true;
    data["name"] = name;
    data["updated"] = updated;
    data["count"] = std::move(count);
    return data;
}

hints::Hint set_hint(std::string_view name, bool updated) {
    return hints::Hint::info("SECRET_SET",
                             fmt::format("secret '{}' {} (value not echoed)", name, updated ? "updated" : "set"));
}

void run(const client::DuvuClient& client, SecretCommand command) {
    if (const auto* s = std::get_if<Set>(&command)) return set(client, *s);
    // `rm` percent-encodes the name because it becomes part of the path, whereas `set` sends it in
    // the JSON body.
    client::Response answer;
    if (const auto* l = std::get_if<List>(&command))
        answer = client.send_raw("GET", secrets_route(l->reference));
    else if (const auto* r = std::get_if<Rm>(&command))
        answer = client.send_raw("DELETE", fmt::format("{}/{}", secrets_route(r->reference), common::percent_encode(r->name)));
    finish_answer(answer.status, std::move(answer.body));
}

// The verb and argument names here must match the strings `from_matches` looks up.
void declare(cli::Command& entry) {
    using cli::Arg;
    const std::string ref_help(kPageReferenceHelp);
    entry.verb_required()
        .verb(cli::Command("set")
                  .about("Set or update a page secret (value from the arg, or stdin if omitted)")
                  .arg(Arg::positional("reference").value_name("REFERENCE").required().help(ref_help))
                  .arg(Arg::positional("name").value_name("NAME").required().help(std::string(kNameHelp)))
                  .arg(Arg::positional("value").value_name("VALUE").help(
                      "The secret value; omit to read from stdin (keeps it out of shell history)")))
        .verb(cli::Command("list")
                  .about("List a page's secret names + metadata (never values)")
                  .arg(Arg::positional("reference").value_name("REFERENCE").required().help(ref_help)))
        .verb(cli::Command("rm")
                  .about("Remove a page secret")
                  .arg(Arg::positional("reference").value_name("REFERENCE").required().help(ref_help))
                  .arg(Arg::positional("name").value_name("NAME").required().help(std::string(kNameHelp))));
}

SecretCommand from_matches(const cli::Matches& m) {
    const cli::Matches* verb = &m.required_verb();
    const std::string& name = verb->name();
    if (name == "set") return Set{verb->text("reference"), verb->text("name"), verb->get_text("value")};
    if (name == "list") return List{verb->text("reference")};
    if (name == "rm") return Rm{verb->text("reference"), verb->text("name")};
    throw cli::unrecognized_verb(name);
}

namespace {

// Exists for its initializer's side effect. The handler dereferences `c`, so it must be called
// with a client.
const bool registered = register_command(
    "secret", {declare, [](const cli::Matches& m, client::DuvuClient* c) { run(*c, from_matches(m)); }});

}  // namespace

}  // namespace vorl_duvu::commands::secret
