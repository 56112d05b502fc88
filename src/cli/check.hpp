#pragma once
// The grammar's own consistency: mistakes the parser would otherwise meet
// only on some command line, found by walking the whole tree once.

#include <string>
#include <vector>

#include "cli/parser.hpp"

namespace vorl_duvu::cli {

// One line per problem, each starting with the level's path of names
// ("zuvu-zuzi secret set: ..."); empty for a sound grammar. Checked at every
// level, with the globals it inherits:
//   - ids named by conflicts_with, requires_arg, required_unless or a group
//     that the level does not declare;
//   - an argument id declared twice;
//   - a verb name or alias used twice (the parser's own `help` verb included
//     at levels that take verbs);
//   - a long or short name used twice (the parser's own -h/--help included);
//   - a default value that does not convert;
//   - positionals out of order: a required one after an optional one, or
//     any after one that takes every remaining word (trailing or multiple).
std::vector<std::string> check_grammar(const Command& root);

}  // namespace vorl_duvu::cli
