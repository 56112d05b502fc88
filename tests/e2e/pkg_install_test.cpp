// zuvu-zuzi pkg install against the fake registry, with tarballs built and
// signed in the test: the resolve request, the signing key, the download and
// its checks, the unpack and swap, the scripts, the state files and the
// printed result; the refusals of a deliberate install; what is left on disk
// when a package fails part-way.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include "core/crypto.hpp"
#include "core/integrity.hpp"
#include "support/envelope.hpp"
#include "support/fake_programs.hpp"
#include "support/installing.hpp"
#include "support/mounts.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(PkgInstall, FreshInstallWritesModuleStateAndEnvelope) {
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0",
                                        {{"install.sh",
                                          "echo script-out\necho $VORLPKG_TOKEN$VORL_DUVU_TOKEN > "
                                          "tokens.txt\nls -l /proc/$$/fd | grep -c socket: > sockets.txt\n"
                                          "echo x >> runs.txt\n"},
                                         {"lib/a.txt", "payload"}})}));
    auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0", "--json"},
                       {.env = {{"VORLPKG_TOKEN", "leak1"}, {"VORL_DUVU_TOKEN", "leak2"}}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();

    const Json env = r.json_out();  // stdout holds the envelope alone
    EXPECT_EQ(env["data"], Json::parse(R"({"installed": [{"name": "acme/tool", "version": "1.0.0", "type": "app"}],
                                           "count": 1})"));
    EXPECT_NE(r.err.find("script-out"), std::string::npos) << r.err;
    EXPECT_EQ(targets(t.reg),
              (Strings{"POST /api/packages/resolve", "GET /api/signing-key", "GET /dl/acme/tool-1.0.0.tgz",
                       "GET /api/packages/acme/tool/1.0.0/manifest", "GET /api/packages/acme/tool/1.0.0/manifest"}));
    EXPECT_EQ(t.reg.requests().at(0).body, R"({"packages":{"acme/tool":"1.0.0"},"platform":"linux"})");

    // The script ran in the module folder, without the registry tokens or
    // any of the connections to the registry.
    const std::string mod = std::string(kPrefix) + "/acme/tool";
    EXPECT_EQ(t.cli.read_file(mod + "/tokens.txt"), "\n");
    EXPECT_EQ(t.cli.read_file(mod + "/sockets.txt"), "0\n");
    EXPECT_EQ(t.cli.read_file(mod + "/lib/a.txt"), "payload");
    EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), (Strings{"tool"}));  // no work folder left
    EXPECT_TRUE(t.cli.exists(std::string(kPrefix) + "/.cache/acme__tool-1.0.0.tgz"));

    const Json installed = t.installed();
    const Json& rec = installed["acme/tool"];
    EXPECT_EQ(keys_of(rec),
              (Strings{"version", "type", "owner", "slug", "dependencies", "needs_sudo", "installedAt", "integrity",
                       "org_id", "org_name", "dev", "optional", "delivered_skills", "registered_permissions",
                       "module_digest", "module_bytes", "module_facts", "agent_permissions"}));
    EXPECT_EQ(rec["integrity"], core::integrity::sha256_file(t.cli.home() / kPrefix / ".cache/acme__tool-1.0.0.tgz"));
    const Json lock = core::json::parse(t.cli.read_file(kLock));
    EXPECT_EQ(keys_of(lock), (Strings{"resolved", "order", "packages", "generatedAt"}));
    EXPECT_EQ(lock["order"], Json::array({"acme/tool"}));
    EXPECT_EQ(keys_of(lock["packages"]["acme/tool"]),
              (Strings{"version", "type", "owner", "slug", "integrity", "dependencies", "tarball", "org_id", "dev",
                       "optional"}));
    EXPECT_EQ(lock["packages"]["acme/tool"]["integrity"], rec["integrity"]);
    EXPECT_TRUE(t.cli.exists(std::string(kPrefix) + "/.cache/registry-keys.json"));
}

TEST(PkgInstall, RerunHealsWithoutDownloadAndReinstallsAMissingFolder) {
    Installing t;
    // A skill the user keeps under the package's skill name: every heal
    // compares it with the package's, through a scratch copy that must not
    // count as something written.
    t.cli.write_file(".claude/skills/s/SKILL.md", "mine");
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0",
                                        {{"install.sh", "echo x >> runs.txt\n"}, {"skills/s/SKILL.md", "theirs"}})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool"}).exit_code, 0);
    const std::string at = t.installed()["acme/tool"]["installedAt"];
    t.reg.clear_requests();
    // What a run with nothing to change must leave as it was: the state
    // files' bytes and times, and the prefix folder, which a record of
    // intent or a kept state file would change.
    const auto unchanged = [&] {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& rel : {kInstalled, kLock, std::string(kPrefix), std::string(kPrefix) + "/acme"}) {
            struct stat st {};
            EXPECT_EQ(::lstat((t.cli.home() / rel).c_str(), &st), 0) << rel;
            const bool file = S_ISREG(st.st_mode);
            out.emplace_back(file ? t.cli.read_file(rel) : rel,
                             std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
        }
        return out;
    };
    const auto before = unchanged();

    auto r = t.cli.run({"pkg", "install", "acme/tool"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, "1 package(s) installed. (run: zuvu-zuzi pkg list)\n");
    EXPECT_TRUE(t.reg.requests_to("/dl/acme/tool-1.0.0.tgz").empty());
    // Heal only: no manifest asked for the pin check either.
    EXPECT_EQ(targets(t.reg), (Strings{"POST /api/packages/resolve", "GET /api/signing-key"}));
    const std::string mod = std::string(kPrefix) + "/acme/tool";
    EXPECT_EQ(t.cli.read_file(mod + "/runs.txt"), "x\n");
    EXPECT_EQ(t.installed()["acme/tool"]["installedAt"], at);
    EXPECT_EQ(unchanged(), before);
    // Replaying the lock finds the same: nothing to write either.
    r = t.cli.run({"pkg", "ci"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(unchanged(), before);
    EXPECT_EQ(t.cli.read_file(".claude/skills/s/SKILL.md"), "mine");

    // A record whose folder is gone (an install cut short) installs again.
    stdfs::remove_all(t.cli.home() / mod);
    r = t.cli.run({"pkg", "install", "acme/tool"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(t.reg.requests_to("/dl/acme/tool-1.0.0.tgz").size(), 1u);
    EXPECT_EQ(t.cli.read_file(mod + "/runs.txt"), "x\n");
}

// A heal with nothing to change in the packages still writes the lock file
// when what it would write differs from the bytes it read: gone, without
// the package's entry, or laid out otherwise. The packages' record stays.
TEST(PkgInstall, AHealWritesTheLockFileWhenItAloneChanges) {
    const struct {
        const char* name;
        std::function<void(Installing&, const Json&)> change;
    } rows[] = {
        {"gone", [](Installing& t, const Json&) { stdfs::remove(t.cli.home() / kLock); }},
        {"without the entry",
         [](Installing& t, const Json& lock) {
             Json emptied = lock;
             emptied["resolved"] = Json::array();
             emptied["order"] = Json::array();
             t.cli.write_file(kLock, core::json::to_pretty(emptied));
         }},
        {"laid out otherwise",
         [](Installing& t, const Json& lock) { t.cli.write_file(kLock, core::json::to_compact(lock)); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {})}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool"}).exit_code, 0);
        const std::string installed = t.cli.read_file(kInstalled);
        const Json lock = core::json::parse(t.cli.read_file(kLock));
        row.change(t, lock);
        const auto r = t.cli.run({"pkg", "install", "acme/tool"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.reg.requests_to("/dl/acme/tool-1.0.0.tgz").size(), 1u) << "healed, not installed again";
        const std::string written = t.cli.read_file(kLock);
        const Json now = core::json::parse(written);
        EXPECT_EQ(written, core::json::to_pretty(now));
        for (const char* key : {"resolved", "order"}) EXPECT_EQ(now[key], lock[key]) << key;
        EXPECT_EQ(t.cli.read_file(kInstalled), installed);
    }
}

// Under a umask that gives the group write, what the install script makes
// in the module is as closed to others as what was unpacked: the next
// install heals the folder rather than taking it for one another rewrote.
TEST(PkgInstall, WhatAScriptMakesUnderAGroupUmaskLeavesTheFolderHealable) {
    Installing t;
    t.resolve_to(Json::array(
        {t.publish("acme", "tool", "1.0.0", {{"install.sh", "mkdir -p made && echo x > made/runs.txt\n"}})}));
    const mode_t before = ::umask(002);
    const auto first = t.cli.run({"pkg", "install", "acme/tool"});
    const auto again = t.cli.run({"pkg", "install", "acme/tool"});
    ::umask(before);
    ASSERT_EQ(first.exit_code, 0) << first.describe();
    ASSERT_EQ(again.exit_code, 0) << again.describe();
    const std::string mod = std::string(kPrefix) + "/acme/tool";
    for (const std::string rel : {"made", "made/runs.txt"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((t.cli.home() / mod / rel).c_str(), &st), 0) << rel;
        EXPECT_EQ(st.st_mode & 022, 0u) << rel;
    }
    EXPECT_EQ(t.reg.requests_to("/dl/acme/tool-1.0.0.tgz").size(), 1u);
}

TEST(PkgInstall, UpgradeWhoseScriptFailsKeepsTheOldVersion) {
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool"}).exit_code, 0);
    const std::string before = t.cli.read_file(kInstalled);

    t.resolve_to(Json::array({t.publish("acme", "tool", "2.0.0", {{"v.txt", "two"}, {"install.sh", "exit 3\n"}})}));
    auto r = t.cli.run({"pkg", "install", "acme/tool", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    const std::string mod = std::string(kPrefix) + "/acme/tool";
    EXPECT_EQ(r.json_err()["data"]["error"],
              fmt::format("script exited with exit status: 3: {}", (t.cli.home() / mod / "install.sh").string()));
    EXPECT_EQ(t.cli.read_file(mod + "/v.txt"), "one");
    EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), (Strings{"tool"}));
    EXPECT_EQ(t.cli.read_file(kInstalled), before);
}

// acme/tool 1.0.0, delivering the skill use-tool, installed; 2.0.0,
// which no longer ships it, resolved. Both records, in that order.
std::pair<Json, Json> installed_then_dropping(Installing& t) {
    const Json one = t.publish("acme", "tool", "1.0.0", {{"skills/use-tool/SKILL.md", "use 1.0.0"}});
    const Json two = t.publish("acme", "tool", "2.0.0", {{"v.txt", "two"}});
    t.resolve_to(Json::array({one}));
    EXPECT_EQ(t.cli.run({"pkg", "install", "acme/tool"}).exit_code, 0);
    t.resolve_to(Json::array({two}));
    return {one, two};
}

// The one quarantined copy the envelope of `r` reports.
stdfs::path quarantined_by(const RunResult& r) {
    const Json env = r.json_out();
    const Json* removed = find_hint(env, "SKILLS_REMOVED");
    if (!removed) {
        ADD_FAILURE() << "no SKILLS_REMOVED: " << r.out;
        return {};
    }
    const Json quarantined = (*removed)["data"]["quarantined"];
    if (quarantined.size() != 1u) {
        ADD_FAILURE() << removed->dump();
        return {};
    }
    return quarantined[0].get<std::string>();
}

// A skill the new version drops is quarantined beside the copies already
// there, never over them: one of the same name and second (the skill
// quarantined twice within it) keeps what it holds, and this one takes the
// next free name.
TEST(PkgInstall, ADroppedSkillIsQuarantinedBesideCopiesOfTheSameSecond) {
    Installing t;
    const auto [one, two] = installed_then_dropping(t);
    // Every second the upgrade may read, taken already.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    Strings earlier;
    for (auto second = now; second < now + 60; ++second) {
        earlier.push_back(fmt::format("use-tool-{}", second));
        t.cli.write_file(".vorl/orphaned-skills/" + earlier.back() + "/SKILL.md", "earlier");
    }
    const auto r = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    for (const auto& name : earlier)
        EXPECT_EQ(t.cli.read_file(".vorl/orphaned-skills/" + name + "/SKILL.md"), "earlier") << name;
    const stdfs::path q = quarantined_by(r);
    EXPECT_TRUE(q.filename().string().ends_with("-2")) << q;
    const std::string name = q.filename().string();
    EXPECT_EQ(std::count(earlier.begin(), earlier.end(), name.substr(0, name.size() - 2)), 1) << q;
    EXPECT_EQ(t.cli.read_file(stdfs::relative(q, t.cli.home()) / "SKILL.md"), "use 1.0.0");
    EXPECT_FALSE(t.cli.exists(".claude/skills/use-tool"));

    // The record of a change that quarantined under such a name is one the
    // next verb reads and finishes: killed once the state was saved, the
    // change is finished, and nothing quarantined goes.
    t.resolve_to(Json::array({one}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    ASSERT_TRUE(t.cli.exists(".claude/skills/use-tool/SKILL.md"));
    t.resolve_to(Json::array({two}));
    RunOptions killing;
    killing.env["ZUVU_TEST_CRASH_AT"] = "saved";
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@2.0.0"}, killing).signal, SIGKILL);
    const auto next = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"});
    ASSERT_EQ(next.exit_code, 0) << next.describe();
    EXPECT_EQ(t.installed()["acme/tool"]["version"], "2.0.0");
    for (const auto& name : earlier)
        EXPECT_EQ(t.cli.read_file(".vorl/orphaned-skills/" + name + "/SKILL.md"), "earlier") << name;
    EXPECT_EQ(t.cli.read_file(stdfs::relative(q, t.cli.home()) / "SKILL.md"), "use 1.0.0");
    Strings fresh;
    for (const auto& copy : entries(t.cli, ".vorl/orphaned-skills"))
        if (std::find(earlier.begin(), earlier.end(), copy) == earlier.end()) fresh.push_back(copy);
    ASSERT_EQ(fresh.size(), 2u) << next.describe();
    for (const auto& copy : fresh)
        EXPECT_EQ(t.cli.read_file(".vorl/orphaned-skills/" + copy + "/SKILL.md"), "use 1.0.0") << copy;
}

// Another run takes the quarantine's name between its choice and the copy
// landing there: that copy stays as it is (never set aside, to go when the
// change commits), and this one takes the next free name.
TEST(PkgInstall, AQuarantinedCopyPutAtTheChosenNameMeanwhileStays) {
    Installing t;
    installed_then_dropping(t);
    RunOptions racing;
    racing.env["ZUVU_TEST_SWITCH"] = "quarantine-name-taken";
    const auto r = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"}, racing);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const std::string mine = quarantined_by(r).filename().string();
    ASSERT_TRUE(mine.ends_with("-2")) << mine;
    const std::string theirs = mine.substr(0, mine.size() - 2);
    EXPECT_EQ(t.cli.read_file(".vorl/orphaned-skills/" + theirs + "/SKILL.md"), "another run's copy");
    EXPECT_EQ(t.cli.read_file(".vorl/orphaned-skills/" + mine + "/SKILL.md"), "use 1.0.0");
    EXPECT_EQ(entries(t.cli, ".vorl/orphaned-skills"), (Strings{theirs, mine}));
    EXPECT_FALSE(t.cli.exists(".claude/skills/use-tool"));
}

// Which missing or wrong signing material stops an install, with and
// without --allow-unsigned.
TEST(PkgInstall, SignatureLadder) {
    struct Row {
        std::string name;
        std::function<void(Json&, Installing&)> change;
        bool allow_unsigned;
        std::string error;  // empty: installs
    };
    const std::vector<Row> rows = {
        {"signed", [](Json&, Installing&) {}, false, ""},
        {"no integrity", [](Json& r, Installing&) { r.erase("integrity"); }, false,
         "refusing to install acme/tool@1.0.0: no trusted integrity hash (pass --allow-unsigned to override)"},
        {"no integrity, signature over the real digest", [](Json& r, Installing&) { r.erase("integrity"); }, true,
         "signature verification FAILED for acme/tool@1.0.0: refusing to install"},
        {"no integrity and no signature", [](Json& r, Installing&) { r.erase("integrity"), r.erase("signature"); },
         true, ""},
        {"wrong integrity", [](Json& r, Installing&) { r["integrity"] = "sha256-" + std::string(64, '0'); }, true,
         "integrity check failed for acme/tool@1.0.0: expected sha256-" + std::string(64, '0') + ", got sha256-"},
        {"unsigned", [](Json& r, Installing&) { r.erase("signature"); }, false,
         "refusing to install acme/tool@1.0.0: release is not signed (pass --allow-unsigned to override)"},
        {"unsigned, allowed", [](Json& r, Installing&) { r.erase("signature"); }, true, ""},
        // An ownerless record is named by its slug alone (another name is refused before the key is asked).
        {"no owner", [](Json& r, Installing&) { r.erase("owner"), r["name"] = "tool"; }, false,
         "cannot verify tool@1.0.0: no owner to bind a signature to (pass --allow-unsigned to override)"},
        {"no key",
         [](Json&, Installing& t) {
             t.reg.on("GET", "/api/signing-key", Reply::json(404, {{"error", "none"}}));
         },
         false, "cannot verify acme/tool@1.0.0: registry signing key unavailable (pass --allow-unsigned to override)"},
        {"no key, allowed",
         [](Json&, Installing& t) {
             t.reg.on("GET", "/api/signing-key", Reply::json(404, {{"error", "none"}}));
         },
         true, ""},
        {"other key id", [](Json& r, Installing&) { r["signing_key_id"] = "k2"; }, true,
         "signing-key mismatch for acme/tool@1.0.0: signed by k2, pinned key is k1"},
        {"bad signature",
         [](Json& r, Installing& t) {
             r["signature"] = t.key.sign_b64(
                 core::crypto::signature_message("acme", "tool", "1.0.1", r["integrity"].get<std::string>()));
         },
         true, "signature verification FAILED for acme/tool@1.0.0: refusing to install"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        Json record = t.publish("acme", "tool", "1.0.0", {});
        row.change(record, t);
        t.resolve_to(Json::array({record}));
        Strings args{"pkg", "install", "acme/tool", "--json"};
        if (row.allow_unsigned) args.push_back("--allow-unsigned");
        auto r = t.cli.run(args);
        if (row.error.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_TRUE(t.cli.exists(std::string(kPrefix) + "/acme/tool/package.json"));
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        const std::string error = r.json_err()["data"]["error"];
        EXPECT_TRUE(error.starts_with(row.error)) << error;
        // Nothing of a refused download is written: no module, no cache file, no state.
        EXPECT_FALSE(t.cli.exists(std::string(kPrefix) + "/acme"));
        EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/.cache"),
                  row.name.starts_with("no key") ? Strings{} : Strings{"registry-keys.json"});
        EXPECT_FALSE(t.cli.exists(kInstalled));
    }
}

// The archive is checked while it downloads, but its verdict comes after the
// integrity and signature checks, as if it were read afterwards; a refused
// archive stays in the cache and nothing is unpacked.
TEST(PkgInstall, HostileTarballIsRefusedWithNothingUnpacked) {
    const std::string cached = "/.cache/acme__tool-1.0.0.tgz";
    const struct {
        const char* name;
        std::optional<std::string> served;  // other bytes than the package's tarball, signed all the same
        bool wrong_integrity;
        std::string error;
        bool stays_cached;
    } rows[] = {
        {"escaping link", std::nullopt, false,
         "refusing to install unsafe tarball (path traversal / escaping link):\n"
         "  symlink target escapes package dir: ../../../../outside.txt",
         true},
        {"escaping link, wrong integrity", std::nullopt, true, "integrity check failed for acme/tool@1.0.0", false},
        {"not a gzip tarball", "<html>not found</html>", false, "cannot inspect tarball ", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        Json record = t.publish("acme", "tool", "1.0.0", {}, {{"escape", "../../../../outside.txt"}});
        if (row.served) {
            t.reg.on("GET", record["tarball"].get<std::string>(), Reply::bytes(200, *row.served));
            record["integrity"] = core::integrity::sha256_bytes(*row.served);
            record["signature"] = t.key.sign_b64(
                core::crypto::signature_message("acme", "tool", "1.0.0", record["integrity"].get<std::string>()));
        }
        if (row.wrong_integrity) record["integrity"] = "sha256-" + std::string(64, '0');
        t.resolve_to(Json::array({record}));
        auto r = t.cli.run({"pkg", "install", "acme/tool", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        const std::string error = r.json_err()["data"]["error"];
        EXPECT_TRUE(error.starts_with(row.error)) << error;
        if (row.served) {
            EXPECT_TRUE(error.ends_with(cached)) << error;
        }
        EXPECT_EQ(t.cli.exists(std::string(kPrefix) + cached), row.stays_cached);
        EXPECT_FALSE(t.cli.exists(std::string(kPrefix) + "/acme"));
        EXPECT_FALSE(t.cli.exists(kInstalled));
    }
}

// The program writes a mark of its own at the top of a module folder it
// makes until the change ends: a package that ships anything under that
// name there is refused before anything changes, a first install and an
// upgrade alike (the version installed stays whole); the name deeper in the
// tree is the package's like any other.
TEST(PkgInstall, APackageShippingTheProgramsMarkAtItsTopIsRefusedFirst) {
    const std::string mark = ".zuvu-zuzi-made";
    const struct {
        const char* name;
        std::string member;
        bool upgrade;
        bool refused;
    } rows[] = {
        {"a file at the top", mark, false, true},
        {"a folder at the top, spelled from ./, over an installed version", "./" + mark + "/notes.txt", true, true},
        {"a file deeper in the tree", "docs/" + mark, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        const std::string module = std::string(kPrefix) + "/acme/tool";
        if (row.upgrade) {
            t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"a.txt", "one"}})}));
            ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool"}).exit_code, 0);
        }
        const std::string installed_before = t.cli.exists(kInstalled) ? t.cli.read_file(kInstalled) : "";
        t.resolve_to(Json::array({t.publish("acme", "tool", "2.0.0", {{"a.txt", "two"}, {row.member, "mine"}})}));
        auto r = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"});
        if (!row.refused) {
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_EQ(t.cli.read_file(module + "/" + row.member), "mine");
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        const std::string error = r.json_err()["data"]["error"];
        EXPECT_EQ(error, "refusing to install acme/tool@2.0.0: its tarball ships " + mark +
                             " at its top, a name zuvu-zuzi keeps for the mark it writes into the folders it makes");
        EXPECT_TRUE(pending_record(t.cli).is_null());
        EXPECT_EQ(t.cli.exists(kInstalled) ? t.cli.read_file(kInstalled) : "", installed_before);
        EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), row.upgrade ? Strings{"tool"} : Strings{});
        if (row.upgrade) {
            EXPECT_EQ(t.cli.read_file(module + "/a.txt"), "one");
            EXPECT_FALSE(t.cli.exists(module + "/" + mark));
        }
    }
}

// A tarball of many blocks is inspected on a worker while it downloads: its
// files and refusals come back whole, and a transfer broken part-way ends
// the worker with the transfer's own words, nothing cached or unpacked.
TEST(PkgInstall, ALargeTarballIsInspectedWhileItArrives) {
    // Some 3 MiB of tarball: the download's ring of 1 MiB is filled thrice.
    std::string big(3 << 19, '\0');
    std::uint64_t x = 88172645463325252ull;  // xorshift: incompressible, so every byte is a block's
    for (auto& c : big) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    const std::string cached = std::string(kPrefix) + "/.cache/acme__tool-1.0.0.tgz";
    const struct {
        const char* name;
        bool escaping_link;
        bool cut_short;
        std::string error;  // empty: installed
    } rows[] = {
        {"whole", false, false, ""},
        {"an escaping link among the blocks", true, false,
         "refusing to install unsafe tarball (path traversal / escaping link):\n"
         "  symlink target escapes package dir: ../../x"},
        {"cut short", false, true, "downloading acme/tool@1.0.0 to "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        std::map<std::string, std::string> links;
        if (row.escaping_link) links["escape"] = "../../x";
        Json record = t.publish("acme", "tool", "1.0.0", {{"a.bin", big}, {"b/c.bin", big.substr(1000)}}, links);
        if (row.cut_short) {
            const std::string tgz = make_tgz(
                {{"package.json", manifest_json("acme/tool", "1.0.0")}, {"a.bin", big}, {"b/c.bin", big.substr(1000)}});
            t.reg.on("GET", record["tarball"].get<std::string>(),
                     Reply::cut_short(200, tgz.substr(0, tgz.size() * 2 / 3), tgz.size(), "application/gzip"));
        }
        t.resolve_to(Json::array({record}));
        auto r = t.cli.run({"pkg", "install", "acme/tool", "--json"});
        if (row.error.empty()) {
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/tool/a.bin"), big);
            EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/tool/b/c.bin"), big.substr(1000));
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        const std::string error = r.json_err()["data"]["error"];
        EXPECT_TRUE(error.starts_with(row.error)) << error;
        // No temporary of the download left beside the pinned key.
        Strings cache = {"registry-keys.json"};
        if (!row.cut_short) cache.insert(cache.begin(), "acme__tool-1.0.0.tgz");
        EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/.cache"), cache);
        EXPECT_FALSE(t.cli.exists(std::string(kPrefix) + "/acme"));
        EXPECT_FALSE(t.cli.exists(kInstalled));
    }
}

TEST(PkgInstall, FailureInTheMiddleRecordsWhatInstalled) {
    Installing t;
    Json bad = t.publish("acme", "b", "1.0.0", {});
    bad["integrity"] = "sha256-" + std::string(64, 'f');
    t.resolve_to(Json::array({t.publish("acme", "a", "1.0.0", {}), bad, t.publish("acme", "c", "1.0.0", {})}));
    auto r = t.cli.run({"pkg", "install", "acme/a", "acme/b", "acme/c", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(keys_of(t.installed()), (Strings{"acme/a"}));
    EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), (Strings{"a"}));
    const Json lock = core::json::parse(t.cli.read_file(kLock));
    EXPECT_EQ(keys_of(lock["packages"]), (Strings{"acme/a"}));
    EXPECT_TRUE(t.reg.requests_to("/dl/acme/c-1.0.0.tgz").empty());
}

TEST(PkgInstall, OptionalFailureIsSkipped) {
    Installing t;
    Json broken = t.publish("acme", "extra", "1.0.0", {});
    broken["tarball"] = "/dl/gone.tgz";
    broken["optional"] = true;
    t.reg.on("GET", "/dl/gone.tgz", Reply::empty(404));
    t.resolve_to(Json::array({broken, t.publish("acme", "tool", "1.0.0", {})}));
    auto r = t.cli.run({"pkg", "install", "acme/tool", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_NE(r.err.find("skip optional acme/extra: download failed for acme/extra@1.0.0: HTTP 404"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.json_out()["data"]["count"], 1);
    EXPECT_EQ(keys_of(t.installed()), (Strings{"acme/tool"}));
}

TEST(PkgInstall, ConcurrentInstallsAreSerialisedAndLoseNoRecord) {
    Installing t;
    Json a = t.publish("acme", "a", "1.0.0", {{"install.sh", "sleep 0.3\n"}});
    Json b = t.publish("acme", "b", "1.0.0", {{"install.sh", "sleep 0.3\n"}});
    t.reg.on("POST", "/api/packages/resolve", [a, b](const RecordedRequest& req) {
        const bool wants_a = req.json()["packages"].contains("acme/a");
        return Reply::json(200, {{"resolved", Json::array({wants_a ? a : b})}});
    });
    auto first = std::async(std::launch::async, [&] { return t.cli.run({"pkg", "install", "acme/a"}); });
    auto second = std::async(std::launch::async, [&] { return t.cli.run({"pkg", "install", "acme/b"}); });
    const auto ra = first.get();
    const auto rb = second.get();
    ASSERT_EQ(ra.exit_code, 0) << ra.describe();
    ASSERT_EQ(rb.exit_code, 0) << rb.describe();
    Strings names = keys_of(t.installed());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Strings{"acme/a", "acme/b"}));
    const Json lock = core::json::parse(t.cli.read_file(kLock));
    EXPECT_EQ(lock["packages"].size(), 2u);
}

TEST(PkgInstall, NoReferencesReinstallsWhatIsRecorded) {
    Installing t;
    auto r = t.cli.run({"pkg", "install", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["data"], Json::parse(R"({"installed": [], "note": "nothing to install"})"));
    EXPECT_EQ(t.reg.request_count(), 0u);

    t.cli.write_file(kInstalled, R"({"acme/a": {"version": "1.2.3"}, "acme/b": {"version": 7}})");
    t.reg.on("POST", "/api/packages/resolve", Reply::json(200, {{"resolved", Json::array()}}));
    r = t.cli.run({"pkg", "install"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, "0 package(s) installed. (run: zuvu-zuzi pkg list)\n");
    EXPECT_EQ(t.reg.requests_to("/api/packages/resolve").at(0).body,
              R"({"packages":{"acme/a":"1.2.3","acme/b":"latest"},"platform":"linux"})");
    EXPECT_TRUE(t.cli.exists(kLock));
}

TEST(PkgInstall, RequestCarriesOptionsAndLooksUpPublicIds) {
    Installing t;
    t.reg.on("GET", "/api/pages/pg_abc", Reply::json(200, {{"page", {{"owner", "acme"}, {"slug", "tool"}}}}));
    t.reg.on("POST", "/api/packages/resolve", Reply::json(200, {{"resolved", Json::array()}}));
    auto r = t.cli.run({"pkg", "install", "pg_abc@2.0.0", "other/x@^1", "pg_x/y", "pg", "--org", "acme", "-D",
                        "--platform", "macos", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(
        t.reg.requests_to("/api/packages/resolve").at(0).body,
        R"({"packages":{"acme/tool":"2.0.0","other/x":"^1","pg_x/y":"latest","pg":"latest"},"platform":"macos","org":"acme",)"
        R"("includeDev":true})");
    EXPECT_EQ(t.reg.requests_to("/api/pages/pg_abc").size(), 1u);
}

// A deliberate install ends on every refusal of the resolver.
TEST(PkgInstall, RefusalsEndTheCommand) {
    struct Row {
        std::string name;
        Json body;
        Strings codes;  // the envelope's hint codes after the error map's own
    };
    const std::vector<Row> rows = {
        {"missing", {{"error", "unknown"}, {"missing", {"acme/nope"}}}, {}},
        {"cycle",
         {{"error", "cycle"}, {"data", {{"cycle", {"acme/a", "acme/b"}}}}},
         {"CYCLE_DECLARER", "DEPENDENCY_CYCLE"}},
        {"conflicts",
         {{"error", "conflict"}, {"conflicts", {{{"slug", "acme/lib"}, {"allSpecs", {"^1", "^2"}}}}}},
         {"CONFLICT_DECLARER"}},
        {"not a package", {{"error", "No version of acme/board matches latest"}}, {"NOT_AN_INSTALLABLE_PACKAGE"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        t.cli.write_file(kInstalled, R"({"acme/app": {"version": "1.0.0", "dependencies": {"acme/a": "^1",
                                         "acme/lib": "^1"}}})");
        const std::string before = t.cli.read_file(kInstalled);
        t.reg.on("POST", "/api/packages/resolve", Reply::json(422, row.body));
        t.reg.on("GET", "/api/pages/acme/board", Reply::json(200, {{"page", {{"kind", "board"}}}}));
        auto r = t.cli.run({"pkg", "install", "acme/a", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        const Json env = r.json_err();
        EXPECT_EQ(env["status"], "error");
        EXPECT_EQ(env["data"]["http_status"], 422);
        EXPECT_EQ(env["data"]["response"], row.body);
        Strings ours;
        for (const auto& code : hint_codes(env))
            if (std::find(row.codes.begin(), row.codes.end(), code) != row.codes.end()) ours.push_back(code);
        EXPECT_EQ(ours, row.codes);
        if (row.name == "cycle") {
            EXPECT_EQ(find_hint(env, "DEPENDENCY_CYCLE")->at("message"), "cycle: acme/a -> acme/b -> acme/a");
            EXPECT_EQ(find_hint(env, "CYCLE_DECLARER")->at("message"), "acme/app declares acme/a@^1");
        }
        if (row.name == "not a package") {
            EXPECT_EQ(find_hint(env, "NOT_AN_INSTALLABLE_PACKAGE")->at("cmd"),
                      "zuvu-zuzi repo download acme/board --extract");
        }
        EXPECT_EQ(t.reg.requests_to("/api/packages/resolve").size(), 1u);
        EXPECT_TRUE(t.reg.requests_to("/api/signing-key").empty());
        EXPECT_EQ(t.cli.read_file(kInstalled), before);
    }
}

// Which declared scripts run, how, and which stop the install.
TEST(PkgInstall, ScriptRules) {
    struct Row {
        std::string name;
        Json scripts;
        bool needs_sudo;
        Strings flags;
        std::string error;  // empty: installs
        std::string stderr_has;
        std::vector<Strings> sudo_calls;
    };
    const std::string skipped =
        "skipped acme/tool {} script: needs root. Re-run with --allow-sudo (or "
        "VORL_DUVU_ALLOW_SUDO=1).\n";
    const std::vector<Row> rows = {
        {"needs root, not allowed",
         {{"install", "./i.sh"}, {"postinstall", "p.sh"}},
         true,
         {},
         "",
         fmt::format(fmt::runtime(skipped), "install") + fmt::format(fmt::runtime(skipped), "postinstall"),
         {}},
        {"needs root, allowed", {{"install", "./i.sh"}}, true, {"--allow-sudo"}, "", "ran-i", {{"bash", "I"}}},
        {"ignored", {{"install", "./i.sh"}}, true, {"--ignore-scripts"}, "", "", {}},
        {"missing script", {{"install", "./././gone.sh"}}, false, {}, "", "", {}},
        {"missing outside", {{"install", "../gone.sh"}}, false, {}, "", "", {}},
        {"escapes",
         {{"install", "../outside.sh"}},
         false,
         {},
         "install script path '../outside.sh' escapes the module directory",
         "",
         {}},
        {"absolute",
         {{"postinstall", "/etc/hostname"}},
         false,
         {},
         "postinstall script path '/etc/hostname' escapes the module directory",
         "",
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        FakePrograms fakes;
        fakes.add("sudo", {.shell = "exec \"$@\""});
        t.cli.prepend_path(fakes.dir());
        t.cli.write_file(std::string(kPrefix) + "/acme/outside.sh", "echo outside\n");
        Json record = t.publish("acme", "tool", "1.0.0", {{"i.sh", "echo ran-i >&2\n"}, {"p.sh", "echo ran-p >&2\n"}});
        record["scripts"] = row.scripts;
        record["needs_sudo"] = row.needs_sudo;
        t.resolve_to(Json::array({record}));
        Strings args{"pkg", "install", "acme/tool"};
        args.insert(args.end(), row.flags.begin(), row.flags.end());
        auto r = t.cli.run(args);
        const stdfs::path mod = t.cli.home() / kPrefix / "acme/tool";
        std::vector<Strings> calls;
        for (auto call : fakes.calls("sudo")) {
            // Named from the module folder it runs in, held open.
            if (call.size() == 2 && call[1] == "./i.sh") call[1] = "I";
            calls.push_back(call);
        }
        EXPECT_EQ(calls, row.sudo_calls);
        if (row.error.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_NE(r.err.find(row.stderr_has), std::string::npos) << r.err;
            EXPECT_EQ(t.installed()["acme/tool"]["needs_sudo"], row.needs_sudo);
            if (row.name == "ignored") {
                EXPECT_EQ(r.err.find("ran-i"), std::string::npos) << r.err;
            }
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
        EXPECT_FALSE(stdfs::exists(mod));
        EXPECT_EQ(r.err.find("outside\n"), std::string::npos) << r.err;
    }
}

// An older version chosen for an installed package is refused unless pinned.
TEST(PkgInstall, DowngradesNeedAnExactPin) {
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "2.0.0", {{"v.txt", "two"}})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool"}).exit_code, 0);
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.9.0", {{"v.txt", "old"}})}));
    auto r = t.cli.run({"pkg", "install", "acme/app", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(env["data"]["count"], 0);
    ASSERT_FALSE(hint_codes(env).empty());
    EXPECT_EQ(hint_codes(env).front(), "DOWNGRADE_REFUSED");
    EXPECT_EQ(t.installed()["acme/tool"]["version"], "2.0.0");

    r = t.cli.run({"pkg", "install", "tool@1.9.0", "--json"});  // a bare slug pins the owner's package
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(t.installed()["acme/tool"]["version"], "1.9.0");
    EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/tool/v.txt"), "old");
}

// After a run that changed packages, their publish-time dependency pins are
// compared with what the names denote today.
TEST(PkgInstall, DependencyPinsAreChecked) {
    Installing t;
    t.resolve_to(Json::array({t.publish(
        "acme", "app", "1.0.0",
        {{"package.json", R"({"deps_resolved": {"acme/same": "pg_1", "acme/swapped": "pg_2", "acme/moved": "pg_3",
                                                "acme/lost": "pg_4", "acme/bad": 5}})"}})}));
    t.reg.on("GET", "/api/pages/acme/same", Reply::json(200, {{"page", {{"public_id", "pg_1"}}}}));
    t.reg.on("GET", "/api/pages/acme/swapped", Reply::json(200, {{"page", {{"public_id", "pg_other"}}}}));
    t.reg.on("GET", "/api/pages/acme/moved", Reply::json(404, {{"error", "gone"}}));
    t.reg.on("GET", "/api/pages/pg_3", Reply::json(200, {{"page", {{"owner", "acme"}, {"slug", "new-name"}}}}));
    t.reg.on("GET", "/api/pages/acme/lost", Reply::json(404, {{"error", "gone"}}));
    t.reg.on("GET", "/api/pages/pg_4", Reply::json(404, {{"error", "gone"}}));
    auto r = t.cli.run({"pkg", "install", "acme/app", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    Strings pins;
    for (const auto& code : hint_codes(env))
        if (code.starts_with("DEPS_")) pins.push_back(code);
    EXPECT_EQ(pins, (Strings{"DEPS_PIN_DIVERGED", "DEPS_PIN_MOVED"}));
    EXPECT_EQ(find_hint(env, "DEPS_PIN_DIVERGED")->at("cmd"), "zuvu-zuzi pkg install pg_2");
    EXPECT_EQ(find_hint(env, "DEPS_PIN_MOVED")->at("message"),
              "acme/moved no longer resolves by name, but its publish-time pin does: the page now lives at "
              "acme/new-name");
    // The local manifest had the pins: the registry's copy was not asked for
    // them (the one manifest request is the posture's).
    EXPECT_EQ(t.reg.requests_to("/api/packages/acme/app/1.0.0/manifest").size(), 1u);
}

// An upgrade killed at a few points leaves state files that parse, and the
// next install of the same reference heals to a state that matches the disk.
TEST(PkgInstall, KilledUpgradeHealsOnTheNextRun) {
    struct Row {
        std::string name;
        std::string crash_at;    // ZUVU_TEST_CRASH_AT, or empty
        std::string install_sh;  // v2's install script
    };
    const std::vector<Row> rows = {
        {"mid-download", "download", "true\n"},
        {"mid-extraction", "extract", "true\n"},
        {"during the install script", "", "kill -KILL $PPID\n"},
        {"between the swap and the state write", "scripts", "true\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool"}).exit_code, 0);

        t.resolve_to(
            Json::array({t.publish("acme", "tool", "2.0.0", {{"v.txt", "two"}, {"install.sh", row.install_sh}})}));
        RunOptions killing;
        if (!row.crash_at.empty()) killing.env["ZUVU_TEST_CRASH_AT"] = row.crash_at;
        auto killed = t.cli.run({"pkg", "install", "acme/tool"}, killing);
        ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
        EXPECT_TRUE(core::json::try_parse(t.cli.read_file(kInstalled)).has_value());
        if (auto lock = t.cli.read_file_if_exists(kLock)) {
            EXPECT_TRUE(core::json::try_parse(*lock).has_value());
        }

        // The next run, with a script that does not kill.
        t.resolve_to(Json::array({t.publish("acme", "tool", "2.0.0", {{"v.txt", "two"}, {"install.sh", "true\n"}})}));
        auto r = t.cli.run({"pkg", "install", "acme/tool", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.installed()["acme/tool"]["version"], "2.0.0");
        EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/tool/v.txt"), "two");
        EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), (Strings{"tool"}));
        EXPECT_EQ(core::json::parse(t.cli.read_file(kLock))["packages"]["acme/tool"]["version"], "2.0.0");
    }
}

// acme/tool 1.0.0 installed, then the prefix moved into the lower layer
// ("image") of an overlay mounted in its place; none where mounting is not
// allowed.
std::unique_ptr<Mount> installed_in_a_lower_layer(Installing& t) {
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
    EXPECT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    const stdfs::path prefix = t.cli.home() / kPrefix;
    const stdfs::path lower = t.cli.home() / "image";
    stdfs::rename(prefix, lower);
    return Mount::overlay(lower, prefix);
}

// A prefix whose module folders come from an overlay's lower layer (a
// container image that already holds an install): an upgrade sets the old
// folder aside although a rename cannot move it, and an uninstall removes it.
TEST(PkgInstall, UpgradeOverALowerLayerFolder) {
    Installing t;
    const auto overlay = installed_in_a_lower_layer(t);
    if (HasFailure()) return;
    if (!overlay) GTEST_SKIP() << Mount::why_not();

    t.resolve_to(Json::array({t.publish("acme", "tool", "2.0.0", {{"v.txt", "two"}})}));
    auto r = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/tool/v.txt"), "two");
    EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), (Strings{"tool"}));
    r = t.cli.run({"pkg", "uninstall", "acme/tool", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), Strings{});
    EXPECT_EQ(t.cli.read_file("image/acme/tool/v.txt"), "one");  // the image itself is never written
}

// A kill while the old folder is copied off the lower layer leaves the
// copy's temporary beside it, which no record names: the next package verb
// removes it (its writer is gone) and says so.
TEST(PkgInstall, ACopyAcrossFileSystemsCutByAKillIsRemovedByTheNextVerb) {
    Installing t;
    const auto overlay = installed_in_a_lower_layer(t);
    if (HasFailure()) return;
    if (!overlay) GTEST_SKIP() << Mount::why_not();

    t.resolve_to(Json::array({t.publish("acme", "tool", "2.0.0", {{"v.txt", "two"}})}));
    auto killed = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"},
                            {.env = {{"ZUVU_TEST_SIGNAL_AT", "KILL:move-copy"}}});
    ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
    bool copy_left = false;
    for (const auto& name : entries(t.cli, std::string(kPrefix) + "/acme"))
        copy_left = copy_left || (name.starts_with(".zuvu-zuzi-") && name.ends_with(".part"));
    ASSERT_TRUE(copy_left) << "the kill came before the copy";

    auto r = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/acme"), (Strings{"tool"}));
    EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/tool/v.txt"), "two");
    EXPECT_NE(r.out.find("temporary cop"), std::string::npos) << r.out;
}

// pkg add on a full disk: the project's package.json is replaced whole or not
// at all, and no temporary copy stays beside it.
TEST(PkgInstall, AddOnAFullDiskKeepsPackageJson) {
    Installing t;
    const stdfs::path proj = t.cli.home() / "proj";
    const auto volume = Mount::tmpfs(proj, "size=16k");
    if (!volume) GTEST_SKIP() << Mount::why_not();
    const std::string manifest = R"({"name": "x", "dependencies": {"z/z": "1"}, "pad": ")" + std::string(3000, 'p') +
                                 "\"}\n";
    t.cli.write_file("proj/package.json", manifest);
    {
        const std::string block(4096, 'f');
        std::ofstream filler(proj / "filler", std::ios::binary);
        for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), block.size());
    }
    auto r = t.cli.run({"pkg", "add", "acme/a", "--json"}, {.cwd = "proj"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(t.cli.read_file("proj/package.json"), manifest);
    EXPECT_EQ(entries(t.cli, "proj"), (Strings{"filler", "package.json"}));
}

// A pkg add killed between writing its copy of package.json and renaming it
// leaves ".package.json.tmp-XXXXXX" beside it: the next pkg add, holding
// the lock, removes exactly that name and says so.
TEST(PkgInstall, AddRemovesTheCopyAKilledAddLeft) {
    Installing t;
    t.cli.write_file("proj/package.json", R"({"name": "x"})");
    const Strings left = {".package.json.tmp-Ab12Cd"};
    const Strings theirs = {".package.json.tmp-abc", "package.json.tmp-abcdef", ".package.json.tmp-abcdefg",
                            ".notes.json.tmp-abcdef"};
    for (const auto& name : left) t.cli.write_file("proj/" + name, "{\"name\": \"x\"}");
    for (const auto& name : theirs) t.cli.write_file("proj/" + name, "mine");
    t.reg.on("POST", "/api/packages/resolve", Reply::json(200, {{"resolved", Json::array()}}));
    auto r = t.cli.run({"pkg", "add", "acme/a", "--json"}, {.cwd = "proj"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    const Json* hint = find_hint(env, "INTERRUPTED_INSTALL_RECOVERED");
    ASSERT_NE(hint, nullptr) << r.out;
    EXPECT_NE((*hint)["message"].get<std::string>().find(left.at(0)), std::string::npos) << *hint;
    Strings expected = theirs;
    expected.push_back("package.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(t.cli, "proj"), expected);
}

// A package.json that is not a regular file pkg add can read whole (a FIFO,
// a device) ends pkg add at once, left as it is and nothing asked.
TEST(PkgInstall, AddRefusesAPackageJsonItCannotReadWhole) {
    const std::vector<std::pair<std::string, std::function<void(const stdfs::path&)>>> plants = {
        {"a FIFO", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p); }},
    };
    for (const auto& [name, plant] : plants) {
        SCOPED_TRACE(name);
        Installing t;
        stdfs::create_directories(t.cli.home() / "proj");
        plant(t.cli.home() / "proj/package.json");
        auto r = t.cli.run({"pkg", "add", "acme/a", "--json"}, {.cwd = "proj", .timeout = std::chrono::seconds(20)});
        ASSERT_FALSE(r.timed_out) << r.describe();
        EXPECT_LT(r.elapsed, std::chrono::seconds(2)) << r.describe();
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_NE(r.err.find("package.json"), std::string::npos) << r.describe();
        EXPECT_EQ(entries(t.cli, "proj"), (Strings{"package.json"}));
        EXPECT_EQ(t.reg.request_count(), 0u);
    }
}

// pkg add records the references in ./package.json, then installs them.
TEST(PkgInstall, AddRecordsReferencesThenInstalls) {
    struct Row {
        std::string name;
        std::string manifest;
        Strings args;
        std::string written;
    };
    const std::vector<Row> rows = {
        {"dependencies",
         R"({"name": "x", "dependencies": {"acme/a": "^1", "z/z": "1"}})",
         {"acme/a", "acme/b@^1.2.0", "acme/c@latest"},
         "{\n  \"name\": \"x\",\n  \"dependencies\": {\n    \"acme/a\": \"*\",\n    \"z/z\": \"1\",\n"
         "    \"acme/b\": \"^1.2.0\",\n    \"acme/c\": \"*\"\n  }\n}\n"},
        {"dev section appended",
         R"({"dependencies": {}, "v": 1})",
         {"acme/a", "-D"},
         "{\n  \"dependencies\": {},\n  \"v\": 1,\n  \"devDependencies\": {\n    \"acme/a\": \"*\"\n  }\n}\n"},
        {"section not an object", R"({"dependencies": [1]})", {"acme/a"}, "{\n  \"dependencies\": [\n    1\n  ]\n}\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        t.cli.write_file("proj/package.json", row.manifest);
        t.reg.on("POST", "/api/packages/resolve", Reply::json(200, {{"resolved", Json::array()}}));
        Strings args{"pkg", "add"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        auto r = t.cli.run(args, {.cwd = "proj"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.cli.read_file("proj/package.json"), row.written);
        EXPECT_EQ(t.reg.requests_to("/api/packages/resolve").size(), 1u);
    }
    Installing t;
    auto r = t.cli.run({"pkg", "add", "acme/a", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.json_err()["data"]["error"], "no package.json in this directory. Run this from a package source dir.");
    EXPECT_EQ(t.reg.request_count(), 0u);
}

// Names from the registry become paths: an unsafe one is refused before
// anything is created, and a linked package's folder is unlinked, not
// followed.
TEST(PkgInstall, RegistryNamesAndLinkedFolders) {
    Installing t;
    Json record = t.publish("acme", "tool", "1.0.0", {});
    record["owner"] = "..";
    record["name"] = "../tool";
    t.resolve_to(Json::array({record}));
    auto r = t.cli.run({"pkg", "install", "acme/tool", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(entries(t.cli, kPrefix), (Strings{".cache", ".install.lock"}));

    Installing u;
    u.cli.write_file("dev/tool/keep.txt", "mine");
    stdfs::create_directories(u.cli.home() / kPrefix / "acme");
    stdfs::create_directory_symlink(u.cli.home() / "dev/tool", u.cli.home() / kPrefix / "acme/tool");
    u.resolve_to(Json::array({u.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}})}));
    r = u.cli.run({"pkg", "install", "acme/tool"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_FALSE(stdfs::is_symlink(u.cli.home() / kPrefix / "acme/tool"));
    EXPECT_EQ(u.cli.read_file(std::string(kPrefix) + "/acme/tool/v.txt"), "one");
    EXPECT_EQ(u.cli.read_file("dev/tool/keep.txt"), "mine");
}

// Malformed resolve answers and state files end with a clear error or are
// read as empty; nothing crashes and no state file is corrupted.
TEST(PkgInstall, MalformedAnswersAndStateFiles) {
    struct Row {
        std::string name;
        std::function<void(Installing&)> arrange;
        int exit_code;
        std::string error;  // the error envelope's message begins with it
        int count;          // installed count on success
    };
    const std::vector<Row> rows = {
        {"records that are not objects",
         [](Installing& t) {
             t.resolve_to(Json::array({1, nullptr, "x"}));
         },
         1, "refusing unsafe package slug \"\"", 0},
        {"resolved is not an array",
         [](Installing& t) {
             t.reg.on(
                 "POST", "/api/packages/resolve",
                 Reply::json(
                     200,
                     {{"resolved", {{"a", 1}}}, {"stale_ranges", "x"}, {"hints", 5}, {"skipped_page_layer", {1, 2}}}));
         },
         0, "", 0},
        {"a version that is a path",
         [](Installing& t) {
             Json record = t.publish("acme", "tool", "1.0.0", {});
             record["version"] = "../../escape";
             t.resolve_to(Json::array({record}));
         },
         1, "refusing unsafe package version \"../../escape\"", 0},
        {"a refusal whose body is not an object",
         [](Installing& t) { t.reg.on("POST", "/api/packages/resolve", Reply::bytes(500, "<html>oops</html>")); }, 1,
         "", 0},
        {"state files of other shapes",
         [](Installing& t) {
             t.cli.write_file(kInstalled, R"({"acme/tool": 5, "other/x": {"version": ["1"]}})");
             t.cli.write_file(kLock, R"({"resolved": 3, "order": {"a": 1}, "packages": [], "extra": 1})");
             t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {})}));
         },
         0, "", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        row.arrange(t);
        const auto before = t.cli.read_file_if_exists(kInstalled);
        auto r = t.cli.run({"pkg", "install", "acme/tool", "--json"});
        ASSERT_EQ(r.exit_code, row.exit_code) << r.describe();
        if (row.exit_code != 0) {
            const Json env = r.json_err();
            EXPECT_EQ(env["status"], "error");
            const std::string error = env["data"].value("error", "");
            EXPECT_TRUE(error.starts_with(row.error)) << error;
            EXPECT_FALSE(t.cli.exists(std::string(kPrefix) + "/acme"));
            EXPECT_EQ(t.cli.read_file_if_exists(kInstalled), before);
            continue;
        }
        EXPECT_EQ(r.json_out()["data"]["count"], row.count);
        EXPECT_TRUE(core::json::try_parse(t.cli.read_file(kInstalled)).has_value());
        const Json lock = core::json::parse(t.cli.read_file(kLock));
        EXPECT_EQ(keys_of(lock), (Strings{"resolved", "order", "packages", "generatedAt"}));
    }
}

// A public id from the command line and a publish-time pin from a package
// reach the registry as one path segment, whatever they hold.
TEST(PkgInstall, PublicIdsAndPinsAreOneSegment) {
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "app", "1.0.0",
                                        {{"package.json", R"({"deps_resolved": {"acme/moved": "pg_9/../x?y"}})"}})}));
    t.reg.on("GET", "/api/pages/acme/moved", Reply::json(404, {{"error", "gone"}}));
    t.reg.on_regex("GET", "/api/pages/pg_.*", Reply::json(404, {{"error", "gone"}}));
    auto r = t.cli.run({"pkg", "install", "pg_a?b#c", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    Strings pages;
    for (const auto& target : targets(t.reg))
        if (target.starts_with("GET /api/pages/")) pages.push_back(target);
    EXPECT_EQ(pages, (Strings{"GET /api/pages/pg_a%3Fb%23c", "GET /api/pages/acme/moved",
                              "GET /api/pages/pg_9%2F..%2Fx%3Fy"}));
}

// Human mode: the summary line alone on standard output, each final hint
// rendered on standard error, the refused downgrade first.
TEST(PkgInstall, HumanResultPutsHintsOnStandardError) {
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "2.0.0", {})}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool"}).exit_code, 0);
    Json old = t.publish("acme", "tool", "1.9.0", {});
    t.reg.on(
        "POST", "/api/packages/resolve",
        Reply::json(200, {{"resolved", Json::array({old})},
                          {"stale_ranges",
                           {{{"package", "acme/tool"}, {"constrained_by", {{{"by", "acme/app"}, {"spec", "^1"}}}}}}},
                          {"skipped_page_layer", {{{"slug", "board-x"}, {"by", "acme/app"}}}}}));
    auto r = t.cli.run({"pkg", "install", "acme/app"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, "0 package(s) installed. (run: zuvu-zuzi pkg list)\n");
    const auto downgrade = r.err.find(
        "warning [DOWNGRADE_REFUSED]: kept acme/tool 2.0.0; acme/app@^1 wanted 1.9.0 (its range is stale). "
        "Installing it would have deleted this version's files out from under every package that loads them\n"
        "  -> the one right fix is widening the stale range");
    const auto page_layer = r.err.find("hint [PAGE_LAYER_DEPS_SKIPPED]: 1 page-layer dependency page(s) skipped");
    ASSERT_NE(downgrade, std::string::npos) << r.err;
    ASSERT_NE(page_layer, std::string::npos) << r.err;
    EXPECT_LT(downgrade, page_layer);
    EXPECT_EQ(t.installed()["acme/tool"]["version"], "2.0.0");
}

// The new lock keeps the earlier resolved records and order, replaces a
// record in its place, appends new ones, and drops every other key.
TEST(PkgInstall, LockMergesResolvedRecordsAndOrder) {
    Installing t;
    t.cli.write_file(kLock, R"({"resolved": [{"name": "acme/a", "v": 1}, {"name": "acme/b", "old": true}],
                                "order": ["acme/a", "acme/b"], "packages": {"acme/a": {"version": "0.1.0"}},
                                "extra": 1})");
    const Json b = t.publish("acme", "b", "1.0.0", {});
    const Json c = t.publish("acme", "c", "1.0.0", {});
    t.resolve_to(Json::array({b, c}));
    auto r = t.cli.run({"pkg", "install", "acme/b", "acme/c", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json lock = core::json::parse(t.cli.read_file(kLock));
    EXPECT_EQ(keys_of(lock), (Strings{"resolved", "order", "packages", "generatedAt"}));
    EXPECT_EQ(lock["resolved"], Json::array({Json::parse(R"({"name": "acme/a", "v": 1})"), b, c}));
    EXPECT_EQ(lock["order"], Json::array({"acme/a", "acme/b", "acme/c"}));
    EXPECT_EQ(keys_of(lock["packages"]), (Strings{"acme/a", "acme/b", "acme/c"}));
    EXPECT_EQ(lock["packages"]["acme/a"], Json::parse(R"({"version": "0.1.0"})"));
}

// The module's work folder is private while tar fills it, whatever the
// umask: under umask 002 a member of the folder's group (uid 65534 with the
// user's group) can add nothing to what becomes the module, and the module
// gets the mode the umask gives once it is filled.
TEST(PkgInstall, TheWorkFolderIsPrivateWhileTarFillsIt) {
    Installing t;
    FakePrograms fakes;
    const stdfs::path log = t.cli.home().parent_path() / "tar-saw.log";
    // Run by the program as tar, in the folder it fills.
    fakes.add("tar", {.shell = fmt::format("if [ \"$1\" = xzf ]; then stat -c %a . >> {0}; "
                                           "setpriv --reuid=65534 --regid=\"$(stat -c %g .)\" --clear-groups "
                                           "sh -c 'echo planted > planted.txt' 2>/dev/null && echo planted >> {0}; "
                                           "fi; exec /usr/bin/tar \"$@\"",
                                           log.string())});
    t.cli.prepend_path(fakes.dir());
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"v.txt", "one"}, {"lib/x.txt", "two"}})}));
    const mode_t before = ::umask(0002);
    const auto r = t.cli.run({"pkg", "install", "acme/tool@1.0.0"});
    ::umask(before);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    std::ifstream in(log);
    const std::string saw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saw, "700\n");
    const stdfs::path module = t.cli.home() / kPrefix / "acme/tool";
    EXPECT_FALSE(stdfs::exists(module / "planted.txt"));
    struct stat st {};
    ASSERT_EQ(::lstat(module.c_str(), &st), 0);
    // The group's write, which the umask would give, is the program's
    // alone to have at every depth: no one else rewrites what it vouches for.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    for (const auto& entry : stdfs::recursive_directory_iterator(module)) {
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 022, 0u) << entry.path();
    }
    EXPECT_TRUE(stdfs::exists(module / "lib/x.txt"));
}

}  // namespace
}  // namespace vorl_duvu::test
