#include "commands/auth/auth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/fake_programs.hpp"

namespace vorl_duvu::commands::auth {
namespace {

TEST(AuthNormalizeNext, MakesASameOriginPath) {
    // Scheme and host are cut off, then the leading slashes shrink to one, so a remainder of
    // "//a/b" becomes "/a/b". Order matters here: a browser would read a result starting with two
    // slashes as a host name. An empty remainder gives "/", and escapes, query and fragment pass
    // through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://vorl.dev/vorl/my-page?tab=files#top", "/vorl/my-page?tab=files#top"},
        {"vorl/my-page", "/vorl/my-page"},
        {"/vorl/my-page", "/vorl/my-page"},
        {"///vorl", "/vorl"},
        {"https://vorl.dev", "/"},
        {"https://vorl.dev/", "/"},
        {"", "/"},
        {"http://evil.example//a/b", "/a/b"},
        // Only the first "://" counts; what follows the host stays as it is.
        {"x://h/a://b", "/a://b"},
        {"/a%2Fb?q=1 2", "/a%2Fb?q=1 2"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalize_next(in), want) << in;
}

TEST(AuthMask, HidesTheMiddleOfEveryToken) {
    // Up to eight characters are starred out completely, since showing four at each end would
    // reveal them all. From nine on, the first and last four stay around a single ellipsis, so the
    // 19-character token shrinks to 9 characters and its length no longer shows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a", "*"},
        {"abcdefgh", "********"},
        {"abcdefghi", "abcd\u2026fghi"},
        {"vd_0123456789abcdef", "vd_0\u2026cdef"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(mask(in), want) << in;
}

// The ends are counted in characters but the stars in bytes: four two-byte letters plus "x" are 5
// characters, hence masked whole, and give 4 * 2 + 1 = 9 stars.
TEST(AuthMask, NeverCutsInsideAMultiByteCharacter) {
    // 10 characters, the 4th and the 4th-last two bytes wide.
    EXPECT_EQ(mask("abc\u00e9defgh\u00fcij"), "abc\u00e9\u2026h\u00fcij");
    // 9 bytes but only 5 characters: 4 + 4 characters would show it whole.
    EXPECT_EQ(mask("\u00e9\u00e9\u00e9\u00e9x"), "*********");
    // Emoji (4 bytes each): cut at characters, valid UTF-8 either side.
    EXPECT_EQ(mask("\U0001F600\U0001F601\U0001F602\U0001F603MIDDLE\U0001F604\U0001F605\U0001F606\U0001F607"),
              "\U0001F600\U0001F601\U0001F602\U0001F603\u2026\U0001F604\U0001F605\U0001F606\U0001F607");
}

// ---- open_in_webview against a fake vorl-cli on PATH ------------------------

// Puts the fakes first on PATH for one test and restores it afterwards.
class Webview : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("PATH");
        // The value is copied because the setenv call that follows may invalidate the pointer from
        // getenv. An unset PATH is kept apart from an empty one so that TearDown can unset it
        // again.
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("PATH", (fakes_.dir().string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            ::setenv("PATH", saved_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    // vorl-cli answering `tabs_json` to the tab listing, `rc` to the other runs
    // (set-proxy gets `proxy_rc`).
    void tool(const std::string& tabs_json, int rc = 0, int proxy_rc = 0) {
        // The third argument selects the branch: "tabs", "set-proxy", or anything else such as
        // "navigate". The JSON sits inside single quotes in the script, so it must not contain one
        // itself. The last branch writes to stderr even when rc is 0, so output there alone must
        // not count as failure.
        fakes_.add("vorl-cli", {.shell = "case \"$3\" in\n"
                                         "  tabs) printf '%s' '" + tabs_json + "' ;;\n"
                                         "  set-proxy) exit " + std::to_string(proxy_rc) + " ;;\n"
                                         "  *) echo ' nope ' >&2; exit " + std::to_string(rc) + " ;;\n"
                                         "esac"});
    }
    std::vector<std::vector<std::string>> calls() const { return fakes_.calls("vorl-cli"); }

    test::FakePrograms fakes_;
    std::optional<std::string> saved_;
};

using Argv = std::vector<std::vector<std::string>>;
const Argv kListOnly = {{"pellmar", "workspace", "tabs"}};

TEST_F(Webview, ReusesATabOfTheSameNameWhateverItsPane) {
    // The matching tab has no panelId, which shows that reuse needs the name only.
    tool(R"({"tabs":[{"name":"Visual Studio Code","panelId":"p0"},{"name":"Duvu"}]})");
    EXPECT_EQ(open_in_webview("https://x/l?t=1", "Duvu"), "reused");
    EXPECT_EQ(calls(), (Argv{{"pellmar", "workspace", "tabs"},
                              {"pellmar", "webview", "navigate", "--name", "Duvu", "https://x/l?t=1"}}));
}

TEST_F(Webview, CreatesATabInThePaneOfTheFirstNonEditorTab) {
    // Names are compared with case, so "duvu" is no match for "Duvu" but still serves as the first
    // non-editor tab and supplies pane p2, ahead of p3.
    tool(R"({"tabs":[{"name":"Visual Studio Code","panelId":"p0"},{"name":"duvu","panelId":"p2"},{"panelId":"p3"}]})");
    EXPECT_EQ(open_in_webview("u", "Duvu"), "created");
    EXPECT_EQ(calls(), (Argv{{"pellmar", "workspace", "tabs"},
                              {"pellmar", "webview", "open-or-refresh", "--name", "Duvu", "--url", "u", "--panel-id",
                               "p2"},
                              {"pellmar", "webview", "set-proxy", "false", "--name", "Duvu"}}));
}

TEST_F(Webview, AFailingProxySwitchIsIgnored) {
    tool(R"({"tabs":[{"name":"Other","panelId":"p1"}]})", 0, 7);
    EXPECT_EQ(open_in_webview("u", "T"), "created");
    // Three calls prove that the proxy switch did run and exit with 7, yet the tab still counts as
    // created.
    EXPECT_EQ(calls().size(), 3u);
}

TEST_F(Webview, NoUsablePaneStopsAfterTheListing) {
    // Valid JSON of the wrong shape ends like an empty list, not as a parse error. The search also
    // stops at the first non-editor tab: when "Other" has no usable pane, p9 of the next tab is
    // not tried.
    const std::vector<std::string> lists = {
        R"({"tabs":[{"name":"Visual Studio Code","panelId":"p0"}]})",  // editor only
        R"({"tabs":[]})",
        R"({"other":1})",                                              // no "tabs"
        R"({"tabs":{"name":"x","panelId":"p"}})",                      // "tabs" not an array
        R"([1,2])",                                                    // not an object
        R"({"tabs":[{"name":"Other"},{"name":"Next","panelId":"p9"}]})",  // first candidate lacks a pane
        R"({"tabs":[{"name":"Other","panelId":5}]})",
    };
    for (const auto& list : lists) {
        tool(list);
        const auto r = open_in_webview("u", "Duvu");
        ASSERT_FALSE(r) << list;
        EXPECT_EQ(r.error(), "no webview pane found to open the tab in") << list;
        EXPECT_EQ(calls(), kListOnly) << list;
    }
}

TEST_F(Webview, TabListMustBeJsonButMayEndInWhiteSpace) {
    tool("{\"tabs\":[{\"name\":\"Duvu\"}]}\n  ");
    EXPECT_EQ(open_in_webview("u", "Duvu"), "reused");

    // Text after a complete document is rejected, and so is empty output, which does not pass for
    // an empty list.
    for (const std::string bad : {"{\"tabs\":[]} trailing", "not json", ""}) {
        tool(bad);
        const auto r = open_in_webview("u", "Duvu");
        ASSERT_FALSE(r) << bad;
        // Only the prefix is compared, because the rest varies with the input.
        EXPECT_TRUE(r.error().starts_with("tabs list unparseable: ")) << r.error();
        EXPECT_EQ(calls(), kListOnly);
    }
}

TEST_F(Webview, FailedRunsNameTheirArgumentsAndTrimmedStderr) {
    fakes_.add("vorl-cli", {.err = "\n  workspace app is not running \n", .exit_code = 3});
    auto r = open_in_webview("u", "Duvu");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "vorl-cli pellmar workspace tabs failed: workspace app is not running");

    // The listing still succeeds, as rc applies only to the later runs, so the failure comes from
    // navigate. Arguments are joined with plain spaces, which is why "My Tab" appears unquoted in
    // the message.
    tool(R"({"tabs":[{"name":"My Tab"}]})", 4);
    r = open_in_webview("https://x/y", "My Tab");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "vorl-cli pellmar webview navigate --name My Tab https://x/y failed: nope");

    tool(R"({"tabs":[{"name":"Other","panelId":"p1"}]})", 4);
    r = open_in_webview("u", "Duvu");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "vorl-cli pellmar webview open-or-refresh --name Duvu --url u --panel-id p1 failed: nope");
    EXPECT_EQ(calls().size(), 2u);  // no proxy switch after a failed open
}

TEST_F(Webview, AMissingToolIsNotRunnable) {
    ::setenv("PATH", (fakes_.dir().string() + "/nowhere").c_str(), 1);
    const auto r = open_in_webview("u", "Duvu");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "vorl-cli not runnable: No such file or directory");
}

TEST_F(Webview, TheToolDoesNotSeeOurToken) {
    ::setenv("VORL_DUVU_TOKEN", "secret-token", 1);
    // The script names its only tab after the token it finds in its environment, or "none" if that
    // is unset or empty. Asking for "none" therefore gives "reused" only when the token was not
    // passed on.
    fakes_.add("vorl-cli", {.shell = "printf '{\"tabs\":[{\"name\":\"%s\"}]}' \"${VORL_DUVU_TOKEN:-none}\""});
    const auto r = open_in_webview("u", "none");
    ::unsetenv("VORL_DUVU_TOKEN");
    EXPECT_EQ(r, "reused");
}

}  // namespace
}  // namespace vorl_duvu::commands::auth
