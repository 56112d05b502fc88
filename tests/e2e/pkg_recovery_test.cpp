// A package operation killed at any step: the next verb that takes the
// install lock puts the module folder back at the version the state files
// name, removes what the killed run left, and says so; pkg list only warns.
// The kill points come from ZUVU_TEST_CRASH_AT, or from a script that kills
// the program running it.

#include <gtest/gtest.h>

#include <csignal>

#include "support/envelope.hpp"
#include "support/installing.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

const std::string kModule = std::string(kPrefix) + "/acme/tool";

// acme/tool 2.0.0 with an install and a postinstall script; `killer` names
// the one that kills the program (or none).
Json publish_v2(Installing& t, const std::string& killer) {
    const auto script = [&](const std::string& kind) { return kind == killer ? "kill -KILL $PPID\n" : "true\n"; };
    Json v2 = t.publish("acme", "tool", "2.0.0",
                        {{"v.txt", "two"}, {"install.sh", script("install")}, {"post.sh", script("postinstall")}});
    v2["scripts"]["postinstall"] = "./post.sh";
    return v2;
}

// Names under a folder of the prefix that a finished run never leaves.
Strings leftovers(const CliRunner& cli, const std::string& rel) {
    Strings out;
    for (const auto& name : entries(cli, rel))
        if (name.find(".old-") != std::string::npos || name.find(".tmp-") != std::string::npos) out.push_back(name);
    return out;
}

TEST(PkgRecovery, KilledUpgradeIsRolledBackByTheNextVerb) {
    struct Step {
        std::string name;
        std::string crash_at;  // ZUVU_TEST_CRASH_AT, or empty
        std::string killer;    // the script that kills the program, or empty
    };
    const std::vector<Step> steps = {
        {"during the download", "download", ""},
        {"during the extraction", "extract", ""},
        {"between the swap and the scripts", "swap", ""},
        {"inside the install script", "", "install"},
        {"inside the postinstall script", "", "postinstall"},
        {"between the scripts and the state write", "scripts", ""},
    };
    struct Next {
        std::string name;
        Strings args;
        std::string version;  // what the records and the folder say afterwards
    };
    const std::vector<Next> nexts = {
        {"ci", {"pkg", "ci", "--json"}, "1.0.0"},
        {"install of the recorded version", {"pkg", "install", "acme/tool@1.0.0", "--json"}, "1.0.0"},
        {"install of the new version", {"pkg", "install", "acme/tool@2.0.0", "--json"}, "2.0.0"},
    };
    for (const auto& step : steps)
        for (const auto& next : nexts) {
            SCOPED_TRACE(step.name + ", then " + next.name);
            Installing t;
            const Json v1 = t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}});
            t.resolve_to(Json::array({v1}));
            ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
            const std::string state_before = t.cli.read_file(kInstalled);

            t.resolve_to(Json::array({publish_v2(t, step.killer)}));
            RunOptions killing;
            if (!step.crash_at.empty()) killing.env["ZUVU_TEST_CRASH_AT"] = step.crash_at;
            auto killed = t.cli.run({"pkg", "install", "acme/tool@2.0.0"}, killing);
            ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
            EXPECT_EQ(t.cli.read_file(kInstalled), state_before);
            const bool beside_module = step.crash_at != "download";
            if (beside_module)
                EXPECT_FALSE(leftovers(t.cli, std::string(kPrefix) + "/acme").empty());
            else
                EXPECT_FALSE(leftovers(t.cli, std::string(kPrefix) + "/.cache").empty());

            // pkg list changes nothing but warns about what waits.
            const Strings disk = entries(t.cli, std::string(kPrefix) + "/acme");
            auto listed = t.cli.run({"pkg", "list", "--json"});
            ASSERT_EQ(listed.exit_code, 0) << listed.describe();
            EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), disk);
            const Json listed_env = listed.json_out();
            const Json* pending = find_hint(listed_env, "INTERRUPTED_INSTALL_PENDING");
            if (beside_module) {
                ASSERT_NE(pending, nullptr) << listed.out;
                EXPECT_EQ((*pending)["level"], "warn");
                EXPECT_NE((*pending)["message"].get<std::string>().find("acme/tool"), std::string::npos);
                EXPECT_EQ((*pending)["cmd"], "zuvu-zuzi pkg install acme/tool@1.0.0");
            } else {
                EXPECT_EQ(pending, nullptr) << listed.out;
            }

            // The next verb, with a registry that serves the scripts harmlessly.
            t.resolve_to(Json::array({next.version == "1.0.0" ? v1 : publish_v2(t, "")}));
            auto r = t.cli.run(next.args);
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_EQ(hint_codes(r.json_out()).at(0), "INTERRUPTED_INSTALL_RECOVERED") << r.out;
            EXPECT_EQ(t.installed()["acme/tool"]["version"], next.version);
            EXPECT_EQ(core::json::parse(t.cli.read_file(kModule + "/package.json"))["version"], next.version);
            EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), next.version == "1.0.0" ? "one" : "two");
            EXPECT_EQ(core::json::parse(t.cli.read_file(kLock))["packages"]["acme/tool"]["version"], next.version);
            EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), (Strings{"tool"}));
            EXPECT_EQ(leftovers(t.cli, std::string(kPrefix) + "/.cache"), Strings{});
            EXPECT_EQ(find_hint(t.cli.run({"pkg", "list", "--json"}).json_out(), "INTERRUPTED_INSTALL_PENDING"),
                      nullptr);
        }
}

// Every verb that writes the installed state recovers first, once it holds
// the lock, and reports it.
TEST(PkgRecovery, EveryStateWritingVerbRecoversFirst) {
    const std::vector<Strings> verbs = {
        {"pkg", "uninstall", "acme/tool", "--json"},
        {"pkg", "link", "acme/other", "--path", "dev/other", "--json"},
        {"pkg", "unlink", "acme/other", "--json"},
        {"pkg", "permissions", "--json"},
        {"pkg", "update", "--json"},
        {"pkg", "install", "--json"},
    };
    for (const auto& args : verbs) {
        SCOPED_TRACE(args.at(1));
        Installing t;
        t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        t.resolve_to(Json::array({publish_v2(t, "install")}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@2.0.0"}).signal, SIGKILL);
        t.cli.write_file("dev/other/package.json", manifest_json("acme/other", "0.1.0"));
        stdfs::create_directory_symlink(t.cli.home() / "dev/other", t.cli.home() / kPrefix / "acme/other");
        t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));

        auto r = t.cli.run(args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(hint_codes(r.json_out()).at(0), "INTERRUPTED_INSTALL_RECOVERED") << r.out;
        EXPECT_EQ(leftovers(t.cli, std::string(kPrefix) + "/acme"), Strings{});
        if (t.installed().contains("acme/tool")) {
            EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "one");
        }
    }
}

// A run killed after its state write had already recorded the new version:
// the old copy goes and the new one stays. pkg list takes a leftover whose
// process still runs for an install under way.
TEST(PkgRecovery, RecordedUpgradeKeepsTheNewVersion) {
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    t.resolve_to(Json::array({publish_v2(t, "")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@2.0.0"}).exit_code, 0);
    const stdfs::path acme = t.cli.home() / kPrefix / "acme";
    t.cli.write_file(acme / "tool.old-1/package.json", manifest_json("acme/tool", "1.0.0"));

    auto listed = t.cli.run({"pkg", "list", "--json"});
    EXPECT_EQ(find_hint(listed.json_out(), "INTERRUPTED_INSTALL_PENDING"), nullptr) << listed.out;
    stdfs::rename(acme / "tool.old-1", acme / "tool.old-999999999");
    listed = t.cli.run({"pkg", "list", "--json"});
    EXPECT_NE(find_hint(listed.json_out(), "INTERRUPTED_INSTALL_PENDING"), nullptr) << listed.out;

    // Under the install lock no other run is under way, whatever the id.
    stdfs::rename(acme / "tool.old-999999999", acme / "tool.old-1");
    t.reg.clear_requests();
    auto r = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    const Json* hint = find_hint(env, "INTERRUPTED_INSTALL_RECOVERED");
    ASSERT_NE(hint, nullptr) << r.out;
    EXPECT_EQ((*hint)["message"],
              "acme/tool: removed tool.old-1, the previous version an interrupted install had kept aside");
    EXPECT_TRUE(t.reg.requests_to("/dl/acme/tool-2.0.0.tgz").empty());
    EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "two");
    EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), (Strings{"tool"}));
}

// Two previous copies of one package beside an interrupted new version: the
// copy holding the recorded version goes back in place whatever the order of
// their names, and the rest go.
TEST(PkgRecovery, OfTwoCopiesSetAsideTheRecordedOneGoesBack) {
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    const stdfs::path acme = t.cli.home() / kPrefix / "acme";
    stdfs::rename(acme / "tool", acme / "tool.old-2");
    t.cli.write_file(acme / "tool.old-1/package.json", manifest_json("acme/tool", "0.9.0"));
    t.cli.write_file(acme / "tool/package.json", manifest_json("acme/tool", "2.0.0"));
    t.cli.write_file(acme / "tool.tmp-3/package.json", manifest_json("acme/tool", "2.0.0"));

    t.reg.clear_requests();
    auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(hint_codes(r.json_out()).at(0), "INTERRUPTED_INSTALL_RECOVERED") << r.out;
    EXPECT_TRUE(t.reg.requests_to("/dl/acme/tool-1.0.0.tgz").empty());
    EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "one");
    EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), (Strings{"tool"}));
}

// Heal trusts the module folder only when it holds the recorded release.
TEST(PkgRecovery, FolderOfAnotherReleaseIsInstalledAgain) {
    struct Row {
        std::string name;
        std::function<void(Installing&)> doctor;
    };
    const std::vector<Row> rows = {
        {"manifest names another version",
         [](Installing& t) { t.cli.write_file(kModule + "/package.json", manifest_json("acme/tool", "2.0.0")); }},
        {"recorded digest is not the release's",
         [](Installing& t) {
             Json installed = t.installed();
             installed["acme/tool"]["integrity"] = "sha256-" + std::string(64, '0');
             t.cli.write_file(kInstalled, installed.dump());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        t.cli.write_file(kModule + "/v.txt", "changed");
        row.doctor(t);

        auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.reg.requests_to("/dl/acme/tool-1.0.0.tgz").size(), 2u);
        EXPECT_EQ(t.cli.read_file(kModule + "/v.txt"), "one");
        EXPECT_EQ(core::json::parse(t.cli.read_file(kModule + "/package.json"))["version"], "1.0.0");
    }
}

// A resolved record filed under another package's name is refused before
// anything is written, from the registry and from the lock file alike.
TEST(PkgRecovery, RecordNamedForAnotherPackageIsRefused) {
    struct Row {
        std::string name;
        std::function<void(Json&)> lie;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"another package's name", [](Json& r) { r["name"] = "acme/other"; },
         "refusing to install acme/tool@1.0.0: the record is named acme/other but its owner and slug make it "
         "acme/tool"},
        {"an owner the record does not have", [](Json& r) { r.erase("owner"); },
         "refusing to install tool@1.0.0: the record is named acme/tool but its owner and slug make it tool"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        Json record = t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}});
        row.lie(record);
        t.resolve_to(Json::array({record}));
        auto r = t.cli.run({"pkg", "install", "acme/tool", "--json", "--allow-unsigned"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], row.error);
        EXPECT_EQ(entries(t.cli, kPrefix), (Strings{".cache", ".install.lock"}));
        EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/.cache"), Strings{});
        EXPECT_TRUE(t.reg.requests_to("/dl/acme/tool-1.0.0.tgz").empty());

        // The same record replayed from a lock file.
        t.cli.write_file(
            kLock,
            Json{{"resolved", Json::array({record})}, {"order", Json::array()}, {"packages", Json::object()}}.dump());
        r = t.cli.run({"pkg", "ci", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], row.error);
        EXPECT_FALSE(t.cli.exists(kInstalled));
        EXPECT_TRUE(t.reg.requests_to("/dl/acme/tool-1.0.0.tgz").empty());
    }
}

}  // namespace
}  // namespace vorl_duvu::test
