// zuvu-zuzi pkg update and pkg bootstrap against the fake registry: the
// sweep's resolve attempts, scripted refusal by refusal with the roots each
// attempt asks for, its early results and its limits; the packages a sweep
// installs, skips and reports as changed.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <sstream>

#include "support/installing.hpp"

namespace vorl_duvu::test {
namespace {

using Strings = std::vector<std::string>;

// The request body of a sweep over these roots, in this order.
std::string body_for(const std::string& names) {
    // The roots are the words of `names`, split at spaces and added in reading order. "acme/b
    // acme/a" therefore gives packages {"acme/b":"latest","acme/a":"latest"}, and the comparison
    // of the compact text also checks the order in which the sweep lists its roots.
    Json packages = Json::object();
    std::istringstream in(names);
    for (std::string name; in >> name;) packages[name] = "latest";
    return core::json::to_compact(Json{{"packages", packages}, {"platform", "linux"}});
}

// Installed records at 1.0.0 declaring the given dependencies.
Json installed_state(const std::vector<std::pair<std::string, Json>>& records) {
    // Keyed by package name, so a name given twice would keep the later record. `deps` maps a
    // dependency's name to its range, which is what a row relies on when a refusal names a
    // dependency and the sweep must find who declares it.
    Json state = Json::object();
    for (const auto& [name, deps] : records) {
        Json record = Json::object();
        record["version"] = "1.0.0";
        record["dependencies"] = deps;
        record["agent_permissions"] = nullptr;
        state[name] = std::move(record);
    }
    return state;
}

// acme/p1 ... acme/pN, each declaring acme/{dep}K at ^K, then acme/p{N+1}
// declaring nothing.
Json numbered_declarers(int n, const std::string& dep) {
    std::vector<std::pair<std::string, Json>> records;
    // The loop includes n: with n = 5 and dep "lib", acme/p1 declares acme/lib1 at ^1 and acme/p5
    // declares acme/lib5 at ^5.
    for (int k = 1; k <= n; ++k)
        records.emplace_back(fmt::format("acme/p{}", k),
                             Json{{fmt::format("acme/{}{}", dep, k), fmt::format("^{}", k)}});
    // The extra package is named by none of the scripted refusals, so a root is still left after
    // each removal. The sweep then runs into its limit of refusals instead of ending early because
    // nothing remains to update.
    records.emplace_back(fmt::format("acme/p{}", n + 1), Json::object());
    return installed_state(records);
}

// The codes the rows compare. A code missing from this set is dropped by sweep_codes without a
// failure, so a new sweep hint has to be added here before a row can expect it or notice it.
const std::set<std::string> kSweepCodes = {"STALE_INSTALL",        "ACCESS_SKIPPED",
                                           "CONFLICT_SKIPPED",     "CYCLE_SKIPPED",
                                           "CONFLICT_DECLARER",    "NOT_INSTALLABLE_SKIPPED",
                                           "UNRESOLVABLE_SKIPPED", "CYCLE_DECLARER",
                                           "DEPENDENCY_CYCLE",     "NOT_AN_INSTALLABLE_PACKAGE"};

// Filters the envelope's hints down to the sweep's own, keeping order and repeats: the row that
// drops eight unresolvable roots expects the same code eight times. Other hints in the envelope do
// not disturb the comparison.
Strings sweep_codes(const Json& envelope) {
    Strings out;
    for (const auto& code : hint_codes(envelope))
        if (kSweepCodes.contains(code)) out.push_back(code);
    return out;
}

Reply refusal(int status, const Json& body) { return Reply::json(status, body); }
// An empty resolved list ends the sweep successfully with nothing to install, which is why rows
// ending in this answer expect "installed" as an empty array and "count" 0.
Reply accepted() { return Reply::json(200, {{"resolved", Json::array()}}); }

// One scripted sweep: the installed state, the resolve answers in turn, the
// roots each attempt must ask for, and how the command ends.
struct Sweep {
    std::string name;
    Json installed;
    // One answer for each attempt the row expects, so this list and `bodies` have the same length.
    std::vector<Reply> answers;
    Strings bodies;  // the roots of each attempt, by body_for
    int exit_code;
    Strings codes;   // the sweep's own hint codes, in order
    // Its shape depends on `exit_code`: an object compared with the whole data on 0, otherwise a
    // bare number such as 409 compared with data.http_status.
    Json data;       // the printed data (success), or the refusal's status (failure)
    // Last and with a default, so that a row sweeping everything installed can leave it out.
    Strings refs{};  // named on the command line; none: every installed package
};

// Each row scripts the registry's answers and checks what the sweep asks next. A refusal is
// survived when it leads to a root that can be dropped, directly or through the packages declaring
// the refused dependency; when it leads to none, the command fails with the refusal's status. When
// the last root goes, the result is early: "updated" is empty and "skipped" lists names from the
// refusal that emptied the sweep, as in the row where a conflict first drops acme/app and only
// acme/b is listed.
TEST(PkgUpdate, SweepDropsRefusedRootsAttemptByAttempt) {
    // Every text says ^1 while acme/p2 declares acme/d2 at ^2 and so on. The declarer is still
    // dropped, so these rows pin that it is found by the dependency's name, not by its range.
    const std::string no_version = "No version of acme/d{} matches ^1";
    std::vector<Reply> unsatisfiable;
    // fmt::runtime is needed because the format is a std::string, not a literal checked at compile
    // time. For k = 3 the text is "No version of acme/d3 matches ^1".
    for (int k = 1; k <= 9; ++k)
        unsatisfiable.push_back(refusal(422, {{"error", fmt::format(fmt::runtime(no_version), k)}}));
    std::vector<Reply> conflicts;
    // Conflict k names acme/lib{k}, which is declared by acme/p{k} alone, so handling it costs
    // exactly one root.
    for (int k = 1; k <= 5; ++k)
        conflicts.push_back(refusal(
            409,
            {{"conflicts", {{{"slug", fmt::format("acme/lib{}", k)}, {"allSpecs", {fmt::format("^{}", k), "^9"}}}}}}));
    std::vector<Reply> cycles;
    // Here the cycle names the root itself. x/other is not installed, so acme/p{k} is the one root
    // to drop and the declared dependencies play no part, hence the name "unused" in that row.
    for (int k = 1; k <= 5; ++k) cycles.push_back(refusal(422, {{"cycle", {fmt::format("acme/p{}", k), "x/other"}}}));

    // In the expected bodies the last root moves into the place of the dropped one. From p1 p2 p3
    // p4 p5 p6, losing p1 gives p6 p2 p3 p4 p5, losing p2 gives p6 p5 p3 p4, losing p3 gives p6 p5
    // p4, and losing p4, by then the last, gives p6 p5. Declarers are followed through several
    // levels: a refusal of acme/board drops a/lib, which declares it, and z/app, which declares
    // a/lib, in a single attempt.
    const std::vector<Sweep> rows = {
        {"a missing root is dropped and the rest updated",
         installed_state({{"acme/a", Json::object()}, {"acme/b", Json::object()}}),
         {refusal(404, {{"missing", {"acme/b"}}}), accepted()},
         {"acme/a acme/b", "acme/a"},
         0,
         {"STALE_INSTALL"},
         {{"installed", Json::array()}, {"count", 0}}},
        {"every root missing",
         installed_state({{"acme/a", Json::object()}}),
         {refusal(404, {{"missing", {"acme/a", "x/gone"}}})},
         {"acme/a"},
         0,
         {"STALE_INSTALL", "STALE_INSTALL"},
         {{"updated", Json::array()}, {"skipped", {"acme/a", "x/gone"}}}},
        {"only names that are not roots missing",
         installed_state({{"acme/a", Json::object()}}),
         {refusal(404, {{"missing", {"x/gone"}}})},
         {"acme/a"},
         1,
         {},
         404},
        {"a forbidden page installed under another owner",
         installed_state({{"other/tool", Json::object()}}),
         {refusal(403, {{"forbidden", {{{"slug", "acme/tool"}}, {{"nope", 1}}}}})},
         {"other/tool"},
         0,
         {"ACCESS_SKIPPED"},
         {{"updated", Json::array()}, {"skipped", {"acme/tool"}}}},
        {"a conflict, then every remaining root missing: no conflict hint",
         installed_state({{"acme/app", {{"acme/lib", "^1"}}}, {"acme/b", Json::object()}}),
         {refusal(409, {{"conflicts", {{{"slug", "acme/lib"}, {"allSpecs", {"^1", "^2"}}}}}}),
          refusal(404, {{"missing", {"acme/b"}}})},
         {"acme/app acme/b", "acme/b"},
         0,
         {"STALE_INSTALL"},
         {{"updated", Json::array()}, {"skipped", {"acme/b"}}}},
        {"a cycle of roots",
         installed_state({{"acme/a", Json::object()}, {"acme/b", Json::object()}, {"acme/c", Json::object()}}),
         {refusal(422, {{"data", {{"cycle", {"acme/a", "acme/b"}}}}}), accepted()},
         {"acme/a acme/b acme/c", "acme/c"},
         0,
         {"CYCLE_SKIPPED"},
         {{"installed", Json::array()}, {"count", 0}}},
        {"a cycle whose members and declarers are not roots",
         installed_state({{"acme/z", Json::object()}, {"acme/a", {{"x/c1", "^1"}}}}),
         {refusal(422, {{"cycle", {"x/c1", "x/c2"}}})},
         {"acme/z"},
         1,
         {"CYCLE_DECLARER", "DEPENDENCY_CYCLE"},
         422,
         {"acme/z"}},
        {"an unsatisfiable page-layer dependency drops its declarers, sorted",
         installed_state({{"z/app", {{"a/lib", "^1"}}}, {"a/lib", {{"acme/board", "^1"}}}}),
         {refusal(422, {{"code", "NO_SATISFYING_VERSION"}, {"data", {{"slug", "acme/board"}}}})},
         {"z/app a/lib"},
         0,
         {"NOT_INSTALLABLE_SKIPPED"},
         {{"updated", Json::array()}, {"skipped", {"a/lib", "z/app"}}}},
        // Four conflicts are handled by removal; the fifth ends the sweep.
        {"the fifth conflict",
         numbered_declarers(5, "lib"),
         conflicts,
         {"acme/p1 acme/p2 acme/p3 acme/p4 acme/p5 acme/p6", "acme/p6 acme/p2 acme/p3 acme/p4 acme/p5",
          "acme/p6 acme/p5 acme/p3 acme/p4", "acme/p6 acme/p5 acme/p4", "acme/p6 acme/p5"},
         1,
         {"CONFLICT_DECLARER"},
         409},
        {"the fifth cycle",
         numbered_declarers(5, "unused"),
         cycles,
         {"acme/p1 acme/p2 acme/p3 acme/p4 acme/p5 acme/p6", "acme/p6 acme/p2 acme/p3 acme/p4 acme/p5",
          "acme/p6 acme/p5 acme/p3 acme/p4", "acme/p6 acme/p5 acme/p4", "acme/p6 acme/p5"},
         1,
         {"DEPENDENCY_CYCLE", "CYCLE_SKIPPED", "CYCLE_SKIPPED", "CYCLE_SKIPPED", "CYCLE_SKIPPED"},
         422},
        // Eight unsatisfiable roots are handled by removal; the ninth ends it.
        {"the ninth unsatisfiable root",
         numbered_declarers(9, "d"),
         unsatisfiable,
         {"acme/p1 acme/p2 acme/p3 acme/p4 acme/p5 acme/p6 acme/p7 acme/p8 acme/p9 acme/p10",
          "acme/p10 acme/p2 acme/p3 acme/p4 acme/p5 acme/p6 acme/p7 acme/p8 acme/p9",
          "acme/p10 acme/p9 acme/p3 acme/p4 acme/p5 acme/p6 acme/p7 acme/p8",
          "acme/p10 acme/p9 acme/p8 acme/p4 acme/p5 acme/p6 acme/p7",
          "acme/p10 acme/p9 acme/p8 acme/p7 acme/p5 acme/p6", "acme/p10 acme/p9 acme/p8 acme/p7 acme/p6",
          "acme/p10 acme/p9 acme/p8 acme/p7", "acme/p10 acme/p9 acme/p8", "acme/p10 acme/p9"},
         1,
         Strings(8, "UNRESOLVABLE_SKIPPED"),
         422},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        t.cli.write_file(kInstalled, core::json::to_pretty(row.installed));
        // Read back from the file and compared after the run, to show that a failed or early ended
        // sweep leaves the installed state byte for byte as it was.
        const std::string before = t.cli.read_file(kInstalled);
        t.reg.on("POST", "/api/packages/resolve", sequence(row.answers));
        // The row refusing acme/board needs this page: its kind and type mark something that is
        // not an installable package, and the row expects NOT_INSTALLABLE_SKIPPED.
        t.reg.on("GET", "/api/pages/acme/board",
                 Reply::json(200, {{"page", {{"kind", "board"}, {"type", "component"}}}}));
        // acme/d1 to acme/d9 have no page, so their refusals are reported as UNRESOLVABLE_SKIPPED
        // instead.
        t.reg.on_regex("GET", "/api/pages/acme/d[0-9]", Reply::json(404, {{"error", "no page"}}));
        Strings args{"pkg", "update", "--json"};
        args.insert(args.end(), row.refs.begin(), row.refs.end());
        auto r = t.cli.run(args);
        // An ASSERT leaves the whole test, so the rows after a wrong exit status are not run; the
        // EXPECTs below let the remaining rows go on.
        ASSERT_EQ(r.exit_code, row.exit_code) << r.describe();

        Strings bodies;
        for (const auto& req : t.reg.requests_to("/api/packages/resolve")) bodies.push_back(req.body);
        Strings want;
        for (const auto& names : row.bodies) want.push_back(body_for(names));
        // Comparing the whole lists checks the number of attempts too: one resolve too many or too
        // few fails here even if the roots of the others are right.
        EXPECT_EQ(bodies, want);

        // The envelope is printed on stdout on success and on stderr on failure.
        const Json env = row.exit_code == 0 ? r.json_out() : r.json_err();
        EXPECT_EQ(sweep_codes(env), row.codes);
        if (row.exit_code != 0) {
            EXPECT_EQ(env["data"]["http_status"], row.data);
            EXPECT_EQ(t.cli.read_file(kInstalled), before);
            continue;
        }
        EXPECT_EQ(env["data"], row.data);
        // The "updated" key tells an early result from a sweep whose resolve was accepted, which
        // prints "installed" and "count". The file is not compared for the latter.
        if (row.data.contains("updated")) {
            // An early result fetches, installs and writes nothing.
            EXPECT_TRUE(t.reg.requests_to("/api/signing-key").empty());
            EXPECT_EQ(t.cli.read_file(kInstalled), before);
        }
    }
}

// The exact texts of the hints a sweep leaves behind.
TEST(PkgUpdate, SweepHintTexts) {
    // Three roots and three refusals, each taking one root: the conflict drops acme/app, the
    // forbidden page drops other/tool, and the unsatisfiable dependency drops z/x. Nothing is left
    // to ask for, so no accepting answer is scripted.
    Installing t;
    t.cli.write_file(kInstalled, core::json::to_pretty(installed_state({{"acme/app", {{"acme/lib", "^1"}}},
                                                                        {"other/tool", Json::object()},
                                                                        {"z/x", {{"acme/d", "^2"}}}})));
    // The odd entries are deliberate: the spec 3 is not a string and is left out of the message
    // ("specs: ^1, ^2"), and the conflict without a slug is reported as "?" with no specs and no
    // declarer.
    t.reg.on(
        "POST", "/api/packages/resolve",
        sequence(
            {refusal(409, {{"conflicts",
                            {{{"slug", "acme/lib"}, {"allSpecs", {"^1", "^2", 3}}}, {{"allSpecs", Json::array()}}}}}),
             refusal(403, {{"forbidden", {{{"slug", "acme/tool"}}}}}),
             refusal(422, {{"error", "No version of acme/d matches ^2 for linux"}})}));
    t.reg.on("GET", "/api/pages/acme/d", Reply::json(404, {{"error", "no page"}}));
    auto r = t.cli.run({"pkg", "update", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    // "skipped" names z/x alone, from the last refusal; the two packages dropped earlier appear in
    // the hints and not in the data.
    EXPECT_EQ(env["data"], Json::parse(R"({"updated": [], "skipped": ["z/x"]})"));
    // The removal hints first, then the skip hints in the order they arose.
    EXPECT_EQ(core::json::to_compact(env["hints"]), core::json::to_compact(Json::parse(R"js([
        {"level": "warn", "code": "ACCESS_SKIPPED",
         "message": "no read access to acme/tool (private to its org): installed here as other/tool -- the page was transferred. Left it at its installed version and continued the sweep",
         "action": "if this container should track it, get this identity added to the owning org; if not, uninstall it so the sweep stops asking",
         "cmd": "zuvu-zuzi pkg uninstall other/tool"},
        {"level": "warn", "code": "CONFLICT_SKIPPED",
         "message": "dependency conflict on acme/lib (specs: ^1, ^2): left the declaring package(s) at their installed versions and continued the sweep -- acme/app (declares ^1)",
         "action": "a declarer's range excludes the dep's current release; widen/bump that range in the declaring package and republish, then re-run pkg update"},
        {"level": "warn", "code": "CONFLICT_SKIPPED",
         "message": "dependency conflict on ? (specs: ): left the declaring package(s) at their installed versions and continued the sweep -- (no local declarer found)",
         "action": "a declarer's range excludes the dep's current release; widen/bump that range in the declaring package and republish, then re-run pkg update"},
        {"level": "warn", "code": "UNRESOLVABLE_SKIPPED",
         "message": "No version of acme/d matches ^2 for linux: left the declaring package(s) at their installed versions and continued the sweep: z/x",
         "action": "fix or republish the unresolvable dependency, then re-run pkg update"}])js")));
}

// A sweep that reaches the installs: a failing package is reported and
// skipped, the others are installed, and changed versions get changelog hints.
TEST(PkgUpdate, SweepReportsFailuresAndChangedVersions) {
    Installing t;
    // The starting point: all three at 1.0.0, so that the update below can change one, fail on one
    // and leave one as it is.
    t.resolve_to(Json::array({t.publish("acme", "a", "1.0.0", {}), t.publish("acme", "b", "1.0.0", {}),
                              t.publish("acme", "c", "1.0.0", {})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/a", "acme/b", "acme/c"}).exit_code, 0);

    Json broken = t.publish("acme", "b", "1.1.0", {{"v.txt", "two"}});
    // Overwritten after publishing, so the tarball served no longer matches the integrity the
    // resolver announces and the install of acme/b must fail.
    broken["integrity"] = "sha256-" + std::string(64, '0');
    t.resolve_to(Json::array({t.publish("acme", "a", "1.1.0", {}), broken, t.publish("acme", "c", "1.0.0", {})}));
    // Forgets the requests of the first install; without this, element 0 below would be that
    // install's resolve and not the sweep's.
    t.reg.clear_requests();
    auto r = t.cli.run({"pkg", "update", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(t.reg.requests_to("/api/packages/resolve").at(0).body, body_for("acme/a acme/b acme/c"));
    const Json env = r.json_out();
    // acme/c is listed and counted although its version did not change, while the failed acme/b is
    // absent and the command still exits with 0.
    EXPECT_EQ(env["data"], Json::parse(R"({"installed": [{"name": "acme/a", "version": "1.1.0", "type": "app"},
                                                          {"name": "acme/c", "version": "1.0.0", "type": "app"}],
                                           "count": 2})"));
    const Json* failed = find_hint(env, "SCRIPT_FAILED");
    ASSERT_NE(failed, nullptr);
    // Only the beginning is compared; whatever follows the package and version in the integrity
    // message is left open.
    EXPECT_TRUE(failed->at("message").get<std::string>().starts_with(
        "acme/b: install script failed -- skipped (integrity check failed for acme/b@1.1.0"))
        << *failed;
    // Built from the fake registry's own address, which the expected hint has to repeat in both
    // its action and its data.
    const std::string compare = t.reg.base_url() + "/acme/a/compare?from=1.0.0&to=1.1.0";
    Strings changelogs;
    for (const auto& h : env["hints"])
        if (h["code"] == "CHANGELOG_AVAILABLE") changelogs.push_back(core::json::to_compact(h));
    // Exactly one hint is expected: acme/a went from 1.0.0 to 1.1.0, acme/c kept its version, and
    // acme/b never reached the new one.
    EXPECT_EQ(changelogs,
              (Strings{core::json::to_compact(
                  Json{{"level", "info"},
                       {"code", "CHANGELOG_AVAILABLE"},
                       {"message", "acme/a: 1.0.0 -> 1.1.0"},
                       {"action", "what changed since 1.0.0 (deprecations flagged); view the diff at " + compare},
                       {"data", {{"from", "1.0.0"}, {"to", "1.1.0"}, {"compare_url", compare}}},
                       {"cmd", "zuvu-zuzi pkg changelog acme/a --since 1.0.0"}})}));
    const Json installed = t.installed();
    EXPECT_EQ(installed["acme/a"]["version"], "1.1.0");
    // The failed package keeps its old record, and v.txt, published with 1.1.0 alone, must not
    // have reached its folder. State and files thus still agree on 1.0.0.
    EXPECT_EQ(installed["acme/b"]["version"], "1.0.0");
    EXPECT_FALSE(t.cli.exists(std::string(kPrefix) + "/acme/b/v.txt"));
}

// What update and bootstrap ask the resolver for.
TEST(PkgUpdate, RootsOfUpdateAndBootstrap) {
    struct Row {
        Strings args;
        // Compared as text, so the order of the roots counts as well.
        std::string packages;  // compact JSON; empty: no request
        Json data;             // printed when no request is sent
    };
    const std::vector<Row> rows = {
        {{"update", "acme/a@1.0.0", "b@^2"}, R"({"acme/a":"latest","b":"latest"})", nullptr},
        {{"update"}, "", Json::parse(R"({"updated": [], "note": "nothing installed to update"})")},
        {{"bootstrap"}, R"({"vorl/core":"latest"})", nullptr},
        {{"bootstrap", "acme/meta@1.2.0"}, R"({"acme/meta@1.2.0":"latest"})", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.back());
        Installing t;
        t.reg.on("POST", "/api/packages/resolve", accepted());
        Strings args{"pkg"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back("--json");
        auto r = t.cli.run(args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const auto resolves = t.reg.requests_to("/api/packages/resolve");
        if (row.packages.empty()) {
            // Counts requests of every kind, not just resolves: with nothing installed, update
            // must answer without contacting the registry.
            EXPECT_EQ(t.reg.request_count(), 0u);
            EXPECT_EQ(r.json_out()["data"], row.data);
            continue;
        }
        // Must stop the test when it fails, since the next line reads the first element.
        ASSERT_EQ(resolves.size(), 1u);
        EXPECT_EQ(core::json::to_compact(resolves[0].json()["packages"]), row.packages);
    }
    // bootstrap is a deliberate install: a refusal ends it.
    Installing t;
    // A sweep whose every root is missing exits with 0 and a STALE_INSTALL hint; the same kind of
    // refusal here must fail the command.
    t.reg.on("POST", "/api/packages/resolve", refusal(404, {{"missing", {"vorl/core"}}}));
    auto r = t.cli.run({"pkg", "bootstrap", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    // A single resolve shows that bootstrap did not drop the root and try again.
    EXPECT_EQ(t.reg.requests_to("/api/packages/resolve").size(), 1u);
}

}  // namespace
}  // namespace vorl_duvu::test
