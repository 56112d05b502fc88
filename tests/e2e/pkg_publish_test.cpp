// zuvu-zuzi pkg publish through the executable against the fake registry:
// the refusals that send nothing, the lint gate (only the page lookup goes
// out), the guard against an older version, the multipart upload as the
// registry receives it, the rejection and success envelopes with their hints,
// and the temporary archive gone on every way out.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/integrity.hpp"
#include "core/process.hpp"
#include "support/envelope.hpp"
#include "support/fake_programs.hpp"
#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Texts = std::vector<std::string>;

// Draws no lint hint of its own. LintGate swaps in a README without the video link and gets the
// no-video warning, so that link has to stay for the exact hint lists below to hold. The two image
// files under shots/ are not written by the fixture; the links in the text are enough.
const std::string kReadme =
    "# Tool\n\n![empty](shots/empty.png)\n![loaded](shots/loaded.png)\n\n"
    "Watch the walkthrough: https://youtube.com/watch?v=x\n\n" +
    std::string(200, 'w') + "\n";

// SuccessHintsInOrder compares this with the PUBLISH_LAYERS message as a whole, so a change of
// wording in the program has to be made here too.
const std::string kPublishLayers =
    "published the package layer (the install payload: manifest + scripts + bundled skills). The page git repo (Files "
    "tab) is a SEPARATE layer and is not synced by publish.";

// A package of type "other" that lints clean, with an image hero.
Json clean_manifest() {
    // The braces decide the JSON shape: {"cli"} becomes a one-element array, while a list made up
    // of pairs that start with a string becomes an object, as hero does. The hero path names the
    // file Publishing writes, so moving one means moving the other.
    return {{"slug", "tool"},
            {"org", "alice"},
            {"version", "1.0.0"},
            {"type", "other"},
            {"description", "A tool that lints clean"},
            {"tags", {"cli"}},
            {"dependencies", Json::object()},
            {"hero", {{"type", "image"}, {"path", "docs/hero.png"}}}};
}

// A registry and a package folder "tool" under the runner's home, with the
// answers of a first publish that goes through: no page yet, no versions yet.
struct Publishing : RegistryCli {
    // The answers are keyed to the owner alice. A test that publishes for another owner or org
    // must register that page lookup itself, as the acme, bob and team cases do. A later reg.on
    // for the same method and path replaces the answer given here, which is how tests turn this
    // into a republish or a rejection.
    explicit Publishing(const Json& manifest = clean_manifest()) {
        write_manifest(manifest);
        cli.write_file("tool/README.md", kReadme);
        cli.write_file("tool/docs/hero.png", "png");
        reg.on("GET", "/api/pages/alice/tool", Reply::json(404, {{"error", "not found"}}));
        // A 404 here makes the run a first publish: the dist-tags are not asked for, no version is
        // compared, and the hero image goes into the archive.
        reg.on("GET", "/api/packages/tool/versions", Reply::json(404, {{"error", "no such package"}}));
        reg.on("POST", "/api/packages/tool/publish", Reply::json(200, {{"owner", "alice"}}));
    }
    // Indented on disk, whereas the manifest part of the upload is compared with a compact dump:
    // what is sent is serialised anew, not copied from the file. Calling this again between two
    // runs changes the package in place.
    void write_manifest(const Json& manifest) const { cli.write_file("tool/package.json", manifest.dump(2)); }
    // Runs inside the package folder, since the program looks for the manifest there.
    // publish({"--skip-lint"}) becomes "pkg publish --skip-lint --json"; the answer is therefore
    // an envelope that json_out or json_err can parse.
    RunResult publish(std::vector<std::string> args = {}) const {
        args.insert(args.begin(), {"pkg", "publish"});
        args.push_back("--json");
        return cli.run(args, {.cwd = "tool"});
    }
    // Method and target, query string included, of each request in order of arrival since the
    // registry started or was last cleared. Comparing the whole list also proves that nothing else
    // was sent.
    Texts targets() const {
        Texts out;
        for (const auto& r : reg.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    // Expects exactly one publish request since the last clear. The check is an EXPECT because
    // gtest's ASSERT macros only work in functions returning void; with no request the result is
    // empty, so callers check the size or use at() before reading a part.
    std::vector<MultipartPart> upload() const {
        const auto posts = reg.requests_to("/api/packages/tool/publish");
        EXPECT_EQ(posts.size(), 1u);
        return posts.empty() ? std::vector<MultipartPart>{} : parse_multipart(posts.front());
    }
    // Whatever the run left in its temporary directory.
    Texts leftovers() const {
        // Looks at the top level only, which is enough to notice a file or a folder left there.
        // Full paths are kept so that a failure names what stayed behind.
        Texts out;
        for (const auto& entry : stdfs::directory_iterator(cli.tmp_dir())) out.push_back(entry.path().string());
        return out;
    }
};

// The member names of a gzip tarball, in order.
std::string members(const std::string& tgz) {
    // The archive goes through the system's tar on standard input, so no file is written for it.
    // tar lists members as they are stored, so the expected strings below also fix their order,
    // the "./" prefix and the absence of separate entries for folders.
    auto listing = core::process::run({.argv = {"tar", "tzf", "-"}, .stdin_bytes = tgz});
    EXPECT_TRUE(listing.success()) << listing.err;
    return listing.out;
}

// One string checks names, order and count together: an upload without extra flags would read
// "manifest;tarball;".
std::string part_names(const std::vector<MultipartPart>& parts) {
    std::string out;
    for (const auto& part : parts) out += part.name + ";";
    return out;
}

TEST(PkgPublish, RefusalsBeforeTheRegistrySendNothing) {
    // The filled field picks the check: validation first, then error. A row with neither expects
    // the message about a missing manifest, which is matched only by its beginning because the
    // rest depends on the folder.
    struct Row {
        std::string name;
        std::optional<Json> manifest;  // none: no package.json
        Texts args;
        bool token = true;
        std::string error{};  // the returned error, printed as data.error
        Texts validation{};   // or the validate stage's problems
    };
    Json no_type = clean_manifest();
    no_type.erase("type");
    // Adds a second problem to the missing type, so the row shows that validation carries on after
    // the first one and reports both, in this order.
    no_type["dependencies"] = {{"bare", "^1.0.0"}};
    const std::string not_authenticated =
        "not authenticated: inside an Vorl container the token is read from /var/run/vorl/api-key automatically; "
        "otherwise run `zuvu-zuzi auth token --set <TOKEN>`";
    const std::vector<Row> rows = {
        // The token is checked before the manifest is even looked for.
        {"no token", std::nullopt, {}, false, not_authenticated},
        {"no manifest", std::nullopt, {}, true, ""},
        {"both visibilities",
         clean_manifest(),
         {"--private", "--public"},
         true,
         "--private and --public are mutually exclusive"},
        {"two problems",
         no_type,
         {"--private"},
         true,
         "",
         {"type is required",
          "dependencies key 'bare' must be owner-qualified as <owner>/bare (slugs are per-owner; a bare ref is "
          "ambiguous)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RegistryCli t;
        // An empty configuration replaces the one the fixture set up, so the run finds no token in
        // it.
        if (!row.token) t.cli.write_config(Json::object());
        if (row.manifest) t.cli.write_file("tool/package.json", row.manifest->dump());
        t.cli.write_file("tool/README.md", kReadme);
        Texts args = {"pkg", "publish"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back("--json");
        auto r = t.cli.run(args, {.cwd = "tool"});
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        // A failure leaves standard output empty even with --json; the error envelope is on
        // standard error, where json_err reads it.
        EXPECT_EQ(r.out, "");
        const Json err = r.json_err();
        if (!row.validation.empty()) {
            // For the validate stage the data holds the stage alone and the problems appear only
            // as hints, one per problem: two problems give the code VALIDATION twice. The lint
            // stage differs and also lists its errors in the data.
            EXPECT_EQ(err["data"], Json({{"stage", "validate"}}));
            EXPECT_EQ(hint_codes(err), Texts(row.validation.size(), "VALIDATION"));
            for (std::size_t i = 0; i < row.validation.size(); ++i) {
                EXPECT_EQ(err["hints"][i]["message"], row.validation[i]);
                EXPECT_EQ(err["hints"][i]["level"], "error");
            }
        } else if (!row.error.empty()) {
            EXPECT_EQ(err["data"]["error"], row.error);
        } else {
            EXPECT_TRUE(err["data"]["error"].get<std::string>().starts_with("no package.json or page.json in "));
        }
        EXPECT_EQ(t.reg.request_count(), 0u);
    }

    // A token withheld from an untrusted registry host counts as none.
    FakeRegistry untrusted({.host = "127.0.0.2"});
    // No package folder is written here: the token is checked before the manifest, so the refusal
    // comes first. The fixture's own token is present but withheld, which is why the same "not
    // authenticated" text is expected as in the row without one.
    RegistryCli t;
    auto r = t.cli.run({"pkg", "publish", "--json"}, {.env = {{"VORL_DUVU_REGISTRY", untrusted.base_url()}}});
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    // The notice and the refusal are both searched for in the raw error text instead of in a
    // parsed envelope.
    EXPECT_NE(r.err.find("is not a trusted Vorl host: withholding your auth token"), std::string::npos);
    EXPECT_NE(r.err.find(not_authenticated), std::string::npos);
    EXPECT_EQ(untrusted.request_count(), 0u);
}

// Two lint errors and a warning: the gate sends the page lookup and nothing
// else; --skip-lint drops the errors from sight; a page that already serves
// its hero softens both hero errors into one warning.
TEST(PkgPublish, LintGate) {
    // This hero breaks two rules at once: it names no image, and its headline "ab" is too short.
    // The subhead is there so that it adds no third error.
    Json manifest = clean_manifest();
    manifest["hero"] = {{"headline", "ab"}, {"subhead", "Long enough"}};
    Publishing t(manifest);
    t.cli.write_file("tool/README.md", "# Tool\n\n![a](a.png)\n![b](b.png)\n\n" + std::string(200, 'w') + "\n");
    // Publishing wrote this image; it goes so that the folder holds nothing that could serve as
    // the hero.
    stdfs::remove(t.cli.home() / "tool/docs/hero.png");
    const std::string no_video =
        "README has no video. A walkthrough with voiceover and chapters dramatically improves a listing; record one "
        "and embed it.";

    auto refused = t.publish();
    ASSERT_EQ(refused.exit_code, 1) << refused.describe();
    const Json err = refused.json_err();
    EXPECT_EQ(err["data"]["stage"], "lint");
    // Only errors are listed in the data; the video warning shows up in the hints alone. That
    // makes four hints for two errors: the two errors, the warning, and the closing advice on
    // --skip-lint.
    ASSERT_EQ(err["data"]["errors"].size(), 2u);
    EXPECT_TRUE(err["data"]["errors"][0].get<std::string>().starts_with("No hero."));
    EXPECT_TRUE(err["data"]["errors"][1].get<std::string>().starts_with("hero.headline \"ab\" is too short"));
    EXPECT_EQ(hint_codes(err), (Texts{"LINT", "LINT", "LINT", "SKIP_LINT"}));
    EXPECT_EQ(err["hints"][1], Json({{"level", "error"}, {"code", "LINT"}, {"message", err["data"]["errors"][1]}}));
    EXPECT_EQ(err["hints"][2], Json({{"level", "warn"}, {"code", "LINT"}, {"message", no_video}}));
    EXPECT_EQ(err["hints"][3], Json::parse(R"j({"level": "info", "code": "SKIP_LINT",
        "message": "re-run with --skip-lint to bypass the soft checks (the server still enforces type/slug/version/description/deps and a hero)",
        "cmd": "zuvu-zuzi pkg publish --skip-lint"})j"));
    // The page is looked up before the gate decides, because a page that already has a hero
    // changes the verdict, as the third run shows. Neither the version list nor the publish is
    // requested.
    EXPECT_EQ(t.targets(), (Texts{"GET /api/pages/alice/tool"}));

    // Without this the next list of targets would still begin with the refused run's lookup.
    t.reg.clear_requests();
    auto skipped = t.publish({"--skip-lint"});
    ASSERT_EQ(skipped.exit_code, 0) << skipped.describe();
    // The one LINT left is the video warning: --skip-lint hides the errors, not the warnings. The
    // package is new to the registry, hence OWNERSHIP_CONTEXT.
    EXPECT_EQ(hint_codes(skipped.json_out()), (Texts{"LINT", "OWNERSHIP_CONTEXT", "PUBLISH_LAYERS"}));
    EXPECT_EQ(skipped.json_out()["hints"][0]["message"], no_video);
    EXPECT_EQ(skipped.out.find("No hero."), std::string::npos);
    EXPECT_EQ(skipped.err.find("No hero."), std::string::npos);
    EXPECT_EQ(t.targets(), (Texts{"GET /api/pages/alice/tool", "GET /api/packages/tool/versions",
                                  "POST /api/packages/tool/publish"}));

    // Replaces the fixture's 404 with a page that has a hero. The same folder now publishes
    // without --skip-lint, the missing hero and the short headline folded into the first hint.
    t.reg.on("GET", "/api/pages/alice/tool", Reply::json(200, {{"page", {{"hero_path", "shots/hero.png"}}}}));
    auto softened = t.publish();
    ASSERT_EQ(softened.exit_code, 0) << softened.describe();
    const Json out = softened.json_out();
    EXPECT_EQ(hint_codes(out), (Texts{"LINT", "LINT", "OWNERSHIP_CONTEXT", "PUBLISH_LAYERS"}));
    EXPECT_TRUE(out["hints"][0]["message"].get<std::string>().starts_with(
        "hero is not satisfiable from this directory, but the page already serves its hero (shots/hero.png)"));
    EXPECT_EQ(out["hints"][1]["message"], no_video);
}

// The version list and the dist-tags decide whether an older version is
// refused; a list that says nothing skips the guard and counts as a first
// publish, which ships the hero image.
TEST(PkgPublish, VersionGuard) {
    // Only entries for the package's own platform count, whatever their case. For a "Linux"
    // package the best is 1.1.0: 1.0.0 is refused, while 1.5.0 goes through although macos has
    // 2.0.0 and the entry without a platform has 9.0.0.
    const Json older_here = Json::parse(R"({"versions": [
        {"type": "other", "platform": "LINUX", "version": "1.1.0"},
        {"type": "other", "platform": "macos", "version": "2.0.0"},
        {"type": "other", "version": "9.0.0"}]})");
    // Holds nothing for linux, so in the rows that use it the latest tag alone decides.
    const Json only_macos = Json::parse(
        R"({"versions": [{"type": "other", "platform": "macos", "version": "2.0.0"}]})");
    // An entry whose type is null is not counted: 5.0.0 for linux does not stop 1.0.0, and the run
    // is treated as a first publish. The dist-tags are still asked for.
    const Json null_types = Json::parse(R"({"versions": [{"type": null, "platform": "linux", "version": "5.0.0"}]})");
    const Reply no_tags = Reply::json(404, {{"error", "none"}});
    struct Row {
        std::string name;
        Reply versions;
        // Whether this is set also decides if the dist-tags request is expected, so a row without
        // it fails should the program ask for them.
        std::optional<Reply> tags;  // none: the dist-tags must not be asked
        std::string local;
        std::string newest;  // named by the refusal; empty when the publish goes through
        // Set where the list gives nothing to go by: a 404, a 500, no "versions" key, an empty
        // array, or only null types. It then settles three expectations: the hero is in the
        // archive, OWNERSHIP_CONTEXT is present and MEDIA_EXCLUDED is not.
        bool first_publish = false;
    };
    // Only a strictly older version is refused, so 3.0.0 passes against 3.0.0 while 3.0.0-beta.1,
    // a pre-release, sorts below it. A latest tag outranks the list: 0.5.0 lets 1.0.0 through
    // despite 1.1.0. It may stand bare or under "dist_tags", and a number in its place is ignored
    // in favour of the list. Texts that are not versions compare by bytes: "1.0.0" is below "zzz",
    // and "abc" is above "1.0.0".
    const std::vector<Row> rows = {
        {"older than this platform's best", Reply::json(200, older_here), no_tags, "1.0.0", "1.1.0"},
        {"newer than this platform's best", Reply::json(200, older_here), no_tags, "1.5.0", ""},
        {"older than latest", Reply::json(200, only_macos), Reply::json(200, {{"dist_tags", {{"latest", "3.0.0"}}}}),
         "2.9.9", "3.0.0"},
        {"equal to latest", Reply::json(200, only_macos), Reply::json(200, {{"latest", "3.0.0"}}), "3.0.0", ""},
        {"pre-release of latest", Reply::json(200, only_macos), Reply::json(200, {{"latest", "3.0.0"}}), "3.0.0-beta.1",
         "3.0.0"},
        {"latest beats the list", Reply::json(200, older_here), Reply::json(200, {{"latest", "0.5.0"}}), "1.0.0", ""},
        {"latest not a text", Reply::json(200, older_here), Reply::json(200, {{"dist_tags", {{"latest", 3}}}}), "1.0.0",
         "1.1.0"},
        {"unparsable texts compare as bytes", Reply::json(200, only_macos), Reply::json(200, {{"latest", "zzz"}}),
         "1.0.0", "zzz"},
        {"unparsable local above", Reply::json(200, only_macos), Reply::json(200, {{"latest", "1.0.0"}}), "abc", ""},
        {"only null types", Reply::json(200, null_types), no_tags, "1.0.0", "", true},
        {"empty list", Reply::json(200, {{"versions", Json::array()}}), no_tags, "0.0.1", "", true},
        {"new package", Reply::json(404, {{"error", "no such package"}}), std::nullopt, "0.0.1", "", true},
        {"list without versions", Reply::json(200, {{"items", Json::array()}}), std::nullopt, "0.0.1", "", true},
        {"list fails", Reply::json(500, {{"error", "down"}}), std::nullopt, "0.0.1", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json manifest = clean_manifest();
        // Mixed case on purpose: the list spells it "LINUX" and the refusal prints "linux", so the
        // row checks that case is ignored in the comparison and lowered in the message.
        manifest["platform"] = "Linux";
        manifest["version"] = row.local;
        Publishing t(manifest);
        t.reg.on("GET", "/api/packages/tool/versions", row.versions);
        if (row.tags) t.reg.on("GET", "/api/packages/tool/dist-tags", *row.tags);
        auto r = t.publish();
        Texts expected = {"GET /api/pages/alice/tool", "GET /api/packages/tool/versions"};
        if (row.tags) expected.push_back("GET /api/packages/tool/dist-tags");
        if (!row.newest.empty()) {
            ASSERT_EQ(r.exit_code, 1) << r.describe();
            EXPECT_EQ(r.json_err()["data"]["error"],
                      fmt::format("refusing to publish tool@{} (linux): newer linux version {} is already published. "
                                  "Use `zuvu-zuzi pkg version <bump>` to pick a newer version.",
                                  row.local, row.newest));
            // The list ends with the lookups: a refused version never reaches the publish request.
            EXPECT_EQ(t.targets(), expected);
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        expected.push_back("POST /api/packages/tool/publish");
        EXPECT_EQ(t.targets(), expected);
        const auto parts = t.upload();
        // Without flags the upload is just the manifest and the archive. This must be an ASSERT,
        // since the next line reads the second part.
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(members(parts[1].body), row.first_publish ? "./README.md\n./docs/hero.png\n./package.json\n"
                                                            : "./README.md\n./package.json\n");
        EXPECT_EQ(find_hint(r.json_out(), "OWNERSHIP_CONTEXT") != nullptr, row.first_publish);
        EXPECT_EQ(find_hint(r.json_out(), "MEDIA_EXCLUDED") != nullptr, !row.first_publish);
    }
}

// The upload as the registry receives it: the parts in order with the
// manifest after the overrides, the archive named after slug and version;
// then the dependency lookups. The package.json on disk is never rewritten.
TEST(PkgPublish, UploadPartsAndOverrides) {
    Json manifest = clean_manifest();
    // Four kinds of range: dep resolves to 2.0.0, outside ^1.0.0, and earns the STALE_RANGE hint;
    // gone answers 404 and is passed over silently; " latest " with its blanks and "*" accept
    // whatever is published, so they are not looked up at all.
    manifest["dependencies"] = {
        {"alice/dep", "^1.0.0"}, {"alice/gone", "^1.0.0"}, {"alice/any", " latest "}, {"alice/star", "*"}};
    Publishing t(manifest);
    const std::string on_disk = t.cli.read_file("tool/package.json");
    // --org acme overrides the manifest's alice, so the page is looked up under acme and the
    // fixture's answer for alice is not used.
    t.reg.on("GET", "/api/pages/acme/tool", Reply::json(404, Json::object()));
    // Registered without a query, yet it answers the request that carries ?org=acme. A listed
    // 1.0.0 makes the run a republish, which is why the hero is missing from the archive below.
    t.reg.on("GET", "/api/packages/tool/versions",
             Reply::json(200, Json::parse(R"({"versions": [{"type": "other", "version": "1.0.0"}]})")));
    t.reg.on("GET", "/api/packages/tool/dist-tags", Reply::json(200, {{"dist_tags", {{"latest", "1.0.0"}}}}));
    t.reg.on("POST", "/api/packages/tool/publish",
             Reply::json(200, {{"name", "acme/tool"},
                               {"url", "https://example.test/acme/tool/"},
                               {"install", "zuvu-zuzi pkg install acme/tool"}}));
    t.reg.on("GET", "/api/packages/alice/dep/manifest", Reply::json(200, {{"version", "2.0.0"}}));
    t.reg.on("GET", "/api/packages/alice/gone/manifest", Reply::json(404, {{"error", "gone"}}));

    // Each flag leaves its own trace: version, org and visibility change the manifest sent, the
    // tag goes into the manifest and into a part of its own, and the two allow flags become parts
    // holding "true". -y adds no part.
    auto r = t.publish(
        {"--version", "2.0.0", "--tag", "beta", "--org", "acme", "--private", "--allow-fork", "--allow-secret", "-y"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(t.targets(), (Texts{"GET /api/pages/acme/tool", "GET /api/packages/tool/versions?org=acme",
                                  "GET /api/packages/tool/dist-tags", "POST /api/packages/tool/publish",
                                  "GET /api/packages/alice/dep/manifest", "GET /api/packages/alice/gone/manifest"}));

    const auto post = t.reg.requests_to("/api/packages/tool/publish").at(0);
    EXPECT_EQ(post.header("authorization"), "Bearer t0k");
    EXPECT_TRUE(post.header("content-type").value_or("").starts_with("multipart/form-data; boundary="));
    const auto parts = parse_multipart(post);
    // An ASSERT because the checks after it reach the parts by index, up to the fifth.
    ASSERT_EQ(part_names(parts), "manifest;tarball;tag;allow_fork;allow_secret;");
    Json sent = manifest;
    sent["version"] = "2.0.0";
    sent["visibility"] = "private";
    sent["org"] = "acme";
    sent["tag"] = "beta";
    EXPECT_EQ(parts[0].body, sent.dump());
    EXPECT_EQ(parts[1].filename, "tool-2.0.0.tgz");
    EXPECT_EQ(parts[1].content_type, "application/gzip");
    EXPECT_EQ(members(parts[1].body), "./README.md\n./package.json\n");
    // All parts except the archive at index 1: they must be plain form fields, with neither a file
    // name nor a content type.
    for (std::size_t i : {0u, 2u, 3u, 4u}) {
        EXPECT_EQ(parts[i].filename, std::nullopt) << parts[i].name;
        EXPECT_EQ(parts[i].content_type, std::nullopt) << parts[i].name;
    }
    EXPECT_EQ(parts[2].body, "beta");
    EXPECT_EQ(parts[3].body, "true");
    EXPECT_EQ(parts[4].body, "true");

    const Json out = r.json_out();
    // The name, url and install command come from the registry's answer, and so does the
    // visibility: it is null here, although --private was given, because the answer has none. The
    // digest is computed again from the bytes received, so it also shows that the archive arrived
    // whole.
    EXPECT_EQ(out["data"], Json({{"published", "acme/tool"},
                                 {"version", "2.0.0"},
                                 {"sha256", core::integrity::sha256_bytes(parts[1].body)},
                                 {"visibility", nullptr},
                                 {"url", "https://example.test/acme/tool/"},
                                 {"install", "zuvu-zuzi pkg install acme/tool"}}));
    EXPECT_EQ(hint_codes(out), (Texts{"MEDIA_EXCLUDED", "STALE_RANGE", "PUBLISH_LAYERS"}));
    // The range suggested is built from the version the registry gave for the dependency: 2.0.0
    // becomes ^2.0.0.
    EXPECT_EQ(out["hints"][1]["action"],
              "widen or bump the range (e.g. ^2.0.0) before this publish becomes the fleet's problem");
    EXPECT_EQ(t.cli.read_file("tool/package.json"), on_disk);
    EXPECT_EQ(t.leftovers(), Texts{});

    // Characters that would break the part header are escaped in the file name.
    Publishing odd;
    // The version holds a double quote, which would end the quoted file name early, and a newline,
    // which would end the header line. They arrive as %22 and %0A.
    auto escaped = odd.publish({"--version", "2.0.0\"x\ny"});
    ASSERT_EQ(escaped.exit_code, 0) << escaped.describe();
    EXPECT_EQ(odd.upload().at(1).filename, "tool-2.0.0%22x%0Ay.tgz");
}

// --include-media ships the page-asset media a republish otherwise keeps out.
TEST(PkgPublish, IncludeMediaShipsThePageAssets) {
    for (const bool include : {false, true}) {
        SCOPED_TRACE(include ? "--include-media" : "without it");
        Publishing t;
        t.cli.write_file("tool/screenshots/a.png", "shot");
        // A listed earlier version is needed: on a first publish the hero would be shipped anyway
        // and the two runs would differ less. 0.9.0 is below the local 1.0.0, so the guard lets it
        // pass.
        t.reg.on("GET", "/api/packages/tool/versions",
                 Reply::json(200, Json::parse(R"({"versions": [{"type": "other", "version": "0.9.0"}]})")));
        t.reg.on("GET", "/api/packages/tool/dist-tags", Reply::json(404, Json::object()));
        auto r = t.publish(include ? Texts{"--include-media"} : Texts{});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(members(t.upload().at(1).body),
                  include ? "./README.md\n./docs/hero.png\n./package.json\n./screenshots/a.png\n"
                          : "./README.md\n./package.json\n");
        const Json out = r.json_out();
        const Json* media = find_hint(out, "MEDIA_EXCLUDED");
        // Checks both directions: the hint must be there without the flag and must be absent with
        // it. The two files hold 3 and 4 bytes, which is why the message reports 0 KB.
        ASSERT_EQ(media != nullptr, !include);
        if (media) {
            EXPECT_EQ((*media)["message"],
                      "kept 2 page-asset media file(s) (0 KB) out of the tarball: docs/hero.png, screenshots/a.png");
        }
    }
}

// Every hint of a success in its order, against a faked tonesift: the
// registry's own first (its SKILL_LAYOUT replaced by ours), then the lint
// warnings and the advice about the package.
TEST(PkgPublish, SuccessHintsInOrder) {
    // Each part of this manifest is there to bring out or to silence a hint: the declared asset
    // yields RELEASE_ASSETS_NOT_UPLOADED, and the sample prompt yields DISCOVER_TAB. The extra
    // braces around the prompt and the asset make each an array of one object.
    Json manifest = {{"slug", "tool"},
                     {"org", "alice"},
                     {"version", "1.0.0"},
                     {"type", "app"},
                     {"description", "A tool that lints clean"},
                     {"tags", {"cli"}},
                     {"dependencies", Json::object()},
                     {"scripts", {{"install", "./install.sh"}, {"uninstall", "./uninstall.sh"}}},
                     {"discovery_pitch", "when you need a tool"},
                     {"sample_prompts", {{{"label", "a"}, {"prompt", "use the tool"}}}},
                     {"assets", {{{"name", "tool-linux"}}}},
                     {"discovery_triggers", {"use the tool"}},
                     {"hero", {{"type", "image"}, {"path", "docs/hero.png"}}}};
    Publishing t(manifest);
    // Left without its execute bit, which causes two hints: the LINT warning and
    // EXEC_BIT_NORMALIZED. uninstall.sh already has the bit and causes none.
    t.cli.write_file("tool/install.sh", "#!/bin/sh\n", 0644);
    t.cli.write_file("tool/uninstall.sh", "#!/bin/sh\n", 0755);
    // 600 bytes are enough to be reported as 1 KB, unlike the 7 bytes that give 0 KB in the test
    // above.
    t.cli.write_file("tool/screenshots/a.png", std::string(600, 'a'));
    t.cli.write_file("tool/SKILL.md", "---\nname: tool\ndescription: Use the tool well\n---\n# Body\n");
    // Covers both forms the registry may use: the single "hint" text comes out as SERVER_HINT, and
    // the entries of "hints" keep their own codes. Its SKILL_LAYOUT is dropped because this
    // package ships a skill that the client counts itself.
    t.reg.on("POST", "/api/packages/tool/publish",
             Reply::json(200, Json::parse(R"({"owner": "alice", "url": "https://example.test/alice/tool/",
                 "hint": "indexed",
                 "hints": [{"level": "info", "code": "SKILL_LAYOUT", "message": "the registry's count"},
                           {"level": "warn", "code": "QUOTA", "message": "near the quota"}]})")));
    FakePrograms fakes;
    // Exit code 1 along with a readable count means that the tool found something, not that it
    // failed to run, so each checked text gets a PROSE_STYLE hint. Putting the fake's folder first
    // on PATH keeps an installed tonesift out of the test.
    fakes.add("tonesift", {.out = R"({"data": {"counts": {"error": 1, "warn": 0, "info": 0}}})", .exit_code = 1});
    t.cli.prepend_path(fakes.dir());

    auto r = t.publish();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json out = r.json_out();
    EXPECT_EQ(hint_codes(out), (Texts{"SERVER_HINT", "QUOTA", "LINT", "EXEC_BIT_NORMALIZED", "MEDIA_EXCLUDED",
                                      "OWNERSHIP_CONTEXT", "RELEASE_ASSETS_NOT_UPLOADED", "PUBLISH_LAYERS",
                                      "DISCOVER_TAB", "SKILL_LAYOUT", "DECLARE_DEPS", "PROSE_STYLE", "PROSE_STYLE"}));
    const auto hint = [&](std::string_view code) { return *find_hint(out, code); };
    EXPECT_TRUE(hint("LINT")["message"].get<std::string>().starts_with("install.sh is not executable."));
    // Only the screenshot is counted: on a first publish the hero image is shipped and does not
    // belong to the media kept out.
    EXPECT_EQ(hint("MEDIA_EXCLUDED")["message"],
              "kept 1 page-asset media file(s) (1 KB) out of the tarball: screenshots/a.png");
    EXPECT_EQ(hint("OWNERSHIP_CONTEXT")["cmd"], "zuvu-zuzi repo transfer alice/tool --to-org <org>");
    EXPECT_EQ(hint("RELEASE_ASSETS_NOT_UPLOADED"),
              Json::parse(R"({"level": "info", "code": "RELEASE_ASSETS_NOT_UPLOADED",
                  "message": "this manifest declares release assets, but this build does not auto-upload them on publish",
                  "cmd": "zuvu-zuzi release upload alice/tool 1.0.0 <file> --platform <p>"})"));
    EXPECT_EQ(hint("PUBLISH_LAYERS")["message"], kPublishLayers);
    // The address is the registry's url with "discover" appended; the url ends in a slash already,
    // and no second one is added.
    EXPECT_EQ(hint("DISCOVER_TAB")["message"],
              "verify discovery ranking: the Discover tab self-tests each sample_prompt against live search (rank + "
              "competitors). Open https://example.test/alice/tool/discover");
    EXPECT_EQ(hint("SKILL_LAYOUT")["data"], Json::parse(R"({"user": 1, "dev": 0, "publish": 0})"));
    // PROSE_STYLE comes twice, so the two are read by position: the README first, then the skill.
    EXPECT_EQ(out["hints"][11]["cmd"], "tonesift README.md");
    EXPECT_EQ(out["hints"][12]["cmd"], "tonesift SKILL.md");
    // The execute bit was repaired on the working copy and in the archive.
    EXPECT_EQ(stdfs::status(t.cli.home() / "tool/install.sh").permissions() & stdfs::perms::owner_exec,
              stdfs::perms::owner_exec);

    // A package that ships no skill: the client counts none and the
    // registry's SKILL_LAYOUT stays where it came; without a url the discover
    // address is the default registry's.
    manifest["type"] = "other";
    t.write_manifest(manifest);
    stdfs::remove(t.cli.home() / "tool/SKILL.md");
    t.reg.on("POST", "/api/packages/tool/publish", Reply::json(200, Json::parse(R"({"owner": "alice",
                 "hints": [{"level": "info", "code": "SKILL_LAYOUT", "message": "the registry's count"}]})")));
    // Depends on the run before it: install.sh was made executable on disk, so LINT and
    // EXEC_BIT_NORMALIZED are gone. The version list still answers 404, so this counts as a first
    // publish again and OWNERSHIP_CONTEXT returns. With SKILL.md removed, only the README is left
    // for PROSE_STYLE.
    auto again = t.publish();
    ASSERT_EQ(again.exit_code, 0) << again.describe();
    const Json second = again.json_out();
    EXPECT_EQ(hint_codes(second),
              (Texts{"SKILL_LAYOUT", "MEDIA_EXCLUDED", "OWNERSHIP_CONTEXT", "RELEASE_ASSETS_NOT_UPLOADED",
                     "PUBLISH_LAYERS", "DISCOVER_TAB", "PROSE_STYLE"}));
    EXPECT_EQ(second["hints"][0]["message"], "the registry's count");
    EXPECT_TRUE((*find_hint(second, "DISCOVER_TAB"))["message"].get<std::string>().ends_with(
        "Open https://vorl.dev/alice/tool/discover"));
}

// Who the package landed under, and the advice that only a first publish gets.
TEST(PkgPublish, OwnerAndFirstPublishAdvice) {
    // Names its owner by "owner" instead of "org", so the page is looked up under bob, a name that
    // none of the expected results contains.
    const Json skill = {{"slug", "tool"},
                        {"owner", "bob"},
                        {"version", "1.2.0"},
                        {"type", "skill"},
                        {"description", "A skill that lints clean"},
                        {"tags", {"cli"}},
                        {"dependencies", Json::object()},
                        {"scripts", {{"install", "./install.sh"}, {"uninstall", "./uninstall.sh"}}},
                        {"discovery_pitch", "when you need a tool"},
                        {"sample_prompts", {{{"label", "a"}, {"prompt", "use the tool"}}}},
                        {"discovery_triggers", {"use the tool"}},
                        {"hero", {{"type", "image"}, {"path", "docs/hero.png"}}}};
    struct Row {
        std::string name;
        Json answer;
        Texts args;
        bool listed;  // the version list holds an earlier publish
        Json data;
        Texts codes;
    };
    const Json hash = "sha";  // replaced by the archive's integrity below
    // The published name follows a fixed preference: the answer's owner, then the owner in the
    // answer's url, so "/acme/tool" gives acme/tool. A url of "/tool" names no owner and gives
    // just tool. With an empty answer the --org value is used. OWNERSHIP_CONTEXT appears only on a
    // first publish whose owner the answer named and no --org was given.
    const std::vector<Row> rows = {
        {"owner in the answer",
         {{"owner", "acme"}, {"visibility", "public"}},
         {},
         false,
         {{"published", "acme/tool"},
          {"version", "1.2.0"},
          {"sha256", hash},
          {"visibility", "public"},
          {"url", nullptr},
          {"install", nullptr}},
         {"OWNERSHIP_CONTEXT", "APP_SKILL_LOCATION", "PUBLISH_LAYERS", "DISCOVER_TAB", "SKILL_LAYOUT"}},
        {"owner from the url",
         {{"url", "/acme/tool"}},
         {},
         false,
         {{"published", "acme/tool"},
          {"version", "1.2.0"},
          {"sha256", hash},
          {"visibility", nullptr},
          {"url", "/acme/tool"},
          {"install", nullptr}},
         {"OWNERSHIP_CONTEXT", "APP_SKILL_LOCATION", "PUBLISH_LAYERS", "DISCOVER_TAB", "SKILL_LAYOUT"}},
        {"url of the slug alone",
         {{"url", "/tool"}},
         {},
         false,
         {{"published", "tool"},
          {"version", "1.2.0"},
          {"sha256", hash},
          {"visibility", nullptr},
          {"url", "/tool"},
          {"install", nullptr}},
         {"APP_SKILL_LOCATION", "PUBLISH_LAYERS", "DISCOVER_TAB", "SKILL_LAYOUT"}},
        {"org given",
         Json::object(),
         {"--org", "team"},
         false,
         {{"published", "team/tool"},
          {"version", "1.2.0"},
          {"sha256", hash},
          {"visibility", nullptr},
          {"url", nullptr},
          {"install", nullptr}},
         {"APP_SKILL_LOCATION", "PUBLISH_LAYERS", "DISCOVER_TAB", "SKILL_LAYOUT"}},
        {"not a first publish",
         {{"owner", "acme"}},
         {},
         true,
         {{"published", "acme/tool"},
          {"version", "1.2.0"},
          {"sha256", hash},
          {"visibility", nullptr},
          {"url", nullptr},
          {"install", nullptr}},
         {"MEDIA_EXCLUDED", "PUBLISH_LAYERS", "DISCOVER_TAB", "SKILL_LAYOUT"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Publishing t(skill);
        t.cli.write_file("tool/install.sh", "#!/bin/sh\n", 0755);
        t.cli.write_file("tool/uninstall.sh", "#!/bin/sh\n", 0755);
        t.cli.write_file("tool/SKILL.md", "---\nname: tool\ndescription: Use the tool well\n---\n# Body\n");
        t.reg.on("GET", "/api/pages/bob/tool", Reply::json(404, Json::object()));
        t.reg.on("GET", "/api/pages/team/tool", Reply::json(404, Json::object()));
        // The listed entry has the package's own type, and 1.0.0 is below 1.2.0, so the guard
        // passes and the run becomes a republish: the advice on ownership and skill location
        // disappears and MEDIA_EXCLUDED takes its place.
        if (row.listed) {
            t.reg.on("GET", "/api/packages/tool/versions",
                     Reply::json(200, Json::parse(R"({"versions": [{"type": "skill", "version": "1.0.0"}]})")));
            t.reg.on("GET", "/api/packages/tool/dist-tags", Reply::json(404, Json::object()));
        }
        t.reg.on("POST", "/api/packages/tool/publish", Reply::json(200, row.answer));
        auto r = t.publish(row.args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json out = r.json_out();
        Json data = row.data;
        // The digest depends on the archive built in this run, so it is filled in from the upload
        // before the whole object is compared.
        data["sha256"] = core::integrity::sha256_bytes(t.upload().at(1).body);
        EXPECT_EQ(out["data"], data);
        Texts codes = hint_codes(out);
        // Lint warnings are not what these rows are about; taking them out leaves only the advice,
        // still in its order.
        std::erase(codes, "LINT");
        EXPECT_EQ(codes, row.codes);
        if (row.args.empty()) {
            // The second request, after the page lookup, is the version list. It carries an org
            // only when --org was given; the owner named in the manifest adds no query.
            EXPECT_EQ(t.reg.requests().at(1).target, "/api/packages/tool/versions");
        } else {
            EXPECT_EQ(t.reg.requests().at(1).target, "/api/packages/tool/versions?org=team");
        }
    }
}

// A rejection ends with its status advice (HERO_REJECTED when the hero is to
// blame); a rejection, an answer cut short and a success all leave no
// temporary archive behind.
TEST(PkgPublish, RejectionAndTheArchiveGoneOnEveryWayOut) {
    struct Row {
        std::string name;
        Reply answer;
        int status;
        bool hero_rejected;
    };
    // HERO_REJECTED needs the lowercase word "hero" in the error and no advice from the registry
    // itself: "Hero missing" does not bring it, nor does an answer that has its own hints. The
    // last two rows leave by other ways, a broken answer and a success.
    const std::vector<Row> rows = {
        {"hero named", Reply::json(422, {{"error", "a hero is required"}}), 1, true},
        {"with the registry's advice",
         Reply::json(422, Json::parse(R"({"error": "a hero is required", "hints": [{"code": "X", "message": "y"}]})")),
         1, false},
        {"Hero capitalised", Reply::json(422, {{"error", "Hero missing"}}), 1, false},
        {"cut short", Reply::cut_short(200, "{\"owner\"", 1000), 1, false},
        {"accepted", Reply::json(201, {{"owner", "alice"}}), 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Publishing t;
        t.reg.on("POST", "/api/packages/tool/publish", row.answer);
        auto r = t.publish();
        ASSERT_EQ(r.exit_code, row.status) << r.describe();
        // Checked before the branches below, so it holds for every row, whatever its exit code.
        EXPECT_EQ(t.leftovers(), Texts{});
        if (row.status == 0) continue;
        // An answer that breaks off is a failure to read, even with status 200: there is no
        // complete response to show, so the error text is checked instead of http_status and
        // response.
        if (row.name == "cut short") {
            EXPECT_NE(r.json_err()["data"]["error"].get<std::string>().find("reading response from"),
                      std::string::npos);
            continue;
        }
        EXPECT_EQ(r.out, "");
        const Json err = r.json_err();
        // The registry's answer is repeated whole in the data, its "hints" included; they are only
        // kept out of the envelope's own hints, as the last check shows.
        EXPECT_EQ(err["data"], Json({{"http_status", 422}, {"response", Json::parse(row.answer.body)}}));
        const Texts codes = hint_codes(err);
        // Compares the last code, not mere presence: the advice has to close the list. The
        // emptiness test comes first because back() on an empty vector is undefined.
        EXPECT_EQ(!codes.empty() && codes.back() == "HERO_REJECTED", row.hero_rejected) << err.dump();
        // The registry's own "hints" are not copied into a rejection.
        EXPECT_EQ(std::count(codes.begin(), codes.end(), "X"), 0);
    }
}

}  // namespace
}  // namespace vorl_duvu::test
