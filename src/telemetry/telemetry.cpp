#include "telemetry/telemetry.hpp"

namespace vorl_duvu::telemetry {

struct ReportHandle::State {};

// The report itself is not sent yet: the handle is finished from the start.
void ReportHandle::wait_at_most(std::chrono::nanoseconds) const {}

ReportHandle start_report() { return ReportHandle(); }

}  // namespace vorl_duvu::telemetry
