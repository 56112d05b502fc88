// The discover grammar read into its record, the routes and re-run command
// lines the verbs build, and the listing walk against scripted pages.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "commands/discover/discover.hpp"
#include "core/process.hpp"
#include "support/grammar_lines.hpp"

namespace vorl_duvu::commands::discover {
namespace {

using test::expect_usage_errors;
using test::parse_line;
using test::UsageCase;
using V = std::vector<std::string>;
constexpr auto none = std::nullopt;

TEST(DiscoverGrammar, LinesIntoRecords) {
    struct Case {
        V args;
        DiscoverCommand want;
    };
    const std::vector<Case> cases = {
        {{"search", "-q", "usb c", "--sort", "installs", "--limit", "5"}, Search{"usb c", none, "installs", none, 5}},
        // Words no help text lists reach the verb unchanged; the verb judges them.
        {{"search", "--query", "x", "--type", "component", "--sort", "weird", "--kind", "Board"},
         Search{"x", "component", "weird", "Board", none}},
        {{"list"}, List{none, none, 20, none}},
        {{"list", "--limit", "500", "--offset", "0"}, List{none, none, 500, 0}},
        // The whole signed range is accepted; the registry judges the number.
        {{"list", "--limit=-1", "--offset=-9223372036854775808"}, List{none, none, -1, INT64_MIN}},
        {{"list", "--type", "app", "--sort", "recent", "--limit", "9223372036854775807"},
         List{"app", "recent", INT64_MAX, none}},
        {{"popular"}, Popular{none}},
        {{"stale"}, Stale{none}},
        {{"stale", "--limit", "10"}, Stale{10}},
        {{"find", "usb hub, power bank"}, Find{"usb hub, power bank", none, none}},
        {{"find", "a,b", "--type", "skill", "--limit", "3"}, Find{"a,b", "skill", 3}},
        {{"preview", "a, b"}, Preview{"a, b"}},
        {{"triggers", "acme/hub"}, Triggers{"acme/hub", {}, {}}},
        {{"triggers", "acme/hub", "--add", "one", "two", "--add", "three"},
         Triggers{"acme/hub", {"one", "two", "three"}, {}}},
        {{"triggers", "acme/hub", "--add", "one", "--remove", "two", "--json"}, Triggers{"acme/hub", {"one"}, {"two"}}},
    };
    test::expect_lines_read({"discover"}, cases, read_command);
}

TEST(DiscoverGrammar, UsageErrors) {
    const std::string missing = "error: the following required arguments were not provided:";
    const std::vector<UsageCase> cases = {
        {{"search"}, missing, "--query <QUERY>"},
        {{"search", "-q", "x", "--limit", "ten"},
         "error: invalid value 'ten' for '--limit <LIMIT>': invalid digit found in string"},
        {{"list", "--limit", "1.5"}, "error: invalid value '1.5' for '--limit <LIMIT>': invalid digit found in string"},
        {{"list", "--offset", "9223372036854775808"},
         "error: invalid value '9223372036854775808' for '--offset <OFFSET>': number too large to fit in target type"},
        {{"list", "--sort", "a", "--sort", "b"}, "error: the argument '--sort <SORT>' cannot be used multiple times"},
        {{"list", "extra"}, "error: unexpected argument 'extra' found"},
        {{"find"}, missing, "<TRIGGERS>"},
        {{"preview", "a", "b"}, "error: unexpected argument 'b' found"},
        {{"popular", "--offset", "1"}, "error: unexpected argument '--offset' found"},
        // The reference goes first: after --add it is one more phrase.
        {{"triggers", "--add", "x", "acme/hub"}, missing, "<REFERENCE>"},
        {{"hunt"}, "error: unrecognized subcommand 'hunt'"},
    };
    expect_usage_errors({"discover"}, cases);
}

TEST(DiscoverGrammar, HelpTexts) {
    const std::vector<std::pair<std::string, std::string>> abouts = {
        {"search", "Full-text search the registry"},
        {"list", "List a section without a search query (wraps GET /api/v1/pages)"},
        {"popular", "Most popular pages"},
        {"stale", "Stale pages (admin)"},
        {"find", "Match pages against discovery triggers"},
        {"preview", "Preview what would surface for a query, and why (scoring breakdown)"},
        {"triggers", "Show or manage a page's discovery triggers (--add / --remove)"},
    };
    for (const auto& [verb, about] : abouts) {
        auto help = parse_line({"discover", verb, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.first_line(), about);
    }
    const auto search = parse_line({"discover", "search", "--help"}).text;
    for (const char* part : {"-q, --query <QUERY>", "--type <TYPE_FILTER>", "--kind <KIND>"})
        EXPECT_NE(search.find(part), std::string::npos) << part << "\n" << search;
    EXPECT_NE(parse_line({"discover", "list", "--help"}).text.find("[default: 20]"), std::string::npos);
    EXPECT_NE(parse_line({"discover", "triggers", "--help"}).text.find("--remove <REMOVE>..."), std::string::npos);
}

// Each argument of a verb as its help shows it, with what the parser enforces
// and the help text: "-q, --query <QUERY> required: Search query text".
V argument_lines(const cli::Command& verb) {
    V out;
    for (const auto& arg : verb.args()) {
        const auto& s = arg.spec();
        std::string line = s.long_name.empty()
                               ? fmt::format("<{}>", s.value_name)
                               : fmt::format("{}--{} <{}>", s.short_name ? fmt::format("-{}, ", s.short_name) : "",
                                             s.long_name, s.value_name);
        if (s.multiple_values) line += "...";
        if (s.repeatable) line += " repeatable";
        if (s.required) line += " required";
        if (s.value_kind == cli::ValueKind::I64) line += " i64";
        if (s.default_value) line += fmt::format(" [default: {}]", *s.default_value);
        out.push_back(fmt::format("{}: {}", line, s.help));
    }
    return out;
}

TEST(DiscoverGrammar, EveryArgumentWithItsHelpText) {
    const std::string type_help = "Filter by page type: app | skill | hardware (legacy alias component) | bootstrap";
    const std::string rows = "--limit <LIMIT> i64: Maximum rows to return";
    const std::string triggers = "<TRIGGERS> required: Comma-separated discovery trigger phrases to test";
    const std::vector<std::pair<cli::Command, V>> cases = {
        {Search::grammar(),
         {"-q, --query <QUERY> required: Search query text", "--type <TYPE_FILTER>: " + type_help,
          "--sort <SORT>: Order: relevance (default) | installs (30-day, desc) | recent (last updated, desc)",
          "--kind <KIND>: Hardware kind filter: component | molecule | board | project | equipment (component also "
          "matches parts published before kinds existed)",
          rows}},
        {List::grammar(),
         {"--type <TYPE_FILTER>: component | app | skill | bootstrap (omit to list across all types)",
          "--sort <SORT>: Order: recent (last updated) | installs (30-day) | relevance",
          "--limit <LIMIT> i64 [default: 20]: Default 20; values above the server's 200-per-request cap are honored "
          "by walking offsets under the hood",
          "--offset <OFFSET> i64: Start row (manual pagination); with --offset the CLI makes exactly one request and "
          "you walk the pages yourself"}},
        {Popular::grammar(), {rows}},
        {Stale::grammar(), {rows}},
        {Find::grammar(), {triggers, "--type <TYPE_FILTER>: " + type_help, rows}},
        {Preview::grammar(), {triggers}},
        {Triggers::grammar(),
         {"<REFERENCE> required: Page reference: <owner>/<slug>, a bare unambiguous slug, or a pg_ public id "
          "(rename-proof; shown as \"Permanent link\" on the page)",
          "--add <ADD>... repeatable: Trigger phrases to add (repeatable)",
          "--remove <REMOVE>... repeatable: Remove/undo instead of add"}},
    };
    for (const auto& [verb, want] : cases) EXPECT_EQ(argument_lines(verb), want) << verb.name();
}

// The words a POSIX shell makes of `line`.
V shell_words(const std::string& line) {
    auto r = core::process::run({.argv = {"sh", "-c", "set -- " + line + "; shift; printf '%s\\n' \"$@\""}});
    EXPECT_TRUE(r.success()) << r.err;
    V words;
    std::size_t start = 0;
    for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
        words.push_back(r.out.substr(start, nl - start));
    return words;
}

TEST(DiscoverRoutes, ValuesAreEncodedAndTheTypeSentByItsWireName) {
    EXPECT_EQ(search_route({"usb c", "component", "recent", "board", 5}),
              "/api/search?q=usb%20c&type=hardware&kind=board&sort=recent&limit=5");
    EXPECT_EQ(search_route({"a&b=c/d", none, none, none, none}), "/api/search?q=a%26b%3Dc%2Fd");
    EXPECT_EQ(search_route({"x", "Hardware", none, none, -3}), "/api/search?q=x&type=hardware&limit=-3");
    EXPECT_EQ(list_suffix({"skill", "install s", 20, none}), "&type=skill&sort=install%20s");
    EXPECT_EQ(list_suffix({}), "");
    EXPECT_EQ(find_route({"usb hub, power", "component", 7}),
              "/api/discover/find?triggers=usb%20hub%2C%20power&type=hardware&limit=7");
    EXPECT_EQ(find_route({"a", none, none}), "/api/discover/find?triggers=a");
}

TEST(DiscoverRoutes, RerunCommandsRunAsTyped) {
    // The values go back as typed (not as wire names), one shell word each,
    // whatever they hold.
    EXPECT_EQ(search_rerun({"usb", none, none, none, none}), "zuvu-zuzi discover search -q usb");
    EXPECT_EQ(list_rerun({}), "zuvu-zuzi discover list");
    const Search hostile{"usb c; rm -rf ~ 'x' $(id)", "component", "it's", none, 5};
    EXPECT_EQ(shell_words(search_rerun(hostile)),
              (V{"discover", "search", "-q", "usb c; rm -rf ~ 'x' $(id)", "--type", "component", "--sort", "it's"}));
    EXPECT_EQ(shell_words(list_rerun({"component", "a b", 300, none})),
              (V{"discover", "list", "--type", "component", "--sort", "a b"}));
}

TEST(DiscoverRoutes, RerunCommandsParseBackIntoTheSameListing) {
    // The line a hint suggests, split by a shell and parsed by the program,
    // asks for the same rows: every filter kept, and values that begin with
    // "-" still read as values. The limit is the hint's to add.
    const std::vector<DiscoverCommand> cases = {
        Search{"usb c", "skill", none, "board", none},
        Search{"-x y", "-t", "-installs", "--json", none},
        Search{"", none, "it's", none, none},
        List{"component", "-recent", 20, none},
        List{"-", "--", 20, none},
    };
    for (const auto& want : cases) {
        const auto* search = std::get_if<Search>(&want);
        const std::string line = search ? search_rerun(*search) : list_rerun(std::get<List>(want));
        SCOPED_TRACE(line);
        auto parsed = parse_line(shell_words(line));
        ASSERT_NE(parsed.command, nullptr) << parsed.text;
        EXPECT_TRUE(read_command(*parsed.command) == want);
    }
}

// A registry of pages served by offset: rows [offset, offset + limit) of
// `rows`, each named by `name_of`, with `total` when it says one.
struct Dataset {
    using Row = std::function<Json(std::size_t)>;
    static Json plain_row(std::size_t i) { return Json{{"owner", "o"}, {"slug", fmt::format("p{}", i)}}; }
    explicit Dataset(std::size_t rows, std::optional<std::uint64_t> total = std::nullopt, Row row = plain_row)
        : rows(rows), total(total), row(std::move(row)) {}

    std::size_t rows;
    std::optional<std::uint64_t> total;
    Row row;
    std::vector<std::string> routes;  // every request, in order

    client::Response operator()(const std::string& route) {
        routes.push_back(route);
        const auto at = route.find("offset=");
        const std::size_t offset = std::stoul(route.substr(at + 7));
        Json pages = Json::array();
        for (std::size_t i = offset; i < rows && i < offset + 200; ++i) pages.push_back(row(i));
        Json body{{"pages", std::move(pages)}};
        if (total) body["total"] = *total;
        return {200, std::move(body)};
    }
};

std::vector<std::string> walk_routes(std::initializer_list<int> offsets, std::string_view suffix = "") {
    std::vector<std::string> out;
    for (int offset : offsets) out.push_back(fmt::format("/api/v1/pages?limit=200&offset={}{}", offset, suffix));
    return out;
}

Json result_without_pages(const WalkOutcome& walk) {
    Json copy = walk.result;
    copy.erase("pages");
    return copy;
}

TEST(DiscoverWalk, StopsAtTheTotalAtAnEmptyBatchOrAtTheLimit) {
    struct Case {
        const char* name;
        std::size_t rows;
        std::optional<std::uint64_t> total;
        std::int64_t limit;
        std::vector<std::string> routes;
        std::size_t collected;
        std::uint64_t reported;
    };
    const Case cases[] = {
        // The offset reaches the reported total after the second page.
        {"total 350", 350, 350, 500, walk_routes({0, 200}), 350, 350},
        // Without a total only an empty page ends it.
        {"no total", 350, none, 500, walk_routes({0, 200, 350}), 350, 0},
        // The limit is met in the middle of a page: the rest of it is left.
        {"limit mid-page", 1000, none, 300, walk_routes({0, 200}), 300, 0},
        // A total that undercounts what is there still ends the walk.
        {"total too small", 1000, 250, 900, walk_routes({0, 200}), 400, 250},
    };
    for (const auto& c : cases) {
        Dataset data(c.rows, c.total);
        auto walk = walk_pages(c.limit, "&type=app", std::ref(data));
        EXPECT_FALSE(walk.failure) << c.name;
        std::vector<std::string> want;
        for (const auto& r : c.routes) want.push_back(r + "&type=app");
        EXPECT_EQ(data.routes, want) << c.name;
        EXPECT_EQ(walk.result["pages"].size(), c.collected) << c.name;
        EXPECT_EQ(
            core::json::to_compact(result_without_pages(walk)),
            fmt::format(R"({{"total":{},"limit":{},"offset":0,"requests":{}}})", c.reported, c.limit, c.routes.size()))
            << c.name;
        EXPECT_TRUE(walk.hints.empty()) << c.name;
    }
    // Keys in the promised order.
    Dataset small(3);
    EXPECT_EQ(core::json::to_compact(walk_pages(201, "", std::ref(small)).result),
              R"({"pages":[{"owner":"o","slug":"p0"},{"owner":"o","slug":"p1"},{"owner":"o","slug":"p2"}],)"
              R"("total":0,"limit":201,"offset":0,"requests":2})");
}

TEST(DiscoverWalk, DuplicatesAppearOnceAndStillAdvanceTheOffset) {
    // Rows 0-399 name only 100 distinct pages; rows without owner and slug
    // share one key.
    Dataset data(450, 450, [](std::size_t i) {
        if (i >= 400) return Json{{"title", fmt::format("untitled {}", i)}};
        return Json{{"owner", "o"}, {"slug", fmt::format("p{}", i % 100)}, {"row", i}};
    });
    auto walk = walk_pages(1000, "", std::ref(data));
    EXPECT_EQ(data.routes, walk_routes({0, 200, 400}));
    const Json& pages = walk.result["pages"];
    ASSERT_EQ(pages.size(), 101u);
    EXPECT_EQ(pages[0]["row"], 0);
    EXPECT_EQ(pages[99]["row"], 99);  // the first of each duplicate is kept
    EXPECT_EQ(pages[100]["title"], "untitled 400");
    EXPECT_EQ(walk.result["requests"], 3);
}

TEST(DiscoverWalk, CapsAtFiftyRequests) {
    Dataset data(12000);
    auto walk = walk_pages(20000, "", std::ref(data));
    ASSERT_EQ(data.routes.size(), 50u);
    EXPECT_EQ(data.routes.back(), "/api/v1/pages?limit=200&offset=9800");
    EXPECT_EQ(walk.result["pages"].size(), 10000u);
    ASSERT_EQ(walk.hints.size(), 1u);
    EXPECT_EQ(walk.hints[0].code, "WALK_CAPPED");
    EXPECT_EQ(walk.hints[0].level, hints::Level::warn);
    EXPECT_EQ(walk.hints[0].message,
              "stopped after 50 server requests (10000 rows); continue manually with --offset 10000");

    // No hint when the cap and the end arrive together, or the limit is met.
    for (auto [rows, limit] : {std::pair<std::size_t, std::int64_t>{10000, 20000}, {12000, 10000}}) {
        Dataset exact(rows, rows);
        auto done = walk_pages(limit, "", std::ref(exact));
        EXPECT_EQ(exact.routes.size(), 50u);
        EXPECT_TRUE(done.hints.empty()) << rows;
    }
}

TEST(DiscoverWalk, AFailedRequestEndsTheWalkWithItsAnswer) {
    Dataset data(1000);
    int calls = 0;
    auto walk = walk_pages(500, "", [&](const std::string& route) -> client::Response {
        if (++calls == 2) return {502, Json{{"error", "bad gateway"}}};
        return data(route);
    });
    ASSERT_TRUE(walk.failure);
    EXPECT_EQ(walk.failure->status, 502);
    EXPECT_EQ(calls, 2);

    // An answer without a pages array is an empty batch; a total of the wrong
    // type is no total.
    int odd = 0;
    auto empty = walk_pages(300, "", [&](const std::string&) -> client::Response {
        ++odd;
        return {200, Json{{"pages", "none"}, {"total", -5}}};
    });
    EXPECT_EQ(odd, 1);
    EXPECT_EQ(core::json::to_compact(empty.result), R"({"pages":[],"total":0,"limit":300,"offset":0,"requests":1})");
}

}  // namespace
}  // namespace vorl_duvu::commands::discover
