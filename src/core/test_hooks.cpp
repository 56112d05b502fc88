#include "core/test_hooks.hpp"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace vorl_duvu::core {

void crash_point(std::string_view step) {
    // Read once: the download step is checked for every piece received.
    static const char* const at = std::getenv("ZUVU_TEST_CRASH_AT");
    if (at && step == at) ::raise(SIGKILL);
}

void signal_point(std::string_view point) noexcept {
    const char* const at = std::getenv("ZUVU_TEST_SIGNAL_AT");
    if (!at) return;
    const std::string_view spec = at;
    const auto colon = spec.find(':');
    if (colon == std::string_view::npos || spec.substr(colon + 1) != point) return;
    const auto name = spec.substr(0, colon);
    const int sig = name == "INT" ? SIGINT : name == "KILL" ? SIGKILL : SIGTERM;
    // Sent to the process, as a signal from outside is: any thread that
    // does not hold it back may take it, and this one waits a moment, as a
    // slower step here would, while that thread's handler runs.
    ::kill(::getpid(), sig);
    struct timespec moment {
        0, 50'000'000
    };
    ::nanosleep(&moment, nullptr);
}

bool test_switch(std::string_view name) noexcept {
    // Read each time, as `signal_point` is: a test may set it in its own
    // process between two steps.
    const char* const on = std::getenv("ZUVU_TEST_SWITCH");
    return on && std::string_view(on) == name;
}

}  // namespace vorl_duvu::core
