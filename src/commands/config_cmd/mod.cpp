// `zuvu-zuzi config`: the verb table, the dispatcher and the registration.

#include "commands/config_cmd/config_cmd.hpp"

#include "commands/verbs.hpp"

namespace vorl_duvu::commands::config_cmd {

namespace {

// Lists the same five types, in the same order, as the ConfigCommand variant.
constexpr auto kVerbs = verb_table<ConfigCommand, Show, SetRegistry, SetToken, SetInsecure, Path>();

// Initialized for its side effect: registers the table and run under "config".
const bool registered = register_family<kVerbs, run>("config");

}  // namespace

void run(ConfigCommand command) {
    // Each variant type needs its own lambda; with none generic, a forgotten one stops the build.
    std::visit(overloaded{
                   [](const Show& verb) { show(verb); },
                   [](const SetRegistry& verb) { set_registry(verb); },
                   [](const SetToken& verb) { set_token(verb); },
                   [](const SetInsecure& verb) { set_insecure(verb); },
                   [](const Path& verb) { path(verb); },
               },
               command);
}

}  // namespace vorl_duvu::commands::config_cmd
