// zuvu-zuzi self-update, run from a copy of the executable in a throw-away
// folder so the update can replace it: the newest release, the platform's
// asset, the digest check, the staging file and every "unavailable" answer.

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/integrity.hpp"
#include "core/json.hpp"
#include "support/registry_cli.hpp"
#include "support/scratch_dir.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;

// Runs self-update in a copy of the executable and checks the answer, the requests and the bytes
// left on disk. The SelfUpdate fixture places a stripped copy at `exe` and serves a download; a
// test adds the release and asset lists, then runs the program. The program asks for the releases,
// then the assets of the newest one, then the binary, and stops early when a step settles the
// answer. The stripped copy and its digest sit in function statics, shared by the tests of a
// process. A missing build still ends with status 0; errors end with 1.
std::string compact(const Json& j) { return core::json::to_compact(j); }

// stat follows links, so this is the mode of the target. The mask drops the file type and keeps
// the permission, setuid, setgid and sticky bits; after a failed stat the zeroed struct gives 0.
unsigned mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

const std::string kReleases = "/api/pages/vorl/zuvu-zuzi-cli/releases";
const std::string kNewBinary = "#!/bin/sh\necho 'the new zuvu-zuzi'\n";

Json releases(std::initializer_list<const char*> versions) {
    Json list = Json::array();
    for (const char* v : versions) list.push_back({{"version", v}, {"notes", "n"}});
    return {{"releases", list}};
}

// A null digest leaves the `sha256` key out altogether. Other types are stored as they are, which
// lets a test pass Json(12) as a digest that is not a text.
Json linux_asset(Json sha256) {
    Json a = {{"platform", "linux"}, {"arch", "x64"}, {"download_url", "/dl/zuvu-zuzi-linux-x64"}};
    if (!sha256.is_null()) a["sha256"] = std::move(sha256);
    return a;
}

// The executable under test without its debug information, which is a third
// of a sanitizer build's bytes: made once per build beside it (again when the
// build is newer) and copied into each case's folder. Parallel cases each
// write a file of their own and rename it into place.
const stdfs::path& stripped_executable() {
    static const stdfs::path shared = [] {
        const stdfs::path built(ZUVU_EXE);
        stdfs::path path = built;
        path += ".stripped";
        std::error_code ec;
        const auto made = stdfs::last_write_time(path, ec);
        if (ec || made < stdfs::last_write_time(built)) {
            stdfs::path part = path;
            part += fmt::format(".{}", ::getpid());
            const std::string strip = fmt::format("strip --strip-debug -o '{}' '{}'", part.string(), built.string());
            // When strip fails, or is not installed, the full executable is used; the tests work
            // the same with a larger file.
            if (std::system(strip.c_str()) != 0) stdfs::copy_file(built, part, stdfs::copy_options::overwrite_existing);
            stdfs::rename(part, path);
        }
        return path;
    }();
    return shared;
}

// The digest of what every case starts from, taken once.
const std::string& original_digest() {
    static const std::string digest = core::integrity::sha256_file(stripped_executable());
    return digest;
}

// Deriving from RegistryCli puts `cli` and `reg` in reach as members. googletest builds a new
// fixture object for each test, so routes and recorded requests do not carry over between tests,
// though they do between the passes of a loop.
struct SelfUpdate : ::testing::Test, RegistryCli {
    stdfs::path exe;

    void SetUp() override {
        exe = cli.root() / "bin" / "zuvu-zuzi";
        stdfs::create_directories(exe.parent_path());
        place_executable();
        // The default for a download. RefusalsLeaveTheExecutableAlone registers an exact path
        // below `/dl/` and counts on it to win over this prefix.
        reg.on_prefix("GET", "/dl/", Reply::bytes(200, kNewBinary));
    }

    // A fresh copy of the executable at `exe`, in place of whatever is there.
    void place_executable() const {
        // Without overwrite_existing the copy would throw when a file is already there, as it is
        // from the second pass of a loop on.
        stdfs::copy_file(stripped_executable(), exe, stdfs::copy_options::overwrite_existing);
        stdfs::permissions(exe, static_cast<stdfs::perms>(0755));
    }

    RunResult update() const {
        RunOptions options;
        // The program updates the file it was started from, so it has to be started from `exe`.
        options.program = exe;
        return cli.run({"self-update", "--json"}, options);
    }

    // The executable is the one copied in, and nothing was staged beside it.
    void expect_untouched() const {
        EXPECT_EQ(core::integrity::sha256_file(exe), original_digest()) << "the executable changed";
        EXPECT_FALSE(stdfs::exists(exe.parent_path() / "zuvu-zuzi.new"));
    }

    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : reg.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
};

TEST_F(SelfUpdate, InstallsTheNewestVerifiedBinary) {
    // Digest as "sha256-<hex>" and as bare hex; both pass.
    const std::string digest = core::integrity::sha256_bytes(kNewBinary);
    for (const std::string& given : {digest, digest.substr(7)}) {
        SCOPED_TRACE(given);
        // The first pass leaves a shell script at `exe`; without a new copy the second would run
        // that script instead of the program.
        place_executable();
        reg.clear_requests();
        // The newest version stands in the middle. 1.10.0 beats 1.9.9 when the parts are compared
        // as numbers; a comparison as text would pick 1.9.9, as `9` sorts after `1`.
        reg.on("GET", kReleases, Reply::json(200, releases({"1.7.36", "1.10.0", "1.9.9"})));
        // The darwin asset comes first and its path is served too, so taking the first entry would
        // show up in the targets() check below.
        reg.on(
            "GET", "/api/packages/vorl/zuvu-zuzi-cli/1.10.0/assets",
            Reply::json(
                200, {{"assets",
                       {{{"platform", "darwin"}, {"arch", "x64"}, {"download_url", "/dl/mac"}}, linux_asset(given)}}}));
        const auto r = update();
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(
            compact(env),
            compact({{"status", "ok"},
                     {"data",
                      {{"updated", true},
                       {"from", "1.7.35"},
                       {"to", "1.10.0"},
                       {"platform", "linux-x64"},
                       {"path", exe.string()}}},
                     {"hints", {{{"level", "info"}, {"code", "UPDATED"}, {"message", "updated 1.7.35 -> 1.10.0"}}}}}));
        EXPECT_EQ(read_bytes(exe), kNewBinary);
        EXPECT_EQ(mode_of(exe), 0755u);
        EXPECT_FALSE(stdfs::exists(exe.parent_path() / "zuvu-zuzi.new"));
        EXPECT_EQ(targets(),
                  (std::vector<std::string>{"GET " + kReleases, "GET /api/packages/vorl/zuvu-zuzi-cli/1.10.0/assets",
                                            "GET /dl/zuvu-zuzi-linux-x64"}));
        EXPECT_EQ(reg.requests().back().header("authorization"), "Bearer t0k");
    }
}

// A missing digest is accepted, whereas one of the wrong type is refused in
// RefusalsLeaveTheExecutableAlone.
TEST_F(SelfUpdate, InstallsUncheckedWhenTheRegistryGivesNoDigest) {
    reg.on("GET", kReleases, Reply::json(200, releases({"1.8.0"})));
    reg.on("GET", "/api/packages/vorl/zuvu-zuzi-cli/1.8.0/assets",
           Reply::json(200, {{"assets", {linux_asset(nullptr)}}}));
    const auto r = update();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(read_bytes(exe), kNewBinary);
}

TEST_F(SelfUpdate, AlreadyCurrentAsksNothingMore) {
    // One version equal to the running one and one older: neither may lead to an install, so a
    // downgrade is ruled out. The answer still reports the registry's newest as `latest`.
    for (const char* latest : {"1.7.35", "1.2.0"}) {
        SCOPED_TRACE(latest);
        reg.clear_requests();
        reg.on("GET", kReleases, Reply::json(200, releases({"0.9.0", latest})));
        const auto r = update();
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(compact(r.json_out()),
                  compact({{"status", "ok"},
                           {"data", {{"current", "1.7.35"}, {"latest", latest}, {"up_to_date", true}}},
                           {"hints",
                            {{{"level", "info"},
                              {"code", "UP_TO_DATE"},
                              {"message", "already on the latest version (1.7.35)"}}}}}));
        EXPECT_EQ(reg.request_count(), 1u);
        expect_untouched();
    }
}

TEST_F(SelfUpdate, NotPublishedAnswers) {
    // The text ends right after the `cmd` key, so the command itself is left open. The check for
    // five keys below makes sure the hint holds nothing beyond those named here.
    const std::string notice =
        R"({"status":"unavailable","data":{"page":"vorl/zuvu-zuzi-cli","platform":"linux-x64"},"hints":[)"
        R"({"level":"warn","code":"NOT_PUBLISHED_YET",)"
        R"("message":"the CLI is not published to the wiki with release binaries yet",)"
        R"("action":"install from source for now","cmd":)";
    struct Case {
        const char* name;
        Reply releases;
        std::optional<Reply> assets;
    };
    // A version that is a number and an entry with no version both count as nothing published. A
    // 500 for the assets gives this notice too, whereas a 500 for the release list is an error in
    // ReleasesErrorIsTheRegistrysAnswer.
    const std::vector<Case> cases = {
        {"no releases route", Reply::json(404, {{"error", "not found"}}), std::nullopt},
        {"no text versions", Reply::json(200, {{"releases", {{{"version", 2}}, {{"tag", "x"}}}}}), std::nullopt},
        {"releases not an array", Reply::json(200, {{"releases", "1.9.0"}}), std::nullopt},
        {"assets 404", Reply::json(200, releases({"1.9.0"})), Reply::json(404, Json::object())},
        {"assets 500", Reply::json(200, releases({"1.9.0"})), Reply::json(500, {{"error", "boom"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reg.on("GET", kReleases, c.releases);
        reg.on("GET", "/api/packages/vorl/zuvu-zuzi-cli/1.9.0/assets", c.assets.value_or(Reply::empty(599)));
        const auto r = update();
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const std::string got = compact(r.json_out());
        EXPECT_TRUE(got.starts_with(notice)) << got;
        EXPECT_EQ(r.json_out()["hints"][0].size(), 5u);
        expect_untouched();
    }
}

TEST_F(SelfUpdate, VersionWithBuildPartIsPercentEncodedInTheAssetsRoute) {
    reg.on("GET", kReleases, Reply::json(200, releases({"1.8.0+linux"})));
    reg.on("GET", "/api/packages/vorl/zuvu-zuzi-cli/1.8.0%2Blinux/assets", Reply::empty(404));
    const auto r = update();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["status"], "unavailable");
    EXPECT_EQ(targets(), (std::vector<std::string>{"GET " + kReleases,
                                                   "GET /api/packages/vorl/zuvu-zuzi-cli/1.8.0%2Blinux/assets"}));
}

TEST_F(SelfUpdate, NoBuildForThisPlatform) {
    reg.on("GET", kReleases, Reply::json(200, releases({"2.0.0"})));
    reg.on("GET", "/api/packages/vorl/zuvu-zuzi-cli/2.0.0/assets",
           Reply::json(200, {{"assets", {{{"platform", "darwin"}, {"arch", "arm64"}, {"download_url", "/dl/m"}}}}}));
    const auto r = update();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(
        compact(r.json_out()),
        compact({{"status", "unavailable"},
                 {"data", {{"current", "1.7.35"}, {"latest", "2.0.0"}, {"platform", "linux-x64"}}},
                 {"hints",
                  {{{"level", "warn"},
                    {"code", "NO_PLATFORM_BUILD"},
                    {"message", "v2.0.0 has no prebuilt binary for linux-x64 (linux/x64) yet"},
                    {"action", "build from source and contribute the binary back with `zuvu-zuzi release upload`"},
                    {"cmd",
                     "zuvu-zuzi release upload vorl/zuvu-zuzi-cli 2.0.0 ./zuvu-zuzi --platform linux "
                     "--arch x64"}}}}}));
    expect_untouched();
}

TEST_F(SelfUpdate, RefusalsLeaveTheExecutableAlone) {
    const std::string digest = core::integrity::sha256_bytes(kNewBinary);
    std::string upper = digest.substr(7);
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    // Digits stay as they are, so just the letters a to f change.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        Json asset;
        Reply download;
        std::string error;
        bool downloads;
    };
    // Digests are compared case-sensitively, so the right digest in upper case is refused. The
    // message shows the expected digest as the registry gave it and the computed one with its
    // `sha256-` prefix. A digest of the wrong type is still preceded by the download, and an empty
    // body is refused even without a digest. A missing URL ends the run before the download, after
    // two requests instead of three.
    const std::vector<Case> cases = {
        {"upper-case digest", linux_asset(upper), Reply::bytes(200, kNewBinary),
         "integrity check failed for the downloaded binary: expected " + upper + ", got " + digest, true},
        {"other bytes", linux_asset(digest), Reply::bytes(200, "tampered"),
         "integrity check failed for the downloaded binary: expected " + digest + ", got " +
             core::integrity::sha256_bytes("tampered"),
         true},
        {"digest not a text", linux_asset(Json(12)), Reply::bytes(200, kNewBinary),
         "integrity check failed for the downloaded binary: the release's sha256 is not a text", true},
        {"download 403", linux_asset(digest), Reply::json(403, {{"error", "no"}}),
         "download of the new binary returned HTTP 403", true},
        {"empty body", linux_asset(nullptr), Reply::bytes(200, ""), "the downloaded binary is empty", true},
        {"no download URL",
         {{"platform", "linux"}, {"arch", "x64"}, {"sha256", digest}},
         Reply::empty(200),
         "the linux-x64 release asset of v1.9.0 has no download URL",
         false},
    };
    reg.on("GET", kReleases, Reply::json(200, releases({"1.9.0"})));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reg.clear_requests();
        reg.on("GET", "/api/packages/vorl/zuvu-zuzi-cli/1.9.0/assets", Reply::json(200, {{"assets", {c.asset}}}));
        reg.on("GET", "/dl/zuvu-zuzi-linux-x64", c.download);
        const auto r = update();
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.json_err()["data"]["error"], c.error);
        EXPECT_EQ(reg.request_count(), c.downloads ? 3u : 2u);
        expect_untouched();
    }
}

TEST_F(SelfUpdate, ReleasesErrorIsTheRegistrysAnswer) {
    reg.on("GET", kReleases, Reply::json(500, {{"error", "boom"}}));
    const auto r = update();
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    const Json env = r.json_err();
    // Status and body of the registry's reply are passed on, unlike a 404 here, which
    // NotPublishedAnswers expects as `unavailable`.
    EXPECT_EQ(env["data"]["http_status"], 500);
    EXPECT_EQ(compact(env["data"]["response"]), R"({"error":"boom"})");
    expect_untouched();
}

// Whatever waits at the staging path is replaced, never written through:
// the download lands in a file of its own, a linked file elsewhere keeps its
// bytes and mode, and a FIFO there does not hold the update.
TEST_F(SelfUpdate, StagingFileIsNeverFollowedThroughALink) {
    // A hard link cannot cross file systems, so this folder has to be on the same one as `exe`.
    ScratchDir elsewhere("victim-");
    const stdfs::path victim = elsewhere.path() / "victim";
    const stdfs::path staged = exe.parent_path() / "zuvu-zuzi.new";
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    // The hard link needs the victim to exist and the staging path to be free, so plant() runs
    // after the victim is written. The leftover has mode 0600, which must not pass to the
    // installed file. A failed ASSERT in the FIFO lambda leaves just the lambda, not the test.
    const std::vector<Case> cases = {
        {"symbolic link", [&] { stdfs::create_symlink(victim, staged); }},
        {"hard link", [&] { stdfs::create_hard_link(victim, staged); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(staged.c_str(), 0644), 0); }},
        {"leftover of an earlier run", [&] { write_bytes(staged, "half a binary", 0600); }},
    };
    reg.on("GET", kReleases, Reply::json(200, releases({"1.9.0"})));
    reg.on("GET", "/api/packages/vorl/zuvu-zuzi-cli/1.9.0/assets",
           Reply::json(200, {{"assets", {linux_asset(nullptr)}}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        place_executable();
        write_bytes(victim, "keep me", 0644);
        c.plant();
        RunOptions options;
        options.program = exe;
        // Opening a FIFO for writing normally waits for a reader, so an update that opened it
        // would hang; the timeout turns that into a failure. update() sets no timeout, so the
        // options are built here.
        options.timeout = std::chrono::seconds(20);
        const auto r = cli.run({"self-update", "--json"}, options);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.json_out()["data"]["path"], exe.string());
        EXPECT_EQ(read_bytes(exe), kNewBinary);
        EXPECT_EQ(mode_of(exe), 0755u);
        // symlink_status looks at the link itself; plain exists() on the path would follow it and
        // miss a dangling one.
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(staged)));
        EXPECT_EQ(read_bytes(victim), "keep me");
        EXPECT_EQ(mode_of(victim), 0644u);
        stdfs::remove(victim);
    }
}

// An executable that was removed while it ran has no path to update: the
// update is refused, and nothing is written where it used to be.
TEST_F(SelfUpdate, RefusedWhenTheRunningExecutableWasRemoved) {
    // The reply doubles as the trigger: the program is already running when it asks for the
    // releases, so the file is deleted under it. Linux allows that and the process goes on.
    reg.on("GET", kReleases, [&](const RecordedRequest&) {
        stdfs::remove(exe);
        return Reply::json(200, releases({"1.9.0"}));
    });
    reg.on("GET", "/api/packages/vorl/zuvu-zuzi-cli/1.9.0/assets",
           Reply::json(200, {{"assets", {linux_asset(nullptr)}}}));
    const auto r = update();
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.json_err()["data"]["error"], "could not locate the running binary: the running executable " +
                                                 exe.string() + " no longer exists: it was removed or replaced");
    EXPECT_TRUE(stdfs::is_empty(exe.parent_path()));
}

}  // namespace
}  // namespace vorl_duvu::test
