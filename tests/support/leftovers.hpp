#pragma once
// What of the program's a finished run never leaves behind, found below a
// folder (the home with the project, the agents' folders and the package
// prefix, the configuration folder, TMPDIR):
//   - its temporaries, files and folders (".zuvu-zuzi-…", "zuvu-zuzi-…"),
//     a temporary folder's lock file and the lock file in the making,
//     and a removal's private folder (".zuvu-zuzi-gone-…");
//   - a copy being written beside a file (".{name}.tmp-XXXXXX") and a module
//     folder's work folder ("{slug}.tmp-{pid}");
//   - a module folder set aside ("{slug}.old-{pid}[-n]");
//   - old bytes kept beside a file or state file (".{name}.before-{pid}[-n]");
//   - a record of intent that names an operation under way (the record
//     file itself stays: it is made once and written over in place).
//
//   EXPECT_EQ(program_leftovers(t.cli.home()), std::vector<std::string>{});

#include <filesystem>
#include <string>
#include <vector>

namespace vorl_duvu::test {

// Each of them below `dir`, by its path from `dir` (nothing below one that
// is a folder), in the order found.
std::vector<std::string> program_leftovers(const std::filesystem::path& dir);

}  // namespace vorl_duvu::test
