// pkg ci: replays the lock file record by record without resolving anything
// anew. A record the registry no longer serves is dropped from the lock with a
// hint; any other failure ends the run.

#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/pkg/automode/automode.hpp"
#include "commands/pkg/install/install_one.hpp"
#include "commands/pkg/install/registry_key.hpp"
#include "commands/pkg/install/state_ops.hpp"
#include "commands/pkg/pkg.hpp"
#include "core/deliveries.hpp"
#include "core/error.hpp"
#include "core/package_state.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

namespace read = core::json::read;
namespace stdfs = std::filesystem;

hints::Hint stale_lock_entry(const std::string& label, const std::string& rendered) {
    const std::string first_line = rendered.substr(0, rendered.find_first_of("\r\n"));
    return hints::Hint::warn("STALE_LOCK_ENTRY",
                             fmt::format("{} no longer resolves ({}); dropped from the lockfile so future replays "
                                         "skip it",
                                         label, first_line))
        .with_action("if this package moved, install its new slug; the old pin is gone");
}

// The names the user's own project asks for: the keys of the dependency
// objects of the workspace's package.json, read only when it is the user's
// and no one else could write it (else it asks for nothing).
std::set<std::string> asked_by_the_project() {
    const stdfs::path path = core::deliveries::base_folder(core::deliveries::Base::workspace) / "package.json";
    std::set<std::string> asked;
    struct stat st {};
    std::optional<Json> manifest;
    try {
        const auto bytes = core::state::read_regular_file(path, core::state::kStateFileLimit,
                                                          core::state::FollowLink::yes, &st);
        if (!bytes || !core::state::users_own_file(st)) return asked;
        manifest = core::json::try_parse(*bytes);
    } catch (const Error&) {
        return asked;
    }
    for (const char* section : {"dependencies", "devDependencies", "optionalDependencies"})
        if (const Json* deps = read::member(manifest ? &*manifest : nullptr, section); deps && deps->is_object())
            for (const auto& [name, spec] : deps->items()) asked.insert(name);
    return asked;
}

// The records of the lock to replay: the user's own, and of those read
// from a lock file others could write (marked, then or since), only what
// the user's project asks for; each other is left, named in a warning:
// never installed, so no script of it runs.
Json replayed_from_lock(const Json& resolved, hints::Hints& hints) {
    std::optional<std::set<std::string>> asked;
    Json kept = Json::array();
    for (const auto& record : resolved) {
        const std::string name = read::text(&record, "name").value_or("?");
        if (!core::state::RecordView(&record).others_could_write()) {
            kept.push_back(record);
            continue;
        }
        if (!asked) asked = asked_by_the_project();
        if (asked->contains(name)) {
            kept.push_back(record);
            continue;
        }
        hints.push_back(
            hints::Hint::warn(
                "LOCK_ENTRY_LEFT",
                fmt::format("{} was not installed: its entry was read from {} when others than you could "
                            "write that file, and your project's package.json does not ask for it, so nothing "
                            "of it was installed or run",
                            core::text::lossy_utf8(name), (core::state::prefix() / ".lock.json").string()))
                .with_action("check what the lock file lists; install what your project needs with pkg install, "
                             "which writes the lock file as yours alone"));
    }
    return kept;
}

}  // namespace

void ci(const client::DuvuClient& client, transaction::Recovered recovered) {
    hints::Hints hints = std::move(recovered.hints);
    const auto lock = core::state::LockState::load();
    if (!lock.present()) throw Error("no .lock.json found. Run `zuvu-zuzi pkg install` first to create a lockfile.");
    const Json* resolved = lock.resolved();
    if (!resolved || resolved->empty()) throw Error(".lock.json has no resolved packages to replay.");
    for (const auto& record : *resolved) require_consistent_name(record);
    // What another could have added to the lock file is not the user's word.
    const Json to_replay = replayed_from_lock(*resolved, hints);
    resolved = &to_replay;
    const Opts opts = Opts::from_args(InstallArgs{});
    auto installed = recovered.take_installed();
    core::state::ensure_prefix();
    const auto key = fetch_registry_key(client);

    const Json* locked_packages = lock.packages();
    Json packages = locked_packages ? *locked_packages : Json::object();
    transaction::Transaction txn("ci", std::cerr);
    InstallContext ctx{client, installed, packages, opts, key, hints, output::JSON_MODE, std::cerr, txn};
    std::size_t replayed = 0;
    std::vector<std::string> pruned;
    for (const auto& record : *resolved) {
        try {
            install_one(ctx, record);
            ++replayed;
        } catch (const ReleaseNotFound& e) {
            // Nothing was recorded or changed for it: the download comes first.
            const std::string label = read::text(&record, "name").value_or("?");
            hints.push_back(stale_lock_entry(label, e.what()));
            pruned.push_back(label);
        } catch (const Error&) {
            // What was replayed stays recorded, so .installed.json agrees
            // with the disk before the error ends the command.
            if (replayed > 0) try {
                    txn.save(installed);
                    for (auto& h : txn.finish()) output::note(h.render_human());
                } catch (const Error& save_error) {
                    output::note(fmt::format("warning: {}", save_error.what()));
                }
            throw;
        }
    }
    for (auto& hint : automode::converge(client, installed, txn)) hints.push_back(std::move(hint));
    core::state::LockState next;
    if (!pruned.empty()) {
        next = lock;
        for (const auto& name : pruned) {
            next.prune(name);
            core::json::swap_remove(packages, name);
        }
        next.set_packages(std::move(packages));
    }
    // A replay that finds everything in place changes nothing.
    if (saving_changes_nothing(txn.written(), installed, next))
        txn.keep();
    else
        txn.save(installed, next);
    for (auto& hint : txn.finish()) hints.push_back(std::move(hint));
    Json data = Json::object();
    data["replayed"] = replayed;
    data["pruned"] = Json::array();
    for (const auto& name : pruned) data["pruned"].push_back(name);
    data["from"] = "lockfile";
    output::emit(std::move(data), std::move(hints));
}

}  // namespace vorl_duvu::commands::pkg::install
