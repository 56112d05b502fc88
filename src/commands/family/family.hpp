/*
 * Declares four verbs on a page family, one struct per verb, each pairing its parsed arguments
 * with a static `grammar` and `from_matches`. The variant carries whichever verb was parsed to
 * `run`, which hands it to the function of the same purpose below. Those functions send the
 * request and pass the answer to `finish`.
 */
#pragma once
// `zuvu-zuzi family`: parent/child page families and their anchor.

#include <string>
#include <variant>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/forward.hpp"

namespace vorl_duvu::commands::family {

struct Show {
    std::string reference;
    // `grammar` and `from_matches` must agree on argument names, since the values are fetched by
    // name.
    static cli::Command grammar();
    static Show from_matches(const cli::Matches& verb);
};
struct AddChild {
    std::string reference;
    std::string child;
    static cli::Command grammar();
    static AddChild from_matches(const cli::Matches& verb);
};
struct RemoveChild {
    std::string reference;
    std::string child;
    static cli::Command grammar();
    static RemoveChild from_matches(const cli::Matches& verb);
};
struct Anchor {
    std::string reference;
    std::string child;
    static cli::Command grammar();
    static Anchor from_matches(const cli::Matches& verb);
};
using FamilyCommand = std::variant<Show, AddChild, RemoveChild, Anchor>;

void run(const client::DuvuClient& client, FamilyCommand command);
void show(const client::DuvuClient& client, const Show& verb);
void add_child(const client::DuvuClient& client, const AddChild& verb);
void remove_child(const client::DuvuClient& client, const RemoveChild& verb);
void anchor(const client::DuvuClient& client, const Anchor& verb);

// A 2xx answer is the result; any other ends with the error envelope.
using commands::finish;

}  // namespace vorl_duvu::commands::family
