// pkg add: records the references in the current folder's package.json, then
// installs them exactly as pkg install would.

#include <filesystem>
#include <system_error>
#include <utility>

#include "commands/common.hpp"
#include "commands/pkg/install/pipeline.hpp"
#include "commands/pkg/pkg.hpp"
#include "commands/pkg/transaction/recovery.hpp"
#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/state.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

// Sets each reference's spec ("*" for latest) in the manifest's dependencies
// (devDependencies with --dev); keys keep their places, new ones go last.
void record_references(const std::filesystem::path& manifest_path, const InstallArgs& args) {
    std::error_code ec;
    (void)std::filesystem::status(manifest_path, ec);
    if (ec || !std::filesystem::exists(manifest_path))
        throw Error("no package.json in this directory. Run this from a package source dir.");
    // Regular, bounded and without waiting: a FIFO or a device in its place
    // is an error at once.
    const auto bytes = core::state::read_regular_file(manifest_path, core::state::kStateFileLimit,
                                                      core::state::FollowLink::yes);
    if (!bytes) throw Error("no package.json in this directory. Run this from a package source dir.");
    Json manifest = core::json::parse(*bytes);
    const char* section = args.dev ? "devDependencies" : "dependencies";
    for (const auto& ref : args.refs) {
        const auto [name, spec] = common::parse_slug_spec(ref);
        if (!manifest.is_object()) continue;
        if (!manifest.contains(section)) manifest[section] = Json::object();
        Json& deps = manifest[section];
        if (!deps.is_object()) continue;
        deps[name] = spec == "latest" ? "*" : spec;
    }
    // The user's own file: replaced whole or not at all, never left cut short.
    core::fs::atomic_write(manifest_path, core::json::to_pretty(manifest) + "\n");
}

}  // namespace

void add(const client::DuvuClient& client, const InstallArgs& args, transaction::Recovered recovered) {
    // The copies a killed pkg add left beside the file went with the lock.
    record_references(std::filesystem::current_path() / "package.json", args);
    install_recovered(client, args, std::move(recovered));
}

}  // namespace vorl_duvu::commands::pkg::install
