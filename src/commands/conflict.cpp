// The advice for merges and rebases that the registry refuses with 409
// because of conflicting changes.

#include <fmt/format.h>

#include "commands/conflict.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands {

namespace {

// A refusal body that is not an object, or whose "conflicts" is missing or not an array, gives an
// empty list, and entries that are not strings are skipped. A malformed answer therefore still
// produces advice, only with fewer paths named.
std::vector<std::string> conflict_paths(const Json& body) {
    std::vector<std::string> paths;
    if (!body.is_object()) return paths;
    const auto it = body.find("conflicts");
    if (it == body.end() || !it->is_array()) return paths;
    for (const Json& entry : *it)
        if (entry.is_string()) paths.push_back(entry.get<std::string>());
    return paths;
}

// The page and branch become words of the commands the action suggests; a
// branch may be named `x;rm -rf ~`, and agents run these lines. The
// placeholders for what the merge could not learn stay readable.
std::string command_word(std::string_view value) {
    // The comparison is exact, so `<branch>` passes through bare while any other value goes
    // through the quoting.
    return value == kUnknownBranch || value == kUnknownPage ? std::string(value) : core::shell::quote(value);
}

}  // namespace

hints::Hints conflict_hints(const Json& body, std::string_view code, std::string_view page, std::string_view branch) {
    const std::vector<std::string> paths = conflict_paths(body);
    const std::string path_text = paths.empty() ? "(paths not reported)" : core::text::join(paths, ", ");
    const std::string p = command_word(page);
    const std::string b = command_word(branch);

    std::string message;
    std::string action;
    if (code == "REBASE_CONFLICT") {
        message = fmt::format("rebase of '{}' hit conflicts in: {}", branch, path_text);
        // The arguments fill the braces in order: page and branch as command words for `repo
        // show`, the raw branch for the prose, then both words again for `branch delete`. Swapping
        // `branch` and `b` would put unquoted text into a command line.
        action = fmt::format(
            "read each path at both refs (`zuvu-zuzi repo show {} <path> --ref {}` and `--ref <default>`); then "
            "either push a version of the path to '{}' whose conflicting hunk MATCHES the default's and merge (skip "
            "the rebase), or `zuvu-zuzi branch delete {} {}` and recreate it off the current default with the "
            "change redone",
            p, b, branch, p, b);
    } else {
        message = fmt::format("merge of '{}' hit conflicts in: {}; the PR stays open", branch, path_text);
        action = fmt::format(
            "read each path at both refs (`zuvu-zuzi repo show {} <path> --ref {}` and `--ref <default>`); push a "
            "version to '{}' whose conflicting hunk MATCHES the default's, then merge again; or `zuvu-zuzi branch "
            "delete {} {}`, recreate it off the current default, redo the change, and open a fresh PR. A rebase "
            "re-replays the original commit and hits the same conflict",
            p, b, branch, p, b);
    }

    auto hint = hints::Hint::error(std::string(code), std::move(message)).with_action(std::move(action));
    // The "conflicts" data is attached only when paths were found, so its absence means that the
    // answer named none.
    if (!paths.empty()) hint = std::move(hint).with_data(Json{{"conflicts", paths}});
    hints::Hints result{std::move(hint)};
    // The registry's own hints are appended, so the one written here stays first.
    for (auto& h : hints::catalog::from_hints_array(body)) result.push_back(std::move(h));
    return result;
}

void fail_conflict(Json body, std::string_view code, std::string_view page, std::string_view branch) {
    // The hints have to be built before `body` is moved into `data` below; afterwards there would
    // be no conflicts or registry hints left to read.
    auto hints = conflict_hints(body, code, page, branch);
    Json data = Json::object();
    data["http_status"] = 409;
    data["response"] = std::move(body);
    output::fail(std::move(data), std::move(hints));
}

}  // namespace vorl_duvu::commands
