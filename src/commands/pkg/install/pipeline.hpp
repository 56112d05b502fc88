#pragma once
// The install pipeline: one resolve request for the roots, the signing key,
// the downgrade filter, install_one for each planned package, then the
// postures, the state files and the result. Deliberate installs only: every
// refusal of the resolver ends the command.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/forward.hpp"
#include "commands/pkg/install/args.hpp"
#include "core/json.hpp"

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

// Runs the pipeline and prints its result; a refusal prints the error
// envelope and exits with status 1. Throws Error (transport, prefix, key,
// a failing package, a state file that cannot be written).
void run_install(const client::DuvuClient& client, Json roots, const Opts& opts, const std::set<std::string>& pins);

}  // namespace vorl_duvu::commands::pkg::install
