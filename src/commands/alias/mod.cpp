// `zuvu-zuzi alias`: the verb table, the dispatcher and the registration.

#include "commands/alias/alias.hpp"

#include "commands/verbs.hpp"

namespace vorl_duvu::commands::alias {

namespace {

constexpr auto kVerbs = verb_table<AliasCommand, Set, List, Rm>();

const bool registered = register_family<kVerbs, run>("alias");

}  // namespace

void run(AliasCommand command) {
    std::visit(overloaded{
                   [](const Set& verb) { set(verb); },
                   [](const List& verb) { list(verb); },
                   [](const Rm& verb) { rm(verb); },
               },
               command);
}

}  // namespace vorl_duvu::commands::alias
