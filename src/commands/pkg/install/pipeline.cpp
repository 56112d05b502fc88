/*
 * Turns package references, or the packages already recorded when none are given, into installed
 * packages, saved state and one report. The roots gathered from the references are resolved by the
 * registry, its accepted answer goes through the downgrade filter, and what is left is installed
 * in order inside one transaction. Lock changes gather in working copies and are written together
 * with the installed state by the transaction's save. A baseline handed to the run marks a sweep,
 * in which a failed package can become a hint instead of ending the command. Hints from each stage
 * are held back and joined for the final output.
 */
#include "commands/pkg/install/pipeline.hpp"

#include <algorithm>
#include <iostream>
#include <variant>

#include <fmt/format.h>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/path_checks.hpp"
#include "commands/pkg/automode/automode.hpp"
#include "commands/pkg/install/diagnostics.hpp"
#include "commands/pkg/install/downgrade.hpp"
#include "commands/pkg/install/install_one.hpp"
#include "commands/pkg/install/registry_key.hpp"
#include "commands/pkg/install/resolve.hpp"
#include "commands/pkg/install/state_ops.hpp"
#include "commands/pkg/pkg.hpp"
#include "commands/pkg/transaction/transaction.hpp"
#include "core/durable.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/intent.hpp"
#include "core/manifest.hpp"
#include "core/package_state.hpp"
#include "core/page_type.hpp"
#include "core/semver.hpp"
#include "core/shell.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "hints/catalog.hpp"
#include "hints/error_map.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

namespace read = core::json::read;
using hints::Hint;
using hints::Hints;

// The lock file's working copies.
struct LockCopies {
    // These defaults stand for a section the lock file does not have, so recording and writing
    // work the same on a first install.
    Json packages = Json::object();
    Json resolved = Json::array();
    Json order = Json::array();
    // The stamp of the file as read, and its bytes.
    std::optional<Json> generated_at;
    std::optional<std::string> read;

    // Copies each section out of the lock, since the state object they are read from lives only as
    // long as this call.
    static LockCopies load() {
        LockCopies c;
        const auto lock = core::state::LockState::load();
        if (const Json* p = lock.packages()) c.packages = *p;
        if (const Json* r = lock.resolved()) c.resolved = *r;
        if (const Json* o = lock.order()) c.order = *o;
        if (const Json* g = lock.generated_at()) c.generated_at = *g;
        c.read = lock.bytes_read();
        return c;
    }
    // Keeps one entry per name: a known name has its first record replaced in place, a new one is
    // appended. With order [a/x, b/y], recording a/x again leaves the order alone, while c/z makes
    // it [a/x, b/y, c/z]. A reinstall therefore does not reshuffle the file.
    void record(const std::string& name, const Json& resolved_record) {
        bool replaced = false;
        for (auto& r : resolved)
            if (read::text(&r, "name") == name) {
                r = resolved_record;
                replaced = true;
                break;
            }
        if (!replaced) resolved.push_back(resolved_record);
        if (std::find(order.begin(), order.end(), Json(name)) == order.end()) order.push_back(name);
    }
    // The lock file to write; with `as_read`, stamped as the file was read,
    // to be compared with the bytes it held.
    core::state::LockState file(bool as_read = false) const {
        // When the file read had no stamp, the present time is used even with `as_read`.
        return core::state::LockState::of(resolved, order, packages,
                                          as_read && generated_at ? *generated_at : Json(core::state::now_iso8601()),
                                          as_read ? read : std::nullopt);
    }
};

// The "owner/slug" a page's public id stands for now; nothing when the page
// cannot be read.
std::optional<std::string> page_name_by_id(const client::DuvuClient& client, std::string_view id) {
    // `page` and what is read through it point into `body`, which has to stay alive until the name
    // is formatted.
    const auto body = page_answer(client, common::percent_encode(id));
    const Json* page = body ? read::member(*body, "page") : nullptr;
    const auto owner = read::text(page, "owner");
    const auto slug = read::text(page, "slug");
    if (!owner || !slug) return std::nullopt;
    return fmt::format("{}/{}", *owner, *slug);
}

// Warnings for dependencies whose name has come apart from the page they
// were published against. Never fails.
Hints verify_dep_pins(const client::DuvuClient& client, const Baseline& starting, const Json& installed_list) {
    // Works in two passes: first the pins of the packages whose version changed are gathered, then
    // each dependency name is asked of the registry once, however many packages depend on it.
    std::vector<std::pair<std::string, std::string>> pins;
    for (const auto& item : installed_list) {
        const auto name = read::text(&item, "name");
        const auto version = read::text(&item, "version");
        if (!name || !version) continue;
        // A package reinstalled at the version it had before is passed over: with 1.2.0 before and
        // 1.2.0 now, no manifest is read and no request is made for it. One missing from
        // `starting` counts as changed.
        if (const auto before = starting.find(*name); before != starting.end() && before->second == *version) continue;
        std::optional<Json> manifest;
        try {
            const auto dir = module_dir_of_name(*name);
            manifest = core::manifest::read_manifest(dir);
        } catch (const Error&) {
        }
        // The manifest on disk comes first; the registry's copy is fetched only when the local one
        // could not be read or lacks `deps_resolved`. If that request fails too, the package adds
        // no pins.
        if (!read::member(manifest ? &*manifest : nullptr, "deps_resolved")) {
            try {
                auto r = client.send_raw("GET",
                                         fmt::format("/api/packages/{}/{}/manifest", common::pkg_path_segment(*name),
                                                     common::percent_encode(*version)));
                if (is_success(r.status)) manifest = std::move(r.body);
            } catch (const Error&) {
            }
        }
        const Json* deps = read::member(manifest ? &*manifest : nullptr, "deps_resolved");
        if (!deps || !deps->is_object()) continue;
        for (const auto& [dep, pin] : deps->items()) {
            if (!pin.is_string()) continue;
            // The first pin met for a name is the one kept, so the order of the installed list
            // decides which is compared when two packages pin the same dependency.
            bool seen = false;
            for (const auto& p : pins) seen = seen || p.first == dep;
            if (!seen) pins.emplace_back(dep, pin.get<std::string>());
        }
    }
    Hints hints;
    for (const auto& [dep, pin] : pins) {
        client::Response by_name;
        try {
            by_name = client.send_raw("GET", fmt::format("/api/pages/{}", common::pkg_path_segment(dep)));
        } catch (const Error&) {
            // A request that threw tells nothing about the name, so no warning is drawn from it.
            // An answer with a failing status is different: it leaves `current` empty and leads to
            // the lookup by id below.
            continue;
        }
        const auto current = is_success(by_name.status) ? read::text(read::member(by_name.body, "page"), "public_id")
                                                        : std::nullopt;
        const std::string cmd = fmt::format("zuvu-zuzi pkg install {}", core::shell::quote(pin));
        if (current) {
            // A name that still stands for the pinned page is the normal case and gives no hint.
            // Whether or not it does, the lookup by id is skipped, as the name did resolve.
            if (*current != pin)
                hints.push_back(
                    Hint::warn("DEPS_PIN_DIVERGED",
                               fmt::format("{0} no longer denotes the page its dependent was published against "
                                           "(pinned {1}): the slug was re-registered by a different page, so the "
                                           "installed {0} may not be what the publisher tested",
                                           dep, pin))
                        .with_action("prefer the pinned page: install it by its rename-proof id, and review what "
                                     "occupies the name now before trusting it")
                        .with_cmd(cmd));
            continue;
        }
        // Reached only when the name gave no page id. If the pin leads nowhere either, nothing is
        // reported, since there is no new name to offer.
        if (const auto moved = page_name_by_id(client, pin))
            hints.push_back(Hint::warn("DEPS_PIN_MOVED",
                                       fmt::format("{} no longer resolves by name, but its publish-time pin does: the "
                                                   "page now lives at {}",
                                                   dep, *moved))
                                .with_action("the pin is the recovery for a renamed dep; install by id (rename-proof), "
                                             "and the dependent should re-publish with the current name")
                                .with_cmd(cmd));
    }
    return hints;
}

// Takes `from` by value so its hints can be moved out; a caller passing a named list should
// std::move it to avoid a copy.
void append(Hints& to, Hints from) {
    for (auto& h : from) to.push_back(std::move(h));
}

}  // namespace

Hints changelog_hints(std::string_view base_url, const Json& installed_list, const Baseline& baseline) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    Hints hints;
    for (const auto& item : installed_list) {
        const std::string name = read::text(&item, "name").value_or("");
        const std::string to = read::text(&item, "version").value_or("");
        const auto from = baseline.find(name);
        // Without an earlier version there is nothing to compare from. Only equality is tested, so
        // a move to a lower version gets a hint as well.
        if (from == baseline.end() || from->second.empty() || from->second == to) continue;
        const std::string compare = fmt::format("{}/{}/compare?from={}&to={}", base_url, name, from->second, to);
        Json data = Json::object();
        data["from"] = from->second;
        data["to"] = to;
        data["compare_url"] = compare;
        hints.push_back(
            Hint::info("CHANGELOG_AVAILABLE", fmt::format("{}: {} -> {}", name, from->second, to))
                .with_action(fmt::format("what changed since {} (deprecations flagged); view the diff at {}",
                                         from->second, compare))
                .with_cmd(fmt::format("zuvu-zuzi pkg changelog {} --since {}", core::shell::quote(name),
                                      core::shell::quote(from->second)))
                .with_data(std::move(data)));
    }
    return hints;
}

// `org` and `includeDev` are left out of the request when not asked for, rather than sent as null
// or false; the platform is always sent, as linux by default.
Json resolve_body(const Json& roots, const Opts& opts) {
    Json body = Json::object();
    body["packages"] = roots;
    body["platform"] = opts.platform.value_or("linux");
    if (opts.org) body["org"] = *opts.org;
    if (opts.dev) body["includeDev"] = true;
    return body;
}

// Builds the name-to-spec roots and the set of names asked for at an exact version. If pg_7 with
// spec 1.4.0 is looked up as o/p, the result is roots {o/p: 1.4.0} and pins {o/p}. A name given
// twice keeps the last spec.
Roots roots_from_refs(const std::vector<std::string>& refs,
                      const std::function<std::optional<std::string>(std::string_view)>& lookup_page) {
    Roots out;
    for (const auto& ref : refs) {
        auto [name, spec] = common::parse_slug_spec(ref);
        // A slash marks an owner/slug name, so an owner beginning with pg_ is not taken for an id.
        // The rename comes before the pin and the root are stored, so both use the page's name;
        // when the lookup finds nothing, the id itself stays as the root.
        if (name.size() >= 3 && name.starts_with("pg_") && name.find('/') == std::string::npos)
            if (auto found = lookup_page(name)) name = std::move(*found);
        if (core::semver::parse(spec)) out.pins.insert(name);
        out.roots[name] = spec;
    }
    return out;
}

namespace {

// The registry's accepted answer; a sweep that ended is told here (none),
// and a refusal ends the verb.
std::optional<Json> accepted_body(Resolution& resolution, Hints& recovered) {
    // `recovered` is moved from only on this path. After an accepted answer the caller still holds
    // those hints and puts them first in its own report.
    if (auto* ended = std::get_if<SweepEnded>(&resolution)) {
        append(recovered, std::move(ended->hints));
        output::emit(std::move(ended->data), std::move(recovered));
        return std::nullopt;
    }
    if (auto* refused = std::get_if<Refused>(&resolution)) {
        // Neither `emit_error` here nor `fail` below may return: the code after the first
        // dereferences `hints`, and the code after the second expects the accepted alternative of
        // the variant.
        if (!refused->hints) output::emit_error(refused->status, refused->body);
        Json data = Json::object();
        data["http_status"] = refused->status;
        data["response"] = std::move(refused->body);
        output::fail(std::move(data), std::move(*refused->hints));
    }
    Json body = std::move(std::get<Accepted>(resolution).body);
    // A record filed under another package's name is refused before anything
    // is written: its signature does not cover the name.
    if (const Json* resolved = read::array(&body, "resolved"))
        for (const auto& record : *resolved) require_consistent_name(record);
    return body;
}

// One failed package of the plan: skipped when it may be, else the sweep
// ends with what did install saved (rethrows).
void on_failed_package(const Error& e, const Json& record, InstallContext& ctx, const LockCopies& lock, bool sweep,
                       const Json& installed_list, Hints& script_hints) {
    // Must be called from inside a catch block, because the bare `throw` statements rethrow the
    // exception being handled there. Returning normally means the package is skipped and the plan
    // goes on. The broken transaction is tested first, so that neither an optional package nor a
    // sweep carries on installing over it.
    const std::string label = read::text(&record, "name").value_or("?");
    // A change that could not be undone ends the sweep: the record alone
    // describes the disk now, and the next verb recovers it.
    if (ctx.txn.broken()) {
        // The rethrow bypasses the final report, so what the transaction has to say is printed
        // now.
        for (auto& h : ctx.txn.finish()) output::note(h.render_human());
        throw;
    }
    // `record` is const, and indexing a const Json needs the key to exist, hence the member test
    // first. Only a JSON true counts as optional.
    if (read::member(record, "optional") && record["optional"] == true) {
        std::cerr << fmt::format("skip optional {}: {}\n", label, e.message()) << std::flush;
        return;
    }
    if (sweep) {
        script_hints.push_back(script_failed_hint(label, e.message()));
        return;
    }
    // What did install stays recorded, so the state files agree with the
    // disk before the error ends the command (unless a flush failed on the
    // way: the save then fails, and the whole run is undone).
    if (!installed_list.empty()) try {
            // The failed package is in neither the list nor the lock copies, as both are filled
            // only after a successful install. With an empty list there is nothing to save and the
            // error goes straight up.
            ctx.txn.save(ctx.installed, lock.file());
            for (auto& h : ctx.txn.finish()) output::note(h.render_human());
        } catch (const Error& save_error) {
            // A failing save is only noted, so that it does not replace the install error that led
            // here.
            output::note(fmt::format("warning: {}", save_error.what()));
        }
    // The inner handler has been left by now, so this rethrows the caller's install error and not
    // a save error.
    throw;
}

// Installs each package of the plan in order; the list of what installed.
Json install_plan(InstallContext& ctx, const Json& plan, LockCopies& lock, bool sweep, Hints& script_hints) {
    // A package enters the lock copies and the returned list only once `install_one` has returned,
    // under the name it returned. A skipped one leaves no trace in either.
    Json installed_list = Json::array();
    for (const auto& record : plan) {
        std::string name;
        try {
            name = install_one(ctx, record);
        } catch (const Error& e) {
            on_failed_package(e, record, ctx, lock, sweep, installed_list, script_hints);
            continue;
        }
        lock.record(name, record);
        Json item = Json::object();
        item["name"] = name;
        // A field missing from the record is listed as null, so items keep the same three keys.
        item["version"] = record.contains("version") ? record["version"] : Json();
        item["type"] = record.contains("type") ? record["type"] : Json();
        installed_list.push_back(std::move(item));
    }
    return installed_list;
}

void emit_installed(Json installed_list, Hints final_hints) {
    // Counted before the list is moved into the JSON data, after which its size could not be
    // relied on.
    const std::size_t count = installed_list.size();
    if (output::JSON_MODE) {
        Json data = Json::object();
        data["installed"] = std::move(installed_list);
        data["count"] = count;
        output::emit(std::move(data), std::move(final_hints));
        return;
    }
    output::print_text(fmt::format("{} package(s) installed. (run: zuvu-zuzi pkg list)\n", count));
    for (const auto& h : final_hints) output::note(h.render_human());
}

}  // namespace

// Nothing is installed until the registry's answer is accepted and the key fetched. From there the
// order matters: install the plan, converge, then save or keep, and `finish` last. `baseline` has
// two uses: its presence makes the run a sweep, and its versions feed the changelog hints.
void run_install(const client::DuvuClient& client, Hints recovered, core::state::InstalledState starting, Json roots,
                 const Opts& opts, const std::set<std::string>& pins, const std::optional<Baseline>& baseline) {
    core::state::ensure_prefix();
    SweepHints dropped;
    Resolution resolution = resolve(client, roots, opts, starting.json(), baseline.has_value(), dropped);
    const auto accepted = accepted_body(resolution, recovered);
    if (!accepted) return;
    const Json& body = *accepted;
    const Json* resolved = read::array(&body, "resolved");

    const auto key = fetch_registry_key(client);
    // The install lock is held: the state read before resolving is still the
    // state on disk. Changed in place; of what it was, only the versions are
    // asked after.
    Baseline versions_before;
    // Taken before `starting` is moved from below. Records without a version are left out, so the
    // pin check later treats such packages as changed.
    for (const auto& [name, record] : starting.entries())
        if (auto version = record.version()) versions_before.emplace(name, std::move(*version));
    core::state::InstalledState installed = std::move(starting);
    const Json* stale = read::array(&body, "stale_ranges");
    Hints downgrade_hints;
    // An answer without a `resolved` array gives an empty plan; the run still goes through
    // converging and the save check instead of stopping here.
    const Json plan = filter_downgrades(resolved ? *resolved : Json::array(), installed.json(), pins,
                                        stale ? *stale : Json::array(), downgrade_hints);
    LockCopies lock = LockCopies::load();
    Hints install_hints;
    Hints script_hints;
    transaction::Transaction txn("install", std::cerr);
    InstallContext ctx{client, installed, lock.packages, opts, key, install_hints, output::JSON_MODE, std::cerr, txn};
    Json installed_list = install_plan(ctx, plan, lock, baseline.has_value(), script_hints);
    // Runs before the save decision and on the same transaction, so that its changes are settled
    // together with those of the install.
    Hints converge_hints = automode::converge(client, installed, txn);
    // A run with nothing to change leaves the disk as it found it: no
    // record, no flush, no rewritten state file.
    // (The lock compared as stamped when it was read: a new stamp would only
    // say when it was rewritten.)
    if (saving_changes_nothing(txn.written(), installed, lock.file(true)))
        txn.keep();
    else
        txn.save(installed, lock.file());
    // Called after either branch, so the transaction is ended whether or not anything was saved.
    append(converge_hints, txn.finish());

    // The order of the appends is the order of the report: recovery first, dependency pins last.
    Hints final_hints = std::move(recovered);
    append(final_hints, std::move(downgrade_hints));
    if (auto h = page_layer_skipped_hint(body)) final_hints.push_back(std::move(*h));
    append(final_hints, std::move(dropped.removal));
    append(final_hints, std::move(dropped.skip));
    append(final_hints, std::move(script_hints));
    append(final_hints, std::move(install_hints));
    append(final_hints, hints::catalog::from_hints_array(body));
    append(final_hints, std::move(converge_hints));
    if (auto h = path_checks::path_shadow_hint()) final_hints.push_back(std::move(*h));
    // `installed_list` is still read here and by the pin check, so it may be moved only in the
    // final call.
    if (baseline) append(final_hints, changelog_hints(client.base_url(), installed_list, *baseline));
    // Compares with the versions held at the start of this run, not with `baseline`, so the check
    // also works for a plain install.
    append(final_hints, verify_dep_pins(client, versions_before, installed_list));
    emit_installed(std::move(installed_list), std::move(final_hints));
}

void install(const client::DuvuClient& client, const InstallArgs& args, transaction::Recovered recovered) {
    install_recovered(client, args, std::move(recovered));
}

// Without references, the roots become the recorded packages at their recorded versions: o/p
// recorded at 1.4.0 is asked for as 1.4.0, and one without a version as latest. These names are
// not added to `pins`, which holds only exact versions given as references.
void install_recovered(const client::DuvuClient& client, const InstallArgs& args, transaction::Recovered recovery) {
    const Opts opts = Opts::from_args(args);
    Roots roots = roots_from_refs(args.refs, [&](std::string_view id) { return page_name_by_id(client, id); });
    auto installed = recovery.take_installed();
    Hints recovered = std::move(recovery.hints);
    if (args.refs.empty()) {
        // Ends early only when the state does hold a package table and that table is empty; the
        // recovery hints are still reported.
        if (installed.holds_packages() && installed.empty()) {
            Json data = Json::object();
            data["installed"] = Json::array();
            data["note"] = "nothing to install";
            output::emit(std::move(data), std::move(recovered));
            return;
        }
        for (const auto& [name, record] : installed.entries()) roots.roots[name] = record.version().value_or("latest");
    }
    run_install(client, std::move(recovered), std::move(installed), std::move(roots.roots), opts, roots.pins);
}

}  // namespace vorl_duvu::commands::pkg::install
