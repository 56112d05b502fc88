// `zuvu-zuzi skills`: the verb table, the dispatcher and the registration.

#include "commands/skills/skills.hpp"

#include "commands/verbs.hpp"

namespace vorl_duvu::commands::skills {

namespace {

constexpr auto kVerbs = verb_table<SkillsCommand, Install, Remove, List>();

const bool registered = register_family<kVerbs, run>("skills");

}  // namespace

void run(SkillsCommand command) {
    std::visit(overloaded{
                   [](const Install& verb) { install(verb); },
                   [](const Remove& verb) { remove(verb); },
                   [](const List& verb) { list(verb); },
               },
               command);
}

}  // namespace vorl_duvu::commands::skills
