/*
 * Pins how widget lookup and text rendering treat malformed catalogue JSON: entries or fields of
 * the wrong type are skipped or get a placeholder instead of raising an error.
 */
#include <gtest/gtest.h>

#include "commands/widgets.hpp"

using namespace vorl_duvu;
using namespace vorl_duvu::commands::widgets;

TEST(WidgetLookup, MatchesAndListsOnlyTextNamesInOrder) {
    const Json list = Json::parse(R"([
        {"name": "callout", "tag": "a"},
        {"name": "Callout"},
        {"name": 7},
        {"name": null},
        {"tag": "no name"},
        "not an object",
        {"name": "callout", "tag": "b"},
        {"name": "x, y"}
    ])");
    auto found = matching_widgets(list, "callout");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ((*found[0])["tag"], "a");
    EXPECT_EQ((*found[1])["tag"], "b");
    // A prefix is no match, and the numeric name 7 must not be converted to text.
    EXPECT_TRUE(matching_widgets(list, "callou").empty());
    EXPECT_TRUE(matching_widgets(list, "7").empty());

    // Duplicates stay, in array order, and a comma inside a name does not split it.
    const std::vector<std::string_view> names = {"callout", "Callout", "callout", "x, y"};
    EXPECT_EQ(registered_names(list), names);
    EXPECT_TRUE(registered_names(Json::parse(R"([{"name": 1}, {}])")).empty());
}

TEST(WidgetLookup, CatalogueListAndLines) {
    // The top-level widgets list counts only when data.widgets is absent, as in the third row.
    const std::pair<const char*, const char*> lists[] = {
        {R"({"data": {"widgets": [1]}, "widgets": [2]})", "[1]"},
        // data.widgets decides even when it is no list.
        {R"({"data": {"widgets": "x"}, "widgets": [2]})", "[]"},
        {R"({"data": {}, "widgets": [2]})", "[2]"},
        {R"({"widgets": {"a": 1}})", "[]"},
        {R"([1, 2])", "[]"},
    };
    for (auto [answer, list] : lists) EXPECT_EQ(widget_list(Json::parse(answer)), Json::parse(list)) << answer;

    EXPECT_EQ(widget_lines(Json::parse(R"({"name": "chart", "attrs": ["src", 3, "height"], "tag": "::chart{}"})")),
              "chart  (attrs: src, height)\n  ::chart{}\n");
    // A non-text name prints as "?", non-array attrs list nothing, and a non-text tag drops the
    // second line.
    EXPECT_EQ(widget_lines(Json::parse(R"({"name": 5, "attrs": "src", "tag": 1})")), "?  (attrs: )\n");
}
