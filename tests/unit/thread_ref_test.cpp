// The shared pieces of issue and pull-request addresses.

#include <gtest/gtest.h>

#include "commands/thread_ref.hpp"

namespace vorl_duvu::commands::thread_ref {
namespace {

using Segments = std::optional<std::vector<std::string>>;

TEST(ThreadRefPathSegments, SplitsTheWebAddressPathAndRefusesOtherText) {
    const std::vector<std::pair<std::string, Segments>> cases = {
        {"https://h/owner/page/issues/7/", std::vector<std::string>{"owner", "page", "issues", "7"}},
        {"http://h/a//b?x=1#f", std::vector<std::string>{"a", "", "b?x=1#f"}},
        {"https://h/", std::vector<std::string>{""}},
        {"https://host-only", std::nullopt},
        // No web address: nothing to skip, so nothing is cut out of it
        // (short text once threw, longer text was cut at a guessed place).
        {"", std::nullopt},
        {"a", std::nullopt},
        {"owner/page/issues/7", std::nullopt},
        {"ftp://h/a/b", std::nullopt},
        {"HTTPS://h/a/b", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(path_segments(text), want) << "[" << text << "]";
}

}  // namespace
}  // namespace vorl_duvu::commands::thread_ref
