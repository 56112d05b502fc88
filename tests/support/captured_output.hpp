#pragma once
// Runs code that prints through the output layer with both streams captured;
// an ExitRequest (the failure paths end the process that way) is recorded,
// not lost.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/error.hpp"
#include "output/output.hpp"

namespace vorl_duvu::test {

struct Captured {
    std::string out, err;
    int exit_code = -1;  // -1: `fn` returned
};

// `json_mode` is set for the call and reset to human mode afterwards.
template <class Fn>
Captured capture_output(bool json_mode, Fn&& fn) {
    output::JSON_MODE = json_mode;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Captured c;
    try {
        std::forward<Fn>(fn)();
    } catch (const ExitRequest& e) {
        c.exit_code = e.code;
    }
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    output::JSON_MODE = false;
    return c;
}

}  // namespace vorl_duvu::test
