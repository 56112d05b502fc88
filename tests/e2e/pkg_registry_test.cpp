// zuvu-zuzi pkg's registry verbs through the executable: the queries
// (search, info, changelog, view, secrets-list), the management verbs
// (vouch, dist-tag, deprecate, notes) and the maintenance probes (outdated,
// audit) against the fake registry: routes, query encoding, bodies,
// envelopes, hints and exit statuses.

#include <gtest/gtest.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

// Path of the install state that outdated and audit read. The tests write it as an object keyed by
// package name, with a version and sometimes owner, slug and linked in each value; a test that
// does not write it covers the case of nothing installed.
constexpr const char* kInstalled = "project/vorl_modules/.installed.json";

// Takes the vector by value, so a row's own arguments stay unchanged for later messages. A row
// lists just the verb and its options: {"search", "q"} becomes pkg search q --json.
std::vector<std::string> pkg(std::vector<std::string> args) {
    args.insert(args.begin(), "pkg");
    args.push_back("--json");
    return args;
}

// Comparing the serialized text is stricter than comparing values: it also pins the order of the
// keys and shows a key that should have been left out. The expected strings are therefore written
// without spaces, in the order the verb emits.
std::string compact(const Json& value) { return core::json::to_compact(value); }

// The verbs that send one GET and print the answer as it came: the route and
// the encoding of every value put into it.
TEST(PkgRegistry, QueryRoutesAndEncoding) {
    // Each row holds the full command line, the method, the exact target and the body, empty for
    // these GETs. The search options come out as type, kind, sort, limit whatever order they were
    // typed in, and component, like HARDWARE, is sent as hardware. In view, the slash between
    // owner and slug separates two segments while a slash inside the version is encoded, so
    // 2.0.0+x/y becomes 2.0.0%2Bx%2Fy; the version latest gives the same route as no version.
    expect_requests({
        // The query stays one parameter; only the options given are sent, in order.
        {{"pkg", "search", "a b&c=d"}, "GET", "/api/search?q=a%20b%26c%3Dd", ""},
        {{"pkg", "search", "q", "--limit", "5", "--sort", "recent", "--kind", "board", "--type", "component"},
         "GET",
         "/api/search?q=q&type=hardware&kind=board&sort=recent&limit=5",
         ""},
        {{"pkg", "search", "q", "--type", "HARDWARE"}, "GET", "/api/search?q=q&type=hardware", ""},
        {{"pkg", "search", "q", "--type", "skill"}, "GET", "/api/search?q=q&type=skill", ""},
        {{"pkg", "changelog", "o/p"}, "GET", "/api/packages/o/p/changelog", ""},
        {{"pkg", "changelog", "o/p", "--limit", "5"}, "GET", "/api/packages/o/p/changelog?limit=5", ""},
        {{"pkg", "changelog", "o/p", "--limit", "5", "--since", "1.0.0+b"},
         "GET",
         "/api/packages/o/p/changelog?since=1.0.0%2Bb&limit=5",
         ""},
        // changelog and secrets-list take the reference whole.
        {{"pkg", "changelog", "o/p@1.0"}, "GET", "/api/packages/o/p%401.0/changelog", ""},
        {{"pkg", "secrets-list", "o/p@1.0"}, "GET", "/api/pages/o/p%401.0/secrets", ""},
        {{"pkg", "secrets-list", "pg_1"}, "GET", "/api/pages/pg_1/secrets", ""},
        {{"pkg", "view", "o/p"}, "GET", "/api/packages/o/p/manifest", ""},
        {{"pkg", "view", "o/p@latest"}, "GET", "/api/packages/o/p/manifest", ""},
        {{"pkg", "view", "o/my pkg@2.0.0+x/y"}, "GET", "/api/packages/o/my%20pkg/2.0.0%2Bx%2Fy/manifest", ""},
        {{"pkg", "view", "bare@1"}, "GET", "/api/packages/bare/1/manifest", ""},
        {{"pkg", "dist-tag", "ls", "o/p"}, "GET", "/api/packages/o/p/dist-tags", ""},
    });
}

// A refusal of the main request is the error envelope with the status and
// the body, exit 1, for every query verb.
TEST(PkgRegistry, QueryRefusalIsTheErrorEnvelope) {
    // The second value is the route of the request whose refusal ends the verb. For info that is
    // the versions route, the first of the three it asks for.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"search", "q"}, "/api/search"},
        {{"info", "o/p"}, "/api/packages/o/p/versions"},
        {{"changelog", "o/p"}, "/api/packages/o/p/changelog"},
        {{"view", "o/p"}, "/api/packages/o/p/manifest"},
        {{"secrets-list", "o/p"}, "/api/pages/o/p/secrets"},
    };
    // A new registry and runner for each row keep the request count at the end of the loop about
    // one verb alone.
    for (const auto& [args, route] : rows) {
        RegistryCli t;
        // The route is registered without a query and still answers search, whose real target
        // carries ?q=q.
        t.reg.on("GET", route, Reply::json(404, {{"error", "no such package"}, {"code", "NOT_FOUND"}}));
        auto r = t.cli.run(pkg(args));
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        // The envelope belongs on stderr; stdout stays empty, so a script reading it gets no half
        // answer.
        EXPECT_TRUE(r.out.empty()) << r.out;
        const Json env = r.json_err();
        EXPECT_EQ(env["status"], "error");
        EXPECT_EQ(env["data"]["http_status"], 404);
        EXPECT_EQ(env["data"]["response"]["error"], "no such package");
        // One request means the refusal is not retried, and that info gives up before asking for
        // dist-tags and the manifest.
        EXPECT_EQ(t.reg.request_count(), 1u) << args.front();
    }
}

// A registry that cannot be reached ends each verb with the client's error,
// exit 1; outdated --quiet too, so a script never reads it as "up to date".
TEST(PkgRegistry, UnreachableRegistryFailsTheVerb) {
    // A plain runner with no fake registry behind it: the address points at port 1 of the local
    // machine, where no server is expected, so the connection itself fails and no HTTP status
    // exists.
    CliRunner cli;
    cli.set_env("VORL_DUVU_REGISTRY", "http://127.0.0.1:1");
    // Needed for the outdated row: with nothing installed that verb sends no request and succeeds,
    // so it would never meet the unreachable registry.
    cli.write_file(kInstalled, R"({"a/b": {"version": "1.0.0"}})");
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"search", "q"}, "GET http://127.0.0.1:1/api/search?q=q: "},
        {{"info", "o/p"}, "GET http://127.0.0.1:1/api/packages/o/p/versions: "},
        {{"vouch", "o/p", "--remove"}, "DELETE http://127.0.0.1:1/api/packages/o/p/vouch: "},
        {{"dist-tag", "ls", "o/p"}, "GET http://127.0.0.1:1/api/packages/o/p/dist-tags: "},
        {{"outdated", "--quiet"}, "GET http://127.0.0.1:1/api/packages/check?installed=a%2Fb%401.0.0: "},
    };
    for (const auto& [args, prefix] : rows) {
        auto r = cli.run(pkg(args));
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        // A transport failure has its text under data.error, whereas a refusal by the registry
        // puts http_status and response there.
        const std::string error = r.json_err()["data"]["error"];
        EXPECT_TRUE(error.starts_with(prefix)) << error;
    }
}

TEST(PkgRegistry, SearchKindIsCheckedBeforeAnyRequest) {
    RegistryCli t;
    // Board fails because the kind is matched with its case, unlike --type, which accepts
    // HARDWARE. The empty string is a value that was given, not a missing option, so it is refused
    // too and the message ends in (got '').
    for (const char* kind : {"Board", "part", ""}) {
        auto r = t.cli.run(pkg({"search", "q", "--kind", kind}));
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"],
                  std::string("--kind must be one of: component | molecule | board | project | equipment (got '") +
                      kind + "')");
    }
    // The registry is shared by the three runs, so one zero covers them all.
    EXPECT_EQ(t.reg.request_count(), 0u);
}

// Hints are added beside the answer and never change it: data must equal what the registry sent,
// including its own hint key, while the hint codes depend on the number of results, on --sort and
// on deprecated releases.
TEST(PkgRegistry, SearchRevealsSortOptionsAndDeprecatedResults) {
    const Json three = {{"results", Json::array({{{"slug", "a"}}, {{"slug", "b"}}, {{"slug", "c"}}})}};
    const Json deprecated = {
        {"results", Json::array({{{"owner", "o"}, {"slug", "old"}, {"latest_deprecated", "use new"}}})}};
    struct Row {
        std::vector<std::string> args;
        Json answer;
        // Compared as a whole vector, so both a surplus hint and a wrong order fail the row.
        std::vector<std::string> codes;
    };
    // The rows bracket the sort hint: three results without --sort bring it, two do not, and
    // giving --sort silences it. The last row holds its three results under items instead of
    // results and still gets the hint, so both keys are counted.
    const std::vector<Row> rows = {
        {{"search", "q"}, three, {"SORT_OPTIONS"}},
        {{"search", "q", "--sort", "installs"}, three, {}},
        {{"search", "q"}, {{"results", Json::array({{{"slug", "a"}}, {{"slug", "b"}}})}}, {}},
        {{"search", "q"}, deprecated, {"DEPRECATED_IN_RESULTS"}},
        // The registry's own hints follow the verb's.
        {{"search", "q"}, {{"items", three["results"]}, {"hint", "try tags"}}, {"SORT_OPTIONS", "SERVER_HINT"}},
    };
    for (const auto& row : rows) {
        RegistryCli t;
        t.reg.on("GET", "/api/search", Reply::json(200, row.answer));
        auto r = t.cli.run(pkg(row.args));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(env["data"], row.answer);
        EXPECT_EQ(hint_codes(env), row.codes) << compact(row.answer);
    }
    // The loop compares codes only; this run pins the wording, in which owner and slug are joined
    // as o/old and the deprecation text follows in brackets.
    RegistryCli t;
    t.reg.on("GET", "/api/search", Reply::json(200, deprecated));
    auto r = t.cli.run(pkg({"search", "q"}));
    EXPECT_EQ(r.json_out()["hints"][0]["message"], "1 result(s) have a DEPRECATED latest release: o/old (use new)");
    EXPECT_EQ(r.json_out()["hints"][0]["level"], "warn");
}

// info gathers versions, dist-tags and the version's manifest into one view;
// only the versions request can fail it.
TEST(PkgRegistry, InfoCombinesVersionsTagsAndManifest) {
    // The hint's data is the origin of the source line in the view: commits_ahead 3 and version
    // 1.4.0 become "3 commits ahead of v1.4.0". The same object serves at the end of the test to
    // show that the hint itself is passed on.
    const Json ahead = {{"versions", Json::array({{{"version", "1.4.0"}}})},
                        {"hints", Json::array({{{"level", "info"},
                                                {"code", "SOURCE_AHEAD_OF_RELEASE"},
                                                {"message", "source moved on"},
                                                {"data", {{"commits_ahead", 3}, {"version", "1.4.0"}}}}})}};
    // The versions answer is plain Json since it is sent with status 200 in each row; tags and
    // manifest are whole replies so that a row can make them fail.
    struct Row {
        std::string reference;
        std::string manifest_route;
        Json versions;
        Reply tags;
        Reply manifest;
        const char* data;
    };
    // In the first row the version picks the manifest route but is dropped from reference, which
    // reads o/p. The second row's 500 carries usable deps_resolved, and they are still ignored:
    // the status decides, not the body. In the last row a versions key holding null stays null
    // instead of being replaced by the whole answer, tags that are not JSON give null, and pins
    // that are an array rather than an object are left out.
    const std::vector<Row> rows = {
        {"o/p@2.0.0", "/api/packages/o/p/2.0.0/manifest", ahead,
         Reply::json(200, {{"dist_tags", {{"latest", "1.4.0"}}}}),
         Reply::json(200, {{"deps_resolved", {{"x/y", "1.0.0"}}}}),
         R"({"reference":"o/p","versions":[{"version":"1.4.0"}],"dist_tags":{"latest":"1.4.0"},)"
         R"("source":"3 commits ahead of v1.4.0","deps_pinned":{"x/y":"1.0.0"}})"},
        // A bare array is the versions; a refused tags or manifest request leaves its part out.
        {"o/p", "/api/packages/o/p/manifest", Json::array({"1.0.0"}), Reply::json(404, {{"error", "no tags"}}),
         Reply::json(500, {{"deps_resolved", {{"x/y", "1"}}}}),
         R"({"reference":"o/p","versions":["1.0.0"],"dist_tags":null})"},
        // An answer without the keys: the whole answer, null tags, no empty pins.
        {"bare@",
         "/api/packages/bare/manifest",
         {{"count", 0}},
         Reply::json(200, {{"tags", Json::object()}}),
         Reply::json(200, {{"deps_resolved", Json::object()}}),
         R"({"reference":"bare","versions":{"count":0},"dist_tags":null})"},
        // A tags answer cut short is a transport failure, ignored like a refusal.
        {"o/p",
         "/api/packages/o/p/manifest",
         {{"versions", Json::array()}},
         Reply::cut_short(200, R"({"dist_tags": {)", 500),
         Reply::json(200, {{"deps_resolved", {{"x/y", "1"}}}}),
         R"({"reference":"o/p","versions":[],"dist_tags":null,"deps_pinned":{"x/y":"1"}})"},
        {"o/p",
         "/api/packages/o/p/manifest",
         {{"versions", nullptr}},
         Reply::bytes(200, "not json", "text/plain"),
         Reply::json(200, {{"deps_resolved", Json::array({"x"})}}),
         R"({"reference":"o/p","versions":null,"dist_tags":null})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reference);
        RegistryCli t;
        const std::string segment = row.reference.starts_with("bare") ? "bare" : "o/p";
        t.reg.on("GET", "/api/packages/" + segment + "/versions", Reply::json(200, row.versions));
        t.reg.on("GET", "/api/packages/" + segment + "/dist-tags", row.tags);
        t.reg.on("GET", row.manifest_route, row.manifest);
        auto r = t.cli.run(pkg({"info", row.reference}));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(compact(r.json_out()["data"]), row.data);
        // The three requests go out in this fixed order, and a failed dist-tags answer does not
        // stop the manifest request. The size is asserted first because the lines below index into
        // the list.
        const auto reqs = t.reg.requests();
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(reqs[0].target, "/api/packages/" + segment + "/versions");
        EXPECT_EQ(reqs[1].target, "/api/packages/" + segment + "/dist-tags");
        EXPECT_EQ(reqs[2].target, row.manifest_route);
    }
    // The versions answer's own hints are the verb's hints.
    RegistryCli t;
    // Tags and manifest answer with empty objects here, so the one hint can only stem from the
    // versions answer.
    t.reg.on("GET", "/api/packages/o/p/versions", Reply::json(200, ahead));
    t.reg.on("GET", "/api/packages/o/p/dist-tags", Reply::json(200, Json::object()));
    t.reg.on("GET", "/api/packages/o/p/manifest", Reply::json(200, Json::object()));
    auto r = t.cli.run(pkg({"info", "o/p"}));
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(hint_codes(r.json_out()), std::vector<std::string>{"SOURCE_AHEAD_OF_RELEASE"});
}

// The deprecation is reported as a warning beside the changelog, whose own entries are passed
// through unchanged. The second version has an empty deprecated text, which must survive in data
// as it came.
TEST(PkgRegistry, ChangelogRevealsDeprecatedVersions) {
    RegistryCli t;
    const Json answer = {{"versions", Json::array({{{"version", "1.0.0"}, {"deprecated", "broken build"}},
                                                   {{"version", "1.1.0"}, {"deprecated", ""}}})}};
    t.reg.on("GET", "/api/packages/o/p/changelog", Reply::json(200, answer));
    auto r = t.cli.run(pkg({"changelog", "o/p"}));
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(env["data"], answer);
    // Asserted rather than expected, so the test stops before reading hints[0] when there is none.
    ASSERT_EQ(hint_codes(env), std::vector<std::string>{"DEPRECATED_IN_RESULTS"});
    EXPECT_EQ(env["hints"][0]["level"], "warn");
}

TEST(PkgManage, VouchMessageFollowsTheAnswer) {
    struct Row {
        std::vector<std::string> args;
        Json answer;
        const char* method;
        const char* body;
        const char* message;
    };
    const std::vector<Row> rows = {
        {{"vouch", "o/p"}, {{"ok", true}}, "POST", "{}", "vouched for o/p"},
        {{"vouch", "o/p", "--remove"}, {{"ok", true}}, "DELETE", "", "retracted your vouch from o/p"},
        {{"vouch", "o/p@1.0.0"}, {{"vouched", true}, {"count", 3}}, "POST", "{}", "vouched for o/p (3 total)"},
        // The answer's own "vouched" wins; a count that is no count adds nothing.
        {{"vouch", "o/p", "--remove"}, {{"vouched", true}, {"count", "3"}}, "DELETE", "", "vouched for o/p"},
        {{"vouch", "o/p"}, {{"vouched", false}, {"count", -1}}, "POST", "{}", "retracted your vouch from o/p"},
        {{"vouch", "o/p"}, {{"vouched", "yes"}, {"count", 0}}, "POST", "{}", "vouched for o/p (0 total)"},
    };
    for (const auto& row : rows) {
        RegistryCli t;
        // Status 201 rather than 200 shows that other success codes are accepted as well.
        t.reg.on(row.method, "/api/packages/o/p/vouch", Reply::json(201, row.answer));
        auto r = t.cli.run(pkg(row.args));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(env["data"], row.answer);
        ASSERT_EQ(hint_codes(env), std::vector<std::string>{"VOUCHED"});
        EXPECT_EQ(env["hints"][0]["message"], row.message);
        EXPECT_EQ(env["hints"][0]["level"], "info");
        // Adding a vouch sends an empty JSON object as its body, removing one sends no body at
        // all.
        auto req = t.only_request();
        EXPECT_EQ(req.method, row.method);
        EXPECT_EQ(req.body, row.body);
    }
    RegistryCli t;
    // A refused vouch keeps the registry's answer whole under response; the compact comparison
    // also proves that nothing else is put into data.
    t.reg.on("POST", "/api/packages/o/p/vouch", Reply::json(403, {{"error", "build not reproduced"}}));
    auto r = t.cli.run(pkg({"vouch", "o/p"}));
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(compact(r.json_err()["data"]), R"({"http_status":403,"response":{"error":"build not reproduced"}})");
}

TEST(PkgManage, DistTagVerbs) {
    const Json answer = {{"ok", true}};
    struct Row {
        std::vector<std::string> args;
        const char* method;
        const char* target;
        const char* body;
        const char* data;
    };
    // add splits the reference at its last "@", so @o@1 is package @o with version 1, and its name
    // stays a single segment, %40o. rm does not split: o/p@1 is sent whole as o/p%401. The tag is
    // encoded in the route, a b/c becoming a%20b%2Fc, but appears in data as it was typed.
    const std::vector<Row> rows = {
        {{"dist-tag", "add", "o/p@2.0.0-rc.1", "next"},
         "PUT",
         "/api/packages/o/p/dist-tags/next",
         R"({"version":"2.0.0-rc.1"})",
         R"({"tagged":"o/p@2.0.0-rc.1","tag":"next","response":{"ok":true}})"},
        {{"dist-tag", "add", "@o@1", "a b/c"},
         "PUT",
         "/api/packages/%40o/dist-tags/a%20b%2Fc",
         R"({"version":"1"})",
         R"({"tagged":"@o@1","tag":"a b/c","response":{"ok":true}})"},
        {{"dist-tag", "rm", "o/p", "next"},
         "DELETE",
         "/api/packages/o/p/dist-tags/next",
         "",
         R"({"removed_tag":"next","from":"o/p","response":{"ok":true}})"},
        {{"dist-tag", "rm", "o/p@1", "beta"},
         "DELETE",
         "/api/packages/o/p%401/dist-tags/beta",
         "",
         R"({"removed_tag":"beta","from":"o/p@1","response":{"ok":true}})"},
    };
    for (const auto& row : rows) {
        RegistryCli t;
        t.reg.on(row.method, row.target, Reply::json(200, answer));
        auto r = t.cli.run(pkg(row.args));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(compact(r.json_out()["data"]), row.data);
        // A successful tag change has no hints, unlike vouch and deprecate, which confirm
        // themselves with one.
        EXPECT_EQ(hint_codes(r.json_out()), std::vector<std::string>{});
        auto req = t.only_request();
        EXPECT_EQ(req.method + " " + req.target, std::string(row.method) + " " + row.target);
        EXPECT_EQ(req.body, row.body);
    }
    // A refusal is the verb's error, naming the method, route and message.
    RegistryCli t;
    // The two refusals cover both forms of the message: an error text in the body is quoted alone,
    // and a body without one is appended whole as compact JSON.
    t.reg.on("PUT", "/api/packages/o/p/dist-tags/next", Reply::json(403, {{"error", "not a maintainer"}}));
    t.reg.on("DELETE", "/api/packages/o/p/dist-tags/latest", Reply::json(409, {{"code", "PROTECTED_TAG"}}));
    auto add = t.cli.run(pkg({"dist-tag", "add", "o/p@1.0.0", "next"}));
    ASSERT_EQ(add.exit_code, 1) << add.describe();
    EXPECT_EQ(add.json_err()["data"]["error"], "PUT /api/packages/o/p/dist-tags/next returned 403: not a maintainer");
    auto rm = t.cli.run(pkg({"dist-tag", "rm", "o/p", "latest"}));
    ASSERT_EQ(rm.exit_code, 1) << rm.describe();
    EXPECT_EQ(rm.json_err()["data"]["error"],
              R"(DELETE /api/packages/o/p/dist-tags/latest returned 409: {"code":"PROTECTED_TAG"})");
}

// dist-tag add and deprecate never fall back to "latest": a reference
// without a version after its last "@" is refused before any request.
TEST(PkgManage, VersionedVerbsRefuseAReferenceWithoutVersion) {
    RegistryCli t;
    // These are the ways to lack a version: no "@", nothing after it, an "@" that opens the name,
    // the sign alone, and a last "@" with nothing behind it. In o/p@1@ the earlier 1 is not used
    // as a substitute.
    for (const char* reference : {"o/p", "o/p@", "@o", "@", "o/p@1@"}) {
        auto add = t.cli.run(pkg({"dist-tag", "add", reference, "beta"}));
        ASSERT_EQ(add.exit_code, 1) << add.describe();
        EXPECT_EQ(add.json_err()["data"]["error"],
                  "dist-tag add requires an explicit version: <owner>/<slug>@<version>");
        // A message is supplied, so the missing version is the only thing left to refuse.
        auto dep = t.cli.run(pkg({"deprecate", reference, "old"}));
        ASSERT_EQ(dep.exit_code, 1) << dep.describe();
        EXPECT_EQ(dep.json_err()["data"]["error"], "deprecate requires an explicit version: <owner>/<slug>@<version>");
    }
    EXPECT_EQ(t.reg.request_count(), 0u);
}

// The words are joined with one space, then trimmed at both ends, and the result decides the
// outcome: text deprecates, nothing left lifts the deprecation. Both go as a PUT to the same
// route, so lifting is just an empty message.
TEST(PkgManage, DeprecateSendsTheJoinedMessage) {
    struct Row {
        std::vector<std::string> words;
        const char* body;
        const char* result;
    };
    // In the second row the joined text is two spaces, use, a tab, a space, 2.x and two spaces;
    // trimming removes the outer blanks and keeps the inner tab. In the last row the ideographic
    // space U+3000 counts as blank too, so the message is empty.
    const std::vector<Row> rows = {
        {{"use", "2.x", "instead"}, R"({"message":"use 2.x instead"})", "deprecated o/p@1.0.0"},
        {{"  use\t", "2.x  "}, R"({"message":"use\t 2.x"})", "deprecated o/p@1.0.0"},
        {{}, R"({"message":""})", "un-deprecated o/p@1.0.0"},
        {{" ", "\u3000"}, R"({"message":""})", "un-deprecated o/p@1.0.0"},
    };
    for (const auto& row : rows) {
        RegistryCli t;
        t.reg.on("PUT", "/api/packages/o/p/1.0.0/deprecate", Reply::json(200, {{"ok", true}}));
        std::vector<std::string> args = {"pkg", "deprecate", "o/p@1.0.0"};
        // For the row without words this adds nothing, so the command ends at the reference and
        // must still be accepted.
        args.insert(args.end(), row.words.begin(), row.words.end());
        args.push_back("--json");
        auto r = t.cli.run(args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.only_request().body, row.body);
        const Json env = r.json_out();
        // The same result text appears in data and, below, as the message of the OK hint.
        EXPECT_EQ(compact(env["data"]), std::string(R"({"result":")") + row.result + R"(","response":{"ok":true}})");
        ASSERT_EQ(hint_codes(env), std::vector<std::string>{"OK"});
        EXPECT_EQ(env["hints"][0]["message"], row.result);
    }
}

TEST(PkgManage, NotesTakeTheFileOverTheMessage) {
    struct Row {
        std::vector<std::string> args;
        const char* target;
        const char* body;
        const char* updated;
    };
    // Unlike dist-tag add and deprecate, notes falls back to latest when the version is missing or
    // empty, and updated says so. An empty --message counts as given and is sent as empty notes.
    const std::vector<Row> rows = {
        {{"notes", "o/p@1.0.0", "-m", "inline", "--file", "notes.md"},
         "/api/packages/o/p/1.0.0/notes",
         R"({"notes":"# 1.0.0\nfixed \u00e9\n"})",
         "o/p@1.0.0"},
        {{"notes", "o/p", "--message", "text"}, "/api/packages/o/p/latest/notes", R"({"notes":"text"})", "o/p@latest"},
        {{"notes", "o/p@", "--message", ""}, "/api/packages/o/p/latest/notes", R"({"notes":""})", "o/p@latest"},
    };
    for (const auto& row : rows) {
        RegistryCli t;
        // The two bytes c3 a9 are the UTF-8 form of U+00E9. The file exists in every row, but only
        // the row that names it with --file may send its text.
        t.cli.write_file("notes.md", "# 1.0.0\nfixed \xc3\xa9\n");
        t.reg.on("PUT", row.target, Reply::json(200, {{"saved", true}}));
        auto r = t.cli.run(pkg(row.args));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.only_request().body, core::json::to_compact(core::json::parse(row.body)));
        EXPECT_EQ(compact(r.json_out()["data"]),
                  std::string(R"({"updated":")") + row.updated + R"(","response":{"saved":true}})");
    }
    RegistryCli t;
    // The single byte e9 would open a three-byte sequence in UTF-8, and the newline after it
    // cannot continue one, so the file is not valid text.
    t.cli.write_file("bad.md", "caf\xe9\n");
    // With both options given, a file that cannot be read is an error and the inline message x is
    // not used in its place. The three refusals happen before any request, as the zero count below
    // shows.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
        {{"notes", "o/p@1"}, R"(provide --message "..." or --file notes.md)"},
        {{"notes", "o/p@1", "-m", "x", "--file", "missing.md"}, "reading missing.md: No such file or directory"},
        {{"notes", "o/p@1", "--file", "bad.md"}, "reading bad.md: stream did not contain valid UTF-8"},
    };
    for (const auto& [args, error] : refusals) {
        auto r = t.cli.run(pkg(args));
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], error);
    }
    EXPECT_EQ(t.reg.request_count(), 0u);
}

TEST(PkgMaintenance, OutdatedWithNothingInstalledAsksNothing) {
    RegistryCli t;
    auto r = t.cli.run(pkg({"outdated"}));
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // The whole envelope is compared, which also shows that no hints key is written when there are
    // no hints.
    EXPECT_EQ(compact(r.json_out()), R"({"status":"ok","data":{"updates":[]}})");
    // Run without --json, so the helper is not used. Both streams are joined to check in one go
    // that quiet prints nothing.
    auto q = t.cli.run({"pkg", "outdated", "--quiet"});
    ASSERT_EQ(q.exit_code, 0) << q.describe();
    EXPECT_EQ(q.out + q.err, "");
    // A state file that is no object has nothing installed either.
    t.cli.write_file(kInstalled, "[1]");
    auto a = t.cli.run(pkg({"outdated"}));
    EXPECT_EQ(compact(a.json_out()["data"]), R"({"updates":[]})");
    EXPECT_EQ(t.reg.request_count(), 0u);
}

TEST(PkgMaintenance, OutdatedSendsTheItemsAsOneValue) {
    // With --quiet the exit status is the answer: 1 when there are updates, 0 when there are none.
    // A failed check is 1 as well, and then the envelope on stderr tells the two apart.
    struct Row {
        bool quiet;
        Reply answer;
        int status;
        bool printed_ok;   // the answer on stdout
        bool error_shown;  // an error envelope on stderr
    };
    const Json updates = {{"updates", Json::array({{{"name", "acme/tool"}, {"latest", "2.0.0"}}})}};
    // Under --quiet an updates value that is missing or is not a list counts as no updates, so
    // those rows end with 0.
    const std::vector<Row> rows = {
        {false, Reply::json(200, updates), 0, true, false},
        {true, Reply::json(200, updates), 1, false, false},
        {true, Reply::json(200, {{"updates", Json::array()}}), 0, false, false},
        {true, Reply::json(200, Json::object()), 0, false, false},
        {true, Reply::json(200, {{"updates", "acme/tool"}}), 0, false, false},
        // A failed check is never "no updates": the error shows and the status is 1.
        {true, Reply::json(500, {{"error", "check is down"}}), 1, false, true},
        {false, Reply::json(500, {{"error", "check is down"}}), 1, false, true},
    };
    for (const auto& row : rows) {
        RegistryCli t;
        t.cli.write_file(kInstalled, R"({"acme/tool": {"version": "1.0.0"}, "b c": {"version": 3}, "x": {}})");
        t.reg.on("GET", "/api/packages/check", row.answer);
        std::vector<std::string> args = {"pkg", "outdated", "--json"};
        // Both flags are then present, and quiet wins: even a successful answer is kept off
        // stdout.
        if (row.quiet) args.push_back("--quiet");
        auto r = t.cli.run(args);
        ASSERT_EQ(r.exit_code, row.status) << r.describe();
        EXPECT_EQ(t.only_request().target,
                  "/api/packages/check?installed=acme%2Ftool%401.0.0%2Cb%20c%400.0.0%2Cx%400.0.0");
        if (row.printed_ok) {
            EXPECT_EQ(r.json_out()["data"], updates);
        } else {
            EXPECT_EQ(r.out, "");
        }
        if (row.error_shown) {
            EXPECT_EQ(r.json_err()["data"]["http_status"], 500);
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

// audit asks about every installed package but the linked ones, one after
// another, and lists the deprecated installed releases.
TEST(PkgMaintenance, AuditListsDeprecatedInstalls) {
    RegistryCli t;
    // The entries differ in one respect each. dev is linked and skipped, while flagged has the
    // string "yes", which is not the boolean true, so it is looked up. tool has no slug and is
    // still asked for as acme/tool, its key; loose has no owner, so its route has a single name
    // segment.
    t.cli.write_file(kInstalled, R"({
      "acme/old": {"owner": "acme", "slug": "old", "version": "1.0.0"},
      "acme/dev": {"owner": "acme", "slug": "dev", "version": "0.1.0", "linked": true},
      "acme/tool": {"owner": "acme", "version": "2.0.0"},
      "loose": {"slug": "loose", "version": "3.0.0"},
      "acme/flagged": {"owner": "acme", "slug": "flagged", "version": "1.0.0", "linked": "yes"}
    })");
    // The installed version appears twice, once deprecated with a text and once with false. The
    // install is still reported, once, with that text.
    t.reg.on("GET", "/api/packages/acme/old/versions",
             Reply::json(200, {{"versions", Json::array({{{"version", "1.0.0"}, {"deprecated", "use 2.x"}},
                                                         {{"version", "1.0.0"}, {"deprecated", false}}})}}));
    // A deprecation may be a bare true without a text; it is listed as true.
    t.reg.on("GET", "/api/packages/acme/tool/versions",
             Reply::json(200, {{"versions", Json::array({{{"version", "2.0.0"}, {"deprecated", true}}})}}));
    // Here the deprecated release is 1.0.0 while 3.0.0 is installed, so the package must not be
    // listed.
    t.reg.on("GET", "/api/packages/loose/versions",
             Reply::json(200, {{"versions", Json::array({{{"version", "1.0.0"}, {"deprecated", true}}})}}));
    // An empty text means not deprecated, even though the version matches the installed one.
    t.reg.on("GET", "/api/packages/acme/flagged/versions",
             Reply::json(200, {{"versions", Json::array({{{"version", "1.0.0"}, {"deprecated", ""}}})}}));
    auto r = t.cli.run(pkg({"audit"}));
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    // Of five installed packages one is linked, which leaves four checked, and two of those are
    // deprecated. Finding them does not fail the audit: the status above is 0, and the warning
    // hint carries the news.
    EXPECT_EQ(compact(env["data"]),
              R"({"checked":4,"linked_skipped":1,"deprecated":[{"package":"acme/old","version":"1.0.0",)"
              R"("deprecated":"use 2.x"},{"package":"acme/tool","version":"2.0.0","deprecated":true}]})");
    ASSERT_EQ(hint_codes(env), std::vector<std::string>{"DEPRECATED_INSTALLS"});
    EXPECT_EQ(
        compact(env["hints"][0]),
        R"({"level":"warn","code":"DEPRECATED_INSTALLS","message":"2 of 4 installed package(s) are on a )"
        R"(deprecated version","action":"update them to a non-deprecated version","cmd":"zuvu-zuzi pkg update"})");
    std::vector<std::string> targets;
    for (const auto& req : t.reg.requests()) targets.push_back(req.method + " " + req.target);
    // The requests follow the order of the state file, in which flagged comes last, not the
    // alphabet.
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "GET /api/packages/acme/old/versions", "GET /api/packages/acme/tool/versions",
                           "GET /api/packages/loose/versions", "GET /api/packages/acme/flagged/versions"}));
}

TEST(PkgMaintenance, AuditIsCleanOnlyWhenEveryLookupSucceeded) {
    RegistryCli t;
    auto none = t.cli.run(pkg({"audit"}));
    ASSERT_EQ(none.exit_code, 0) << none.describe();
    // The last raw string uses the delimiter j because its text contains a closing bracket
    // followed by a quote, after "0 checked", which would otherwise end the literal early.
    EXPECT_EQ(compact(none.json_out()),
              R"({"status":"ok","data":{"checked":0,"linked_skipped":0,"deprecated":[]},"hints":[{"level":"info",)"
              R"j("code":"AUDIT_CLEAN","message":"no deprecated installs (0 checked)"}]})j");
    EXPECT_EQ(t.reg.request_count(), 0u);

    // One lookup works and three fail in different ways: a 503, a 404 and a name whose last
    // segment is two dots.
    t.cli.write_file(kInstalled, R"({"a/ok": {"version": "1.0.0"}, "a/down": {"version": "1.0.0"},
                                     "a/gone": {"version": "2.0.0"}, "a/..": {"version": "1"}})");
    // A versions value that is not a list is still a successful answer: it holds no deprecated
    // release, and the package counts as checked.
    t.reg.on("GET", "/api/packages/a/ok/versions", Reply::json(200, {{"versions", "not a list"}}));
    t.reg.on("GET", "/api/packages/a/down/versions", Reply::json(503, {{"error", "maintenance"}}));
    t.reg.on("GET", "/api/packages/a/gone/versions", Reply::json(404, {{"code", "NOT_FOUND"}}));
    auto r = t.cli.run(pkg({"audit"}));
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    const Json env = r.json_err();
    EXPECT_EQ(env["status"], "error");
    // Four installed less three failed leaves one checked. A failed package must not raise this
    // number, or the audit would claim more than it learned.
    EXPECT_EQ(env["data"]["checked"], 1);
    EXPECT_EQ(env["data"]["deprecated"], Json::array());
    const Json failed = env["data"]["failed"];
    ASSERT_EQ(failed.size(), 3u) << failed;
    EXPECT_EQ(compact(failed[0]), R"({"package":"a/down","version":"1.0.0","error":)"
                                  R"("GET /api/packages/a/down/versions returned 503: maintenance"})");
    EXPECT_EQ(failed[1]["error"], R"(GET /api/packages/a/gone/versions returned 404: {"code":"NOT_FOUND"})");
    // A name that would squash the route is refused before sending, and counts as failed.
    EXPECT_EQ(failed[2]["package"], "a/..");
    // An empty deprecated list alone is not enough for AUDIT_CLEAN; with failures present this
    // hint takes its place.
    ASSERT_EQ(hint_codes(env), std::vector<std::string>{"AUDIT_INCOMPLETE"});
    EXPECT_EQ(env["hints"][0]["level"], "error");
    // Three requests for four packages, because a/.. was never sent.
    EXPECT_EQ(t.reg.request_count(), 3u);

    // An unreachable registry fails every lookup: nothing reads as checked.
    CliRunner cli;
    cli.set_env("VORL_DUVU_REGISTRY", "http://127.0.0.1:1");
    cli.write_file(kInstalled, R"({"a/b": {"version": "1.0.0"}})");
    auto down = cli.run(pkg({"audit"}));
    ASSERT_EQ(down.exit_code, 1) << down.describe();
    const Json data = down.json_err()["data"];
    // The lookup got no answer, so checked stays 0 and the package appears under failed with the
    // transport error.
    EXPECT_EQ(data["checked"], 0);
    EXPECT_TRUE(data["failed"][0]["error"].get<std::string>().starts_with("GET http://127.0.0.1:1/api/packages/a/b/"))
        << data;
    // Nothing was found deprecated here either, so this guards against the empty list being
    // announced as a clean audit.
    EXPECT_EQ(find_hint(down.json_err(), "AUDIT_CLEAN"), nullptr);
}

// A deprecated install found beside a failed lookup: both are reported, the
// deprecation counted against the packages really checked, and the audit
// still fails.
TEST(PkgMaintenance, AuditReportsDeprecationsBesideFailedLookups) {
    RegistryCli t;
    // One package will be found deprecated and the other will fail its lookup, so both outcomes
    // meet in a single run.
    t.cli.write_file(kInstalled, R"({"a/old": {"version": "1.0.0"}, "a/down": {"version": "2.0.0"}})");
    t.reg.on("GET", "/api/packages/a/old/versions",
             Reply::json(200, {{"versions", Json::array({{{"version", "1.0.0"}, {"deprecated", "use 2.x"}}})}}));
    t.reg.on("GET", "/api/packages/a/down/versions", Reply::json(502, {{"error", "bad gateway"}}));
    auto r = t.cli.run(pkg({"audit"}));
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    const Json env = r.json_err();
    // The finding is not lost when the audit fails: the same data goes to stderr, with failed
    // added after deprecated.
    EXPECT_EQ(compact(env["data"]),
              R"({"checked":1,"linked_skipped":0,"deprecated":[{"package":"a/old","version":"1.0.0",)"
              R"("deprecated":"use 2.x"}],"failed":[{"package":"a/down","version":"2.0.0","error":)"
              R"("GET /api/packages/a/down/versions returned 502: bad gateway"}]})");
    // The deprecation hint comes first and the incomplete one after it. The brackets around the
    // vector keep the macro from splitting its arguments at the comma inside the braces.
    ASSERT_EQ(hint_codes(env), (std::vector<std::string>{"DEPRECATED_INSTALLS", "AUDIT_INCOMPLETE"}));
    // The total is the one package checked, not the two installed, so it reads 1 of 1.
    EXPECT_EQ(env["hints"][0]["message"], "1 of 1 installed package(s) are on a deprecated version");
    EXPECT_EQ(compact(env["hints"][1]),
              R"({"level":"error","code":"AUDIT_INCOMPLETE","message":"1 installed package(s) could not be )"
              R"(checked; they are listed under `failed` and are not counted as checked","action":"check the )"
              R"(registry connection and your token, then audit again","cmd":"zuvu-zuzi pkg audit"})");
}

}  // namespace
}  // namespace vorl_duvu::test
