// The attachment store client: content types and names from paths, and the
// markdown links built from upload answers, against an in-process registry.

#include <gtest/gtest.h>

#include "client/client.hpp"
#include "commands/attach.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/temporary.hpp"
#include "support/client_fixtures.hpp"
#include "support/fake_registry.hpp"

namespace vorl_duvu::commands::attach {
namespace {

using test::Reply;

// Each row runs one path through mime_for, extension_of and upload_name, so a change in how any of
// them splits a path shows up beside the other two.
TEST(AttachNames, ContentTypeExtensionAndUploadName) {
    struct Case {
        const char* path;
        // Empty means the path has no accepted image type; embed_images throws on such a file, as
        // the svg test further down shows.
        std::optional<std::string_view> mime;
        const char* ext;
        const char* name;
    };
    // Only the last dot of the last path component counts: "a.png.txt" has extension txt and no
    // type, and the dot in "dir.png/file" is ignored. A bare "png" still gets image/png although
    // its extension is empty, so the type can't be derived from extension_of alone. A path ending
    // in a slash falls back to the name "image", and the invalid byte 0xff becomes the three-byte
    // replacement character U+FFFD.
    const std::vector<Case> cases = {
        {"shot.PNG", "image/png", "png", "shot.PNG"},
        {"a.Png", "image/png", "png", "a.Png"},
        {"a.jpg", "image/jpeg", "jpg", "a.jpg"},
        {"a.JPEG", "image/jpeg", "jpeg", "a.JPEG"},
        {"x.gif", "image/gif", "gif", "x.gif"},
        {"x.webp", "image/webp", "webp", "x.webp"},
        {"x.svg", std::nullopt, "svg", "x.svg"},
        {"x.pdf", std::nullopt, "pdf", "x.pdf"},
        {"png", "image/png", "", "png"},
        {"name.", std::nullopt, "", "name."},
        {"a.png.txt", std::nullopt, "txt", "a.png.txt"},
        {"a.txt.png", "image/png", "png", "a.txt.png"},
        {"notes.tar.gz", std::nullopt, "gz", "notes.tar.gz"},
        {"dir.png/file", std::nullopt, "", "file"},
        {".bashrc", std::nullopt, "", ".bashrc"},
        {"dir/", std::nullopt, "", "image"},
        {"b\xff.PNG", "image/png", "png", "b\xef\xbf\xbd.PNG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mime_for(c.path), c.mime);
        EXPECT_EQ(extension_of(c.path), c.ext);
        EXPECT_EQ(upload_name(c.path), c.name);
    }
    EXPECT_EQ(first_line("403 denied\r\nmore"), "403 denied");
    EXPECT_EQ(first_line(""), "");
}

// Members are built in declaration order, so the isolated environment is in place before the
// registry and client exist and is torn down after them. The client is optional because it can
// only be made once the registry has a base URL.
class AttachEmbed : public ::testing::Test {
protected:
    AttachEmbed() {
        config::Config cfg;
        cfg.registry_url = reg.base_url();
        cfg.api_token = "t0k";
        client.emplace(client::DuvuClient::from_config(cfg));
        // The reply puts the uploaded file name into the URL, so the links expected below also
        // prove which name was sent.
        reg.on("POST", "/api/pages/acme/app/attachments", [](const test::RecordedRequest& r) {
            const auto parts = test::parse_multipart(r);
            return Reply::json(200, {{"url", "/att/" + parts.at(0).filename.value_or("?")}});
        });
    }
    std::string write(const std::string& name, std::string_view bytes) {
        const auto path = dir.path() / name;
        core::fs::write_file(path, bytes);
        return path.string();
    }

    test::IsolatedClientEnv iso;
    core::fs::TempDir dir;
    test::FakeRegistry reg;
    std::optional<client::DuvuClient> client;
};

TEST_F(AttachEmbed, LinksFollowTheBodyAfterABlankLine) {
    const std::string a = write("a.png", "A");
    const std::string b = write("b.png", "B");
    const std::string log = write("log.txt", "L");
    // A body of only spaces counts as empty, so no blank line precedes the first link. Image links
    // drop the extension from their text, while file links keep the full name.
    EXPECT_EQ(embed_images(*client, "acme/app", "   ", {a, b}), "![a](/att/a.png)\n\n![b](/att/b.png)");
    EXPECT_EQ(embed_files(*client, "acme/app", "Steps:", {log}), "Steps:\n\n[log.txt](/att/log.txt)");
    EXPECT_EQ(reg.request_count(), 3u);
    // With nothing to attach, the body comes back alone, a missing one as an empty string, and the
    // request count stays at three.
    EXPECT_EQ(embed_images(*client, "acme/app", std::nullopt, {}), "");
    EXPECT_EQ(embed_files(*client, "acme/app", "kept", {}), "kept");
    EXPECT_EQ(reg.request_count(), 3u);
}

TEST_F(AttachEmbed, EveryFileIsCheckedBeforeTheFirstUpload) {
    const std::string a = write("a.png", "A");
    const std::string svg = write("d.svg", "<svg/>");
    // The valid png comes first on purpose: checking and uploading file by file would have sent
    // one request before reaching the svg.
    EXPECT_THROW(embed_images(*client, "acme/app", "body", {a, svg}), Error);
    EXPECT_EQ(reg.request_count(), 0u);
}

TEST_F(AttachEmbed, AnAnswerWithoutUrlIsAnError) {
    // This takes the place of the fixture's handler for the same route. A url that is a number is
    // treated like a missing one.
    reg.on("POST", "/api/pages/acme/app/attachments", Reply::json(200, {{"url", 5}}));
    try {
        embed_files(*client, "acme/app", std::nullopt, {write("x.md", "#")});
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "attachment upload succeeded but returned no url");
    }
}

TEST_F(AttachEmbed, PageForImage) {
    // A given page is taken as it is, malformed or not.
    EXPECT_EQ(page_for_image(*client, std::string("not a ref"), "/api/x", "PR"), "not a ref");
    EXPECT_EQ(reg.request_count(), 0u);
    reg.on("GET", "/api/discussions/9", Reply::json(200, {{"page", {{"owner", "acme"}, {"slug", "app"}}}}));
    EXPECT_EQ(page_for_image(*client, std::nullopt, "/api/discussions/9", "discussion"), "acme/app");
    // The page has an owner but no slug, which is not enough to build a reference. The label "PR"
    // passed in is what the error text names.
    reg.on("GET", "/api/prs/3", Reply::json(200, {{"page", {{"owner", "acme"}}}}));
    try {
        page_for_image(*client, std::nullopt, "/api/prs/3", "PR");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "--image needs the page for this PR: pass --page <owner>/<slug> (its view does not expose the "
                     "page)");
    }
}

}  // namespace
}  // namespace vorl_duvu::commands::attach
