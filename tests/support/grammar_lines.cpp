#include "support/grammar_lines.hpp"

#include "commands/mod.hpp"

namespace vorl_duvu::test {

ParsedLine parse_line(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"zuvu-zuzi"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto parsed = cli::parse(commands::Cli::grammar(), argv);
    ParsedLine line;
    if (parsed.answer) {
        line.status = parsed.answer->status;
        line.stream = parsed.answer->stream;
        line.text = parsed.answer->text;
        return line;
    }
    line.root = std::move(parsed.matches);
    line.command = line.root->verb();
    return line;
}

}  // namespace vorl_duvu::test
