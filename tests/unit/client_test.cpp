/*
 * Pins the rules the client applies to URLs, hosts, paths, headers and bodies, both through free
 * functions and through a whole client built from a Config. The free functions are mostly checked
 * with tables of inputs; the fixture tests build a client and look at its headers, its warning on
 * stderr or the Error it throws. Environment variables are process-wide state, so a test that
 * depends on one sets or unsets it before calling the code that reads it. The requests made here
 * are expected to be refused locally, so no server has to listen.
 */
#include <gtest/gtest.h>

#include "client/client.hpp"
#include "client/multipart.hpp"
#include "client/transfer.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/temporary.hpp"
#include "support/client_fixtures.hpp"

namespace vorl_duvu::client {
namespace {

// Userinfo and port are dropped, but the brackets of an IPv6 literal stay. That matters to the
// trust check below, which accepts the bracketed loopback address and refuses the bare one. Text
// without both a scheme and a host gives an empty string instead of an exception.
TEST(ClientRules, UrlHostIsLowerCasedAsWritten) {
    EXPECT_EQ(url_host("https://REGISTRY.Vorl.DEV/api"), "registry.vorl.dev");
    EXPECT_EQ(url_host("http://[::1]:8080"), "[::1]");
    EXPECT_EQ(url_host("http://LocalHost:1234/x"), "localhost");
    EXPECT_EQ(url_host("http://user:pw@example.com:1/"), "example.com");
    EXPECT_EQ(url_host(""), "");
    EXPECT_EQ(url_host("not a url"), "");
    EXPECT_EQ(url_host("/just/a/path"), "");
}

// A web URL needs the http or https scheme, in either letter case, and a host after it, so a bare
// scheme fails. Text starting with a dash fails too, which matters when a URL is handed to a
// program that would read it as an option.
TEST(ClientRules, WebUrls) {
    const std::pair<const char*, bool> cases[] = {
        {"https://vorl.dev/auth/magic?t=abc", true},
        {"HTTP://127.0.0.1:8080", true},
        {"http://user:pw@host/x", true},
        {"--panel-id=evil", false},
        {"-x", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://host/x", false},
        {"//host/x", false},
        {"https://", false},
        {"", false},
    };
    for (const auto& [url, web] : cases) EXPECT_EQ(is_web_url(url), web) << url;
}

// The test variables may shorten the network windows, never lengthen or
// switch them off.
TEST(ClientRules, NetworkWindowsOnlyShorten) {
    test::EnvGuard env;
    // An empty optional means the variable is unset, which is a different input from an empty
    // string, though both must end at the default.
    struct Case {
        std::optional<std::string> connect_ms, stall_s;
        long want_connect_ms, want_stall_s;
    };
    // The defaults are 30000 ms and 120 s. A smaller positive whole number is taken, as with 1500
    // and 2; zero, a negative number or a larger one ends at the default. The whole text must be a
    // number: "2s" gives 120, not 2, and the leading space in " 3" spoils it as well.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 30000, 120},
        {"1500", "2", 1500, 2},
        {"0", "0", 30000, 120},
        {"30000", "120", 30000, 120},
        {"999999", "100000", 30000, 120},
        {"-5", "2s", 30000, 120},
        {"", " 3", 30000, 120},
    };
    for (const auto& c : cases) {
        // Each row sets or unsets both variables, so a value from the row before cannot leak into
        // this one.
        if (c.connect_ms)
            env.set("ZUVU_TEST_CONNECT_TIMEOUT_MS", *c.connect_ms);
        else
            env.unset("ZUVU_TEST_CONNECT_TIMEOUT_MS");
        if (c.stall_s)
            env.set("ZUVU_TEST_STALL_SECONDS", *c.stall_s);
        else
            env.unset("ZUVU_TEST_STALL_SECONDS");
        const auto w = detail::network_windows();
        EXPECT_EQ(w.connect.count(), c.want_connect_ms) << c.connect_ms.value_or("unset");
        EXPECT_EQ(w.stall.count(), c.want_stall_s) << c.stall_s.value_or("unset");
    }
}

TEST(ClientRules, TrustedHosts) {
    test::EnvGuard env;
    // With both list variables unset, only the built-in hosts decide the table below.
    env.unset("VORL_DUVU_TRUSTED_REGISTRY_HOSTS");
    env.unset("VORLPKG_TRUSTED_REGISTRY_HOSTS");
    struct Case {
        const char* host;
        bool trusted;
    };
    // Subdomains match on a whole label: "evilvorl.dev" ends in the right letters but has no dot
    // before them. The internal domain is trusted only through a subdomain, while the public one
    // also passes bare. Loopback is matched by spelling, so another address in the loopback range
    // is refused.
    const std::vector<Case> cases = {
        {"localhost", true},          {"127.0.0.1", true},          {"[::1]", true},
        {"vorl.dev", true},           {"registry.vorl.dev", true},  {"a.b.vorl.dev", true},
        {"evilvorl.dev", false},      {"vorl.dev.evil.example", false},
        {"vorl.internal", false},     {"api.vorl.internal", true},  {"127.0.0.2", false},
        {"", false},                  {"::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_trusted_host(c.host), c.trusted) << c.host;
}

TEST(ClientRules, ExtraTrustedListPrecedenceAndTrimming) {
    test::EnvGuard env;
    env.unset("VORL_DUVU_TRUSTED_REGISTRY_HOSTS");
    env.set("VORLPKG_TRUSTED_REGISTRY_HOSTS", "reg.example");
    EXPECT_TRUE(is_trusted_host("reg.example"));
    // The first variable wins whenever it is set, even when empty.
    env.set("VORL_DUVU_TRUSTED_REGISTRY_HOSTS", "");
    EXPECT_FALSE(is_trusted_host("reg.example"));
    // Pieces are split at commas, trimmed and compared without regard to letter case, so "
    // Other.Example " matches "other.example". The trailing comma leaves an empty piece behind.
    env.set("VORL_DUVU_TRUSTED_REGISTRY_HOSTS", " Other.Example , REG.example ,");
    EXPECT_TRUE(is_trusted_host("reg.example"));
    EXPECT_TRUE(is_trusted_host("other.example"));
    // Exact comparison: no suffix match, no wildcard; an empty piece never
    // trusts the empty host.
    EXPECT_FALSE(is_trusted_host("sub.reg.example"));
    EXPECT_FALSE(is_trusted_host(""));
    env.set("VORL_DUVU_TRUSTED_REGISTRY_HOSTS", "*.example");
    EXPECT_FALSE(is_trusted_host("reg.example"));
}

// Scheme, host and effective port must agree, while path and query are ignored; https without a
// port equals port 443. In the row with an "@", the text before it is userinfo, so the real host
// is the one after it. An empty base matches nothing.
TEST(ClientRules, SameOrigin) {
    EXPECT_TRUE(same_origin("https://vorl.dev", "https://vorl.dev/api/x?y=1"));
    EXPECT_TRUE(same_origin("https://vorl.dev", "https://vorl.dev:443/api"));
    EXPECT_TRUE(same_origin("http://127.0.0.1:8080/base", "http://127.0.0.1:8080/base/x"));
    EXPECT_FALSE(same_origin("https://vorl.dev", "http://vorl.dev/x"));
    EXPECT_FALSE(same_origin("https://vorl.dev", "https://vorl.dev.evil.example/x"));
    EXPECT_FALSE(same_origin("https://vorl.dev", "https://vorl.dev@evil.example/x"));
    EXPECT_FALSE(same_origin("http://127.0.0.1:8080", "http://127.0.0.1:8081/x"));
    EXPECT_FALSE(same_origin("", "https://vorl.dev/x"));
}

TEST(ClientRules, RequestPaths) {
    // Dot segments count only in the path, so "../" after the "?" is accepted, and three dots or a
    // dot beside other letters make an ordinary name.
    const std::vector<std::string> accepted = {
        "/", "/api/pages/a%2Fb", "/api/x?q=../y", "/api/x?next=/./", "/api/...", "/api/.x/x.", "/a//b",
    };
    for (const auto& p : accepted) EXPECT_NO_THROW(check_request_path(p)) << p;
    // A path is joined straight onto the base URL, so without a leading slash ".evil.example/x"
    // would extend the host name. Encoded dots count as dots, so "%2e%2E" is the same as "..". The
    // explicit length 4 keeps the NUL byte in the last entry; without it the string would end at
    // "/a", which is a valid path.
    const std::vector<std::string> refused = {
        "", "api/x", ".evil.example/x", "@evil.example/x", "/api/../admin", "/api/./x", "/api/..",
        "/api/%2e%2E/admin", "/api/x/.?q", "/api/x y", "/api/x\r\nHost: evil", std::string("/a\0b", 4),
    };
    for (const auto& p : refused) EXPECT_THROW(check_request_path(p), Error) << p;
}

// An empty body becomes an object holding the status, a body that parses as a whole is returned as
// that value, and the rest is wrapped as text under "raw". The status does not choose the branch:
// the 502 page is wrapped just like unparsable text under a 200.
TEST(ClientRules, BodyRules) {
    EXPECT_EQ(body_from_bytes(204, ""), Json({{"status", 204}}));
    EXPECT_EQ(body_from_bytes(200, "[1,2]"), Json::parse("[1,2]"));
    EXPECT_EQ(body_from_bytes(200, "\"x\""), Json("x"));
    EXPECT_EQ(body_from_bytes(200, " \n"), Json({{"raw", " \n"}}));
    EXPECT_EQ(body_from_bytes(502, "<html>bad gateway</html>"), Json({{"raw", "<html>bad gateway</html>"}}));
    EXPECT_EQ(body_from_bytes(200, "{\"a\":1} x"), Json({{"raw", "{\"a\":1} x"}}));
    // The stray byte is replaced by U+FFFD, three bytes in UTF-8, because a JSON string has to
    // hold valid UTF-8.
    EXPECT_EQ(body_from_bytes(200, "ab\xff"), Json({{"raw", "ab\xEF\xBF\xBD"}}));
    // A hostile body nested a million levels deep is only text.
    std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    Json body = body_from_bytes(200, deep);
    // This stops the test when the result is not an object, since the next line looks up a key in
    // it. The size there must be the full 2,000,000 characters, so nothing was cut.
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body["raw"].get<std::string>().size(), deep.size());
}

TEST(Multipart, EncodesPartsInOrderWithEscapedNames) {
    MultipartForm form;
    // The file name carries a quote and a line break, which must come out percent-encoded or they
    // would end the quoted value or the header line. The message has a line break too, but it is
    // content and is copied as it is.
    form.text("message", "hello\r\nworld")
        .file("files", "dir/a\"b\r\n.txt", std::string("\x00\x01", 2))
        .file("file", "p.png", "PNG", "image/png");
    EncodedMultipart enc = encode_multipart(form, "BOUND");
    EXPECT_EQ(enc.content_type, "multipart/form-data; boundary=BOUND");
    // Only the part given a content type has a Content-Type line. The binary part is built with an
    // explicit length, as its first byte is NUL.
    std::string expected =
        "--BOUND\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nhello\r\nworld\r\n"
        "--BOUND\r\nContent-Disposition: form-data; name=\"files\"; filename=\"dir/a%22b%0D%0A.txt\"\r\n\r\n" +
        std::string("\x00\x01", 2) +
        "\r\n"
        "--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.png\"\r\n"
        "Content-Type: image/png\r\n\r\nPNG\r\n"
        "--BOUND--\r\n";
    EXPECT_EQ(enc.to_string(), expected);
    EXPECT_EQ(enc.size, expected.size());
}

TEST(Multipart, RandomBoundaryNeverOccursInContentAndTypesMayNotBreakLines) {
    MultipartForm form;
    form.file("f", "a", std::string(1000, '-'));
    EncodedMultipart enc = encode_multipart(form);
    std::string boundary = enc.content_type.substr(enc.content_type.find('=') + 1);
    // The boundary must be long and absent from the content, or a reader would end the part too
    // early.
    EXPECT_GE(boundary.size(), 30u);
    EXPECT_EQ(form.parts()[0].content.find(boundary), std::string::npos);
    // A form without parts still gets its closing delimiter.
    EXPECT_EQ(encode_multipart(MultipartForm{}, "B").to_string(), "--B--\r\n");

    MultipartForm bad;
    // A line break in a content type is refused, not escaped as in a file name, because it would
    // start a new header line.
    bad.file("f", "a", "x", "text/plain\r\nX-Evil: 1");
    EXPECT_THROW(encode_multipart(bad), Error);
}

// Building clients from a configuration: the token guard and the refusals.
class ClientConstruction : public ::testing::Test {
protected:
    test::IsolatedClientEnv iso;
    // Both references point into iso, so iso has to stay declared above them: members are
    // initialised in declaration order.
    test::EnvGuard& env = iso.env;
    const core::fs::TempDir& home = iso.home;
};

TEST_F(ClientConstruction, TrustedHostGetsTokenAndHeaderSets) {
    config::Config cfg;
    cfg.registry_url = "http://LOCALHOST:9/";
    cfg.api_token = " tok ";
    DuvuClient c = DuvuClient::from_config(cfg);
    // Trust is decided on the lower-cased host, but the base URL keeps the spelling it was given
    // and loses only its trailing slash.
    EXPECT_EQ(c.base_url(), "http://LOCALHOST:9");
    EXPECT_EQ(c.token(), "tok");
    // The lists are compared in order. The full set is the auth set with Content-Type placed in
    // front.
    EXPECT_EQ(c.headers(), (HeaderList{{"Content-Type", "application/json"},
                                       {"Authorization", "Bearer tok"},
                                       {"R-Erev-Irozodor", "linux-x64"}}));
    EXPECT_EQ(c.auth_headers(), (HeaderList{{"Authorization", "Bearer tok"}, {"R-Erev-Irozodor", "linux-x64"}}));

    cfg.registry_url = "http://[::1]:9";
    EXPECT_TRUE(DuvuClient::from_config(cfg).has_token());
}

// The client keeps such a token but sends no Authorization header, as a newline would break the
// header line. A tab is legal inside a header value, so that token goes out unchanged.
TEST_F(ClientConstruction, TokenWithControlCharacterLeavesAuthorizationOut) {
    config::Config cfg;
    cfg.registry_url = "http://127.0.0.1:9";
    cfg.api_token = "to\nk";
    DuvuClient c = DuvuClient::from_config(cfg);
    EXPECT_TRUE(c.has_token());
    EXPECT_EQ(c.auth_headers(), (HeaderList{{"R-Erev-Irozodor", "linux-x64"}}));
    cfg.api_token = "to\tk";
    EXPECT_EQ(DuvuClient::from_config(cfg).auth_headers().front().second, "Bearer to\tk");
}

TEST_F(ClientConstruction, UntrustedHostWithholdsTokenWithOneWarning) {
    config::Config cfg;
    cfg.registry_url = "http://127.0.0.2:9";
    cfg.api_token = "tok";
    ::testing::internal::CaptureStderr();
    // Building the client is what prints the warning, so the capture has to begin before this
    // line. Comparing the whole of stderr also proves that it is printed once.
    DuvuClient c = DuvuClient::from_config(cfg);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(c.has_token());
    EXPECT_EQ(err,
              "warning: registry host '127.0.0.2' is not a trusted Vorl host: withholding your auth token. "
              "Set VORL_DUVU_TRUSTED_REGISTRY_HOSTS=127.0.0.2 to allow it.\n");

    // No token anywhere: no warning.
    cfg.api_token.reset();
    ::testing::internal::CaptureStderr();
    DuvuClient::from_config(cfg);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // Listed hosts get the token.
    cfg.api_token = "tok";
    env.set("VORL_DUVU_TRUSTED_REGISTRY_HOSTS", "127.0.0.2");
    EXPECT_EQ(DuvuClient::from_config(cfg).token(), "tok");
}

// The refusal does not depend on a token, as none is set here. The host is compared in lower case,
// and the message shows it that way. Catching the Error by hand allows the full text to be
// checked, and the failure call is reached only when nothing was thrown.
TEST_F(ClientConstruction, RetiredMirrorIsRefused) {
    config::Config cfg;
    cfg.registry_url = "https://Registry-Mirror-EU.vorlcloud.net/";
    try {
        DuvuClient::from_config(cfg);
        ADD_FAILURE() << "built a client for the retired mirror";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "'registry-mirror-eu.vorlcloud.net' is a DEAD registry mirror: reads are stale and a publish "
                  "there goes nowhere (this is how installs got silently downgraded). Use the live registry: "
                  "unset VORL_DUVU_REGISTRY (defaults to https://vorl.dev) or set "
                  "VORL_DUVU_REGISTRY=https://vorl.dev");
    }
    // The host quoted in the message above has 32 characters, so a stray or lost one in the
    // constant shows up here.
    EXPECT_EQ(kRetiredMirrorHost.size(), 32u);
}

TEST_F(ClientConstruction, RefusalsHappenBeforeSending) {
    config::Config cfg;
    cfg.registry_url = "http://127.0.0.1:9";  // nothing listens: a send would fail differently
    DuvuClient c = DuvuClient::from_config(cfg);
    try {
        c.request_raw("get x", "/x");
        ADD_FAILURE();
    } catch (const Error& e) {
        // The text is the context followed by the cause, joined by a colon, and here both have the
        // same words.
        EXPECT_EQ(std::string(e.what()), "invalid HTTP method: invalid HTTP method");
    }
    try {
        c.get("@evil.example/x");
        ADD_FAILURE();
    } catch (const Error& e) {
        // Joined, the base's host and port would read as userinfo, which
        // messages never show.
        EXPECT_EQ(e.chain().front(), "GET http://evil.example/x");
        EXPECT_NE(e.message().find("must start with"), std::string::npos);
    }
    // The refusal has to come before the target file is opened, so the next line checks that no
    // empty file is left behind.
    EXPECT_THROW(c.download_stream("/a/../b", home.path() / "f"), Error);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "f"));
    EXPECT_THROW(c.put_presigned("file:///etc/passwd", "text/plain", "x"), Error);
    // Only http and https are spoken, whatever the registry URL says.
    cfg.registry_url = "file:///etc";
    try {
        DuvuClient::from_config(cfg).get_bytes("/passwd");
        ADD_FAILURE() << "read a local file";
    } catch (const Error& e) {
        // The GET context shows that the client itself was built and that the request was refused.
        EXPECT_EQ(e.chain().front(), "GET file:///etc/passwd");
    }
    EXPECT_THROW(c.put_presigned("http://127.0.0.1:9/u", "text/plain\r\nX: y", "x"), Error);
}

}  // namespace
}  // namespace vorl_duvu::client
