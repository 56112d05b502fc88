// `zuvu-zuzi family`: the verb table, the dispatcher and the registration.

#include "commands/family/family.hpp"

#include "commands/verbs.hpp"

namespace vorl_duvu::commands::family {

namespace {

// Takes the same four structs as FamilyCommand's alternatives; a new verb has to be added to both
// lists.
constexpr auto kVerbs = verb_table<FamilyCommand, Show, AddChild, RemoveChild, Anchor>();

// The initializer is run for its side effect, the registration.
const bool registered = register_family<kVerbs, run>("family");

}  // namespace

void run(const client::DuvuClient& client, FamilyCommand command) {
    // There is no catch-all lambda, so an alternative without its own handler fails to compile.
    std::visit(overloaded{
                   [&](const Show& verb) { show(client, verb); },
                   [&](const AddChild& verb) { add_child(client, verb); },
                   [&](const RemoveChild& verb) { remove_child(client, verb); },
                   [&](const Anchor& verb) { anchor(client, verb); },
               },
               command);
}

}  // namespace vorl_duvu::commands::family
