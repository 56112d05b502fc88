#pragma once
// Local command shortcuts: the `alias` command (set, list, rm) and the
// expansion of an alias given as the first word of a command line.

#include <string>
#include <variant>
#include <vector>

namespace vorl_duvu::cli {
class Command;
class Matches;
}  // namespace vorl_duvu::cli

namespace vorl_duvu::commands::alias {

struct Set {
    std::string name;
    std::vector<std::string> expansion;
};
struct List {};
struct Rm {
    std::string name;
};
using AliasCommand = std::variant<Set, List, Rm>;

// Adds the verbs of `alias` to its entry.
void declare(cli::Command& entry);
// Reads the parsed verb of `alias` (its own level of the parse).
AliasCommand read(const cli::Matches& m);

// Runs a verb; prints the result or throws Error.
void run(const AliasCommand& command);

// The arguments after the program name with a leading alias replaced by its
// expansion (one level only). Never fails and prints nothing: a configuration
// that cannot be read leaves the words as typed.
std::vector<std::string> expand(std::vector<std::string> args);

}  // namespace vorl_duvu::commands::alias
