// `zuvu-zuzi api`: one request of the caller's choosing to any registry
// route, with the user's credentials; the escape hatch for routes no command
// covers yet.

#include <optional>
#include <string>

#include "cli/parser.hpp"
#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/registry.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace vorl_duvu::commands::api {

void run(const client::DuvuClient& client, const std::string& method, const std::string& path,
         const std::optional<std::string>& body_text) {
    // A body that does not parse stops everything before a request goes out.
    std::optional<Json> body;
    if (body_text) body = with_context("--body must be valid JSON", [&] { return core::json::parse(*body_text); });
    // No status is special here: a 404 is an error like any other.
    finish(client.request_raw(method, path, body));
}

namespace {

void declare(cli::Command& entry) {
    entry.arg(cli::Arg::option("method").short_name('X').value_name("METHOD").default_value("GET").help("HTTP method"))
        .arg(cli::Arg::positional("path").value_name("PATH").required().help("Request path, e.g. /api/search?q=foo"))
        .arg(cli::Arg::option("body").value_name("BODY").help("JSON request body"));
}

void run_parsed(const cli::Matches& m, const client::DuvuClient& client) {
    run(client, m.text("method"), m.text("path"), m.get_text("body"));
}

const bool registered = register_command("api", declare, run_parsed);

}  // namespace

}  // namespace vorl_duvu::commands::api
