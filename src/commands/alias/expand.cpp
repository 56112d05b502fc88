// An alias given as the first word of a command line, expanded before the
// line is parsed.

#include "commands/alias/alias.hpp"

#include "config/config.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::alias {

std::vector<std::string> expand(std::vector<std::string> args) {
    if (args.empty()) return args;
    if (!args[0].empty() && args[0][0] == '-') return args;

    std::optional<config::Config> cfg;
    try {
        cfg = config::Config::load();
    } catch (const std::exception&) {
        // The command line runs as typed; a command that needs the
        // configuration reports the problem itself.
        return args;
    }
    if (!cfg->aliases) return args;
    const auto it = cfg->aliases->find(args[0]);
    if (it == cfg->aliases->end()) return args;

    std::vector<std::string> pieces = core::text::split_white_space(it->second);
    if (pieces.empty()) return args;
    for (std::size_t i = 1; i < args.size(); ++i) pieces.push_back(std::move(args[i]));
    return pieces;
}

}  // namespace vorl_duvu::commands::alias
