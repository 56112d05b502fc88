// What publish and verify read out of registry answers (version lists,
// dist-tags, the owner of a publish, a rejection naming the hero, the owner of
// a verdict) and the prose-style advisory run against a faked tonesift.

#include <gtest/gtest.h>

#include "commands/pkg/publish/advisories.hpp"
#include "commands/pkg/publish/publish.hpp"
#include "core/beneath.hpp"
#include "core/fs.hpp"
#include "core/temporary.hpp"
#include "support/client_fixtures.hpp"
#include "support/fake_programs.hpp"

namespace vorl_duvu {
namespace {

namespace publish = commands::pkg::publish;
using Texts = std::vector<std::string>;
using OptText = std::optional<std::string>;

// Pins three separate readings of read_versions: no value when "versions" is missing or is no
// array, whether this is the first publish, and the best version for the platform asked about. An
// entry whose "type" is null counts for neither of the last two, so a list holding just such
// entries still reads as a first publish.
TEST(PublishReadings, VersionListCountsAndBestPerPlatform) {
    struct Row {
        const char* name;
        const char* body;
        bool listed;
        // Looks at the counted entries of every platform, unlike best: the row with a single "any"
        // entry is no first publish, yet has no best version for linux.
        bool first_publish;
        // In the "mixed" row 1.10.0 beats 1.2.0 because the parts compare as numbers, and beats
        // 1.10.0-beta.1 because a release ranks above its pre-release. 7.0.0 drops out by its null
        // type, 8.0.0 and 9.0.0 by platform, and the version 5 because it is no string. In the
        // last row "abc" wins since the byte 'a' is greater than '1'.
        OptText best;
    };
    const std::vector<Row> rows = {
        {"no versions array", R"({"items": []})", false, true, std::nullopt},
        {"versions not an array", R"({"versions": {"1.0.0": {}}})", false, true, std::nullopt},
        {"empty list", R"({"versions": []})", true, true, std::nullopt},
        {"only null types", R"({"versions": [{"type": null, "platform": "linux", "version": "9.0.0"}]})", true, true,
         std::nullopt},
        // An entry without "type" counts; platforms compare lower-cased; a
        // missing platform is "any"; the highest by precedence wins.
        {"mixed",
         R"({"versions": [{"platform": "LINUX", "version": "1.2.0"},
                          {"type": "app", "platform": "linux", "version": "1.10.0"},
                          {"type": "app", "platform": "linux", "version": "1.10.0-beta.1"},
                          {"type": null, "platform": "linux", "version": "7.0.0"},
                          {"type": "app", "version": "8.0.0"},
                          {"type": "app", "platform": "macos", "version": "9.0.0"},
                          {"type": "app", "platform": "linux", "version": 5}]})",
         true, false, "1.10.0"},
        {"counted but none for this platform",
         R"({"versions": [{"type": "app", "platform": "any", "version": "1.0.0"}]})", true, false, std::nullopt},
        // Texts that do not parse compare byte by byte.
        {"unparsable",
         R"({"versions": [{"platform": "linux", "version": "abc"}, {"platform": "linux", "version": "1.0.0"}]})", true,
         false, "abc"},
    };
    for (const auto& row : rows) {
        const auto got = publish::read_versions(Json::parse(row.body), "linux");
        // A mismatch here ends the whole test, so later rows are not run.
        ASSERT_EQ(got.has_value(), row.listed) << row.name;
        // Rows that expect no value are done; reading through an empty optional below would be
        // undefined.
        if (!got) continue;
        EXPECT_EQ(got->first_publish, row.first_publish) << row.name;
        EXPECT_EQ(got->best, row.best) << row.name;
    }
}

// The nested tag wins over the top-level one, a tag that is no string is dropped rather than
// turned into text, and an answer that is no object gives nothing instead of throwing.
TEST(PublishReadings, LatestTagNestedOrTopLevel) {
    const std::vector<std::pair<const char*, OptText>> rows = {
        {R"({"dist_tags": {"latest": "3.0.0"}, "latest": "1.0.0"})", "3.0.0"},
        {R"({"latest": "2.0.0"})", "2.0.0"},
        // A "dist_tags" member of another type hides the top level.
        {R"({"dist_tags": null, "latest": "2.0.0"})", std::nullopt},
        {R"({"dist_tags": {"latest": 3}})", std::nullopt},
        {R"([1, 2])", std::nullopt},
    };
    for (const auto& [body, latest] : rows) EXPECT_EQ(publish::latest_tag(Json::parse(body)), latest) << body;
}

// The sources are tried in order: a string "owner", the part of "name" before its slash, the first
// segment of "url", then the org passed in. Each source that gives nothing usable falls through to
// the next. For name "/demo" and url "///acme" the name's owner part is empty, the leading slashes
// of the url are skipped, and "acme" comes out.
TEST(PublishReadings, OwnerOfAPublish) {
    struct Row {
        const char* body;
        // Handed over as the last argument. It decides only when the answer names no owner:
        // "/demo/x" starts with the slug, so "team" is taken.
        OptText org;
        OptText owner;
    };
    const std::vector<Row> rows = {
        {R"({"owner": "acme", "name": "other/x", "url": "/third/x"})", std::nullopt, "acme"},
        {R"({"name": "acme/demo", "url": "/third/demo"})", std::nullopt, "acme"},
        {R"({"name": "demo", "url": "/acme/demo"})", std::nullopt, "acme"},
        {R"({"name": "/demo", "url": "///acme"})", std::nullopt, "acme"},
        // The slug itself as the first segment is no owner; the org is the fallback.
        {R"({"url": "/demo"})", std::nullopt, std::nullopt},
        {R"({"url": "/demo/x"})", "team", "team"},
        {R"({"url": "", "owner": 7})", std::nullopt, std::nullopt},
        {R"({})", "team", "team"},
        // An absolute address: the owner is the first segment of its path,
        // never its scheme or host.
        {R"({"url": "https://vorl.example/acme/demo/"})", std::nullopt, "acme"},
        {R"({"url": "https://vorl.example/demo"})", std::nullopt, std::nullopt},
        {R"({"url": "https://vorl.example"})", "team", "team"},
        // An empty owner never counts, wherever it comes from.
        {R"({"owner": "", "name": "acme/demo"})", std::nullopt, "acme"},
        {R"({"owner": ""})", "", std::nullopt},
    };
    // Every row is asked for the slug "demo", which is why a url starting with "/demo" names no
    // owner.
    for (const auto& row : rows)
        EXPECT_EQ(publish::published_owner(Json::parse(row.body), "demo", row.org), row.owner) << row.body;
}

// Three things must hold for the hint: the manifest has a "hero" key, the error text contains
// "hero" in lower case, and the answer carries no entries in "hints". "Hero missing" alone
// therefore gives no hint, an empty "hints" list does not suppress it, and text under another key
// such as "raw" is not looked at.
TEST(PublishReadings, HeroRejectedOnlyWhenTheHeroIsNamedAndNoAdviceCame) {
    const Json with_hero = {{"hero", {{"path", "docs/hero.png"}}}};
    // The presence of the key is what counts, not its value: a null hero still gets the hint.
    const Json null_hero = Json::parse(R"({"hero": null})");
    const Json without = {{"slug", "demo"}};
    struct Row {
        const char* body;
        // Points at one of the three manifests above, which must outlive the rows.
        const Json* manifest;
        bool hint;
    };
    const std::vector<Row> rows = {
        {R"({"error": "a hero is required"})", &with_hero, true},
        {R"({"error": "a hero is required"})", &null_hero, true},
        {R"({"errors": [3, "hero image missing"], "error": "bad request"})", &with_hero, true},
        // Failing the "errors" entries, "error" is read.
        {R"({"errors": [3, "Hero missing"], "error": "no hero"})", &with_hero, true},
        {R"({"error": "a hero is required", "hints": [{"code": "X"}]})", &with_hero, false},
        {R"({"error": "a hero is required", "hints": []})", &with_hero, true},
        {R"({"error": "a hero is required"})", &without, false},
        {R"({"error": "Hero missing"})", &with_hero, false},
        {R"({"raw": "hero"})", &with_hero, false},
    };
    for (const auto& row : rows) {
        const auto hint = publish::hero_rejected_hint(Json::parse(row.body), *row.manifest);
        ASSERT_EQ(hint.has_value(), row.hint) << row.body;
        if (!hint) continue;
        // The hint is the same for every matching row, and the whole object is compared, so an
        // added or dropped field fails too. The raw string needs its own delimiter because the
        // message contains a closing parenthesis followed by a quote, which would end a plain one.
        EXPECT_EQ(hint->to_json(), Json::parse(R"j({
            "level": "error", "code": "HERO_REJECTED",
            "message": "you supplied a hero but the registry rejected it (its 'a hero is required' message is misleading here)",
            "action": "most common causes: the billboard headline/subhead is too short (need at least 4 characters each), or the screenshot file is not in the published tarball - check both",
            "cmd": "zuvu-zuzi pkg lint"})j"));
    }
}

// The part of the reference before its slash comes first, then a string "owner" of the manifest,
// then the owner part of the manifest's "name". A reference without a slash, such as "pg_123",
// names no owner itself, so "acme" comes from "acme/tool".
TEST(PublishReadings, OwnerOfAVerdict) {
    struct Row {
        const char* reference;
        const char* manifest;
        OptText owner;
    };
    const std::vector<Row> rows = {
        {"acme/tool", R"({"owner": "other"})", "acme"},
        {"tool", R"({"owner": "other", "name": "third/tool"})", "other"},
        {"tool", R"({"owner": 5, "name": "third/tool"})", "third"},
        {"tool", R"({"name": "tool"})", std::nullopt},
        {"tool", R"({})", std::nullopt},
        // An empty owner never counts: it could not have signed anything.
        {"/tool", R"({"owner": "", "name": "/tool"})", std::nullopt},
        {"pg_123", R"({"name": "acme/tool"})", "acme"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(publish::verify_owner(row.reference, Json::parse(row.manifest)), row.owner) << row.reference;
}

// The advisory against a fake tonesift on PATH.
class ProseAdvisory : public ::testing::Test {
protected:
    // The folder of fakes comes first so that its tonesift is found before an installed one; the
    // system folders stay because a fake's script may call tools such as rm.
    void SetUp() override { env_.set("PATH", fakes_.dir().string() + ":/usr/bin:/bin"); }
    // The fakes here never open the file, so its text does not matter, only that it exists.
    void write(const std::string& name) { core::fs::atomic_write(dir_.path() / name, "# text\n"); }
    // Answers with `readme` for README.md and `skill` for SKILL.md.
    void fake(const std::string& readme, const std::string& skill, int status = 0) {
        // The script picks its answer by its second argument, since the checker is called with
        // --json and then the path. The answers are pasted between single quotes, so they must not
        // contain one themselves; printf '%s' prints them without reading percent signs or
        // backslashes in them.
        fakes_.add("tonesift",
                   {.shell = "case \"$2\" in\n*/README.md) printf '%s' '" + readme + "';;\n*/SKILL.md) printf '%s' '" +
                             skill + "';;\nesac\nexit " + std::to_string(status)});
    }
    Json hints_json() {
        // Starts as an array, not null, so that an advisory without hints compares equal to
        // Json::array().
        Json out = Json::array();
        for (const auto& hint : publish::prose_advisory(dir_.path())) out.push_back(hint.to_json());
        return out;
    }

    test::EnvGuard env_;
    test::FakePrograms fakes_;
    core::fs::TempDir dir_;
};

// The arguments are em-dashes, AI-tells and filler, in that order. A zero count leaves its part
// out, a count of one takes the singular, and "filler" has no plural.
TEST_F(ProseAdvisory, CountTexts) {
    EXPECT_EQ(publish::prose_count_text(1, 2, 0), "1 em-dash, 2 AI-tells");
    EXPECT_EQ(publish::prose_count_text(3, 1, 4), "3 em-dashes, 1 AI-tell, 4 filler");
    EXPECT_EQ(publish::prose_count_text(0, 0, 1), "1 filler");
}

TEST_F(ProseAdvisory, OneHintPerFileInOrderWhateverTheExitStatus) {
    write("README.md");
    write("SKILL.md");
    // "error" is reported as em-dashes, "warn" as AI-tells and "info" as filler, so 1, 2, 0
    // becomes "1 em-dash, 2 AI-tells". The exit status 3 must not discard the answers.
    fake(R"({"data": {"counts": {"error": 1, "warn": 2, "info": 0}}})",
         R"({"data": {"counts": {"error": 3, "warn": 1, "info": 4}}})", 3);
    const Json hints = hints_json();
    // Has to stop the test on a mismatch: hints is const, and indexing a const array past its end
    // is undefined.
    ASSERT_EQ(hints.size(), 2u) << hints.dump();
    EXPECT_EQ(hints[0], Json::parse(R"({"level": "warn", "code": "PROSE_STYLE",
        "message": "README.md: 1 em-dash, 2 AI-tells. This reads AI-written; rewrite per the prose-style skill (no em-dashes, no AI-tells). See line:col with the command below.",
        "cmd": "tonesift README.md"})"));
    EXPECT_TRUE(hints[1]["message"].get<std::string>().starts_with("SKILL.md: 3 em-dashes, 1 AI-tell, 4 filler. "));
    EXPECT_EQ(hints[1]["cmd"], "tonesift SKILL.md");
    // The checker gets the full path, while the command shown to the user names just the file.
    EXPECT_EQ(fakes_.calls("tonesift"), (std::vector<Texts>{{"--json", (dir_.path() / "README.md").string()},
                                                            {"--json", (dir_.path() / "SKILL.md").string()}}));
}

// The checker reads prose: it never sees the registry token variables.
TEST_F(ProseAdvisory, CheckerRunsWithoutTheTokenVariables) {
    write("README.md");
    env_.set("VORL_DUVU_TOKEN", "secret-1");
    env_.set("VORLPKG_TOKEN", "secret-2");
    const auto seen = dir_.path() / "seen";
    // Without a colon, ${NAME-unset} prints "unset" only for a variable that is absent; one set to
    // empty text would print nothing. The test thus tells removing the variables from blanking
    // them.
    fakes_.add("tonesift", {.shell = "printf '%s|%s' \"${VORL_DUVU_TOKEN-unset}\" \"${VORLPKG_TOKEN-unset}\" > '" +
                                     seen.string() + "'"});
    // The script writes to the file alone, so its standard output is empty and gives no hint.
    EXPECT_EQ(hints_json(), Json::array());
    // Also proves that the checker really ran, as the script is what creates this file.
    EXPECT_EQ(core::fs::read_file(seen), "unset|unset");
}

TEST_F(ProseAdvisory, OutputsThatGiveNoHint) {
    write("README.md");
    // Besides text that is no JSON, these cover counts that are zero, negative, a string or a
    // fraction, counts outside "data", and a valid object followed by more text, which spoils the
    // whole answer.
    const std::vector<std::string> outputs = {
        "not json",
        R"({"data": {"counts": {"error": 0, "warn": 0, "info": 0}}})",
        R"({"data": {"counts": {"error": -1, "warn": "2", "info": 1.5}}})",
        R"({"counts": {"error": 1}})",
        R"({"data": {"counts": {"error": 1}}} trailing)",
    };
    for (const auto& out : outputs) {
        fake(out, "");
        EXPECT_EQ(hints_json(), Json::array()) << out;
    }
}

TEST_F(ProseAdvisory, NoFilesOrNoCheckerMeansNothing) {
    // Both answers would give a hint if asked for, so the empty result below can come only from
    // the missing files.
    fake(R"({"data": {"counts": {"error": 1}}})", R"({"data": {"counts": {"error": 1}}})");
    // No README.md and no SKILL.md: the checker never starts.
    EXPECT_EQ(hints_json(), Json::array());
    EXPECT_TRUE(fakes_.calls("tonesift").empty());

    write("README.md");
    write("SKILL.md");
    // Now the files exist and the folder on PATH holds no tonesift, which leaves the missing
    // checker as the cause.
    env_.set("PATH", (fakes_.dir() / "nowhere").string());
    EXPECT_EQ(hints_json(), Json::array());

    // A checker that answers for README.md and then cannot be started for
    // SKILL.md: the hint already made is dropped too.
    env_.set("PATH", fakes_.dir().string() + ":/usr/bin:/bin");
    // The script deletes itself through "$0" during its first run, so PATH must be restored first
    // for both tonesift and rm to be found.
    fakes_.add("tonesift", {.out = R"({"data": {"counts": {"error": 1}}})", .shell = "rm -f \"$0\""});
    EXPECT_EQ(hints_json(), Json::array());
    // One recorded call shows that README.md was checked, so the empty result is not merely a
    // checker that never started.
    EXPECT_EQ(fakes_.calls("tonesift").size(), 1u);
}

}  // namespace
}  // namespace vorl_duvu
