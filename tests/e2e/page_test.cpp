// zuvu-zuzi page against the fake registry: routes, bodies in key order,
// envelopes, hints and exit statuses of every built verb.

#include <gtest/gtest.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

using V = std::vector<std::string>;

// Takes base by value, so shared constants such as kCreate are copied, not changed. The result is
// base followed by more, in order, as a command line needs. Calls nest: with(with(kCreate, extra),
// {"--json"}) gives the create command, the row's flags, then --json.
V with(V base, const V& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Has no --because, so that ChecksBeforeSending can add its own reason without the flag appearing
// twice. It must stay above kCreate, which is built from it: objects in one source file are
// initialised in the order they are defined.
const V kCreateWithoutReason = {"page", "create", "usb-c-hub", "--brief", "A hub"};
// The reason is 36 characters long, clear of the 20-character minimum that ChecksBeforeSending
// pins down. The same text is repeated in kBecauseNote, so the two must change together.
const V kCreate = with(kCreateWithoutReason, {"--because", "no page covers USB-C hubs yet at all"});

// Expected on standard error for a create whose checks pass, even with --json. The tests compare
// it byte for byte, newlines included, and RefusalIsTheErrorEnvelope also uses its length to find
// where the envelope starts.
const char* const kBecauseNote =
    "creating usb-c-hub because: no page covers USB-C hubs yet at all\n"
    "(the wiki-bloat rule: before creating anything, first find where it should already live)\n";
// Follows kBecauseNote when the typed type is not spelled exactly "hardware" but is sent as such.
// Both "component" and "HardWare" bring it out; "hardware" itself does not.
const char* const kTypeNote =
    "note: the wiki calls this type 'hardware' now (component is the accepted legacy spelling); creating it as "
    "hardware\n";

// Runs one create per row and checks the request body, standard error and envelope together. With
// no --title the slug supplies one, usb-c-hub becoming "USB C Hub", and with no --version the body
// says 0.1.0.
TEST(PageCreate, BodiesNotesAndHints) {
    struct Case {
        V extra;
        const char* body;  // compact
        // True for the rows that type "component" or "HardWare", where the body still has to say
        // "hardware".
        bool type_note;
        V codes;
    };
    // The owner is acme so that the last row, which passes --org acme, gets the org it asked for
    // and therefore no ORG_NOT_APPLIED hint.
    const Json answer = Json::parse(R"({"page": {"owner": "acme", "slug": "usb-c-hub"}})");
    // Body order does not follow flag order: the sixth row passes --chrome first and --headline
    // last, yet hero lists headline, subhead, screenshot, chrome. Chrome has three states: true,
    // false, or left out when neither flag is given, as in the last row. A --source-url alone
    // still makes a source object, with an empty tool, and that is enough to hold back
    // SOURCE_AVAILABLE.
    const std::vector<Case> cases = {
        {{"--type", "app"},
         R"({"slug":"usb-c-hub","type":"app","title":"USB C Hub","brief":"A hub","version":"0.1.0"})",
         false,
         {}},
        {{"--type", "component", "--title", " My  Hub ", "--version", "2.0.0", "--private"},
         R"({"slug":"usb-c-hub","type":"hardware","title":" My  Hub ","brief":"A hub","version":"2.0.0","visibility":"private"})",
         true,
         {"SOURCE_AVAILABLE"}},
        {{"--type", "hardware", "--kind", "board", "--mpn", "X-1", "--source", "kicad@8.0"},
         R"({"slug":"usb-c-hub","type":"hardware","title":"USB C Hub","brief":"A hub","version":"0.1.0","kind":"board","component":{"mpn":"X-1"},"source":{"tool":"kicad","version":"8.0"}})",
         false,
         {}},
        {{"--type", "HardWare", "--source-url", "https://src"},
         R"({"slug":"usb-c-hub","type":"hardware","title":"USB C Hub","brief":"A hub","version":"0.1.0","source":{"tool":"","url":"https://src"}})",
         true,
         {}},
        {{"--type", "skill", "--no-chrome"},
         R"({"slug":"usb-c-hub","type":"skill","title":"USB C Hub","brief":"A hub","version":"0.1.0","hero":{"chrome":false}})",
         false,
         {}},
        {{"--type", "app", "--chrome", "--screenshot", "s.png", "--subhead", "Sub head!", "--headline", "Head"},
         R"({"slug":"usb-c-hub","type":"app","title":"USB C Hub","brief":"A hub","version":"0.1.0","hero":{"headline":"Head","subhead":"Sub head!","screenshot":"s.png","chrome":true}})",
         false,
         {}},
        {{"--type", "app", "--headline", "Head", "--org", "acme"},
         R"({"slug":"usb-c-hub","type":"app","title":"USB C Hub","brief":"A hub","version":"0.1.0","org":"acme","hero":{"headline":"Head"}})",
         false,
         {}},
    };
    for (const auto& c : cases) {
        // Adds the row's flags to any failure message below, since every row fails on the same
        // source lines.
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        RegistryCli t;
        t.reg.on("POST", "/api/pages", Reply::json(201, answer));
        auto r = t.cli.run(with(with(kCreate, c.extra), {"--json"}));
        // ASSERT leaves the whole test, so later rows do not run after a bad exit. The checks
        // below would mean little without a successful run.
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        auto req = t.only_request();
        EXPECT_EQ(req.target, "/api/pages");
        // Compared as text rather than as parsed JSON, so member order and spacing count as well
        // as values.
        EXPECT_EQ(req.body, c.body);
        // An exact match, so any extra line on standard error fails the row. The notes go there so
        // that standard output holds nothing but the JSON envelope.
        EXPECT_EQ(r.err, std::string(kBecauseNote) + (c.type_note ? kTypeNote : ""));
        const Json env = r.json_out();
        EXPECT_EQ(env["data"], answer);
        EXPECT_EQ(hint_codes(env), c.codes);
    }
}

// Hint commands take owner and slug from the registry's answer and fall back to what was asked
// for. An answer of bob/usb-c-hub-2 is therefore the page named in the transfer command, although
// the user typed usb-c-hub.
TEST(PageCreate, SourceAndOrgHintsNameTheAnswersPage) {
    struct Case {
        V extra;
        Json answer;
        V codes;
        V cmds;
    };
    // In the fourth row the slug is the number 7, not text, so the requested usb-c-hub is used,
    // and the whole 'b;ob/usb-c-hub' is quoted as one word. That row also fixes the order when
    // both hints apply: source first, then org. In the last row owner 5 counts as "", which
    // differs from acme, so the hint appears and the command starts with a bare slash.
    const std::vector<Case> cases = {
        // Without a page object the owner is the placeholder.
        {{"--type", "component"},
         Json::object(),
         {"SOURCE_AVAILABLE"},
         {"zuvu-zuzi page edit <owner>/usb-c-hub --source <tool>"}},
        {{"--type", "component", "--org", "acme"},
         Json::parse(R"({"page": {"owner": "acme", "slug": "usb-c-hub"}})"),
         {"SOURCE_AVAILABLE"},
         {"zuvu-zuzi page edit acme/usb-c-hub --source <tool>"}},
        {{"--type", "app", "--org", "acme"},
         Json::parse(R"({"page": {"owner": "bob", "slug": "usb-c-hub-2"}})"),
         {"ORG_NOT_APPLIED"},
         {"zuvu-zuzi repo transfer bob/usb-c-hub-2 --to-org acme"}},
        // Values from the registry or the user that a shell would split are quoted.
        {{"--type", "component", "--org", "my org"},
         Json::parse(R"({"page": {"owner": "b;ob", "slug": 7}})"),
         {"SOURCE_AVAILABLE", "ORG_NOT_APPLIED"},
         {"zuvu-zuzi page edit 'b;ob/usb-c-hub' --source <tool>",
          "zuvu-zuzi repo transfer 'b;ob/usb-c-hub' --to-org 'my org'"}},
        // An owner that is no text is empty for the comparison.
        {{"--type", "app", "--org", "acme"},
         Json::parse(R"({"page": {"owner": 5}})"),
         {"ORG_NOT_APPLIED"},
         {"zuvu-zuzi repo transfer /usb-c-hub --to-org acme"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        RegistryCli t;
        t.reg.on("POST", "/api/pages", Reply::json(200, c.answer));
        auto r = t.cli.run(with(with(kCreate, c.extra), {"--json"}));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        // Must be an ASSERT: the loop below indexes hints by the position of each command, and
        // each row has as many commands as codes. With fewer hints than expected, the loop would
        // read past the array.
        ASSERT_EQ(hint_codes(env), c.codes);
        for (std::size_t i = 0; i < c.cmds.size(); ++i) EXPECT_EQ(env["hints"][i]["cmd"], c.cmds[i]);
    }

    // The table above checks codes and commands; this run pins the level, message and action of
    // ORG_NOT_APPLIED. Asking for acme and getting bob must name both in the message.
    RegistryCli t;
    t.reg.on("POST", "/api/pages", Reply::json(200, Json::parse(R"({"page": {"owner": "bob", "slug": "s"}})")));
    auto r = t.cli.run(with(kCreate, {"--type", "app", "--org", "acme", "--json"}));
    const Json env = r.json_out();
    const Json& hint = env["hints"][0];
    EXPECT_EQ(hint["level"], "warn");
    EXPECT_EQ(hint["message"],
              "asked for org 'acme' but the page was created under 'bob' -- this registry silently ignored org "
              "(pre-org-support or rolled back)");
    EXPECT_EQ(hint["action"], "move it, then report the registry version");
}

// Refusals made by the client itself: exit status 1, an error on standard error, nothing on
// standard output and no request. Rows with an empty error prove the opposite, that a reason just
// long enough does go out.
TEST(PageCreate, ChecksBeforeSending) {
    // Shows that the length is counted in characters: é takes two bytes, so a byte count would
    // reach 20 and let this reason through. The literal is split after \xA9 because a hex escape
    // takes in every hex digit that follows, and b to f are hex digits.
    const std::string nineteen =
        "  \xC3\xA9"
        "bcdefghijklmnopqrs\t";  // 19 characters, 20 bytes, once trimmed
    struct Case {
        V extra;
        std::string error;  // empty: the request is sent
    };
    // The {} marks where the trimmed reason is quoted; reason_for fills it in.
    const std::string reason_error =
        "--because must actually answer the wiki-bloat question: why is no EXISTING page the right home for this "
        "content? ('{}' does not). Search first (zuvu-zuzi discover search -q \"...\"), and if a page already covers "
        "this ground, add to it instead of creating a sibling";
    // Works on a copy, so the template can be used again for the next row. The template must keep
    // its {}: if find came back with npos, replace would throw std::out_of_range.
    const auto reason_for = [&](std::string quoted) {
        std::string text = reason_error;
        text.replace(text.find("{}"), 2, quoted);
        return text;
    };
    // The first row expects the reason quoted without its outer spaces and tab. The fourth row has
    // two faults, a short reason and a wrongly cased kind, and expects the kind error, which fixes
    // the order of the checks.
    const std::vector<Case> cases = {
        {{"--because", nineteen},
         reason_for("\xC3\xA9"
                    "bcdefghijklmnopqrs")},
        {{"--because",
          " \xE3\x80\x80"
          "abcdefghijklmnopqrst\xE3\x80\x80"},
         ""},  // 20 once U+3000 is trimmed
        {{"--because", "x"}, reason_for("x")},
        // The kind is checked first, exactly as written.
        {{"--because", "x", "--kind", "Board"},
         "--kind must be one of: component | molecule | board | project | equipment (got 'Board')"},
        {{"--because", "no page covers USB-C hubs yet at all", "--kind", "equipment"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        RegistryCli t;
        t.reg.on("POST", "/api/pages", Reply::json(200, Json::object()));
        // Starts from kCreateWithoutReason because each row brings its own --because.
        auto r = t.cli.run(with(with(kCreateWithoutReason, {"--type", "app"}), with(c.extra, {"--json"})));
        // An accepted row must have sent exactly one request; the continue then skips the refusal
        // checks, which would all be wrong for it.
        if (c.error.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_EQ(t.reg.request_count(), 1u);
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], c.error);
        EXPECT_EQ(r.out, "");
        // The note announcing the creation may be printed only after the checks have passed, or
        // the user would read about a page that was never asked for.
        EXPECT_EQ(r.err.find("creating usb-c-hub"), std::string::npos) << r.err;
        EXPECT_EQ(t.reg.request_count(), 0u);
    }
}

// Here the registry refuses, not the client, so kBecauseNote has already been printed when the 422
// arrives. Standard error then holds plain text followed by the JSON envelope. Type app is used so
// that no type note comes between them.
TEST(PageCreate, RefusalIsTheErrorEnvelope) {
    RegistryCli t;
    t.reg.on("POST", "/api/pages", Reply::json(422, {{"error", "hero required"}, {"code", "HERO_REQUIRED_AT_CREATE"}}));
    auto r = t.cli.run(with(kCreate, {"--type", "app", "--json"}));
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    // The two lines about the reason come first, before the request.
    ASSERT_TRUE(r.err.starts_with(kBecauseNote)) << r.err;
    // Cuts off the note and parses the rest. The ASSERT above guarantees that the prefix is there,
    // so substr cannot start past the end. The string_view is needed for the length, as
    // kBecauseNote is a plain pointer.
    const Json env = core::json::parse(r.err.substr(std::string_view(kBecauseNote).size()));
    EXPECT_EQ(env["status"], "error");
    EXPECT_EQ(env["data"]["http_status"], 422);
    EXPECT_EQ(env["data"]["response"]["code"], "HERO_REQUIRED_AT_CREATE");
    EXPECT_EQ(r.out, "");
}

// An edit sends just the fields that were given, in the client's own order, while repeated tags
// keep the order typed: --tag b --title T --tag a gives title first, then ["b","a"]. Without
// --changelog the text is built from the names of the changed fields.
TEST(PageEdit, BodiesAndTheEditedHint) {
    struct Case {
        V extra;
        const char* body;
        // The text before JSON escaping. The body carries My \"msg\" with backslashes, but the
        // hint message quotes it raw.
        const char* changelog;
    };
    const std::vector<Case> cases = {
        {{"--source-url", "https://u"},
         R"({"source":{"tool":"","url":"https://u"},"changelog":"Edited via zuvu-zuzi: source"})",
         "Edited via zuvu-zuzi: source"},
        {{"--tag", "b", "--title", "T", "--tag", "a"},
         R"({"title":"T","tags":["b","a"],"changelog":"Edited via zuvu-zuzi: title, tags"})",
         "Edited via zuvu-zuzi: title, tags"},
        {{"--brief", "B", "--source", "kicad", "--changelog", "My \"msg\""},
         R"({"brief":"B","source":"kicad","changelog":"My \"msg\""})",
         "My \"msg\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        RegistryCli t;
        t.reg.on("PATCH", "/api/pages/acme/my%20hub", Reply::json(200, {{"ok", true}}));
        // The slash separates owner and slug in the route, while the space inside the slug has to
        // arrive as %20.
        auto r = t.cli.run(with(with({"page", "edit", "acme/my hub"}, c.extra), {"--json"}));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        auto req = t.only_request();
        EXPECT_EQ(req.method, "PATCH");
        EXPECT_EQ(req.target, "/api/pages/acme/my%20hub");
        EXPECT_EQ(req.body, c.body);
        const Json env = r.json_out();
        ASSERT_EQ(hint_codes(env), V{"PAGE_EDITED"});
        EXPECT_EQ(env["hints"][0]["message"],
                  std::string("page.json updated, committed (\"") + c.changelog +
                      "\"), and reindexed in one call; the tag set you pass REPLACES the previous set");
        EXPECT_FALSE(env["hints"][0].contains("cmd"));
    }

    // A changelog describes an edit but is not one, so passing it alone is refused before anything
    // is sent.
    RegistryCli t;
    auto r = t.cli.run({"page", "edit", "acme/hub", "--changelog", "only this", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.json_err()["data"]["error"],
              "nothing to edit: pass at least one of --title / --brief / --tag / --source");
    EXPECT_EQ(t.reg.request_count(), 0u);
}

TEST(PageSimpleVerbs, RoutesAndBodies) {
    // A reference is split at its first slash only, so a/b/c becomes owner a and slug b%2Fc, and
    // pg_9 stays a single segment. A POST with nothing to say sends {}, while GET and DELETE send
    // no body. The author verb passes "@bob x" on with its @, unlike page share, which strips it.
    // Trending maps component to hardware just as create does.
    expect_requests({
        {{"page", "author", "acme/hub"}, "POST", "/api/pages/acme/hub/author", "{}"},
        {{"page", "author", "hub", "--user", "@bob x"}, "POST", "/api/pages/hub/author", R"({"user":"@bob x"})"},
        {{"page", "star", "pg_9"}, "POST", "/api/pages/pg_9/star", "{}"},
        {{"page", "star", "a/b/c", "--remove"}, "DELETE", "/api/pages/a/b%2Fc/star", ""},
        {{"page", "stars"}, "GET", "/api/me/stars", ""},
        {{"page", "health", "acme/hub"}, "GET", "/api/pages/acme/hub/health", ""},
        {{"page", "trending"}, "GET", "/api/trending", ""},
        {{"page", "trending", "--limit", "5", "--type", "component"}, "GET", "/api/trending?limit=5&type=hardware", ""},
        {{"page", "trending", "--type", "a b"}, "GET", "/api/trending?type=a%20b", ""},
        {{"page", "sensitive", "acme/hub", "--clear"},
         "POST",
         "/api/pages/acme/hub/sensitive",
         R"({"sensitive":false})"},
    });
}

// Whatever status the registry refuses with, the command exits with 1, keeps standard output empty
// and puts the status and the untouched response body in the envelope.
TEST(PageSimpleVerbs, FailuresEndWithTheErrorEnvelope) {
    struct Case {
        V args;
        std::string method, path;
        int status;
        Json body;
    };
    // Several rows sit next to cases that succeed elsewhere. A trending 404 with the code
    // NOT_FOUND is an error here, whereas PageTrending expects "unavailable" when there is no
    // code. APPROVAL_REQUIRED counts as a filed request only for --clear with status 403, so --set
    // with 403 and --clear with 409 both fail.
    const std::vector<Case> cases = {
        {{"page", "author", "acme/hub", "--user", "bob"},
         "POST",
         "/api/pages/acme/hub/author",
         403,
         {{"code", "FORBIDDEN"}}},
        {{"page", "health", "acme/hub"}, "GET", "/api/pages/acme/hub/health", 500, Json::object()},
        {{"page", "stars"}, "GET", "/api/me/stars", 401, {{"error", "no"}}},
        {{"page", "star", "a/b"}, "POST", "/api/pages/a/b/star", 404, {{"code", "NOT_FOUND"}}},
        {{"page", "trending"}, "GET", "/api/trending", 404, {{"code", "NOT_FOUND"}}},
        {{"page", "stats", "a/b"}, "GET", "/api/pages/a/b", 404, {{"error", "no page"}}},
        {{"page", "shares", "a/b"}, "GET", "/api/pages/a/b/grants", 403, {{"error", "managers only"}}},
        {{"page", "sensitive", "a/b", "--clear"}, "POST", "/api/pages/a/b/sensitive", 403, {{"code", "FORBIDDEN"}}},
        // The approval code on a --set call is an ordinary refusal.
        {{"page", "sensitive", "a/b", "--set"},
         "POST",
         "/api/pages/a/b/sensitive",
         403,
         {{"code", "APPROVAL_REQUIRED"}}},
        {{"page", "sensitive", "a/b", "--clear"},
         "POST",
         "/api/pages/a/b/sensitive",
         409,
         {{"code", "APPROVAL_REQUIRED"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RegistryCli t;
        t.reg.on(c.method, c.path, Reply::json(c.status, c.body));
        auto r = t.cli.run(with(c.args, {"--json"}));
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        const Json env = r.json_err();
        EXPECT_EQ(env["status"], "error");
        EXPECT_EQ(env["data"]["http_status"], c.status);
        EXPECT_EQ(env["data"]["response"], c.body);
        // One request per failure: a refusal is not retried, not even the 500.
        EXPECT_EQ(t.reg.request_count(), 1u);
    }
}

// Adding a grant is a POST with the handle in the body; removing one is a DELETE with the handle
// in the path. Leading @ signs are dropped either way, so "@@bob" is sent as "bob".
TEST(PageShare, GrantsAndTheirHints) {
    struct Case {
        V args;
        std::string method, target, body;
        Json answer;
        V codes;
    };
    // GRANT_EXISTS needs granted to be the boolean false on an add. The string "false", a missing
    // member and a false on --remove all give no hint. In the path, "@a b/c" becomes a%20b%2Fc, so
    // its slash cannot start a new segment.
    const std::vector<Case> cases = {
        {{"--user", "@@bob"},
         "POST",
         "/api/pages/acme/hub/grants",
         R"({"user":"bob"})",
         {{"granted", false}},
         {"GRANT_EXISTS"}},
        {{"--user", "bob"}, "POST", "/api/pages/acme/hub/grants", R"({"user":"bob"})", {{"granted", true}}, {}},
        {{"--user", "bob"}, "POST", "/api/pages/acme/hub/grants", R"({"user":"bob"})", {{"granted", "false"}}, {}},
        {{"--user", "bob"}, "POST", "/api/pages/acme/hub/grants", R"({"user":"bob"})", Json::object(), {}},
        // Granting to no handle is the registry's to judge: it goes out as typed.
        {{"--user", "@"}, "POST", "/api/pages/acme/hub/grants", R"({"user":""})", Json::object(), {}},
        {{"--user", "@a b/c", "--remove"},
         "DELETE",
         "/api/pages/acme/hub/grants/a%20b%2Fc",
         "",
         {{"granted", false}},
         {}},
        // The server's hints first, then its "hint", then the verb's own.
        {{"--user", "bob"},
         "POST",
         "/api/pages/acme/hub/grants",
         R"({"user":"bob"})",
         Json::parse(R"({"granted": false, "hint": "tell bob", "hints": [{"code": "X", "message": "x"}]})"),
         {"X", "SERVER_HINT", "GRANT_EXISTS"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RegistryCli t;
        t.reg.on(c.method, c.target, Reply::json(200, c.answer));
        auto r = t.cli.run(with(with({"page", "share", "acme/hub"}, c.args), {"--json"}));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        auto req = t.only_request();
        EXPECT_EQ(req.method, c.method);
        EXPECT_EQ(req.target, c.target);
        EXPECT_EQ(req.body, c.body);
        const Json env = r.json_out();
        // The data is the whole answer, even in the last row: the server's hint and hints are
        // copied into the envelope's list, not moved out of the data.
        EXPECT_EQ(env["data"], c.answer);
        EXPECT_EQ(hint_codes(env), c.codes);
        // Null for rows without this hint, which then skip the block. The codes check above
        // already catches a hint that should be there. Rows that have it all grant to bob, hence
        // the fixed @bob.
        if (const Json* exists = find_hint(env, "GRANT_EXISTS")) {
            EXPECT_EQ((*exists)["message"], "@bob already had read access; nothing changed");
            EXPECT_EQ((*exists)["level"], "info");
        }
    }
}

// An add with an empty handle is left to the registry, but a remove puts the handle in the path,
// where an empty one would leave a route that names no grant. The client therefore stops it,
// quoting the value as typed, "@@@" and not the stripped "".
TEST(PageShare, RemovingAnEmptyHandleSendsNothing) {
    for (const std::string user : {"@", "@@@", ""}) {
        RegistryCli t;
        auto r = t.cli.run({"page", "share", "acme/hub", "--user", user, "--remove", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"],
                  "--user names no handle (got '" + user + "'); pass the grantee's handle, e.g. --user alice");
        EXPECT_EQ(t.reg.request_count(), 0u);
    }
    // A dot handle would climb out of the grant's route; the client refuses it.
    for (const std::string user : {"@.", ".."}) {
        RegistryCli t;
        // "@." turns into "." only after its @ is dropped, so the refusal has to look at the
        // stripped handle, not the typed one.
        auto r = t.cli.run({"page", "share", "acme/hub", "--user", user, "--remove", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(t.reg.request_count(), 0u);
    }
}

// Grants count only as an array: in the last row the object {"user": "a"} has one member but is
// reported as NO_GRANTS. A visibility that is missing or is not text, such as 3, is shown as "?".
TEST(PageShares, CountsGrantsAndNamesTheVisibility) {
    struct Case {
        std::string reference, path;
        Json answer;
        std::string code, message;
    };
    // The same reference is written in two ways: percent-encoded in the path, and shell-quoted in
    // the advice, so that the suggested command can be pasted as it stands.
    const std::vector<Case> cases = {
        {"acme/hub", "/api/pages/acme/hub/grants", Json::parse(R"({"grants": [], "page_visibility": "private"})"),
         "NO_GRANTS",
         "no read grants on this private page; add one with `zuvu-zuzi page share acme/hub --user <handle>`"},
        {"acme/my hub", "/api/pages/acme/my%20hub/grants", Json::object(), "NO_GRANTS",
         "no read grants on this ? page; add one with `zuvu-zuzi page share 'acme/my hub' --user <handle>`"},
        {"acme/hub", "/api/pages/acme/hub/grants",
         Json::parse(R"({"grants": [{"user": "a"}, {"user": "b"}], "page_visibility": 3})"), "GRANTS",
         "2 read grant(s) on this ? page (grantees read files/releases and can install; never managers)"},
        {"acme/hub", "/api/pages/acme/hub/grants",
         Json::parse(R"({"grants": {"user": "a"}, "page_visibility": "licensed"})"), "NO_GRANTS",
         "no read grants on this licensed page; add one with `zuvu-zuzi page share acme/hub --user <handle>`"},
    };
    for (const auto& c : cases) {
        // The answer is added to the trace because three rows share the reference acme/hub.
        SCOPED_TRACE(c.reference + " " + core::json::to_compact(c.answer));
        RegistryCli t;
        t.reg.on("GET", c.path, Reply::json(200, c.answer));
        auto r = t.cli.run({"page", "shares", c.reference, "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.only_request().target, c.path);
        const Json env = r.json_out();
        ASSERT_EQ(hint_codes(env), V{c.code});
        EXPECT_EQ(env["hints"][0]["message"], c.message);
    }
}

TEST(PageSensitive, SetClearAndTheFiledApproval) {
    {
        // This part and the next have their own blocks, so each gets a fresh registry and the
        // request checks see one command's traffic.
        RegistryCli t;
        t.reg.on("POST", "/api/pages/acme/hub/sensitive", Reply::json(200, {{"sensitive", true}}));
        auto r = t.cli.run({"page", "sensitive", "acme/hub", "--set", "--reason", "leaks keys", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.only_request().body, R"({"sensitive":true,"reason":"leaks keys"})");
        const Json env = r.json_out();
        ASSERT_EQ(hint_codes(env), V{"SENSITIVE_SET"});
        EXPECT_EQ(env["hints"][0]["message"],
                  "flagged: widening this page's visibility (and clearing the flag) now requires a human approval from "
                  "the page's Visibility panel in a browser");
    }
    {
        // With neither --set nor --clear there is no default direction; the command is refused
        // before any request.
        RegistryCli t;
        auto r = t.cli.run({"page", "sensitive", "acme/hub", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"],
                  "say which way: --set [--reason \"...\"] to flag, --clear to request unflagging");
        EXPECT_EQ(t.reg.request_count(), 0u);
    }
    // A filed approval request is no failure: "unavailable", applied false,
    // and the advice sends the manager to the registry this client talks to.
    const Json refusal = Json::parse(
        R"({"error": "approval required", "code": "APPROVAL_REQUIRED", "data": {"page": "acme/hub", "kind": "clear_flag"}})");
    RegistryCli t;
    // Status 403, the code APPROVAL_REQUIRED and --clear must come together for this outcome; the
    // failures table above changes one at a time and gets an error.
    t.reg.on("POST", "/api/pages/acme/hub/sensitive", Reply::json(403, refusal));
    auto r = t.cli.run({"page", "sensitive", "acme/hub", "--clear", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    const Json env = r.json_out();
    EXPECT_EQ(env["status"], "unavailable");
    // Compared as compact text to fix the member order as well. The registry's refusal is kept
    // whole under response, so its own data member is not lost.
    EXPECT_EQ(core::json::to_compact(env["data"]),
              R"({"requested":"clear","applied":false,"response":)" + core::json::to_compact(refusal) + "}");
    ASSERT_EQ(hint_codes(env), V{"APPROVAL_REQUIRED"});
    EXPECT_EQ(env["hints"][0]["action"],
              "a page manager must open " + t.reg.base_url() +
                  "/acme/hub in a browser: the Visibility panel shows the review link. The link is deliberately not "
                  "available to this CLI, so the caller that hit the gate cannot approve its own request. Do not "
                  "retry; the request is already filed");

    // In human mode the data goes to standard output and the hint to standard error.
    auto human = t.cli.run({"page", "sensitive", "acme/hub", "--clear"});
    EXPECT_EQ(human.exit_code, 0) << human.describe();
    // The output opens with "requested", which shows that human mode prints the data alone,
    // indented by two spaces, without the envelope around it.
    EXPECT_TRUE(human.out.starts_with("{\n  \"requested\": \"clear\",")) << human.out;
    EXPECT_NE(human.err.find("warning [APPROVAL_REQUIRED]: "), std::string::npos) << human.err;
}

// The command takes a page reference but a reaction needs the page's id, so it makes two requests:
// a GET for the page, then a POST, or a DELETE with --remove, to /api/reactions.
TEST(PageHighfive, LooksThePageUpThenReacts) {
    struct Case {
        V extra;
        Json lookup;
        std::string method, body;
    };
    // The id inside page wins over an outer one: 42, not "outer". Without a page member the
    // top-level id is used. If neither yields one, as with page "x", target_id is sent as null and
    // the registry decides. The id keeps its JSON type, so a number, a string or even an object
    // goes out unchanged.
    const std::vector<Case> cases = {
        {{},
         Json::parse(R"({"page": {"id": 42, "slug": "x"}, "id": "outer"})"),
         "POST",
         R"({"target_type":"page","target_id":42})"},
        {{"--note", "nice"},
         Json::parse(R"({"id": "pg_7"})"),
         "POST",
         R"({"target_type":"page","target_id":"pg_7","note":"nice"})"},
        {{}, Json::parse(R"({"page": "x"})"), "POST", R"({"target_type":"page","target_id":null})"},
        {{"--remove", "--note", "n"},
         Json::parse(R"({"page": {"id": {"n": 1}}})"),
         "DELETE",
         R"({"target_type":"page","target_id":{"n":1},"note":"n"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        RegistryCli t;
        t.reg.on("GET", "/api/pages/acme/hub", Reply::json(200, c.lookup));
        t.reg.on(c.method, "/api/reactions", Reply::json(200, {{"ok", true}}));
        auto r = t.cli.run(with(with({"page", "highfive", "acme/hub"}, c.extra), {"--json"}));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        // The envelope carries the answer to the reaction, not that of the lookup.
        EXPECT_EQ(r.json_out()["data"], Json({{"ok", true}}));
        const auto reqs = t.reg.requests();
        // An ASSERT because the lines below index both requests; their order matters too, as the
        // second depends on the first.
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /api/pages/acme/hub");
        EXPECT_EQ(reqs[1].method + " " + reqs[1].target, c.method + " /api/reactions");
        EXPECT_EQ(reqs[1].body, c.body);
    }

    // When the lookup fails there is no id to react to, so the command ends with the lookup's 404
    // and the count stays at one.
    RegistryCli t;
    t.reg.on("GET", "/api/pages/acme/gone", Reply::json(404, {{"code", "NOT_FOUND"}}));
    auto r = t.cli.run({"page", "highfive", "acme/gone", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.json_err()["data"]["http_status"], 404);
    EXPECT_EQ(t.reg.request_count(), 1u);
}

TEST(PageStats, AddsThePermalinkOfThePublicId) {
    struct Case {
        Json answer;
        std::string data;  // compact, with {base} for the registry's URL
    };
    // New members are appended after the existing ones, as views followed by public_id and
    // permalink shows. A public_id that is not text, such as 12, adds nothing, and neither does an
    // answer without a page.
    const std::vector<Case> cases = {
        {Json::parse(R"({"page": {"public_id": "pg_x1", "slug": "hub"}, "views": 3})"),
         R"({"page":{"public_id":"pg_x1","slug":"hub"},"views":3,"public_id":"pg_x1","permalink":"{base}/p/pg_x1"})"},
        // An existing member keeps its place and takes the new value.
        {Json::parse(R"({"public_id": "old", "page": {"public_id": "pg_x1"}, "permalink": 1, "z": 0})"),
         R"({"public_id":"pg_x1","page":{"public_id":"pg_x1"},"permalink":"{base}/p/pg_x1","z":0})"},
        {Json::parse(R"({"page": {"public_id": 12}})"), R"({"page":{"public_id":12}})"},
        {Json::parse(R"({"views": 1})"), R"({"views":1})"},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.reg.on("GET", "/api/pages/acme/hub", Reply::json(200, c.answer));
        auto r = t.cli.run({"page", "stats", "acme/hub", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        std::string want = c.data;
        // The registry's URL is known only once the fake exists, so it is filled in here; 6 is the
        // length of "{base}". Rows that expect no permalink have no marker, and the npos test
        // leaves them alone.
        if (const auto at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, t.reg.base_url());
        EXPECT_EQ(core::json::to_compact(r.json_out()["data"]), want);
    }

    // The registry's own advice names the page asked about, as one shell word.
    RegistryCli t;
    t.reg.on("GET", "/api/pages/acme/my%20hub",
             Reply::json(200, Json::parse(R"({"code": "BREADCRUMBS_AVAILABLE", "data": {"count": 2}})")));
    auto r = t.cli.run({"page", "stats", "acme/my hub", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    ASSERT_EQ(hint_codes(env), V{"BREADCRUMBS_AVAILABLE"});
    EXPECT_EQ(env["hints"][0]["cmd"], "zuvu-zuzi breadcrumb list 'acme/my hub'");
}

// A 404 that carries no code is taken to mean that the registry lacks the route, so the command
// succeeds with status "unavailable" and points to another verb.
TEST(PageTrending, RouteNotDeployedIsUnavailable) {
    // Covers JSON without a code, a body that is not JSON, and no body at all. The elements are
    // written as std::string because a list of bare literals would hold const char*, which has no
    // empty().
    for (const auto& body :
         {std::string(R"({"error":"not found"})"), std::string("<html>nope</html>"), std::string()}) {
        RegistryCli t;
        t.reg.on("GET", "/api/trending", body.empty() ? Reply::empty(404) : Reply::bytes(404, body, "text/plain"));
        auto r = t.cli.run({"page", "trending", "--limit", "3", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.only_request().target, "/api/trending?limit=3");
        const Json env = r.json_out();
        EXPECT_EQ(env["status"], "unavailable");
        // The endpoint is reported without its query, although the request itself went to
        // /api/trending?limit=3.
        EXPECT_EQ(env["data"], Json({{"endpoint", "/api/trending"}}));
        ASSERT_EQ(hint_codes(env), V{"ENDPOINT_NOT_YET_AVAILABLE"});
        EXPECT_EQ(env["hints"][0]["level"], "warn");
        EXPECT_EQ(env["hints"][0]["message"], "/api/trending is not live on this registry yet");
        EXPECT_EQ(env["hints"][0]["action"], "use `zuvu-zuzi discover popular` for now");
        EXPECT_EQ(env["hints"][0]["cmd"], "zuvu-zuzi discover popular");
    }
}

}  // namespace
}  // namespace vorl_duvu::test
