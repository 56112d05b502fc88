/*
 * Posts the current roots to the registry and turns each refusal either into a smaller set of
 * roots to ask for again or into the result that ends the run. A refusal is first parsed into a
 * Refusal; a sweep then tries the removals in a fixed order: missing, forbidden, conflicts, cycle,
 * unsatisfiable dependency. A retry happens only after at least one root was removed, so the loop
 * cannot repeat the same request forever. Hints about dropped roots gather in the caller's
 * SweepHints across attempts and are attached to several of the final results. Page lookups only
 * refine the wording of hints.
 */
#include "commands/pkg/install/resolve.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/pkg/install/diagnostics.hpp"
#include "commands/pkg/install/pipeline.hpp"
#include "core/error.hpp"
#include "core/page_type.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "hints/error_map.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

namespace read = core::json::read;
using hints::Hint;
using hints::Hints;
using Strings = std::vector<std::string>;

// A dependency whose requested version specs cannot be met together, as the registry reported it.
struct Conflict {
    std::string slug;
    Strings specs;
};

// The parts of a refused resolution the attempts read; each missing or
// mistyped key counts as empty.
struct Refusal {
    std::uint16_t status = 0;
    // Refers to the answer's body without owning it, so the answer must outlive the Refusal.
    const Json& body;
    Strings missing;
    Strings forbidden;
    std::vector<Conflict> conflicts;
    Strings cycle;

    Refusal(std::uint16_t s, const Json& b) : status(s), body(b) {
        missing = read::strings(&body, "missing");
        // An item without a slug is left out, since there would be no root to look for.
        if (const Json* list = read::array(&body, "forbidden"))
            for (const auto& item : *list)
                if (auto slug = read::text(&item, "slug")) forbidden.push_back(std::move(*slug));
        // Unlike a forbidden item, a conflict without a slug is kept under the name "?", so the
        // refusal still counts as a conflict.
        if (const Json* list = read::array(&body, "conflicts"))
            for (const auto& item : *list)
                conflicts.push_back({read::text(&item, "slug").value_or("?"), read::strings(&item, "allSpecs")});
        // The cycle may stand at the top level or inside "data"; the second place is read only
        // when the first has no such key.
        const Json* cycle_list = read::member(body, "cycle");
        if (!cycle_list) cycle_list = read::member(read::member(body, "data"), "cycle");
        cycle = read::strings_of(cycle_list);
    }
};

// The result tells whether a root went. Callers rely on it to decide if another request would
// differ from the refused one.
bool remove_root(Json& roots, const std::string& name) { return core::json::swap_remove(roots, name); }

Json string_array(const Strings& names) {
    Json out = Json::array();
    for (const auto& n : names) out.push_back(n);
    return out;
}

// Needs a non-empty cycle, because the first name is repeated at the end to close the loop: {"a",
// "b"} gives "a -> b -> a". Callers check for an empty cycle first.
std::string cycle_chain(const Strings& cycle) {
    return fmt::format("{} -> {}", core::text::join(cycle, " -> "), cycle.front());
}

void append(Hints& to, const Hints& from) { to.insert(to.end(), from.begin(), from.end()); }

// Adds one hint for each local declarer of the dependency with the range it asks for, so the user
// sees which package to edit. The code tells a cycle's declarers from a conflict's.
void add_declarers(Hints& hints, const char* code, const Json& installed, const std::string& dependency) {
    for (const auto& [declarer, range] : conflict_declarers(installed, dependency))
        hints.push_back(Hint::info(code, fmt::format("{} declares {}@{}", declarer, dependency, range)));
}

// Makes a page request of its own, so it is used only once the run is already failing. Gives
// nothing when the page is not a page-layer one or could not be read.
std::optional<Hint> not_a_package_hint(const client::DuvuClient& client, const std::string& name) {
    const auto category = page_layer_category(client, name);
    if (!category) return std::nullopt;
    const std::string message =
        *category == "project"
            ? fmt::format(
                  "{} is a PROJECT (a factory scaffold layout), not an installable package: clone its files "
                  "and open the layout JSON in the 3D editor",
                  name)
            : fmt::format(
                  "{} is a hardware page shipping page-layer content (CAD, docs, symbols), with no installable "
                  "build for this platform; its files come via the repo, not install",
                  name);
    return Hint::info("NOT_AN_INSTALLABLE_PACKAGE", message)
        .with_cmd(fmt::format("zuvu-zuzi repo download {} --extract", core::shell::quote(name)));
}

Refused refused(const Refusal& r, Hints hints) { return {r.status, r.body, std::move(hints)}; }

// Ends the run on a cycle, for a deliberate install and for a sweep that cannot break it. The
// removal and skip hints gathered so far come last, so roots dropped by earlier attempts are still
// reported.
Refused cycle_failure(const Refusal& r, const Json& starting, const SweepHints& dropped) {
    Hints hints = hints::error_map::from_response(r.status, r.body);
    for (const auto& member : r.cycle) add_declarers(hints, "CYCLE_DECLARER", starting, member);
    hints.push_back(Hint::info("DEPENDENCY_CYCLE", "cycle: " + cycle_chain(r.cycle))
                        .with_action("a cycle is a real error for a deliberate install: break the edge and republish"));
    append(hints, dropped.removal);
    append(hints, dropped.skip);
    return refused(r, std::move(hints));
}

Refused conflict_failure(const Refusal& r, const Json& starting) {
    Hints hints = hints::error_map::from_response(r.status, r.body);
    for (const auto& conflict : r.conflicts) add_declarers(hints, "CONFLICT_DECLARER", starting, conflict.slug);
    return refused(r, std::move(hints));
}

// The refusal's missing names end the run with the plain error envelope.
Refused plain_failure(const Refusal& r) { return {r.status, r.body, std::nullopt}; }

// The fallback when no more specific failure applies. If the body names an unsatisfiable
// reference, its page is looked up to explain a name that was never installable.
Refused general_failure(const client::DuvuClient& client, const Refusal& r, const SweepHints& dropped) {
    Hints hints = hints::error_map::from_response(r.status, r.body);
    if (const auto name = unsatisfiable_ref(r.body))
        if (auto hint = not_a_package_hint(client, *name)) hints.push_back(std::move(*hint));
    append(hints, dropped.removal);
    append(hints, dropped.skip);
    return refused(r, std::move(hints));
}

// The success result of a sweep that has no root left.
SweepEnded early_result(std::optional<Strings> skipped, const SweepHints& dropped, bool with_skips) {
    Json data = Json::object();
    data["updated"] = Json::array();
    // The key is absent, not empty, when the caller passes no list. A list given here holds the
    // names of the last refusal only; earlier drops show up in the hints.
    if (skipped) data["skipped"] = string_array(*skipped);
    Hints hints = dropped.removal;
    if (with_skips) append(hints, dropped.skip);
    return {std::move(data), std::move(hints)};
}

// The slug is the registry's name for the page and removed is the root it was requested under.
// They differ after a transfer: with slug "new/tool" and removed "old/tool" the message gives
// both, and the uninstall command uses "old/tool", the name installed here.
Hint access_skipped(const std::string& slug, const std::string& removed) {
    const std::string message =
        removed == slug ? fmt::format(
                              "no read access to {} (private to its org): left it at its installed version and "
                              "continued the sweep",
                              slug)
                        : fmt::format(
                              "no read access to {} (private to its org): installed here as {} -- the page was "
                              "transferred. Left it at its installed version and continued the sweep",
                              slug, removed);
    return Hint::warn("ACCESS_SKIPPED", message)
        .with_action(
            "if this container should track it, get this identity added to the owning org; if not, "
            "uninstall it so the sweep stops asking")
        .with_cmd(fmt::format("zuvu-zuzi pkg uninstall {}", core::shell::quote(removed)));
}

// An empty declarer list is allowed: the message then says that no local declarer was found, and
// the hint still names the contested dependency and its specs.
Hint conflict_skipped(const Conflict& conflict, const std::vector<std::pair<std::string, std::string>>& declarers) {
    Strings named;
    for (const auto& [declarer, range] : declarers) named.push_back(fmt::format("{} (declares {})", declarer, range));
    return Hint::warn("CONFLICT_SKIPPED",
                      fmt::format("dependency conflict on {} (specs: {}): left the declaring package(s) at their "
                                  "installed versions and continued the sweep -- {}",
                                  conflict.slug, core::text::join(conflict.specs, ", "),
                                  named.empty() ? "(no local declarer found)" : core::text::join(named, ", ")))
        .with_action(
            "a declarer's range excludes the dep's current release; widen/bump that range in the "
            "declaring package and republish, then re-run pkg update");
}

Hint cycle_skipped(const Strings& cycle) {
    return Hint::warn("CYCLE_SKIPPED", fmt::format("dependency cycle {}: left the involved package(s) at their "
                                                   "installed versions and continued the sweep",
                                                   cycle_chain(cycle)))
        .with_action(
            "break the cycle: a package must never depend on something that (transitively) depends on it "
            "back. Remove the offending edge, or move the shared piece into a third package both depend "
            "on, then republish and re-run pkg update");
}

// With a category the dependency is a page that has no build, so republishing it would not help
// and the advice is to move the declarer. Without one, the registry's own error text is shown.
Hint unsatisfiable_skipped(const Refusal& r, const std::string& name, const std::optional<std::string>& category,
                           const std::string& joined) {
    if (category)
        return Hint::warn("NOT_INSTALLABLE_SKIPPED",
                          fmt::format("{} is a page-layer {} page with no installable build for this platform; left "
                                      "its declarer(s) at their installed versions and continued the sweep: {}",
                                      name, *category, joined))
            .with_action(
                "the board -> library -> component dependency graph is data for BOM tooling, and those "
                "pages' files come via the repo, not install. If the declarer's software should keep "
                "updating, move it to a page without hardware dependencies");
    return Hint::warn("UNRESOLVABLE_SKIPPED",
                      fmt::format("{}: left the declaring package(s) at their installed versions and continued the "
                                  "sweep: {}",
                                  read::text(&r.body, "error").value_or("unresolvable dependency"), joined))
        .with_action("fix or republish the unresolvable dependency, then re-run pkg update");
}

// The attempt counters of one sweep; never reset within the run.
struct Attempts {
    // Each kind of refusal has its own count, so a run of conflicts does not use up the attempts
    // left for cycles.
    int conflicts = 0;
    int cycles = 0;
    int unsatisfiable = 0;
};

// The sweep's handling of one refusal: nothing when it dropped roots and the
// next attempt follows, else how the run ends.
std::optional<Resolution> sweep_refusal(const client::DuvuClient& client, const Refusal& r, Json& roots,
                                        const Json& starting, SweepHints& dropped, Attempts& attempts) {
    // The kinds are tried in turn, and a kind that removed no root falls through to the next,
    // since one refusal may carry several. Asking again without a removal would send the same
    // roots.
    if (!r.missing.empty()) {
        bool removed = false;
        for (const auto& name : r.missing) {
            // The removal stands before the "or", so it runs for each name even after an earlier
            // one has succeeded.
            removed = remove_root(roots, name) || removed;
            dropped.removal.push_back(stale_install_hint(name));
        }
        // Checked before removed: with no root left there is nothing to ask for, and the sweep
        // ends as a success.
        if (roots.empty()) return early_result(r.missing, dropped, false);
        if (removed) return std::nullopt;
    }
    if (!r.forbidden.empty()) {
        bool removed = false;
        for (const auto& slug : r.forbidden)
            for (const auto& name : forbidden_request_keys(roots, slug))
                if (remove_root(roots, name)) {
                    removed = true;
                    dropped.removal.push_back(access_skipped(slug, name));
                }
        if (roots.empty()) return early_result(r.forbidden, dropped, false);
        if (removed) return std::nullopt;
    }
    // Past the limit the conflicts are no longer handled by removal; unless a cycle is present
    // too, the refusal then ends the run below.
    if (!r.conflicts.empty() && attempts.conflicts < kConflictAttempts) {
        ++attempts.conflicts;
        bool removed = false;
        for (const auto& conflict : r.conflicts) {
            const auto declarers = conflict_declarers(starting, conflict.slug);
            // Declarers come from the starting state, which is not changed as roots are dropped.
            // One that is no longer a root simply removes nothing.
            for (const auto& declarer : declarers) removed = remove_root(roots, declarer.first) || removed;
            dropped.skip.push_back(conflict_skipped(conflict, declarers));
        }
        if (roots.empty()) return early_result(std::nullopt, dropped, true);
        if (removed) return std::nullopt;
    }
    if (!r.cycle.empty()) {
        if (attempts.cycles >= kCycleAttempts) return cycle_failure(r, starting, dropped);
        ++attempts.cycles;
        bool removed = false;
        // Members of the cycle that are roots go first. Only if none is a root are the declarers
        // of the members removed: for a cycle b -> c -> b reached from root a, a is dropped
        // because it declares b.
        for (const auto& member : r.cycle) removed = remove_root(roots, member) || removed;
        if (!removed)
            for (const auto& member : r.cycle)
                for (const auto& declarer : conflict_declarers(starting, member))
                    removed = remove_root(roots, declarer.first) || removed;
        if (!removed) return cycle_failure(r, starting, dropped);
        // Added only once a root was removed; otherwise the cycle has already ended the run as a
        // failure.
        dropped.skip.push_back(cycle_skipped(r.cycle));
        if (roots.empty()) return early_result(std::nullopt, dropped, true);
        return std::nullopt;
    }
    // From here nothing could be removed for the kinds above, so missing names or conflicts that
    // remain end the run.
    if (!r.missing.empty()) return plain_failure(r);
    if (!r.conflicts.empty()) return conflict_failure(r, starting);
    if (attempts.unsatisfiable >= kUnsatisfiableAttempts) return general_failure(client, r, dropped);
    const auto name = unsatisfiable_ref(r.body);
    if (!name) return general_failure(client, r, dropped);
    // Counted before knowing whether a root can be removed; if none can, the run ends just below
    // anyway.
    ++attempts.unsatisfiable;
    Strings collected;
    for (const auto& key : forbidden_request_keys(roots, *name))
        if (remove_root(roots, key)) collected.push_back(key);
    // Roots that reach the dependency through other packages have to go as well, or the next
    // attempt would pull it in again. A name found by both lookups is collected once, as its
    // second removal reports nothing removed.
    for (const auto& declarer : transitive_declarers(starting, *name))
        if (remove_root(roots, declarer)) collected.push_back(declarer);
    if (collected.empty()) return general_failure(client, r, dropped);
    // Sorted so that the hint and the skipped list do not depend on the order of removal.
    std::sort(collected.begin(), collected.end());
    const auto category = page_layer_category(client, *name);
    dropped.skip.push_back(unsatisfiable_skipped(r, *name, category, core::text::join(collected, ", ")));
    if (roots.empty()) return early_result(collected, dropped, true);
    return std::nullopt;
}

}  // namespace

std::optional<Json> page_answer(const client::DuvuClient& client, std::string_view segment) {
    try {
        auto r = client.send_raw("GET", fmt::format("/api/pages/{}", segment));
        if (!is_success(r.status)) return std::nullopt;
        return std::move(r.body);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// A failed lookup and an ordinary package both give nothing, so callers must not read an empty
// result as proof that the page exists.
std::optional<std::string> page_layer_category(const client::DuvuClient& client, std::string_view name) {
    const auto body = page_answer(client, common::pkg_path_segment(name));
    if (!body) return std::nullopt;
    // The page may be wrapped in a "page" member or be the body itself.
    const Json* page = read::member(*body, "page");
    if (!page) page = &*body;
    const auto kind = read::text(page, "kind");
    // The kind is judged before the type, so a board page of type component is reported as
    // "project".
    if (kind && (*kind == "project" || *kind == "board")) return "project";
    if (core::canonical_type(read::text(page, "type").value_or("")) == "component") return "hardware";
    return std::nullopt;
}

// Works on the caller's roots in place: after a sweep they hold only what the accepted resolution
// was asked for. Transport errors from the resolve request are not caught here.
Resolution resolve(const client::DuvuClient& client, Json& roots, const Opts& opts, const Json& starting, bool sweep,
                   SweepHints& dropped) {
    // Lives outside the loop so that the limits hold for the whole run and not for one request.
    Attempts attempts;
    for (;;) {
        auto answer = client.send_raw("POST", "/api/packages/resolve", resolve_body(roots, opts));
        if (is_success(answer.status)) return Accepted{std::move(answer.body)};
        const Refusal refusal(answer.status, answer.body);
        if (sweep) {
            // A value ends the run, be it a failure or an early success; nothing means that roots
            // were dropped and the smaller set is sent next.
            if (auto ended = sweep_refusal(client, refusal, roots, starting, dropped, attempts))
                return std::move(*ended);
            continue;
        }
        // A deliberate install drops nothing and fails on the first refusal. A cycle is reported
        // ahead of missing names and conflicts, the reverse of the order a sweep works in.
        if (!refusal.cycle.empty()) return cycle_failure(refusal, starting, dropped);
        if (!refusal.missing.empty()) return plain_failure(refusal);
        if (!refusal.conflicts.empty()) return conflict_failure(refusal, starting);
        return general_failure(client, refusal, dropped);
    }
}

}  // namespace vorl_duvu::commands::pkg::install
