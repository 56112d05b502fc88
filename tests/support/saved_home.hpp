#pragma once
// The home and TMPDIR of a runner as they stood when saved, put back before
// each of many runs: every run starts from the same disk, and what brought
// the disk there (a registry's packages, an install) is done once.
//
//   const SavedHome before(t.cli, "installed");
//   for (...) { before.restore(); t.cli.run(...); }

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/cli_runner.hpp"

namespace vorl_duvu::test {

class SavedHome {
public:
    // Copies the home and TMPDIR into `name` beside them (below the runner's
    // root), modes and links as they are.
    SavedHome(const CliRunner& cli, const std::string& name);
    // The home and TMPDIR removed and copied back from the saved ones.
    void restore() const;

private:
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pairs() const;
    const CliRunner& cli_;
    std::filesystem::path at_;
};

}  // namespace vorl_duvu::test
