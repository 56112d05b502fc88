// zuvu-zuzi pkg through the executable: every verb parses and reaches its
// body, an unknown verb is answered "unavailable", the install lock is taken
// by the verbs that write the installed state, and a client that cannot be
// built fails every verb first.

#include <gtest/gtest.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// "pkg" and then the verb's words.
std::vector<std::string> pkg_line(std::vector<std::string> verb) {
    verb.insert(verb.begin(), "pkg");
    return verb;
}

constexpr const char* kLockFile = "project/vorl_modules/.install.lock";

// Each verb with its required arguments reaches its own body: a body still
// to come answers "unavailable" naming the verb, a built one runs (init, pack
// and version: pkg_author_test; the registry verbs send their request, below);
// usage errors and help end in the parser.
TEST(Pkg, EveryVerbParsesAndReachesItsBody) {
    struct Row {
        std::vector<std::string> args;
        int status;
        bool on_stdout;
        std::string first;  // the first line; for a verb, the verb its answer names
    };
    const std::vector<Row> rows = {
        {{"install"}, 0, true, "{"},                     // a built verb: nothing recorded, nothing to install
        {{"add", "a/b", "-D"}, 1, false, "{"},           // a built verb: no package.json here
        {{"uninstall"}, 0, true, "{"},                   // a built verb: nothing named, nothing removed
        {{"permissions", "--sweep"}, 0, true, "{"},      // a built verb: its own result
        {{"update"}, 0, true, "{"},                      // a built verb: nothing installed to update
        {{"list"}, 0, true, "{"},                        // a built verb: nothing installed
        {{"why", "a/b"}, 1, false, "{"},                 // a built verb: a/b is not installed
        {{"link", "a/b", "--path", "."}, 0, true, "{"},  // a built verb: links the home folder
        {{"unlink", "a/b"}, 0, true, "{"},               // a built verb: removes that link
        {{"ci"}, 1, false, "{"},                         // a built verb: no lock file here
        {{"publish", "-y"}, 1, false, "{"},  // a built verb: no package.json here
        {{"help", "install"}, 0, true, "Install packages with their dependencies [npm install]"},
        {{"install", "--help"}, 0, true, "Install packages with their dependencies [npm install]"},
        {{"dist-tag"}, 2, false, "Manage dist-tags [npm dist-tag]"},
        {{"dist-tag", "move", "a/b"}, 2, false, "error: unrecognized subcommand 'move'"},
        {{"why"}, 2, false, "error: the following required arguments were not provided:"},
        {{"search", "q", "--limit", "-1"}, 2, false, "error: unexpected argument '-1' found"},
        {{"link", "a/b", "dir"}, 2, false, "error: unexpected argument 'dir' found"},
    };
    RegistryCli t;
    for (const auto& row : rows) {
        auto args = row.args;
        args.insert(args.begin(), "pkg");
        auto r = t.cli.run(args);
        ASSERT_EQ(r.exit_code, row.status) << r.describe();
        const std::string& stream = row.on_stdout ? r.out : r.err;
        if (row.status != 0) {
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
        if (row.status == 0 && row.first == "{") {
            EXPECT_TRUE(r.json_out().is_object()) << r.describe();
        } else if (row.status == 0 && !row.first.contains(' ')) {
            EXPECT_EQ(r.json_out()["verb"], row.first) << r.describe();
            EXPECT_NE(r.err.find("`pkg " + row.first + "` is not wired up in this build yet"), std::string::npos);
        } else {
            EXPECT_EQ(first_line(stream), row.first) << r.describe();
        }
    }
    EXPECT_EQ(t.reg.request_count(), 0u);

    // The verbs whose bodies are built: the first request each sends, or none
    // when nothing is installed to ask about.
    const std::vector<std::pair<std::vector<std::string>, std::string>> built = {
        {{"outdated", "--quiet"}, ""},
        {{"update", "a/b"}, "POST /api/packages/resolve"},
        {{"bootstrap"}, "POST /api/packages/resolve"},
        {{"audit"}, ""},
        {{"vouch", "a/b"}, "POST /api/packages/a/b/vouch"},
        {{"secrets-list", "a/b"}, "GET /api/pages/a/b/secrets"},
        {{"search", "q", "--limit", "0"}, "GET /api/search?q=q&limit=0"},
        {{"info", "a/b"}, "GET /api/packages/a/b/versions"},
        {{"changelog", "a/b"}, "GET /api/packages/a/b/changelog"},
        {{"view", "a/b"}, "GET /api/packages/a/b/manifest"},
        {{"dist-tag", "ls", "a/b"}, "GET /api/packages/a/b/dist-tags"},
        {{"deprecate", "a/b@1", "gone"}, "PUT /api/packages/a/b/1/deprecate"},
        {{"notes", "a/b", "-m", "x"}, "PUT /api/packages/a/b/latest/notes"},
        {{"build", "a/b"}, "GET /api/packages/a/b/manifest"},
    };
    for (const auto& [verb, request] : built) {
        RegistryCli b;
        b.reg.on_prefix("*", "/api/", Reply::json(200, Json::object()));
        auto r = b.cli.run(pkg_line(verb));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        if (request.empty()) {
            EXPECT_EQ(b.reg.request_count(), 0u) << verb.front();
        } else {
            ASSERT_GE(b.reg.request_count(), 1u) << verb.front();
            const auto req = b.reg.requests().front();
            EXPECT_EQ(req.method + " " + req.target, request);
        }
    }

    // verify asks for the signing key first; empty answers make a failed verdict.
    RegistryCli v;
    v.reg.on_prefix("*", "/api/", Reply::json(200, Json::object()));
    auto r = v.cli.run(pkg_line({"verify", "a/b"}));
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    ASSERT_GE(v.reg.request_count(), 1u);
    EXPECT_EQ(v.reg.requests().front().target, "/api/signing-key");
}

// `pkg` alone is answered by the help interception: the pillar's help on
// stdout, status 0.
TEST(Pkg, AloneShowsThePillarHelp) {
    CliRunner cli;
    auto r = cli.run({"pkg"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_NE(r.out.find("install"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(Pkg, UnknownVerbIsUnavailableInBothModes) {
    RegistryCli t;
    auto j = t.cli.run({"pkg", "frobnicate", "one", "--json", "two"});
    ASSERT_EQ(j.exit_code, 0) << j.describe();
    EXPECT_TRUE(j.err.empty()) << j.err;
    EXPECT_EQ(core::json::to_compact(j.json_out()),
              R"({"status":"unavailable","data":{"pillar":"pkg","verb":"frobnicate"},"hints":[{"level":"warn",)"
              R"("code":"PKG_VERB_NOT_YET_IMPLEMENTED","message":"`pkg frobnicate` is not wired up in this build )"
              R"(yet","action":"preview the planned pkg verbs","cmd":"zuvu-zuzi pkg --help"}]})");

    auto h = t.cli.run({"pkg", "instal", "one", "two"});
    ASSERT_EQ(h.exit_code, 0) << h.describe();
    EXPECT_EQ(h.out, "{\n  \"pillar\": \"pkg\",\n  \"verb\": \"instal\"\n}\n");
    for (const char* text : {"PKG_VERB_NOT_YET_IMPLEMENTED", "`pkg instal` is not wired up in this build yet",
                             "preview the planned pkg verbs", "zuvu-zuzi pkg --help"})
        EXPECT_NE(h.err.find(text), std::string::npos) << text << "\n" << h.err;
    for (const auto* stream : {&j.out, &j.err, &h.out, &h.err}) {
        EXPECT_EQ(stream->find("one"), std::string::npos) << *stream;
        EXPECT_EQ(stream->find("two"), std::string::npos) << *stream;
    }
    EXPECT_EQ(t.reg.request_count(), 0u);
}

// A --json among deprecate's trailing words still switches JSON mode on
// (agents append it to every line), though the parser hands it to the
// message; the reader then leaves it out of the message.
TEST(Pkg, JsonAmongDeprecateWordsSwitchesJsonModeOn) {
    RegistryCli t;
    t.reg.on("PUT", "/api/packages/a/b/1/deprecate", Reply::json(200, Json::object()));
    for (const auto& words :
         std::vector<std::vector<std::string>>{{"use", "2.x", "--json"}, {"use", "--json", "2.x"}}) {
        t.reg.clear_requests();
        std::vector<std::string> args = {"pkg", "deprecate", "a/b@1"};
        args.insert(args.end(), words.begin(), words.end());
        auto r = t.cli.run(args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_EQ(r.json_out()["status"], "ok") << r.describe();
        EXPECT_EQ(r.json_out()["data"]["result"], "deprecated a/b@1");
        EXPECT_EQ(t.only_request().body, R"({"message":"use 2.x"})");
    }
}

// The verbs that write the installed state take the install lock before
// anything else (link, unlink and permissions too); the others never touch
// the package prefix.
TEST(Pkg, InstallLockIsTakenByTheStateWritingVerbs) {
    // The verb and its exit status here: ci finds no lock file to replay and
    // unlink nothing linked, after taking the lock.
    const std::vector<std::pair<std::vector<std::string>, int>> locking = {
        {{"install"}, 0},   {{"add"}, 0},         {{"uninstall"}, 0},     {{"update"}, 0},     {{"ci"}, 1},
        {{"bootstrap"}, 0}, {{"link", "a/b"}, 0}, {{"unlink", "a/b"}, 1}, {{"permissions"}, 0}};
    for (const auto& [verb, status] : locking) {
        RegistryCli t;
        t.reg.on_prefix("*", "/api/", Reply::json(200, Json::object()));
        t.cli.write_file("package.json", "{}");  // add records its references there first
        auto r = t.cli.run(pkg_line(verb));
        ASSERT_EQ(r.exit_code, status) << r.describe();
        EXPECT_TRUE(t.cli.exists(kLockFile)) << verb.front();
    }
    for (const auto& [verb, status] : std::vector<std::pair<std::vector<std::string>, int>>{{{"outdated"}, 0},
                                                                                            {{"list"}, 0},
                                                                                            {{"why", "a/b"}, 1},
                                                                                            {{"audit"}, 0},
                                                                                            {{"search", "q"}, 0},
                                                                                            {{"frobnicate"}, 0}}) {
        RegistryCli t;
        t.reg.on("GET", "/api/search", Reply::json(200, Json::object()));
        auto r = t.cli.run(pkg_line(verb));
        ASSERT_EQ(r.exit_code, status) << r.describe();
        EXPECT_FALSE(t.cli.exists("project")) << verb.front();
    }
}

// A registry URL the client refuses fails every pkg verb, local ones too,
// before anything else: one error envelope, no lock, no request.
TEST(Pkg, RefusedRegistryFailsEveryVerbFirst) {
    for (const auto& verb : std::vector<std::vector<std::string>>{{"list"}, {"link", "a/b"}, {"frobnicate"}}) {
        CliRunner cli;
        cli.write_config({{"registry_url", "https://registry-mirror-eu.vorlcloud.net"}});
        auto args = verb;
        args.insert(args.begin(), "pkg");
        args.push_back("--json");
        auto r = cli.run(args);
        ASSERT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_TRUE(r.out.empty()) << r.out;
        const Json env = r.json_err();
        EXPECT_EQ(env["status"], "error");
        EXPECT_NE(env["data"]["error"].get<std::string>().find("DEAD registry mirror"), std::string::npos);
        EXPECT_FALSE(cli.exists("project")) << verb.front();
    }
}

}  // namespace
}  // namespace vorl_duvu::test
