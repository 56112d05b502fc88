#pragma once
// The text of the Error a piece of code throws, for tests of refusals.
//
//   EXPECT_EQ(error_of([&] { read_plan(plan); }), "build plan is missing vouch_url");

#include <functional>
#include <string>

#include "core/error.hpp"

namespace vorl_duvu::test {

// `what()` of the Error `fn` throws, or "(no error)" when it returns.
inline std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace vorl_duvu::test
