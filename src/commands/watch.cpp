// `zuvu-zuzi watch`: show or set how the user is notified about one page.

#include <optional>
#include <string>

#include "cli/parser.hpp"
#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/arguments.hpp"
#include "commands/common.hpp"
#include "commands/registry.hpp"

namespace vorl_duvu::commands::watch {

// A level turns the request into a PUT that stores it as the page's "state"; without one a GET
// only reads. Both answers then go through the same two steps.
void watch(const client::DuvuClient& client, const std::string& reference, const std::optional<std::string>& level) {
    const std::string route = "/api/pages/" + common::pkg_path_segment(reference) + "/watch";
    auto answer = level ? client.send_raw("PUT", route, Json{{"state", *level}}) : client.send_raw("GET", route);
    // Checked before `finish`, so a registry without this route gets the endpoint-unavailable
    // answer, which names the reference, instead of the ordinary handling.
    if (route_not_deployed(answer))
        return endpoint_unavailable(Json{{"reference", reference}},
                                    "watch (GET/PUT /api/pages/:owner/:slug/watch) is not live on this registry yet",
                                    "the verb is wired; retry once the server deploys the watch endpoint");
    finish(std::move(answer));
}

namespace {

// Every flag names the other two as conflicts, so whichever pair is given is refused. Giving none
// is valid and means "show the current level".
void declare(cli::Command& entry) {
    entry.arg(args::page_reference())
        .arg(cli::Arg::flag("all").conflicts_with("ignore").conflicts_with("default").help(
            "Watch everything (issues, comments, closes)"))
        .arg(
            cli::Arg::flag("ignore").conflicts_with("all").conflicts_with("default").help("Never notify for this page"))
        .arg(cli::Arg::flag("default").conflicts_with("all").conflicts_with("ignore").help(
            "Reset to the default level (participating: @mentions + threads you're in)"));
}

// The flags exclude each other; "default" is the participating level.
std::optional<std::string> chosen_level(const cli::Matches& m) {
    // With the conflicts declared above at most one test holds, so their order decides nothing.
    // `--default` is sent as "participating"; none makes `watch` read instead of write.
    if (m.flag("all")) return "all";
    if (m.flag("ignore")) return "ignore";
    if (m.flag("default")) return "participating";
    return std::nullopt;
}

void run_parsed(const cli::Matches& m, const client::DuvuClient& client) {
    watch(client, m.text("reference"), chosen_level(m));
}

// Initialising this constant is what registers the command; nothing here reads its value.
const bool registered = register_command("watch", declare, run_parsed);

}  // namespace

}  // namespace vorl_duvu::commands::watch
