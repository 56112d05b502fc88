// The admin grammar read into its record, the bodies and routes built before
// sending, and the drain gate's arithmetic.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/admin/admin.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "support/grammar_lines.hpp"

namespace vorl_duvu::commands::admin {
namespace {

using test::expect_usage_errors;
using test::parse_line;
using test::UsageCase;

// Takes the words through parse_line and then read_command, so a table row covers both steps at
// once. A line the grammar refuses leaves command null; throwing with the parser's own text fails
// that one test with a reason, where following the null pointer could bring down the whole test
// program.
AdminCommand read(const std::vector<std::string>& args) {
    auto line = parse_line(args);
    if (line.command == nullptr) throw Error("not parsed: " + line.text);
    return read_command(*line.command);
}

// Rows compare whole records, so a wrong default fails as surely as a misread word. The bare rows
// pin the defaults: clients gives the name zuvu-zuzi-cli, 1 day and no floors, and action-log
// gives a limit of 50 with no reference.
TEST(AdminGrammar, LinesIntoRecords) {
    struct Case {
        std::vector<std::string> args;
        AdminCommand want;
    };
    // Words reach the record as typed: " spam " keeps its blanks and --sort takes "whatever"
    // unchecked. The grammar also lets --boost and --suppress stand together. One --set with two
    // pairs and two --set with one pair each must give the same list, and an option may come
    // before or after the reference, as the last two rows show.
    const std::vector<Case> cases = {
        {{"admin", "page-stats"}, PageStats{}},
        {{"admin", "score", "acme/w", "--adjust", "-50"}, Score{"acme/w", -50.0, std::nullopt}},
        {{"admin", "score", "w", "--adjust", "2.5", "--reason", " spam "}, Score{"w", 2.5, " spam "}},
        {{"admin", "hard-delete", "acme/w"}, HardDelete{"acme/w", false, std::nullopt}},
        {{"admin", "hard-delete", "acme/w", "--confirm", "--confirm-hard", "acme/w"},
         HardDelete{"acme/w", true, "acme/w"}},
        {{"admin", "clients"}, Clients{"zuvu-zuzi-cli", 1, {}}},
        {{"admin", "clients", "--name", "Other Cli", "--days", "0", "--floor", "1.0.70", "--floor", "next"},
         Clients{"Other Cli", 0, {"1.0.70", "next"}}},
        {{"admin", "crawl"}, Crawl{}},
        {{"admin", "health"}, Health{}},
        {{"admin", "duplicate-slugs"}, DuplicateSlugs{}},
        {{"admin", "owners-audit"}, OwnersAudit{}},
        {{"admin", "materialize-repos"}, MaterializeRepos{false, std::nullopt}},
        {{"admin", "reattribute-commits", "--execute", "--limit", "0"}, ReattributeCommits{true, 0}},
        {{"admin", "reindex", "a/b/c"}, Reindex{"a/b/c"}},
        {{"admin", "lint", "pg_x1"}, Lint{"pg_x1"}},
        {{"admin", "score-list", "--sort", "whatever"}, ScoreList{"whatever", std::nullopt}},
        {{"admin", "scoring"}, Scoring{{}}},
        {{"admin", "scoring", "--set", "stars=3", "installs=5"}, Scoring{{"stars=3", "installs=5"}}},
        {{"admin", "scoring", "--set", "stars=3", "--set", "installs=5"}, Scoring{{"stars=3", "installs=5"}}},
        {{"admin", "feature", "acme/w", "--boost", "--suppress"}, Feature{"acme/w", true, true, false}},
        {{"admin", "feature", "acme/w"}, Feature{"acme/w", false, false, false}},
        {{"admin", "action-log"}, ActionLog{std::nullopt, 50}},
        {{"admin", "action-log", "--limit", "10", "acme/w"}, ActionLog{"acme/w", 10}},
        {{"admin", "action-log", "acme/w", "--limit", "10"}, ActionLog{"acme/w", 10}},
    };
    for (const auto& c : cases) {
        // args[1] is the subcommand, so each row needs at least two words. A bare row shows its
        // subcommand twice, as in "crawl crawl".
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        // EXPECT_TRUE reports just that the comparison was false, without the two records, so the
        // trace above is what tells the failing row.
        EXPECT_TRUE(read(c.args) == c.want);
    }
}

// The value grammars of --adjust, --days and --limit: the word and what it
// reads as, or the first line of the usage error.
TEST(AdminGrammar, NumericValues) {
    struct Case {
        std::vector<std::string> args;
        std::optional<double> adjust;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // A word starting with '-' is accepted as the value of --adjust, either after a blank or after
    // '='. Infinity is matched without regard to case and gets through here; score_body is the
    // step that refuses it.
    const std::vector<Case> reads = {
        {{"--adjust", "-50"}, -50.0}, {{"--adjust", "2.5"}, 2.5},   {{"--adjust", "+1e3"}, 1000.0},
        {{"--adjust", ".5"}, 0.5},    {{"--adjust", "-INF"}, -inf}, {{"--adjust", "Infinity"}, inf},
        {{"--adjust=-7"}, -7.0},
    };
    for (const auto& c : reads) {
        auto args = std::vector<std::string>{"admin", "score", "w"};
        // The row's words follow the fixed start, so the first line read is admin score w --adjust
        // -50.
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Exact comparison is sound here because 0.5, 2.5 and the whole numbers have exact binary
        // forms. std::get throws if the line was read as some other command, which fails the test
        // too.
        EXPECT_EQ(std::get<Score>(read(args)).adjust, *c.adjust) << c.args.back();
    }
    // NaN is unequal even to itself, so it cannot be a row of the table above and is checked with
    // isnan.
    EXPECT_TRUE(std::isnan(std::get<Score>(read({"admin", "score", "w", "--adjust", "nAn"})).adjust));

    EXPECT_EQ(std::get<Clients>(read({"admin", "clients", "--days", "+7"})).days, 7u);
    // The largest unsigned 64-bit number is the last one accepted. One more, 18446744073709551616,
    // is among the refused rows below, so a larger count is an error and does not wrap round to a
    // small one.
    EXPECT_EQ(std::get<Clients>(read({"admin", "clients", "--days", "18446744073709551615"})).days,
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(std::get<MaterializeRepos>(read({"admin", "materialize-repos", "--limit", "5"})).limit, 5u);

    // The --adjust rows mark where this grammar is stricter than strtod, which would skip the
    // blank in " 1", read "0x10" as 16 and take "1e" as 1 with a letter left over. An empty word
    // has its own message, apart from the one for a wrong digit.
    const std::vector<UsageCase> refused = {
        {{"score", "w", "--adjust", "ten"},
         "error: invalid value 'ten' for '--adjust <ADJUST>': invalid float literal"},
        {{"score", "w", "--adjust", " 1"}, "error: invalid value ' 1' for '--adjust <ADJUST>': invalid float literal"},
        {{"score", "w", "--adjust", "0x10"},
         "error: invalid value '0x10' for '--adjust <ADJUST>': invalid float literal"},
        {{"score", "w", "--adjust", "1e"}, "error: invalid value '1e' for '--adjust <ADJUST>': invalid float literal"},
        // A negative number is no value of --days: the word is an unknown option.
        {{"clients", "--days", "-1"}, "error: unexpected argument '-1' found"},
        {{"clients", "--days", "1.5"}, "error: invalid value '1.5' for '--days <DAYS>': invalid digit found in string"},
        {{"clients", "--days", "18446744073709551616"},
         "error: invalid value '18446744073709551616' for '--days <DAYS>': number too large to fit in target type"},
        {{"action-log", "--limit", "ten"},
         "error: invalid value 'ten' for '--limit <LIMIT>': invalid digit found in string"},
        {{"reattribute-commits", "--limit", ""},
         "error: invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string"},
    };
    // The rows leave out the leading "admin", which is handed over once here.
    expect_usage_errors({"admin"}, refused);
}

TEST(AdminGrammar, UsageErrorsAndHelp) {
    // The optional third string names the missing argument, since the first line of that error
    // reads the same whichever one is absent. --floor takes one value for each time it is given,
    // so "2.0" is left over as an unexpected word, whereas --set accepts several values in a row.
    // --floor may be repeated but --confirm may not.
    const std::vector<UsageCase> cases = {
        {{"score", "w"}, "error: the following required arguments were not provided:", "--adjust <ADJUST>"},
        {{"score", "--adjust", "1"}, "error: the following required arguments were not provided:", "<REFERENCE>"},
        {{"clients", "--floor", "1.0", "2.0"}, "error: unexpected argument '2.0' found"},
        {{"hard-delete", "a/b", "--confirm", "--confirm"},
         "error: the argument '--confirm' cannot be used multiple times"},
        {{"stats"}, "error: unrecognized subcommand 'stats'"},
    };
    expect_usage_errors({"admin"}, cases);

    // Asking for help ends with status 0, and its text comes back in the same field that holds the
    // message of a refused line.
    auto help = parse_line({"admin", "clients", "--help"});
    EXPECT_EQ(help.status, 0);
    // Looking for pieces leaves the layout of the help free to change. The defaults printed here
    // have to agree with those the bare rows of LinesIntoRecords read; change one and the other
    // must follow.
    for (const char* text : {"--floor <FLOORS>", "[default: zuvu-zuzi-cli]", "[default: 1]"})
        EXPECT_NE(help.text.find(text), std::string::npos) << text << "\n" << help.text;
    EXPECT_NE(parse_line({"admin", "action-log", "--help"}).text.find("[default: 50]"), std::string::npos);
}

// The bodies are compared as text, so the key order adjustment, reason, owner is part of what is
// checked. A reason or owner that is absent leaves its key out altogether and is not sent as null.
// The owner is an argument of its own, next to the Score record.
TEST(AdminBodies, ScoreBodyKeysInOrder) {
    // The whole number -50 is still written as -50.0, because the adjustment is a double. A weight
    // differs here: a whole number there stays an integer.
    EXPECT_EQ(core::json::to_compact(score_body(Score{"acme/w", -50, std::nullopt}, "acme")),
              R"({"adjustment":-50.0,"owner":"acme"})");
    EXPECT_EQ(core::json::to_compact(score_body(Score{"w", 2.5, "spam"}, std::nullopt)),
              R"({"adjustment":2.5,"reason":"spam"})");
    // A large value is written with a bare exponent, 1e20, with no plus sign and no run of zeros.
    EXPECT_EQ(core::json::to_compact(score_body(Score{"a/w", 1e20, "r"}, "a")),
              R"({"adjustment":1e20,"reason":"r","owner":"a"})");
    // The grammar reads nan and both infinities for --adjust, as NumericValues shows, so this
    // throw is what keeps them out of a request.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()})
        EXPECT_THROW(score_body(Score{"w", bad, std::nullopt}, std::nullopt), Error);
}

// A pair is split at its first '=', so "k=a=1" is the key k with the value "a=1", which is no
// number. A key given again takes the later value but keeps its first place: stars=3,
// installs=2.5, stars=4 gives stars 4 ahead of installs 2.5.
TEST(AdminBodies, WeightsFromPairs) {
    struct Case {
        std::vector<std::string> pairs;
        std::string want;  // compact body, or the error message
    };
    // A whole number that fits a signed 64-bit integer stays an integer, so "+5" becomes 5 and
    // "-0" becomes 0. Anything else becomes a double: "1e3" gives 1000.0, and 9223372036854775808,
    // one past the largest signed value, gives 9.223372036854776e18, while its negative still fits
    // and keeps all its digits.
    const std::vector<Case> cases = {
        {{"stars=3", "installs=2.5", "stars=4"}, R"({"weights":{"stars":4,"installs":2.5}})"},
        {{"stars=1e3"}, R"({"weights":{"stars":1000.0}})"},
        {{"stars=+5", "b=-0", "c=-7"}, R"({"weights":{"stars":5,"b":0,"c":-7}})"},
        {{"=1"}, R"({"weights":{"":1}})"},
        {{"k=a=1"}, "weight 'k' must be a number, got 'a=1'"},
        {{"big=9223372036854775808"}, R"({"weights":{"big":9.223372036854776e18}})"},
        {{"small=-9223372036854775808"}, R"({"weights":{"small":-9223372036854775808}})"},
        {{"stars= 3"}, "weight 'stars' must be a number, got ' 3'"},
        {{"stars="}, "weight 'stars' must be a number, got ''"},
        {{"stars=0x10"}, "weight 'stars' must be a number, got '0x10'"},
        {{"stars"}, "--set expects key=value, got 'stars'"},
        // The first bad pair stops the whole set.
        {{"ok=1", "nope", "stars=x"}, "--set expects key=value, got 'nope'"},
        // JSON has no infinity: refused rather than sent as null.
        {{"stars=inf"}, "weight 'stars' must be a finite number, got 'inf'"},
        {{"stars=-Infinity"}, "weight 'stars' must be a finite number, got '-Infinity'"},
        {{"stars=NaN"}, "weight 'stars' must be a finite number, got 'NaN'"},
        {{"stars=1e999"}, "weight 'stars' must be a finite number, got '1e999'"},
    };
    for (const auto& c : cases) {
        // One string takes either the body or the error text, so a row that should fail but
        // passes, or the reverse, shows up as a plain difference between two strings. Exceptions
        // other than Error are not caught and fail the test.
        std::string got;
        try {
            got = core::json::to_compact(weights_body(c.pairs));
        } catch (const Error& e) {
            got = e.what();
        }
        // The label is the last pair of the row, which need not be the one at fault: in the row
        // with "nope" it prints "stars=x". Each row needs at least one pair, as back() on an empty
        // vector is undefined.
        EXPECT_EQ(got, c.want) << c.pairs.back();
    }
}

// A limit counts as given when the optional holds a value, so 0 is still sent as limit=0. With
// execute false the parameter is left out and not sent as false. The first parameter follows '?',
// a second follows '&', and execute comes before limit.
TEST(AdminRequests, MaintenanceQuery) {
    EXPECT_EQ(maintenance_path("/api/admin/x", false, std::nullopt), "/api/admin/x");
    EXPECT_EQ(maintenance_path("/api/admin/x", true, std::nullopt), "/api/admin/x?execute=true");
    EXPECT_EQ(maintenance_path("/api/admin/x", false, 5), "/api/admin/x?limit=5");
    EXPECT_EQ(maintenance_path("/api/admin/x", true, 0), "/api/admin/x?execute=true&limit=0");
}

using Parts = std::vector<std::uint64_t>;

// Two readers work on the same text. version_parts puts 0 for a piece that is not a whole number
// and so has an answer for any of these texts; read_version has no value once one piece is bad.
// drain_gate needs both notions: a rough place for a version, and whether that place can be relied
// on.
TEST(DrainGate, VersionReadingAndOrder) {
    struct Case {
        std::string text;
        Parts parts;
        bool readable;
    };
    // "1.0.70-beta" loses its whole last piece, giving 1, 0, 0 and not 1, 0, 70. A piece too large
    // for 64 bits also becomes 0, while the number one below it is kept. A leading '+' is part of
    // a readable number, but a leading '-' is not.
    const std::vector<Case> reading = {
        {"1.0.70", {1, 0, 70}, true},
        {"1.0.70-beta", {1, 0, 0}, false},
        {"1..3", {1, 0, 3}, false},
        {"", {0}, false},
        {"next", {0}, false},
        {".1", {0, 1}, false},
        {"1.", {1, 0}, false},
        {"+2.-1", {2, 0}, false},
        {"+2.1", {2, 1}, true},
        {"7", {7}, true},
        {"1.18446744073709551616", {1, 0}, false},
        {"1.18446744073709551615", {1, 18446744073709551615u}, true},
    };
    for (const auto& c : reading) {
        EXPECT_EQ(version_parts(c.text), c.parts) << c.text;
        EXPECT_EQ(read_version(c.text).has_value(), c.readable) << c.text;
        if (c.readable) {
            // Where the strict reader answers, it has to give the same parts as the lenient one.
            EXPECT_EQ(*read_version(c.text), c.parts) << c.text;
        }
    }

    struct Order {
        Parts version;
        Parts floor;
        bool below;
    };
    // Parts are compared as numbers from the left, so 1.9.0 is below 1.10.0 although it sorts
    // after it as text. When one version is the start of the other, the shorter is below: 1.0 is
    // below 1.0.0 and not equal to it. A version equal to the floor is not below it.
    const std::vector<Order> order = {
        {{1, 0, 69}, {1, 0, 70}, true},
        {{1, 9, 0}, {1, 10, 0}, true},
        {{1, 0}, {1, 0, 0}, true},
        {{1, 0, 0}, {1, 0}, false},
        {{1, 0, 70}, {1, 0, 70}, false},
        {{2}, {1, 99, 99}, false},
        {{0}, {0}, false},
        {{1, 0, 71}, {1, 0, 70}, false},
    };
    for (const auto& c : order)
        EXPECT_EQ(is_below(c.version, c.floor), c.below)
            << core::json::to_compact(Json(c.version)) << " vs " << core::json::to_compact(Json(c.floor));
}

// Builds one row of the telemetry answer. A discarded version or user count leaves its key out,
// which differs from a null, since a null would be stored under the key. The request count is
// present in each row and is 1 unless given.
Json entry(Json version, Json users, Json requests = 1) {
    Json e = Json::object();
    if (!version.is_discarded()) e["version"] = std::move(version);
    if (!users.is_discarded()) e["distinct_users"] = std::move(users);
    e["requests"] = std::move(requests);
    return e;
}
// Discarded is a kind that no JSON document can contain, so it can stand for a missing key without
// taking null away as a test value.
const Json kAbsent = Json(Json::value_t::discarded);

// Joins the hints as level:code in the order they were given, so one string comparison checks
// their number, order, level and code. The message texts are checked in AdviceTexts.
std::string hints_of(const DrainGate& gate) {
    std::string out;
    for (const auto& h : gate.hints)
        out += (out.empty() ? "" : " ") + std::string(hints::level_json(h.level)) + ":" + h.code;
    return out;
}

// For each floor the gate lists the rows below it and adds up their readable user counts. A floor
// is safe to drop when that sum is 0 and nothing unreadable might stand for live users. One held
// floor is enough for HOLD, CLEAR needs them all safe, and without a floor there is no advice.
TEST(DrainGate, FloorsRowsAndAdvice) {
    // Against the floor 1.0.70 this gives two rows below, 1.0.69 with 3 users and 1.0 with 2, so
    // active_below is 5; 1.0.70 itself is not below. Against 1.0 nothing is below.
    const Json mixed = {{"versions", Json::array({entry("1.0.69", 3), entry("1.0.70", 5), entry("1.0", 2)})}};
    struct Case {
        const char* what;
        std::vector<std::string> floors;
        Json answer;
        std::string below;  // compact "below"
        std::string hints;
    };
    // A version that read_version refuses is still placed by its lenient parts. "1.0.70-beta"
    // counts as 1, 0, 0, so it is listed and summed below 1.0.1. "1.0.0-beta" has the same parts,
    // which are not below 1.0.0, so it is not listed, yet its 4 users hold the floor. UNREADABLE
    // joins HOLD when the held floors all have a sum of 0. A count of 2.0 is a float and adds
    // nothing to the sum, and a missing count is listed as null.
    const std::vector<Case> cases = {
        {"no floor", {}, mixed, "{}", ""},
        {"live traffic below",
         {"1.0.70"},
         mixed,
         R"({"1.0.70":{"versions":[{"version":"1.0.69","distinct_users":3,"requests":1},)"
         R"({"version":"1.0","distinct_users":2,"requests":1}],"active_below":5,"safe_to_drop":false}})",
         "warn:DRAIN_GATE_HOLD"},
        {"nothing below",
         {"1.0.70"},
         {{"versions", Json::array({entry("1.0.70", 5), entry("1.1.0", 9)})}},
         R"({"1.0.70":{"versions":[],"active_below":0,"safe_to_drop":true}})",
         "info:DRAIN_GATE_CLEAR"},
        {"one floor safe, one not; a repeated floor once",
         {"1.0", "1.0.70", "1.0"},
         mixed,
         R"({"1.0":{"versions":[],"active_below":0,"safe_to_drop":true},)"
         R"("1.0.70":{"versions":[{"version":"1.0.69","distinct_users":3,"requests":1},)"
         R"({"version":"1.0","distinct_users":2,"requests":1}],"active_below":5,"safe_to_drop":false}})",
         "warn:DRAIN_GATE_HOLD"},
        {"rows below with no users",
         {"2"},
         {{"versions", Json::array({entry("1.9", 0), entry("1.8", 0)})}},
         R"({"2":{"versions":[{"version":"1.9","distinct_users":0,"requests":1},)"
         R"({"version":"1.8","distinct_users":0,"requests":1}],"active_below":0,"safe_to_drop":true}})",
         "info:DRAIN_GATE_CLEAR"},
        // A user count that cannot be read may be live traffic.
        {"float count",
         {"2"},
         {{"versions", Json::array({entry("1.0", 2.0)})}},
         R"({"2":{"versions":[{"version":"1.0","distinct_users":2.0,"requests":1}],"active_below":0,)"
         R"("safe_to_drop":false}})",
         "warn:DRAIN_GATE_HOLD warn:DRAIN_GATE_UNREADABLE"},
        // A live sum explains the hold on its own: the advice stays the single HOLD.
        {"one floor held by a live sum, one only by an unreadable count",
         {"1.0", "2"},
         {{"versions", Json::array({entry("0.9", 2.0), entry("1.5", 3)})}},
         R"({"1.0":{"versions":[{"version":"0.9","distinct_users":2.0,"requests":1}],"active_below":0,)"
         R"("safe_to_drop":false},"2":{"versions":[{"version":"0.9","distinct_users":2.0,"requests":1},)"
         R"({"version":"1.5","distinct_users":3,"requests":1}],"active_below":3,"safe_to_drop":false}})",
         "warn:DRAIN_GATE_HOLD"},
        {"negative, text and missing counts",
         {"2"},
         {{"versions", Json::array({entry("1.0", -1), entry("1.1", "7"), entry("1.2", kAbsent, 4), entry("1.3", 1)})}},
         R"({"2":{"versions":[{"version":"1.0","distinct_users":-1,"requests":1},)"
         R"({"version":"1.1","distinct_users":"7","requests":1},{"version":"1.2","distinct_users":null,"requests":4},)"
         R"({"version":"1.3","distinct_users":1,"requests":1}],"active_below":1,"safe_to_drop":false}})",
         "warn:DRAIN_GATE_HOLD"},
        // An entry whose version cannot be placed holds every floor while it has users.
        {"version without a number",
         {"1.0.0"},
         {{"versions", Json::array({entry("1.0.0-beta", 4)})}},
         R"({"1.0.0":{"versions":[],"active_below":0,"safe_to_drop":false}})",
         "warn:DRAIN_GATE_HOLD warn:DRAIN_GATE_UNREADABLE"},
        {"pre-release below a higher floor",
         {"1.0.1"},
         {{"versions", Json::array({entry("1.0.70-beta", 4)})}},
         R"({"1.0.1":{"versions":[{"version":"1.0.70-beta","distinct_users":4,"requests":1}],"active_below":4,)"
         R"("safe_to_drop":false}})",
         "warn:DRAIN_GATE_HOLD"},
        {"missing, numeric and non-object entries",
         {"9"},
         {{"versions", Json::array({entry(kAbsent, 1), entry(3, 1), "1.0", nullptr})}},
         R"({"9":{"versions":[],"active_below":0,"safe_to_drop":false}})",
         "warn:DRAIN_GATE_HOLD warn:DRAIN_GATE_UNREADABLE"},
        {"unreadable entries without users",
         {"9"},
         {{"versions", Json::array({entry(kAbsent, 0), entry("x.y", 0), entry("1", 0)})}},
         R"({"9":{"versions":[{"version":"x.y","distinct_users":0,"requests":1},)"
         R"({"version":"1","distinct_users":0,"requests":1}],"active_below":0,"safe_to_drop":true}})",
         "info:DRAIN_GATE_CLEAR"},
        {"no versions array",
         {"1.0"},
         {{"rows", Json::array()}},
         R"({"1.0":{"versions":[],"active_below":0,"safe_to_drop":false}})",
         "warn:DRAIN_GATE_HOLD warn:DRAIN_GATE_UNREADABLE"},
        {"versions not an array",
         {"1.0"},
         {{"versions", {{"1.0", 3}}}},
         R"({"1.0":{"versions":[],"active_below":0,"safe_to_drop":false}})",
         "warn:DRAIN_GATE_HOLD warn:DRAIN_GATE_UNREADABLE"},
        {"an empty versions array",
         {"1.0"},
         {{"versions", Json::array()}},
         R"({"1.0":{"versions":[],"active_below":0,"safe_to_drop":true}})",
         "info:DRAIN_GATE_CLEAR"},
        {"no versions array and no floor", {}, Json::array(), "{}", ""},
        // The sum stops at the largest count instead of wrapping round to a small number.
        {"sum saturates",
         {"2"},
         {{"versions", Json::array({entry("1.0", std::numeric_limits<std::uint64_t>::max()), entry("1.1", 2)})}},
         R"({"2":{"versions":[{"version":"1.0","distinct_users":18446744073709551615,"requests":1},)"
         R"({"version":"1.1","distinct_users":2,"requests":1}],"active_below":18446744073709551615,)"
         R"("safe_to_drop":false}})",
         "warn:DRAIN_GATE_HOLD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The client name and the window are the same for all rows; what varies is the floors and
        // the answer.
        const auto gate = drain_gate("zuvu-zuzi-cli", 1, c.floors, c.answer);
        EXPECT_EQ(core::json::to_compact(gate.data["below"]), c.below);
        EXPECT_EQ(hints_of(gate), c.hints);
        EXPECT_EQ(gate.data["client"], "zuvu-zuzi-cli");
        // The answer may lack the key, hold an object under it, as in the row with {"1.0":3}, or
        // be an array itself, so it is looked up through member and tested before use. A real
        // array must come back whole, unreadable entries included; anything else comes back as an
        // empty array.
        const Json* listed = core::json::read::member(c.answer, "versions");
        EXPECT_EQ(gate.data["versions"], listed && listed->is_array() ? *listed : Json::array());
    }
}

TEST(DrainGate, AdviceTexts) {
    // Made to give both hints. 1.0.0-beta has the parts 1, 0, 0, which are not below 1.0, and the
    // second entry has no version: these are the 2 entries with users in the message. 0.9 is below
    // 1.0, but its count 2.0 is a float, so the sum stays 0 and UNREADABLE is added.
    const Json answer = {{"versions", Json::array({entry("1.0.0-beta", 4), entry(kAbsent, 2), entry("0.9", 2.0)})}};
    const auto gate = drain_gate("c", 3, {"1.0"}, answer);
    // A fatal check, because the lines below index both hints.
    ASSERT_EQ(gate.hints.size(), 2u);
    EXPECT_EQ(gate.hints[0].message,
              "below-floor traffic is still live in the window; remember the cohorts that CANNOT self-update (service "
              "containers with no interactive prompt; tar-bricked macs below 1.0.70) will not drain by waiting");
    // The hold advice is text alone: none of its optional fields is filled in.
    EXPECT_FALSE(gate.hints[0].action || gate.hints[0].cmd || gate.hints[0].data);
    // The 2 counts entries and not users, of whom these entries have 6. The floors concerned are
    // named, so a changed floor in the call above changes this text.
    EXPECT_EQ(gate.hints[1].message,
              "held as live because the telemetry could not be read: 2 version entries with users have no readable "
              "version (dot-separated whole numbers); rows below 1.0 have a \"distinct_users\" that is not a count");
    // Checks that the window of 3 days is passed through and that client, window_days and versions
    // come first, in that order.
    EXPECT_TRUE(core::json::to_compact(gate.data).starts_with(R"({"client":"c","window_days":3,"versions":[)"));

    // An empty array is a readable answer that reports no traffic, so it clears the floor; an
    // answer without the array would hold it.
    const auto clear = drain_gate("c", 1, {"1.0"}, {{"versions", Json::array()}});
    ASSERT_EQ(clear.hints.size(), 1u);
    EXPECT_EQ(clear.hints[0].message, "no below-floor traffic in the window; the escalation can proceed");
}

}  // namespace
}  // namespace vorl_duvu::commands::admin
