// Driving the workspace application's web view through `vorl-cli`.

#include "commands/auth/auth.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::auth {

namespace text = core::text;

namespace {

// Used as the program to run; the messages in run_tool spell the name out separately.
constexpr std::string_view kTool = "vorl-cli";
constexpr std::string_view kEditorTab = "Visual Studio Code";

// One run of the workspace tool: its stdout on success, else the reason.
expected<std::string, std::string> run_tool(const std::vector<std::string>& args) {
    // Declared outside the try block because the exit status and output are examined after it.
    core::process::Result result;
    try {
        // A tool that cannot be started arrives as an Error and one that ran badly as an
        // unsuccessful result. Both become an unexpected value, so callers have a single failure
        // path.
        result = core::process::run_helper(kTool, args);
    } catch (const Error& e) {
        return unexpected(fmt::format("vorl-cli not runnable: {}", e.message()));
    }
    if (!result.success()) {
        return unexpected(
            fmt::format("vorl-cli {} failed: {}", text::join(args, " "), text::trim(text::lossy_utf8(result.err))));
    }
    return text::lossy_utf8(result.out);
}

}  // namespace

// Lists the open tabs, navigates one with the wanted name if there is one, and otherwise opens a
// new tab in an existing panel. The first step that fails ends the attempt with its reason, except
// for the proxy setting.
expected<std::string, std::string> open_in_webview(std::string_view url, std::string_view tab) {
    const std::string tab_name(tab);
    const std::string target(url);

    auto listed = run_tool({"pellmar", "workspace", "tabs"});
    if (!listed) return unexpected(listed.error());

    Json parsed;
    try {
        parsed = core::json::parse(*listed);
    } catch (const Error& e) {
        return unexpected(fmt::format("tabs list unparseable: {}", e.what()));
    }
    const Json* listed_tabs = core::json::read::array(&parsed, "tabs");
    // A reply without a "tabs" array counts as an empty list and ends in the "no webview pane"
    // answer. The copy must outlive chosen, which points into it.
    const Json tabs = listed_tabs ? *listed_tabs : Json::array();

    for (const auto& t : tabs) {
        // A tab without a name yields an empty optional, which never equals tab_name.
        if (core::json::get_string(t, "name") == tab_name) {
            auto navigated = run_tool({"pellmar", "webview", "navigate", "--name", tab_name, target});
            if (!navigated) return unexpected(navigated.error());
            return "reused";
        }
    }

    const Json* chosen = nullptr;
    for (const auto& t : tabs) {
        // The editor's own tab is passed over when looking for a panel. A nameless tab differs
        // from that title too, so it can be chosen.
        if (core::json::get_string(t, "name") != std::optional<std::string>(kEditorTab)) {
            chosen = &t;
            break;
        }
    }
    // Only the first candidate is asked for its panel; if it has no "panelId", later tabs are not
    // tried.
    const auto panel = chosen ? core::json::get_string(*chosen, "panelId") : std::nullopt;
    if (!panel) return unexpected("no webview pane found to open the tab in");

    auto opened = run_tool(
        {"pellmar", "webview", "open-or-refresh", "--name", tab_name, "--url", target, "--panel-id", *panel});
    if (!opened) return unexpected(opened.error());
    // The tab is usable even when the proxy stays on; that only affects some pages.
    (void)run_tool({"pellmar", "webview", "set-proxy", "false", "--name", tab_name});
    return "created";
}

}  // namespace vorl_duvu::commands::auth
