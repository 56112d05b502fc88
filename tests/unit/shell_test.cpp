/*
 * Checks shell quoting twice: against the exact text expected, and by having a real sh read the
 * word back.
 */
#include "core/shell.hpp"

#include <gtest/gtest.h>

#include "core/process.hpp"

namespace vorl_duvu::core::shell {
namespace {

// A single quote cannot stand inside single quotes, so "it's" closes the quotes, adds an escaped
// quote and opens them again.
TEST(ShellQuote, PlainWordsStayAndEverythingElseIsOneQuotedWord) {
    const std::pair<std::string, std::string> cases[] = {
        {"alice/board@1.2.0", "alice/board@1.2.0"},
        {"feature/x-y_z+1=2:3", "feature/x-y_z+1=2:3"},
        {"", "''"},
        {"usb c", "'usb c'"},
        {"x;rm -rf ~", "'x;rm -rf ~'"},
        {"$(id)", "'$(id)'"},
        {"`id`", "'`id`'"},
        {"it's", "'it'\\''s'"},
        {"a\nb", "'a\nb'"},
        {"-n", "-n"},
    };
    for (const auto& [word, quoted] : cases) EXPECT_EQ(quote(word), quoted) << word;
}

TEST(ShellQuote, AShellReadsTheQuotedFormBackAsTheSameWord) {
    for (std::string word : {"x;echo pwned", "$(id) `id` $HOME", "it's \"q\"", "tab\there", "\\", "'", "a\nb"}) {
        // %s prints the word without reading its backslashes or adding a newline, so the output
        // must equal it exactly.
        const std::string script = "printf %s " + quote(word);
        auto result = core::process::run({.argv = {"sh", "-c", script}});
        EXPECT_EQ(result.out, word) << script;
    }
}

}  // namespace
}  // namespace vorl_duvu::core::shell
