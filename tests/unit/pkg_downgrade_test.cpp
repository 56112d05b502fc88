/*
 * Checks the guard that keeps an update from replacing an installed package with an older version.
 * The name of a resolved record, the test for an explicit pin and the wording of the refusal are
 * covered separately first. The filter test then runs whole lists through filter_downgrades, which
 * returns the records that may be installed and appends a hint for each one it holds back.
 */
#include <gtest/gtest.h>

#include "commands/pkg/install/downgrade.hpp"
#include "core/json.hpp"

using namespace vorl_duvu::commands::pkg::install;
using vorl_duvu::Json;
using vorl_duvu::core::json::to_compact;

namespace {

// The action is compared as a whole, so any rewording of the advice has to be repeated here.
constexpr const char* kAction =
    "the one right fix is widening the stale range in the named dependent (e.g. >=<current major>) and "
    "republishing; pinning the old major or deleting the dep both look clean and are both wrong (deleting orphans "
    "the package from the reachable graph). To downgrade DELIBERATELY: zuvu-zuzi pkg install <ref>@<version>";

TEST(PkgDowngrade, ResolvedName) {
    const struct {
        const char* record;
        const char* want;
    } rows[] = {
        {R"({"name": "acme/tool", "owner": "x", "slug": "y"})", "acme/tool"},
        {R"({"name": 1, "owner": "acme", "slug": "tool"})", "acme/tool"},
        {R"({"owner": "acme"})", "acme/"},
        {R"({"owner": null, "slug": "tool"})", "tool"},
        {R"({})", ""},
        {R"([])", ""},
    };
    // A text name wins; otherwise owner and slug are joined. A null owner gives the slug without a
    // slash, while a missing slug leaves the slash behind, as in "acme/". A record that is not an
    // object reads as an empty name.
    for (const auto& r : rows) EXPECT_EQ(resolved_name(Json::parse(r.record)), r.want) << r.record;
}

TEST(PkgDowngrade, ExplicitPins) {
    EXPECT_TRUE(is_explicit_pin("acme/tool", {"acme/tool"}));
    // A pin may be the full name or the bare slug, but neither the owner alone nor the same slug
    // under another owner counts.
    EXPECT_TRUE(is_explicit_pin("acme/tool", {"tool"}));
    EXPECT_FALSE(is_explicit_pin("acme/tool", {"other/tool"}));
    EXPECT_FALSE(is_explicit_pin("acme/tool", {"acme"}));
    EXPECT_TRUE(is_explicit_pin("tool", {"tool"}));
    EXPECT_FALSE(is_explicit_pin("acme/tool", {}));
}

TEST(PkgDowngrade, HintMessages) {
    // The first entry for the package supplies the dependents, so the later duplicate is ignored.
    // The dependent whose "by" is 3 is dropped, leaving acme/app@^1 and b/c@~1.2.0.
    const Json stale = Json::parse(R"([
        {"package": "other/x", "constrained_by": [{"by": "z", "spec": "1"}]},
        {"package": "acme/tool", "constrained_by": [{"by": "acme/app", "spec": "^1"}, {"by": 3}, {"by": "b/c", "spec": "~1.2.0"}]},
        {"package": "acme/tool", "constrained_by": [{"by": "ignored", "spec": "1"}]}
    ])");
    const auto h = downgrade_refused_hint("acme/tool", "2.0.0", "1.9.0", stale);
    EXPECT_EQ(h.level, vorl_duvu::hints::Level::warn);
    EXPECT_EQ(h.code, "DOWNGRADE_REFUSED");
    EXPECT_EQ(h.message,
              "kept acme/tool 2.0.0; acme/app@^1, b/c@~1.2.0 wanted 1.9.0 (its range is stale). Installing it would "
              "have deleted this version's files out from under every package that loads them");
    EXPECT_EQ(h.action, kAction);
    EXPECT_EQ(h.cmd, std::nullopt);
    EXPECT_EQ(h.data, std::nullopt);

    const std::string fallback =
        "kept acme/tool 2.0.0; the resolver chose older 1.9.0 to satisfy a dependent's range. Downgrades are refused "
        "because they delete the newer version's files out from under bystander packages";
    // Whenever no dependent with both a name and a spec can be read, the message falls back to
    // wording that names none.
    for (const char* other : {R"([])", R"({"package": "acme/tool"})", R"([{"package": "acme/tool"}])",
                              R"([{"package": "acme/tool", "constrained_by": [{"by": "x"}]}])",
                              R"([{"package": "acme/tool", "constrained_by": {"by": "x", "spec": "1"}}])"})
        EXPECT_EQ(downgrade_refused_hint("acme/tool", "2.0.0", "1.9.0", Json::parse(other)).message, fallback) << other;
}

TEST(PkgDowngrade, Filter) {
    const Json installed = Json::parse(R"({
        "acme/tool": {"version": "2.0.0"},
        "acme/lib": {"version": "1.0.0"},
        "acme/odd": {"version": 2},
        "plain": {"version": "3.0.0"}
    })");
    // Two records are older than what is installed: acme/tool at 1.9.0 against 2.0.0, and plain,
    // named through its slug, at 2.0.0 against 3.0.0. An equal version, a record without a
    // version, a package not installed and an installed version that is not text all pass.
    const Json resolved = Json::parse(R"([
        {"name": "acme/tool", "version": "1.9.0"},
        {"name": "acme/lib", "version": "1.1.0"},
        {"name": "acme/new", "version": "0.1.0"},
        {"name": "acme/odd", "version": "1.0.0"},
        {"owner": null, "slug": "plain", "version": "2.0.0"},
        {"name": "acme/same", "version": "1.0.0"},
        {"name": "acme/tool", "version": "2.0.0"},
        {"name": "acme/tool"}
    ])");
    vorl_duvu::hints::Hints hints;
    // The null list of stale ranges stands for a resolver that named no dependents, so both hints
    // use the fallback wording.
    const Json kept = filter_downgrades(resolved, installed, {}, Json(), hints);
    EXPECT_EQ(to_compact(kept),
              R"([{"name":"acme/lib","version":"1.1.0"},{"name":"acme/new","version":"0.1.0"},)"
              R"({"name":"acme/odd","version":"1.0.0"},{"name":"acme/same","version":"1.0.0"},)"
              R"({"name":"acme/tool","version":"2.0.0"},{"name":"acme/tool"}])");
    ASSERT_EQ(hints.size(), 2u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(hints[0].message.rfind("kept acme/tool 2.0.0; the resolver chose older 1.9.0", 0), 0u);
    EXPECT_EQ(hints[1].message.rfind("kept plain 3.0.0; the resolver chose older 2.0.0", 0), 0u);

    // A pin, by full name or bare slug, lets the downgrade through.
    for (const std::set<std::string>& pins : {std::set<std::string>{"acme/tool", "plain"}, {"tool", "plain"}}) {
        vorl_duvu::hints::Hints none;
        EXPECT_EQ(filter_downgrades(resolved, installed, pins, Json::array(), none).size(), resolved.size());
        EXPECT_TRUE(none.empty());
    }
}

}  // namespace
