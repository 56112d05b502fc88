// zuvu-zuzi pkg lint [--fix] through the executable: the envelope on both
// outcomes, the page lookup and its adjustments, the repairs written to disk,
// the stale-range lookups, and the external validators (faked on PATH).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/envelope.hpp"
#include "support/fake_programs.hpp"
#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

using Texts = std::vector<std::string>;

const std::string kReadme =
    "# Tool\n\n![empty](shots/empty.png)\n![loaded](shots/loaded.png)\n\n"
    "Watch the walkthrough: https://youtube.com/watch?v=x\n\n" +
    std::string(200, 'w') + "\n";

Json clean_manifest() {
    return {{"slug", "tool"},  {"org", "alice"},
            {"owner", "bob"},  {"version", "1.0.0"},
            {"type", "other"}, {"description", "A tool that lints clean"},
            {"tags", {"cli"}}, {"dependencies", {{"alice/dep", "^1.0.0"}, {"alice/any", "*"}}}};
}

// A package folder "tool" under the runner's home that lints clean.
void write_clean(const CliRunner& cli, const Json& manifest = clean_manifest()) {
    cli.write_file("tool/package.json", manifest.dump(2));
    cli.write_file("tool/README.md", kReadme);
    cli.write_file("tool/docs/hero.png", "png");
}

Texts paths_of(const std::vector<RecordedRequest>& requests) {
    Texts out;
    for (const auto& r : requests) out.push_back(r.method + " " + r.target);
    return out;
}

Texts texts(const Json& list) {
    Texts out;
    for (const auto& t : list) out.push_back(t.get<std::string>());
    return out;
}

TEST(PkgLint, CleanPackageSucceedsAndLooksUpStaleRanges) {
    RegistryCli t;
    t.reg.on("GET", "/api/pages/alice/tool", Reply::json(404, {{"error", "not found"}}));
    t.reg.on("GET", "/api/packages/alice/dep/manifest", Reply::json(200, {{"version", "2.0.0"}}));
    write_clean(t.cli);
    auto r = t.cli.run({"pkg", "lint", "--json"}, {.cwd = "tool"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json out = r.json_out();
    EXPECT_EQ(out["status"], "ok");
    EXPECT_EQ(out["data"], Json::parse(R"({"errors": [], "warnings": [], "fixed": []})"));
    EXPECT_EQ(hint_codes(out), (Texts{"STALE_RANGE"}));
    EXPECT_EQ((*find_hint(out, "STALE_RANGE"))["message"],
              "dependencies[alice/dep] = ^1.0.0 excludes its current latest 2.0.0 -- one stale range like this stalls "
              "every container's update sweep on a dependency conflict");
    // The page reference uses "org" before "owner"; "*" is never looked up.
    EXPECT_EQ(paths_of(t.reg.requests()), (Texts{"GET /api/pages/alice/tool", "GET /api/packages/alice/dep/manifest"}));
}

TEST(PkgLint, WarningsOnlyAppearTwiceAndWithoutSlugNoPageLookup) {
    RegistryCli t;
    t.reg.on("GET", "/api/packages/alice/dep/manifest", Reply::json(500, {{"error", "down"}}));
    Json manifest = clean_manifest();
    manifest.erase("slug");
    write_clean(t.cli, manifest);
    t.cli.write_file("tool/README.md", std::string(250, 'r'));
    auto r = t.cli.run({"pkg", "lint", "--json"}, {.cwd = "tool"});
    // Without a slug the manifest check fails, so the stale lookups are not made either.
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    const Json err = r.json_err();
    EXPECT_EQ(texts(err["data"]["errors"]), (Texts{"slug is required"}));
    const Texts warnings = texts(err["data"]["warnings"]);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("README has only 0 inline image(s)."));
    EXPECT_EQ(hint_codes(err), (Texts{"LINT", "LINT", "LINT"}));
    EXPECT_EQ(err["hints"][0]["level"], "error");
    EXPECT_EQ(err["hints"][1]["level"], "warn");
    EXPECT_EQ(err["hints"][2]["message"], warnings[1]);
    EXPECT_TRUE(t.reg.requests().empty());

    // With the slug back, warnings alone succeed: each in "warnings" and as a warn hint.
    write_clean(t.cli);
    t.cli.write_file("tool/README.md", std::string(250, 'r'));
    t.reg.on("GET", "/api/pages/alice/tool", Reply::json(404, Json::object()));
    auto ok = t.cli.run({"pkg", "lint", "--json"}, {.cwd = "tool"});
    ASSERT_EQ(ok.exit_code, 0) << ok.describe();
    const Json out = ok.json_out();
    EXPECT_EQ(texts(out["data"]["warnings"]), (Texts{
                                                  "README has only 0 inline image(s). Add 2+ screenshots of the tool "
                                                  "in action (empty/loaded/error states), sized to 760px.",
                                                  "README has no video. A walkthrough with voiceover and chapters "
                                                  "dramatically improves a listing; record one and embed it.",
                                              }));
    EXPECT_EQ(hint_codes(out), (Texts{"LINT", "LINT"}));
    EXPECT_EQ(out["hints"][0]["level"], "warn");
}

TEST(PkgLint, ExistingPageSoftensHeroAndAddsLicenceLast) {
    RegistryCli t;
    t.reg.on("GET", "/api/pages/alice/tool",
             Reply::json(200, Json::parse(R"({"page": {"hero_path": "docs/hero.png", "visibility": "private"}})")));
    Json manifest = clean_manifest();
    manifest.erase("description");
    manifest["tags"] = {"cli", "open-source"};
    manifest["hero"] = {{"headline", "ab"}, {"subhead", "Long enough"}};
    t.cli.write_file("tool/package.json", manifest.dump(2));
    t.cli.write_file("tool/README.md", kReadme);
    t.cli.write_file("tool/LICENSE", "MIT");
    auto r = t.cli.run({"pkg", "lint", "--json"}, {.cwd = "tool"});
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    const Json data = r.json_err()["data"];
    // Validation problems first; both hero errors give way to one softened warning.
    EXPECT_EQ(texts(data["errors"]), (Texts{"description is required"}));
    const Texts warnings = texts(data["warnings"]);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with(
        "hero is not satisfiable from this directory, but the page already serves its hero (docs/hero.png)"));
    EXPECT_TRUE(
        warnings[1].starts_with("LICENSE_VISIBILITY_MISMATCH: tagged \"open-source\" but the source axis is "
                                "private."));
    // With errors the stale-range lookups are not made.
    EXPECT_EQ(paths_of(t.reg.requests()), (Texts{"GET /api/pages/alice/tool"}));
}

TEST(PkgLint, FixRewritesHeroAndFrontmatter) {
    RegistryCli t;
    t.reg.on("GET", "/api/pages/alice/tool", Reply::json(404, Json::object()));
    t.reg.on("GET", "/api/packages/alice/dep/manifest", Reply::json(200, {{"version", "1.5.0"}}));
    Json manifest = clean_manifest();
    manifest["hero"] = {{"headline", "Headline"}, {"subhead", "Subhead"}, {"screenshot", "docs/hero.png"}};
    write_clean(t.cli, manifest);
    const std::string skill_tail = "\n---\n# Body: kept\r\n";
    t.cli.write_file("tool/SKILL.md", "---\nname: tool\ndescription: Use it: always" + skill_tail);
    t.cli.write_file("tool/skills/b/SKILL.md", "---\nname: b: x\ndescription: ok" + skill_tail);
    t.cli.write_file("tool/skills/a/SKILL.md", "---\nname: a\ndescription: \"fine: quoted\"" + skill_tail);
    auto r = t.cli.run({"pkg", "lint", "--fix", "--json"}, {.cwd = "tool"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json out = r.json_out();
    EXPECT_EQ(texts(out["data"]["fixed"]),
              (Texts{"package.json: billboard hero rewritten to the image shape (path: docs/hero.png)", "SKILL.md",
                     "skills/b/SKILL.md"}));
    EXPECT_EQ(hint_codes(out), (Texts{"FRONTMATTER_FIXED"}));
    EXPECT_EQ((*find_hint(out, "FRONTMATTER_FIXED"))["message"],
              "rewrote SKILL.md frontmatter in 2 file(s) as `>-` block scalars (text preserved): SKILL.md, "
              "skills/b/SKILL.md");
    EXPECT_EQ(t.cli.read_file("tool/SKILL.md"), "---\nname: tool\ndescription: >-\n  Use it: always" + skill_tail);
    EXPECT_EQ(t.cli.read_file("tool/skills/b/SKILL.md"), "---\nname: >-\n  b: x\ndescription: ok" + skill_tail);
    EXPECT_EQ(t.cli.read_file("tool/skills/a/SKILL.md"), "---\nname: a\ndescription: \"fine: quoted\"" + skill_tail);
    const Json rewritten = Json::parse(t.cli.read_file("tool/package.json"));
    EXPECT_EQ(rewritten["hero"], Json::parse(R"({"type": "image", "path": "docs/hero.png"})"));
    EXPECT_TRUE(t.cli.read_file("tool/package.json").ends_with("}\n"));

    // A second run has nothing left to repair.
    auto again = t.cli.run({"pkg", "lint", "--fix", "--json"}, {.cwd = "tool"});
    ASSERT_EQ(again.exit_code, 0) << again.describe();
    EXPECT_EQ(again.json_out()["data"]["fixed"], Json::array());
    EXPECT_TRUE(hint_codes(again.json_out()).empty());
}

TEST(PkgLint, FixWithoutManifestKeepsRepairsAndFails) {
    RegistryCli t;
    t.cli.write_file("tool/SKILL.md", "---\nname: x\ndescription: a: b\n---\n");
    auto r = t.cli.run({"pkg", "lint", "--fix", "--json"}, {.cwd = "tool"});
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_NE(r.err.find("no package.json or page.json in"), std::string::npos) << r.describe();
    EXPECT_EQ(t.cli.read_file("tool/SKILL.md"), "---\nname: x\ndescription: >-\n  a: b\n---\n");
    EXPECT_TRUE(t.reg.requests().empty());
}

TEST(PkgLint, ExternalValidatorsByArgumentVector) {
    RegistryCli t;
    t.reg.on("GET", "/api/pages/alice/tool", Reply::json(404, Json::object()));
    FakePrograms fakes;
    fakes.add("vorl-lbr",
              {.shell = "case \"$1\" in --version) exit 0;; esac\n"
                        "case \"$2\" in *bad*) printf '\\n  \\n' ; printf '  first problem\\nsecond\\n' >&2; "
                        "exit 3;; esac\nexit 0"});
    fakes.add(
        "vorl-ui-linter",
        {.out =
             R"({"findings": [{"code": "CLI-7"}, {"code": "OTHER-1", "message": "x"}, {"code": "CLI-2", "message": "no --json"}]})"});
    t.cli.prepend_path(fakes.dir());
    Json manifest = clean_manifest();
    manifest["type"] = "app";
    write_clean(t.cli, manifest);
    t.cli.write_file("tool/lib/good.lbr", "ok");
    t.cli.write_file("tool/lib/bad.LBR", "bad");
    t.cli.write_file("tool/node_modules/skip.lbr", "bad");
    auto r = t.cli.run({"pkg", "lint", "--json"}, {.cwd = "tool"});
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    const Json data = r.json_err()["data"];
    const std::string dir = t.cli.home().string() + "/tool";
    const Texts errors = texts(data["errors"]);
    Texts lbr_errors;
    for (const auto& e : errors)
        if (e.find("LBR_VALIDATE_FAILED") != std::string::npos) lbr_errors.push_back(e);
    ASSERT_EQ(lbr_errors.size(), 1u);
    EXPECT_EQ(lbr_errors[0], dir +
                                 "/lib/bad.LBR fails `vorl-lbr validate` and the registry will refuse the publish "
                                 "(LBR_VALIDATE_FAILED): first problem");
    Texts cli_warnings;
    for (const auto& w : texts(data["warnings"]))
        if (w.starts_with("CLI-")) cli_warnings.push_back(w);
    EXPECT_EQ(cli_warnings, (Texts{"CLI-7: CLI-compliance issue", "CLI-2: no --json"}));
    auto lbr_calls = fakes.calls("vorl-lbr");
    ASSERT_EQ(lbr_calls.size(), 3u);
    EXPECT_EQ(lbr_calls[0], (Texts{"--version"}));
    std::sort(lbr_calls.begin() + 1, lbr_calls.end());
    EXPECT_EQ(lbr_calls[1], (Texts{"validate", dir + "/lib/bad.LBR"}));
    EXPECT_EQ(lbr_calls[2], (Texts{"validate", dir + "/lib/good.lbr"}));
    EXPECT_EQ(fakes.calls("vorl-ui-linter"),
              (std::vector<Texts>{{"lint", dir, "--category", "cli-compliance", "--json"}}));

    // A validator whose --version fails is not installed: nothing is validated.
    fakes.add("vorl-lbr", {.exit_code = 1});
    auto quiet = t.cli.run({"pkg", "lint", "--json"}, {.cwd = "tool"});
    EXPECT_EQ(fakes.calls("vorl-lbr"), (std::vector<Texts>{{"--version"}}));
    for (const auto& e : texts(quiet.json_err()["data"]["errors"]))
        EXPECT_EQ(e.find("LBR_VALIDATE_FAILED"), std::string::npos);
}

}  // namespace
}  // namespace vorl_duvu::test
