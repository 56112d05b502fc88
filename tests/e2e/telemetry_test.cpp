// The daily usage report, seen from the registry and the stamp file. Every
// run here depends on the report arriving within the program's bounded wait,
// so the suite runs alone (its name ends in Timing).

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/registry_cli.hpp"
#include "support/scratch_dir.hpp"
#include "telemetry/telemetry.hpp"

namespace vorl_duvu::test {
namespace {

using namespace std::chrono_literals;

// Compared as text, so a change in key order or spacing counts as a change of the report.
constexpr const char* kReport = R"({"owner":"vorl","page_slug":"zuvu-zuzi-cli","event_type":"invoke"})";

// The day number counts whole UTC days since 1970: second 86399 is still day 0 and second 86400
// begins day 1. It has to match the way the program dates its stamp entries.
std::uint64_t today() { return static_cast<std::uint64_t>(std::time(nullptr)) / 86400; }

// A registry and runner with reporting turned on and /health answered. The reply to /api/telemetry
// is left to each test, since that is what they vary.
struct TelemetryCli : RegistryCli {
    TelemetryCli() {
        cli.telemetry(true);
        reg.on("GET", "/health", Reply::json(200, {{"ok", true}}));
    }
    std::filesystem::path stamp() const { return cli.config_home() / "zuvu-zuzi" / "telemetry-stamp.json"; }
    // One member of the stamp object, the quoted registry address and the day, without braces, so
    // that a test can build the whole file around it.
    std::string entry(std::uint64_t day) const {
        return core::json::quote(reg.base_url()) + ":" + std::to_string(day);
    }
    // What running `args` costs on this machine right now, without any
    // report. Waits are measured on top of it, so a loaded machine's slow
    // start is not taken for waiting.
    std::chrono::milliseconds cost_of(const std::vector<std::string>& args) const {
        // The command really runs and may reach the registry, so a caller that counts requests
        // afterwards has to clear them first.
        return cli.run(args, {.env = {{"VORL_DUVU_NO_TELEMETRY", "1"}}}).elapsed;
    }
    // Runs health and gives the reports the registry received.
    std::vector<RecordedRequest> run_health(const RunOptions& options = {}) {
        // Clearing here makes the result cover this run alone, however often a test calls it.
        reg.clear_requests();
        auto r = cli.run({"health"}, options);
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
        // Holds for every reply a test sets, so a refused report must not show in the command's
        // output.
        EXPECT_EQ(r.err, "");
        return reg.requests_to("/api/telemetry");
    }
};

TEST(TelemetryTiming, OncePerRegistryAndDayWithTheStampWrittenFirst) {
    TelemetryCli t;
    // A refusal is used on purpose: the day must be recorded whether or not the registry accepts
    // the report.
    t.reg.on("POST", "/api/telemetry", Reply::json(500, {{"error", "nope"}}));
    auto first = t.run_health();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].target, "/api/telemetry");
    EXPECT_EQ(first[0].body, kReport);
    EXPECT_EQ(first[0].header("authorization"), "Bearer t0k");
    // A refused report still counts for the day.
    EXPECT_EQ(t.cli.read_file(t.stamp()), "{" + t.entry(today()) + "}");

    // The second run finds today's entry and sends nothing, so a registry that refuses reports is
    // not asked again that day.
    EXPECT_TRUE(t.run_health().empty());
    EXPECT_EQ(t.cli.read_file(t.stamp()), "{" + t.entry(today()) + "}");
}

// Each row puts a stamp file in place, runs health once and checks whether a report went out and
// what the file holds afterwards.
TEST(TelemetryTiming, StampCases) {
    struct Case {
        std::string name;
        std::string before;  // with @ for our entry's key and day
        bool sent;
        std::string after;
    };
    // An entry for a different registry. It must come through unchanged and in its place, although
    // its day is long past.
    const std::string other = R"("https://other.example":5)";
    // Only a number equal to today holds the report back; the same day as a text does not count.
    // Content that is broken or not an object is replaced as a whole, while an object keeps its
    // other entries: ours is updated where it stands or added at the end.
    const Case cases[] = {
        {"yesterday", "{@Y}", true, "{@T}"},
        {"today", "{@T}", false, "{@T}"},
        {"today as a text", "{@S}", true, "{@T}"},
        {"malformed", "{\"x\": ", true, "{@T}"},
        {"null", "null", true, "{@T}"},
        {"a list", "[1,2]", true, "{@T}"},
        {"another registry", "{" + other + "}", true, "{" + other + ",@T}"},
        {"in place", "{@Y," + other + "}", true, "{@T," + other + "}"},
    };
    for (const auto& c : cases) {
        TelemetryCli t;
        t.reg.on("POST", "/api/telemetry", Reply::json(200, Json::object()));
        // Expands the marks once the registry's address is known: @Y is yesterday, @T today, and
        // @S today as a quoted text. So "{@T}" becomes an object with one entry for this registry.
        // Each mark is two characters long, which is the length replaced.
        auto fill = [&](std::string text) {
            const std::string key = core::json::quote(t.reg.base_url());
            for (auto [mark, value] : {std::pair{"@Y", key + ":" + std::to_string(today() - 1)},
                                       std::pair{"@T", key + ":" + std::to_string(today())},
                                       std::pair{"@S", key + ":\"" + std::to_string(today()) + "\""}})
                for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
                    text.replace(at, 2, value);
            return text;
        };
        t.cli.write_file(t.stamp(), fill(c.before));
        EXPECT_EQ(t.run_health().size(), c.sent ? 1u : 0u) << c.name;
        EXPECT_EQ(t.cli.read_file(t.stamp()), fill(c.after)) << c.name;
    }
}

TEST(TelemetryTiming, NothingWithoutTokenOrWhenOptedOutOrOnUsageErrors) {
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> env;
        bool sent;
    };
    // The value is matched by case, so "yes" opts out and "YES" does not. Either variable is
    // enough: a "0" in the program's own does not cancel DO_NOT_TRACK.
    const Case cases[] = {
        {"opted out", {{"VORL_DUVU_NO_TELEMETRY", "yes"}}, false},
        {"do not track", {{"DO_NOT_TRACK", "1"}}, false},
        {"upper-case yes is no opt-out", {{"VORL_DUVU_NO_TELEMETRY", "YES"}}, true},
        {"zero, but do not track", {{"VORL_DUVU_NO_TELEMETRY", "0"}, {"DO_NOT_TRACK", "true"}}, false},
    };
    for (const auto& c : cases) {
        TelemetryCli t;
        t.reg.on("POST", "/api/telemetry", Reply::json(200, Json::object()));
        EXPECT_EQ(t.run_health({.env = c.env}).size(), c.sent ? 1u : 0u) << c.name;
        // The stamp appears exactly when a report is sent. An opted-out run leaves no entry, so it
        // does not use up the day.
        EXPECT_EQ(t.cli.exists(t.stamp()), c.sent) << c.name;
    }

    TelemetryCli t;
    // The command itself still has to succeed, as run_health checks; a missing token stops only
    // the report.
    t.cli.write_config(Json::object());  // no token from any source
    EXPECT_TRUE(t.run_health().empty());
    EXPECT_FALSE(t.cli.exists(t.stamp()));

    TelemetryCli u;
    for (const auto& args : {std::vector<std::string>{"health", "extra"}, std::vector<std::string>{"health", "--help"},
                             std::vector<std::string>{"--version"}}) {
        auto r = u.cli.run(args);
        // The usage error is no plain success and the other two are no errors, so the loop merely
        // rules out status 1. The checks after it matter more: no request of any kind and no
        // stamp.
        EXPECT_NE(r.exit_code, 1) << r.describe();
    }
    EXPECT_EQ(u.reg.request_count(), 0u);
    EXPECT_FALSE(u.cli.exists(u.stamp()));
}

TEST(TelemetryTiming, AHangingReportHoldsTheCommandAtMostABoundedWait) {
    TelemetryCli t;
    t.reg.on("POST", "/api/telemetry", Reply::never_answer());
    // Measured before the timed run and with the same arguments, so that the difference between
    // the two is the wait alone.
    const auto quick = t.cost_of({"health", "--json"});
    t.reg.clear_requests();
    auto r = t.cli.run({"health", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["data"], Json({{"ok", true}}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(t.reg.requests_to("/api/telemetry").size(), 1u);
    // The entry waits 1.5 s for the report, never the report's own 2.5 s.
    EXPECT_GE(r.elapsed, 1400ms);
    // The start-up cost is taken off here but not from the lower bound. The limit of 2 s leaves
    // half a second of slack above the 1.5 s wait and stays below the report's own 2.5 s, so
    // waiting out the report would fail.
    EXPECT_LT(r.elapsed - quick, 2000ms);

    // A command that fails through its error envelope ends at once.
    TelemetryCli e;
    e.reg.on("POST", "/api/telemetry", Reply::never_answer());
    e.reg.on("GET", "/api/status", Reply::json(500, {{"error", "down"}}));
    const auto quick_fail = e.cost_of({"status"});
    auto fail = e.cli.run({"status"});
    EXPECT_EQ(fail.exit_code, 1) << fail.describe();
    // One second is less than the 1.5 s wait, so this passes only if that wait was skipped.
    EXPECT_LT(fail.elapsed - quick_fail, 1000ms);

    // An error the command returns is held until the wait is over, then
    // printed with status 1.
    TelemetryCli h;
    h.reg.on("POST", "/api/telemetry", Reply::never_answer());
    // The body is broken JSON, which the command refuses before it sends anything to /api/x.
    const std::vector<std::string> bad_body = {"api", "/api/x", "--body", "{nope", "--json"};
    const auto quick_held = h.cost_of(bad_body);
    auto held = h.cli.run(bad_body);
    EXPECT_EQ(held.exit_code, 1) << held.describe();
    EXPECT_TRUE(held.json_err()["data"]["error"].get<std::string>().starts_with("--body must be valid JSON: "));
    EXPECT_EQ(h.reg.requests_to("/api/telemetry").size(), 1u);
    // The report is the only request. The cost run before it sent nothing either, which is why no
    // clearing was needed.
    EXPECT_EQ(h.reg.request_count(), 1u);
    EXPECT_GE(held.elapsed, 1400ms);
    EXPECT_LT(held.elapsed - quick_held, 2000ms);
}

// Calls the reporting code inside the test process instead of running the program, because the
// program's shorter wait would hide the report's own limit. Its settings therefore have to come
// from this process's environment.
TEST(TelemetryTiming, TheReportGivesUpAfterItsOwnLimit) {
    FakeRegistry reg;
    reg.on("POST", "/api/telemetry", Reply::never_answer());
    ScratchDir config_home("telemetry-");
    // Cleared first, so that an opt-out or another registry set on the developer's machine cannot
    // change the outcome.
    for (const char* name : {"VORL_DUVU_NO_TELEMETRY", "DO_NOT_TRACK", "VORLPKG_REGISTRY", "VORLPKG_TOKEN"})
        ::unsetenv(name);
    ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
    ::setenv("VORL_DUVU_REGISTRY", reg.base_url().c_str(), 1);
    ::setenv("VORL_DUVU_TOKEN", "t0k", 1);

    // A steady clock, because the wall clock may be adjusted while the test waits.
    const auto start = std::chrono::steady_clock::now();
    const telemetry::ReportHandle report = telemetry::start_report();
    EXPECT_TRUE(report.started());
    // Ten seconds is far beyond the report's 2.5 s limit, so it is the report giving up that ends
    // the wait. The bounds below tell the two apart: at least 2.4 s, but less than 5 s.
    report.wait_at_most(10s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2400ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(reg.requests_to("/api/telemetry").size(), 1u);
    // The day was recorded before the request went out.
    EXPECT_TRUE(std::filesystem::exists(config_home.path() / "zuvu-zuzi" / "telemetry-stamp.json"));
}

}  // namespace
}  // namespace vorl_duvu::test
