#pragma once
// Stand-ins for external programs (vorl-cli, gh, sudo, tonesift, ...).
//
// Each fake is a small shell script in one folder that a test puts first on
// PATH. Every invocation appends its arguments to a log the test reads back;
// the script then prints the given stdout and stderr texts and exits with the
// given code (or runs a shell snippet of the test's own).
//
//   vorl_duvu::test::FakePrograms fakes;
//   fakes.add("gh", {.out = "ghp_token\n"});
//   fakes.add("sudo", {.shell = "exec \"$@\""});  // runs its arguments
//   cli.prepend_path(fakes.dir());
//   ... run the program ...
//   EXPECT_EQ(fakes.calls("gh"), (std::vector<std::vector<std::string>>{{"auth", "token"}}));

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_dir.hpp"

namespace vorl_duvu::test {

struct FakeProgram {
    std::string out{};  // written to stdout as is
    std::string err{};  // written to stderr as is
    int exit_code = 0;
    // When set, run by /bin/sh after the texts above, with the original
    // arguments in "$@"; the script then exits with the snippet's status.
    std::optional<std::string> shell{};
};

class FakePrograms {
public:
    FakePrograms();
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    // Writes (or replaces) the fake `name`; its log starts empty.
    void add(const std::string& name, const FakeProgram& program);
    // The folder to put first on PATH.
    std::filesystem::path dir() const { return dir_.path() / "bin"; }
    // The arguments of each invocation of `name` (argv[0] left out), in order.
    std::vector<std::vector<std::string>> calls(const std::string& name) const;

private:
    ScratchDir dir_;
};

}  // namespace vorl_duvu::test
