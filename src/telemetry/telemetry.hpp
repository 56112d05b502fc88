#pragma once
// The daily usage report, sent on a background thread so it never holds up a
// command for long.

#include <chrono>
#include <memory>

namespace vorl_duvu::telemetry {

// The running report. Waiting is bounded; a report still in flight when the
// process ends is abandoned with it.
class ReportHandle {
public:
    struct State;
    ReportHandle() = default;
    explicit ReportHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Waits until the report has finished or `limit` has passed; never throws.
    void wait_at_most(std::chrono::nanoseconds limit) const;

private:
    std::shared_ptr<State> state_;
};

// Starts the report (it reads its own configuration). Never throws.
ReportHandle start_report();

// VORL_DUVU_NO_TELEMETRY, then DO_NOT_TRACK, set to exactly "1", "yes" or "true".
bool opted_out();

}  // namespace vorl_duvu::telemetry
