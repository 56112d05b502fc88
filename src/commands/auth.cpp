/*
 * Shows, saves or clears the API token, and mints a login link that logs a browser in as the user.
 * `run_parsed` turns the parsed command line into an `AuthCommand`, and `run` picks the handler by
 * the alternative its variant holds. The token verbs and logout work on the local config, which
 * each handler loads afresh; login calls the registry through the client and, with --open, drives
 * a tab through `vorl-cli`. Handlers gather their data and hints first and print one envelope at
 * the end. A failed tab becomes a hint there, so the link already minted still reaches the user.
 */
#include "commands/auth.hpp"

#include <fmt/format.h>

#include <vector>

#include "cli/parser.hpp"
#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/registry.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::auth {

namespace text = core::text;
using hints::Hint;

namespace {

constexpr std::string_view kTool = "vorl-cli";
// Compared exactly with tab names in `open_in_webview`, which does not place a new tab by way of
// this one.
constexpr std::string_view kEditorTab = "Visual Studio Code";
constexpr std::string_view kSetTokenCmd = "zuvu-zuzi auth token --set <TOKEN>";

// One run of the workspace tool: its stdout on success, else the reason.
// The tool never needs our API token, so it does not get it.
std::expected<std::string, std::string> run_tool(const std::vector<std::string>& args) {
    // Arguments stay separate argv entries, so a tab name with spaces remains one argument; they
    // are joined with spaces only for the error text.
    core::process::Spec spec;
    spec.argv.emplace_back(kTool);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = core::process::kWithoutApiTokens;
    core::process::Result result;
    try {
        result = core::process::run(spec);
    } catch (const Error& e) {
        // A tool that cannot be started becomes a reason like a failed run, so callers handle both
        // through the same `std::expected`.
        return std::unexpected(fmt::format("vorl-cli not runnable: {}", e.message()));
    }
    if (!result.success()) {
        return std::unexpected(fmt::format("vorl-cli {} failed: {}", text::join(args, " "),
                                           text::trim(text::lossy_utf8(result.err))));
    }
    return text::lossy_utf8(result.out);
}

}  // namespace

std::string normalize_next(std::string_view input) {
    std::string_view rest = input;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        const auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return "/" + std::string(rest);
}

std::string mask(std::string_view token) {
    // Counted in characters so a non-ASCII token is never cut inside one; a
    // token of eight characters or fewer would be shown whole by 4 + 4, so it
    // is starred like a short one.
    const std::u32string chars = text::decode(token);
    // Both counts matter: five two-byte characters make ten bytes but still give ten stars. Nine
    // ASCII letters "abcdefghi" are the shortest such token shown in part, as "abcd…fghi".
    if (token.size() <= 8 || chars.size() <= 8) return std::string(token.size(), '*');
    const std::u32string_view all(chars);
    return text::encode(all.substr(0, 4)) + "\u2026" + text::encode(all.substr(all.size() - 4));
}

// Lists the tabs, navigates the one with the wanted name, and otherwise opens a new one in the
// pane of an existing tab. The first failing step ends it with that step's reason, except for the
// proxy switch at the end.
std::expected<std::string, std::string> open_in_webview(std::string_view url, std::string_view tab) {
    const std::string tab_name(tab);
    const std::string target(url);

    auto listed = run_tool({"pellmar", "workspace", "tabs"});
    if (!listed) return std::unexpected(listed.error());

    Json parsed;
    try {
        parsed = core::json::parse(*listed);
    } catch (const Error& e) {
        return std::unexpected(fmt::format("tabs list unparseable: {}", e.what()));
    }
    // Valid JSON without a "tabs" array counts as no tabs at all, which ends below in the "no
    // webview pane" reason.
    Json tabs = Json::array();
    if (parsed.is_object()) {
        if (auto it = parsed.find("tabs"); it != parsed.end() && it->is_array()) tabs = *it;
    }

    for (const auto& t : tabs) {
        // The first tab of that name is used. If navigating it fails, the reason is returned and
        // no second tab of the same name is opened.
        if (core::json::get_string(t, "name") == tab_name) {
            auto navigated = run_tool({"pellmar", "webview", "navigate", "--name", tab_name, target});
            if (!navigated) return std::unexpected(navigated.error());
            return "reused";
        }
    }

    // A new tab needs a pane to live in, borrowed from the first tab that is not the editor; a tab
    // without a name qualifies too. The pointer looks into `tabs`, which must not change until the
    // panel id is read.
    const Json* chosen = nullptr;
    for (const auto& t : tabs) {
        if (core::json::get_string(t, "name") != std::optional<std::string>(kEditorTab)) {
            chosen = &t;
            break;
        }
    }
    // Only the chosen tab is asked for its pane. No candidate and a candidate without a panel id
    // end in the same reason.
    const auto panel = chosen ? core::json::get_string(*chosen, "panelId") : std::nullopt;
    if (!panel) return std::unexpected("no webview pane found to open the tab in");

    auto opened = run_tool({"pellmar", "webview", "open-or-refresh", "--name", tab_name, "--url", target,
                            "--panel-id", *panel});
    if (!opened) return std::unexpected(opened.error());
    // The tab is usable even when the proxy stays on; that only affects some pages.
    (void)run_tool({"pellmar", "webview", "set-proxy", "false", "--name", tab_name});
    return "created";
}

namespace {

// Having no token is a normal answer with a warning hint, not an error. The token itself is
// printed only in its masked form.
void show_token() {
    const auto cfg = config::Config::load();
    const auto token = cfg.effective_api_token();
    Json data = Json::object();
    if (!token) {
        data["token_present"] = false;
        data["token_source"] = "none";
        output::emit(std::move(data), {Hint::warn("NO_TOKEN", "no API token found").with_cmd(std::string(kSetTokenCmd))});
        return;
    }
    data["token_present"] = true;
    data["token_source"] = cfg.token_source();
    data["token_masked"] = mask(*token);
    output::emit(std::move(data));
}

// Loads the config before saving so that only the token field is changed in what is written back.
// The answer does not repeat the token, and "config" names the place it was just saved to.
void set_token(const std::string& token) {
    auto cfg = config::Config::load();
    cfg.api_token = token;
    cfg.save();
    Json data = Json::object();
    data["token_present"] = true;
    data["token_source"] = "config";
    output::emit(std::move(data), {Hint::info("TOKEN_SAVED", "token saved to config")});
}

void logout() {
    auto cfg = config::Config::load();
    // Must be read before the reset. It looks at the config field and not at the effective token,
    // so with a token from the environment alone "cleared" is false.
    const bool had_token = cfg.api_token.has_value();
    cfg.api_token.reset();
    cfg.save();
    Json data = Json::object();
    data["cleared"] = had_token;
    output::emit(std::move(data),
                 {Hint::info("TOKEN_CLEARED", "removed the token from config (env/container tokens are unaffected)")});
}

void login(const AuthCommand::Login& opts, const client::DuvuClient& client) {
    std::optional<std::string> next_path;
    // --page wins when both are given; --next is then ignored.
    if (opts.page) {
        next_path = normalize_next(*opts.page);
    } else if (opts.next) {
        next_path = normalize_next(*opts.next);
    }

    const auto response = client.send_raw("POST", "/api/auth/browser-session", Json::object());
    // Tested before the general success check: a registry without this route gets a hint to set
    // the token by hand instead of a plain error envelope.
    if (route_not_deployed(response.status, response.body)) {
        print_unavailable(
            Json{{"verb", "login"}},
            Hint::warn("ENDPOINT_NOT_YET_AVAILABLE",
                       "browser login needs POST /api/auth/browser-session, which is not live on this registry yet")
                .with_action("set the token directly for now")
                .with_cmd(std::string(kSetTokenCmd)));
        return;
    }
    if (!is_success(response.status)) output::emit_error(response.status, response.body);
    const auto url = core::json::get_string(response.body, "url");
    // The code below dereferences `url` without another test, so it relies on `emit_error` not
    // returning.
    if (!url) output::emit_error(response.status, response.body);

    // Stands in when the answer has no usable "expires_in". The number is only reported in the
    // data and the hint; nothing here waits on it.
    std::uint64_t expires_in = 60;
    if (auto it = response.body.find("expires_in"); it != response.body.end()) {
        if (auto count = core::json::as_count(*it)) expires_in = *count;
    }

    std::string logged_in_url = *url;
    // Joined with "&", so the address from the registry must already carry a query. The path is
    // percent-encoded so that a "?" or "&" inside it stays part of the value.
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
    list.push_back(Hint::info("SINGLE_USE_LINK",
                              fmt::format("single-use and expires in {}s -- mint a fresh one per navigate", expires_in)));

    if (opts.page) {
        // Slashes are trimmed on both sides of the join, so a base ending in "/" and a page typed
        // as "/vorl/my-page" still meet with a single one.
        std::string_view base = client.base_url();
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
        std::string_view page = *opts.page;
        while (!page.empty() && page.front() == '/') page.remove_prefix(1);
        data["public_url"] = fmt::format("{}/{}", base, page);
        list.push_back(
            Hint::info("DUAL_VIEW", "public_url is what a logged-out visitor sees; logged_in_url is the same page as you")
                .with_action("open them in two surfaces and diff -- no second browser profile needed (e.g. private "
                             "README, org-only files)"));
    }

    if (opts.open) {
        const auto opened = open_in_webview(logged_in_url, opts.tab);
        if (opened) {
            // `*opened` is the word "reused" or "created", which starts the hint's sentence.
            list.push_back(
                Hint::info("OPENED_IN_WEBVIEW",
                           fmt::format("{} tab \"{}\" and navigated it to the logged-in URL", *opened, opts.tab))
                    .with_action("embedded webviews are iframe contexts; if the page still shows Login, the wiki "
                                 "session cookie (SameSite) does not ride in iframes yet"));
        } else {
            // The suggested command holds a placeholder for the address; the real one is in the
            // data as "logged_in_url".
            list.push_back(
                Hint::warn("WEBVIEW_OPEN_FAILED", fmt::format("could not drive a webview tab: {}", opened.error()))
                    .with_action("open it by hand")
                    .with_cmd(fmt::format("vorl-cli pellmar webview navigate --name \"{}\" \"<logged_in_url>\"",
                                          opts.tab)));
        }
    }

    // Comes after the tab attempt because its outcome is one of the hints.
    output::emit(std::move(data), std::move(list));
}

}  // namespace

void run(const AuthCommand& command, const client::DuvuClient& client) {
    std::visit(
        [&](const auto& verb) {
            using V = std::decay_t<decltype(verb)>;
            if constexpr (std::is_same_v<V, AuthCommand::Token>) {
                if (verb.set) {
                    set_token(*verb.set);
                } else {
                    show_token();
                }
            } else if constexpr (std::is_same_v<V, AuthCommand::Login>) {
                login(verb, client);
            } else {
                // Takes whatever alternative is left, which is Logout today. A new verb needs its
                // own branch above, or it would compile and clear the stored token.
                logout();
            }
        },
        command.verb);
}

namespace {

// The verb names and option ids are plain strings that `read_command` looks up again, so a rename
// has to be made in both places.
void declare(cli::Command& entry) {
    using cli::Arg;
    entry.verb(cli::Command("token")
                   .about("Show or set the API token")
                   .arg(Arg::option("set").help("Set the token (writes to config)")));
    entry.verb(
        cli::Command("login")
            .about("Mint a single-use magic link that logs a browser in as you")
            .arg(Arg::option("next").help("Deep-link after login: a same-origin path (/vorl/my-page)"))
            .arg(Arg::option("page").help("A page (<owner>/<slug>) to return BOTH urls for: what the public sees and "
                                          "what you see logged in, for diffing the two without juggling browser "
                                          "profiles"))
            .arg(Arg::flag("open").help("Mint AND open: drive the logged-in URL into a Pellmar webview tab (proxy "
                                        "mode off) in one step instead of hand-rolling vorl-cli calls"))
            .arg(Arg::option("tab").default_value("Duvu").help(
                "Webview tab name for --open (reuses a matching tab; default \"Duvu\")")));
    entry.verb(cli::Command("logout").about("Clear the stored token"));
}

AuthCommand read_command(const cli::Matches& m) {
    const cli::Matches* verb = &m.required_verb();
    if (verb->name() == "token") return {AuthCommand::Token{verb->get_text("set")}};
    if (verb->name() == "login") {
        AuthCommand::Login login;
        login.next = verb->get_text("next");
        login.page = verb->get_text("page");
        login.open = verb->flag("open");
        // The same default also stands in `declare` and in the `Login` struct; the three must be
        // changed together.
        login.tab = verb->get_text("tab").value_or("Duvu");
        return {std::move(login)};
    }
    if (verb->name() == "logout") return {AuthCommand::Logout{}};
    // Reached by a verb that is declared above but has no branch here.
    throw cli::unrecognized_verb(verb->name());
}

void run_parsed(const cli::Matches& m, client::DuvuClient* client) {
    // Applies to every verb: `run` takes the client by reference, so token and logout need one
    // too, though they send no request.
    if (!client) throw Error("auth: the registry client was not built");
    run(read_command(m), *client);
}

// Initialising this constant is what registers the command, with `declare` and `run_parsed` as its
// two entry points; nothing here reads its value.
const bool registered = register_command("auth", {declare, run_parsed});

}  // namespace

}  // namespace vorl_duvu::commands::auth
