// `zuvu-zuzi auth`: the verb table, the dispatcher and the registration.

#include "commands/auth/auth.hpp"

#include "commands/verbs.hpp"

namespace vorl_duvu::commands::auth {

namespace {

constexpr auto kVerbs = verb_table<AuthCommand, Token, Login, Logout>();

const bool registered = register_family<kVerbs, run>("auth");

}  // namespace

void run(const client::DuvuClient& client, AuthCommand command) {
    std::visit(overloaded{
                   [&](const Token& verb) { token(verb); },
                   [&](const Login& verb) { login(client, verb); },
                   [&](const Logout& verb) { logout(verb); },
               },
               command);
}

}  // namespace vorl_duvu::commands::auth
