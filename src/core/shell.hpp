#pragma once
// Words put into command lines that hints suggest to run. Agents run those
// lines as given, so a value typed by a user or sent by the registry (a branch
// named `x;rm -rf ~`, a query with blanks) must reach the program as one word.

#include <string>
#include <string_view>

namespace vorl_duvu::core::shell {

// `word` unchanged when it is not empty and holds only [A-Za-z0-9._/@:+=-];
// otherwise the POSIX single-quoted form, each ' written '\''.
std::string quote(std::string_view word);

}  // namespace vorl_duvu::core::shell
