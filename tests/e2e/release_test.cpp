// zuvu-zuzi release against the fake registry: the verbs' routes and bodies,
// the refusals that send nothing, the "unavailable" answers, and the hints.

#include <gtest/gtest.h>

#include "support/grammar_lines.hpp"
#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

TEST(Release, VerbsSendTheirRequest) {
    // A row is the arguments, the method, the target and the body, empty where none is expected.
    // The slash between owner and slug stays a path separator, but a version or file name is
    // encoded as one segment: 1.0.0+b/2 becomes 1.0.0%2Bb%2F2. Platform names are normalised
    // first, so win32 goes out as windows and " Darwin " as macos, with "from" falling back to
    // any.
    expect_requests({
        {{"release", "create", "acme/tool", "2.1.0", "--changelog", "fixes"},
         "POST",
         "/api/pages/acme/tool/releases",
         R"({"version":"2.1.0","changelog":"fixes"})"},
        {{"release", "create", "tool", "2.1.0", "--title", "T", "--changelog", "c", "--binary-path", "bin/x"},
         "POST",
         "/api/pages/tool/releases",
         R"({"version":"2.1.0","title":"T","changelog":"c","binary_path":"bin/x"})"},
        {{"release", "list", "pg_abc"}, "GET", "/api/pages/pg_abc/releases", ""},
        {{"release", "view", "foo", "1.0.0"}, "GET", "/api/pages/foo/releases/1.0.0", ""},
        {{"release", "view", "acme/my tool", "1.0.0+b/2"},
         "GET",
         "/api/pages/acme/my%20tool/releases/1.0.0%2Bb%2F2",
         ""},
        {{"release", "assets", "acme/tool", "1 0"}, "GET", "/api/packages/acme/tool/1%200/assets", ""},
        {{"release", "notes", "acme/tool", "1.0", "-m", " text \n"},
         "PUT",
         "/api/packages/acme/tool/1.0/notes",
         R"({"notes":" text \n"})"},
        {{"release", "platform", "acme/tool", "1.0", "Linux"},
         "PUT",
         "/api/packages/acme/tool/1.0/platform",
         R"({"platform":"linux","from":"any"})"},
        {{"release", "platform", "acme/tool", "1.0", "win32", "--from", " Darwin "},
         "PUT",
         "/api/packages/acme/tool/1.0/platform",
         R"({"platform":"windows","from":"macos"})"},
        {{"release", "edit", "acme/tool", "1.0", "--title", "New"},
         "PATCH",
         "/api/pages/acme/tool/releases/1.0",
         R"({"title":"New"})"},
        {{"release", "edit", "acme/tool", "1.0", "--changelog", "c"},
         "PATCH",
         "/api/pages/acme/tool/releases/1.0",
         R"({"changelog":"c"})"},
        {{"release", "delete-asset", "acme/tool", "1.0", "a b/c#d.tgz"},
         "DELETE",
         "/api/packages/acme/tool/1.0/assets/a%20b%2Fc%23d.tgz",
         ""},
        {{"release", "delete", "acme/tool", "1.0.0", "--confirm"},
         "DELETE",
         "/api/packages/acme/tool/releases/1.0.0",
         ""},
        {{"release", "delete", "acme/tool", "1.0.0", "--confirm", "--force"},
         "DELETE",
         "/api/packages/acme/tool/releases/1.0.0?force=true",
         ""},
    });
}

// When both forms are given, the file wins over the inline text, so the word "ignored" must not
// reach either body. The leading blanks, the blank line and the final newline of notes.md must
// survive, because trimming would change the user's Markdown.
TEST(Release, FilesForNotesAndEditAreSentWhole) {
    RegistryCli t;
    t.reg.on("PUT", "/api/packages/acme/tool/1.0/notes", Reply::json(200, {{"ok", true}}));
    t.reg.on("PATCH", "/api/pages/acme/tool/releases/1.0", Reply::json(200, {{"ok", true}}));
    t.cli.write_file("notes.md", "# Notes\n\n  kept as is  \n");
    auto r = t.cli.run({"release", "notes", "acme/tool", "1.0", "-m", "ignored", "--file", "notes.md", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(t.only_request().body, R"({"notes":"# Notes\n\n  kept as is  \n"})");

    // Drops the recorded PUT, so that only_request below sees the PATCH alone.
    t.reg.clear_requests();
    r = t.cli.run({"release", "edit", "acme/tool", "1.0", "--changelog", "ignored", "--changelog-file", "notes.md"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(t.only_request().body, R"({"changelog":"# Notes\n\n  kept as is  \n"})");
}

TEST(Release, RefusalsSendNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Written for `release assets`; the rows for verify and upload derive their text from it.
    const std::string bare =
        "`release assets` needs an owner-qualified reference (<owner>/<slug>), got the bare slug 'foo'. Bare slugs "
        "misparse on the release routes and come back as a confusing \"not found\". Find the owner with: zuvu-zuzi "
        "discover search -q foo";
    // The 6 passed to replace is the length of "assets", the word taken out, not of the verb put
    // in. Two rows with the bare slug foo expect another message: delete stops at the missing
    // --confirm, and notes at the unreadable file. The value linux-x64 is refused by the platform
    // verb, while upload splits it into linux and x64 and then finds that x64 disagrees with
    // --arch arm64.
    const Case cases[] = {
        {{"release", "assets", "foo", "1.0"}, bare},
        {{"release", "verify", "foo", "1.0"}, std::string(bare).replace(bare.find("assets"), 6, "verify")},
        {{"release", "upload", "foo", "1.0", "x"}, std::string(bare).replace(bare.find("assets"), 6, "upload")},
        {{"release", "delete", "foo", "1.0.0"},
         "refusing to delete release 1.0.0: this unpublishes the whole version (every platform's tarball + assets + "
         "tag) and re-points 'latest'. Re-run with --confirm."},
        {{"release", "edit", "acme/tool", "1.0"}, "nothing to edit: pass --title and/or --changelog/--changelog-file"},
        {{"release", "edit", "acme/tool", "1.0", "--changelog-file", "missing.md"}, "No such file or directory"},
        {{"release", "notes", "acme/tool", "1.0"}, "provide --message \"...\" or --file notes.md"},
        {{"release", "notes", "foo", "1.0", "--file", "missing.md"}, "reading missing.md: No such file or directory"},
        {{"release", "notes", "acme/tool", "1.0", "--file", "bad.md"},
         "reading bad.md: stream did not contain valid UTF-8"},
        {{"release", "platform", "acme/tool", "1.0", "linux-x64"},
         "'linux-x64' names an arch (x64) but this flag sets only the platform axis: pass --platform linux and set the "
         "arch separately"},
        {{"release", "platform", "acme/tool", "1.0", "linux", "--from", "beos"},
         "invalid platform 'beos': use any | windows | macos | linux"},
        {{"release", "upload", "acme/tool", "1.0", "x", "--platform", "linux-x64", "--arch", "arm64"},
         "conflicting arch: --platform says 'x64' but --arch says 'arm64' -- pass one or make them agree"},
        {{"release", "upload", "acme/tool", "1.0", "x", "--arch", "i386"},
         "invalid arch 'i386': use x64 | arm64 | universal | any"},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        // Neither 0xff nor 0xfe can occur in UTF-8, so reading this file as text must fail. It is
        // written for every row though one uses it; missing.md must stay absent.
        t.cli.write_file("bad.md", std::string("\xff\xfe", 2));
        auto args = c.args;
        args.push_back("--json");
        auto r = t.cli.run(args);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], c.error) << r.describe();
        // No route is registered in this test, so the count is what shows that the refusal came
        // before any request. The verb labels a failing row.
        EXPECT_EQ(t.reg.request_count(), 0u) << c.args[1];
    }
}

TEST(Release, RoutesNotDeployedAnswerUnavailable) {
    struct Case {
        std::vector<std::string> args;
        std::string method, path;
        Reply reply;
        int exit_code;  // 0: "unavailable"
    };
    const std::string edit = "/api/pages/acme/tool/releases/1.0";
    const std::string asset = "/api/packages/acme/tool/1.0/assets/x.tgz";
    const std::vector<std::string> edit_args = {"release", "edit", "acme/tool", "1.0", "--title", "T"};
    const std::vector<std::string> asset_args = {"release", "delete-asset", "acme/tool", "1.0", "x.tgz"};
    // The same status can go either way. For edit, a 404 or 405 without a "code" in a JSON body
    // counts as a route that isn't there, while one with a code is a real error. For delete-asset,
    // 405 means unavailable even with a code, and only the 404 carrying NOT_FOUND stays an error.
    const Case cases[] = {
        {edit_args, "PATCH", edit, Reply::json(405, {{"error", "x"}}), 0},
        {edit_args, "PATCH", edit, Reply::bytes(404, "Not Found", "text/plain"), 0},
        {edit_args, "PATCH", edit, Reply::json(405, {{"code", "METHOD"}}), 1},
        {edit_args, "PATCH", edit, Reply::json(404, {{"code", "NOT_FOUND"}}), 1},
        {asset_args, "DELETE", asset, Reply::json(405, {{"code", "METHOD"}}), 0},
        {asset_args, "DELETE", asset, Reply::empty(404), 0},
        {asset_args, "DELETE", asset, Reply::json(404, {{"code", "NOT_FOUND"}}), 1},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.reg.on(c.method, c.path, c.reply);
        auto args = c.args;
        args.push_back("--json");
        auto r = t.cli.run(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.describe();
        // Error rows end here, as the checks below read the envelope of a successful exit.
        if (c.exit_code != 0) {
            EXPECT_EQ(r.json_err()["status"], "error");
            continue;
        }
        const Json env = r.json_out();
        EXPECT_EQ(env["status"], "unavailable");
        // An ASSERT, because hints[0] is read below and needs the list to hold an entry.
        ASSERT_EQ(hint_codes(env), std::vector<std::string>{"ENDPOINT_NOT_YET_AVAILABLE"});
        if (c.args[1] == "edit") {
            // The data repeats only what the command line named; nothing from the registry's reply
            // is mixed in. The compact text also pins the order of the keys.
            EXPECT_EQ(core::json::to_compact(env["data"]), R"({"reference":"acme/tool","version":"1.0"})");
            EXPECT_EQ(env["hints"][0]["cmd"], "zuvu-zuzi release notes acme/tool 1.0 -m \"...\"");
        } else {
            EXPECT_EQ(core::json::to_compact(env["data"]),
                      R"({"reference":"acme/tool","version":"1.0","filename":"x.tgz"})");
            EXPECT_EQ(env["hints"][0]["message"],
                      "this registry does not serve single-asset deletion (the route is live on prod)");
            // Unlike edit, which points to release notes, this verb has no other command to offer.
            EXPECT_FALSE(env["hints"][0].contains("cmd"));
        }
    }
}

// The hint needs a "releases" value that is an array and has no elements. A null or a missing key
// is not taken as an empty list, so neither gets the hint.
TEST(Release, ListHintsOnlyAnEmptyReleasesArray) {
    // Each answer is already in compact form, because the same string serves as the reply and as
    // the expected data.
    const std::pair<const char*, bool> cases[] = {
        {R"({"releases":[]})", true},
        {R"({"releases":[{"version":"1"}]})", false},
        {R"({"releases":null})", false},
        {R"({})", false},
    };
    for (const auto& [answer, hinted] : cases) {
        RegistryCli t;
        t.reg.on("GET", "/api/pages/acme/tool/releases", Reply::json(200, Json::parse(answer)));
        auto r = t.cli.run({"release", "list", "acme/tool", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(core::json::to_compact(env["data"]), answer);
        const Json* hint = find_hint(env, "RELEASE_LIST_EMPTY");
        EXPECT_EQ(hint != nullptr, hinted) << answer;
        // Keeps a missing hint a plain test failure instead of a null dereference.
        if (hint) {
            EXPECT_EQ((*hint)["cmd"], "zuvu-zuzi release assets acme/tool <version>");
        }
    }
    // A failed list must exit with 1 and carry the registry's status, not pass for an empty one.
    RegistryCli t;
    t.reg.on("GET", "/api/pages/acme/tool/releases", Reply::json(500, {{"error", "boom"}}));
    auto r = t.cli.run({"release", "list", "acme/tool", "--json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.json_err()["data"]["http_status"], 500);
}

}  // namespace
}  // namespace vorl_duvu::test
