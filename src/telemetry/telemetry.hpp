#pragma once
// The daily usage report, sent on a background thread so it never holds up a
// command for long.
//
// At most one report per registry and UTC day, only for users with a token,
// never when the user opted out. A stamp beside the configuration file
// records, per registry base URL, the last day reported; it is written before
// the request goes out, so a failed report still counts for the day.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorl_duvu::telemetry {

// The file name of the stamp, in the configuration file's folder.
inline constexpr std::string_view kStampFileName = "telemetry-stamp.json";
// The report's own limit, from the start of the request to its answer read.
inline constexpr std::chrono::milliseconds kRequestLimit{2500};

// The running report. Waiting is bounded; a report still in flight when the
// process ends is abandoned with it.
class ReportHandle {
public:
    struct State;
    ReportHandle() = default;
    explicit ReportHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Waits until the report has finished or `limit` has passed; never throws.
    void wait_at_most(std::chrono::nanoseconds limit) const;
    // Whether a report thread was started at all.
    bool started() const { return state_ != nullptr; }

private:
    std::shared_ptr<State> state_;
};

// Starts the report (it reads its own configuration) unless the user opted
// out, in which case no thread is started. Never throws.
ReportHandle start_report();

// The report itself, run to its end on the calling thread. Every failure
// ends it quietly; never throws.
void report_invoke();

// VORL_DUVU_NO_TELEMETRY, then DO_NOT_TRACK, set to exactly "1", "yes" or "true".
bool opted_out();

// True when the stamp already holds `day` for `base_url`; otherwise records
// the day in the stamp file (failures ignored) and returns false.
bool already_reported_today(std::string_view base_url, std::uint64_t day);

// The stamp rule on the file's text (absent: no readable file): none when
// `day` is already recorded for `base_url`, else the new file text (compact
// JSON) with that entry added or replaced in place.
std::optional<std::string> updated_stamp(std::optional<std::string_view> text, std::string_view base_url,
                                         std::uint64_t day);

}  // namespace vorl_duvu::telemetry
