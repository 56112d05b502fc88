#include "telemetry/telemetry.hpp"

#include <cstdlib>
#include <string_view>

namespace vorl_duvu::telemetry {

struct ReportHandle::State {};

// The report itself is not sent yet: the handle is finished from the start.
void ReportHandle::wait_at_most(std::chrono::nanoseconds) const {}

ReportHandle start_report() { return ReportHandle(); }

namespace {
bool opts_out(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return false;
    const std::string_view v(value);
    return v == "1" || v == "yes" || v == "true";
}
}  // namespace

bool opted_out() { return opts_out("VORL_DUVU_NO_TELEMETRY") || opts_out("DO_NOT_TRACK"); }

}  // namespace vorl_duvu::telemetry
