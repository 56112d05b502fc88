// pkg link and pkg unlink: an installed package name resolving to a local
// checkout through a symbolic link in place of its module folder, and back.

#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "commands/common.hpp"
#include "commands/pkg/automode/automode.hpp"
#include "commands/pkg/install/deliver.hpp"
#include "commands/pkg/pkg.hpp"
#include "commands/pkg/transaction/transaction.hpp"
#include "core/durable.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/intent.hpp"
#include "core/manifest.hpp"
#include "core/package_state.hpp"
#include "core/shell.hpp"
#include "core/state.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::dev {

namespace {

namespace stdfs = std::filesystem;
using hints::Hint;

// The installed name (the reference less its version), its owner and slug,
// and the module folder. The owner and slug are checked as single path
// components here, before any file is touched: "../.." would otherwise name
// a folder above the prefix, which link deletes.
struct Target {
    std::string name;
    std::optional<std::string> owner;
    std::string slug;
    stdfs::path module_dir;
};

Target target_of(std::string_view reference) {
    Target t;
    t.name = common::parse_slug_spec(reference).reference;
    const auto parts = common::split_ref(t.name);
    t.owner = parts.owner;
    t.slug = parts.owner ? parts.rest : t.name;
    t.module_dir = core::state::module_dir_for(t.owner, t.slug);
    // "/abs" is no owner/slug: it would link the bare name "abs".
    if (t.owner) core::state::require_safe_component("owner", *t.owner);
    return t;
}

void check(const std::error_code& ec, const std::string& line) {
    if (ec) throw_os_error(ec.value(), line);
}

// The module folder's path as it stands, set aside by one move under the
// record of intent; `places` is what will stand there instead.
// Returns where the module folder now lies (none when there was none).
std::vector<stdfs::path> set_aside_module_dir(transaction::Transaction& txn, core::state::IntentEntry change,
                                              const stdfs::path& module_dir) {
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(module_dir, ec)))
        change.set_aside.push_back({module_dir, transaction::Transaction::fresh_sibling(module_dir, "old")});
    txn.intend(change);
    std::vector<stdfs::path> moved;
    for (const auto& aside : change.set_aside) {
        txn.set_aside(aside);
        moved.push_back(aside.to);
    }
    transaction::crash_point("set-aside");
    return moved;
}

}  // namespace

void link(const client::DuvuClient& client, const Link& verb, transaction::Recovered recovered) {
    hints::Hints hints = std::move(recovered.hints);
    const Target t = target_of(verb.reference);
    std::error_code ec;
    const stdfs::path source = verb.path ? stdfs::path(*verb.path) : stdfs::current_path(ec);
    check(ec, "reading the current directory");
    const stdfs::path checkout = stdfs::canonical(source, ec);
    check(ec, fmt::format("resolving link source {}", source.string()));
    if (!stdfs::is_directory(checkout, ec))
        throw Error(fmt::format("link source {} is not a directory", checkout.string()));

    std::optional<std::string> declared_version;
    const auto manifest = core::manifest::read_manifest(checkout);
    if (manifest) {
        declared_version = core::json::get_string(*manifest, "version");
        const auto declared_slug = core::json::get_string(*manifest, "slug");
        if (declared_slug && *declared_slug != t.slug)
            hints.push_back(Hint::warn("LINK_SLUG_MISMATCH",
                                       fmt::format("the checkout declares slug '{}', but you are linking it as '{}'",
                                                   *declared_slug, t.slug)));
    }

    core::state::require_file_system_holds(t.module_dir, true);
    core::state::ensure_prefix();
    transaction::Transaction txn("link", std::cerr);
    // The module folder is deleted next: a checkout inside it (or the folder
    // itself) would go with it.
    const stdfs::path module_real = stdfs::canonical(t.module_dir.parent_path(), ec) / t.module_dir.filename();
    if (!ec && !stdfs::is_symlink(stdfs::symlink_status(t.module_dir)) && core::fs::lies_inside(checkout, module_real))
        throw Error(fmt::format("link source {} lies inside the module directory {}: linking would delete it",
                                checkout.string(), t.module_dir.string()));
    auto installed = recovered.take_installed();
    const std::string version = declared_version.value_or("linked");
    const auto module_folders = set_aside_module_dir(
        txn,
        {t.name,
         installed.record(t.name).version(),
         installed.holds_packages() ? std::optional<std::string>(version) : std::nullopt,
         {},
         {t.module_dir},
         {}},
        t.module_dir);
    // The version the link replaces goes with what it delivered: the
    // checkout delivers nothing, and a record naming deliveries no manifest
    // in place names could neither be undone nor removed later.
    if (const auto previous = installed.record(t.name); previous.exists())
        install::remove_deliveries(previous, installed, t.name, module_folders, hints, txn);
    core::durable::symlink(checkout, t.module_dir, txn.written());
    txn.made_link(t.module_dir, checkout);

    hints::Hints converged;
    if (!installed.holds_packages()) {
        txn.keep();
    } else {
        installed.set(t.name, core::state::linked_record({version, t.owner, t.slug, checkout.string()}));
        // Its autoMode lines and their ledger lines go with its other
        // deliveries, under the same record (a linked record has no
        // posture); they come back when the published version is installed.
        converged = automode::converge(client, installed, txn);
        txn.save(installed);
    }
    for (auto& hint : converged) hints.push_back(std::move(hint));
    for (auto& hint : txn.finish()) hints.push_back(std::move(hint));

    hints.push_back(Hint::info("LINKED", fmt::format("{} now resolves to your local checkout", t.name))
                        .with_cmd(fmt::format("zuvu-zuzi pkg unlink {}", core::shell::quote(t.name))));
    Json data = Json::object();
    data["linked"] = t.name;
    data["path"] = checkout.string();
    data["target"] = t.module_dir.string();
    output::emit(std::move(data), std::move(hints));
}

void unlink(const client::DuvuClient& client, const Unlink& verb, transaction::Recovered recovered) {
    hints::Hints hints = std::move(recovered.hints);
    const Target t = target_of(verb.reference);
    auto installed = recovered.take_installed();
    std::error_code ec;
    const bool removed_link = stdfs::is_symlink(stdfs::symlink_status(t.module_dir, ec));
    const bool removed_record = installed.record(t.name).linked();
    if (!removed_link && !removed_record) throw Error(fmt::format("{} is not linked", t.name));

    transaction::Transaction txn("unlink", std::cerr);
    core::state::IntentEntry change{t.name,
                                    installed.record(t.name).version(),
                                    removed_record ? std::nullopt : installed.record(t.name).version(),
                                    {},
                                    {},
                                    {}};
    if (removed_link) {
        change.set_aside.push_back({t.module_dir, transaction::Transaction::fresh_sibling(t.module_dir, "old")});
        txn.intend(change);
        txn.set_aside(change.set_aside.front());
    } else if (removed_record) {
        // Recorded with the first file or rewrite named under it.
        txn.intend_deliveries(change);
    }
    hints::Hints converged;
    if (removed_record) {
        // A linked record of an earlier version may still name deliveries:
        // they go with it, recorded as an uninstall's do.
        const auto record = installed.record(t.name);
        if (record.placed_files() || !record.delivered_skills().empty() || !record.registered_permissions().empty())
            install::remove_deliveries(record, installed, t.name,
                                       change.set_aside.empty() ? std::vector<stdfs::path>{t.module_dir}
                                                                : std::vector<stdfs::path>{change.set_aside.front().to},
                                       hints, txn);
        installed.erase(t.name);
        // Whatever lines the agent's settings still hold for it go too.
        converged = automode::converge(client, installed, txn);
        txn.save(installed);
    } else {
        txn.keep();
    }
    for (auto& hint : converged) hints.push_back(std::move(hint));
    for (auto& hint : txn.finish()) hints.push_back(std::move(hint));
    Json data = Json::object();
    data["unlinked"] = t.name;
    data["removed_link"] = removed_link;
    hints.push_back(Hint::info("UNLINKED", fmt::format("{} is no longer linked to a local checkout", t.name))
                        .with_action("reinstall the published version if you need it")
                        .with_cmd(fmt::format("zuvu-zuzi pkg install {}", core::shell::quote(t.name))));
    output::emit(std::move(data), std::move(hints));
}

}  // namespace vorl_duvu::commands::pkg::dev
