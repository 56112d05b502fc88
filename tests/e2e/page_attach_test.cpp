// zuvu-zuzi page attach and page render against the fake registry: the
// multipart and presigned uploads, the local checks that run before any
// request, and the render route with its probe.

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

using V = std::vector<std::string>;

// Images and plain files post straight to this path, while videos use its /videos/presign and
// /videos/confirm children, so handlers and request lookups are both built from it.
const char* const kStore = "/api/pages/acme/app/attachments";

// Puts the files after the page reference and the flag last: attach({"a.png"}) runs page attach
// acme/app a.png --json. The flag has to stay, because the tests read the answers as JSON.
V attach(V files) {
    V args = {"page", "attach", "acme/app"};
    args.insert(args.end(), files.begin(), files.end());
    args.push_back("--json");
    return args;
}

// A file of `size` bytes that takes no disk space.
void sparse(const CliRunner& cli, const std::string& name, std::uintmax_t size) {
    // resize_file needs an existing file, so an empty one is written first. Growing it fills the
    // new range with zero bytes, which is enough for checks that look at the size.
    const auto path = cli.write_file(name, "");
    std::filesystem::resize_file(path, size);
}

TEST(PageAttach, UploadsEachFileInOrder) {
    RegistryCli t;
    // The folder and the upper-case extension matter: the form part is expected as photo.JPG with
    // type image/jpeg, while the report keeps shots/photo.JPG as typed.
    t.cli.write_file("shots/photo.JPG", "JPEG");
    t.cli.write_file("notes.tar.gz", "GZ");
    // The second answer has no sha256 and was kept on the registry's disk.
    t.reg.on("POST", kStore,
             sequence({Reply::json(200, {{"url", "/a/1"}, {"sha256", "ab"}, {"bytes", 4}, {"stored", "bucket"}}),
                       Reply::json(200, {{"url", "/a/2"}, {"bytes", 2}, {"stored", "local"}})}));
    auto r = t.cli.run(attach({"shots/photo.JPG", "notes.tar.gz"}));
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    auto reqs = t.reg.requests();
    // Fatal on purpose, since the loop below indexes both requests.
    ASSERT_EQ(reqs.size(), 2u);
    // The type is optional because notes.tar.gz must arrive with no content type on its part,
    // which differs from an empty one or a default.
    const struct {
        const char* name;
        std::optional<std::string> type;
        const char* body;
    } parts[] = {{"photo.JPG", "image/jpeg", "JPEG"}, {"notes.tar.gz", std::nullopt, "GZ"}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(reqs[i].header("authorization"), "Bearer t0k");
        auto form = parse_multipart(reqs[i]);
        ASSERT_EQ(form.size(), 1u);
        EXPECT_EQ(form[0].name, "file");
        EXPECT_EQ(form[0].filename, parts[i].name);
        EXPECT_EQ(form[0].content_type, parts[i].type);
        EXPECT_EQ(form[0].body, parts[i].body);
    }
    const Json env = r.json_out();
    // Each entry joins the path from the command line with the fields of its answer, in upload
    // order. The second answer lacked sha256, so the key stays in the report as null.
    EXPECT_EQ(env["data"], Json::parse(R"({"attachments": [
        {"file": "shots/photo.JPG", "url": "/a/1", "sha256": "ab", "bytes": 4, "stored": "bucket"},
        {"file": "notes.tar.gz", "url": "/a/2", "sha256": null, "bytes": 2, "stored": "local"}]})"));
    // The whole list is compared, so an additional hint or a changed order fails here too.
    EXPECT_EQ(hint_codes(env), (V{"ATTACHMENT_URLS", "STORED_LOCAL"}));
}

TEST(PageAttach, LocalChecksRefuseBeforeAnyUpload) {
    // The errors are compared in full, so this text has to follow the program's list of accepted
    // types word for word, including the order.
    const std::string lists =
        "Images: png/jpg/jpeg/webp/gif. Videos: mp4/webm/mov/m4v/mkv. Files: "
        "log/txt/md/json/yaml/yml/toml/ini/csv/tsv/xml/patch/diff/zip/gz/tgz/tar/kicad_sym/kicad_mod/kicad_sch/"
        "kicad_pcb/kicad_pro/lbr/glb/gltf/step/stp/stl/obj/pdf/hex/uf2/map";
    // Takes the extension as the message shows it, lower-cased and without its dot: diagram.SVG is
    // reported as '.svg'. An empty one leaves '.' alone, as for Makefile and for .png, whose
    // leading dot starts a name and not an extension.
    const auto type_error = [&](const std::string& path, const std::string& ext) {
        return fmt::format(
            "{}: '.{}' is not an accepted attachment type (no SVG, deliberately: SVG is scriptable); "
            "the server would reject this as BAD_ATTACHMENT_TYPE. {}",
            path, ext, lists);
    };
    struct Case {
        V files;
        std::string error;
    };
    const std::vector<Case> cases = {
        // The bad last file is found before the first one is uploaded.
        {{"ok.png", "diagram.SVG"}, type_error("diagram.SVG", "svg")},
        {{"Makefile"}, type_error("Makefile", "")},
        {{".png"}, type_error(".png", "")},
        {{"big.png"}, "big.png is 10.0 MB; image attachments cap at 10 MB (the server would 413). Shrink it first"},
        {{"huge.mp4"}, "huge.mp4 is 300.0 MB; video attachments cap at 256 MB (the server would 413). Shrink it first"},
        {{"dump.log"}, "dump.log is 25.5 MB; file attachments cap at 25 MB (the server would 413). Shrink it first"},
        {{"gone.png"}, "reading attachment gone.png: No such file or directory"},
        // Neither a folder nor an endless device is read, even after a good file.
        {{"ok.png", "dir.png"}, "reading attachment dir.png: Is a directory"},
        {{"ok.png", "zero.log"}, "reading attachment zero.log: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.files));
        RegistryCli t;
        // The returned path is kept for its parent, the folder where the directory and the symlink
        // below must lie so that the command finds them by bare name.
        const auto ok = t.cli.write_file("ok.png", "PNG");
        // The accepted extension gets the folder past the type check, so that the refusal comes
        // from looking at what the path really is.
        std::filesystem::create_directory(ok.parent_path() / "dir.png");
        // Reading /dev/zero would not end, so a command that skipped the regular-file check would
        // hang here instead of failing.
        std::filesystem::create_symlink("/dev/zero", ok.parent_path() / "zero.log");
        t.cli.write_file("diagram.SVG", "<svg/>");
        t.cli.write_file("Makefile", "all:");
        t.cli.write_file(".png", "x");
        // One byte over the image cap, 10485761 bytes, which still prints as 10.0 MB. The refusal
        // therefore rests on the exact size and not on the rounded figure.
        sparse(t.cli, "big.png", 10 * 1024 * 1024 + 1);
        sparse(t.cli, "huge.mp4", 300ull * 1024 * 1024);
        // 25 MB plus 512 KB gives the 25.5 MB of the expected message, which pins the single
        // decimal place.
        sparse(t.cli, "dump.log", 25 * 1024 * 1024 + 512 * 1024);
        auto r = t.cli.run(attach(c.files));
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], c.error);
        // Holds for the cases that start with ok.png as well, which shows that the whole list is
        // checked before the first file leaves.
        EXPECT_EQ(t.reg.request_count(), 0u);
    }
}

// The other side of the limit: exactly 10485760 bytes pass, while one more byte is refused in the
// test above, so the cap itself is allowed.
TEST(PageAttach, FilesAtTheCapAreUploaded) {
    RegistryCli t;
    sparse(t.cli, "cap.png", 10 * 1024 * 1024);
    // The answer has nothing but a url, so the command must also succeed without sha256, bytes and
    // stored.
    t.reg.on("POST", kStore, Reply::json(200, {{"url", "/a/1"}}));
    auto r = t.cli.run(attach({"cap.png"}));
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(parse_multipart(t.only_request()).at(0).body.size(), 10u * 1024 * 1024);
}

// Covers three failures that report differently: a refusal after an upload, a local error after an
// upload, and a refusal of the very first file.
TEST(PageAttach, ARefusalAfterUploadsNamesThem) {
    RegistryCli t;
    t.cli.write_file("a.png", "A");
    t.cli.write_file("b.txt", "B");
    // The first call answers for a.png and the second for b.txt, so one upload is already in place
    // when the refusal comes.
    t.reg.on("POST", kStore, sequence({Reply::json(200, {{"url", "/a/1"}}), Reply::json(403, {{"error", "quota"}})}));
    auto r = t.cli.run(attach({"a.png", "b.txt"}));
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    // A partly finished run prints no success envelope. The finished upload is listed only inside
    // the error, under uploaded.
    EXPECT_EQ(r.out, "");
    const Json env = r.json_err();
    EXPECT_EQ(env["data"]["http_status"], 403);
    EXPECT_EQ(env["data"]["file"], "b.txt");
    // Checked fatally before the first entry is read by index.
    ASSERT_EQ(env["data"]["uploaded"].size(), 1u);
    EXPECT_EQ(env["data"]["uploaded"][0]["url"], "/a/1");
    ASSERT_FALSE(hint_codes(env).empty());
    EXPECT_EQ(env["hints"][0]["message"], "b.txt was refused (HTTP 403) after 1 file(s) were uploaded: a.png");

    // A local failure after an upload names the uploaded files too.
    RegistryCli video;
    video.cli.write_file("a.png", "A");
    video.cli.write_file("clip.mp4", "V");
    video.reg.on("POST", kStore, Reply::json(200, {{"url", "/a/1"}}));
    // The answer is HTTP 200 but has no token, so the command itself has to notice the failure,
    // and there is no refused status to report.
    video.reg.on("POST", std::string(kStore) + "/videos/presign", Reply::json(200, {{"upload_url", "http://x/"}}));
    auto rv = video.cli.run(attach({"a.png", "clip.mp4"}));
    EXPECT_EQ(rv.exit_code, 1) << rv.describe();
    EXPECT_EQ(rv.out, "");
    // The two halves of the message are searched separately, which leaves the wording between them
    // free.
    const std::string message = rv.json_err()["data"]["error"].get<std::string>();
    EXPECT_NE(message.find("1 file(s) were already uploaded: a.png"), std::string::npos) << message;
    EXPECT_NE(message.find("video presign returned no token"), std::string::npos) << message;

    // The first file refused: the plain error envelope of the answer.
    RegistryCli first;
    first.cli.write_file("a.png", "A");
    first.reg.on("POST", kStore, Reply::json(403, {{"error", "quota"}}));
    auto r2 = first.cli.run(attach({"a.png"}));
    EXPECT_EQ(r2.exit_code, 1);
    // Comparing the whole object also proves that file and uploaded are absent when nothing was
    // uploaded before the refusal.
    EXPECT_EQ(r2.json_err()["data"], Json({{"http_status", 403}, {"response", {{"error", "quota"}}}}));
}

// The storage host is a second loopback server, outside the registry.
struct VideoFlow {
    RegistryCli t;
    // A host of its own makes it visible what the command sends to a server other than the
    // registry. The member is built before the constructor body runs, which needs its base_url().
    FakeRegistry storage{FakeRegistry::Options{.host = "127.0.0.2"}};

    explicit VideoFlow(Json presign) {
        // Ten bytes, the number that the presign request must announce.
        t.cli.write_file("clip.MP4", "VIDEOBYTES");
        if (presign.is_object() && presign.value("upload_url", "") == "STORAGE")
            presign["upload_url"] = storage.base_url() + "/up/clip?sig=abc";
        t.reg.on("POST", std::string(kStore) + "/videos/presign", Reply::json(200, presign));
        // Confirm would succeed if it were asked, so tests that expect no confirm have to look at
        // the recorded requests.
        t.reg.on("POST", std::string(kStore) + "/videos/confirm", Reply::json(200, {{"url", "/v/1"}}));
    }
};

// Follows one video through its three steps: presign at the registry, PUT to the address from that
// answer, then confirm at the registry with the token.
TEST(PageAttach, VideosGoThroughThePresignedPut) {
    VideoFlow f({{"token", "tk"}, {"upload_url", "STORAGE"}, {"content_type", "video/mp4"}});
    f.storage.on("PUT", "/up/clip", Reply::empty(200));
    auto r = f.t.cli.run(attach({"clip.MP4"}));
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(f.t.reg.requests_to(std::string(kStore) + "/videos/presign").at(0).body,
              R"({"filename":"clip.MP4","bytes":10})");
    auto put = f.storage.requests().at(0);
    // The query has to arrive intact because it carries the signature, although the handler was
    // registered for the bare path.
    EXPECT_EQ(put.target, "/up/clip?sig=abc");
    EXPECT_EQ(put.body, "VIDEOBYTES");
    EXPECT_EQ(put.header("content-type"), "video/mp4");
    // The bearer token is meant for the registry. The storage host is a different server, so
    // neither this header nor the next one may reach it.
    EXPECT_FALSE(put.headers.has("authorization"));
    EXPECT_FALSE(put.headers.has("R-Erev-Irozodor"));
    // The token from the presign answer ties the confirm to the upload, and the file name keeps
    // its upper-case extension.
    EXPECT_EQ(f.t.reg.requests_to(std::string(kStore) + "/videos/confirm").at(0).body,
              R"({"token":"tk","filename":"clip.MP4"})");
    // The reported url comes from the confirm answer, not from the signed upload address.
    EXPECT_EQ(r.json_out()["data"]["attachments"][0]["url"], "/v/1");

    // Without a content type the PUT carries the octet-stream default.
    VideoFlow plain({{"token", "tk"}, {"upload_url", "STORAGE"}});
    plain.storage.on("PUT", "/up/clip", Reply::empty(200));
    ASSERT_EQ(plain.t.cli.run(attach({"clip.MP4"})).exit_code, 0);
    EXPECT_EQ(plain.storage.requests().at(0).header("content-type"), "application/octet-stream");
}

TEST(PageAttach, VideoFailuresStopBeforeTheConfirm) {
    struct Case {
        const char* name;
        Json presign;
        Reply put;
        std::string error;
        // PUT requests the storage host should see: 0 when the presign answer is already unusable,
        // 1 when the host itself refuses.
        std::size_t puts;
    };
    // In the last case the storage answer has two lines, and the expected error quotes only the
    // first, SignatureDoesNotMatch, without the XML after it.
    const std::vector<Case> cases = {
        {"no token", {{"upload_url", "STORAGE"}}, Reply::empty(200), "video presign returned no token", 0},
        {"no url", {{"token", "tk"}}, Reply::empty(200), "video presign returned no upload_url", 0},
        // A header smuggled into the storage request through the content type.
        {"control characters",
         {{"token", "tk"}, {"upload_url", "STORAGE"}, {"content_type", "video/mp4\rX-Evil: 1"}},
         Reply::empty(200),
         "video presign returned a content_type with control characters; refusing to send it to the storage host",
         0},
        {"put refused",
         {{"token", "tk"}, {"upload_url", "STORAGE"}},
         Reply::bytes(403, "SignatureDoesNotMatch\r\n<xml/>", "text/plain"),
         "presigned video upload PUT failed: HTTP 403 SignatureDoesNotMatch. The signature binds the exact byte count "
         "and content type and expires in ~15 minutes; if the file changed since presign or the link aged out, just "
         "re-run the command",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoFlow f(c.presign);
        // Registered for the cases with no expected PUT as well, so a PUT sent by mistake would
        // succeed and show up in the count.
        f.storage.on("PUT", "/up/clip", c.put);
        auto r = f.t.cli.run(attach({"clip.MP4"}));
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], c.error);
        EXPECT_EQ(f.storage.request_count(), c.puts);
        // A confirm here would announce a video whose bytes were never stored.
        EXPECT_EQ(f.t.reg.requests_to(std::string(kStore) + "/videos/confirm").size(), 0u);
    }
    // Only web addresses receive the bytes.
    VideoFlow f({{"token", "tk"}, {"upload_url", "file:///etc/passwd"}});
    auto r = f.t.cli.run(attach({"clip.MP4"}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.json_err()["data"]["error"].get<std::string>().find("not an http or https URL"), std::string::npos);
    EXPECT_EQ(f.t.reg.requests_to(std::string(kStore) + "/videos/confirm").size(), 0u);
}

TEST(PageRender, RouteProbeAndEndings) {
    struct Case {
        const char* name;
        Reply render;
        std::optional<Reply> probe;  // none: must not be asked
        int exit;
        const char* status;
    };
    // A 404 from the render route is ambiguous, so the command asks for the source file. If that
    // answers 200, only the route is missing, which is "unavailable" with exit 0. If it answers
    // 404 or 403, the page file is the problem and the command fails. A 500 is not ambiguous and
    // gets no probe.
    const std::vector<Case> cases = {
        {"live", Reply::bytes(200, std::string(1234, 'x'), "text/html"), std::nullopt, 0, "ok"},
        {"route missing", Reply::empty(404), Reply::bytes(200, "x"), 0, "unavailable"},
        {"file missing", Reply::empty(404), Reply::empty(404), 1, "error"},
        {"file private", Reply::json(404, {{"code", "X"}}), Reply::empty(403), 1, "error"},
        {"server error", Reply::empty(500), std::nullopt, 1, "error"},
    };
    // The space is encoded as %20 while the slash in docs/a b.html stays a separator.
    const std::string route = "/acme/app/render/docs/a%20b.html";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryCli t;
        t.reg.on("GET", route, c.render);
        if (c.probe) t.reg.on("GET", "/api/pages/acme/app/files/docs/a%20b.html", *c.probe);
        auto r = t.cli.run({"page", "render", "acme/app", "docs/a b.html", "--json"});
        ASSERT_EQ(r.exit_code, c.exit) << r.describe();
        // Two requests mean that the render was followed by the probe; one means that the first
        // answer settled the matter.
        EXPECT_EQ(t.reg.request_count(), c.probe ? 2u : 1u);
        const Json env = c.exit == 0 ? r.json_out() : r.json_err();
        EXPECT_EQ(env["status"], c.status);
        if (std::string(c.name) == "live") {
            // render_url holds the encoded route, path the text as typed, and bytes the length of
            // the 1234-character body.
            EXPECT_EQ(env["data"], Json({{"render_url", t.reg.base_url() + route},
                                         {"path", "docs/a b.html"},
                                         {"bytes", 1234},
                                         {"status", "live"}}));
        } else if (std::string(c.name) == "route missing") {
            EXPECT_EQ(env["data"], Json({{"endpoint", route}}));
            EXPECT_EQ(hint_codes(env), V{"ENDPOINT_NOT_YET_AVAILABLE"});
        } else if (std::string(c.name) == "server error") {
            EXPECT_EQ(env["data"]["error"], "render acme/app docs/a b.html returned HTTP 500");
        } else {
            // Reached by both "file missing" and "file private". The status stays the 404 of the
            // render route even when the probe said 403, so the two cases read the same to the
            // user.
            EXPECT_EQ(env["data"], Json({{"reference", "acme/app"}, {"path", "docs/a b.html"}, {"http_status", 404}}));
            ASSERT_EQ(hint_codes(env), V{"RENDER_NOT_FOUND"});
            EXPECT_EQ(env["hints"][0]["message"],
                      "render 404: 'docs/a b.html' was not found, or its source is private and not readable by you");
        }
    }
    RegistryCli t;
    // Without an owner the route cannot be formed, so the command stops with the usage line and
    // sends nothing.
    auto r = t.cli.run({"page", "render", "app", "privacy.html", "--json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.json_err()["data"]["error"],
              "page render needs an owner-qualified page: zuvu-zuzi page render <owner>/<slug> <file>");
    EXPECT_EQ(t.reg.request_count(), 0u);
}

}  // namespace
}  // namespace vorl_duvu::test
