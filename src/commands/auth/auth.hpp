#pragma once
// The `auth` command: show, store and clear the API token, and mint a
// single-use browser login link that can be driven into a workspace web view.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/forward.hpp"
#include "core/expected.hpp"

namespace vorl_duvu::commands::auth {

struct Token {
    std::optional<std::string> set;
    static cli::Command grammar();
    static Token from_matches(const cli::Matches& verb);
};
struct Login {
    std::optional<std::string> next;
    std::optional<std::string> page;
    bool open = false;
    std::string tab = "Duvu";
    static cli::Command grammar();
    static Login from_matches(const cli::Matches& verb);
};
struct Logout {
    static cli::Command grammar();
    static Logout from_matches(const cli::Matches& verb);
};
using AuthCommand = std::variant<Token, Login, Logout>;

// Runs one verb; prints its envelope. Configuration and transport failures
// are thrown.
void run(const client::DuvuClient& client, AuthCommand command);
// Shows the token's presence and source, or stores `--set`.
void token(const Token& verb);
void login(const client::DuvuClient& client, const Login& verb);
void logout(const Logout& verb);

// The command line that stores a token, offered wherever none works.
inline constexpr std::string_view kSetTokenCmd = "zuvu-zuzi auth token --set <TOKEN>";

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
expected<std::string, std::string> open_in_webview(std::string_view url, std::string_view tab);

}  // namespace vorl_duvu::commands::auth
