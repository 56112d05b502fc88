// `zuvu-zuzi secret`: the verb table, the dispatcher and the registration.

#include "commands/secret/secret.hpp"

#include "commands/verbs.hpp"

namespace vorl_duvu::commands::secret {

namespace {

constexpr auto kVerbs = verb_table<SecretCommand, Set, List, Rm>();

const bool registered = register_family<kVerbs, run>("secret");

}  // namespace

void run(const client::DuvuClient& client, SecretCommand command) {
    std::visit(overloaded{
                   [&](const Set& verb) { set(client, verb); },
                   [&](const List& verb) { list(client, verb); },
                   [&](const Rm& verb) { rm(client, verb); },
               },
               command);
}

}  // namespace vorl_duvu::commands::secret
