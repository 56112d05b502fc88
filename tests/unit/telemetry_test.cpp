#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "telemetry/telemetry.hpp"

using namespace vorl_duvu;

TEST(TelemetryStamp, RecordsTheDayPerRegistryKeepingOtherEntries) {
    const std::string u = "https://r.example";
    struct Case {
        std::optional<std::string> before;
        std::optional<std::string> after;  // none: already reported today
    };
    const Case cases[] = {
        {std::nullopt, R"({"https://r.example":20000})"},
        {R"({"https://r.example":20000})", std::nullopt},
        {R"({"https://r.example":20000,"b":1})", std::nullopt},
        // Yesterday and a later day are both replaced in place.
        {R"({"a":1,"https://r.example":19999,"b":2})", R"({"a":1,"https://r.example":20000,"b":2})"},
        {R"({"https://r.example":20001})", R"({"https://r.example":20000})"},
        // Another registry's entry stays; ours is added at the end.
        {R"({"https://other":20000})", R"({"https://other":20000,"https://r.example":20000})"},
        // Texts, fractions and negative numbers never count as the day.
        {R"({"https://r.example":"20000"})", R"({"https://r.example":20000})"},
        {R"({"https://r.example":20000.0})", R"({"https://r.example":20000})"},
        {R"({"https://r.example":20000.5})", R"({"https://r.example":20000})"},
        {R"({"https://r.example":-20000})", R"({"https://r.example":20000})"},
        // Whatever is not an object starts over.
        {"not json", R"({"https://r.example":20000})"},
        {"null", R"({"https://r.example":20000})"},
        {"[20000]", R"({"https://r.example":20000})"},
        {"20000", R"({"https://r.example":20000})"},
        {"", R"({"https://r.example":20000})"},
        {"{\"a\":\"\xff\"}", R"({"https://r.example":20000})"},
    };
    for (const auto& c : cases) {
        auto got = telemetry::updated_stamp(c.before ? std::optional<std::string_view>(*c.before) : std::nullopt, u,
                                            20000);
        EXPECT_EQ(got, c.after) << c.before.value_or("(no file)");
    }
}

TEST(TelemetryOptOut, ExactValuesOfEitherVariable) {
    struct Case {
        const char* no_telemetry;
        const char* do_not_track;
        bool out;
    };
    const Case cases[] = {
        {"1", nullptr, true},     {"yes", nullptr, true},   {"true", nullptr, true},
        {"YES", nullptr, false},  {"0", nullptr, false},    {"", nullptr, false},
        {" 1", nullptr, false},   {"TRUE", "true", true},   {nullptr, "1", true},
        {"0", "yes", true},       {nullptr, "no", false},   {nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        if (c.no_telemetry) setenv("VORL_DUVU_NO_TELEMETRY", c.no_telemetry, 1);
        else unsetenv("VORL_DUVU_NO_TELEMETRY");
        if (c.do_not_track) setenv("DO_NOT_TRACK", c.do_not_track, 1);
        else unsetenv("DO_NOT_TRACK");
        EXPECT_EQ(telemetry::opted_out(), c.out)
            << (c.no_telemetry ? c.no_telemetry : "(unset)") << " / " << (c.do_not_track ? c.do_not_track : "(unset)");
    }
    unsetenv("VORL_DUVU_NO_TELEMETRY");
    unsetenv("DO_NOT_TRACK");
}

TEST(TelemetryHandle, EmptyHandleDoesNotWait) {
    telemetry::ReportHandle none;
    const auto start = std::chrono::steady_clock::now();
    none.wait_at_most(std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(TelemetryHandle, AnOptedOutUserGetsNoThreadToWaitFor) {
    const std::pair<const char*, const char*> cases[] = {
        {"VORL_DUVU_NO_TELEMETRY", "1"}, {"VORL_DUVU_NO_TELEMETRY", "yes"}, {"DO_NOT_TRACK", "true"}};
    for (const auto& [name, value] : cases) {
        unsetenv("VORL_DUVU_NO_TELEMETRY");
        unsetenv("DO_NOT_TRACK");
        setenv(name, value, 1);
        const telemetry::ReportHandle report = telemetry::start_report();
        EXPECT_FALSE(report.started()) << name << "=" << value;
    }
    unsetenv("VORL_DUVU_NO_TELEMETRY");
    unsetenv("DO_NOT_TRACK");
}
