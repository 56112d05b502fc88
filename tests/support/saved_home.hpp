#pragma once
// The home and TMPDIR of a runner as they stood when saved, put back before
// each of many runs: every run starts from the same disk, and what brought
// the disk there (a registry's packages, an install) is done once.
//
//   const SavedHome before(t.cli, "installed");
//   for (...) { before.restore(); t.cli.run(...); }

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// The setups a table's rows share while they share a process, one per kind
// of row (what the rows' setup depends on), each with its home saved once
// made. `Start` holds the runner as `t.cli`.
//
//   static SharedStarts<Start>& starts() { static SharedStarts<Start> s; return s; }
//   static void TearDownTestSuite() { starts().clear(); }
//   Start* start = starts().get(kind, [&] { ... return made; });
template <class Start>
class SharedStarts {
public:
    // The start of `kind`: made by `make` for the first row of the kind (null
    // when its setup failed, which `make` reports, and nothing is kept); for
    // a later row, the one made, its saved home put back.
    Start* get(const std::string& kind, const std::function<std::unique_ptr<Start>()>& make) {
        if (const auto made = made_.find(kind); made != made_.end()) {
            made->second.saved->restore();
            return made->second.start.get();
        }
        Made made{.start = make(), .saved = std::nullopt};
        if (!made.start) return nullptr;
        made.saved.emplace(made.start->t.cli, "shared-start");
        return made_.emplace(kind, std::move(made)).first->second.start.get();
    }
    // Every start gone (their registries stopped, their folders removed).
    void clear() { made_.clear(); }

private:
    struct Made {
        std::unique_ptr<Start> start;
        std::optional<SavedHome> saved;
    };
    std::map<std::string, Made> made_;
};

}  // namespace vorl_duvu::test
