// The login verb: a single-use link that logs a browser in as the user.

#include "commands/auth/auth.hpp"

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::auth {

using cli::Arg;
using hints::Hint;

// Declares the verb's four arguments. Their names are the keys from_matches reads back, so a
// rename has to be made in both places.
cli::Command Login::grammar() {
    return cli::Command("login")
        .about("Mint a single-use magic link that logs a browser in as you")
        .arg(Arg::option("next").help("Deep-link after login: a same-origin path (/vorl/my-page)"))
        .arg(Arg::option("page").help("A page (<owner>/<slug>) to return BOTH urls for: what the public sees and "
                                      "what you see logged in, for diffing the two without juggling browser "
                                      "profiles"))
        .arg(Arg::flag("open").help("Mint AND open: drive the logged-in URL into a Pellmar webview tab (proxy "
                                    "mode off) in one step instead of hand-rolling vorl-cli calls"))
        .arg(Arg::option("tab").default_value("Duvu").help(
            "Webview tab name for --open (reuses a matching tab; default \"Duvu\")"));
}
// Fills the record by position, in the order next, page, open, tab. The first two stay unset when
// the option is absent, while tab can be read as plain text because the grammar gives it a
// default.
Login Login::from_matches(const cli::Matches& verb) {
    return {verb.get_text("next"), verb.get_text("page"), verb.flag("open"), verb.text("tab")};
}

std::string normalize_next(std::string_view input) {
    std::string_view rest = input;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        const auto slash = rest.find('/');
        // A host with no path leaves nothing, so the result is just "/". Otherwise the cut lands
        // after the slash, which the return puts back.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // Exactly one leading slash is added after the loop removed them all, so "//host/x" becomes
    // "/host/x" and no longer reads as a host-relative address.
    return "/" + std::string(rest);
}

// Settles the path to land on, mints the link, appends the path, then collects the data and hints
// and optionally drives the web view. Everything is emitted once at the end, so the result of
// --open reaches the same envelope as the link.
void login(const client::DuvuClient& client, const Login& verb) {
    std::optional<std::string> next_path;
    if (verb.page) {
        // --page wins over --next when both are given; the latter is then ignored.
        next_path = normalize_next(*verb.page);
    } else if (verb.next) {
        next_path = normalize_next(*verb.next);
    }

    auto response = client.send_raw("POST", "/api/auth/browser-session", Json::object());
    // Tested before ok_body so that a registry without this route answers with the command for
    // storing a token by hand instead of a general request failure.
    if (route_not_deployed(response))
        return endpoint_unavailable(
            Json{{"verb", "login"}},
            "browser login needs POST /api/auth/browser-session, which is not live on this registry yet",
            "set the token directly for now", std::string(kSetTokenCmd));
    // Copied out first because the response is moved away on the next line, and the error path
    // below still needs the status.
    const std::uint16_t status = response.status;
    const Json session = ok_body(std::move(response));
    // The address is handed to the web view tool as an argument: anything but
    // a web address (an option such as "--panel-id=x") is refused like a
    // missing one, before anything runs.
    const auto url = core::json::get_string(session, "url");
    // The code below dereferences url, so it relies on emit_error not returning.
    if (!url || !client::is_web_url(*url)) output::emit_error(status, session);

    // A reply without a usable count is reported as 60 seconds, both in the data and in the hint.
    const std::uint64_t expires_in = core::json::read::count(&session, "expires_in").value_or(60);

    std::string logged_in_url = *url;
    // Joined with "&", so the minted address must already carry a query string. The path is
    // encoded because its own "?" or "&" would otherwise be read as part of the outer query.
    if (next_path) logged_in_url += "&next=" + common::percent_encode(*next_path);

    Json data = Json::object();
    data["logged_in_url"] = logged_in_url;
    data["expires_in"] = expires_in;
    data["single_use"] = true;
    hints::Hints list;
    list.push_back(Hint::warn("FULL_IDENTITY_SESSION",
                              "this logs a real browser in as your FULL identity: the cookie carries your Bramix SSO "
                              "token (HttpOnly, host-only to the wiki)")
                       .with_action("fine for per-identity use; don't build a keep-everything-logged-in loop on it "
                                    "until Bramix can mint a wiki-scoped child session"));
    list.push_back(Hint::info(
        "SINGLE_USE_LINK", fmt::format("single-use and expires in {}s -- mint a fresh one per navigate", expires_in)));

    if (verb.page) {
        // Trailing slashes of the base and leading slashes of the page are both stripped, so the
        // format's own slash is the single one between them: a base ending in "/" and the page
        // "/me/notes" join as base, "/", "me/notes".
        std::string_view base = client.base_url();
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
        std::string_view page = *verb.page;
        while (!page.empty() && page.front() == '/') page.remove_prefix(1);
        data["public_url"] = fmt::format("{}/{}", base, page);
        list.push_back(
            Hint::info("DUAL_VIEW",
                       "public_url is what a logged-out visitor sees; logged_in_url is the same page as you")
                .with_action("open them in two surfaces and diff -- no second browser profile needed (e.g. private "
                             "README, org-only files)"));
    }

    // A web view that cannot be driven adds a warning rather than failing the verb, because the
    // link has already been minted and is still worth returning.
    if (verb.open) {
        const auto opened = open_in_webview(logged_in_url, verb.tab);
        if (opened) {
            // *opened is the word "reused" or "created", and it opens the sentence shown to the
            // user.
            list.push_back(
                Hint::info("OPENED_IN_WEBVIEW",
                           fmt::format("{} tab \"{}\" and navigated it to the logged-in URL", *opened, verb.tab))
                    .with_action("embedded webviews are iframe contexts; if the page still shows Login, the wiki "
                                 "session cookie (SameSite) does not ride in iframes yet"));
        } else {
            // The suggested command keeps a placeholder for the address; the real one is in the
            // data as logged_in_url.
            list.push_back(
                Hint::warn("WEBVIEW_OPEN_FAILED", fmt::format("could not drive a webview tab: {}", opened.error()))
                    .with_action("open it by hand")
                    .with_cmd(
                        fmt::format("vorl-cli pellmar webview navigate --name \"{}\" \"<logged_in_url>\"", verb.tab)));
        }
    }

    output::emit(std::move(data), std::move(list));
}

}  // namespace vorl_duvu::commands::auth
