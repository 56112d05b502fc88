#pragma once
// One command line through the program's whole grammar, without running it:
// the parser's answer (status, stream, first line), or the matches of the
// top-level command for a family's record reader.
//
//   auto r = vorl_duvu::test::parse_line({"branch", "list", "acme/board"});
//   ASSERT_TRUE(r.command) << r.text;
//   auto record = commands::branch::read_command(*r.command);

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/parser.hpp"

namespace vorl_duvu::test {

struct ParsedLine {
    std::optional<cli::Matches> root;
    const cli::Matches* command = nullptr;  // the top-level command's level, when parsed
    int status = 0;                         // the answer's, or 0 when parsed
    cli::Stream stream = cli::Stream::Stdout;
    std::string text;  // the answer's whole text
    std::string first_line() const { return text.substr(0, text.find('\n')); }
};

// `args` without the program name.
ParsedLine parse_line(const std::vector<std::string>& args);

// One command line the parser must refuse: its first line, and a further
// text the message holds (none when empty).
struct UsageCase {
    std::vector<std::string> args;
    std::string first_line;
    std::string also = {};
};
// Runs each case, after the words `prefix`, and expects the usage error:
// status 2 on standard error with that first line.
void expect_usage_errors(const std::vector<std::string>& prefix, const std::vector<UsageCase>& cases);

// Parses each case's `args` after the words `prefix` and expects `read` to
// turn the command's matches into the case's `want` record.
template <class Case, class Reader>
void expect_lines_read(const std::vector<std::string>& prefix, const std::vector<Case>& cases, Reader read) {
    for (const auto& c : cases) {
        std::vector<std::string> args = prefix;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto line = parse_line(args);
        ASSERT_NE(line.command, nullptr) << ::testing::PrintToString(args) << ": " << line.text;
        EXPECT_TRUE(read(*line.command) == c.want) << ::testing::PrintToString(args);
    }
}

}  // namespace vorl_duvu::test
