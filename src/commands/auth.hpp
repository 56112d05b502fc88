#pragma once
// The `auth` command: show, store and clear the API token, and mint a
// single-use browser login link that can be driven into a workspace web view.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vorl_duvu::client {
class DuvuClient;
}

namespace vorl_duvu::commands::auth {

struct AuthCommand {
    struct Token {
        std::optional<std::string> set;
    };
    struct Login {
        std::optional<std::string> next;
        std::optional<std::string> page;
        bool open = false;
        std::string tab = "Duvu";
    };
    struct Logout {};

    std::variant<Token, Login, Logout> verb;
};

// A deep-link argument as a same-origin path: scheme and host dropped, leading
// slashes collapsed, always starting with "/". Query and fragment kept as is.
std::string normalize_next(std::string_view text);

// The display form of a token: one "*" per byte up to 8 bytes, else the first
// four and last four characters around "…". Never cuts inside a character and
// never shows the middle.
std::string mask(std::string_view token);

// Shows `url` in the workspace web-view tab named `tab` through `vorl-cli`:
// "reused" when a tab of that name was navigated, "created" when a new one
// was opened; otherwise the reason it could not.
std::expected<std::string, std::string> open_in_webview(std::string_view url, std::string_view tab);

// Runs one verb; prints its envelope. Configuration and transport failures
// are thrown.
void run(const AuthCommand& command, const client::DuvuClient& client);

}  // namespace vorl_duvu::commands::auth
