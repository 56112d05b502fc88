// The answer for a `pkg` verb this build does not run: a verb the grammar
// does not know, and the declared verbs whose bodies are still to come.

#include <fmt/format.h>

#include "commands/answer.hpp"
#include "commands/pkg/pkg.hpp"

namespace vorl_duvu::commands::pkg {

void not_wired(std::string_view verb) {
    Json data = Json::object();
    data["pillar"] = "pkg";
    data["verb"] = std::string(verb);
    print_unavailable(std::move(data),
                      hints::Hint::warn("PKG_VERB_NOT_YET_IMPLEMENTED",
                                        fmt::format("`pkg {}` is not wired up in this build yet", verb))
                          .with_action("preview the planned pkg verbs")
                          .with_cmd("zuvu-zuzi pkg --help"));
}

// Only the verb is named: the later words may hold anything, secrets too.
void external(const External& verb) { not_wired(verb.words.empty() ? std::string_view() : verb.words.front()); }

}  // namespace vorl_duvu::commands::pkg
