#pragma once
// The install pipeline: one resolve request for the roots, the signing key,
// the downgrade filter, install_one for each planned package, then the
// postures, the state files and the result. Deliberate installs only: every
// refusal of the resolver ends the command.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/forward.hpp"
#include "commands/pkg/install/args.hpp"
#include "commands/pkg/transaction/recovery.hpp"
#include "core/json.hpp"
#include "core/package_state.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::install {

// The body of POST /api/packages/resolve: packages, platform ("linux" by
// default), then org and includeDev when set.
Json resolve_body(const Json& roots, const Opts& opts);

// The roots and explicit pins of a deliberate install, from the command
// line's references. `lookup_page` answers a public id's "owner/slug" or
// nothing.
struct Roots {
    Json roots = Json::object();
    std::set<std::string> pins;
};
Roots roots_from_refs(const std::vector<std::string>& refs,
                      const std::function<std::optional<std::string>(std::string_view)>& lookup_page);

// Full package name to the version installed before an update sweep.
using Baseline = std::map<std::string, std::string>;

// Runs the pipeline from `starting`, the installed state the caller read
// under the install lock after recovering (`recovered` leads the result's
// hints), and prints its result; a refusal that ends the run
// prints the error envelope and exits with status 1. With a baseline the run
// is an update sweep. Throws Error (transport, prefix, key, a failing package
// of a deliberate install, a state file that cannot be written).
void run_install(const client::DuvuClient& client, hints::Hints recovered, core::state::InstalledState starting,
                 Json roots, const Opts& opts, const std::set<std::string>& pins,
                 const std::optional<Baseline>& baseline = std::nullopt);

// pkg install once lock_and_recover has run; its hints lead the result's,
// and it starts from the state the recovery read, when it kept one.
void install_recovered(const client::DuvuClient& client, const InstallArgs& args, transaction::Recovered recovery);

// CHANGELOG_AVAILABLE for each installed item whose version differs from a
// non-empty baseline version, with the compare URL under `base_url`.
hints::Hints changelog_hints(std::string_view base_url, const Json& installed_list, const Baseline& baseline);

}  // namespace vorl_duvu::commands::pkg::install
