// zuvu-zuzi library against the fake registry: routes and bodies, name and
// item resolution, the export bundle written and verified, and the install
// driving a fake desktop bridge.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "core/integrity.hpp"
#include "support/fake_programs.hpp"
#include "support/registry_cli.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;

// The space after \x04 ends the hex escape: a letter from a to f directly behind it would be read
// as part of the number. The bytes need not unpack, since the tests compare them and their digest
// and open no archive.
const std::string kBundle = "PK\x03\x04 a bundle of parts";

// Computes the expected digest from the bytes, so the tests follow kBundle when it changes. The
// result is lower-case hex without a prefix, which the export tests rely on when they alter it.
std::string digest_of(const std::string& bytes) { return core::integrity::sha256_hex(bytes); }

// Wraps a list of libraries as the registry's listing answer, {"data":{"libraries":[...]}}.
// Callers pass one brace level more than a single library needs, so that one library still becomes
// an array of one.
Json listing(Json libraries) { return {{"data", {{"libraries", std::move(libraries)}}}}; }

// Each row holds the arguments, then the method, route and body they must produce. The body's
// members keep one order whatever the order of the flags: --description D --accent zz still sends
// name, accent, description. A set without options sends an empty object, not an empty body.
TEST(Library, OneRequestVerbs) {
    expect_requests(
        {
            {{"library", "list"}, "GET", "/api/libraries", ""},
            {{"library", "create", "Parts"}, "POST", "/api/libraries", R"({"name":"Parts"})"},
            {{"library", "create", "Parts", "--description", "D", "--accent", "zz"},
             "POST",
             "/api/libraries",
             R"({"name":"Parts","accent":"zz","description":"D"})"},
            {{"library", "show", "lib_1"}, "GET", "/api/libraries/lib_1", ""},
            // Ids are percent-encoded in routes.
            {{"library", "show", "lib_a b/c?"}, "GET", "/api/libraries/lib_a%20b%2Fc%3F", ""},
            {{"library", "set", "lib_1"}, "PATCH", "/api/libraries/lib_1", "{}"},
            {{"library", "set", "lib_1", "--active"}, "PATCH", "/api/libraries/lib_1", R"({"active":true})"},
            {{"library", "set", "lib_1", "--active", "--description", "d", "--name", "n", "--accent", "a"},
             "PATCH",
             "/api/libraries/lib_1",
             R"({"name":"n","accent":"a","description":"d","active":true})"},
            {{"library", "duplicate", "lib_1"}, "POST", "/api/libraries/lib_1/duplicate", "{}"},
            {{"library", "availability", "lib_1"}, "GET", "/api/libraries/lib_1/availability", ""},
            // A numeric item is used as it is, without any lookup.
            {{"library", "remove", "lib_1", "0042"}, "DELETE", "/api/libraries/lib_1/items/0042", ""},
        },
        {{"data", {{"wrapped", true}}}});
}

// A reference without the lib_ prefix is looked up in the listing by exact, case-sensitive name,
// and the id found is used in the verb's own route. A resolved name therefore costs two requests,
// and a failed one stops after the first.
TEST(Library, NameResolution) {
    struct Case {
        const char* what;
        Json listing;
        std::string reference;
        int exit;
        // Read according to exit: with 0 it is the id the name must resolve to, otherwise the
        // exact error text.
        std::string id_or_error;
    };
    // Where a library has both ids they differ, so the request shows which one was taken: with ref
    // lib_9 and public_id lib_p the route must end in lib_9. public_id counts when the ref key is
    // absent, as in the second case, but not when ref is there and null. A data member that is an
    // array is passed over for the libraries at the top.
    const std::vector<Case> cases = {
        {"under data", listing({{{"name", "Mine"}, {"ref", "lib_9"}, {"public_id", "lib_p"}}}), "Mine", 0, "lib_9"},
        {"at the top", {{"libraries", {{{"name", "Mine"}, {"public_id", "lib_p"}}}}}, "Mine", 0, "lib_p"},
        {"data that is an array",
         {{"data", Json::array()}, {"libraries", {{{"name", "Mine"}, {"ref", "lib_t"}}}}},
         "Mine",
         0,
         "lib_t"},
        {"upper-case prefix is a name", listing({{{"name", "LIB_x"}, {"ref", "lib_u"}}}), "LIB_x", 0, "lib_u"},
        {"case matters", listing({{{"name", "mine"}, {"ref", "lib_1"}}}), "Mine", 1,
         "no library named 'Mine'. `zuvu-zuzi library list` shows yours; lib_ ids always work"},
        {"two of a name", listing({{{"name", "Mine"}, {"ref", "lib_1"}}, {{"name", "Mine"}, {"ref", "lib_2"}}}), "Mine",
         1, "2 libraries are named 'Mine'; use the lib_ id (zuvu-zuzi library list)"},
        // A null ref would leave every route without its library: refused.
        {"null ref", listing({{{"name", "Mine"}, {"ref", nullptr}, {"public_id", "lib_p"}}}), "Mine", 1,
         "library name 'Mine' resolved to no id; use the lib_ id (zuvu-zuzi library list)"},
        {"no id at all", listing({{{"name", "Mine"}}}), "Mine", 1,
         "library name 'Mine' resolved to no id; use the lib_ id (zuvu-zuzi library list)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegistryCli t;
        t.reg.on("GET", "/api/libraries", Reply::json(200, c.listing));
        // Answers for whatever id the command comes up with, so a wrong one shows as a different
        // target below. The trailing slash keeps the listing's own route out of this prefix.
        t.reg.on_prefix("GET", "/api/libraries/", Reply::json(200, {{"items", Json::array()}}));
        auto r = t.cli.run({"library", "show", c.reference, "--json"});
        // Must be an ASSERT: the branches below parse stdout or stderr according to this code. A
        // failure here ends the whole test, so the later cases do not run.
        ASSERT_EQ(r.exit_code, c.exit) << r.describe();
        if (c.exit == 0) {
            // Guards the index on the next line: request 0 is the listing, request 1 the library
            // itself.
            ASSERT_EQ(t.reg.requests().size(), 2u);
            EXPECT_EQ(t.reg.requests()[1].target, "/api/libraries/" + c.id_or_error);
            const Json env = r.json_out();
            // The hint warns that the name was resolved. Its presence is asserted first because
            // indexing an empty hints array of a const Json is undefined.
            ASSERT_EQ(hint_codes(env), std::vector<std::string>{"LIB_REF"});
            EXPECT_EQ(env["hints"][0]["message"], "library name '" + c.reference + "' resolved to " + c.id_or_error +
                                                      " (names rename freely; scripts should use the lib_ id)");
        } else {
            EXPECT_EQ(r.json_err()["data"]["error"], c.id_or_error);
            // The listing alone was asked for: no route was built from a name that led to no id.
            EXPECT_EQ(t.reg.request_count(), 1u);
        }
    }

    // "lib_" alone is an id; a failed listing is the registry's error.
    RegistryCli t;
    t.reg.on("GET", "/api/libraries/lib_", Reply::json(200, {{"ok", true}}));
    EXPECT_EQ(t.cli.run({"library", "show", "lib_"}).exit_code, 0);
    // "lib" lacks the underscore, so it is a name and needs the listing. The 500 must come through
    // as the registry's status and not turn into "no library named 'lib'".
    t.reg.on("GET", "/api/libraries", Reply::json(500, {{"error", "down"}}));
    auto r = t.cli.run({"library", "show", "lib", "--json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.json_err()["data"]["http_status"], 500);
}

// Hints add up in order: resolving a name puts LIB_REF first, and the verb's own hint follows. The
// tests pass a name or a lib_ id according to whether LIB_REF should appear.
TEST(Library, HintsOfTheVerbs) {
    RegistryCli t;
    t.reg.on("GET", "/api/libraries", Reply::json(200, listing({{{"name", "Mine"}, {"ref", "lib_1"}}})));
    t.reg.on("PATCH", "/api/libraries/lib_1", Reply::json(200, {{"active", true}}));
    t.reg.on("DELETE", "/api/libraries/lib_1", Reply::json(200, {{"deleted", true}}));

    auto a = t.cli.run({"library", "activate", "Mine", "--json"});
    ASSERT_EQ(a.exit_code, 0) << a.describe();
    // The order matters for the next check, which takes the verb's hint at index 1.
    EXPECT_EQ(hint_codes(a.json_out()), (std::vector<std::string>{"LIB_REF", "LIB_ACTIVE"}));
    EXPECT_EQ(a.json_out()["hints"][1]["message"],
              "active library switched (exactly one library is active; the wiki's one-click add button targets it)");
    // activate is the same PATCH that set --active sends; the two differ in the hint.
    EXPECT_EQ(t.reg.requests_to("/api/libraries/lib_1")[0].body, R"({"active":true})");

    // A refused switch prints the registry's error and none of the verb's hints.
    t.reg.on("PATCH", "/api/libraries/lib_2", Reply::json(404, {{"error", "gone"}}));
    // Given as an id, so no listing is asked for and the 404 can come from nothing but the switch
    // itself.
    auto gone = t.cli.run({"library", "activate", "lib_2", "--json"});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.json_err()["data"]["http_status"], 404);
    // Looks for the one hint that would claim a switch, and leaves the error envelope free to
    // carry others.
    for (const auto& code : hint_codes(gone.json_err())) EXPECT_NE(code, "LIB_ACTIVE");

    // set --active adds no hint of its own.
    auto s = t.cli.run({"library", "set", "lib_1", "--active", "--json"});
    // lib_1 is an id, so LIB_REF cannot appear either and the list must be empty.
    EXPECT_EQ(hint_codes(s.json_out()), std::vector<std::string>{});

    auto d = t.cli.run({"library", "delete", "Mine", "--confirm", "--json"});
    ASSERT_EQ(d.exit_code, 0) << d.describe();
    EXPECT_EQ(hint_codes(d.json_out()), (std::vector<std::string>{"LIB_REF", "LIB_DELETED"}));
    EXPECT_EQ(d.json_out()["data"], (Json{{"deleted", true}}));

    // Without --confirm nothing is resolved or sent.
    t.reg.clear_requests();
    // Given by name on purpose: had the command resolved it before checking for --confirm, the
    // listing request would show in the count below.
    auto refused = t.cli.run({"library", "delete", "Mine", "--json"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.json_err()["data"]["error"],
              "deleting a library is immediate (its items are removed; the wiki pages in it are untouched). Re-run "
              "with --confirm");
    EXPECT_EQ(t.reg.request_count(), 0u);
}

// The hint depends on what the registry answered, not on what was asked: a create may or may not
// make the new library the active one.
TEST(Library, CreateActiveHint) {
    // The flag must be the boolean true: the string "true" and the number 1 do not count. The
    // outer flag wins over the one inside library, so in the third answer data.active is false and
    // the true in data.library.active is not reached.
    const std::pair<Json, bool> cases[] = {
        {{{"active", true}}, true},
        {{{"data", {{"library", {{"active", true}}}}}}, true},
        {{{"data", {{"active", false}, {"library", {{"active", true}}}}}}, false},
        {{{"active", "true"}}, false},
        {{{"library", {{"active", 1}}}}, false},
    };
    for (const auto& [answer, active] : cases) {
        SCOPED_TRACE(answer.dump());
        RegistryCli t;
        t.reg.on("POST", "/api/libraries", Reply::json(201, answer));
        auto r = t.cli.run({"library", "create", "N", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        // The answer is passed on whole, its own data wrapper included, so a wrapped answer
        // appears as data inside data.
        EXPECT_EQ(r.json_out()["data"], answer);
        EXPECT_EQ(hint_codes(r.json_out()),
                  active ? std::vector<std::string>{"LIB_ACTIVE"} : std::vector<std::string>{});
    }
}

// Each reference is sent as its own POST, in the order given, and the answers are gathered under
// "added" beside their references.
TEST(Library, AddPages) {
    RegistryCli t;
    // One queue for both runs below: the first command takes the first two answers with its two
    // references, and the second command gets the 404. Adding a reference or a run shifts every
    // answer after it.
    t.reg.on("POST", "/api/libraries/lib_1/items",
             sequence({Reply::json(200, {{"data", {{"existed", true}}}}), Reply::json(200, {{"existed", 1}}),
                       Reply::json(404, {{"error", "no page"}})}));
    // "c,d" holds a comma to show that it stays one reference and is not split in two.
    auto r = t.cli.run({"library", "add", "lib_1", "a/b", "c,d", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    // Compared as text, so the order of the members is checked as well as their values.
    EXPECT_EQ(core::json::to_compact(env["data"]),
              R"({"library":"lib_1","added":[{"ref":"a/b","result":{"data":{"existed":true}}},)"
              R"({"ref":"c,d","result":{"existed":1}}]})");
    ASSERT_EQ(hint_codes(env), std::vector<std::string>{"LIB_ITEMS_EXISTED"});
    // Two answers say existed, but one of them says it with the number 1. The boolean true alone
    // counts, here found under data, which gives 1 of 2.
    EXPECT_EQ(env["hints"][0]["message"], "1 of 2 ref(s) were already in the library (idempotent, not an error)");
    const auto sent = t.reg.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"ref":"a/b"})");
    EXPECT_EQ(sent[1].body, R"({"ref":"c,d"})");

    // The third answer is a 404: its error envelope, exit 1.
    auto failed = t.cli.run({"library", "add", "lib_1", "x", "--json"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.json_err()["data"]["http_status"], 404);

    t.reg.clear_requests();
    auto none = t.cli.run({"library", "add", "lib_1", "--json"});
    // An empty list of references is no error: it reports an empty "added" without a request.
    EXPECT_EQ(core::json::to_compact(none.json_out()["data"]), R"({"library":"lib_1","added":[]})");
    EXPECT_EQ(t.reg.request_count(), 0u);
}

// An item that is not a number goes through up to three requests: the page's route gives its
// public id, the library's items are searched for that id, and the item found is deleted by its
// own id. A pg_ reference is already a public id and skips the first step.
TEST(Library, RemoveByPageReference) {
    // The first and the third item both stand for pg_7, under different keys. The DELETE is
    // expected for 9, the numeric id, and not for the string "3". The second item carries pg_8
    // where it must not be found, behind a null page_public_id.
    const Json items = {{"data",
                         {{"items",
                           {{{"page_public_id", "pg_7"}, {"id", "3"}},
                            {{"page_public_id", nullptr}, {"ref", "pg_8"}, {"id", 4}},
                            {{"public_id", "pg_7"}, {"id", 9}}}}}}};
    struct Case {
        std::string item;
        std::vector<std::string> targets;  // every request, in order
        std::string error;                 // empty: success
    };
    // A slash in a page reference stays a path separator, as in acme/board, while a space is
    // encoded. Library ids differ: their slash becomes %2F. "12a b" begins with digits but is not
    // a number, so it is taken for a page.
    const std::vector<Case> cases = {
        {"acme/board", {"/api/pages/acme/board", "/api/libraries/lib_1", "/api/libraries/lib_1/items/9"}, ""},
        {"pg_7", {"/api/libraries/lib_1", "/api/libraries/lib_1/items/9"}, ""},
        {"12a b", {"/api/pages/12a%20b", "/api/libraries/lib_1", "/api/libraries/lib_1/items/9"}, ""},
        // The first key present decides: a null page_public_id never matches.
        {"pg_8", {"/api/libraries/lib_1"}, "pg_8 (pg_8) is not in this library (see `zuvu-zuzi library show`)"},
        {"nopid/x",
         {"/api/pages/nopid/x"},
         "nopid/x resolves to a page with no public id; pass the item id from "
         "`library show`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        RegistryCli t;
        t.reg.on_prefix("GET", "/api/pages/", Reply::json(200, {{"page", {{"public_id", "pg_7"}}}}));
        // This page has a public id, but one level deeper, under data, where the command does not
        // look. The exact route has to win over the prefix above, or this case would resolve to
        // pg_7 like the others.
        t.reg.on("GET", "/api/pages/nopid/x", Reply::json(200, {{"data", {{"page", {{"public_id", "pg_7"}}}}}}));
        t.reg.on("GET", "/api/libraries/lib_1", Reply::json(200, items));
        t.reg.on("DELETE", "/api/libraries/lib_1/items/9", Reply::json(200, {{"removed", true}}));
        auto r = t.cli.run({"library", "remove", "lib_1", c.item, "--json"});
        std::vector<std::string> targets;
        for (const auto& q : t.reg.requests()) targets.push_back(q.target);
        // Comparing the full list also catches a lookup too many and a DELETE sent after a
        // refusal.
        EXPECT_EQ(targets, c.targets);
        if (c.error.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.describe();
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.json_err()["data"]["error"], c.error);
        }
    }
}

// ---- export -----------------------------------------------------------------

struct ExportFixture {
    // A fresh registry and home folder for each fixture, so request indexes start at 0 and no file
    // is left from another case.
    RegistryCli t;
    // Takes the answer as a whole, because the tests vary the wrapping around the report as well
    // as its content.
    void answer_export(const Json& body, int status = 200) {
        t.reg.on("POST", "/api/libraries/lib_1/export", Reply::json(status, body));
    }
    // The path matches the relative url in the tests' reports. Giving other bytes or another
    // status makes the download differ from what the report promised.
    void serve_bundle(std::string bytes = kBundle, int status = 200) {
        t.reg.on("GET", "/files/b.zip", Reply::bytes(status, std::move(bytes)));
    }
};

// The export is two requests: a POST whose answer reports what was packed and where, then a GET of
// the bundle. The bytes are checked against the report's sha256 before they take the place of a
// file.
TEST(LibraryExport, WritesTheVerifiedBundle) {
    ExportFixture f;
    // The report sits under data.report and its url is a path without a host, so the command must
    // unwrap the one and complete the other. libName tries to climb out of the folder: its slash
    // becomes an underscore, giving ".._Ev il" and then "./.._Ev il.zip".
    const Json body = {{"data",
                        {{"report",
                          {{"included", 2},
                           {"skipped", 1},
                           {"bundle", {{"url", "/files/b.zip"}, {"sha256", digest_of(kBundle)}}},
                           {"libName", "../Ev il"}}}}}};
    f.answer_export(body);
    f.serve_bundle();
    auto r = f.t.cli.run({"library", "export", "lib_1", "--format", "altium", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    // The registry's name cannot take the file out of the current directory.
    EXPECT_EQ(env["data"]["saved"],
              (Json{{"file", "./.._Ev il.zip"}, {"bytes", kBundle.size()}, {"sha256", digest_of(kBundle)}}));
    // "report" is the registry's whole answer, not the inner report the command worked from.
    EXPECT_EQ(env["data"]["report"], body);
    EXPECT_EQ(hint_codes(env), std::vector<std::string>{"LIB_EXPORT_PARTIAL"});
    EXPECT_EQ(env["hints"][0]["message"],
              "1 part(s) were skipped; the report names each with its reason (skipped is never silent)");
    EXPECT_EQ(f.t.cli.read_file(".._Ev il.zip"), kBundle);
    EXPECT_EQ(f.t.reg.requests()[0].body, R"({"format":"altium"})");
    // Request 1 is the download. Its url has no host, so it goes to the registry and carries the
    // registry's token.
    EXPECT_EQ(f.t.reg.requests()[1].header("authorization"), "Bearer t0k");

    // --out: that path, overwritten; a link planted there is replaced, not written through.
    f.t.cli.write_file("victim", "keep");
    stdfs::create_symlink((f.t.cli.home() / "victim"), (f.t.cli.home() / "out.zip"));
    auto o = f.t.cli.run({"library", "export", "lib_1", "-o", "out.zip", "--json"});
    ASSERT_EQ(o.exit_code, 0) << o.describe();
    EXPECT_EQ(o.json_out()["data"]["saved"]["file"], "out.zip");
    // Reading out.zip through a link would show the bundle too, so the content alone proves
    // little. That it is no link, and that victim is unchanged, shows the link itself was
    // replaced.
    EXPECT_FALSE(stdfs::is_symlink((f.t.cli.home() / "out.zip")));
    EXPECT_EQ(f.t.cli.read_file("out.zip"), kBundle);
    EXPECT_EQ(f.t.cli.read_file("victim"), "keep");

    // Folders on the way to --out are not created; the system's own text for the failure is the
    // error.
    auto missing = f.t.cli.run({"library", "export", "lib_1", "-o", "no/such/dir.zip", "--json"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.json_err()["data"]["error"], "No such file or directory");
}

// Whatever the reason for the refusal, the file already at --out must keep its old content, so
// nothing may be written there until every check has passed.
TEST(LibraryExport, Refusals) {
    const std::string good = digest_of(kBundle);
    std::string upper = good;
    // The cast is needed because toupper is undefined for a negative char.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* what;
        Json body;
        // Status of the download alone; the export request itself succeeds in every case here.
        int bundle_status;
        std::string error;
        std::vector<std::string> hints;
    };
    // These reports lie at the top of the answer, without a wrapper. An included of 2.5 is no
    // whole number and counts as 0. A bundle.url that is there but is not a string ends the
    // search, so the usable bundle_url beside it is not tried. Skipped parts are hinted at even
    // when the export fails, as in the first case.
    const std::vector<Case> cases = {
        {"nothing included",
         {{"included", 0}, {"skipped", 2}, {"url", "/files/b.zip"}},
         200,
         "export included 0 parts",
         {"LIB_EXPORT_PARTIAL"}},
        {"included 2.5", {{"included", 2.5}, {"url", "/files/b.zip"}}, 200, "export included 0 parts", {}},
        {"no url",
         {{"included", 1}, {"bundle", {{"url", 3}}}, {"bundle_url", "/files/b.zip"}},
         200,
         "export report carries no bundle url",
         {}},
        {"download fails", {{"included", 1}, {"url", "/files/b.zip"}}, 503, "bundle download failed", {}},
        {"digest in capitals",
         {{"included", 1}, {"bundle", {{"url", "/files/b.zip"}, {"sha256", upper}}}},
         200,
         "bundle sha256 mismatch",
         {}},
        {"digest with its prefix",
         {{"included", 1}, {"bundle", {{"url", "/files/b.zip"}, {"sha256", "sha256-" + good}}}},
         200,
         "bundle sha256 mismatch",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExportFixture f;
        f.answer_export(c.body);
        f.serve_bundle(kBundle, c.bundle_status);
        f.t.cli.write_file("keep.zip", "old");
        auto r = f.t.cli.run({"library", "export", "lib_1", "-o", "keep.zip", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        const Json env = r.json_err();
        EXPECT_EQ(env["data"]["error"], c.error);
        EXPECT_EQ(hint_codes(env), c.hints);
        EXPECT_EQ(f.t.cli.read_file("keep.zip"), "old");
        if (c.error == "bundle sha256 mismatch") {
            // The error shows both digests: "expected" as the report wrote it, capitals or prefix
            // included, and "got" as computed. The comparison is exact, so the same digest in
            // another spelling is a mismatch.
            EXPECT_EQ(
                core::json::to_compact(env["data"]),
                core::json::to_compact(Json{
                    {"error", "bundle sha256 mismatch"}, {"expected", c.body["bundle"]["sha256"]}, {"got", good}}));
        }
        if (c.error == "bundle download failed") {
            EXPECT_EQ(env["data"]["http_status"], 503);
            // The report is kept in the error, so a failed download does not hide what the export
            // had packed.
            EXPECT_EQ(env["data"]["report"], c.body);
        }
    }
}

// A refused export request is the registry's error envelope; nothing is
// downloaded and the file at the path stays as it was.
TEST(LibraryExport, RefusedExportRequest) {
    ExportFixture f;
    f.answer_export({{"error", "no such format"}}, 422);
    // The bundle is there to be had, so a download after the refusal would succeed and be seen in
    // the request log.
    f.serve_bundle();
    f.t.cli.write_file("keep.zip", "old");
    auto r = f.t.cli.run({"library", "export", "lib_1", "--format", "eagle", "-o", "keep.zip", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.json_err()["data"]["http_status"], 422);
    EXPECT_EQ(r.json_err()["data"]["response"], (Json{{"error", "no such format"}}));
    EXPECT_TRUE(f.t.reg.requests_to("/files/b.zip").empty());
    EXPECT_EQ(f.t.cli.read_file("keep.zip"), "old");
}

// The registry's token goes with the download only to the registry's own
// origin; a foreign URL, however it is dressed, is fetched without it.
TEST(LibraryExport, BundleUrlOriginDecidesTheCredentials) {
    // A second server on another loopback address, hence another origin. It outlives the loop
    // because the cases' functions refer to it, and its log is cleared for each case.
    FakeRegistry cdn(FakeRegistry::Options{.host = "127.0.0.2"});
    cdn.on("GET", "/b.zip", Reply::bytes(200, kBundle));
    struct Case {
        const char* what;
        // A function, because the registry's address is known only once the case has made its own
        // RegistryCli.
        std::function<std::string(const RegistryCli&)> url;
        bool to_registry;
    };
    const std::vector<Case> cases = {
        {"same origin", [](const RegistryCli& t) { return t.reg.base_url() + "/b.zip"; }, true},
        {"path only", [](const RegistryCli&) { return std::string("/b.zip"); }, true},
        {"foreign CDN", [&](const RegistryCli&) { return cdn.base_url() + "/b.zip"; }, false},
        {"userinfo trick",
         [&](const RegistryCli& t) {
             return "http://" + t.reg.base_url().substr(7) + "@" + cdn.base_url().substr(7) + "/b.zip";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegistryCli t;
        cdn.clear_requests();
        // Both servers hold the same bundle, so a request to the wrong one would not fail; the
        // request logs tell them apart.
        t.reg.on("GET", "/b.zip", Reply::bytes(200, kBundle));
        t.reg.on("POST", "/api/libraries/lib_1/export",
                 Reply::json(200, {{"included", 1}, {"bundle", {{"url", c.url(t)}, {"sha256", digest_of(kBundle)}}}}));
        auto r = t.cli.run({"library", "export", "lib_1", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        // The report has no libName, so the file gets the default name.
        EXPECT_EQ(t.cli.read_file("cloud-library.zip"), kBundle);
        if (c.to_registry) {
            ASSERT_EQ(t.reg.requests_to("/b.zip").size(), 1u);
            EXPECT_EQ(t.reg.requests_to("/b.zip")[0].header("authorization"), "Bearer t0k");
            EXPECT_EQ(cdn.request_count(), 0u);
        } else {
            EXPECT_TRUE(t.reg.requests_to("/b.zip").empty());
            ASSERT_EQ(cdn.requests_to("/b.zip").size(), 1u);
            const auto auth = cdn.requests_to("/b.zip")[0].header("authorization");
            // An authorization header as such is allowed, since the url's user information may
            // produce one; what must not be in it is the registry's token. The dereference is
            // reached only on failure, when the header exists.
            EXPECT_TRUE(!auth || auth->find("t0k") == std::string::npos) << *auth;
        }
    }
}

// ---- install ----------------------------------------------------------------

// A fake `vorl-bridge` that logs its arguments and answers by verb from files
// the test writes; at send_files it keeps a copy of the local bundle and its
// mode, runs what the test put in "meanwhile.sh" (what someone else does
// while the bundle is staged), and floods its standard error so an
// undrained pipe would hang.
struct FakeBridge {
    // Holds the fake program and the log of its calls.
    FakePrograms fakes;
    // Shared between the test and the script: the test leaves the answers here, and the script
    // leaves its copies of the staged bundle.
    ScratchDir data{"bridge-"};

    FakeBridge() {
        const std::string d = data.path().string();
        // Desktop verbs come as --target NAME --ai-thread LABEL VERB JSON, so the verb is $5,
        // while targets is $1. Those verbs run on to exit 3 even when their reply reports success,
        // so an install passes only if the command goes by the printed JSON. The 300000 bytes on
        // standard error exceed the usual 64 KiB of a Linux pipe.
        fakes.add("vorl-bridge", {.shell = "d='" + d + "'\n" +
                                           R"(case "$1" in targets) cat "$d/targets.json"; exit 0;; esac
case "$5" in
  send_files)
    for f in "$TMPDIR"/zuvu-zuzi-*; do cp "$f" "$d/staged.zip"; stat -c %a "$f" > "$d/staged.mode"; done
    if [ -f "$d/meanwhile.sh" ]; then . "$d/meanwhile.sh"; fi
    head -c 300000 /dev/zero | tr '\0' x >&2
    cat "$d/send_files.json";;
  kicad_install_library_bundle) cat "$d/install.json";;
esac
exit 3)"});
        // The default answers make an install succeed; a test replaces just the one it is about.
        answer("targets", {{"status", "ok"}, {"targets", {{{"name", "desk-1"}}}}});
        answer("send_files", {{"success", true}, {"destinationPaths", {"C:/T/zuvu-zuzi-lib_1.zip"}}});
        answer("install", {{"status", "ok"}, {"data", {{"symbols", 5}, {"footprints", 4}, {"modelsInstalled", 3}}}});
    }
    // The name is the stem of the file the script prints, not always the verb itself:
    // kicad_install_library_bundle is answered by "install". A later call for the same name
    // replaces the earlier answer.
    void answer(const std::string& verb, const Json& reply) {
        write_bytes(data.path() / (verb + ".json"), core::json::to_compact(reply));
    }
    // One entry for each run, in order, without the program's name. In a desktop verb's entry
    // index 4 is the verb and index 5 its JSON.
    std::vector<std::vector<std::string>> calls() const { return fakes.calls("vorl-bridge"); }
};

// Puts the fake bridge on the command's PATH and prepares the registry for the name Mine, the
// export of lib_1 and the download, so an install runs through unless a test changes an answer.
struct InstallFixture {
    RegistryCli t;
    FakeBridge bridge;
    // Here the url stands beside the report and not inside it, another place the command must
    // look.
    InstallFixture(const Json& export_body = {{"report", {{"included", 2}, {"libName", "Cloud Parts"}}},
                                              {"url", "/files/b.zip"}}) {
        t.cli.prepend_path(bridge.fakes.dir());
        t.reg.on("GET", "/api/libraries", Reply::json(200, listing({{{"name", "Mine"}, {"ref", "lib_1"}}})));
        t.reg.on("POST", "/api/libraries/lib_1/export", Reply::json(200, export_body));
        t.reg.on("GET", "/files/b.zip", Reply::bytes(200, kBundle));
    }
    // Where the command stages the bundle of lib_1. The tests check this path to see that it was
    // removed.
    stdfs::path local() const { return t.cli.tmp_dir() / "zuvu-zuzi-lib_1.zip"; }
};

TEST(LibraryInstall, TheWholeRoad) {
    InstallFixture f;
    // openedInBackground is at the top of the reply, outside data; that is the place capture_proof
    // is read from.
    f.bridge.answer("install", {{"status", "ok"},
                                {"openedInBackground", true},
                                {"data",
                                 {{"symbols", 5},
                                  {"footprints", 4},
                                  {"modelsInstalled", 3},
                                  {"restartNeeded", false},
                                  {"kicadRunning", true}}}});
    auto r = f.t.cli.run({"library", "install", "Mine", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const std::string local = f.local().string();
    // The sequence matters: choose the desktop, copy the bundle to it, then install from the path
    // that send_files reported. That path, C:/T/..., is not the %TEMP% one that was asked for.
    EXPECT_EQ(f.bridge.calls(),
              (std::vector<std::vector<std::string>>{
                  {"targets"},
                  {"--target", "desk-1", "--ai-thread", "zuvu-zuzi library install", "send_files",
                   R"({"filePaths":[")" + local + R"("],"dest":"%TEMP%/zuvu-zuzi-lib_1.zip"})"},
                  {"--target", "desk-1", "--ai-thread", "zuvu-zuzi library install", "kicad_install_library_bundle",
                   R"({"zipPath":"C:/T/zuvu-zuzi-lib_1.zip","libraryName":"Cloud Parts","capture":true})"},
              }));
    // The bundle existed, private, while it was staged, and is gone now.
    EXPECT_EQ(read_bytes(f.bridge.data.path() / "staged.zip"), kBundle);
    // The newline comes from stat's output. The mode was read while send_files ran, when the
    // bundle had to exist.
    EXPECT_EQ(read_bytes(f.bridge.data.path() / "staged.mode"), "600\n");
    EXPECT_FALSE(stdfs::exists(f.local()));

    const Json env = r.json_out();
    EXPECT_EQ(core::json::to_compact(env["data"]),
              R"({"installed":{"symbols":5,"footprints":4,"modelsInstalled":3,"restartNeeded":false,)"
              R"("kicadRunning":true},"target":"desk-1","report":{"included":2,"libName":"Cloud Parts"},)"
              R"("capture_proof":true})");
    // restartNeeded is false here, yet the restart hint appears, because kicadRunning is true.
    // Either one is enough.
    EXPECT_EQ(hint_codes(env), (std::vector<std::string>{"LIB_REF", "LIB_INSTALLED", "KICAD_RESTART_NEEDED"}));
    EXPECT_EQ(env["hints"][1]["message"],
              "'Cloud Parts' installed into desktop KiCad on desk-1: 5 symbol(s), 4 footprint(s), 3 3D model(s); "
              "both lib tables registered");
    EXPECT_EQ(env["hints"][2]["level"], "warn");
}

// The printed "report" is the export answer's top-level member: a report
// wrapped in "data" still drives the export but prints null.
TEST(LibraryInstall, ReportWrappedInDataPrintsNull) {
    const Json wrapped = {{"data", {{"report", {{"included", 1}, {"libName", "Wrapped"}}}, {"url", "/files/b.zip"}}}};
    InstallFixture f(wrapped);
    auto r = f.t.cli.run({"library", "install", "lib_1", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.json_out()["data"]["report"].is_null());
    // The third call's JSON. The name Wrapped shows that the wrapped report was found and used.
    EXPECT_EQ(f.bridge.calls()[2][5],
              R"({"zipPath":"C:/T/zuvu-zuzi-lib_1.zip","libraryName":"Wrapped","capture":true})");
}

TEST(LibraryInstall, TargetNameAndCaptureOptions) {
    InstallFixture f;
    // The spaces around the target are deliberate: the name must reach the bridge as typed.
    auto r = f.t.cli.run({"library", "install", "lib_1", "--target", " my desk ", "--library-name", "K", "--no-capture",
                          "--format", "x", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const auto calls = f.bridge.calls();
    ASSERT_EQ(calls.size(), 2u);  // no targets query
    // With --target the targets query is left out, so send_files is call 0 and the install is call
    // 1.
    EXPECT_EQ(calls[0][1], " my desk ");
    EXPECT_EQ(calls[1][5], R"({"zipPath":"C:/T/zuvu-zuzi-lib_1.zip","libraryName":"K","capture":false})");
    EXPECT_EQ(f.t.reg.requests_to("/api/libraries/lib_1/export")[0].body, R"({"format":"x"})");
    const Json env = r.json_out();
    // Untrimmed here too, which is why the message below has two spaces before "my".
    EXPECT_EQ(env["data"]["target"], " my desk ");
    EXPECT_EQ(hint_codes(env), std::vector<std::string>{"LIB_INSTALLED"});
    EXPECT_EQ(env["hints"][0]["message"],
              "'K' installed into desktop KiCad on  my desk : 5 symbol(s), 4 footprint(s), 3 3D model(s); both lib "
              "tables registered");
}

// Shows how a bridge's reply becomes the printed result, the three counts in the message, the
// restart hint and capture_proof. Either "success": true or "status": "ok" makes the reply a
// success.
TEST(LibraryInstall, InstallReplyShapes) {
    struct Case {
        const char* what;
        Json reply;
        std::string installed;  // compact
        std::string counts;     // "s/f/m"
        bool restart;
        bool capture;
    };
    // Figures come from data when that key exists and from the top otherwise. A null data still
    // counts as existing, so the 4 symbols and the restartNeeded beside it are ignored. Counts
    // that are negative, fractional or text show as 0 in the message but stay unchanged in
    // "installed". openedInBackground must be the boolean true at the top: "yes" does not count.
    const std::vector<Case> cases = {
        {"figures at the top",
         {{"success", true}, {"symbols", 1}, {"footprints", 2}, {"modelsInstalled", 0}},
         R"({"success":true,"symbols":1,"footprints":2,"modelsInstalled":0})",
         "1/2/0",
         false,
         false},
        {"odd counts",
         {{"status", "ok"}, {"data", {{"symbols", -1}, {"footprints", 2.5}, {"modelsInstalled", "3"}}}},
         R"({"symbols":-1,"footprints":2.5,"modelsInstalled":"3"})",
         "0/0/0",
         false,
         false},
        {"null data",
         {{"status", "ok"}, {"data", nullptr}, {"symbols", 4}, {"restartNeeded", true}},
         "null",
         "0/0/0",
         false,
         false},
        {"restart needed",
         {{"status", "ok"}, {"data", {{"restartNeeded", true}}}, {"openedInBackground", "yes"}},
         R"({"restartNeeded":true})",
         "0/0/0",
         true,
         false},
        {"capture inside data only",
         {{"status", "ok"}, {"data", {{"openedInBackground", true}}}},
         R"({"openedInBackground":true})",
         "0/0/0",
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstallFixture f;
        f.bridge.answer("install", c.reply);
        auto r = f.t.cli.run({"library", "install", "lib_1", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(core::json::to_compact(env["data"]["installed"]), c.installed);
        EXPECT_EQ(env["data"]["capture_proof"], c.capture);
        std::string counts = c.counts;
        // Spaces let the stream split the counts: "1/2/0" becomes "1 2 0", read as 1 symbol, 2
        // footprints and 0 models.
        std::replace(counts.begin(), counts.end(), '/', ' ');
        std::istringstream in(counts);
        std::string s, fp, m;
        in >> s >> fp >> m;
        EXPECT_EQ(env["hints"][0]["message"], "'Cloud Parts' installed into desktop KiCad on desk-1: " + s +
                                                  " symbol(s), " + fp + " footprint(s), " + m +
                                                  " 3D model(s); both lib tables registered");
        // LIB_INSTALLED alone, or with the restart hint. The library is given by id, so LIB_REF
        // adds nothing.
        EXPECT_EQ(hint_codes(env).size(), c.restart ? 2u : 1u);
    }
}

TEST(LibraryInstall, FailuresLeaveNoLocalBundle) {
    struct Case {
        const char* what;
        Json targets;
        Json send_files;
        Json install;
        std::string error;
        // How far the install got: 1 stops after targets, 2 after send_files, 3 after the install
        // verb.
        std::size_t calls;
    };
    const Json ok_targets = {{"status", "ok"}, {"targets", {{{"name", "desk-1"}}}}};
    const Json ok_send = {{"success", true}, {"destinationPaths", {"C:/x.zip"}}};
    const Json ok_install = {{"status", "ok"}};
    // A target without a name is not counted: the first case lists three entries and reports 2, a
    // and b. A reply without a targets member means no desktop. For destinationPaths an empty
    // array, a number in first place and a bare string are all refused, before the install verb is
    // called.
    const std::vector<Case> cases = {
        {"two desktops",
         {{"status", "ok"}, {"targets", {{{"name", "a"}}, {{"id", 1}}, {{"name", "b"}}}}},
         ok_send,
         ok_install,
         "2 desktops connected; pick one with --target: a, b",
         1},
        {"no desktop",
         {{"status", "ok"}},
         ok_send,
         ok_install,
         "no desktop is connected via Vorl Bridge; `library install` needs one (export + copy the bundle by hand "
         "otherwise: `library export`)",
         1},
        {"targets failed",
         {{"status", "down"}},
         ok_send,
         ok_install,
         R"(vorl-bridge verb failed: {"status":"down"})",
         1},
        {"empty destinationPaths",
         ok_targets,
         {{"status", "ok"}, {"destinationPaths", Json::array()}},
         ok_install,
         R"(send_files reported no destinationPaths; bridge response: {"status":"ok","destinationPaths":[]})",
         2},
        {"number first",
         ok_targets,
         {{"status", "ok"}, {"destinationPaths", {1}}},
         ok_install,
         R"(send_files reported no destinationPaths; bridge response: {"status":"ok","destinationPaths":[1]})",
         2},
        {"not an array",
         ok_targets,
         {{"status", "ok"}, {"destinationPaths", "C:/x"}},
         ok_install,
         R"(send_files reported no destinationPaths; bridge response: {"status":"ok","destinationPaths":"C:/x"})",
         2},
        {"send failed",
         ok_targets,
         {{"status", "error"}},
         ok_install,
         R"(vorl-bridge send_files failed: {"status":"error"})",
         2},
        {"install failed",
         ok_targets,
         ok_send,
         {{"success", false}},
         R"(vorl-bridge kicad_install_library_bundle failed: {"success":false})",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstallFixture f;
        f.bridge.answer("targets", c.targets);
        f.bridge.answer("send_files", c.send_files);
        f.bridge.answer("install", c.install);
        auto r = f.t.cli.run({"library", "install", "lib_1", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.json_err()["data"]["error"], c.error);
        // Besides the message, checks that the failed step was the last one and that no later verb
        // was tried.
        EXPECT_EQ(f.bridge.calls().size(), c.calls);
        // The export and the download happened; the local bundle is gone all the same.
        EXPECT_EQ(f.t.reg.requests_to("/files/b.zip").size(), 1u);
        EXPECT_FALSE(stdfs::exists(f.local()));
    }
}

// Whoever may rename entries in the temporary folder may move the bundle
// away while it is staged and put a file of the user's at its name: the
// bundle's removal leaves that file, whether the install succeeds or fails.
TEST(LibraryInstall, AFilePutAtTheBundlesNameWhileItIsStagedStays) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the install fails" : "the install succeeds");
        InstallFixture f;
        if (fails) f.bridge.answer("install", {{"success", false}});
        // Lies in the same folder as the staged bundle, so the script can give it the bundle's
        // name with a plain rename.
        write_bytes(f.t.cli.tmp_dir() / "important.txt", "the user's");
        // The fake sources this file during send_files, so it sees the script's $d. The bundle has
        // to be moved off first, or the second mv would overwrite it and moved.zip would not
        // exist.
        write_bytes(
            f.bridge.data.path() / "meanwhile.sh",
            R"(mv "$TMPDIR/zuvu-zuzi-lib_1.zip" "$d/moved.zip"; mv "$TMPDIR/important.txt" "$TMPDIR/zuvu-zuzi-lib_1.zip")");
        auto r = f.t.cli.run({"library", "install", "lib_1", "--json"});
        EXPECT_EQ(r.exit_code, fails ? 1 : 0) << r.describe();
        // The name alone cannot tell the command what to remove: the file there now is a different
        // one from the file it wrote.
        EXPECT_EQ(read_bytes(f.local()), "the user's");
        EXPECT_EQ(read_bytes(f.bridge.data.path() / "moved.zip"), kBundle);
    }
}

TEST(LibraryInstall, BridgeMissingAndHostileIds) {
    {
        InstallFixture f;
        // This PATH replaces the one with the fake bridge in front, so no vorl-bridge is found.
        auto r = f.t.cli.run({"library", "install", "lib_1", "--json"}, {.env = {{"PATH", f.t.cli.root().string()}}});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        const std::string error = r.json_err()["data"]["error"];
        // Just the beginning and the end of the message are fixed; the text between them is left
        // open.
        EXPECT_TRUE(error.starts_with("vorl-bridge is not installed or not on PATH (")) << error;
        EXPECT_TRUE(error.ends_with("or use `library export` and carry the bundle yourself")) << error;
        EXPECT_FALSE(stdfs::exists(f.local()));
    }
    {
        // An id from the registry with path steps names one file in the
        // temporary folder, and the same single name on the desktop.
        InstallFixture f;
        // Replaces the fixture's listing. In the registry route the id's slashes are encoded as
        // %2F, while in file names each becomes an underscore: lib_../../x gives lib_.._.._x.
        f.t.reg.on("GET", "/api/libraries", Reply::json(200, listing({{{"name", "Evil"}, {"ref", "lib_../../x"}}})));
        f.t.reg.on("POST", "/api/libraries/lib_..%2F..%2Fx/export",
                   Reply::json(200, {{"included", 1}, {"url", "/files/b.zip"}}));
        auto r = f.t.cli.run({"library", "install", "Evil", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const auto calls = f.bridge.calls();
        // All three calls were made, so the odd id did not stop the install; the check also guards
        // the index below.
        ASSERT_EQ(calls.size(), 3u);
        const std::string local = (f.t.cli.tmp_dir() / "zuvu-zuzi-lib_.._.._x.zip").string();
        EXPECT_EQ(calls[1][5], R"({"filePaths":[")" + local + R"("],"dest":"%TEMP%/zuvu-zuzi-lib_.._.._x.zip"})");
        EXPECT_EQ(read_bytes(f.bridge.data.path() / "staged.zip"), kBundle);
    }
}

}  // namespace
}  // namespace vorl_duvu::test
