#pragma once
// Local command shortcuts: the `alias` command (set, list, rm) and the
// expansion of an alias given as the first word of a command line.

#include <string>
#include <variant>
#include <vector>

#include "commands/forward.hpp"

namespace vorl_duvu::commands::alias {

struct Set {
    std::string name;
    std::vector<std::string> expansion;
    static cli::Command grammar();
    static Set from_matches(const cli::Matches& verb);
};
struct List {
    static cli::Command grammar();
    static List from_matches(const cli::Matches& verb);
};
struct Rm {
    std::string name;
    static cli::Command grammar();
    static Rm from_matches(const cli::Matches& verb);
};
using AliasCommand = std::variant<Set, List, Rm>;

// Runs a verb; prints the result or throws Error.
void run(AliasCommand command);
void set(const Set& verb);
void list(const List& verb);
void rm(const Rm& verb);

// The arguments after the program name with a leading alias replaced by its
// expansion (one level only). Never fails and prints nothing: a configuration
// that cannot be read leaves the words as typed.
std::vector<std::string> expand(std::vector<std::string> args);

}  // namespace vorl_duvu::commands::alias
