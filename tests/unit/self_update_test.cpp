// Choosing the newest release, checking the digest and naming the staging
// file of self-update.

#include "commands/self_update.hpp"

#include <gtest/gtest.h>

#include "core/integrity.hpp"

namespace vorl_duvu::commands::self_update {
namespace {

// Wraps a list as the body newest_version reads: an object whose "releases" key holds the entries.
Json listing(Json releases) { return Json{{"releases", std::move(releases)}}; }

TEST(SelfUpdateNewest, VersionOrderNotTextOrder) {
    // Json braces pick the type by shape: a list of pairs led by a text key becomes an object. So
    // {{"version", "1.0.0"}} under "releases" is one object, not an array holding a release, and
    // gives no version.
    const struct {
        const char* name;
        Json body;
        std::optional<std::string> newest;
    } cases[] = {
        {"numeric order", listing({{{"version", "1.7.36"}}, {{"version", "1.10.0"}}, {{"version", "1.9.9"}}}),
         "1.10.0"},
        {"pre-release below release", listing({{{"version", "2.0.0"}}, {{"version", "2.0.0-rc.1"}}}), "2.0.0"},
        {"non-text versions ignored",
         listing({{{"version", 9}}, {{"name", "x"}}, "1.0.0", {{"version", "0.1.0"}}, {{"version", nullptr}}}),
         "0.1.0"},
        {"nothing usable", listing({{{"version", 3}}, {{"tag", "v1"}}}), std::nullopt},
        {"empty list", listing(Json::array()), std::nullopt},
        {"releases not an array", Json{{"releases", {{"version", "1.0.0"}}}}, std::nullopt},
        {"no releases key", Json::object(), std::nullopt},
        {"body not an object", Json::array(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(newest_version(c.body), c.newest) << c.name;
}

TEST(SelfUpdateNewest, LaterOfEqualVersionsWins) {
    // Build metadata does not order, so these compare equal; the later one is kept.
    EXPECT_EQ(newest_version(listing({{{"version", "1.8.0+a"}}, {{"version", "1.8.0+b"}}, {{"version", "1.0.0"}}})),
              "1.8.0+b");
}

// The expected digest may come with or without its "sha256-" prefix, but its hex digits must match
// in full and in lower case. An empty text or a bare prefix must not pass as a match.
TEST(SelfUpdateDigest, PrefixOptionalCaseSensitive) {
    const std::string computed = core::integrity::sha256_bytes("binary");
    // Drops the seven characters of "sha256-", leaving the bare hex digits.
    const std::string hex = computed.substr(7);
    EXPECT_TRUE(digest_matches(computed, computed));
    EXPECT_TRUE(digest_matches(hex, computed));
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(digest_matches(upper, computed));
    EXPECT_FALSE(digest_matches("", computed));
    EXPECT_FALSE(digest_matches("sha256-", computed));
    EXPECT_FALSE(digest_matches(hex.substr(1), computed));
}

// The last extension is replaced, not added to: "zuvu-zuzi.bin" gives "zuvu-zuzi.new", the same
// path as plain "zuvu-zuzi".
TEST(SelfUpdateStaging, ExtensionSetToNew) {
    EXPECT_EQ(staging_path("/opt/bin/zuvu-zuzi"), "/opt/bin/zuvu-zuzi.new");
    EXPECT_EQ(staging_path("/opt/bin/zuvu-zuzi.bin"), "/opt/bin/zuvu-zuzi.new");
}

// A number is not turned into text, and a bare string is not taken for a release: both give
// nullopt.
TEST(SelfUpdateRelease, VersionOnlyWhenText) {
    EXPECT_EQ(release_version(Json{{"version", "1.2.3"}}), "1.2.3");
    EXPECT_EQ(release_version(Json{{"version", 1}}), std::nullopt);
    EXPECT_EQ(release_version(Json("1.2.3")), std::nullopt);
}

}  // namespace
}  // namespace vorl_duvu::commands::self_update
