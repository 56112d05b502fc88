// zuvu-zuzi pkg build through the executable: the plan request and its
// advice, and with --run the whole road against the fake registry with a
// source tarball and recipe made here: download, unpack, recipe, digest and
// vouch, and the ways it stops.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/build_artifact.hpp"
#include "core/process.hpp"
#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kPlanRoute = "/api/packages/o/p/1.0.0/build-plan";
constexpr const char* kSourceRoute = "/api/packages/o/p/1.0.0/source";
constexpr const char* kVouchRoute = "/api/packages/o/p/1.0.0/vouch";
// SHA-256 of the eight bytes "artifact", the output the default recipe makes.
constexpr const char* kArtifactSha = "c7c5c1d70c5dec4416ab6158afd0b223ef40c29b1dc1f97ed9428b94d4cadb1c";

std::vector<std::string> pkg(std::vector<std::string> args) {
    args.insert(args.begin(), "pkg");
    args.push_back("--json");
    return args;
}

// The error envelope after the progress lines on standard error.
Json error_envelope(const RunResult& r) {
    const std::size_t start = r.err.starts_with("{\n") ? 0 : r.err.rfind("\n{\n") + 1;
    return core::json::parse(r.err.substr(start));
}

// A gzip tarball made by the system's tar from `files` under one top-level
// folder `pkg-1.0`, as a published source archive looks. `tar_args` come
// before the member list (e.g. -P to keep a hostile name).
std::string source_tarball(const CliRunner& cli, const std::vector<std::pair<std::string, std::string>>& files,
                           std::vector<std::string> members = {"pkg-1.0"}, std::vector<std::string> tar_args = {}) {
    const stdfs::path dir = cli.root() / "source-tree";
    for (const auto& [rel, bytes] : files) cli.write_file(dir / rel, bytes);
    core::process::Spec spec;
    spec.argv = {"tar", "czf", (cli.root() / "source.tgz").string()};
    spec.argv.insert(spec.argv.end(), tar_args.begin(), tar_args.end());
    spec.argv.insert(spec.argv.end(), members.begin(), members.end());
    spec.cwd = dir.string();
    const auto made = core::process::run(spec);
    EXPECT_TRUE(made.success()) << made.err;
    return cli.read_file(cli.root() / "source.tgz");
}

Json plan_with(Json recipe, std::string output = "dist/app.bin") {
    return {{"status", "needs_build"},
            {"source", {{"tarball", kSourceRoute}}},
            {"recipe", std::move(recipe)},
            {"output", std::move(output)},
            {"vouch_url", kVouchRoute}};
}

const Json kRecipe = Json::array({"cd pkg-1.0 && mkdir -p dist && printf artifact > dist/app.bin"});

// A registry serving one plan, the source and the vouch.
struct BuildRegistry : RegistryCli {
    explicit BuildRegistry(Json plan, Reply vouch = Reply::json(200, {{"promoted", true}})) {
        reg.on("GET", kPlanRoute, Reply::json(200, plan));
        reg.on("GET", kSourceRoute, Reply::bytes(200, source_tarball(cli, {{"pkg-1.0/README", "hello\n"}})));
        reg.on("POST", kVouchRoute, std::move(vouch));
    }
    RunResult run(std::vector<std::string> extra = {}, RunOptions options = {}) {
        std::vector<std::string> args = {"build", "o/p@1.0.0", "--run"};
        args.insert(args.end(), extra.begin(), extra.end());
        return cli.run(pkg(args), options);
    }
};

// The whole road: the source fetched with the token, the recipe run in src
// (its standard output on our standard error, without the token in its
// environment), the output found inside the only top-level folder, its
// digest vouched, and the envelope alone on standard output.
TEST(PkgBuildRun, BuildsDigestsAndVouches) {
    BuildRegistry t(plan_with(Json::array({"echo building-on-stdout",
                                           "printf '%s/%s' \"${VORL_DUVU_TOKEN-unset}\" \"${VORLPKG_TOKEN-unset}\" "
                                           "> token-seen",
                                           kRecipe[0]})),
                    Reply::json(200, {{"promoted", false}, {"matches", true}, {"n", 2}}));
    auto r = t.run({}, {.env = {{"VORL_DUVU_TOKEN", "t0k"}, {"VORLPKG_TOKEN", "t0k"}}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();

    const Json env = r.json_out();  // standard output is the envelope alone
    EXPECT_EQ(env["status"], "ok");
    const Json& data = env["data"];
    const std::string build_dir = data["build_dir"];
    const stdfs::path work = stdfs::path(build_dir).parent_path();
    EXPECT_EQ(work.parent_path(), t.cli.tmp_dir());
    EXPECT_TRUE(work.filename().string().starts_with("zuvu-zuzi-build-")) << work;
    EXPECT_TRUE(work.filename().string().contains("-1.0.0-")) << work;
    EXPECT_EQ(stdfs::path(build_dir).filename(), "src");
    EXPECT_EQ(
        core::json::to_compact(data),
        core::json::to_compact(Json{{"vouched", {{"platform", "linux-x64"}, {"sha256", kArtifactSha}, {"bytes", 8}}},
                                    {"build_dir", build_dir},
                                    {"output", build_dir + "/pkg-1.0/dist/app.bin"},
                                    {"response", {{"promoted", false}, {"matches", true}, {"n", 2}}}}));
    EXPECT_EQ(hint_codes(env), std::vector<std::string>{"BUILD_VOUCHED"});
    EXPECT_EQ(env["hints"][0]["message"],
              "vouch recorded; an artifact was already promoted for this version + platform");

    // The work folder is ours alone and stays for the user to look into.
    struct stat st {};
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(stdfs::exists(work / "source.tgz"));
    EXPECT_EQ(t.cli.read_file(stdfs::path(build_dir) / "token-seen"), "unset/unset");

    const std::string expected_progress =
        "build: fetching source /api/packages/o/p/1.0.0/source\nbuild: running recipe in " + build_dir +
        " ...\n  $ echo building-on-stdout\nbuilding-on-stdout\n  $ ";
    EXPECT_TRUE(r.err.starts_with(expected_progress)) << r.err;

    const auto requests = t.reg.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /api/packages/o/p/1.0.0/build-plan");
    EXPECT_EQ(requests[1].method + " " + requests[1].target, std::string("GET ") + kSourceRoute);
    EXPECT_EQ(requests[1].header("authorization"), "Bearer t0k");
    EXPECT_EQ(requests[2].method + " " + requests[2].target, std::string("POST ") + kVouchRoute);
    EXPECT_EQ(requests[2].body,
              std::string(R"({"platform":"linux-x64","sha256":")") + kArtifactSha + R"(","bytes":8})");
}

// The default output is the whole unpacked tree, digested as the canonical
// archive; the plan's platform is the one vouched for.
TEST(PkgBuildRun, DefaultOutputIsTheWholeSourceTree) {
    Json plan = plan_with(kRecipe);
    plan.erase("output");
    plan["platform"] = "linux-arm64";
    BuildRegistry t(plan);
    auto r = t.run();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json data = r.json_out()["data"];
    const std::string build_dir = data["build_dir"];
    EXPECT_EQ(data["output"], build_dir + "/.");
    const auto digest = core::build_artifact::canonical_digest(build_dir);
    EXPECT_EQ(data["vouched"], (Json{{"platform", "linux-arm64"}, {"sha256", digest.sha256}, {"bytes", digest.bytes}}));
    EXPECT_EQ(t.reg.requests_to(kVouchRoute).at(0).json(), data["vouched"]);
}

// A failing step stops the recipe: later steps are neither announced nor
// run, nothing is vouched, the work folder stays.
TEST(PkgBuildRun, FailingStepStopsTheBuild) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"exit 3", "recipe step failed (3): exit 3"},
        {"kill -9 $$", "recipe step failed (-1): kill -9 $$"},
    };
    for (const auto& [step, message] : rows) {
        BuildRegistry t(plan_with(Json::array({"true", step, "touch third-ran"})));
        auto r = t.run();
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(error_envelope(r)["data"]["error"], message);
        EXPECT_TRUE(r.err.contains("  $ " + step + "\n")) << r.err;
        EXPECT_FALSE(r.err.contains("third-ran")) << r.err;
        EXPECT_TRUE(t.reg.requests_to(kVouchRoute).empty());
        std::size_t work_folders = 0;
        for (const auto& entry : stdfs::directory_iterator(t.cli.tmp_dir())) {
            if (!entry.path().filename().string().starts_with("zuvu-zuzi-build-")) continue;
            ++work_folders;
            EXPECT_FALSE(stdfs::exists(entry.path() / "src/third-ran"));
        }
        EXPECT_EQ(work_folders, 1u);
    }
}

// The ways the build stops before the vouch: a refused download, an unsafe
// archive, an output that is not there, a plan without steps, a version that
// cannot name the work folder. Nothing is vouched.
TEST(PkgBuildRun, StopsBeforeTheVouch) {
    struct Row {
        const char* name;
        std::string reference;
        Json plan;
        std::function<Reply(const CliRunner&)> source;
        std::string error;
        std::vector<std::string> requests;  // the paths asked, in order
    };
    const std::string sealed =
        "source is sealed: this package has source_visibility: private, so build-from-source is only available to "
        "its owner/org members. Install the published binary instead (zuvu-zuzi pkg install <ref>), or ask the owner "
        "to build and vouch it.";
    const std::vector<Row> rows = {
        {"403",
         "o/p@1.0.0",
         plan_with(kRecipe),
         [](const CliRunner&) {
             return Reply::json(403, {{"error", "forbidden"}});
         },
         sealed,
         {kPlanRoute, kSourceRoute}},
        {"500",
         "o/p@1.0.0",
         plan_with(kRecipe),
         [](const CliRunner&) { return Reply::empty(500); },
         "downloading source /api/packages/o/p/1.0.0/source returned HTTP 500",
         {kPlanRoute, kSourceRoute}},
        {"unsafe archive",
         "o/p@1.0.0",
         plan_with(kRecipe),
         [](const CliRunner& cli) {
             cli.write_file(cli.root() / "evil", "x");
             return Reply::bytes(200, source_tarball(cli, {{"pkg-1.0/a", "a"}}, {"pkg-1.0", "../evil"}, {"-P"}));
         },
         "refusing to install unsafe tarball (path traversal / escaping link):",
         {kPlanRoute, kSourceRoute}},
        {"output missing",
         "o/p@1.0.0",
         plan_with(Json::array({"true"}), "dist"),
         nullptr,
         "build finished but the declared output 'dist' was not found under ",
         {kPlanRoute, kSourceRoute}},
        {"no steps",
         "o/p@1.0.0",
         plan_with(Json::array({1, 2})),
         nullptr,
         "build plan declares no recipe steps",
         {kPlanRoute}},
        // The registry's manifest names the version.
        {"version not a folder name",
         "o/p",
         plan_with(kRecipe),
         nullptr,
         "refusing to build version \"../x\": it must be a single path component to name the work folder",
         {"/api/packages/o/p/manifest", "/api/packages/o/p/..%2Fx/build-plan"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RegistryCli t;
        t.reg.on("GET", kPlanRoute, Reply::json(200, row.plan));
        t.reg.on("GET", "/api/packages/o/p/manifest", Reply::json(200, {{"version", "../x"}}));
        t.reg.on("GET", "/api/packages/o/p/..%2Fx/build-plan", Reply::json(200, row.plan));
        t.reg.on(
            "GET", kSourceRoute,
            row.source ? row.source(t.cli) : Reply::bytes(200, source_tarball(t.cli, {{"pkg-1.0/README", "hello\n"}})));
        auto r = t.cli.run(pkg({"build", row.reference, "--run"}));
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_TRUE(r.out.empty()) << r.out;
        const std::string error = error_envelope(r)["data"]["error"];
        EXPECT_TRUE(error.starts_with(row.error)) << error;
        std::vector<std::string> asked;
        for (const auto& req : t.reg.requests()) asked.push_back(req.path);
        EXPECT_EQ(asked, row.requests);
        // An unsafe archive is refused before tar runs: nothing unpacked.
        if (row.name == std::string("unsafe archive")) {
            for (const auto& entry : stdfs::directory_iterator(t.cli.tmp_dir())) {
                EXPECT_TRUE(stdfs::is_empty(entry.path() / "src")) << entry.path();
            }
        }
    }
}

// A refused vouch is the error envelope with the registry's status and body.
TEST(PkgBuildRun, RefusedVouchIsTheErrorEnvelope) {
    BuildRegistry t(plan_with(kRecipe), Reply::json(409, {{"error", "already vouched"}, {"code", "ALREADY_VOUCHED"}}));
    auto r = t.run();
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_TRUE(r.out.empty()) << r.out;
    const Json env = error_envelope(r);
    EXPECT_EQ(env["status"], "error");
    EXPECT_EQ(env["data"]["http_status"], 409);
    EXPECT_EQ(env["data"]["response"]["error"], "already vouched");
    EXPECT_EQ(t.reg.requests_to(kVouchRoute).size(), 1u);
}

// Registry texts on progress lines cannot forge lines or drive the terminal.
TEST(PkgBuildRun, ProgressLinesShowRegistryTextOnOneLine) {
    BuildRegistry t(plan_with(Json::array({"true\necho forged", "printf '' # \x1b[2J", kRecipe[0]})));
    auto r = t.run();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.err.contains("  $ true echo forged\n")) << r.err;
    EXPECT_TRUE(r.err.contains("  $ printf '' # \xEF\xBF\xBD[2J\n")) << r.err;
    EXPECT_FALSE(r.err.contains("\x1b")) << r.err;
    // The step itself ran as the registry wrote it: two commands.
    EXPECT_TRUE(r.err.contains("\nforged\n")) << r.err;
}

// Without --run (and with --run when nothing is to be built): the requests,
// the plan printed as answered and the verb's advice.
TEST(PkgBuildVerb, PlanRequestsAndAdvice) {
    struct Row {
        std::vector<std::string> args;
        Json manifest;  // null: no manifest request expected
        std::string plan_target;
        Json plan;
        int status;
        std::vector<std::string> codes;
        std::string first_message;
        std::string first_cmd;
    };
    const Json needs = {{"status", "needs_build"}, {"recipe", {"make", "make install"}}};
    const std::vector<Row> rows = {
        {{"o/p"},
         {{"version", "1.4.0"}},
         "/api/packages/o/p/1.4.0/build-plan",
         {{"status", "ready"}},
         0,
         {"BUILD_READY"},
         "a prebuilt asset already exists for this platform; no build needed",
         "zuvu-zuzi pkg install o/p"},
        // A manifest without a text version: the plan of "latest".
        {{"o/p@latest"},
         {{"version", 3}},
         "/api/packages/o/p/latest/build-plan",
         {{"status", "no_build"}},
         0,
         {"NO_BUILD"},
         "no prebuilt asset for this platform and no build recipe is declared",
         ""},
        {{"o/p@1.2.0+b", "--platform", "linux-x64"},
         nullptr,
         "/api/packages/o/p/1.2.0%2Bb/build-plan?platform=linux-x64",
         needs,
         0,
         {"NEEDS_BUILD", "BUILD_RUN"},
         "no prebuilt binary for this platform; o/p@1.2.0+b declares a build recipe to run from source",
         ""},
        {{"o/p@1.2.0"}, nullptr, "/api/packages/o/p/1.2.0/build-plan", {{"status", "NEEDS_BUILD"}}, 0, {}, "", ""},
        {{"o/p@1.2.0"}, nullptr, "/api/packages/o/p/1.2.0/build-plan", Json::array(), 0, {}, "", ""},
        {{"o/p@1.2.0", "--run"},
         nullptr,
         "/api/packages/o/p/1.2.0/build-plan",
         {{"status", "ready"}},
         0,
         {"BUILD_READY"},
         "a prebuilt asset already exists for this platform; nothing to build",
         "zuvu-zuzi pkg install o/p"},
        {{"o/p@1.2.0", "--run"},
         nullptr,
         "/api/packages/o/p/1.2.0/build-plan",
         {{"status", "no_build"}},
         1,
         {},
         "nothing to build: this version has no build recipe for this platform",
         ""},
        {{"o/p@1.2.0", "--run"},
         nullptr,
         "/api/packages/o/p/1.2.0/build-plan",
         {{"recipe", {"make"}}},
         1,
         {},
         "nothing to build: this version has no build recipe for this platform",
         ""},
    };
    for (const auto& row : rows) {
        auto args = row.args;
        args.insert(args.begin(), "build");
        SCOPED_TRACE(core::json::to_compact(args));
        RegistryCli t;
        t.reg.on("GET", "/api/packages/o/p/manifest", Reply::json(200, row.manifest));
        const std::string plan_path = row.plan_target.substr(0, row.plan_target.find('?'));
        t.reg.on("GET", plan_path, Reply::json(200, row.plan));
        auto r = t.cli.run(pkg(args));
        ASSERT_EQ(r.exit_code, row.status) << r.describe();
        std::vector<std::string> asked;
        for (const auto& req : t.reg.requests()) asked.push_back(req.target);
        std::vector<std::string> expected_requests;
        if (!row.manifest.is_null()) expected_requests.push_back("/api/packages/o/p/manifest");
        expected_requests.push_back(row.plan_target);
        EXPECT_EQ(asked, expected_requests);
        if (row.status != 0) {
            EXPECT_TRUE(r.out.empty()) << r.out;
            EXPECT_EQ(r.json_err()["data"]["error"], row.first_message);
            continue;
        }
        const Json env = r.json_out();
        EXPECT_EQ(env["data"], row.plan);
        EXPECT_EQ(hint_codes(env), row.codes);
        if (row.codes.empty()) continue;
        EXPECT_EQ(env["hints"][0]["message"], row.first_message);
        if (!row.first_cmd.empty()) {
            EXPECT_EQ(env["hints"][0]["cmd"], row.first_cmd);
        }
    }
}

// The re-run line names the package without the version, quoted for a shell.
TEST(PkgBuildVerb, RunSuggestionNamesThePackage) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"o/p@1.2.0", "zuvu-zuzi pkg build o/p --run"},
        {"o/my pkg;rm@1.2.0", "zuvu-zuzi pkg build 'o/my pkg;rm' --run"},
    };
    for (const auto& [reference, cmd] : rows) {
        RegistryCli t;
        t.reg.on_regex("GET", "/api/packages/o/.*/1\\.2\\.0/build-plan",
                       Reply::json(200, {{"status", "needs_build"}, {"recipe", {"make"}}}));
        auto r = t.cli.run(pkg({"build", reference}));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        ASSERT_EQ(hint_codes(env), (std::vector<std::string>{"NEEDS_BUILD", "BUILD_RUN"}));
        EXPECT_EQ(env["hints"][0]["action"], "in the unpacked source, run: make");
        EXPECT_EQ(env["hints"][1]["cmd"], cmd);
    }
}

// A refused manifest or plan request is the error envelope; nothing further
// is asked.
TEST(PkgBuildVerb, RefusedRequestsAreTheErrorEnvelope) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"/api/packages/o/p/manifest", {"build", "o/p", "--run"}},
        {"/api/packages/o/p/2.0.0/build-plan", {"build", "o/p@2.0.0", "--run"}},
    };
    for (const auto& [route, args] : rows) {
        RegistryCli t;
        t.reg.on("GET", route, Reply::json(404, {{"error", "no such version"}, {"code", "VERSION_NOT_FOUND"}}));
        auto r = t.cli.run(pkg(args));
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_TRUE(r.out.empty()) << r.out;
        const Json env = r.json_err();
        EXPECT_EQ(env["data"]["http_status"], 404);
        EXPECT_EQ(env["data"]["response"]["error"], "no such version");
        EXPECT_EQ(t.reg.request_count(), 1u);
    }
}

}  // namespace
}  // namespace vorl_duvu::test
