#pragma once
// System calls made again when a signal interrupts them, a bounded number
// of times.

#include <cerrno>

namespace vorl_duvu::core::fs {

// How many times in a row a call that a signal interrupted (EINTR) is made
// again. Only a signal that ends the process is caught here, so a call
// interrupted over and over is one a file system answers EINTR to every
// time (a user-space one whose server does): that ends as the failure it
// is, never as a loop that waits for ever.
inline constexpr int kInterruptedTries = 100;

// `call()`, made again while it fails with EINTR, at most
// `kInterruptedTries` times in all: its result, or -1 with errno EINTR once
// the bound is reached. A loop that makes progress between calls (a read,
// a write) bounds each call on its own. Async-signal-safe when `call` is.
template <class Call>
auto retry_interrupted(Call call) noexcept(noexcept(call())) -> decltype(call()) {
    for (int tries = 1;; ++tries) {
        const auto result = call();
        if (result >= 0 || errno != EINTR || tries >= kInterruptedTries) return result;
    }
}

}  // namespace vorl_duvu::core::fs
