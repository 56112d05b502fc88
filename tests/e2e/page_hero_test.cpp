// zuvu-zuzi page hero and page visibility against the fake registry: every
// hero mode with its auto-push and chrome check, single-page visibility bodies
// and the chunked batch with its merged counts and aborts.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

using V = std::vector<std::string>;

// Takes its argument by value and wraps it: page({"hero", "acme/app"}) becomes page hero acme/app
// --json. The JSON flag is needed because the tests parse the envelopes.
V page(V args) {
    args.insert(args.begin(), "page");
    args.push_back("--json");
    return args;
}

// POST sets the hero and GET shows it. The composed picture that the chrome check reads has a
// separate route, /hero/acme/app.
const char* const kHero = "/api/pages/acme/app/hero";

// Bodies are compared as raw text, so key order counts, and so does the difference between a key
// sent as null and one left out.
TEST(PageHero, SettingModesSendTheirBodies) {
    struct Case {
        V args;
        const char* body;
    };
    // The rows show which option wins. --clear beats a headline and sends only a null path. A
    // billboard names headline, subhead and screenshot each time, with null for those not given,
    // but adds accent only when it was passed. A static --image sends its path alone and drops the
    // accent.
    const std::vector<Case> cases = {
        {{"--clear", "--headline", "Head"}, R"({"path":null})"},
        {{"--headline", "Head"}, R"({"headline":"Head","subhead":null,"screenshot":null})"},
        // Not on disk: a page-repo path, sent unchanged; accent only here.
        {{"--subhead", "Sub head", "--screenshot", "docs/shot.png", "--accent", "#f80"},
         R"({"headline":null,"subhead":"Sub head","screenshot":"docs/shot.png","accent":"#f80"})"},
        {{"--image", "docs/hero.png", "--accent", "#f80"}, R"({"path":"docs/hero.png"})"},
        // A billboard wins over a relative image, which is neither pushed nor sent.
        {{"--headline", "Head", "--image", "hero.png"}, R"({"headline":"Head","subhead":null,"screenshot":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RegistryCli t;
        // Present in every case so that the last one means something: hero.png could be pushed
        // from disk, yet the billboard leaves it alone.
        t.cli.write_file("hero.png", "PNG");
        t.reg.on("POST", kHero, Reply::json(200, {{"ok", true}}));
        V args = {"hero", "acme/app"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = t.cli.run(page(args));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        // A single request is expected per case; an auto-push would add another before it.
        auto req = t.only_request();
        EXPECT_EQ(req.body, c.body);
        EXPECT_EQ(r.json_out()["data"], Json({{"ok", true}}));
    }
}

// Each refusal has to come before the auto-push as well as before the hero call, so the test asks
// for zero requests of any kind.
TEST(PageHero, RefusalsSendNothing) {
    struct Case {
        V args;
        // Decides where the message is looked for: with a code it is in the first hint, without
        // one it is in data.error.
        const char* code;  // nullptr: a plain error
        const char* message;
    };
    const char* const kBillboardOnly =
        "--chrome / --no-chrome apply to a billboard: pass them with --headline --subhead --screenshot <path> (a "
        "static --image has no window to frame)";
    // The first row shows that --clear does not rescue a local path. In the third, hero.png exists
    // and could be pushed, but the chrome flag is refused first. The last two name things that
    // exist on disk and are not regular files.
    const std::vector<Case> cases = {
        {{"--image", "/tmp/x.png", "--clear"},
         "IMAGE_IS_LOCAL_PATH",
         "--image takes a page-repo path (e.g. docs/hero.png), not a local filesystem path"},
        {{"--headline", "Head", "--screenshot", "/tmp/x.png"},
         "SCREENSHOT_IS_LOCAL_PATH",
         "--screenshot takes a page-repo path (e.g. docs/shot.png) or a relative local file, not an absolute local "
         "path"},
        {{"--image", "hero.png", "--chrome"}, nullptr, kBillboardOnly},
        {{"--no-chrome"}, nullptr, kBillboardOnly},
        {{"--headline", "Head", "--screenshot", "folder"}, nullptr, "Is a directory"},
        {{"--image", "zero.png"}, nullptr, "zero.png: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RegistryCli t;
        t.cli.write_file("hero.png", "PNG");
        std::filesystem::create_directories(t.cli.home() / "folder");
        // Reading this link would not end, so the file type has to be checked before the content
        // is loaded for a push.
        std::filesystem::create_symlink("/dev/zero", t.cli.home() / "zero.png");
        V args = {"hero", "acme/app"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = t.cli.run(page(args));
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(t.reg.request_count(), 0u);
        const Json env = r.json_err();
        // The test for null must come first, because building a string from a null pointer is
        // undefined.
        if (c.code) {
            ASSERT_EQ(hint_codes(env), V{c.code});
            EXPECT_EQ(env["hints"][0]["message"], c.message);
        } else {
            EXPECT_EQ(env["data"]["error"], c.message);
        }
    }
    RegistryCli t;
    auto r = t.cli.run(page({"hero", "acme/app", "--image", "/x.png"}));
    const Json env = r.json_err();
    // The refused path is echoed in the data, while the hint offers a replacement command: push
    // the file first, then set the hero by its path in the repo.
    EXPECT_EQ(env["data"], Json({{"image", "/x.png"}}));
    EXPECT_EQ(env["hints"][0]["cmd"],
              "zuvu-zuzi repo push acme/app --files <local-file> -m \"new hero\" && zuvu-zuzi "
              "page hero acme/app --image <repo-path>");
}

// A screenshot or image found on disk takes two calls: the bytes are pushed to a fixed place in
// the page repo, then the hero is pointed at that place.
TEST(PageHero, LocalAssetsArePushedUnderTheirOwnExtension) {
    struct Case {
        const char* local;  // below the home, which is the working folder
        const char* repo_path;
    };
    // The local name is dropped and only its extension survives, lower-cased: shot.PNG becomes
    // hero.png and art.d/pic.webp becomes hero.webp. A file without an extension falls back to
    // png. Taking the text after the last dot of the whole path would turn v1.2/shot into an
    // extension of "2/shot".
    const std::vector<Case> cases = {
        {"shot.PNG", "screenshots/hero.png"},
        {"Makefile", "screenshots/hero.png"},
        // A dot in a folder name is no extension of the file.
        {"v1.2/shot", "screenshots/hero.png"},
        {"art.d/pic.webp", "screenshots/hero.webp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local);
        RegistryCli t;
        t.cli.write_file(c.local, "BYTES");
        t.reg.on("POST", "/api/pages/acme/app/files", Reply::json(200, {{"ok", true}}));
        t.reg.on("POST", kHero, Reply::json(200, {{"set", true}}));
        auto r = t.cli.run(page({"hero", "acme/app", "--screenshot", c.local}));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        auto reqs = t.reg.requests();
        // The order is part of the check: request 0 is the push and request 1 the hero, so the
        // hero does not name a file before the repo has it.
        ASSERT_EQ(reqs.size(), 2u);
        auto parts = parse_multipart(reqs[0]);
        // The commit message comes first and the file second; the part's filename carries the full
        // repo path, folder included.
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].name, "message");
        EXPECT_EQ(parts[0].body, "Set hero asset");
        EXPECT_EQ(parts[1].name, "files");
        EXPECT_EQ(parts[1].filename, c.repo_path);
        EXPECT_EQ(parts[1].body, "BYTES");
        // The hero has to name the pushed path and not the local one, or it would point at nothing
        // in the repo.
        EXPECT_EQ(reqs[1].json()["screenshot"], c.repo_path);
    }
    // A refused push leaves the hero alone.
    RegistryCli t;
    t.cli.write_file("hero.png", "PNG");
    t.reg.on("POST", "/api/pages/acme/app/files", Reply::json(403, {{"error", "no write access"}}));
    auto r = t.cli.run(page({"hero", "acme/app", "--image", "hero.png"}));
    EXPECT_EQ(r.exit_code, 1);
    // The error names the local file, the status and the registry's own reason, so the user can
    // tell the push from the hero call.
    EXPECT_EQ(r.json_err()["data"]["error"], "auto-push of hero.png failed (HTTP 403): no write access");
    EXPECT_EQ(t.reg.requests_to(kHero).size(), 0u);
}

// After setting a billboard with a chrome flag, the command fetches the composed picture and
// compares it with the wish. A mismatch is a warning and not a failure, since the billboard itself
// was set.
TEST(PageHero, ChromeCheckWarnsWhenTheWishWasIgnored) {
    // The two pictures differ in their content only, so the command has to judge by the SVG it
    // receives and not by the answer to the POST.
    const std::string with_bar = "<svg><text>Vorl webview</text></svg>";
    const std::string without_bar = "<svg><rect/></svg>";
    struct Case {
        const char* flag;
        Reply composed;
        std::optional<std::string> word;  // the CHROME_NOT_APPLIED word, none: no hint
    };
    // A hint is due only when flag and picture disagree. Its word describes the picture: --chrome
    // with no bar gives "without", --no-chrome with a bar gives "with". If the picture cannot be
    // fetched, nothing can be concluded, so the 500 row expects no hint.
    const std::vector<Case> cases = {
        {"--chrome", Reply::bytes(200, without_bar, "image/svg+xml"), "without"},
        {"--no-chrome", Reply::bytes(200, with_bar, "image/svg+xml"), "with"},
        {"--chrome", Reply::bytes(200, with_bar, "image/svg+xml"), std::nullopt},
        {"--no-chrome", Reply::bytes(200, without_bar, "image/svg+xml"), std::nullopt},
        {"--chrome", Reply::empty(500), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        RegistryCli t;
        t.reg.on("POST", kHero, Reply::json(200, {{"ok", true}}));
        t.reg.on("GET", "/hero/acme/app", c.composed);
        auto r = t.cli.run(page({"hero", "acme/app", "--headline", "Head", c.flag}));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        // The flag is sent as a real boolean both ways: --no-chrome must send false and not leave
        // the key out.
        EXPECT_EQ(t.reg.requests_to(kHero).at(0).json()["chrome"], std::string(c.flag) == "--chrome");
        const Json env = r.json_out();
        EXPECT_EQ(env["status"], "ok");
        const Json* hint = find_hint(env, "CHROME_NOT_APPLIED");
        if (!c.word) {
            EXPECT_EQ(hint, nullptr);
            // Leaves before the pointer is used, as it is null in these cases.
            continue;
        }
        ASSERT_NE(hint, nullptr);
        EXPECT_EQ((*hint)["message"], fmt::format("the billboard was set, but this registry composed it {} the title "
                                                  "bar: its hero endpoint does not persist `chrome` yet",
                                                  *c.word));
    }
}

// With nothing to set, the command reads the hero. The cases separate three kinds of 404 that must
// not be mixed up.
TEST(PageHero, ShowAnswers) {
    struct Case {
        Reply answer;
        int exit;
        const char* status;
        Json data;  // null: not checked
    };
    // A bare 404 means that the endpoint does not exist, and NO_HERO means that the page has none;
    // both are "unavailable" with exit 0. PAGE_NOT_FOUND and a 500 are real errors with exit 1.
    const std::vector<Case> cases = {
        {Reply::json(200, {{"hero", "x"}}), 0, "ok", Json({{"hero", "x"}})},
        {Reply::empty(404), 0, "unavailable", Json({{"endpoint", kHero}})},
        {Reply::json(404, {{"code", "NO_HERO"}}), 0, "unavailable",
         Json({{"reference", "acme/app"}, {"hero", nullptr}})},
        // A missing page is no "unavailable" hero.
        {Reply::json(404, {{"code", "PAGE_NOT_FOUND"}}), 1, "error", Json()},
        {Reply::json(500, {{"error", "boom"}}), 1, "error", Json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.status);
        RegistryCli t;
        t.reg.on("GET", kHero, c.answer);
        // --accent by itself is no setting mode, so the command still sends a GET and changes
        // nothing.
        auto r = t.cli.run(page({"hero", "acme/app", "--accent", "#fff"}));
        ASSERT_EQ(r.exit_code, c.exit) << r.describe();
        EXPECT_EQ(t.only_request().method, "GET");
        const Json env = c.exit == 0 ? r.json_out() : r.json_err();
        EXPECT_EQ(env["status"], c.status);
        // A default-built Json is null, which marks the error rows whose data is left unchecked.
        if (!c.data.is_null()) {
            EXPECT_EQ(env["data"], c.data);
        }
        // Only the NO_HERO answer is expected to add this hint, so the row is picked out by its
        // body.
        if (c.answer.body.find("NO_HERO") != std::string::npos) {
            EXPECT_EQ(hint_codes(env), V{"NO_HERO"});
        }
    }
}

// Changes are posted here; reading without a value goes to visibility-log beside it.
const char* const kVis = "/api/pages/acme/app/visibility";

// Each row gives the arguments, then the expected method, path and raw body.
TEST(PageVisibility, SinglePageBodies) {
    // Without a value the command only reads the log. Otherwise just the axes that were named are
    // sent, so the others stay out of the body. Note the three forms of a value:
    // --private-releases sends null, --show-source sends "public", and the public preset sends a
    // null source. A preset names all four axes each time.
    expect_requests({
        {{"page", "visibility", "acme/app"}, "GET", "/api/pages/acme/app/visibility-log", ""},
        {{"page", "visibility", "acme/app", "private"}, "POST", kVis, R"({"visibility":"private"})"},
        {{"page", "visibility", "acme/app", "public", "--private-releases", "--hide-source", "--pkg", "private"},
         "POST",
         kVis,
         R"({"visibility":"public","release_visibility":null,"source_visibility":"private","pkg_visibility":"private"})"},
        {{"page", "visibility", "acme/app", "--public-releases", "--show-source"},
         "POST",
         kVis,
         R"({"release_visibility":"public","source_visibility":"public"})"},
        {{"page", "visibility", "acme/app", "--preset", "public"},
         "POST",
         kVis,
         R"({"visibility":"public","source_visibility":null,"release_visibility":"public","pkg_visibility":"public"})"},
        {{"page", "visibility", "acme/app", "--preset", "licensed"},
         "POST",
         kVis,
         R"({"visibility":"public","source_visibility":"private","release_visibility":"public","pkg_visibility":"public"})"},
    });
    RegistryCli t;
    t.reg.on("POST", kVis, Reply::json(200, {{"ok", true}}));
    // preview is an alias of private, so all four axes are closed. Since the word could suggest
    // something visible, the hint must say so. Unlike --private-releases, the preset sends
    // "private" for releases and not null.
    auto r = t.cli.run(page({"visibility", "acme/app", "--preset", "preview"}));
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(
        t.only_request().body,
        R"({"visibility":"private","source_visibility":"private","release_visibility":"private","pkg_visibility":"private"})");
    EXPECT_EQ(hint_codes(r.json_out()), V{"PRESET_PREVIEW_IS_PRIVATE"});
}

TEST(PageVisibility, RefusedBeforeSending) {
    // The text names licensed because each row that expects it uses that preset.
    const char* const kPresetAlone =
        "--preset licensed sets all four axes; pass either the preset or VALUE / --public-releases / "
        "--private-releases / --hide-source / --show-source / --pkg";
    // The order of checks shows in the rows: licensed with "Public" complains about the value,
    // which is case-sensitive, while licensed with the valid "private" complains about the mix. In
    // batch mode a last word with a slash, such as c/z, counts as a reference and leaves the value
    // missing, but "maybe" counts as a bad value. A list of " , " holds no references once blanks
    // are dropped.
    const std::vector<std::pair<V, std::string>> cases = {
        {{"acme/app", "Public"}, "visibility must be 'public' or 'private'"},
        {{"acme/app", "--pkg", "open"}, "--pkg must be 'public' or 'private'"},
        {{"acme/app", "--public-releases", "--private-releases"},
         "pass only one of --public-releases / --private-releases"},
        {{"acme/app", "--hide-source", "--show-source"}, "pass only one of --hide-source / --show-source"},
        {{"acme/app", "--preset", "Open"},
         "unknown preset 'Open'. Use open (alias: public) | licensed | private (alias: preview)."},
        {{"acme/app", "--preset", "licensed", "Public"}, "visibility must be 'public' or 'private'"},
        // A preset silently overriding a named axis could make a page public.
        {{"acme/app", "--preset", "licensed", "--show-source"}, kPresetAlone},
        {{"acme/app", "--preset", "licensed", "private"}, kPresetAlone},
        {{"acme/app", "--preset", "licensed", "--pkg", "private"}, kPresetAlone},
        {{"--batch", "a/x", "public", "--pkg", "private"},
         "batch mode sets the page axis only (public|private); the release/source/pkg axes and presets are per-page: "
         "run page visibility <ref> for those"},
        {{"--batch", "a/x", "c/z"},
         "batch mode needs the value: zuvu-zuzi page visibility --batch <refs> public|private"},
        {{"--batch", "a/x", "maybe"}, "batch visibility must be 'public' or 'private' (got 'maybe')"},
        {{"--batch", "a/x", "c/z", "maybe"}, "batch visibility must be 'public' or 'private' (got 'maybe')"},
        {{"--batch", "a/x", "private", "public"},
         "batch visibility got two values ('private' and 'public'); pass exactly one of public | private"},
        {{"--batch", " , ", "public"},
         "no refs to update: pass --batch owner/a,owner/b (or - for stdin) and/or --batch-file <path>"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        RegistryCli t;
        V full = {"visibility"};
        full.insert(full.end(), args.begin(), args.end());
        auto r = t.cli.run(page(full));
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], message);
        // Matters most for the batch rows, where a request sent before the check could already
        // have changed some pages.
        EXPECT_EQ(t.reg.request_count(), 0u);
    }
}

const char* const kBatch = "/api/pages/batch/visibility";

// Answers each chunk with every ref updated.
Reply all_ok(const RecordedRequest& req) {
    // The answer is built from the request, so it fits a chunk of any size: 50 references give
    // updated 50 and 50 results, and the merged totals can be checked against what was really
    // sent.
    const Json body = req.json();
    Json results = Json::array();
    for (const auto& ref : body["refs"]) results.push_back({{"ok", true}, {"ref", ref}});
    return Reply::json(200, {{"updated", body["refs"].size()}, {"results", results}});
}

// One reference per line, numbered from 0: refs_text(2) is "o/p0\no/p1\n". The text for a smaller
// n is a prefix of the text for a larger one, which the chunk test relies on when it cuts the list
// in two.
std::string refs_text(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += fmt::format("o/p{}\n", i);
    return text;
}

TEST(PageVisibilityBatch, LeadingReferenceAndValueWord) {
    struct Case {
        V args;
        Json refs;
        const char* value;
    };
    // A leading reference goes before the --batch list. C/Z matches c/z regardless of case and is
    // sent once. The same value given twice is accepted, whereas private together with public is
    // refused in the test above.
    const std::vector<Case> cases = {
        {{"private", "--batch", "a/x,b/y"}, Json({"a/x", "b/y"}), "private"},
        {{"C/Z", "public", "--batch", "c/z,d/w"}, Json({"c/z", "d/w"}), "public"},
        {{"e/v", "public", "--batch", "c/z"}, Json({"e/v", "c/z"}), "public"},
        {{"public", "public", "--batch", "c/z"}, Json({"c/z"}), "public"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RegistryCli t;
        t.reg.on("POST", kBatch, all_ok);
        V full = {"visibility"};
        full.insert(full.end(), c.args.begin(), c.args.end());
        auto r = t.cli.run(page(full));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json sent = t.only_request().json();
        EXPECT_EQ(sent["refs"], c.refs);
        EXPECT_EQ(sent["visibility"], c.value);
        const Json data = r.json_out()["data"];
        // Counted after duplicates are merged: the C/Z row names three references but requests 2.
        EXPECT_EQ(data["requested"], c.refs.size());
        EXPECT_EQ(data["updated"], c.refs.size());
        EXPECT_EQ(data["failed"], 0);
    }
}

TEST(PageVisibilityBatch, ChunksOfAHundredFromStdinAndFile) {
    // 100 just fills one call and must not trigger a second, empty one. 250 needs three calls of
    // 100, 100 and 50.
    for (int n : {100, 250}) {
        SCOPED_TRACE(n);
        RegistryCli t;
        t.reg.on("POST", kBatch, all_ok);
        // Half from standard input, the rest from a file.
        t.cli.write_file("refs.txt", "# batch\n" + refs_text(n).substr(refs_text(n / 2).size()));
        auto r = t.cli.run(
            page({"visibility", "private", "--batch", "-", "--batch-file", (t.cli.home() / "refs.txt").string()}),
            {.stdin_bytes = refs_text(n / 2)});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        auto reqs = t.reg.requests();
        // Rounds up: (100 + 99) / 100 is 1 and (250 + 99) / 100 is 3.
        ASSERT_EQ(reqs.size(), static_cast<std::size_t>((n + 99) / 100));
        for (std::size_t i = 0; i < reqs.size(); ++i)
            EXPECT_EQ(reqs[i].json()["refs"].size(), std::min<std::size_t>(100, n - i * 100));
        // References from standard input come before those from the file.
        EXPECT_EQ(reqs[0].json()["refs"][0], "o/p0");
        const Json env = r.json_out();
        EXPECT_EQ(env["data"]["requested"], n);
        EXPECT_EQ(env["data"]["updated"], n);
        // The results of all chunks end up in one list, as if a single call had been made.
        EXPECT_EQ(env["data"]["results"].size(), static_cast<std::size_t>(n));
        if (n == 100) {
            EXPECT_EQ(hint_codes(env), V{});
        } else {
            // The hint about splitting appears only when there was more than one call.
            ASSERT_EQ(hint_codes(env), V{"BATCH_CHUNKED"});
            EXPECT_EQ(env["hints"][0]["message"],
                      "250 refs sent as 3 calls of up to 100 (the server's per-call cap); one merged result below");
        }
    }
}

// Earlier chunks cannot be taken back, so a failure in the middle has to report what was already
// changed as well as the error itself.
TEST(PageVisibilityBatch, AFailingLaterChunkReportsWhatWasApplied) {
    struct Case {
        Reply second;
        std::optional<int> status;  // none: a transport failure
    };
    std::vector<Case> cases;
    cases.push_back({Reply::json(500, {{"error", "boom"}}), 500});
    // The answer starts as a 200 and then breaks off inside the JSON, so the 200 must not be taken
    // as a success or reported as the status.
    cases.push_back({Reply::cut_short(200, R"({"updated":)", 400), std::nullopt});
    for (auto& c : cases) {
        SCOPED_TRACE(c.status.value_or(0));
        RegistryCli t;
        // The counter is shared through a pointer, so it survives copies of the handler and counts
        // across calls.
        auto calls = std::make_shared<int>(0);
        t.reg.on("POST", kBatch, [calls, second = c.second](const RecordedRequest& req) {
            // The first chunk succeeds and each later one gets the failing answer, so a third call
            // would fail the count below.
            return ++*calls == 1 ? all_ok(req) : second;
        });
        auto r = t.cli.run(page({"visibility", "public", "--batch", "-"}), {.stdin_bytes = refs_text(250)});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(t.reg.requests().size(), 2u);  // the third chunk is never sent
        const Json env = r.json_err();
        const Json& data = env["data"];
        EXPECT_EQ(data["requested"], 250);
        EXPECT_EQ(data["updated"], 100);
        // Everything not confirmed counts as failed: the 100 references of the second chunk and
        // the 50 of the third, which was not sent. The results list still holds only the 100 that
        // were answered.
        EXPECT_EQ(data["failed"], 150);
        EXPECT_EQ(data["results"].size(), 100u);
        const V codes = hint_codes(env);
        // More hints may follow, but these two must come first and in this order.
        ASSERT_GE(codes.size(), 2u);
        EXPECT_EQ(codes[0], "BATCH_CHUNKED");
        EXPECT_EQ(codes[1], "BATCH_ABORTED");
        // An HTTP refusal passes on its status and body. A broken transfer has neither, so only
        // the presence of an error text is checked, as its wording is not fixed here.
        if (c.status) {
            EXPECT_EQ(data["http_status"], 500);
            EXPECT_EQ(data["response"], Json({{"error", "boom"}}));
            EXPECT_EQ(env["hints"][1]["message"],
                      "a later chunk failed (HTTP 500); 100 ref(s) from earlier chunks were already updated");
        } else {
            EXPECT_TRUE(data["error"].is_string()) << data;
            EXPECT_NE(env["hints"][1]["message"].get<std::string>().find("100 ref(s) from earlier chunks were "
                                                                         "already updated"),
                      std::string::npos);
        }
    }
    // The first chunk refused: the plain error envelope of that answer.
    RegistryCli t;
    t.reg.on("POST", kBatch, Reply::json(403, {{"error", "forbidden"}}));
    auto r = t.cli.run(page({"visibility", "public", "--batch", "-"}), {.stdin_bytes = refs_text(250)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(t.reg.requests().size(), 1u);
    EXPECT_EQ(r.json_err()["data"]["http_status"], 403);
    // Nothing was changed yet, so there is nothing to warn about. The envelope is a temporary
    // here, so the pointer may be compared with null but not used later.
    EXPECT_EQ(find_hint(r.json_err(), "BATCH_ABORTED"), nullptr);
}

TEST(PageVisibilityBatch, FailureSummaries) {
    // The extra keys are merged last and would replace ok or ref if they had the same name.
    const auto result = [](int i, bool ok, Json extra = Json::object()) {
        Json r = {{"ok", ok}, {"ref", fmt::format("o/p{}", i)}};
        r.update(extra);
        return r;
    };
    struct Case {
        const char* name;
        Json answer;
        int exit;
        V codes;
        std::string message;  // of the last hint, "" when not checked
        // Compared with the last hint as well, and skipped when empty.
        std::string action;
        Json failed;
    };
    // The first 30 entries fail and the last 10 succeed. The successful ones carry the same error
    // text, so a summary that looked at error instead of ok would count 40.
    Json thirty_of_forty = Json::array();
    for (int i = 0; i < 40; ++i) thirty_of_forty.push_back(result(i, i >= 30, {{"error", "not found"}}));
    std::string lines;
    // The summary spells out at most 25 failures, joined by "; ". With 30 failures it adds "(+5
    // more in results)".
    for (int i = 0; i < 25; ++i) lines += fmt::format("{}o/p{}: not found", i ? "; " : "", i);
    // 25 failures and one success, right at the limit, so the message must end without a "more"
    // note.
    Json exactly_25 = Json::array();
    for (int i = 0; i < 26; ++i) exactly_25.push_back(result(i, i == 25, {{"error", "not found"}}));
    // One update is enough for exit 0 and BATCH_PARTIAL; none gives exit 1. An APPROVAL_REQUIRED
    // entry has its error text replaced by an explanation and changes the advice, since a retry
    // would not help. Only a true boolean counts as ok, so "yes" is a failure, and an entry
    // without a ref is shown as "?". An answer with no results at all fails without a hint.
    const std::vector<Case> cases = {
        {"30 of 40",
         {{"updated", 10}, {"results", thirty_of_forty}},
         0,
         {"BATCH_PARTIAL"},
         "30 of 40 ref(s) did not update: " + lines + " (+5 more in results)",
         "re-run with only the failed refs once fixed; a ref you cannot manage reports as not found by design",
         30},
        {"exactly 25",
         {{"updated", 1}, {"results", exactly_25}},
         0,
         {"BATCH_PARTIAL"},
         "25 of 26 ref(s) did not update: " + lines,
         "",
         25},
        {"approval",
         {{"updated", 1},
          {"results", Json::array({result(0, false, {{"code", "APPROVAL_REQUIRED"}, {"error", "x"}}), result(1, true),
                                   result(2, false, {{"error", "ambiguous slug"}})})}},
         0,
         {"BATCH_PARTIAL"},
         "2 of 3 ref(s) did not update: o/p0: sensitive page; a pending approval request was filed, a manager "
         "approves from the page's Visibility panel in a browser; o/p2: ambiguous slug",
         "sensitive-flagged refs were NOT changed and now have pending approval requests (browser-only by design; do "
         "not retry them); re-run the rest once fixed",
         2},
        {"all failed",
         {{"updated", 0}, {"results", Json::array({result(0, false), {{"ok", "yes"}}})}},
         1,
         {"BATCH_FAILED"},
         "none of the 2 ref(s) updated: o/p0: failed; ?: failed",
         "check the refs (owner/slug) and that this token can manage them",
         2},
        {"nothing reported", {{"updated", 0}}, 1, {}, "", "", 0},
        // More updates than results never wraps "failed" around.
        {"over-reported", {{"updated", 5}, {"results", Json::array({result(0, true)})}}, 0, {}, "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryCli t;
        t.reg.on("POST", kBatch, Reply::json(200, c.answer));
        // The same two references are sent each time, though the first answer lists 40. The failed
        // count of 30 therefore has to come from the answer and not from the number of references
        // sent.
        auto r = t.cli.run(page({"visibility", "private", "--batch", "o/a,o/b"}));
        ASSERT_EQ(r.exit_code, c.exit) << r.describe();
        const Json env = c.exit == 0 ? r.json_out() : r.json_err();
        EXPECT_EQ(hint_codes(env), c.codes);
        EXPECT_EQ(env["data"]["failed"], c.failed);
        EXPECT_EQ(env["data"]["visibility"], "private");
        if (!c.message.empty()) {
            EXPECT_EQ(env["hints"].back()["message"], c.message);
        }
        if (!c.action.empty()) {
            EXPECT_EQ(env["hints"].back()["action"], c.action);
        }
    }
}

}  // namespace
}  // namespace vorl_duvu::test
