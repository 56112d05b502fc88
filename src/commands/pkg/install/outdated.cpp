// `pkg outdated`: asks the registry which installed packages have newer
// versions. With --quiet the exit status alone answers (1: updates exist),
// for scripts; a check that failed is never mistaken for "up to date".

#include "commands/pkg/install/outdated.hpp"

#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/pkg/pkg.hpp"
#include "core/error.hpp"
#include "core/package_state.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace read = core::json::read;

std::vector<std::string> outdated_items(const core::state::InstalledState& installed) {
    std::vector<std::string> items;
    for (const auto& [name, record] : installed.entries())
        items.push_back(name + "@" + record.version().value_or("0.0.0"));
    return items;
}

void outdated(const client::DuvuClient& client, const Outdated& verb) {
    const auto items = outdated_items(core::state::InstalledState::load());
    if (items.empty()) {
        if (!verb.quiet) output::emit(Json{{"updates", Json::array()}});
        return;
    }
    // A refused check goes to stderr with status 1 in both forms: silence
    // would read as "no updates" to a script using --quiet.
    Json answer = get_ok(client,
                         "/api/packages/check" + common::build_query({{"installed", core::text::join(items, ",")}}));
    if (!verb.quiet) {
        output::emit(std::move(answer));
        return;
    }
    const Json* updates = read::array(&answer, "updates");
    if (updates && !updates->empty()) throw ExitRequest{1};
}

}  // namespace vorl_duvu::commands::pkg::install
