#pragma once
// `zuvu-zuzi shortcut`: registry-wide short names that resolve to a page.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "client/client.hpp"
#include "core/json.hpp"

namespace vorl_duvu::cli {
class Command;
class Matches;
}  // namespace vorl_duvu::cli

namespace vorl_duvu::commands::shortcut {

struct Claim {
    std::string name;
    std::string target;
    std::optional<std::string> note;
};
struct Resolve {
    std::string name;
};
struct List {};
struct Release {
    std::string name;
};
using ShortcutCommand = std::variant<Claim, Resolve, List, Release>;

void declare(cli::Command& entry);
ShortcutCommand from_matches(const cli::Matches& m);
void run(const client::DuvuClient& client, ShortcutCommand command);
// A 2xx answer is the result; any other ends with the error envelope.
void finish(std::uint16_t status, Json body);

// {"shortcut", "target"} and "note" last when given.
Json claim_body(const Claim& claim);

}  // namespace vorl_duvu::commands::shortcut
