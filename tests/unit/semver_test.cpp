/*
 * Runs tables of texts through the semver functions, one row per rule or edge case. Failure is
 * told differently by each: parse and range_includes return nullopt, bump throws an Error, and cmp
 * gives an order even to texts that are not versions. The rows on 64-bit limits belong together,
 * since parsing, ordering, range bounds and bumping must agree on where a number stops being
 * usable.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/semver.hpp"

namespace semver = vorl_duvu::core::semver;
using semver::Version;

namespace {

struct ParseRow {
    const char* text;
    // nullopt means the text must be refused.
    std::optional<Version> want;
};

// White space around the version is dropped, U+3000 included, and so is build metadata, though an
// empty one is refused. The first hyphen starts the pre-release and the plus ends it:
// "1.2.3-a-b..c+x-y" keeps "a-b..c", with its inner hyphen and empty identifier. Numbers may have
// leading zeros but must fit in 64 bits.
TEST(Semver, Parse) {
    const ParseRow rows[] = {
        {"1.2.3", Version{1, 2, 3, std::nullopt}},
        {" \t1.2.3\u3000 ", Version{1, 2, 3, std::nullopt}},
        {"1.2.3+build.5", Version{1, 2, 3, std::nullopt}},
        {"01.002.3", Version{1, 2, 3, std::nullopt}},
        {"1.2.3-alpha.1", Version{1, 2, 3, "alpha.1"}},
        {"1.2.3-a-b..c+x-y", Version{1, 2, 3, "a-b..c"}},
        {"18446744073709551615.0.0", Version{18446744073709551615ull, 0, 0, std::nullopt}},
        {"18446744073709551616.0.0", std::nullopt},
        {"1.2", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"1.2.3-", std::nullopt},
        {"1.2.3+", std::nullopt},
        {"1.2.3-+x", std::nullopt},
        {"1.2.3-a_b", std::nullopt},
        {"1.2.3 x", std::nullopt},
        {"1..3", std::nullopt},
        {"", std::nullopt},
        {"\u0661.2.3", std::nullopt},  // Arabic-Indic digit one
    };
    for (const auto& r : rows) EXPECT_EQ(semver::parse(r.text), r.want) << r.text;
}

// A pre-release orders below its release, and its identifiers compare one by one: numbers by value
// (2 before 10), a number before text, and the shorter list first when the rest is equal. An empty
// identifier counts as 0, so "a..1" equals "a.0.1". Text compares by byte, which puts "B" before
// "a".
TEST(Semver, Cmp) {
    struct Row {
        const char* a;
        const char* b;
        std::strong_ordering want;
    };
    const auto lt = std::strong_ordering::less, eq = std::strong_ordering::equal,
               gt = std::strong_ordering::greater;
    const Row rows[] = {
        {"1.2.3-alpha.1", "1.2.3", lt},
        {"1.2.3-alpha.1", "1.2.3-alpha.beta", lt},
        {"1.0.0-alpha", "1.0.0-alpha.1", lt},
        {"1.0.0-2", "1.0.0-10", lt},
        {"1.0.0-rc.2", "1.0.0-rc.10", lt},
        {"1.0.0-01", "1.0.0-1", eq},
        {"1.2.3+a", "1.2.3+b", eq},
        {"1.0.0-a..1", "1.0.0-a.0.1", eq},
        {"abc", "1.0.0", gt},
        {"1.0.0", "abc", lt},
        {"1.10.0", "1.9.0", gt},
        {"2.0.0", "10.0.0", lt},
        {" 1.2.3", "1.2.3", eq},
        {"1.0.0-99999999999999999999", "1.0.0-0", eq},  // too large: counts as 0
        {"1.0.0-B", "1.0.0-a", lt},
        {"x", "xy", lt},
        {"\xff", "a", gt},  // bytes compare unsigned
    };
    for (const auto& r : rows) EXPECT_EQ(semver::cmp(r.a, r.b), r.want) << r.a << " vs " << r.b;
}

// A caret range ends before the next change of the leftmost non-zero number: ^0.2.3 stops before
// 0.3.0 and ^0.0.3 before 0.0.4. A tilde range stops before the next minor. 2.0.0-beta.1 orders
// below 2.0.0, yet ^1.2.3 must leave it out.
TEST(Semver, RangeIncludes) {
    struct Row {
        const char* range;
        const char* version;
        // nullopt means no answer: the range form is not supported or the version does not parse.
        // "latest", "*" and the empty range accept without needing a valid version.
        std::optional<bool> want;
    };
    const Row rows[] = {
        {"^0.2.3", "0.2.9", true},
        {"^0.2.3", "0.3.0", false},
        {"^0.0.3", "0.0.3", true},
        {"^0.0.3", "0.0.4", false},
        {"^1.2.3", "1.9.0", true},
        {"^1.2.3", "2.0.0-beta.1", false},
        {"^1.2.3", "1.2.3-beta", false},
        {"^1.2.3", "1.2.2", false},
        {"~1.2.3", "1.2.9", true},
        {"~1.2.3", "1.3.0", false},
        {"~1.2.3", "1.2.2", false},
        {"^ 1.2.3", "1.2.4", true},
        {" ^1.2.3 ", "1.2.4", true},
        {"1.2.3", "1.2.3+meta", true},
        {"1.2.3", "1.2.4", false},
        {">=1.0.0", "1.2.3", std::nullopt},
        {"1.x", "1.2.3", std::nullopt},
        {"^1.2", "1.2.3", std::nullopt},
        {"^1.0.0 || ^2.0.0", "1.2.3", std::nullopt},
        {"latest", "not a version", true},
        {"", "whatever", true},
        {"*", "1.0.0", true},
        {"^1.0.0", "not a version", std::nullopt},
        // The upper bound of the largest major does not wrap to 0.0.0.
        {"^18446744073709551615.0.0", "18446744073709551615.7.1", true},
        {"^0.18446744073709551615.0", "0.18446744073709551615.3", true},
        {"^0.0.18446744073709551615", "0.0.18446744073709551615", true},
        {"^0.0.18446744073709551615", "0.1.0", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(semver::range_includes(r.range, r.version), r.want)
            << "'" << r.range << "' / '" << r.version << "'";
}

// On a release, "prerelease" raises the patch and starts at beta.0; on a pre-release it raises a
// trailing number or appends ".0" when there is none, so "rc" becomes "rc.0". Other kinds drop the
// pre-release before counting up: 1.2.3-beta.1 with "patch" gives 1.2.4. An explicit version is
// returned as written, even when lower than the current one.
TEST(Semver, Bump) {
    struct Row {
        const char* current;
        const char* kind;
        const char* want;
    };
    const Row rows[] = {
        {"1.2.3", "patch", "1.2.4"},
        {"1.2.3", "minor", "1.3.0"},
        {"1.2.3", "major", "2.0.0"},
        {"1.2.3", "premajor", "2.0.0-beta.0"},
        {"1.2.3", "preminor", "1.3.0-beta.0"},
        {"1.2.3", "prepatch", "1.2.4-beta.0"},
        {"1.2.3", "prerelease", "1.2.4-beta.0"},
        {"1.2.4-beta.0", "prerelease", "1.2.4-beta.1"},
        {"1.2.4-rc", "prerelease", "1.2.4-rc.0"},
        {"1.2.4-rc.", "prerelease", "1.2.4-rc..0"},
        {"1.2.4-9", "prerelease", "1.2.4-10"},
        {"1.2.3-beta.1+b7", "minor", "1.3.0"},
        {"1.2.3-beta.1", "patch", "1.2.4"},
        {"1.2.3", "0.9.0", "0.9.0"},
        {"1.2.3", "3.0.0+x", "3.0.0+x"},
        {" 1.2.3 ", "patch", "1.2.4"},
        // A number too large for 64 bits already orders as 0, so 1 is the next one up.
        {"1.0.0-rc.99999999999999999999", "prerelease", "1.0.0-rc.1"},
    };
    for (const auto& r : rows) EXPECT_EQ(semver::bump(r.current, r.kind), r.want) << r.current << " " << r.kind;
}

// The pre-release limit is the signed 64-bit maximum, half the range of the main numbers. So
// rc.18446744073709551615 is refused although it fits in 64 unsigned bits, while a number too
// large even for those counts as 0 and can still be bumped.
TEST(Semver, BumpErrors) {
    struct Row {
        const char* current;
        const char* kind;
        const char* message;
    };
    const Row rows[] = {
        {"1.2.3", "Patch",
         "unknown version bump kind: 'Patch'. Use patch/minor/major/premajor/preminor/prepatch/"
         "prerelease or an explicit semver like 1.2.3."},
        {"next", "patch", "current version 'next' is not valid semver"},
        {" x ", "patch", "current version ' x ' is not valid semver"},
        // Overflow is refused instead of wrapping to 0.
        {"1.2.18446744073709551615", "patch",
         "cannot bump '1.2.18446744073709551615': a version number would exceed 18446744073709551615"},
        {"1.18446744073709551615.0", "preminor",
         "cannot bump '1.18446744073709551615.0': a version number would exceed 18446744073709551615"},
        {"18446744073709551615.0.0", "major",
         "cannot bump '18446744073709551615.0.0': a version number would exceed 18446744073709551615"},
        {"1.0.0-rc.9223372036854775807", "prerelease",
         "cannot bump '1.0.0-rc.9223372036854775807': the pre-release number would exceed "
         "9223372036854775807"},
        {"1.0.0-rc.18446744073709551615", "prerelease",
         "cannot bump '1.0.0-rc.18446744073709551615': the pre-release number would exceed "
         "9223372036854775807"},
    };
    for (const auto& r : rows) {
        try {
            semver::bump(r.current, r.kind);
            // Without this line a bump that returns normally would pass its row. It does not end
            // the test, so the later rows still run.
            ADD_FAILURE() << "no error for " << r.current << " " << r.kind;
        } catch (const vorl_duvu::Error& e) {
            // The std::string makes this compare the characters; two plain C strings would be
            // compared by address.
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }
    // The largest pre-release number that still orders correctly is reachable.
    EXPECT_EQ(semver::bump("1.0.0-9223372036854775806", "prerelease"), "1.0.0-9223372036854775807");
}

}  // namespace
