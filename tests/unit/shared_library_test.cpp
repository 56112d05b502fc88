// The libraries opened on first use instead of at start-up: a missing one,
// or one without the functions we call, is refused naming it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto_api.hpp"
#include "core/error.hpp"
#include "core/icu_api.hpp"
#include "core/shared_library.hpp"

namespace vorl_duvu::core {
namespace {

std::string failure_of(const std::function<void()>& open) {
    try {
        open();
    } catch (const Error& e) {
        return e.message();
    }
    return "(opened)";
}

TEST(SharedLibrary, AMissingOrForeignLibraryIsRefusedByName) {
    struct Case {
        std::string what;
        std::function<void(const std::string&)> open;
        std::string library;
        std::string first_function;
    };
    const Case cases[] = {
        {"Unicode library", [](const std::string& n) { (void)detail::open_icu(n); }, detail::icu_library(),
         "u_strFromUTF8WithSub_"},
        {"crypto library", [](const std::string& n) { (void)detail::open_crypto(n); }, detail::crypto_library(),
         "EVP_MD_CTX_new"},
    };
    for (const auto& c : cases) {
        const std::string missing = failure_of([&] { c.open("libzuvu-missing.so.1"); });
        EXPECT_TRUE(missing.starts_with("cannot load the " + c.what + " libzuvu-missing.so.1: ")) << missing;
        EXPECT_NE(missing.find("; install "), std::string::npos) << missing;
        const std::string foreign = failure_of([&] { c.open("libc.so.6"); });
        EXPECT_TRUE(foreign.starts_with("libc.so.6 has no " + c.first_function)) << foreign;
        EXPECT_EQ(failure_of([&] { c.open(c.library); }), "(opened)") << c.library;
    }
}

struct Table {
    int value = 0;
};
int opens = 0;
Table failing_open() {
    ++opens;
    throw Error("cannot load the test library libzuvu-test.so: gone");
}

TEST(SharedLibrary, TheFirstFailureIsKeptAndNeverRetried) {
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(failure_of([] { (void)open_once<Table>(failing_open); }),
                  "cannot load the test library libzuvu-test.so: gone");
    EXPECT_EQ(opens, 1);
}

// Telemetry and the task runner's workers may hash or change case at the same
// moment: the first uses race, and exactly one of them opens the library
// while the others wait for its table.
struct SlowTable {
    int value = 0;
};
std::atomic<int> slow_opens = 0;
SlowTable slow_open() {
    ++slow_opens;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return SlowTable{42};
}

TEST(SharedLibrary, RacingFirstUsesOpenOnceAndShareOneTable) {
    constexpr int kThreads = 8;
    std::vector<const SlowTable*> seen(kThreads, nullptr);
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[static_cast<std::size_t>(i)] = &open_once<SlowTable>(slow_open);
        });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(slow_opens, 1);
    for (const SlowTable* table : seen) {
        ASSERT_EQ(table, seen.front());
        EXPECT_EQ(table->value, 42);
    }
}

}  // namespace
}  // namespace vorl_duvu::core
