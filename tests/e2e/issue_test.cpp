// zuvu-zuzi issue (alias discussion) against the fake registry: issue
// addresses resolved to global ids (and refused), every verb's route and body,
// the create hints, attachments uploaded and linked in order, the
// subscription's "unavailable" answer, and the refusals that send nothing.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

using V = std::vector<std::string>;

// The issue acme/widget#3, whose global id "d/9" must travel encoded.
const char* const kLookup = "/api/pages/acme/widget/issues/3";
const char* const kThread = "/api/discussions/d%2F9";
// The store belongs to a page, not to a thread. That is why comment and edit need to know the page
// before they can attach anything.
const char* const kStore = "/api/pages/acme/widget/attachments";

// Takes its argument by value so that a braced list or a moved vector can be passed straight in.
V with_json(V args) {
    args.push_back("--json");
    return args;
}

// "issue", the verb's words, "--json".
V issue_json(const V& words) {
    V args = {"issue"};
    args.insert(args.end(), words.begin(), words.end());
    return with_json(std::move(args));
}

// Nearly all verb tests start here. The id holds a slash on purpose: a route built without
// encoding would miss kThread, while a JSON body must carry the plain "d/9".
void serve_lookup(FakeRegistry& reg) {
    reg.on("GET", kLookup, Reply::json(200, {{"discussion", {{"id", "d/9"}, {"number", 3}}}}));
}

// The attachment store answers "/u/<uploaded file name>", so each link shows
// which upload it came from.
void serve_store(FakeRegistry& reg) {
    // Answers from the request itself instead of a fixed reply, so a swapped or repeated upload
    // shows in the posted links.
    reg.on("POST", kStore, [](const RecordedRequest& req) {
        return Reply::json(200, {{"url", "/u/" + parse_multipart(req).at(0).filename.value_or("?")}});
    });
}

// The file names of the uploads, in the order they arrived.
V uploaded_names(const FakeRegistry& reg) {
    V names;
    // An upload without a file name adds an empty entry, so the list still has one entry for each
    // upload.
    for (const auto& req : reg.requests_to(kStore)) names.push_back(parse_multipart(req).at(0).filename.value_or(""));
    return names;
}

// The answer is registered at the route the row expects, so an address read differently finds no
// lookup there and the run fails.
TEST(IssueAddress, ResolvesThePagesNumberToTheGlobalId) {
    struct Case {
        V args;
        std::string lookup;
    };
    // Outer white space, the URL's host and its trailing slashes are dropped. "a#b#7" splits at
    // the last '#', leaving the page "a#b", sent as a%23b. Numbers travel as written: "#03" keeps
    // its zero, and the two-argument form accepts even "x y", encoded as x%20y.
    const std::vector<Case> cases = {
        {{"issue", "view", "acme/widget#3"}, kLookup},
        {{"issue", "view", "  acme/widget#3\t"}, kLookup},
        {{"discussion", "view", "https://any.host/acme/widget/issues/3//"}, kLookup},
        {{"issue", "view", "http://h/acme/widget/issues/3"}, kLookup},
        {{"issue", "view", "acme/widget", "3"}, kLookup},
        {{"issue", "view", "acme/widget#03"}, "/api/pages/acme/widget/issues/03"},
        {{"issue", "view", "pg_abc#12"}, "/api/pages/pg_abc/issues/12"},
        {{"issue", "view", "a#b#7"}, "/api/pages/a%23b/issues/7"},
        {{"issue", "view", "acme/widget", "x y"}, "/api/pages/acme/widget/issues/x%20y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.at(2));
        RegistryCli t;
        t.reg.on("GET", c.lookup, Reply::json(200, {{"discussion", {{"id", "d/9"}}}}));
        const Json thread = {{"discussion", {{"id", "d/9"}, {"url", "https://vorl.dev/acme/widget/issues/3"}}}};
        t.reg.on("GET", kThread, Reply::json(200, thread));
        auto r = t.cli.run(with_json(c.args));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(env["data"], thread);
        // The hint comes from the `url` in the thread's answer. The lookup's answer has none.
        EXPECT_EQ(hint_codes(env), V{"WEB_URL"});
        auto reqs = t.reg.requests();
        // Two requests in this order: the page's lookup first, then the thread under its global
        // id.
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].target, c.lookup);
        EXPECT_EQ(reqs[1].target, kThread);
    }
}

TEST(IssueAddress, RefusesBareNumbersAndUnreadableAddressesBeforeAnyRequest) {
    const std::string bare_action = "say which page the issue is on (<owner>/<slug>#<number>), or paste the issue URL";
    struct Case {
        std::string given;
        bool bare;
        std::string cmd;
    };
    // An address counts as bare after trimming, so " 42 " is one, yet it is echoed with its
    // spaces. Digits must be ASCII, the scheme lower case, and a URL may not carry a query or
    // fragment. The suggested command quotes a value for the shell where it needs it: '#', '?', a
    // space or an empty string bring quotes, a plain path or URL does not.
    const std::vector<Case> cases = {
        {"42", true, "zuvu-zuzi issue view <owner>/<slug>#42"},
        {" 42 ", true, "zuvu-zuzi issue view <owner>/<slug>#' 42 '"},
        {"", false, "zuvu-zuzi issue list ''"},
        {"acme/widget", false, "zuvu-zuzi issue list acme/widget"},
        {"acme/widget#", false, "zuvu-zuzi issue list 'acme/widget#'"},
        {"#3", false, "zuvu-zuzi issue list '#3'"},
        {"acme/widget#3a", false, "zuvu-zuzi issue list 'acme/widget#3a'"},
        {"\xD9\xA4\xD9\xA2", false, "zuvu-zuzi issue list '\xD9\xA4\xD9\xA2'"},  // Arabic-Indic 42
        {"https://h/acme/widget/issues/3?x=1", false, "zuvu-zuzi issue list 'https://h/acme/widget/issues/3?x=1'"},
        {"https://h/acme/widget/issues/3#c", false, "zuvu-zuzi issue list 'https://h/acme/widget/issues/3#c'"},
        {"https://h/acme/widget/issues", false, "zuvu-zuzi issue list https://h/acme/widget/issues"},
        {"HTTPS://h/acme/widget/issues/3", false, "zuvu-zuzi issue list HTTPS://h/acme/widget/issues/3"},
    };
    // Every verb that resolves refuses alike; mute included.
    const std::vector<V> verbs = {{"view"}, {"mute"}, {"delete", "--confirm"}, {"answer", "r1"}};
    // One registry for every row: none may have been sent anything.
    RegistryCli t;
    // Twelve addresses times four verbs make 48 runs against the same registry.
    for (const auto& c : cases) {
        for (const auto& verb : verbs) {
            SCOPED_TRACE(verb[0] + " '" + c.given + "'");
            V args = {"issue", verb[0], c.given};
            // The address goes right after the verb and the verb's remaining words follow it, as
            // in "issue answer 42 r1".
            args.insert(args.end(), verb.begin() + 1, verb.end());
            auto r = t.cli.run(with_json(args));
            EXPECT_EQ(r.exit_code, 1) << r.describe();
            EXPECT_EQ(r.out, "");
            const Json env = r.json_err();
            // `given` holds the argument untouched, so the caller can match it to what was typed.
            EXPECT_EQ(env["data"], Json({{"given", c.given}}));
            ASSERT_EQ(env["hints"].size(), 1u) << r.describe();
            const Json& hint = env["hints"][0];
            EXPECT_EQ(hint["level"], "error");
            if (c.bare) {
                EXPECT_EQ(hint["code"], "BARE_ISSUE_NUMBER");
                EXPECT_EQ(hint["message"], "'" + c.given +
                                               "' is a bare number, and issue numbers are per-page ordinals: the "
                                               "global-id route would answer 200 with a DIFFERENT page's thread "
                                               "whenever that id exists, so the CLI refuses to guess");
                EXPECT_EQ(hint["action"], bare_action);
            } else {
                EXPECT_EQ(hint["code"], "UNRECOGNIZED_ISSUE_REF");
                EXPECT_EQ(hint["message"], "'" + c.given + "' is not a recognizable issue reference");
                EXPECT_EQ(hint["action"],
                          "use <owner>/<slug>#<number> or paste the issue URL; for a page's whole list, use issue "
                          "list");
            }
            EXPECT_EQ(hint["cmd"], c.cmd);
            // Checked inside the loop so that the trace names the first combination that sent
            // something.
            EXPECT_TRUE(t.reg.requests().empty());
        }
    }
}

TEST(IssueAddress, LookupAnswersWithoutAUsableIdSendNothingFurther) {
    // The id is read from "discussion" when the answer has it, else from the
    // answer itself; only a string or a non-negative integer is an id.
    struct Case {
        Json answer;
        std::optional<std::string> thread;  // the route then reached; none: the no-id error
    };
    // The integer 812 becomes the text "812" in the route. Once "discussion" is present, the outer
    // "top" is ignored, even when "discussion" is just the number 5. The string ".." is refused
    // because, as a path segment, it would lead to another route.
    const std::vector<Case> cases = {
        {{{"discussion", {{"id", "disc-9"}}}}, "/api/discussions/disc-9"},
        {{{"id", 812}}, "/api/discussions/812"},
        {{{"discussion", {{"title", "x"}}}, {"id", "top"}}, std::nullopt},
        {{{"discussion", 5}, {"id", "top"}}, std::nullopt},
        {{{"discussion", {{"id", nullptr}}}}, std::nullopt},
        {{{"id", true}}, std::nullopt},
        {{{"id", Json::object()}}, std::nullopt},
        {{{"id", Json::array({1})}}, std::nullopt},
        {{{"id", -4}}, std::nullopt},
        {{{"id", 2.5}}, std::nullopt},
        {{{"id", ".."}}, std::nullopt},
        {Json::array(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        RegistryCli t;
        t.reg.on("GET", kLookup, Reply::json(200, c.answer));
        // Registered just for rows that expect an id. Delete suits this test because it needs
        // nothing between the lookup and its single request.
        if (c.thread) t.reg.on("DELETE", *c.thread, Reply::json(200, {{"deleted", true}}));
        auto r = t.cli.run(with_json({"issue", "delete", "acme/widget#3", "--confirm"}));
        if (c.thread) {
            EXPECT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_EQ(t.reg.requests().size(), 2u);
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        // The message repeats the address as the user gave it, since there is no id to show.
        EXPECT_EQ(r.json_err()["data"]["error"],
                  "could not resolve acme/widget#3: the page issue lookup returned no id");
        EXPECT_EQ(t.reg.requests().size(), 1u);
    }
}

TEST(IssueAddress, AFailedLookupPrintsTheRegistrysError) {
    RegistryCli t;
    // The lookup's answer is reported whole, with its status beside it. The address itself was
    // readable, so the hint about an unrecognized reference must not appear, and the comment is
    // not sent.
    const Json missing = {{"error", "no such issue"}, {"code", "NOT_FOUND"}};
    t.reg.on("GET", kLookup, Reply::json(404, missing));
    auto r = t.cli.run(with_json({"issue", "comment", "acme/widget#3", "-b", "hi"}));
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    const Json env = r.json_err();
    EXPECT_EQ(env["data"], Json({{"http_status", 404}, {"response", missing}}));
    EXPECT_EQ(find_hint(env, "UNRECOGNIZED_ISSUE_REF"), nullptr);
    EXPECT_EQ(t.reg.requests().size(), 1u);
}

// Each row: the verb after the address acme/widget#3 is resolved to d/9, the
// one request it then sends, and its body.
struct Row {
    V args;
    std::string method;
    std::string target;
    std::string body;  // compact JSON, "" for none
};

// Pins the wire format: an exact text comparison of the bodies catches a changed key order as well
// as a changed value.
TEST(IssueVerbs, RoutesAndBodiesAfterTheLookup) {
    const std::string t9 = kThread;
    // Body keys have a fixed order, whatever the order of the flags: "--lock --pin" still sends
    // is_pinned first. Labels are split at commas, trimmed and stripped of empty pieces, so
    // "ux,docs" and " ops , " give three. Close and reopen are triage calls. React names the
    // thread in its body, hence the unencoded "d/9". An edit with -b "" sends an empty body, which
    // differs from leaving -b out.
    const std::vector<Row> rows = {
        {{"view", "acme/widget#3"}, "GET", t9, ""},
        {{"comment", "acme/widget#3", "-b", "hi", "--parent", "r7"},
         "POST",
         t9 + "/replies",
         R"({"body":"hi","parent_reply_id":"r7"})"},
        {{"answer", "acme/widget#3", "r/1"}, "PUT", t9 + "/replies/r%2F1/answer", "{}"},
        {{"triage", "acme/widget#3", "--lock", "--pin"},
         "PUT",
         t9 + "/triage",
         R"({"is_pinned":true,"is_locked":true})"},
        {{"triage", "acme/widget#3", "--unlock"}, "PUT", t9 + "/triage", R"({"is_locked":false})"},
        {{"triage", "acme/widget#3", "--label", "ux,docs", "--label", " ops , ", "--unpin", "--status", "closed"},
         "PUT",
         t9 + "/triage",
         R"({"status":"closed","is_pinned":false,"labels":["ux","docs","ops"]})"},
        {{"subscribe", "acme/widget#3"}, "PUT", t9 + "/subscription", R"({"state":"subscribed"})"},
        {{"subscribe", "acme/widget#3", "--default"}, "PUT", t9 + "/subscription", R"({"state":"default"})"},
        {{"mute", "acme/widget#3"}, "PUT", t9 + "/subscription", R"({"state":"muted"})"},
        {{"close", "acme/widget#3"}, "PUT", t9 + "/triage", R"({"status":"closed"})"},
        {{"reopen", "acme/widget#3"}, "PUT", t9 + "/triage", R"({"status":"open"})"},
        {{"react", "acme/widget#3", "--note", "nice"},
         "POST",
         "/api/reactions",
         R"({"target_type":"discussion","target_id":"d/9","note":"nice"})"},
        {{"react", "acme/widget#3", "--remove"},
         "DELETE",
         "/api/reactions",
         R"({"target_type":"discussion","target_id":"d/9"})"},
        {{"edit", "acme/widget#3", "-b", "new text"}, "PATCH", t9, R"({"body":"new text"})"},
        {{"edit", "acme/widget#3", "-b", ""}, "PATCH", t9, R"({"body":""})"},
        {{"edit-comment", "acme/widget#3", "r1", "--body", "fixed"},
         "PATCH",
         t9 + "/replies/r1",
         R"({"body":"fixed"})"},
        {{"delete-comment", "acme/widget#3", "r1"}, "DELETE", t9 + "/replies/r1", ""},
        {{"delete", "acme/widget#3", "--confirm"}, "DELETE", t9, ""},
    };
    const Json answer = {{"ok", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.target + " " + row.body);
        // A new registry for each row, so the count of two requests below belongs to that row.
        RegistryCli t;
        serve_lookup(t.reg);
        t.reg.on(row.method, row.target, Reply::json(200, answer));
        auto r = t.cli.run(issue_json(row.args));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(env["status"], "ok");
        EXPECT_EQ(env["data"], answer);
        // The answer holds neither a URL nor an issue, so none of these verbs has anything to hint
        // at.
        EXPECT_EQ(hint_codes(env), V{});
        auto reqs = t.reg.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].target, kLookup);
        EXPECT_EQ(reqs[1].method, row.method);
        EXPECT_EQ(reqs[1].target, row.target);
        // An empty string here means that no body was sent, as for view and the deletes. Answer,
        // by contrast, sends an empty object.
        EXPECT_EQ(reqs[1].body, row.body);
        EXPECT_EQ(reqs[1].header("authorization"), "Bearer t0k");
    }
}

// The second row types the category before the status and still expects status first in the query.
// The third shows that a page may be a single segment without an owner.
TEST(IssueVerbs, ListFiltersInAFixedOrder) {
    expect_requests({
        {{"issue", "list", "acme/widget"}, "GET", "/api/pages/acme/widget/discussions", ""},
        {{"issue", "list", "acme/widget", "--category", "q-and-a", "--status", "closed"},
         "GET",
         "/api/pages/acme/widget/discussions?status=closed&category=q-and-a",
         ""},
        {{"discussion", "list", "widget", "--category", "show-and-tell"},
         "GET",
         "/api/pages/widget/discussions?category=show-and-tell",
         ""},
    });
}

// The hints are drawn from the answer: a URL gives WEB_URL, a text body gives BODY_POSTED, and the
// number 1 or no number at all gives AFFORDANCE_REVEAL.
TEST(IssueVerbs, CreateSendsTitleBodyCategoryAndItsHints) {
    struct Case {
        V extra;
        std::string body;
        Json answer;
        V hints;
    };
    const Json first = {
        {"discussion", {{"number", 1}, {"body", "Hello\nthere"}, {"url", "https://w/acme/widget/issues/1"}}}};
    // The number 4 brings no AFFORDANCE_REVEAL, the body 7 is no text and so brings no
    // BODY_POSTED, and the URL is found at the top level instead of inside "discussion".
    const Json later = {{"discussion", {{"number", 4}, {"body", 7}}}, {"url", "https://w/i/4"}};
    const std::vector<Case> cases = {
        {{}, R"({"title":"T"})", later, {"WEB_URL"}},
        {{"--category", "general"}, R"({"title":"T","category":"general"})", Json{{"number", 2}}, {}},
        {{"-b", "Hello\nthere", "--category", "bug-report"},
         R"({"title":"T","body":"Hello\nthere","category":"bug-report"})",
         first,
         {"WEB_URL", "AFFORDANCE_REVEAL", "BODY_POSTED"}},
        {{"--body-file", "b.md"}, R"({"title":"T","body":"from file\n"})", Json{{"raw", "x"}}, {"AFFORDANCE_REVEAL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        RegistryCli t;
        // Written for all rows but read by the last one alone. Its final line break must arrive in
        // the posted body.
        t.cli.write_file("b.md", "from file\n");
        t.reg.on("POST", "/api/pages/acme/widget/discussions", Reply::json(201, c.answer));
        V args = {"issue", "create", "acme/widget", "--title", "T"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = t.cli.run(with_json(args));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(env["data"], c.answer);
        EXPECT_EQ(hint_codes(env), c.hints);
        // Skipped where the hint is absent. That cannot hide a lost hint, as the list of codes was
        // compared just above.
        if (auto* posted = find_hint(env, "BODY_POSTED")) {
            // "Hello\nthere" is 5 + 1 + 5 = 11 characters. The line break counts as one and is
            // shown as a space.
            EXPECT_EQ((*posted)["message"], "body posted (11 chars): Hello there");
        }
        EXPECT_EQ(t.only_request().body, c.body);
    }
}

TEST(IssueVerbs, CreateUploadsImagesThenFilesAndLinksThemInOrder) {
    struct Case {
        V body_args;
        std::string body;
    };
    // An image link takes the file name without its extension as its text, a plain file link the
    // full name. Blank lines separate them.
    const std::string links = "![a](/u/a.png)\n\n![b](/u/b.jpg)\n\n[notes.txt](/u/notes.txt)";
    // A body of white space counts as no body, so the links then stand alone with no blank lines
    // before them.
    const std::vector<Case> cases = {
        {{"-b", "Hello"}, "Hello\n\n" + links},
        {{}, links},
        {{"-b", "  \n"}, links},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        RegistryCli t;
        // The directory must not travel: the upload is named "a.png", not "shots/a.png".
        t.cli.write_file("shots/a.png", "PNG-A");
        t.cli.write_file("b.jpg", "JPG-B");
        t.cli.write_file("notes.txt", "notes");
        serve_store(t.reg);
        t.reg.on("POST", "/api/pages/acme/widget/discussions",
                 Reply::json(200, {{"discussion", {{"number", 1}, {"body", "x"}}}}));
        // Files given before images on the line still come after them.
        V args = {"issue",     "create",  "acme/widget", "--title", "T",    "--file",
                  "notes.txt", "--image", "shots/a.png", "--image", "b.jpg"};
        args.insert(args.end(), c.body_args.begin(), c.body_args.end());
        auto r = t.cli.run(with_json(args));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        // The command line gives notes.txt first, yet it is uploaded last, matching its place in
        // the links.
        EXPECT_EQ(uploaded_names(t.reg), (V{"a.png", "b.jpg", "notes.txt"}));
        auto post = t.reg.requests_to("/api/pages/acme/widget/discussions");
        ASSERT_EQ(post.size(), 1u);
        EXPECT_EQ(post[0].json(), Json({{"title", "T"}, {"body", c.body}}));
        // An issue posted with an attachment needs no advice to attach one.
        EXPECT_EQ(hint_codes(r.json_out()), (V{"BODY_POSTED"}));
    }
}

TEST(IssueVerbs, CreateStopsAtAFailedUploadAndPostsNothing) {
    RegistryCli t;
    t.cli.write_file("a.png", "A");
    t.cli.write_file("b.png", "B");
    // The second upload succeeds by its status but has no `url`, so no link could be made from it.
    // That has to end the verb although the first file is already stored.
    t.reg.on("POST", kStore, sequence({Reply::json(200, {{"url", "/u/1"}}), Reply::json(200, {{"id", 2}})}));
    auto r = t.cli.run(
        with_json({"issue", "create", "acme/widget", "--title", "T", "--image", "a.png", "--image", "b.png"}));
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.json_err()["data"]["error"], "attachment upload succeeded but returned no url");
    EXPECT_EQ(t.reg.requests_to(kStore).size(), 2u);
    // Equal to the number of uploads above, so the issue itself was not posted.
    EXPECT_EQ(t.reg.request_count(), 2u);
}

// In each row one attachment is fine and the other cannot be read, whichever flag carries it.
TEST(IssueVerbs, EveryAttachmentIsCheckedBeforeTheFirstUpload) {
    // A bad --file must not leave the images uploaded with nothing posted.
    struct Case {
        V args;
        std::string error;
        std::size_t requests;  // the lookup of the addressed verbs only
    };
    // With --page given, comment and edit need no view of the thread, which leaves the lookup as
    // their one request. Create has no issue to look up and sends nothing.
    const std::vector<Case> cases = {
        {{"create", "acme/widget", "--title", "T", "--image", "a.png", "--file", "missing.txt"},
         "reading attachment missing.txt: No such file or directory",
         0},
        {{"comment", "acme/widget#3", "-b", "x", "--page", "acme/widget", "--image", "a.png", "--file", "logs.txt"},
         "reading attachment logs.txt: Is a directory",
         1},
        {{"edit", "acme/widget#3", "-b", "x", "--page", "acme/widget", "--file", "notes.txt", "--image", "gone.png"},
         "reading attachment gone.png: No such file or directory",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        RegistryCli t;
        t.cli.write_file("a.png", "PNG");
        t.cli.write_file("notes.txt", "notes");
        // Writing a file below "logs.txt" makes that name a directory, which exists but cannot be
        // read as a file.
        t.cli.write_file("logs.txt/x", "");
        serve_lookup(t.reg);
        auto r = t.cli.run(issue_json(c.args));
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], c.error);
        // An upload of the readable attachment would raise this count, so it also proves that none
        // was tried.
        EXPECT_EQ(t.reg.request_count(), c.requests);
    }
}

// Without --page, the page's owner and slug are taken from the thread's view. With it, that
// request is saved.
TEST(IssueVerbs, CommentAndEditFindTheAttachmentPage) {
    struct Case {
        V args;
        bool views;        // the thread's view is asked for the page
        std::string sent;  // body of the final request
    };
    // The bodies use the delimiter R"j( because a link followed by a quote contains )" and would
    // end a plain raw string early.
    const std::vector<Case> cases = {
        {{"comment", "acme/widget#3", "-b", "see", "--image", "s.png", "--page", "acme/widget"},
         false,
         R"j({"body":"see\n\n![s](/u/s.png)"})j"},
        {{"comment", "acme/widget#3", "-b", "see", "--file", "log.txt"},
         true,
         R"j({"body":"see\n\n[log.txt](/u/log.txt)"})j"},
        {{"edit", "acme/widget#3", "-b", "new", "--image", "s.png", "--file", "log.txt"},
         true,
         R"j({"body":"new\n\n![s](/u/s.png)\n\n[log.txt](/u/log.txt)"})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        RegistryCli t;
        t.cli.write_file("s.png", "PNG");
        t.cli.write_file("log.txt", "LOG");
        serve_lookup(t.reg);
        serve_store(t.reg);
        // Served for all rows, including the one with --page, so there a needless view would
        // succeed and be caught by the count at the end.
        t.reg.on("GET", kThread, Reply::json(200, {{"page", {{"owner", "acme"}, {"slug", "widget"}}}}));
        t.reg.on("POST", std::string(kThread) + "/replies", Reply::json(200, {{"ok", true}}));
        t.reg.on("PATCH", kThread, Reply::json(200, {{"ok", true}}));
        auto r = t.cli.run(issue_json(c.args));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        auto reqs = t.reg.requests();
        ASSERT_FALSE(reqs.empty());
        // The uploads come before the post, so the finished body is in the last request.
        EXPECT_EQ(reqs.back().body, c.sent);
        // An edit's PATCH goes to the same target as the view and is taken off first: for edit, 2
        // - 1 = 1 view. A comment is posted under /replies and does not count here.
        EXPECT_EQ(t.reg.requests_to(kThread).size() - (c.args[0] == "edit" ? 1 : 0), c.views ? 1u : 0u);
    }
}

// With nothing to attach, the page does not matter, so the two requests are the lookup and the
// reply. The file's inner line break is kept.
TEST(IssueVerbs, CommentWithoutAttachmentsSendsNoView) {
    RegistryCli t;
    serve_lookup(t.reg);
    t.reg.on("POST", std::string(kThread) + "/replies", Reply::json(200, {{"ok", true}}));
    t.cli.write_file("reply.md", "long\nreply");
    auto r = t.cli.run(with_json({"issue", "comment", "acme/widget#3", "--body-file", "reply.md"}));
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    auto reqs = t.reg.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body, R"({"body":"long\nreply"})");
}

TEST(IssueVerbs, AttachmentPageMissingFromTheViewIsAnError) {
    RegistryCli t;
    t.cli.write_file("log.txt", "LOG");
    serve_lookup(t.reg);
    // An owner without a slug does not make a page, so the verb cannot guess where to upload.
    t.reg.on("GET", kThread, Reply::json(200, {{"page", {{"owner", "acme"}}}}));
    auto r = t.cli.run(with_json({"issue", "comment", "acme/widget#3", "-b", "x", "--file", "log.txt"}));
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.json_err()["data"]["error"],
              "--image needs the page for this discussion: pass --page <owner>/<slug> (its view does not expose the "
              "page)");
    // The lookup and the view. Neither an upload nor a reply follows.
    EXPECT_EQ(t.reg.request_count(), 2u);
}

TEST(IssueVerbs, EditWithoutABodyAppendsToTheCurrentText) {
    // The current text is read at discussion.body, else at body; null counts
    // as empty. Anything else cannot be appended to: nothing is uploaded or
    // changed.
    struct Case {
        Json view;
        std::optional<std::string> sent;  // none: refused
    };
    // Existing text is joined to the link by a blank line, while empty text leaves the link alone,
    // without leading line breaks. A number or an object as the body is refused rather than
    // converted, because the PATCH replaces the whole text and would lose what was there.
    const std::vector<Case> cases = {
        {{{"discussion", {{"body", "old text"}}}, {"page", {{"owner", "acme"}, {"slug", "widget"}}}},
         "old text\n\n![s](/u/s.png)"},
        {{{"discussion", {{"body", nullptr}}}, {"page", {{"owner", "acme"}, {"slug", "widget"}}}}, "![s](/u/s.png)"},
        {{{"body", "top"}, {"page", {{"owner", "acme"}, {"slug", "widget"}}}}, "top\n\n![s](/u/s.png)"},
        {{{"discussion", {{"title", "t"}}}, {"body", ""}, {"page", {{"owner", "acme"}, {"slug", "widget"}}}},
         "![s](/u/s.png)"},
        {{{"discussion", {{"body", 5}}}, {"page", {{"owner", "acme"}, {"slug", "widget"}}}}, std::nullopt},
        {{{"discussion", {{"body", {{"md", "x"}}}}}, {"body", "top"}}, std::nullopt},
        {{{"page", {{"owner", "acme"}, {"slug", "widget"}}}}, std::nullopt},
        // Once discussion.body is there, null included, the top level is not
        // consulted; a "discussion" that is no object holds no body.
        {{{"discussion", {{"body", nullptr}}}, {"body", "top"}}, "![s](/u/s.png)"},
        {{{"discussion", "summary only"}, {"body", "top"}}, "top\n\n![s](/u/s.png)"},
        {{{"raw", "<html>"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.view.dump());
        RegistryCli t;
        t.cli.write_file("s.png", "PNG");
        serve_lookup(t.reg);
        serve_store(t.reg);
        t.reg.on("GET", kThread, Reply::json(200, c.view));
        t.reg.on("PATCH", kThread, Reply::json(200, {{"ok", true}}));
        // --page is given so that views without a "page" still get as far as the body check. The
        // view is fetched all the same, for its text.
        auto r = t.cli.run(with_json({"issue", "edit", "acme/widget#3", "--image", "s.png", "--page", "acme/widget"}));
        // The GET and the PATCH share one target, so the changes are picked out by method.
        const auto patches = [&] {
            std::vector<RecordedRequest> out;
            for (const auto& req : t.reg.requests_to(kThread))
                if (req.method == "PATCH") out.push_back(req);
            return out;
        }();
        if (c.sent) {
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            ASSERT_EQ(patches.size(), 1u);
            EXPECT_EQ(patches[0].json(), Json({{"body", *c.sent}}));
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"],
                  "cannot read the issue's current body (the view holds no text at discussion.body or body): nothing "
                  "was changed; pass the whole new body with --body or --body-file");
        EXPECT_TRUE(patches.empty());
        // The store was ready to answer, so an empty record means the body was judged before any
        // upload.
        EXPECT_TRUE(t.reg.requests_to(kStore).empty());
    }
}

TEST(IssueVerbs, ABodyThatNamesALocalFileIsRefused) {
    // Checked where each verb reads its body: comment only after the lookup.
    struct Case {
        V args;
        std::size_t requests;
    };
    // The name is caught both bare and with a leading '@'. The three verbs with a count of 0 read
    // the body before they resolve the address.
    const std::vector<Case> cases = {
        {{"create", "acme/widget", "--title", "T", "-b", "spec.md"}, 0},
        {{"comment", "acme/widget#3", "-b", "spec.md"}, 1},
        {{"edit", "acme/widget#3", "-b", "@spec.md"}, 0},
        {{"edit-comment", "acme/widget#3", "r1", "-b", "spec.md"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RegistryCli t;
        // The file has to exist here, since the refusal reports which file the body resolves to.
        t.cli.write_file("spec.md", "# forty lines\n");
        serve_lookup(t.reg);
        auto r = t.cli.run(issue_json(c.args));
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        const Json env = r.json_err();
        // The '@' of the edit row is not part of the reported name.
        EXPECT_EQ(env["data"]["resolves_to_file"], "spec.md");
        EXPECT_EQ(hint_codes(env), V{"BODY_LOOKS_LIKE_FILE_REFERENCE"});
        EXPECT_EQ(t.reg.request_count(), c.requests);
    }
}

TEST(IssueVerbs, ARefusedRequestStopsTheVerbThere) {
    // The error envelope of the first non-2xx answer, and nothing after it:
    // no upload after a refused view, no PATCH after a refused fetch.
    struct Case {
        V args;
        std::string method;
        std::string target;  // the route that refuses
        std::size_t requests;
    };
    const std::string replies = std::string(kThread) + "/replies";
    // Create and list address a page and need no lookup, so the refused request is their first.
    // For the others it is the second. The edit and the comment with an image both stop at the
    // view: the page is not given, and the edit needs the current text too.
    const std::vector<Case> cases = {
        {{"create", "acme/widget", "--title", "T"}, "POST", "/api/pages/acme/widget/discussions", 1},
        {{"list", "acme/widget"}, "GET", "/api/pages/acme/widget/discussions", 1},
        {{"view", "acme/widget#3"}, "GET", kThread, 2},
        {{"edit", "acme/widget#3", "--image", "s.png"}, "GET", kThread, 2},
        {{"comment", "acme/widget#3", "-b", "x", "--image", "s.png"}, "GET", kThread, 2},
        {{"comment", "acme/widget#3", "-b", "x"}, "POST", replies, 2},
        {{"reopen", "acme/widget#3"}, "PUT", std::string(kThread) + "/triage", 2},
        {{"delete", "acme/widget#3", "--confirm"}, "DELETE", kThread, 2},
    };
    const Json refusal = {{"error", "forbidden"}, {"code", "FORBIDDEN"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.method + " " + c.target);
        RegistryCli t;
        t.cli.write_file("s.png", "PNG");
        serve_lookup(t.reg);
        t.reg.on(c.method, c.target, Reply::json(403, refusal));
        auto r = t.cli.run(issue_json(c.args));
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        // The whole of `data` is compared: the status and the registry's answer, with nothing
        // added.
        EXPECT_EQ(r.json_err()["data"], Json({{"http_status", 403}, {"response", refusal}}));
        // Counts everything received, so an upload or a write after the refusal would show here.
        EXPECT_EQ(t.reg.request_count(), c.requests);
    }
}

TEST(IssueVerbs, SubscriptionRouteNotDeployedIsUnavailable) {
    struct Case {
        V args;
        Reply reply;
        int exit;
    };
    // A 404 is taken as a missing route when its answer has no "code" key, an empty answer
    // included. The key's presence decides, not its value: a null code makes it an ordinary error.
    // A 405 is an error as well.
    const std::vector<Case> cases = {
        {{"subscribe", "acme/widget#3"}, Reply::json(404, {{"error", "Not Found"}}), 0},
        {{"mute", "acme/widget#3"}, Reply::empty(404), 0},
        {{"mute", "acme/widget#3"}, Reply::json(404, {{"error", "gone"}, {"code", nullptr}}), 1},
        {{"subscribe", "acme/widget#3"}, Reply::json(405, {{"error", "method"}}), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        RegistryCli t;
        serve_lookup(t.reg);
        t.reg.on("PUT", std::string(kThread) + "/subscription", c.reply);
        auto r = t.cli.run(issue_json(c.args));
        EXPECT_EQ(r.exit_code, c.exit) << r.describe();
        // An unavailable route exits with 0 and prints its envelope on stdout, whereas these rows
        // leave stdout empty and use stderr.
        if (c.exit == 1) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.json_err()["status"], "error");
            continue;
        }
        const Json env = r.json_out();
        EXPECT_EQ(env["status"], "unavailable");
        // The resolved id in its plain form, not as encoded in the route.
        EXPECT_EQ(env["data"], Json({{"id", "d/9"}}));
        // Compared as parsed JSON, so the line breaks and spacing of this literal do not matter.
        EXPECT_EQ(env["hints"], Json::parse(R"([{"level": "warn", "code": "ENDPOINT_NOT_YET_AVAILABLE",
            "message": "issue subscribe/mute (PUT /api/discussions/:id/subscription) is not live on this registry yet",
            "action": "the verb is wired; retry once the server deploys the subscription endpoint"}])"));
    }
}

// The comment goes first because closing before a refused reply would leave the issue closed
// without its explanation.
TEST(IssueVerbs, CloseWithACommentRepliesFirst) {
    const std::string replies = std::string(kThread) + "/replies";
    const std::string triage = std::string(kThread) + "/triage";
    {
        RegistryCli t;
        serve_lookup(t.reg);
        t.reg.on("POST", replies, Reply::json(403, {{"error", "locked"}, {"code", "FORBIDDEN"}}));
        auto r = t.cli.run(with_json({"issue", "close", "acme/widget#3", "-c", "dup of #2"}));
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["http_status"], 403);
        // The issue stays open: the refused reply ends the verb before the triage call.
        EXPECT_TRUE(t.reg.requests_to(triage).empty());
    }
    {
        RegistryCli t;
        serve_lookup(t.reg);
        // This answer is not printed. The envelope's data is that of the triage call, the last
        // step.
        t.reg.on("POST", replies, Reply::json(200, {{"reply", "r9"}}));
        t.reg.on("PUT", triage, Reply::json(200, {{"status", "closed"}}));
        // A path-shaped closing comment is posted as it is, with no warning.
        auto r = t.cli.run(with_json({"issue", "close", "acme/widget#3", "--comment", "/etc/passwd"}));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.json_out()["data"], Json({{"status", "closed"}}));
        EXPECT_EQ(r.err, "");
        auto reqs = t.reg.requests();
        ASSERT_EQ(reqs.size(), 3u);
        // The lookup is at index 0, so the reply at 1 and the triage at 2 also prove the order.
        EXPECT_EQ(reqs[1].body, R"({"body":"/etc/passwd"})");
        EXPECT_EQ(reqs[2].body, R"({"status":"closed"})");
    }
}

TEST(IssueVerbs, LocalRefusals) {
    // What each refusal sends: the lookup only where the address must be
    // resolved before the verb can say what is wrong, nothing otherwise.
    struct Case {
        V args;
        std::string error;
        std::size_t requests;
    };
    // The delete refusal names d/9, which is known only after the lookup, and a label of " , "
    // leaves nothing to triage. The create row has two missing files and reports the body's, so
    // that one is read before the attachments. Ids that are empty, "." or ".." are refused because
    // they would change the path instead of naming a segment. The last row applies the same rule
    // to the number of the two-argument form.
    const std::vector<Case> cases = {
        {{"triage", "acme/widget#3"},
         "nothing to triage: pass --status, --pin/--unpin, --lock/--unlock, or --label",
         1},
        {{"triage", "acme/widget#3", "--label", " , "},
         "nothing to triage: pass --status, --pin/--unpin, --lock/--unlock, or --label",
         1},
        {{"delete", "acme/widget#3"},
         "refusing to delete issue d/9: this removes the issue and all of its replies for everyone. Re-run with "
         "--confirm.",
         1},
        {{"edit-comment", "acme/widget#3", "r1", "--body-file", "missing.md"},
         "cannot read --body-file missing.md: No such file or directory",
         0},
        {{"create", "acme/widget", "--title", "T", "--body-file", "missing.md", "--image", "missing.png"},
         "cannot read --body-file missing.md: No such file or directory",
         0},
        {{"edit", "acme/widget#3", "--body-file", "missing.md"},
         "cannot read --body-file missing.md: No such file or directory",
         0},
        {{"answer", "acme/widget#3", ".."},
         "reply id '..' cannot be used in a route: it must not be empty, \".\" or \"..\"",
         0},
        {{"edit-comment", "acme/widget#3", ".", "-b", "x"},
         "reply id '.' cannot be used in a route: it must not be empty, \".\" or \"..\"",
         0},
        {{"delete-comment", "acme/widget#3", ""},
         "reply id '' cannot be used in a route: it must not be empty, \".\" or \"..\"",
         0},
        {{"view", "acme/widget", ".."},
         "issue number '..' cannot be used in a route: it must not be empty, \".\" or \"..\"",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        RegistryCli t;
        // Served for all rows, so a lookup that was not expected would succeed and show up in the
        // count.
        serve_lookup(t.reg);
        auto r = t.cli.run(issue_json(c.args));
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.json_err()["data"]["error"], c.error);
        EXPECT_EQ(t.reg.request_count(), c.requests);
    }
}

// Without --json there is no envelope: stdout carries the data alone and the hints go to stderr,
// so stdout can be piped into a JSON reader.
TEST(IssueVerbs, HumanOutputPrintsTheDataAndHints) {
    RegistryCli t;
    t.reg.on("POST", "/api/pages/acme/widget/discussions",
             Reply::json(200, {{"discussion", {{"number", 2}, {"url", "https://w/acme/widget/issues/2"}}}}));
    auto r = t.cli.run({"issue", "create", "acme/widget", "--title", "T"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // Parsing the whole of stdout fails if anything besides the data is printed there.
    EXPECT_EQ(Json::parse(r.out),
              Json::parse(R"({"discussion": {"number": 2, "url": "https://w/acme/widget/issues/2"}})"));
    EXPECT_NE(r.err.find("https://w/acme/widget/issues/2"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorl_duvu::test
