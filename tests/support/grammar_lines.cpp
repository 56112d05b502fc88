/*
 * Runs a command line through the whole grammar and hands back either the parser's own answer or
 * its matches, then checks tables of refused command lines on top of that.
 */
#include "support/grammar_lines.hpp"

#include <gtest/gtest.h>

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
    // Asked of line.root, as parsed.matches has been moved from by now.
    line.command = line.root->verb();
    return line;
}

void expect_usage_errors(const std::vector<std::string>& prefix, const std::vector<UsageCase>& cases) {
    for (const auto& c : cases) {
        auto args = prefix;
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto line = parse_line(args);
        EXPECT_EQ(line.status, 2) << line.text;
        EXPECT_EQ(line.stream, cli::Stream::Stderr);
        EXPECT_EQ(line.first_line(), c.first_line) << line.text;
        // An empty c.also is found at position 0, so such a case passes this check.
        EXPECT_NE(line.text.find(c.also), std::string::npos) << line.text;
    }
}

}  // namespace vorl_duvu::test
