#pragma once
// Installing one resolved package: download (hashed while it arrives),
// integrity and signature checks, the archive check, extraction into a work
// folder beside the module folder, the swap, the package's scripts, delivery
// into the coding agents' folders, and the package's installed record and
// lock entry in the caller's in-memory state. Never prints; the progress
// lines about skipped scripts go to the stream it is given.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/forward.hpp"
#include "commands/pkg/install/args.hpp"
#include "commands/pkg/install/verified.hpp"
#include "commands/pkg/transaction/transaction.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/package_state.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace stdfs = std::filesystem;

// What one install_one call works on; `installed`, `lock_packages` and
// `hints` are changed in place.
struct InstallContext {
    const client::DuvuClient& client;
    core::state::InstalledState& installed;
    Json& lock_packages;
    const Opts& opts;
    const std::optional<core::crypto::RegistryKey>& key;
    hints::Hints& hints;
    bool json_mode = false;  // scripts' output captured and copied to `err`
    std::ostream& err;
    // The run's transaction: every module folder change is recorded in it
    // first, and a package that fails is undone through it.
    transaction::Transaction& txn;
};

// The registry answered 404 for the release's tarball: it no longer serves
// it. The one failure a replay of the lock file passes over, told by its
// type, never by a message's words.
struct ReleaseNotFound : Error {
    using Error::Error;
};

// Installs (or, when the module folder already holds the resolved release,
// heals) one resolved record. Returns the package's full name; throws Error
// (ReleaseNotFound for a release the registry no longer serves).
std::string install_one(InstallContext& ctx, const Json& record);

// Throws Error unless the record's "name", when it has one, is its
// "owner/slug" (the slug alone without an owner): the signature binds owner,
// slug and version, not the name the package is recorded under.
void require_consistent_name(const Json& record);

// Runs the package's `kind` script `rel` (a path inside the module, "./"
// allowed)
// with bash (or sudo bash) in the module folder held by `module`, never by
// its name, without the API token variables: what runs is what the held
// folder holds, whatever another has put at the folder's name since. In
// JSON mode its output is captured and copied to `err`. Nothing when no
// script is there. Throws Error when `rel` leads out of the module, and
// "script exited with {status}: {path}" (the path as shown).
void run_script(const VerifiedModule& module, std::string_view kind, std::string_view rel, bool as_root, bool json_mode,
                std::ostream& err);

}  // namespace vorl_duvu::commands::pkg::install
