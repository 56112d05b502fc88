// zuvu-zuzi pkg permissions against the fake registry: postures fetched once
// and cached in .installed.json, allow rules and autoMode converged into the
// agent's settings (written only when they change), and the one-off rules
// that a managed wildcard covers listed or folded away.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/registry_cli.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* kInstalled = "project/vorl_modules/.installed.json";
constexpr const char* kSettings = ".claude/settings.json";
constexpr const char* kLocal = ".claude/settings.local.json";

Json file_json(const CliRunner& cli, const char* rel) { return core::json::parse(cli.read_file(rel)); }

Strings targets(const FakeRegistry& reg) {
    Strings out;
    for (const auto& r : reg.requests()) out.push_back(r.method + " " + r.target);
    return out;
}

// Four records: one to fetch (its version needs encoding), one the registry
// does not know, one it fails on, and one already cached as "no posture".
struct Converging : RegistryCli {
    Converging() {
        cli.write_file(kInstalled,
                       core::json::to_pretty(Json{
                           {"acme/tools", {{"version", "1.0.0+b"}, {"registered_permissions", {"Bash(x:*)"}}}},
                           {"acme/gone", {{"version", "2.0.0"}}},
                           {"acme/flaky", {{"version", "3.0.0"}}},
                           {"acme/cached", {{"version", "4.0.0"}, {"agent_permissions", nullptr}}},
                       }));
        reg.on("GET", "/api/packages/acme/tools/1.0.0%2Bb/manifest",
               Reply::json(200, {{"agent_permissions",
                                  {{"allow_bash", {"git", "../bad", "git", "make"}},
                                   {"allow", {"Reading build logs is routine"}},
                                   {"soft_deny", {"Pushing to main"}}}}}));
        reg.on("GET", "/api/packages/acme/gone/2.0.0/manifest", Reply::json(404, {{"error", "not found"}}));
        reg.on("GET", "/api/packages/acme/flaky/3.0.0/manifest", Reply::json(500, {{"error", "boom"}}));
        cli.write_file(kSettings, R"j({"theme": "dark", "autoMode": {"allow": ["my own line"]}})j");
    }
};

TEST(PkgPermissions, ConvergeFetchesCachesAndWritesOnce) {
    Converging t;
    auto r = t.cli.run({"pkg", "permissions", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(targets(t.reg),
              (Strings{"GET /api/packages/acme/tools/1.0.0%2Bb/manifest", "GET /api/packages/acme/gone/2.0.0/manifest",
                       "GET /api/packages/acme/flaky/3.0.0/manifest"}));
    const Json env = r.json_out();
    EXPECT_EQ(hint_codes(env), (Strings{"PERMISSIONS_REGISTERED", "AUTOMODE_COMPOSED"}));
    EXPECT_EQ(env["hints"][0]["message"],
              "acme/tools: registered 2 allow rule(s) from its agent_permissions posture: Bash(git:*), Bash(make:*)");
    EXPECT_EQ(env["hints"][1]["message"],
              "autoMode composed from 1 package posture(s): +2 -0 line(s) across environment/allow/soft_deny "
              "(hard_deny stays client-owned; user lines preserved and outrank packages)");

    const Json settings = file_json(t.cli, kSettings);
    EXPECT_EQ(core::json::to_compact(settings),
              R"j({"theme":"dark","autoMode":{"environment":["$defaults"],)j"
              R"j("allow":["$defaults","my own line","Reading build logs is routine"],)j"
              R"j("soft_deny":["$defaults","Pushing to main"],"hard_deny":["$defaults"]},)j"
              R"j("permissions":{"allow":["Bash(git:*)","Bash(make:*)"]}})j");
    EXPECT_EQ(env["data"]["autoMode"], settings["autoMode"]);
    EXPECT_EQ(env["data"]["managed_bash_rules"], Json({"Bash(git:*)", "Bash(make:*)", "Bash(x:*)"}));
    EXPECT_EQ(env["data"]["sweep"], Json::array());

    const Json installed = file_json(t.cli, kInstalled);
    EXPECT_EQ(installed["acme/tools"]["registered_permissions"], Json({"Bash(x:*)", "Bash(git:*)", "Bash(make:*)"}));
    EXPECT_TRUE(installed["acme/tools"]["agent_permissions"].is_object());
    EXPECT_TRUE(installed["acme/gone"].contains("agent_permissions"));
    EXPECT_TRUE(installed["acme/gone"]["agent_permissions"].is_null());
    EXPECT_FALSE(installed["acme/flaky"].contains("agent_permissions"));
    const Json ledger = file_json(t.cli, ".vorl/automode-region.json");
    EXPECT_EQ(core::json::to_compact(ledger["lines"]),
              R"j({"allow":["Reading build logs is routine"],"environment":[],"soft_deny":["Pushing to main"]})j");

    // Nothing changed: only the failed package is asked again, nothing written.
    const std::string before = t.cli.read_file(kSettings);
    std::filesystem::last_write_time(t.cli.home() / kSettings, std::filesystem::file_time_type{});
    t.reg.clear_requests();
    auto again = t.cli.run({"pkg", "permissions", "--json"});
    ASSERT_EQ(again.exit_code, 0) << again.describe();
    EXPECT_EQ(targets(t.reg), (Strings{"GET /api/packages/acme/flaky/3.0.0/manifest"}));
    EXPECT_TRUE(hint_codes(again.json_out()).empty()) << again.out;
    EXPECT_EQ(t.cli.read_file(kSettings), before);
    EXPECT_EQ(std::filesystem::last_write_time(t.cli.home() / kSettings), std::filesystem::file_time_type{});
}

// Lines shared by two packages appear once, where the package whose name
// sorts first puts them; a 403 is remembered like a 404; an uninstalled
// package's lines leave with it.
TEST(PkgPermissions, MergedLinesFollowThePackages) {
    RegistryCli t;
    const Json b = {{"version", "1"}, {"agent_permissions", {{"allow", {"shared", "b only"}}}}};
    const Json a = {{"version", "1"}, {"agent_permissions", {{"allow", {"a only", "shared"}}}}};
    t.cli.write_file(kInstalled,
                     core::json::to_pretty(Json{{"b/pkg", b}, {"a/pkg", a}, {"c/private", {{"version", "1"}}}}));
    t.reg.on("GET", "/api/packages/c/private/1/manifest", Reply::json(403, {{"error", "forbidden"}}));
    auto r = t.cli.run({"pkg", "permissions", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["data"]["autoMode"]["allow"], Json({"$defaults", "a only", "shared", "b only"}));
    EXPECT_TRUE(file_json(t.cli, kInstalled)["c/private"]["agent_permissions"].is_null());

    t.cli.write_file(kInstalled, core::json::to_pretty(Json{{"b/pkg", b}}));
    auto after = t.cli.run({"pkg", "permissions", "--json"});
    const Json env = after.json_out();
    EXPECT_EQ(env["data"]["autoMode"]["allow"], Json({"$defaults", "shared", "b only"}));
    EXPECT_EQ(env["hints"][0]["message"],
              "autoMode composed from 1 package posture(s): +0 -1 line(s) across environment/allow/soft_deny "
              "(hard_deny stays client-owned; user lines preserved and outrank packages)");
    EXPECT_EQ(t.reg.requests().size(), 1u);
}

// A settings file that cannot be replaced is reported once and left as it
// was; the posture's rules are then not recorded. The ledger, written before
// the settings, names the lines they may hold (the earlier ones and this
// run's), none of which stands there: the next run composes as if this one
// had not been.
TEST(PkgPermissions, AFailedWriteLeavesTheSettingsAsTheyWere) {
    RegistryCli t;
    t.cli.write_file(kInstalled, R"j({"acme/git": {"version": "1", "agent_permissions": {"allow_bash": ["git"],
                                   "allow": ["pkg line"]}}})j");
    t.cli.write_file(kSettings, R"j({"theme": "dark"})j");
    // A folder that takes no new entry; root runs without the power to
    // ignore that.
    ::chmod((t.cli.home() / ".claude").c_str(), 0555);
    RunOptions as_user;
    Strings line = {"pkg", "permissions", "--json"};
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
        as_user.program = "/usr/bin/setpriv";
        line.insert(line.begin(), {"--inh-caps=-dac_override,-fowner", "--bounding-set=-dac_override,-fowner",
                                   std::string(ZUVU_EXE)});
    }
    auto r = t.cli.run(line, as_user);
    ::chmod((t.cli.home() / ".claude").c_str(), 0755);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(hint_codes(env), (Strings{"AUTOMODE_SETTINGS_UNTOUCHED"}));
    EXPECT_EQ(env["hints"][0]["message"],
              "could not write " + (t.cli.home() / kSettings).string() + ": Permission denied");
    EXPECT_EQ(t.cli.read_file(kSettings), R"j({"theme": "dark"})j");
    EXPECT_EQ(file_json(t.cli, ".vorl/automode-region.json")["lines"]["allow"], Json::array({"pkg line"}));
    EXPECT_FALSE(file_json(t.cli, kInstalled)["acme/git"].contains("registered_permissions"));
    EXPECT_EQ(env["data"]["managed_bash_rules"], Json::array());
}

// One-off rules covered by a managed wildcard are listed per file, then folded
// with --sweep; every other rule, element and key stays.
TEST(PkgPermissions, SweepListsThenFoldsOnlyTheOneOffRules) {
    RegistryCli t;
    t.cli.write_file(
        kInstalled,
        core::json::to_pretty(Json{
            {"acme/git", {{"version", "1.0.0"}, {"agent_permissions", {{"allow_bash", {"git"}}}}}},
            {"acme/bin",
             {{"version", "1.0.0"}, {"agent_permissions", nullptr}, {"registered_permissions", {"Bash(mytool:*)"}}}},
        }));
    t.cli.write_file(kSettings, R"j({"permissions": {"allow": ["Bash(git status)", "Bash(git:*)", 5, "Bash(ls -la)",
                                    "Bash(mytool --help)"], "deny": ["x"]}})j");
    t.cli.write_file(kLocal, R"j({"permissions": {"allow": ["Bash(git log)"]}})j");

    auto list = t.cli.run({"pkg", "permissions", "--json"});
    ASSERT_EQ(list.exit_code, 0) << list.describe();
    const Json env = list.json_out();
    const std::string settings = (t.cli.home() / kSettings).string();
    const std::string local = (t.cli.home() / kLocal).string();
    EXPECT_EQ(core::json::to_compact(env["data"]["sweep"]),
              core::json::to_compact(
                  Json::array({{{"file", settings}, {"candidates", {"Bash(git status)", "Bash(mytool --help)"}}},
                               {{"file", local}, {"candidates", {"Bash(git log)"}}}})));
    // The convergence counted only the posture's tool; its hint is the only one of that code.
    EXPECT_EQ(hint_codes(env), (Strings{"AUTOMODE_COMPOSED", "AUTOMODE_SWEEP_AVAILABLE"}));
    EXPECT_EQ(env["hints"][1]["message"],
              "2 one-off Bash rule(s) are subsumed by managed Bash(<bin>:*) rules and can be folded away");
    EXPECT_EQ(env["hints"][1]["cmd"], "zuvu-zuzi pkg permissions --sweep");
    EXPECT_EQ(t.reg.request_count(), 0u);

    auto sweep = t.cli.run({"pkg", "permissions", "--sweep", "--json"});
    ASSERT_EQ(sweep.exit_code, 0) << sweep.describe();
    const Json swept = sweep.json_out()["data"];
    EXPECT_FALSE(swept.contains("sweep"));
    EXPECT_EQ(swept["swept"][0]["folded"], Json({"Bash(git status)", "Bash(mytool --help)"}));
    EXPECT_EQ(swept["swept"][1]["file"], local);
    EXPECT_EQ(core::json::to_compact(file_json(t.cli, kSettings)["permissions"]),
              R"j({"allow":["Bash(git:*)",5,"Bash(ls -la)"],"deny":["x"]})j");
    EXPECT_EQ(file_json(t.cli, kLocal)["permissions"]["allow"], Json::array());

    auto again = t.cli.run({"pkg", "permissions", "--sweep", "--json"});
    EXPECT_EQ(again.json_out()["data"]["swept"], Json::array());
}

// Only registered bin rules make a one-off redundant: the convergence stays
// silent about it and the verb offers the sweep itself.
TEST(PkgPermissions, VerbOffersTheSweepForBinRules) {
    RegistryCli t;
    t.cli.write_file(kInstalled, R"j({"acme/bin": {"version": "1", "agent_permissions": null,
                                     "registered_permissions": ["Bash(:*)", "Bash(mytool:*)"]}})j");
    t.cli.write_file(kLocal, R"j({"permissions": {"allow": ["Bash(: x)", "Bash(mytool -v)", "Bash(mytool:*)"]}})j");
    auto r = t.cli.run({"pkg", "permissions"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json data = core::json::parse(r.out);
    EXPECT_EQ(data["managed_bash_rules"], Json({"Bash(:*)", "Bash(mytool:*)"}));
    EXPECT_EQ(data["sweep"][0]["candidates"], Json({"Bash(: x)", "Bash(mytool -v)"}));
    EXPECT_NE(r.err.find("subsumed one-off Bash rules listed under `sweep`; fold them with --sweep (only rules "
                         "whose wildcard already exists are touched)"),
              std::string::npos)
        << r.err;
}

// Nothing installed and no settings yet: the convergence writes the four
// default sections, which the data shows; nothing is managed or swept.
TEST(PkgPermissions, NothingInstalledComposesTheDefaults) {
    RegistryCli t;
    auto r = t.cli.run({"pkg", "permissions", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json data = r.json_out()["data"];
    EXPECT_EQ(core::json::to_compact(data),
              R"j({"autoMode":{"environment":["$defaults"],"allow":["$defaults"],"soft_deny":["$defaults"],)j"
              R"j("hard_deny":["$defaults"]},"managed_bash_rules":[],"sweep":[]})j");
    EXPECT_EQ(file_json(t.cli, kSettings)["autoMode"], data["autoMode"]);
    EXPECT_EQ(hint_codes(r.json_out()), (Strings{"AUTOMODE_COMPOSED"}));
    EXPECT_EQ(t.reg.request_count(), 0u);
}

// Only a state file that cannot be saved ends the verb, with that error and
// no result.
TEST(PkgPermissions, AStateThatCannotBeSavedIsTheOnlyError) {
    RegistryCli t;
    t.cli.write_file("project/vorl_modules", "a file where the prefix folder should be");
    auto r = t.cli.run({"pkg", "permissions", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.json_err()["status"], "error") << r.err;
    EXPECT_EQ(r.err.find("managed_bash_rules"), std::string::npos);
}

// A settings file that is not a JSON object is never touched; autoMode is
// then not composed, no sweep is counted and the data shows null.
TEST(PkgPermissions, SettingsThatAreNotAnObjectAreLeftAlone) {
    for (const std::string content : {"[1, 2]", "{\"autoMode\": ", "\"text\""}) {
        RegistryCli t;
        t.cli.write_file(kInstalled,
                         R"j({"acme/git": {"version": "1", "agent_permissions": {"allow_bash": ["git"]}}})j");
        t.cli.write_file(kSettings, content);
        t.cli.write_file(kLocal, R"j({"permissions": {"allow": ["Bash(git status)"]}})j");
        auto r = t.cli.run({"pkg", "permissions", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(hint_codes(env), (Strings{"AUTOMODE_SETTINGS_UNTOUCHED"})) << content;
        EXPECT_EQ(env["hints"][0]["message"],
                  (t.cli.home() / kSettings).string() + " is not a JSON object; left it alone (autoMode not composed)");
        EXPECT_TRUE(env["data"]["autoMode"].is_null());
        EXPECT_EQ(t.cli.read_file(kSettings), content);
        EXPECT_FALSE(t.cli.exists(".vorl/automode-region.json"));
        // The posture's rule could not be registered, so no tool is managed
        // and the other file's rule is no one-off.
        EXPECT_FALSE(file_json(t.cli, kInstalled)["acme/git"].contains("registered_permissions"));
        EXPECT_EQ(env["data"]["sweep"], Json::array());
    }
}

// A settings file or ledger that is there but is not a regular file the
// program can read whole (a FIFO, a device) is an error at once, said as
// such, and is never rewritten: read as empty, the rewrite would drop the
// user's settings or the lines the program placed.
TEST(PkgPermissions, AFileThatCannotBeReadIsNeverRewritten) {
    struct Plant {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
        mode_t type;  // what stays at the path
    };
    const std::vector<Plant> plants = {
        {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, S_IFIFO},
        {"a link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
         S_IFLNK},
    };
    // The ledger's file: the posture's rule is still registered, autoMode is
    // not composed.
    const std::vector<std::pair<std::string, Strings>> files = {
        {kSettings, {"AUTOMODE_SETTINGS_UNTOUCHED"}},
        {".vorl/automode-region.json", {"PERMISSIONS_REGISTERED", "AUTOMODE_SETTINGS_UNTOUCHED"}},
    };
    for (const auto& [file, codes] : files) {
        for (const auto& plant : plants) {
            SCOPED_TRACE(plant.name + " at " + file);
            RegistryCli t;
            t.cli.write_file(kInstalled, R"j({"acme/git": {"version": "1", "agent_permissions": {"allow_bash": ["git"],
                                           "allow": ["pkg line"]}}})j");
            if (file != kSettings) t.cli.write_file(kSettings, R"j({"theme": "dark"})j");
            const std::filesystem::path path = t.cli.home() / file;
            std::filesystem::create_directories(path.parent_path());
            plant.make(path);
            auto r = t.cli.run({"pkg", "permissions", "--json"}, {.timeout = std::chrono::seconds(20)});
            ASSERT_FALSE(r.timed_out) << r.describe();
            // A read that waits on the FIFO or reads /dev/zero to its end
            // runs into the timeout; a sanitized run on a loaded machine
            // takes a few seconds.
            EXPECT_LT(r.elapsed, std::chrono::seconds(6)) << r.describe();
            EXPECT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_EQ(hint_codes(r.json_out()), codes) << r.describe();
            // Said once, as what it is: unreadable, not "not a JSON object".
            const std::string said = r.json_out()["hints"].back()["message"];
            // The file that failed is the one named: the ledger, not the
            // settings it left alone.
            if (file == kSettings) {
                EXPECT_NE(said.find(path.string() + " cannot be read"), std::string::npos) << said;
            } else {
                EXPECT_NE(said.find(path.string()), std::string::npos) << said;
            }
            EXPECT_EQ(said.find("is not a JSON object"), std::string::npos) << said;
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & S_IFMT, plant.type);
            if (file != kSettings) {
                EXPECT_FALSE(file_json(t.cli, kSettings).contains("autoMode"));
            }
        }
    }
}

}  // namespace
}  // namespace vorl_duvu::test
