// zuvu-zuzi skills, run for real: skills read from a source checkout beside
// a copied executable or fetched from a fake contents API with a fake `gh`,
// written under the throw-away home's agent folders, listed and removed.

#include <filesystem>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_programs.hpp"
#include "support/fake_registry.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;

// Comparing the one-line text checks the order of the keys as well as their values.
std::string compact(const Json& j) { return core::json::to_compact(j); }

// Both roots are relative. The runner's file helpers take them as they stand, but direct
// std::filesystem calls need cli.home() in front.
const stdfs::path kClaude = ".claude/skills/zuvu-zuzi-cli";
const stdfs::path kCodex = ".codex/skills/zuvu-zuzi-cli";
// Shared by the fake routes and the expected request targets; a test appends the skill's name and
// "/SKILL.md".
const std::string kContents = "/repos/vorl/zuvu-zuzi-cli/contents/skills/";

// GoogleTest builds a new fixture for each test, so installed files, fake programs and recorded
// requests do not carry over. Within one test they do, which is why some tests clear the requests
// between steps.
struct Skills : ::testing::Test {
    CliRunner cli;
    FakePrograms fakes;
    FakeRegistry api;
    // The program that skills() runs when no other is given. SetUp fills it; a test that cares
    // about the search for a checkout places a second copy.
    stdfs::path exe;

    void SetUp() override {
        // The fakes first; the system folders hold what the fake scripts run.
        cli.set_env("PATH", fakes.dir().string() + ":/usr/bin:/bin");
        // Sends the skill downloads to the fake server, so it has to be set before the first run.
        cli.set_env("ZUVU_TEST_CONTENTS_API_BASE", api.base_url());
        // A copy two levels under the scratch root: the walk up reaches the
        // file system's root within five folders, so the working folder is
        // never searched and no checkout on this machine can answer.
        exe = place_exe("bin");
    }

    // The search for a skills folder starts from where the program lies, so the depth of rel
    // decides which folders are searched. Gives the full path of the copy, ready for
    // RunOptions::program.
    stdfs::path place_exe(const stdfs::path& rel) const {
        const stdfs::path to = cli.root() / rel / "zuvu-zuzi";
        stdfs::create_directories(to.parent_path());
        stdfs::copy_file(ZUVU_EXE, to, stdfs::copy_options::overwrite_existing);
        stdfs::permissions(to, static_cast<stdfs::perms>(0755));
        return to;
    }

    // Takes args by value because it wraps them: {"install", "publishing"} runs as skills install
    // publishing --json. The explicit program lets a test choose where the search for a checkout
    // begins.
    RunResult skills(std::vector<std::string> args, const stdfs::path& program) const {
        args.insert(args.begin(), "skills");
        args.push_back("--json");
        RunOptions options;
        options.program = program;
        return cli.run(args, options);
    }
    RunResult skills(std::vector<std::string> args) const { return skills(std::move(args), exe); }

    // Reduces the list command's answer to one object from name to flag, in the order listed. It
    // uses EXPECT because GoogleTest's ASSERT macros return without a value and cannot be used in
    // a function that returns one.
    Json installed_flags() const {
        const auto r = skills({"list"});
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        Json out = Json::object();
        // Kept in a named variable so that the tree outlives the loop; a range reached through
        // operator[] on a temporary would dangle.
        const Json env = r.json_out();
        for (const auto& s : env["data"]["skills"]) out[s["name"].get<std::string>()] = s["installed"];
        return out;
    }
};

// A checkout is enough on its own: with all three skills found locally, neither gh nor the
// contents API may be asked.
TEST_F(Skills, InstallsFromACheckoutBesideTheExecutable) {
    // checkout/build/out/zuvu-zuzi finds checkout/skills two levels up.
    const stdfs::path built = place_exe("checkout/build/out");
    // The backticks and the non-ASCII dash show that the text is installed byte for byte.
    const std::string cli_text = "# zuvu-zuzi\nUse `zuvu-zuzi pkg install` — always.\n";
    cli.write_file(cli.root() / "checkout/skills/zuvu-zuzi-cli/SKILL.md", cli_text);
    cli.write_file(cli.root() / "checkout/skills/publishing/SKILL.md", "publishing text");
    cli.write_file(cli.root() / "checkout/skills/installing/SKILL.md", "installing text");
    // This gh would answer if asked, so the empty call list further down means it was not needed,
    // not that it was missing.
    fakes.add("gh", {.out = "ghp_unused\n"});
    // An older copy is replaced; other files in a skill's folder stay.
    cli.write_file(kClaude / "publishing/SKILL.md", "old");
    cli.write_file(kClaude / "publishing/notes.txt", "mine");

    // Without names, install takes every known skill. The printed dir names only the .claude root,
    // though the loop below finds the same files under both.
    auto r = skills({"install"}, built);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(compact(r.json_out()),
              R"({"status":"ok","data":{"installed":["zuvu-zuzi-cli","publishing","installing"],)"
              R"("dir":"~/.claude/skills/zuvu-zuzi-cli"}})");
    for (const stdfs::path& root : {kClaude, kCodex}) {
        EXPECT_EQ(cli.read_file(root / "zuvu-zuzi-cli/SKILL.md"), cli_text);
        EXPECT_EQ(cli.read_file(root / "publishing/SKILL.md"), "publishing text");
        EXPECT_EQ(cli.read_file(root / "installing/SKILL.md"), "installing text");
    }
    EXPECT_EQ(cli.read_file(kClaude / "publishing/notes.txt"), "mine");
    EXPECT_TRUE(fakes.calls("gh").empty());
    EXPECT_EQ(api.request_count(), 0u);

    // The answer follows the names as given: order is kept and a repeated name is listed twice.
    r = skills({"install", "installing", "publishing", "installing"}, built);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(compact(r.json_out()["data"]["installed"]), R"(["installing","publishing","installing"])");
}

// The search goes upwards from the executable first and turns to the working folder only when that
// finds nothing.
TEST_F(Skills, WorkingFolderAfterFiveFoldersOfTheExecutable) {
    const stdfs::path deep = place_exe("a/b/c/d/e");
    // The folders searched are e, d, c, b and a. The scratch root would be the sixth, so this file
    // must lose to the one in the working folder.
    cli.write_file(cli.root() / "skills/installing/SKILL.md", "sixth folder up: out of reach");
    cli.write_file("skills/installing/SKILL.md", "from the working folder");
    const auto r = skills({"install", "installing"}, deep);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(cli.read_file(kClaude / "installing/SKILL.md"), "from the working folder");
    EXPECT_EQ(api.request_count(), 0u);
}

// With no checkout in reach, install asks gh for a token and downloads the file with it.
TEST_F(Skills, FetchesFromTheContentsApiWithGhsToken) {
    // gh runs without the registry's token in its environment.
    cli.set_env("VORL_DUVU_TOKEN", "registry-secret");
    // The fake also prints the registry token variable. Had it reached gh, "registry-secret" would
    // join the output and spoil the Authorization value checked below; unset, it adds just a line
    // end. The leading spaces check that the output is trimmed.
    fakes.add("gh", {.out = "  ghp_abc123", .shell = "printf '%s\\n' \"$VORL_DUVU_TOKEN\""});
    api.on("GET", kContents + "publishing/SKILL.md", Reply::bytes(200, "fetched publishing\n", "text/plain"));
    const auto r = skills({"install", "publishing"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(compact(r.json_out()["data"]["installed"]), R"(["publishing"])");
    EXPECT_EQ(cli.read_file(kClaude / "publishing/SKILL.md"), "fetched publishing\n");
    EXPECT_EQ(cli.read_file(kCodex / "publishing/SKILL.md"), "fetched publishing\n");

    EXPECT_EQ(fakes.calls("gh"), (std::vector<std::vector<std::string>>{{"auth", "token"}}));
    // One request although two roots were written: the text is fetched once and then stored twice.
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, kContents + "publishing/SKILL.md");
    // The raw media type asks GitHub's contents API for the file itself instead of a JSON record
    // that wraps it in encoded form.
    EXPECT_EQ(requests[0].header("accept"), "application/vnd.github.raw+json");
    EXPECT_EQ(requests[0].header("user-agent"), "zuvu-zuzi-cli");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer ghp_abc123");
}

TEST_F(Skills, TheGhTokenStaysOnTheLoopbackApi) {
    fakes.add("gh", {.out = "ghp_abc123\n"});
    // A second loopback address makes this server a different host while staying on the machine.
    // It acts first as the proxy and then as the redirect's target.
    FakeRegistry elsewhere({.host = "127.0.0.2"});
    elsewhere.on("GET", "/moved", Reply::bytes(200, "moved text\n", "text/plain"));

    // A proxy from the environment is not used for the loopback API: the
    // request and its token go straight to it.
    RunOptions proxied;
    proxied.program = exe;
    // Set in both spellings because HTTP clients differ in which one they read.
    proxied.env["http_proxy"] = elsewhere.base_url();
    proxied.env["HTTP_PROXY"] = elsewhere.base_url();
    api.on("GET", kContents + "installing/SKILL.md", Reply::bytes(200, "direct\n", "text/plain"));
    auto r = cli.run({"skills", "install", "installing", "--json"}, proxied);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(cli.read_file(kClaude / "installing/SKILL.md"), "direct\n");
    // A client that used the proxy would have sent its request here, so zero means that neither
    // spelling took effect.
    EXPECT_EQ(elsewhere.request_count(), 0u);
    ASSERT_EQ(api.request_count(), 1u);
    EXPECT_EQ(api.requests()[0].header("authorization"), "Bearer ghp_abc123");

    // A redirect to another host is followed without the token.
    api.clear_requests();
    api.on("GET", kContents + "publishing/SKILL.md",
           Reply::empty(302).header("Location", elsewhere.base_url() + "/moved"));
    r = skills({"install", "publishing"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(cli.read_file(kClaude / "publishing/SKILL.md"), "moved text\n");
    // The token is first shown on the request to the API. Its absence on the second request
    // therefore means it was dropped at the redirect, not that it was never there.
    ASSERT_EQ(api.request_count(), 1u);
    EXPECT_EQ(api.requests()[0].header("authorization"), "Bearer ghp_abc123");
    ASSERT_EQ(elsewhere.request_count(), 1u);
    EXPECT_FALSE(elsewhere.requests()[0].headers.has("authorization"));
}

// A token is optional: whatever goes wrong with gh, the download is still tried, just without an
// Authorization header. The 404 is what makes the command fail.
TEST_F(Skills, WithoutGhTheRequestCarriesNoTokenAndA404FailsCleanly) {
    struct Case {
        const char* name;
        // Empty means that no fake gh is added for the case.
        std::optional<FakeProgram> gh;
    };
    // The order matters, because fakes are added to one shared folder and not taken away: the case
    // without gh has to come first. In the second case the exit status outweighs the token-like
    // output; in the third gh succeeds, but its output cannot be used as text.
    const std::vector<Case> cases = {
        {"gh missing", std::nullopt},
        {"gh fails", FakeProgram{.out = "ghp_not_this\n", .err = "not logged in\n", .exit_code = 1}},
        {"gh prints bytes that are not UTF-8", FakeProgram{.out = "ghp_\xff\xfe\n"}},
    };
    api.on("GET", kContents + "zuvu-zuzi-cli/SKILL.md", Reply::empty(404));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api.clear_requests();
        if (c.gh) fakes.add("gh", *c.gh);
        const auto r = skills({"install"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.json_err()["data"]["error"], "failed to download skill 'zuvu-zuzi-cli': HTTP 404 Not Found");
        const auto requests = api.requests();
        // Install stops at the first failure: all three skills were asked for, yet only the first
        // was requested.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, kContents + "zuvu-zuzi-cli/SKILL.md");
        EXPECT_FALSE(requests[0].headers.has("authorization"));
        // Neither agent folder exists, so nothing is created on disk before the download has
        // succeeded.
        EXPECT_FALSE(cli.exists(".claude"));
        EXPECT_FALSE(cli.exists(".codex"));
    }
}

// A fetched SKILL.md is checked as a local one is: text that is not UTF-8
// is refused, and nothing of it is written.
TEST_F(Skills, AFetchedSkillThatIsNotUtf8IsRefused) {
    // The status is 200, so the refusal comes from the content alone. The bytes 0xff and 0xfe
    // cannot occur in UTF-8, and the text after them is a terminal escape sequence. The exact
    // message below shows that none of the body is echoed.
    api.on("GET", kContents + "publishing/SKILL.md", Reply::bytes(200, "# publishing\n\xff\xfe\x1b[2J"));
    const auto r = skills({"install", "publishing"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.json_err()["data"]["error"],
              "fetching " + api.base_url() + kContents + "publishing/SKILL.md: stream did not contain valid UTF-8");
    EXPECT_EQ(api.request_count(), 1u);
    EXPECT_FALSE(cli.exists(".claude"));
    EXPECT_FALSE(cli.exists(".codex"));
}

// The names are checked as a whole before any work. "publishing" is valid and comes first, yet it
// is neither replaced nor removed, because the name after it is refused.
TEST_F(Skills, UnknownNamesChangeNothing) {
    fakes.add("gh", {.out = "ghp_unused\n"});
    cli.write_file(kClaude / "publishing/SKILL.md", "installed");
    for (const char* verb : {"install", "remove"}) {
        SCOPED_TRACE(verb);
        // Names are matched by case, so "Publishing" is unknown although "publishing" exists.
        const auto r = skills({verb, "publishing", "Publishing"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"],
                  "unknown skill 'Publishing'. Available: zuvu-zuzi-cli, publishing, installing");
        EXPECT_EQ(cli.read_file(kClaude / "publishing/SKILL.md"), "installed");
    }
    // The bad name is refused before any lookup, so install does not get as far as asking for a
    // token.
    EXPECT_TRUE(fakes.calls("gh").empty());
    EXPECT_EQ(api.request_count(), 0u);
}

// The steps build on each other: each works on the folders that the one before left behind, so
// their order cannot be changed.
TEST_F(Skills, ListAndRemove) {
    for (const char* name : {"zuvu-zuzi-cli", "publishing", "installing"}) {
        cli.write_file(kClaude / name / "SKILL.md", "x");
        cli.write_file(kCodex / name / "SKILL.md", "x");
    }
    auto r = skills({"list"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(compact(r.json_out()["data"]),
              R"({"skills":[{"name":"zuvu-zuzi-cli","installed":true},{"name":"publishing","installed":true},)"
              R"({"name":"installing","installed":true}]})");

    // The mirror is never consulted; a folder without SKILL.md is not installed.
    stdfs::remove_all(cli.home() / kCodex / "zuvu-zuzi-cli");
    // Removes just the file and leaves its folder. The skill now lists as not installed, but the
    // last step can still remove the folder.
    stdfs::remove(cli.home() / kClaude / "installing/SKILL.md");
    EXPECT_EQ(compact(installed_flags()), R"({"zuvu-zuzi-cli":true,"publishing":true,"installing":false})");

    r = skills({"remove", "publishing"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(compact(r.json_out()["data"]), R"({"removed":["publishing"]})");
    // One remove clears the skill from both roots.
    EXPECT_FALSE(cli.exists(kClaude / "publishing"));
    EXPECT_FALSE(cli.exists(kCodex / "publishing"));

    // Removing a skill that is already gone succeeds with an empty list, so the command can be
    // repeated.
    r = skills({"remove", "publishing"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(compact(r.json_out()["data"]), R"({"removed":[]})");

    // Every name: the folders that exist (installing's folder is still there
    // without its file) are removed, then the emptied skills root itself.
    r = skills({"remove"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(compact(r.json_out()["data"]), R"({"removed":["zuvu-zuzi-cli","installing"]})");
    // Only the tool's own root goes; the skills folder above it may hold other tools' skills and
    // stays.
    EXPECT_FALSE(cli.exists(kClaude));
    EXPECT_TRUE(cli.exists(".claude/skills"));
    // The .codex root is empty by now too, but unlike the .claude one it is left in place.
    EXPECT_TRUE(cli.exists(kCodex));
    EXPECT_FALSE(cli.exists(kCodex / "installing"));
}

TEST_F(Skills, UsageErrors) {
    // Calls the runner directly, because skills() would add "skills" and --json to the arguments.
    for (const auto& args : std::vector<std::vector<std::string>>{{"skills", "list", "extra"}, {"skills", "zap"}}) {
        const auto r = cli.run(args);
        EXPECT_EQ(r.exit_code, 2) << r.describe();
        EXPECT_FALSE(cli.exists(".claude"));
    }
}

}  // namespace
}  // namespace vorl_duvu::test
