// The pure helpers of the package registry verbs: the "ahead of release"
// summary, the search kinds, the explicit-version check, and the audit's and outdated's
// reading of the installed state.

#include <gtest/gtest.h>

#include "commands/pkg/dev/audit.hpp"
#include "commands/pkg/install/outdated.hpp"
#include "commands/pkg/manage/manage.hpp"
#include "commands/pkg/registry/registry.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/page_type.hpp"

namespace vorl_duvu::commands::pkg {
namespace {

// Builds one entry of a "hints" list. The data is passed through as given, so rows can also hand
// in a wrong shape, such as an array.
Json ahead_hint(Json data) {
    return {{"code", "SOURCE_AHEAD_OF_RELEASE"}, {"message", "m"}, {"data", std::move(data)}};
}

// The summary needs an object whose "hints" is an array, and in the matching entry a non-negative
// integer "commits_ahead" and a string "version". A count of 2.0 is refused as a float, and a bare
// array as the body gives nothing. Zero still makes a summary, and only a count of one takes the
// singular.
TEST(PkgSourceAhead, SummaryFromTheFirstMatchingHint) {
    struct Row {
        Json body;
        std::optional<std::string> summary;
    };
    const std::vector<Row> rows = {
        {{{"hints", Json::array({ahead_hint({{"commits_ahead", 1}, {"version", "1.4.0"}})})}},
         "1 commit ahead of v1.4.0"},
        {{{"hints", Json::array({{{"code", "OTHER"}}, ahead_hint({{"commits_ahead", 3}, {"version", "1.4.0"}})})}},
         "3 commits ahead of v1.4.0"},
        {{{"hints", Json::array({ahead_hint({{"commits_ahead", 0u}, {"version", "2"}})})}}, "0 commits ahead of v2"},
        // Only the first matching entry counts, even when its data is unusable.
        {{{"hints", Json::array({ahead_hint({{"commits_ahead", -1}, {"version", "1"}}),
                                 ahead_hint({{"commits_ahead", 2}, {"version", "1"}})})}},
         std::nullopt},
        {{{"hints", Json::array({ahead_hint({{"commits_ahead", 2.0}, {"version", "1"}})})}}, std::nullopt},
        {{{"hints", Json::array({ahead_hint({{"commits_ahead", 2}, {"version", 1}})})}}, std::nullopt},
        {{{"hints", Json::array({ahead_hint(Json::array({2, "1"}))})}}, std::nullopt},
        {{{"hints", Json::array({{{"code", "SOURCE_AHEAD_OF_RELEASE"}}})}}, std::nullopt},
        {{{"hints", {{"code", "SOURCE_AHEAD_OF_RELEASE"}}}}, std::nullopt},
        {Json::array({ahead_hint({{"commits_ahead", 1}, {"version", "1"}})}), std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(registry::source_ahead_summary(row.body), row.summary) << row.body;
}

TEST(PkgSearchKind, ClosedCaseSensitiveSet) {
    for (const char* kind : {"component", "molecule", "board", "project", "equipment"})
        EXPECT_NO_THROW(core::check_hardware_kind(kind)) << kind;
    // Caught by hand because the message is compared as well as the throw.
    try {
        core::check_hardware_kind("Board");
        // Reached only when the call did not throw, which would otherwise pass unnoticed.
        ADD_FAILURE() << "Board accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "--kind must be one of: component | molecule | board | project | equipment (got 'Board')");
    }
    // A trailing space is not trimmed away before the comparison.
    EXPECT_THROW(core::check_hardware_kind("board "), Error);
}

// The version text is not parsed, so "p@x" counts. An @ that opens the name is no version mark, as
// in "@o/p", and in "o/p@1@" nothing follows the last @, so the earlier "1" does not help.
TEST(PkgManageVersion, OnlyAVersionAfterTheLastAtCounts) {
    const std::vector<std::pair<const char*, bool>> rows = {
        {"o/p@1.0.0", true}, {"p@x", true},   {"@o/p@1", true}, {"o/p", false},
        {"o/p@", false},     {"@o/p", false}, {"@", false},     {"o/p@1@", false},
    };
    for (const auto& [reference, named] : rows) EXPECT_EQ(manage::names_version(reference), named) << reference;
}

// Without a usable slug the installed name is split at its first slash: "acme/a b/c" gives owner
// "acme" and slug "a b/c". The name's owner then wins over the record's, which fills in only for a
// name without a slash, as "loose" shows. Owner and slug are percent-encoded separately, so a
// slash inside either one becomes %2F and adds no path segment.
TEST(PkgAudit, VersionsRouteOfARecord) {
    struct Row {
        const char* name;
        Json record;
        const char* route;
    };
    const std::vector<Row> rows = {
        {"acme/tool", {{"owner", "acme"}, {"slug", "tool"}}, "/api/packages/acme/tool/versions"},
        // No slug: both parts come from the installed name.
        {"acme/tool", {{"owner", "acme"}}, "/api/packages/acme/tool/versions"},
        {"acme/tool", Json::object(), "/api/packages/acme/tool/versions"},
        {"acme/tool", {{"slug", ""}, {"owner", "other"}}, "/api/packages/acme/tool/versions"},
        {"acme/a b/c", {{"slug", 7}}, "/api/packages/acme/a%20b%2Fc/versions"},
        {"loose", {{"owner", "acme"}}, "/api/packages/acme/loose/versions"},
        {"loose", Json::object(), "/api/packages/loose/versions"},
        // A slug of its own keeps the record's owner, none or empty meaning no owner.
        {"x", {{"slug", "tool"}}, "/api/packages/tool/versions"},
        {"x", {{"slug", "tool"}, {"owner", ""}}, "/api/packages/tool/versions"},
        {"x", {{"slug", "t@1"}, {"owner", "o/p"}}, "/api/packages/o%2Fp/t%401/versions"},
    };
    for (const auto& row : rows) EXPECT_EQ(dev::versions_route(row.name, row.record), row.route) << row.record;
}

// Only the boolean true or a non-empty string marks a release. The string is not trimmed, so a
// single space counts, while the number 1 does not, and a release that is no object is simply not
// deprecated.
TEST(PkgAudit, DeprecationMarks) {
    EXPECT_TRUE(dev::is_deprecated({{"deprecated", true}}));
    EXPECT_TRUE(dev::is_deprecated({{"deprecated", " "}}));
    for (const Json& release : {Json{{"deprecated", false}}, Json{{"deprecated", ""}}, Json{{"deprecated", 1}},
                                Json{{"deprecated", nullptr}}, Json::object(), Json::array({true})})
        EXPECT_FALSE(dev::is_deprecated(release)) << release;
}

TEST(PkgOutdated, ItemsInFileOrder) {
    // "z/b" stands before "a" so that sorting the keys would show. The number 1 and the null
    // record both lack a version string, and are listed as 0.0.0 rather than skipped.
    const Json installed = core::json::parse(R"({"z/b": {"version": "2.0.0"}, "a": {"version": 1}, "m": null})");
    EXPECT_EQ(install::outdated_items(core::state::InstalledState(installed)),
              (std::vector<std::string>{"z/b@2.0.0", "a@0.0.0", "m@0.0.0"}));
    // A state that is an array instead of an object yields no items and does not throw.
    EXPECT_TRUE(install::outdated_items(core::state::InstalledState(Json::array({"a"}))).empty());
}

}  // namespace
}  // namespace vorl_duvu::commands::pkg
