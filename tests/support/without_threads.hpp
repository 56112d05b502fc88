#pragma once
// Work run where no thread can be started, as under a process limit in a
// container: a child process (another user when run as root, since root
// ignores the limit) allowed one process, itself.
//
//   const auto said = vorl_duvu::test::without_threads([] { ...; return std::string(); });
//   if (!said) GTEST_SKIP() << "no process limit here";
//   EXPECT_EQ(*said, "");
//
// `body` returns what went wrong ("" for nothing); gtest's checks do not
// reach out of the child.

#include <functional>
#include <optional>
#include <string>

namespace vorl_duvu::test {

// What `body` returned, or "ended by signal N" / "exited N"; none when the
// limit could not be put in place (a thread still started).
std::optional<std::string> without_threads(const std::function<std::string()>& body);

}  // namespace vorl_duvu::test
