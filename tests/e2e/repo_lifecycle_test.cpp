// zuvu-zuzi repo show/log/status/contributors/rm/delete/undelete/transfer/
// reindex/rename/fork against the fake registry, and page delete/undelete
// handing over to them.

#include <gtest/gtest.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

using V = std::vector<std::string>;
// Routes are registered on this path without a query string, yet they answer requests such as GET
// /api/pages/acme/widget?include_deleted=1 below. The fake matches on the path, so a wrong query
// shows up only when the recorded target is compared.
constexpr const char* kPage = "/api/pages/acme/widget";

// Turns each recorded request into one line: method, target with its query, and the body if there
// is one. Comparing the whole vector then checks number, order and content together. A request
// without a body gets no trailing space, so "GET /api/pages/acme/widget" is the complete line.
std::vector<std::string> sent(const FakeRegistry& reg) {
    std::vector<std::string> lines;
    for (const auto& r : reg.requests())
        lines.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
    return lines;
}

TEST(RepoLifecycle, RoutesAndBodies) {
    // Each row gives a command line, then the method, target and body it must produce. The rows
    // pin choices that are easy to lose: --limit 0 is sent, not treated as unset; a file path
    // keeps its slashes while its spaces become %20; --to-org wins when --to-user is given too;
    // reindex drops the owner, so acme/widget becomes widget, and also takes a bare slug; a POST
    // with nothing to say still sends an empty object.
    expect_requests({
        {{"repo", "log", "acme/widget"}, "GET", "/api/pages/acme/widget/log", ""},
        {{"repo", "log", "acme/widget", "--limit", "0"}, "GET", "/api/pages/acme/widget/log?limit=0", ""},
        {{"repo", "contributors", "pg_abc"}, "GET", "/api/pages/pg_abc/contributors", ""},
        {{"repo", "rm", "acme/widget", "docs/a b.md"}, "DELETE", "/api/pages/acme/widget/files/docs/a%20b.md", ""},
        {{"repo", "delete", "acme/widget", "--confirm"}, "DELETE", "/api/pages/acme/widget", ""},
        {{"repo", "undelete", "acme/widget"}, "POST", "/api/pages/acme/widget/undelete", "{}"},
        {{"repo", "undelete", "acme/widget", "--confirm-not-bloat"},
         "POST",
         "/api/pages/acme/widget/undelete?confirm=acme/widget",
         "{}"},
        {{"repo", "transfer", "acme/widget", "--to-org", "vorl", "--to-user", "bob"},
         "POST",
         "/api/pages/acme/widget/transfer",
         R"({"org":"vorl"})"},
        {{"repo", "transfer", "acme/widget", "--to-user", "bob"},
         "POST",
         "/api/pages/acme/widget/transfer",
         R"({"user":"bob"})"},
        {{"repo", "reindex", "acme/widget"}, "POST", "/api/admin/reindex/widget", "{}"},
        {{"repo", "reindex", "my widget"}, "POST", "/api/admin/reindex/my%20widget", "{}"},
        {{"repo", "rename", "acme/widget", "gadget"}, "POST", "/api/pages/acme/widget/rename", R"({"to":"gadget"})"},
        {{"repo", "fork", "acme/widget"}, "POST", "/api/pages/acme/widget/fork", "{}"},
        {{"repo", "fork", "acme/widget", "--org", "vorl"},
         "POST",
         "/api/pages/acme/widget/fork",
         R"({"owner":"vorl"})"},
        // The page verbs are the repository verbs under another name.
        {{"page", "delete", "acme/widget", "--confirm"}, "DELETE", "/api/pages/acme/widget", ""},
        {{"page", "undelete", "a b/w", "--confirm-not-bloat"},
         "POST",
         "/api/pages/a%20b/w/undelete?confirm=a%20b/w",
         "{}"},
    });
}

TEST(RepoLifecycle, FailureStatusesPrintTheErrorEnvelope) {
    // The four commands cover all three methods: log uses GET, rm and delete use DELETE, fork uses
    // POST. The delete case needs --confirm, or it would be refused before any request and never
    // see the 403.
    for (const V& args : {V{"log", "acme/widget"}, V{"rm", "acme/widget", "x"}, V{"fork", "acme/widget"},
                          V{"delete", "acme/widget", "--confirm"}}) {
        RegistryCli t;
        for (const char* method : {"GET", "POST", "DELETE"})
            t.reg.on_prefix(method, "/api/", Reply::json(403, {{"error", "no"}, {"code", "FORBIDDEN"}}));
        // The table leaves out the shared words, so the second case becomes: repo rm acme/widget x
        // --json.
        V line{"repo"};
        line.insert(line.end(), args.begin(), args.end());
        line.push_back("--json");
        auto r = t.cli.run(line);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        // With --json a failure goes to stderr as one envelope, and stdout stays empty so that a
        // script reading it never takes an error for a result.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.json_err()["data"]["http_status"], 403) << r.describe();
        // The registry's own JSON body is nested under response, next to the status, so its code
        // survives for the caller.
        EXPECT_EQ(r.json_err()["data"]["response"]["code"], "FORBIDDEN");
    }
}

TEST(RepoLifecycle, RefusalsSendNothing) {
    struct Case {
        V args;
        std::string error;
    };
    // Three cases expect this same text because plain --confirm is demanded ahead of the
    // hard-delete gate: neither --hard nor a matching --confirm-hard stands in for it.
    const std::string no_confirm = "refusing to delete without --confirm. Re-run with --confirm.";
    for (const Case& c : std::vector<Case>{
             {{"repo", "delete", "acme/widget"}, no_confirm},
             {{"repo", "delete", "acme/widget", "--hard", "--confirm-hard", "acme/widget"}, no_confirm},
             {{"page", "delete", "acme/widget", "--hard"}, no_confirm},
             {{"repo", "transfer", "acme/widget"}, "specify --to-org <org> or --to-user <handle>"},
         }) {
        RegistryCli t;
        V line = c.args;
        line.push_back("--json");
        // The answer that would satisfy the hard-delete prompt is already waiting on stdin, so the
        // refusal cannot be blamed on a missing answer.
        auto r = t.cli.run(line, {.stdin_bytes = "acme/widget\n"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], c.error);
        // No route is registered in this test, and the count shows that the arguments were judged
        // before anything went out.
        EXPECT_EQ(t.reg.request_count(), 0u);
    }
}

// The gate has two forms. Without --confirm-hard the command looks the page up, prompts, and
// compares the line typed on stdin; with it the lookup and prompt are skipped and the DELETE goes
// out at once. The three blocks take the typed form with a right and a wrong answer, then the flag
// form.
TEST(RepoDelete, HardDeleteGoesThroughTheGate) {
    {  // Typed back on standard input.
        RegistryCli t;
        // The lookup comes before the prompt and needs an answer, or the command would not get as
        // far as reading stdin.
        t.reg.on("GET", kPage, Reply::json(200, {{"owner", "acme"}, {"slug", "widget"}}));
        t.reg.on("DELETE", kPage, Reply::json(200, {{"deleted", true}}));
        auto r = t.cli.run({"repo", "delete", "acme/widget", "--confirm", "--hard"}, {.stdin_bytes = "acme/widget\n"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_NE(r.err.find("HARD DELETE of acme/widget"), std::string::npos) << r.err;
        // The lookup asks for deleted pages too, and must precede the DELETE. The confirm value
        // has its slash encoded as %2F, unlike the undelete route in RoutesAndBodies, where the
        // slash stays as it is.
        EXPECT_EQ(sent(t.reg), (V{"GET /api/pages/acme/widget?include_deleted=1",
                                  "DELETE /api/pages/acme/widget?hard=true&confirm=acme%2Fwidget"}));
        EXPECT_NE(r.out.find("\"deleted\": true"), std::string::npos) << r.out;
    }
    {  // A wrong answer deletes nothing.
        RegistryCli t;
        t.reg.on("GET", kPage, Reply::json(200, {{"owner", "acme"}, {"slug", "widget"}}));
        // A lone newline is an empty answer and does not match acme/widget. Plain --confirm was
        // given, so it is the typed answer that stops this command.
        auto r = t.cli.run({"page", "delete", "acme/widget", "--confirm", "--hard"}, {.stdin_bytes = "\n"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_NE(r.err.find("nothing was deleted"), std::string::npos) << r.err;
        // One GET and no DELETE places the refusal between the lookup and the deletion.
        EXPECT_EQ(sent(t.reg), V{"GET /api/pages/acme/widget?include_deleted=1"});
    }
    {  // --confirm-hard in JSON mode, through the page verb; the answer decides the status.
        RegistryCli t;
        // Only DELETE is registered, since the flag form makes no lookup. The 409 lets the test
        // tell a passed gate from a successful deletion.
        t.reg.on("DELETE", kPage, Reply::json(409, {{"code", "HAS_DEPENDENTS"}}));
        auto r = t.cli.run(
            {"page", "delete", "acme/widget", "--confirm", "--hard", "--confirm-hard", "acme/widget", "--json"});
        // The request was sent, so this exit code comes from the registry's answer and not from
        // the gate.
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(sent(t.reg), V{"DELETE /api/pages/acme/widget?hard=true&confirm=acme%2Fwidget"});
        EXPECT_EQ(r.json_err()["data"]["http_status"], 409);
    }
}

TEST(RepoShow, PrintsTheFileBytesUnchanged) {
    RegistryCli t;
    // The explicit length carries the string past the embedded NUL, where the pointer-only
    // constructor would stop. The other bytes would be changed by text handling: a CR LF pair and
    // values that are not valid UTF-8.
    const std::string image("\x89PNG\r\n\x1a\n\xff\xfe\0tail", 14);
    t.reg.on("GET", "/api/pages/acme/widget/files/docs/a%20b.png", Reply::bytes(200, image, "image/png"));
    // --json is passed on purpose: a successful show writes the raw file bytes and no envelope
    // even then.
    auto r = t.cli.run({"repo", "show", "acme/widget", "docs/a b.png", "--ref", "feature/x", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // The slash in the file path separates folders and stays, while the slash in the ref is part
    // of a query value and becomes %2F.
    EXPECT_EQ(t.only_request().target, "/api/pages/acme/widget/files/docs/a%20b.png?ref=feature%2Fx");
    EXPECT_EQ(r.out, image);
    EXPECT_EQ(r.err, "");
}

TEST(RepoShow, FailureBodiesAreKeptOrNamedByStatus) {
    struct Case {
        Reply reply;
        std::string response;
    };
    // An empty body and an HTML body both become an error text made from the status, such as HTTP
    // 404. A JSON body is handed on unchanged, with no such text added.
    for (const Case& c : std::vector<Case>{
             {Reply::empty(404), R"({"error":"HTTP 404"})"},
             {Reply::bytes(500, "<html>oops</html>", "text/html"), R"({"error":"HTTP 500"})"},
             {Reply::json(404, {{"code", "FILE_NOT_FOUND"}}), R"({"code":"FILE_NOT_FOUND"})"},
         }) {
        RegistryCli t;
        t.reg.on("GET", "/api/pages/acme/widget/files/x.md", c.reply);
        auto r = t.cli.run({"repo", "show", "acme/widget", "x.md", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        // Since show writes file contents to stdout, an error body printed there would pass for
        // the file.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(core::json::to_compact(r.json_err()["data"]["response"]), c.response);
        EXPECT_EQ(r.json_err()["data"]["http_status"], c.reply.status);
    }
}

TEST(RepoStatus, PendingBreadcrumbsAddOneHint) {
    struct Case {
        std::string name;
        Json page;
        Reply crumbs;
        std::optional<std::string> message;  // none: no breadcrumb hint
        // Read only when a message is expected; none then means that the hint must have no cmd key
        // at all.
        std::optional<std::string> cmd;
    };
    // Entry by entry: 7 counts through status, b2 counts through state, the third does not count
    // because its approved status outranks its pending state, and the bare string is no object.
    // That makes 2 pending, and the first id, 7, goes into the suggested command.
    const Json two_pending = {{"breadcrumbs", Json::array({{{"status", "pending"}, {"id", 7}},
                                                           {{"state", "pending"}, {"id", "b2"}},
                                                           {{"status", "approved"}, {"state", "pending"}},
                                                           "pending"})}};
    // The breadcrumb lookup is an extra: a 404 or a reply without an array leaves the status
    // command successful and merely without a hint. In the first case both trailing slashes of the
    // url are dropped before /breadcrumbs is added; in the second the link is made without any url
    // from the page.
    const std::vector<Case> cases = {
        {"count, first id, url without its slash",
         {{"slug", "widget"}, {"url", "https://vorl.dev/acme/widget//"}},
         Reply::json(200, two_pending),
         "2 breadcrumb(s) pending your approval: https://vorl.dev/acme/widget/breadcrumbs",
         "zuvu-zuzi breadcrumb approve 7"},
        {"no url, no id",
         {{"slug", "widget"}},
         Reply::json(200, {{"breadcrumbs", Json::array({{{"state", "pending"}}})}}),
         "1 breadcrumb(s) pending your approval: https://vorl.dev/acme/widget/breadcrumbs",
         std::nullopt},
        {"route missing", {{"slug", "widget"}}, Reply::empty(404), std::nullopt, std::nullopt},
        {"no array", {{"slug", "widget"}}, Reply::json(200, {{"breadcrumbs", "x"}}), std::nullopt, std::nullopt},
        {"none pending",
         {{"slug", "widget"}},
         Reply::json(200, {{"breadcrumbs", Json::array({{{"status", "approved"}}})}}),
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryCli t;
        t.reg.on("GET", kPage, Reply::json(200, c.page));
        t.reg.on("GET", std::string(kPage) + "/breadcrumbs", c.crumbs);
        auto r = t.cli.run({"repo", "status", "acme/widget", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        // The query already asks for pending ones, but the reply is filtered again by the command,
        // as the "none pending" case shows.
        EXPECT_EQ(sent(t.reg),
                  (V{"GET /api/pages/acme/widget", "GET /api/pages/acme/widget/breadcrumbs?state=pending"}));
        const Json env = r.json_out();
        // The page is passed on as received, so the trailing slashes trimmed for the hint are
        // still in the data.
        EXPECT_EQ(env["data"], c.page);
        if (!c.message) {
            EXPECT_FALSE(env.contains("hints")) << r.out;
            continue;
        }
        ASSERT_EQ(hint_codes(env), V{"BREADCRUMBS_PENDING_APPROVAL"});
        EXPECT_EQ(env["hints"][0]["level"], "warn");
        EXPECT_EQ(env["hints"][0]["message"], *c.message);
        if (c.cmd)
            EXPECT_EQ(env["hints"][0]["cmd"], *c.cmd);
        else
            EXPECT_FALSE(env["hints"][0].contains("cmd"));
    }
}

TEST(RepoStatus, AMissingPageIsTheErrorEnvelopeWithoutTheSecondRequest) {
    RegistryCli t;
    t.reg.on("GET", kPage, Reply::json(404, {{"code", "PAGE_NOT_FOUND"}}));
    auto r = t.cli.run({"repo", "status", "acme/widget", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    // The failed page lookup ends the command; a request for breadcrumbs would appear here as a
    // second line.
    EXPECT_EQ(sent(t.reg), V{"GET /api/pages/acme/widget"});
}

// A 404 from this route has two meanings, told apart by the body. If it is a JSON object with a
// code key, even a null one, the registry handled the request and the page is missing, which is an
// error. Otherwise the route itself does not exist yet, which is reported as unavailable with exit
// code 0.
TEST(RepoRename, NotDeployedIsUnavailableAndAMissingPageSuggestsARename) {
    struct Case {
        std::string name;
        Reply reply;
        bool unavailable;
    };
    for (const Case& c : std::vector<Case>{
             {"error without code", Reply::json(404, {{"error", "Not Found"}}), true},
             {"empty body", Reply::empty(404), true},
             {"not an object", Reply::bytes(404, "nope", "text/plain"), true},
             {"code null", Reply::json(404, {{"code", nullptr}}), false},
             {"code", Reply::json(404, {{"code", "PAGE_NOT_FOUND"}}), false},
         }) {
        SCOPED_TRACE(c.name);
        RegistryCli t;
        t.reg.on("POST", "/api/pages/acme/widget/rename", c.reply);
        // The space in the new name is there to check the shell quoting in the suggested command
        // below.
        auto r = t.cli.run({"repo", "rename", "acme/widget", "new name", "--json"});
        if (c.unavailable) {
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            const Json env = r.json_out();
            EXPECT_EQ(env["status"], "unavailable");
            EXPECT_EQ(core::json::to_compact(env["data"]), R"({"from":"acme/widget","to":"new name"})");
            ASSERT_EQ(hint_codes(env), V{"ENDPOINT_NOT_YET_AVAILABLE"});
            EXPECT_EQ(env["hints"][0]["message"],
                      "slug rename (POST /api/pages/:owner/:slug/rename) is not live on this registry yet");
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        const Json env = r.json_err();
        EXPECT_EQ(env["data"]["http_status"], 404);
        const auto codes = hint_codes(env);
        // Calling back() on an empty vector is undefined, so the test has to stop here if there
        // are no hints.
        ASSERT_FALSE(codes.empty());
        // The rename advice must come last; other hints may stand before it.
        EXPECT_EQ(codes.back(), "MAYBE_RENAMED");
        const Json& hint = env["hints"][codes.size() - 1];
        EXPECT_EQ(hint["message"],
                  "if acme/widget was already renamed, the old slug only 301s on reads; rename takes the CURRENT slug");
        // The command looks up the new name, because that is where the page would be if the rename
        // had already happened.
        EXPECT_EQ(hint["cmd"], "zuvu-zuzi page stats 'new name'");
    }
}

TEST(RepoRename, OtherFailuresCarryNoRenameAdvice) {
    RegistryCli t;
    t.reg.on("POST", "/api/pages/acme/widget/rename", Reply::json(409, {{"code", "SLUG_TAKEN"}}));
    auto r = t.cli.run({"repo", "rename", "acme/widget", "gadget", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    // The loop passes with no hints at all or with others; only the advice that belongs to a 404
    // is ruled out for this 409.
    for (const auto& code : hint_codes(r.json_err())) EXPECT_NE(code, "MAYBE_RENAMED");
}

}  // namespace
}  // namespace vorl_duvu::test
