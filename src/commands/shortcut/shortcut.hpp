#pragma once
// `zuvu-zuzi shortcut`: registry-wide short names that resolve to a page.

#include <optional>
#include <string>
#include <variant>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/forward.hpp"
#include "core/json.hpp"

namespace vorl_duvu::commands::shortcut {

struct Claim {
    std::string name;
    std::string target;
    std::optional<std::string> note;
    static cli::Command grammar();
    static Claim from_matches(const cli::Matches& verb);
};
struct Resolve {
    std::string name;
    static cli::Command grammar();
    static Resolve from_matches(const cli::Matches& verb);
};
struct List {
    static cli::Command grammar();
    static List from_matches(const cli::Matches& verb);
};
struct Release {
    std::string name;
    static cli::Command grammar();
    static Release from_matches(const cli::Matches& verb);
};
using ShortcutCommand = std::variant<Claim, Resolve, List, Release>;

void run(const client::DuvuClient& client, ShortcutCommand command);
void claim(const client::DuvuClient& client, const Claim& verb);
void resolve(const client::DuvuClient& client, const Resolve& verb);
void list(const client::DuvuClient& client, const List& verb);
void release(const client::DuvuClient& client, const Release& verb);

// A 2xx answer is the result; any other ends with the error envelope.
using commands::finish;

// {"shortcut", "target"} and "note" last when given.
Json claim_body(const Claim& claim);

}  // namespace vorl_duvu::commands::shortcut
