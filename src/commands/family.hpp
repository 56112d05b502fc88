#pragma once
// `zuvu-zuzi family`: parent/child page families and their anchor.

#include <cstdint>
#include <string>
#include <variant>

#include "client/client.hpp"
#include "core/json.hpp"

namespace vorl_duvu::cli {
class Command;
class Matches;
}  // namespace vorl_duvu::cli

namespace vorl_duvu::commands::family {

struct Show {
    std::string reference;
};
struct AddChild {
    std::string reference;
    std::string child;
};
struct RemoveChild {
    std::string reference;
    std::string child;
};
struct Anchor {
    std::string reference;
    std::string child;
};
using FamilyCommand = std::variant<Show, AddChild, RemoveChild, Anchor>;

void declare(cli::Command& entry);
FamilyCommand from_matches(const cli::Matches& m);
void run(const client::DuvuClient& client, FamilyCommand command);
// A 2xx answer is the result; any other ends with the error envelope.
void finish(std::uint16_t status, Json body);

}  // namespace vorl_duvu::commands::family
