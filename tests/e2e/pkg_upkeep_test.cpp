// zuvu-zuzi pkg uninstall, ci, link, unlink, why and list through the
// executable: what each leaves on disk and in the state files, the refusals
// that must come before anything is removed, and names read back from a state
// file or typed on the command line that try to leave the prefix.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "commands/pkg/install/placed.hpp"
#include "core/fs.hpp"
#include "support/envelope.hpp"
#include "support/installing.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;
using commands::pkg::install::content_sha1;

// The trailing slash lets a package name be appended directly, as in kModules + "acme/tool/".
// Joining it with the path operator adds no second slash, so paths built that way can be compared
// as strings.
const std::string kModules = std::string(kPrefix) + "/";

// A record as an install leaves it, with its posture already cached so the
// convergence asks the registry nothing.
Json record(const std::string& owner, const std::string& slug, Json extra = Json::object()) {
    // The base fields are set first and `extra` is laid over them, so a test can add fields or
    // replace any of these. The doctored records below turn owner and slug into ".." this way.
    Json r = {{"version", "1.0.0"},
              {"type", "app"},
              {"owner", owner},
              {"slug", slug},
              {"dependencies", Json::object()},
              {"agent_permissions", nullptr}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

// Writes .installed.json and, in each record's module folder, a marker
// file and what an install would have left there: a manifest placing the
// record's placed files, and its delivered skills.
void install_by_hand(const CliRunner& cli, const Json& installed) {
    // The state file takes every record as given, before the loop skips some of them, so a record
    // with a bad owner or slug still reaches the executable although it gets no folder here.
    cli.write_file(kInstalled, core::json::to_pretty(installed));
    for (const auto& [name, r] : installed.items()) {
        // Owner and slug become path parts just below, so a record with an unsafe one must be
        // skipped, or this helper would itself write outside the prefix. The record is const here,
        // and reading a missing key from a const Json is not allowed, so each record passed in
        // needs an "owner" key.
        if (!r["owner"].is_string() || !core::fs::is_safe_component(r["owner"].get<std::string>()) ||
            !core::fs::is_safe_component(r.value("slug", "")))
            continue;
        const std::string module = kModules + r["owner"].get<std::string>() + "/" + r["slug"].get<std::string>() + "/";
        cli.write_file(module + "marker", name);
        Json place = Json::array();
        // Held in a named value because items() refers to the Json it is called on. Called on the
        // temporary that value() returns, it would be left dangling before the loop ran.
        const Json placed_files = r.value("placed_files", Json::object());
        for (const auto& [key, digest] : placed_files.items()) {
            // Splits the recorded path into the two halves of a place entry: "docs/same.md"
            // becomes from "payload/same.md" and to "docs". The digest stays in the record and is
            // not part of the manifest.
            const stdfs::path placed(key);
            place.push_back({{"from", "payload/" + placed.filename().string()}, {"to", placed.parent_path().string()}});
        }
        cli.write_file(module + "package.json", Json{{"name", name}, {"install", {{"place", place}}}}.dump());
        const Json skills = r.value("delivered_skills", Json::array());
        // This is the package's own copy of the skill. The delivered copies under .claude/skills
        // and .codex/skills are written by the tests that need them.
        for (const auto& skill : skills)
            cli.write_file(module + "skills/" + skill.get<std::string>() + "/SKILL.md", "skill");
    }
}

// Three records share the state: acme/tool is removed, acme/other lists one of the same allow
// rules, and acme/third stands last so that the reordering of the state files shows.
TEST(PkgUninstall, UndoesWhatTheInstallPutOutsideThePrefix) {
    RegistryCli t;
    const std::string tool = kModules + "acme/tool/";
    // The script records its working directory in the home. The file can only appear if the script
    // ran before the module folder was deleted, and its content shows that it ran inside that
    // folder.
    t.cli.write_file(tool + "uninstall.sh", "echo \"$PWD\" > \"$HOME/uninstalled.txt\"\n");
    // Placed files are recorded relative to the workspace, which is project/ here: the key
    // "docs/same.md" stands for project/docs/same.md.
    t.cli.write_file("project/docs/same.md", "as placed");
    t.cli.write_file("project/docs/edited.md", "the user's words");
    for (const char* root : {".claude/skills", ".codex/skills"})
        t.cli.write_file(std::string(root) + "/tool-skill/SKILL.md", "---\nname: tool-skill\n---\n");
    // No record delivers this skill, so it shows that the uninstall removes skill folders by
    // recorded name and does not clear the whole skills root.
    t.cli.write_file(".claude/skills/kept/SKILL.md", "mine");
    // One rule of each kind: "Bash(tool:*)" belongs to acme/tool alone, "Read" to no package, and
    // "Bash(shared:*)" to two packages. The raw string needs its own delimiter because the rules
    // contain the sequence that would end a plain one.
    t.cli.write_file(".claude/settings.json",
                     R"js({"permissions": {"allow": ["Bash(tool:*)", "Read", "Bash(shared:*)"]}})js");
    Json installed = Json::object();
    // Both placed files are recorded with the digest of "as placed". On disk that holds for
    // same.md, while edited.md has other words and so another digest, and this is what decides
    // which of the two is deleted.
    installed["acme/tool"] = record(
        "acme", "tool",
        {{"delivered_skills", {"tool-skill"}},
         {"registered_permissions", {"Bash(tool:*)", "Bash(shared:*)"}},
         {"placed_files",
          {{"docs/same.md", content_sha1("as placed")}, {"docs/edited.md", content_sha1("as placed")}}}});
    installed["acme/other"] = record("acme", "other", {{"registered_permissions", {"Bash(shared:*)"}}});
    installed["acme/third"] = record("acme", "third");
    install_by_hand(t.cli, installed);
    // acme/third is listed under packages but not in resolved or order, so the two arrays shrink
    // to one entry while packages keeps two whose order can be checked.
    t.cli.write_file(kLock, R"({"resolved": [{"name": "acme/tool"}, {"name": "acme/other"}],
                               "order": ["acme/tool", "acme/other"],
                               "packages": {"acme/tool": {}, "acme/other": {}, "acme/third": {}},
                               "generatedAt": "2020-01-01T00:00:00.000Z"})");

    auto r = t.cli.run({"pkg", "uninstall", "tool", "--json"});  // a bare slug of one package
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["data"], Json::parse(R"({"removed": ["acme/tool"]})"));
    EXPECT_EQ(t.reg.request_count(), 0u);

    // The trailing newline comes from echo. The script saw its working directory as an absolute
    // path, so the expected text starts at the home.
    EXPECT_EQ(t.cli.read_file("uninstalled.txt"), (t.cli.home() / kModules / "acme/tool").string() + "\n");
    EXPECT_FALSE(t.cli.exists(tool));
    EXPECT_FALSE(t.cli.exists("project/docs/same.md"));
    EXPECT_EQ(t.cli.read_file("project/docs/edited.md"), "the user's words");
    // The user's edit is theirs: it stays without a word.
    EXPECT_EQ(find_hint(r.json_out(), "PLACED_FILE_LEFT"), nullptr) << r.out;
    EXPECT_FALSE(t.cli.exists(".claude/skills/tool-skill"));
    EXPECT_FALSE(t.cli.exists(".codex/skills/tool-skill"));
    EXPECT_TRUE(t.cli.exists(".claude/skills/kept/SKILL.md"));
    // The rule another installed package still lists stays.
    const Json settings = core::json::parse(t.cli.read_file(".claude/settings.json"));
    EXPECT_EQ(settings["permissions"]["allow"], Json::parse(R"js(["Read", "Bash(shared:*)"])js"));

    // The last record takes the removed one's place.
    EXPECT_EQ(keys_of(installed_of(t.cli)), (Strings{"acme/third", "acme/other"}));
    const Json lock = core::json::parse(t.cli.read_file(kLock));
    EXPECT_EQ(lock["resolved"], Json::parse(R"([{"name": "acme/other"}])"));
    EXPECT_EQ(lock["order"], Json::parse(R"(["acme/other"])"));
    // The packages object is reordered like the installed records: from tool, other, third,
    // removing tool moves the last key to the front and leaves third, other.
    EXPECT_EQ(keys_of(lock["packages"]), (Strings{"acme/third", "acme/other"}));
}

// The message of the warning `code` in the answer `env`; empty, and a
// failure, when it holds none.
std::string warning(const Json& env, const char* code) {
    // find_hint gives a null pointer when the code is absent, so the pointer must be tested before
    // it is read.
    const Json* hint = find_hint(env, code);
    if (!hint) {
        // A fatal ASSERT cannot be used in a function that returns a value. The failure is
        // recorded here, and the empty string then fails the caller's comparison as well instead
        // of crashing it.
        ADD_FAILURE() << "no " << code << " hint in " << env.dump();
        return "";
    }
    EXPECT_EQ((*hint)["level"], "warn");
    return (*hint)["message"];
}

// `pkg uninstall acme/tool --json` run as a user runs it, without the power
// to ignore file permissions, while the folder `locked` is read-only.
RunResult uninstall_with_read_only(const RegistryCli& t, const stdfs::path& locked) {
    // Without the write bit, entries of the folder can still be listed and opened but not deleted,
    // because deleting a file needs write permission on its folder and not on the file itself.
    stdfs::permissions(locked, stdfs::perms::owner_read | stdfs::perms::owner_exec);
    RunOptions options;
    // The program started is setpriv, so the executable under test is passed to it as an argument,
    // followed by the command's own arguments.
    options.program = "/usr/bin/setpriv";
    // A root user regains capabilities on exec from the inheritable and the bounding set, so both
    // must lose these two. Otherwise a test run as root would delete the files in spite of the
    // folder's mode, and no warning would appear.
    auto r = t.cli.run({"--inh-caps=-dac_override,-fowner", "--bounding-set=-dac_override,-fowner", ZUVU_EXE, "pkg",
                        "uninstall", "acme/tool", "--json"},
                       options);
    // The write permission comes back before the caller checks anything, so a failed assertion
    // there cannot leave behind a folder that is hard to clean up.
    stdfs::permissions(locked, stdfs::perms::owner_all);
    return r;
}

// A placed file the uninstall may not delete (its folder is read-only to the
// user) stays, and the uninstall, which cannot take back what it saved, names
// it and the reason: no record will name it again.
TEST(PkgUninstall, NamesAPlacedFileItCannotRemove) {
    // GTEST_SKIP returns from the function it stands in, so this check has to be in the test body.
    // Inside the helper it would end the helper and let the test run on.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    RegistryCli t;
    // Both files hold exactly what the record says was placed, so both qualify for deletion, and
    // the mode of the folder is the one thing that keeps kept.md. free.md shows that the rest of
    // the uninstall still takes place.
    t.cli.write_file("project/docs/locked/kept.md", "as placed");
    t.cli.write_file("project/docs/free.md", "as placed");
    Json installed = Json::object();
    installed["acme/tool"] = record(
        "acme", "tool",
        {{"placed_files",
          {{"docs/locked/kept.md", content_sha1("as placed")}, {"docs/free.md", content_sha1("as placed")}}}});
    install_by_hand(t.cli, installed);
    const stdfs::path locked = t.cli.home() / "project/docs/locked";
    auto r = uninstall_with_read_only(t, locked);
    // A file that has to stay is a warning and not an error: the command succeeds and the record
    // is dropped all the same.
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_FALSE(t.cli.exists("project/docs/free.md"));
    EXPECT_EQ(t.cli.read_file("project/docs/locked/kept.md"), "as placed");
    EXPECT_FALSE(installed_of(t.cli).contains("acme/tool"));
    const Json env = r.json_out();
    EXPECT_EQ(warning(env, "PLACED_FILE_LEFT"),
              "acme/tool: the placed file " + (locked / "kept.md").string() +
                  " was left in place (Permission denied); no record names it any more");
    // The exact list of codes shows that the warning comes once, for kept.md, and that free.md,
    // which was deleted, causes none.
    EXPECT_EQ(hint_codes(env), (Strings{"AUTOMODE_COMPOSED", "PLACED_FILE_LEFT"}));
}

// A skill folder the uninstall may not delete (the skills folder is
// read-only to the user) stays, in either skills root, and the uninstall
// names it and the reason: no record will name it again.
TEST(PkgUninstall, NamesASkillFolderItCannotRemove) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    RegistryCli t;
    // The skill is delivered to both roots but only .codex/skills is locked below, so a single run
    // covers a folder that can be removed and one that cannot.
    t.cli.write_file(".claude/skills/tool-skill/SKILL.md", "---\nname: tool-skill\n---\n");
    t.cli.write_file(".codex/skills/tool-skill/SKILL.md", "---\nname: tool-skill\n---\n");
    Json installed = Json::object();
    installed["acme/tool"] = record("acme", "tool", {{"delivered_skills", {"tool-skill"}}});
    install_by_hand(t.cli, installed);
    const stdfs::path locked = t.cli.home() / ".codex/skills";
    auto r = uninstall_with_read_only(t, locked);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_FALSE(t.cli.exists(".claude/skills/tool-skill"));
    // Just the folder is checked, not the SKILL.md in it. tool-skill itself stays writable, so its
    // content can be deleted even while its own entry in the locked parent cannot.
    EXPECT_TRUE(t.cli.exists(".codex/skills/tool-skill"));
    EXPECT_FALSE(installed_of(t.cli).contains("acme/tool"));
    EXPECT_EQ(warning(r.json_out(), "SKILL_LEFT"),
              "acme/tool: the skill folder " + (locked / "tool-skill").string() +
                  " was left in place (Permission denied); no record names it any more");
}

// Allow rules the agent's settings keep because the file cannot be written
// (its folder is read-only) are named, not dropped in silence; the file
// stays as it was and the uninstall finishes.
TEST(PkgUninstall, NamesAllowRulesItCannotRemove) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    RegistryCli t;
    Json installed = Json::object();
    installed["acme/tool"] = record("acme", "tool", {{"registered_permissions", {"Bash(tool:*)"}}});
    install_by_hand(t.cli, installed);
    const std::string settings = R"j({"permissions": {"allow": ["Bash(tool:*)"]}})j";
    // Written after install_by_hand and from a kept string, so that the file can be compared byte
    // for byte once the uninstall has run.
    t.cli.write_file(".claude/settings.json", settings);
    // A read-only folder blocks creating, renaming and deleting entries, but not writing into a
    // file that already exists. The test therefore depends on the settings being saved by way of
    // another entry in .claude.
    const stdfs::path locked = t.cli.home() / ".claude";
    auto r = uninstall_with_read_only(t, locked);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_FALSE(installed_of(t.cli).contains("acme/tool"));
    EXPECT_EQ(t.cli.read_file(".claude/settings.json"), settings);
    const std::string message = warning(r.json_out(), "PERMISSIONS_LEFT");
    // The message is checked in three parts, its start, the system's reason and its end, so the
    // remaining text between the parentheses may change without breaking the test.
    EXPECT_TRUE(message.starts_with("acme/tool: its allow rules were left in the agent's settings (")) << message;
    EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("); no record names them any more")) << message;
}

// Every reference is checked against the state the earlier ones leave before
// anything is removed; a refused command removes nothing.
TEST(PkgUninstall, DependentsRefuseUnlessForcedAndNothingIsRemovedOnARefusal) {
    // One command line with its outcome. A refused row returns to the loop before `left` is read,
    // so its empty list does not mean that nothing stays installed.
    struct Row {
        Strings refs;
        std::string error;  // empty: succeeds
        Strings left;       // installed afterwards
    };
    // The order of the references matters. Naming acme/lib first is refused even though both
    // dependents follow it, while naming app and cli first leaves lib without dependents and
    // succeeds. Naming acme/app twice fails on the second mention, since by then the first counts
    // as removed.
    const std::vector<Row> rows = {
        {{"acme/lib"}, "acme/lib is required by: acme/app, acme/cli. Re-run with --force to remove it anyway.", {}},
        {{"acme/lib", "acme/app", "acme/cli"},
         "acme/lib is required by: acme/app, acme/cli. Re-run with --force to remove it anyway.",
         {}},
        {{"acme/app", "acme/nope"}, "acme/nope is not installed", {}},
        {{"acme/app", "acme/app"}, "acme/app is not installed", {}},
        {{"acme/app", "acme/cli", "acme/lib"}, "", {}},
        {{"acme/lib", "--force"}, "", {"acme/app", "acme/cli"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.refs.front() + " ... " + row.refs.back());
        // Each row gets a fresh home, because the rows that succeed change the state the next one
        // would start from.
        RegistryCli t;
        Json installed = Json::object();
        installed["acme/app"] = record("acme", "app", {{"dependencies", {{"acme/lib", "^1"}}}});
        installed["acme/lib"] = record("acme", "lib");
        installed["acme/cli"] = record("acme", "cli", {{"dependencies", {{"acme/lib", "^1"}}}});
        install_by_hand(t.cli, installed);
        const std::string before = t.cli.read_file(kInstalled);
        // The flag stands before the references, and a row may carry "--force" among its
        // references, so options are also accepted after the package names.
        Strings args{"pkg", "uninstall", "--json"};
        args.insert(args.end(), row.refs.begin(), row.refs.end());
        auto r = t.cli.run(args);
        if (!row.error.empty()) {
            ASSERT_EQ(r.exit_code, 1) << r.describe();
            // On a refusal the answer goes to standard error and standard output stays empty, so a
            // caller reading the output gets no half answer.
            EXPECT_TRUE(r.out.empty()) << r.out;
            EXPECT_EQ(r.json_err()["data"]["error"], row.error);
            EXPECT_EQ(t.cli.read_file(kInstalled), before);
            // In the rows that name acme/app first, that reference is valid on its own. Its folder
            // being here shows that the later failure was found before the first removal.
            EXPECT_EQ(entries(t.cli, kModules + "acme"), (Strings{"app", "cli", "lib"}));
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        Strings left = keys_of(installed_of(t.cli));
        // Removal can move the last record into the gap, so the keys are sorted. This test is
        // about which packages stay, not about their order.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, row.left);
        for (const auto& name : row.left) EXPECT_TRUE(t.cli.exists(kModules + name + "/marker")) << name;
    }
}

// A record written by hand, without owner and slug, names its folder by its
// full name.
TEST(PkgUninstall, RecordWithoutSlugUsesItsName) {
    RegistryCli t;
    // The state is written directly because install_by_hand needs an owner in each record. "solo"
    // has no slash in its name, so its folder lies straight under the prefix.
    t.cli.write_file(kInstalled, R"({"acme/a": {"version": "1.0.0"}, "solo": {}})");
    t.cli.write_file(kModules + "acme/a/marker", "a");
    t.cli.write_file(kModules + "solo/marker", "solo");
    // A plain file beside the package folder. It shows that removing acme/a takes its own folder
    // and leaves the rest of acme/ alone.
    t.cli.write_file(kModules + "acme/keep", "keep");
    // These records hold no agent_permissions, so no posture is cached for them. The stub gives
    // any request for a manifest a definite 404.
    t.reg.on_regex("GET", "/api/packages/.+/manifest", Reply::json(404, {{"error", "none"}}));
    auto r = t.cli.run({"pkg", "uninstall", "acme/a", "solo", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(entries(t.cli, kModules + "acme"), (Strings{"keep"}));
    EXPECT_FALSE(t.cli.exists(kModules + "solo"));
    EXPECT_EQ(installed_of(t.cli), Json::object());
}

// A linked package's module folder is a link to the user's checkout:
// uninstall removes the link and never what it points to.
TEST(PkgUninstall, LinkedPackageKeepsTheCheckout) {
    RegistryCli t;
    t.cli.write_file("dev/tool/src/work.txt", "my work");
    t.reg.on_regex("GET", "/api/packages/.+/manifest", Reply::json(404, {{"error", "none"}}));
    // The link and its record are made by the command itself, so the uninstall meets exactly what
    // `pkg link` leaves behind.
    ASSERT_EQ(t.cli.run({"pkg", "link", "acme/tool", "--path", "dev/tool", "--json"}).exit_code, 0);
    auto r = t.cli.run({"pkg", "uninstall", "acme/tool", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["data"], Json::parse(R"({"removed": ["acme/tool"]})"));
    EXPECT_EQ(t.cli.read_file("dev/tool/src/work.txt"), "my work");
    std::error_code ec;
    // symlink_status looks at the link itself and does not follow it, so a link left behind would
    // be noticed whether or not its target still exists.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(t.cli.home() / kModules / "acme/tool", ec)));
    EXPECT_EQ(installed_of(t.cli), Json::object());
}

TEST(PkgUninstall, NamesOnlyInTheLockArePruned) {
    RegistryCli t;
    // No .installed.json is written, so the lock is the one place that knows x/ghost. x/kept
    // stands in order alone and shows that pruning goes by the name asked for and does not sweep
    // out other leftovers.
    t.cli.write_file(kLock, R"({"resolved": [{"name": "x/ghost"}], "order": ["x/ghost", "x/kept"],
                               "packages": {}, "generatedAt": "g"})");
    auto r = t.cli.run({"pkg", "uninstall", "x/ghost", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(env["data"], Json::parse(R"({"removed": ["x/ghost"]})"));
    EXPECT_EQ(find_hint(env, "LOCK_GHOST_REMOVED")->at("message"),
              "x/ghost was not installed but still haunted the lockfile (resolved/order/packages); pruned so no "
              "ci/install can resurrect it");
    // generatedAt keeps its old value "g": pruning a name edits the lock without stamping it anew,
    // unlike the replay that prunes in the PkgCi test below.
    EXPECT_EQ(core::json::parse(t.cli.read_file(kLock)),
              Json::parse(R"({"resolved": [], "order": ["x/kept"], "packages": {}, "generatedAt": "g"})"));

    // After the first run neither state file holds the name, so the same command now fails like
    // one for any unknown package.
    r = t.cli.run({"pkg", "uninstall", "x/ghost", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.json_err()["data"]["error"], "x/ghost is not installed");
}

// A doctored .installed.json whose record points outside the prefix, the
// workspace or the skills folders is refused before anything is removed,
// also the packages named before it.
TEST(PkgUninstall, DoctoredStateCannotReachOutside) {
    // `fields` is laid over a normal record, so each row is wrong in just the fields it names.
    // `error` is a fragment looked for anywhere in the message.
    struct Row {
        std::string name;
        Json fields;
        std::string error;
    };
    // The true digest of the victim's content. With a wrong one the file might survive merely
    // because it looks edited, and the test would not show that the path itself is refused.
    const std::string victim_sha = content_sha1("victim");
    // Where the paths lead: from the workspace project/, "../victim.txt" is the victim in the
    // home. From .claude/skills, "../../victim-dir" is the folder in the home, and ".." is .claude
    // itself with everything in it.
    const std::vector<Row> rows = {
        {"owner and slug climb to the home", {{"owner", ".."}, {"slug", ".."}}, "refusing unsafe package"},
        {"slug is a path", {{"slug", "../../../victim"}}, "refusing unsafe package slug"},
        {"placed file above the workspace",
         {{"placed_files", {{"../victim.txt", victim_sha}}}},
         R"(placed file "../victim.txt" is not a path inside the workspace)"},
        {"placed file absolute",
         {{"placed_files", {{"/tmp/victim.txt", victim_sha}}}},
         R"(placed file "/tmp/victim.txt" is not a path inside the workspace)"},
        {"skill name climbs", {{"delivered_skills", {"../../victim-dir"}}}, "delivered skill \"../../victim-dir\""},
        {"skill name is the root", {{"delivered_skills", {".."}}}, "delivered skill \"..\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RegistryCli t;
        t.cli.write_file("victim.txt", "victim");
        t.cli.write_file("victim-dir/keep", "victim");
        t.cli.write_file(".claude/victim-dir/keep", "victim");
        Json installed = Json::object();
        installed["acme/good"] = record("acme", "good");
        installed["acme/bad"] = record("acme", "bad", row.fields);
        install_by_hand(t.cli, installed);
        const std::string before = t.cli.read_file(kInstalled);
        // The sound package is named first, so a check made one package at a time, just before
        // each removal, would already have deleted acme/good when it reached acme/bad.
        auto r = t.cli.run({"pkg", "uninstall", "acme/good", "acme/bad", "--json"});
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        const std::string error = r.json_err()["data"]["error"];
        EXPECT_TRUE(error.starts_with("refusing to uninstall acme/bad: ")) << error;
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
        EXPECT_EQ(t.cli.read_file("victim.txt"), "victim");
        EXPECT_TRUE(t.cli.exists("victim-dir/keep"));
        EXPECT_TRUE(t.cli.exists(".claude/victim-dir/keep"));
        EXPECT_TRUE(t.cli.exists(kModules + "acme/good/marker"));
        EXPECT_EQ(t.cli.read_file(kInstalled), before);
    }
}

TEST(PkgCi, ReplaysTheLockAndPrunesWhatNoLongerResolves) {
    Installing t;
    const Json a = t.publish("acme", "a", "1.0.0", {{"a.txt", "a"}});
    Json gone = t.publish("acme", "gone", "1.0.0", {});
    // The pin is pointed at an address that answers 404, so the record is well formed and fails at
    // the download.
    gone["tarball"] = "/dl/acme/gone-removed.tgz";
    t.reg.on("GET", "/dl/acme/gone-removed.tgz", Reply::json(404, {{"error", "not found"}}));
    const Json c = t.publish("acme", "c", "1.0.0", {});
    // The packages part is stale on purpose: it still has acme/gone, gives acme/a an older version
    // and lacks acme/c. The checks at the end show all three put right from what was replayed.
    Json lock = {{"resolved", {a, gone, c}},
                 {"order", {"acme/a", "acme/gone", "acme/c"}},
                 {"packages", {{"acme/gone", {{"version", "1.0.0"}}}, {"acme/a", {{"version", "0.9.0"}}}}},
                 {"generatedAt", "2020-01-01T00:00:00.000Z"}};
    t.cli.write_file(kLock, core::json::to_pretty(lock));
    auto r = t.cli.run({"pkg", "ci", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(env["data"], Json::parse(R"({"replayed": 2, "pruned": ["acme/gone"], "from": "lockfile"})"));
    EXPECT_EQ(*find_hint(env, "STALE_LOCK_ENTRY"), Json::parse(R"({"level": "warn", "code": "STALE_LOCK_ENTRY",
                              "message": "acme/gone no longer resolves (download failed for acme/gone@1.0.0: HTTP 404); dropped from the lockfile so future replays skip it",
                              "action": "if this package moved, install its new slug; the old pin is gone"})"));
    // The replay works from the records pinned in the lock and never asks the registry to resolve
    // anything.
    EXPECT_EQ(t.reg.requests_to("/api/packages/resolve").size(), 0u);
    EXPECT_EQ(t.cli.read_file(kModules + "acme/a/a.txt"), "a");
    EXPECT_EQ(keys_of(t.installed()), (Strings{"acme/a", "acme/c"}));

    const Json written = core::json::parse(t.cli.read_file(kLock));
    EXPECT_EQ(keys_of(written), (Strings{"resolved", "order", "packages", "generatedAt"}));
    EXPECT_EQ(written["resolved"], Json::array({a, c}));
    EXPECT_EQ(written["order"], Json::parse(R"(["acme/a", "acme/c"])"));
    EXPECT_EQ(keys_of(written["packages"]), (Strings{"acme/c", "acme/a"}));  // swap-removed, then refreshed
    EXPECT_EQ(written["packages"]["acme/a"]["version"], "1.0.0");
    // Pruning changed the lock, so it was written again with a new time. The second run below
    // prunes nothing, and there even the time must stay the same.
    EXPECT_NE(written["generatedAt"], "2020-01-01T00:00:00.000Z");

    // A replay where everything installs leaves the lock's bytes alone.
    const std::string bytes = t.cli.read_file(kLock);
    r = t.cli.run({"pkg", "ci", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // The count is of records replayed, so it is 2 again although both packages were already
    // installed.
    EXPECT_EQ(r.json_out()["data"], Json::parse(R"({"replayed": 2, "pruned": [], "from": "lockfile"})"));
    EXPECT_EQ(t.cli.read_file(kLock), bytes);
}

// Only the registry's 404 for a release prunes it, told by the failure's
// kind: a script that fails ends the replay even when the words of its error
// hold "not found" (here the prefix's own path does).
TEST(PkgCi, AFailureWhoseWordsSayNotFoundEndsTheReplay) {
    Installing t;
    const std::string prefix = "not found/vorl_modules";
    // The prefix moves to a folder whose name holds the misleading words, so the paths below are
    // built from `prefix` and not from kModules or kLock.
    t.cli.set_env("VORLPKG_PREFIX", (t.cli.home() / prefix).string());
    const Json bad = t.publish("acme", "bad", "1.0.0", {{"install.sh", "exit 3\n"}});
    t.cli.write_file(prefix + "/.lock.json", core::json::to_pretty(Json{{"resolved", {bad}}}));
    const std::string lock_bytes = t.cli.read_file(prefix + "/.lock.json");
    auto r = t.cli.run({"pkg", "ci", "--json"});
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    const std::string error = r.json_err()["data"]["error"];
    EXPECT_NE(error.find("script exited with"), std::string::npos) << error;
    // This guards the test itself: if the error did not contain these words, the case would no
    // longer show that the words are ignored when deciding what to prune.
    EXPECT_NE(error.find("not found"), std::string::npos) << error;
    EXPECT_EQ(t.cli.read_file(prefix + "/.lock.json"), lock_bytes);
}

// A record that fails otherwise ends the replay with its error, even when its
// name holds "404": the lock stays as it was, and .installed.json records
// what was replayed before, so it agrees with the disk.
TEST(PkgCi, OtherFailuresEndTheReplay) {
    Installing t;
    const Json a = t.publish("acme", "a", "1.0.0", {});
    Json bad = t.publish("acme", "b404", "1.0.0", {});
    // A well-formed digest that does not match the published archive. The package downloads
    // normally and fails at the integrity check, so its failure is not a 404 in spite of its name.
    bad["integrity"] = "sha256-" + std::string(64, 'e');
    const Json c = t.publish("acme", "c", "1.0.0", {});
    t.cli.write_file(kLock, core::json::to_pretty(Json{{"resolved", {a, bad, c}}}));
    const std::string lock_bytes = t.cli.read_file(kLock);
    auto r = t.cli.run({"pkg", "ci", "--json"});
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_TRUE(
        r.json_err()["data"]["error"].get<std::string>().starts_with("integrity check failed for acme/b404@1.0.0"));
    EXPECT_EQ(t.cli.read_file(kLock), lock_bytes);
    // acme/a came before the failure and is recorded. acme/c comes after it in the lock and was
    // never reached.
    EXPECT_EQ(keys_of(t.installed()), (Strings{"acme/a"}));
    EXPECT_EQ(entries(t.cli, kModules + "acme"), (Strings{"a"}));

    struct Row {
        // Empty means that no lock file is written at all, which is different from a file with
        // useless content.
        std::optional<std::string> lock;
        std::string error;
    };
    // A missing lock and one that cannot be parsed give the same advice to install first. A lock
    // that parses but whose resolved part is empty, or is an object and not an array, gets the
    // other message.
    for (const auto& row : std::vector<Row>{
             {std::nullopt, "no .lock.json found. Run `zuvu-zuzi pkg install` first to create a lockfile."},
             {"{not json", "no .lock.json found. Run `zuvu-zuzi pkg install` first to create a lockfile."},
             {R"({"resolved": []})", ".lock.json has no resolved packages to replay."},
             {R"({"resolved": {"a": 1}})", ".lock.json has no resolved packages to replay."},
         }) {
        RegistryCli u;
        if (row.lock) u.cli.write_file(kLock, *row.lock);
        auto e = u.cli.run({"pkg", "ci", "--json"});
        EXPECT_EQ(e.exit_code, 1) << e.describe();
        EXPECT_EQ(e.json_err()["data"]["error"], row.error);
        // Each of these is refused from the lock alone, before the registry is contacted.
        EXPECT_EQ(u.reg.request_count(), 0u);
    }
}

TEST(PkgLink, ReplacesTheModuleFolderAndUnlinkUndoesIt) {
    RegistryCli t;
    Json installed = Json::object();
    // The integrity field is there to disappear: linking must replace the whole record and not
    // merge into it, which the exact list of keys further down checks.
    installed["acme/tool"] = record("acme", "tool", {{"integrity", "sha256-x"}});
    installed["acme/zz"] = record("acme", "zz");
    install_by_hand(t.cli, installed);
    // The checkout disagrees with the command line in both slug and version, so the checks below
    // can tell which side each value was taken from.
    t.cli.write_file("dev/tool/package.json", R"({"slug": "tool2", "version": "3.1.0"})");
    // canonical fails on a path that does not exist, so the checkout must be written first. It
    // also resolves links in the path of the home, as the command does for the path it reports.
    const stdfs::path checkout = stdfs::canonical(t.cli.home() / "dev/tool");
    const stdfs::path module = t.cli.home() / kModules / "acme/tool";

    // The "@2.0.0" is left out of the linked name, and the recorded version is the checkout's
    // 3.1.0. The "dev/./tool" spelling shows that the path is normalised before it is stored.
    auto r = t.cli.run({"pkg", "link", "acme/tool@2.0.0", "--path", "dev/./tool", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(env["data"], (Json{{"linked", "acme/tool"}, {"path", checkout.string()}, {"target", module.string()}}));
    EXPECT_EQ(core::json::to_compact(env["hints"]), core::json::to_compact(Json::parse(R"js([
        {"level": "warn", "code": "LINK_SLUG_MISMATCH",
         "message": "the checkout declares slug 'tool2', but you are linking it as 'tool'"},
        {"level": "info", "code": "AUTOMODE_COMPOSED",
         "message": "autoMode composed from 0 package posture(s): +0 -0 line(s) across environment/allow/soft_deny (hard_deny stays client-owned; user lines preserved and outrank packages)"},
        {"level": "info", "code": "LINKED", "message": "acme/tool now resolves to your local checkout",
         "cmd": "zuvu-zuzi pkg unlink acme/tool"}])js")));
    EXPECT_TRUE(stdfs::is_symlink(module));
    EXPECT_EQ(stdfs::read_symlink(module), checkout);
    const Json linked = installed_of(t.cli);
    // acme/tool keeps its first place, so the record is overwritten where it stood. Removing it
    // and adding it again would have put it after acme/zz.
    EXPECT_EQ(keys_of(linked), (Strings{"acme/tool", "acme/zz"}));
    EXPECT_EQ(keys_of(linked["acme/tool"]),
              (Strings{"version", "owner", "slug", "linked", "linked_path", "installedAt"}));
    EXPECT_EQ(linked["acme/tool"]["version"], "3.1.0");
    EXPECT_EQ(linked["acme/tool"]["linked_path"], checkout.string());

    r = t.cli.run({"pkg", "list", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // The linked record has neither type nor dependencies, so the list shows null and 0 for them
    // and does not leave the keys out.
    EXPECT_EQ(r.json_out()["data"], Json::parse(R"({"count": 2, "packages": [
        {"name": "acme/tool", "version": "3.1.0", "type": null, "owner": "acme", "dependencies": 0},
        {"name": "acme/zz", "version": "1.0.0", "type": "app", "owner": "acme", "dependencies": 0}]})"));

    r = t.cli.run({"pkg", "unlink", "acme/tool", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["data"], Json::parse(R"({"unlinked": "acme/tool", "removed_link": true})"));
    EXPECT_EQ(r.json_out()["hints"][0]["cmd"], "zuvu-zuzi pkg install acme/tool");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(module)));
    EXPECT_EQ(t.cli.read_file("dev/tool/package.json"), R"({"slug": "tool2", "version": "3.1.0"})");
    // The record that linking overwrote does not come back: after unlink the package is simply not
    // installed, and the first hint gives the command that installs it.
    EXPECT_EQ(keys_of(installed_of(t.cli)), (Strings{"acme/zz"}));

    r = t.cli.run({"pkg", "unlink", "acme/tool", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.json_err()["data"]["error"], "acme/tool is not linked");
}

// unlink removes a link and a linked record independently, and never a real
// module folder.
TEST(PkgLink, UnlinkCases) {
    // The link on disk and the record are varied separately. The last two fields say what must
    // follow: whether a link is reported as removed, and whether the record survives.
    struct Row {
        std::string name;
        bool link_on_disk;
        bool record_linked;
        bool removed_link;
        bool record_left;
    };
    for (const auto& row : std::vector<Row>{{"record linked, link already gone", false, true, false, false},
                                            {"link without a linked record", true, false, true, true}}) {
        SCOPED_TRACE(row.name);
        RegistryCli t;
        Json installed = Json::object();
        // The unlinked record has no "linked" field, so unlink has to leave it in place even while
        // it removes the link found on disk under the same name.
        installed["acme/tool"] = row.record_linked ? Json{{"version", "linked"}, {"linked", true}}
                                                   : record("acme", "x");
        t.cli.write_file(kInstalled, core::json::to_pretty(installed));
        t.cli.write_file("dev/tool/keep", "mine");
        // Creating a link does not create its parent folders, so acme/ has to exist first. It is
        // made in both rows, which then differ only in the link and the record.
        stdfs::create_directories(t.cli.home() / kModules / "acme");
        if (row.link_on_disk)
            stdfs::create_directory_symlink(t.cli.home() / "dev/tool", t.cli.home() / kModules / "acme/tool");
        auto r = t.cli.run({"pkg", "unlink", "acme/tool", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.json_out()["data"]["removed_link"], row.removed_link);
        EXPECT_EQ(installed_of(t.cli).contains("acme/tool"), row.record_left);
        EXPECT_EQ(t.cli.read_file("dev/tool/keep"), "mine");
    }
    // The third case stands outside the loop because it has to fail: a real folder with no record
    // is neither a link nor linked, so its content must stay.
    RegistryCli t;
    t.cli.write_file(kModules + "acme/tool/keep", "installed");
    auto r = t.cli.run({"pkg", "unlink", "acme/tool", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.json_err()["data"]["error"], "acme/tool is not linked");
    EXPECT_EQ(t.cli.read_file(kModules + "acme/tool/keep"), "installed");
}

// References that would name a folder outside the prefix, and link sources
// that linking would destroy, are refused before any file is touched.
TEST(PkgLink, RefusalsTouchNothing) {
    struct Row {
        Strings args;
        std::string error;  // the error message begins with it
    };
    // A reference is split at its first slash: "acme/tool/../../.." has the slug "tool/../../..",
    // and "/abs" has an empty owner. In "../.." both halves are bad and the slug is the one
    // reported. In the last row the source lies in the very folder that the link would replace, so
    // linking would delete it.
    const std::vector<Row> rows = {
        {{"link", "../.."}, "refusing unsafe package slug \"..\""},
        {{"link", "../x"}, "refusing unsafe package owner \"..\""},
        {{"link", "acme/.."}, "refusing unsafe package slug \"..\""},
        {{"link", "acme/tool/../../.."}, "refusing unsafe package slug \"tool/../../..\""},
        {{"link", "..@1.0.0"}, "refusing unsafe package slug \"..\""},
        {{"link", "/abs"}, "refusing unsafe package owner \"\""},
        {{"link", "/abs", "--path", "."}, "refusing unsafe package owner \"\""},
        {{"unlink", "../.."}, "refusing unsafe package slug \"..\""},
        {{"link", "acme/tool", "--path", "notes.txt"}, "link source {home}/notes.txt is not a directory"},
        {{"link", "acme/tool", "--path", "nowhere"}, "resolving link source nowhere: No such file or directory"},
        {{"link", "acme/tool", "--path", kModules + "acme/tool/work"},
         "link source {home}/" + kModules + "acme/tool/work lies inside the module directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.at(1));
        RegistryCli t;
        t.cli.write_file("notes.txt", "mine");
        // The work folder has to exist, or the last row would fail because its path is missing and
        // never reach the check for a source inside the module directory.
        t.cli.write_file(kModules + "acme/tool/work/keep", "installed");
        Json installed = Json::object();
        installed["acme/tool"] = record("acme", "tool");
        t.cli.write_file(kInstalled, core::json::to_pretty(installed));
        const std::string before = t.cli.read_file(kInstalled);
        Strings args{"pkg"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back("--json");
        auto r = t.cli.run(args);
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        // The home is different for each fixture and unknown when the table is built, so the rows
        // hold the six characters "{home}" and a copy of the text is completed here. The canonical
        // form is used because the message shows the resolved source path.
        std::string want = row.error;
        if (const auto at = want.find("{home}"); at != std::string::npos)
            want.replace(at, 6, stdfs::canonical(t.cli.home()).string());
        const std::string error = r.json_err()["data"]["error"];
        EXPECT_TRUE(error.starts_with(want)) << error;
        EXPECT_EQ(t.cli.read_file("notes.txt"), "mine");
        EXPECT_EQ(t.cli.read_file(kModules + "acme/tool/work/keep"), "installed");
        EXPECT_EQ(t.cli.read_file(kInstalled), before);
    }
}

TEST(PkgWhy, NamesTheDependents) {
    // Each dependent is reported as a pair, first the package that declares the dependency and
    // then the package asked about.
    struct Row {
        Strings installed;  // names; acme/app declares acme/tool
        std::string ref;
        Json data;  // null: fails with "{ref} is not installed"
    };
    // In the first row the slug "tool" fits two installed packages. A bare slug has to fit exactly
    // one, so it is answered as not installed. With one match, as in the second row, it is
    // expanded to the full name.
    const std::vector<Row> rows = {
        {{"acme/tool", "other/tool"}, "tool", nullptr},
        {{"acme/tool", "acme/app"},
         "tool",
         Json::parse(R"js({"package": "acme/tool", "reason": "required by 1 installed package(s)",
                         "dependents": [["acme/app", "acme/tool"]]})js")},
        {{"acme/app", "acme/tool"},
         "acme/app",
         Json::parse(
             R"js({"package": "acme/app", "reason": "installed directly (no other installed package depends on it)",
                         "dependents": []})js")},
        {{}, "acme/tool", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ref);
        RegistryCli t;
        Json installed = Json::object();
        for (const auto& name : row.installed) {
            const auto slash = name.find('/');
            installed[name] = record(name.substr(0, slash), name.substr(slash + 1));
            // x/y is declared but never installed. It must not change the answer, which still
            // counts one dependent with one pair.
            if (name == "acme/app") installed[name]["dependencies"] = {{"acme/tool", "^1"}, {"x/y", "^2"}};
        }
        // With no names the state file is not written at all, so the last row also covers a prefix
        // where nothing was ever installed.
        if (!row.installed.empty()) t.cli.write_file(kInstalled, core::json::to_pretty(installed));
        auto r = t.cli.run({"pkg", "why", row.ref, "--json"});
        if (row.data.is_null()) {
            EXPECT_EQ(r.exit_code, 1) << r.describe();
            EXPECT_EQ(r.json_err()["data"]["error"], row.ref + " is not installed");
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.json_out()["data"], row.data);
    }
}

TEST(PkgList, ListsWhatIsInstalled) {
    RegistryCli t;
    // There is no state file yet, and that counts as an empty list and not as an error.
    auto r = t.cli.run({"pkg", "list", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["data"], Json::parse(R"({"count": 0, "packages": []})"));

    // Two records are malformed: "b" is a number, and the dependencies of acme/c are an array.
    // Both must still be listed and counted, with null for what cannot be read and 0 dependencies,
    // so that one bad record does not hide the others.
    t.cli.write_file(kInstalled, R"({"acme/a": {"version": "1.0.0", "type": "app", "owner": "acme",
                                                "dependencies": {"x/1": "^1", "x/2": "^2"}},
                                     "b": 5, "acme/c": {"dependencies": ["x/1"]}})");
    r = t.cli.run({"pkg", "list"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // Without --json the output is JSON all the same, but it is the bare data and not wrapped in
    // an envelope, so it is parsed whole.
    EXPECT_EQ(core::json::parse(r.out), Json::parse(R"({"count": 3, "packages": [
        {"name": "acme/a", "version": "1.0.0", "type": "app", "owner": "acme", "dependencies": 2},
        {"name": "b", "version": null, "type": null, "owner": null, "dependencies": 0},
        {"name": "acme/c", "version": null, "type": null, "owner": null, "dependencies": 0}]})"));
    // Listing changes nothing and must leave no lock file behind in the prefix.
    EXPECT_FALSE(t.cli.exists(std::string(kPrefix) + "/.install.lock"));
}

}  // namespace
}  // namespace vorl_duvu::test
