#pragma once
// The program's own help: the root screen, a pillar's screen and the answer
// for a first word that is no command. It runs before the command-line parser
// and before JSON mode is decided, so it reads nothing but the argument words.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "help/model.hpp"

namespace vorl_duvu::help {

std::vector<std::string> pillar_names();
std::vector<std::string> meta_names();

// The closest pillar or meta command to an unknown word, if close enough.
std::optional<std::string> suggest(std::string_view word);

// What a help request prints and the status it ends with.
struct Answer {
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// The answer for these argument words (after alias expansion, without the
// program name), or nothing when the words are left to the parser.
std::optional<Answer> answer(const std::vector<std::string>& args);

// Prints the answer, if any, and returns its exit status.
std::optional<int> maybe_handle(const std::vector<std::string>& args);

// The screens, appended to `out`.
namespace render {
void root(std::string& out, bool all, bool json);
// An unknown name gets the root screen without verbs.
void pillar(std::string& out, std::string_view name, bool json);
void print_verbs(std::string& out, const std::vector<model::Verb>& verbs, std::string_view indent);
void unknown_command(std::string& out, std::string_view word, const std::optional<std::string>& suggestion,
                     bool json);
}  // namespace render

}  // namespace vorl_duvu::help
