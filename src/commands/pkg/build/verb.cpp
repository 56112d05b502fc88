// `pkg build <ref> [--platform P] [--run]`: how a published version can be
// had for a platform, with advice; with --run a plan that needs a build is
// built here and vouched.

#include <fmt/format.h>

#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/pkg/build/build.hpp"
#include "commands/pkg/pkg.hpp"
#include "core/error.hpp"
#include "core/shell.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::build {

namespace read = core::json::read;

namespace {

// Looks up the build plan for a package version and either prints it with advice or carries it
// out. `run` settles the version, fetches the plan and branches on its `status`. With --run, a
// plan that needs a build goes to `execute_and_vouch`, which emits its own answer; without it, the
// plan itself is the answer and hints are added to suit the status. Both paths for a ready plan
// share `ready_hint`, which expects a package name already quoted for the shell.
hints::Hint ready_hint(std::string_view message, const std::string& package) {
    return hints::Hint::info("BUILD_READY", std::string(message)).with_cmd("zuvu-zuzi pkg install " + package);
}

}  // namespace

void execute_and_vouch(const client::DuvuClient& client, const Json& plan, const std::string& version) {
    // The callback passes each line the build reports to output::note while the work is still
    // going on; the answer is emitted only at the end.
    auto outcome = build_and_vouch(client, plan, version, [](std::string_view line) { output::note(line); });
    Json answer = ok_body(std::move(outcome.answer));
    // The hints must be derived before `answer` is moved into `data` below.
    hints::Hints list = vouch_hints(answer);
    Json data = Json::object();
    data["vouched"] = std::move(outcome.vouched);
    data["build_dir"] = outcome.build_dir.string();
    data["output"] = outcome.output.string();
    data["response"] = std::move(answer);
    output::emit(std::move(data), std::move(list));
}

void run(const client::DuvuClient& client, const Build& verb) {
    const auto spec = common::parse_slug_spec(verb.reference);
    const std::string segment = common::pkg_path_segment(spec.reference);
    std::string version = spec.version;
    // "latest" is replaced by the version the manifest names, so the plan request, the hints and
    // the vouch all speak of the same release. If the manifest has no version text, the word stays
    // as it is.
    if (version == "latest") {
        const Json manifest = get_ok(client, fmt::format("/api/packages/{}/manifest", segment));
        version = read::text(&manifest, "version").value_or("latest");
    }
    Json plan = get_ok(client, fmt::format("/api/packages/{}/{}/build-plan", segment, common::percent_encode(version)) +
                                   common::build_query({{"platform", verb.platform}}));
    // A missing status becomes an empty text, which matches no branch: --run then throws, and the
    // plain form prints the plan without hints.
    const std::string status = read::text(&plan, "status").value_or("");
    // Hint commands are run as given: the reference is one shell word.
    const std::string package = core::shell::quote(spec.reference);

    if (verb.run) {
        if (status == "ready") {
            output::emit(std::move(plan),
                         {ready_hint("a prebuilt asset already exists for this platform; nothing to build", package)});
        } else if (status == "needs_build") {
            execute_and_vouch(client, plan, version);
        } else {
            throw Error("nothing to build: this version has no build recipe for this platform");
        }
        // Each branch above has emitted its answer or thrown, so going on would emit a second one.
        return;
    }

    hints::Hints list;
    if (status == "ready") {
        list.push_back(ready_hint("a prebuilt asset already exists for this platform; no build needed", package));
    } else if (status == "no_build") {
        list.push_back(
            hints::Hint::warn("NO_BUILD", "no prebuilt asset for this platform and no build recipe is declared")
                .with_action("ask the maintainer to add a build recipe or publish a per-platform release "
                             "asset"));
    } else if (status == "needs_build") {
        // This assigns the whole list, so the BUILD_RUN hint has to be added after it. The
        // reference is passed unquoted because it lands in a message, not in a command.
        list = needs_build_hints(plan, spec.reference, version);
        list.push_back(hints::Hint::info("BUILD_RUN", "build it here and vouch the artifact")
                           .with_cmd(fmt::format("zuvu-zuzi pkg build {} --run", package)));
    }
    output::emit(std::move(plan), std::move(list));
}

}  // namespace vorl_duvu::commands::pkg::build
