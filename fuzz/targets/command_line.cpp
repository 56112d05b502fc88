// The command line itself, parsed by the real root grammar. The input is the
// arguments separated by NUL bytes (the one byte no argument can hold). The
// grammar built for the line alone must read it as the complete one does.

#include <string>
#include <vector>

#include "cli/parser.hpp"
#include "commands/mod.hpp"
#include "target.hpp"

using namespace vorl_duvu;

namespace {

// The names along the chosen path: the command, then each verb.
std::vector<std::string> path_of(const cli::Matches& matches) {
    std::vector<std::string> names;
    for (const cli::Matches* level = &matches; level; level = level->verb()) names.push_back(level->name());
    return names;
}

}  // namespace

ZUVU_FUZZ_TARGET(command_line) {
    // Building the complete grammar costs far more than a parse: once a run.
    static const cli::Command complete = commands::Cli::grammar();

    std::vector<std::string> argv{"zuvu-zuzi"};
    if (!input.empty())
        for (const std::string_view word : fuzz::pieces(input, '\0')) argv.emplace_back(word);

    const cli::ParseResult full = cli::parse(complete, argv);
    const cli::ParseResult narrow = cli::parse(commands::Cli::grammar_for(argv), argv);
    fuzz::expect(full.matches.has_value() != full.answer.has_value(), "a parse gives matches or an answer");
    fuzz::expect(narrow.matches.has_value() == full.matches.has_value(), "both grammars accept the same lines");
    if (full.answer) {
        fuzz::expect(!full.answer->text.empty() && full.answer->text.back() == '\n', "an answer ends its line");
        fuzz::expect(narrow.answer->text == full.answer->text && narrow.answer->status == full.answer->status &&
                         narrow.answer->stream == full.answer->stream,
                     "both grammars answer alike");
        return;
    }
    fuzz::expect(path_of(*narrow.matches) == path_of(*full.matches), "both grammars choose the same path");
}
