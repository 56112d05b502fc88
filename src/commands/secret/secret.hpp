#pragma once
// `zuvu-zuzi secret`: a page's write-only secrets. The value goes to the
// registry in the request body only; nothing here ever prints it.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/client.hpp"
#include "commands/forward.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::secret {

struct Set {
    std::string reference;
    std::string name;
    std::optional<std::string> value;  // absent: read from standard input
    static cli::Command grammar();
    static Set from_matches(const cli::Matches& verb);
};
struct List {
    std::string reference;
    static cli::Command grammar();
    static List from_matches(const cli::Matches& verb);
};
struct Rm {
    std::string reference;
    std::string name;
    static cli::Command grammar();
    static Rm from_matches(const cli::Matches& verb);
};
using SecretCommand = std::variant<Set, List, Rm>;

void run(const client::DuvuClient& client, SecretCommand command);
void set(const client::DuvuClient& client, const Set& verb);
void list(const client::DuvuClient& client, const List& verb);
void rm(const client::DuvuClient& client, const Rm& verb);

// `text` without every line feed and carriage return at its end.
std::string strip_line_ends(std::string_view text);
// What `set` prints: ok, name, updated (the answer's boolean, else false) and
// count (the answer's, else null), and its SECRET_SET hint.
Json set_result(const Json& answer, std::string_view name);
hints::Hint set_hint(std::string_view name, bool updated);

}  // namespace vorl_duvu::commands::secret
