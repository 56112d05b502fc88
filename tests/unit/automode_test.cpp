// The autoMode composition, the region ledger and postures read from
// manifests: pure pieces of the convergence.

#include "commands/pkg/automode/automode.hpp"

#include <gtest/gtest.h>

#include "support/client_fixtures.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::commands::pkg::automode {
namespace {

using Lines = std::vector<std::string>;

// Wraps the value in a settings object with an unrelated key, which must not turn up in the
// composed section.
Json settings_with(const Json& automode) { return Json{{"model", "m"}, {"autoMode", automode}}; }

TEST(ComposeAutomode, EmptyEverythingGivesTheFourDefaults) {
    const auto c = compose_automode(Json::object(), {}, {});
    EXPECT_EQ(core::json::to_compact(c.automode),
              R"({"environment":["$defaults"],"allow":["$defaults"],"soft_deny":["$defaults"],)"
              R"("hard_deny":["$defaults"]})");
    // The ledger has no hard_deny entry because packages cannot own lines there. The "$defaults"
    // entries put in front are not counted as added.
    EXPECT_EQ(c.ledger, (SectionLines{{"allow", {}}, {"environment", {}}, {"soft_deny", {}}}));
    EXPECT_EQ(c.added, 0u);
    EXPECT_EQ(c.removed, 0u);
}

// User lines stay first, "$defaults" once in front, package lines of the
// last ledger are replaced by the current ones; hard_deny and other keys
// belong to the user.
TEST(ComposeAutomode, UserLinesPackageLinesAndOtherKeys) {
    // In "allow" the ledger lines "old pkg" and "stay pkg" are taken out, the number 5 is dropped,
    // and both "$defaults" collapse into one in front. The repeated "user a" survives, as user
    // lines are not deduplicated. The package lines then follow at the end.
    const Json current = {{"note", "kept"},
                          {"allow", {"$defaults", "user a", "old pkg", "$defaults", "stay pkg", 5, "user a"}},
                          {"hard_deny", {"user deny", "$defaults"}},
                          {"soft_deny", "not an array"}};
    const SectionLines ledger = {{"allow", {"old pkg", "stay pkg"}}};
    // "stay pkg" is in both the old ledger and the current packages, so it counts neither as added
    // nor as removed.
    const SectionLines packages = {{"allow", {"stay pkg", "new pkg"}}, {"soft_deny", {"$defaults"}}};
    const auto c = compose_automode(settings_with(current), ledger, packages);
    EXPECT_EQ(core::json::to_compact(c.automode),
              R"({"environment":["$defaults"],"allow":["$defaults","user a","user a","stay pkg","new pkg"],)"
              R"("soft_deny":["$defaults","$defaults"],"hard_deny":["$defaults","user deny"],"note":"kept"})");
    EXPECT_EQ(c.added, 2u);    // new pkg, and the package's own "$defaults" line
    EXPECT_EQ(c.removed, 1u);  // old pkg
    // The new ledger holds just the current package lines, which lets the next run tell them from
    // the user's own.
    EXPECT_EQ(c.ledger.at("allow"), (Lines{"stay pkg", "new pkg"}));

    // A non-object autoMode counts as empty.
    EXPECT_EQ(compose_automode(settings_with("x"), {}, {}).automode.size(), 4u);
}

TEST(PostureFromManifest, CleansEverySection) {
    Json allow = Json::array();
    for (int i = 0; i < 10; ++i) allow.push_back("line " + std::to_string(i));
    // Three entries that must be dropped go in front of the ten good lines: a number, a blank
    // string and one of 201 characters, just over the limit of 200.
    allow.insert(allow.begin(), std::string(201, 'x'));
    allow.insert(allow.begin(), "   ");
    allow.insert(allow.begin(), 3);
    const Json manifest = {{"agent_permissions",
                            {{"allow_bash", {"tool", "../bad", "tool", "other"}},
                             {"allow", allow},
                             {"environment", {std::string(200, 'e')}},
                             {"hard_deny", {"ignored"}}}}};
    const auto p = posture_from_manifest(manifest);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->tools, (Lines{"tool", "other"}));
    ASSERT_EQ(p->lines.at("allow").size(), 8u);
    EXPECT_EQ(p->lines.at("allow").front(), "line 0");
    EXPECT_EQ(p->lines.at("environment"), (Lines{std::string(200, 'e')}));
    // A section the manifest leaves out gets no entry at all, and hard_deny is ignored even when
    // given.
    EXPECT_FALSE(p->lines.contains("soft_deny"));
    EXPECT_FALSE(p->lines.contains("hard_deny"));

    // The last manifest has the right shape, but cleaning leaves nothing of it, and that too
    // yields no posture instead of an empty one.
    for (const Json& none : {Json::object(), Json{{"agent_permissions", "x"}},
                             Json{{"agent_permissions", {{"allow_bash", {"../x"}}, {"allow", {" "}}}}}})
        EXPECT_FALSE(posture_from_manifest(none)) << none;
}

TEST(RegionLedger, SavedAndLoaded) {
    test::ScratchDir dir("ledger-");
    test::EnvGuard env;
    // HOME has to point at the scratch directory before the first load, so that the test starts
    // without a ledger; a missing file reads as an empty one.
    env.set("HOME", dir.path().string());
    EXPECT_TRUE(load_region().empty());
    save_region({{"soft_deny", {"s"}}, {"allow", {"a", "b"}}, {"environment", {}}});
    const Json saved = core::json::parse(test::read_bytes(region_ledger_path()));
    EXPECT_EQ(core::json::to_compact(saved["lines"]), R"({"allow":["a","b"],"environment":[],"soft_deny":["s"]})");
    EXPECT_TRUE(saved["generatedAt"].is_string());
    EXPECT_EQ(load_region().at("allow"), (Lines{"a", "b"}));

    // A damaged section does not spoil the others: "allow" keeps its key with no lines, and
    // "soft_deny" loses only the number.
    test::write_bytes(region_ledger_path(), R"({"lines": {"allow": 5, "soft_deny": ["x", 1]}})");
    EXPECT_EQ(load_region(), (SectionLines{{"allow", {}}, {"soft_deny", {"x"}}}));
    // An unparsable file gives an empty ledger and no exception, so compose_automode would then
    // find no old package lines to take out.
    test::write_bytes(region_ledger_path(), "not json");
    EXPECT_TRUE(load_region().empty());
}

}  // namespace
}  // namespace vorl_duvu::commands::pkg::automode
