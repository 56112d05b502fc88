// The hard-delete gate against the fake registry, with the answer typed on a
// stream the test feeds.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "client/client.hpp"
#include "commands/hard_delete.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "output/output.hpp"
#include "support/fake_registry.hpp"

namespace vorl_duvu::test {
namespace {

using commands::common::hard_delete_gated;

// Calls the gate in this process instead of starting the CLI, so a test can hand it streams and
// read back what it printed. The output mode is a global that outlives a test, so TearDown resets
// it even when a failed ASSERT leaves the test early.
struct Gate : ::testing::Test {
    FakeRegistry reg;
    // Empty until SetUp has put the registry's address into a Config; run dereferences it without
    // a check.
    std::optional<client::DuvuClient> client;

    void SetUp() override {
        for (const char* name : {"VORL_DUVU_REGISTRY", "VORLPKG_REGISTRY", "VORL_DUVU_TOKEN", "VORLPKG_TOKEN"})
            ::unsetenv(name);
        config::Config cfg;
        cfg.registry_url = reg.base_url();
        cfg.api_token = "t0k";
        client = client::DuvuClient::from_config(cfg);
        output::JSON_MODE = false;
    }
    void TearDown() override { output::JSON_MODE = false; }

    // A normal return of the gate fills response, a thrown Error fills error. prompt holds what
    // was printed in both cases.
    struct Outcome {
        std::optional<client::Response> response;
        std::string error;
        std::string prompt;
    };
    // Runs the gate with `typed` on its input (absent: input already at its end).
    Outcome run(std::string_view segment, std::optional<std::string> confirm, std::string_view typed = "") {
        std::FILE* in = std::tmpfile();
        std::FILE* prompt = std::tmpfile();
        std::fwrite(typed.data(), 1, typed.size(), in);
        // Needed for two reasons: the gate has to read from the first byte, and C demands a
        // repositioning between writing and reading on one stream.
        std::rewind(in);
        Outcome out;
        try {
            out.response = hard_delete_gated(*client, segment, confirm, in, prompt);
        } catch (const Error& e) {
            out.error = e.what();
        }
        std::rewind(prompt);
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, prompt)) > 0;) out.prompt.append(buf, n);
        std::fclose(in);
        std::fclose(prompt);
        return out;
    }
    // A body would follow the target, so an expected line without one also shows that the request
    // had no body.
    std::vector<std::string> sent() const {
        std::vector<std::string> lines;
        for (const auto& r : reg.requests()) lines.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
        return lines;
    }
};

// expected is the owner/slug to type, which can differ from the reference given: pg_x1 prompts for
// acme/board. counts_line is a whole line including its newline, or empty, and then the line is
// missing altogether.
std::string block(const std::string& expected, const std::string& counts_line) {
    return "\nHARD DELETE of " + expected +
           "\n  IRREVERSIBLE and not recoverable from backups: the repo and the release tarballs are not backed up.\n" +
           counts_line +
           "  To move the page use `zuvu-zuzi repo transfer` or `repo rename`; without --hard the delete is "
           "reversible.\n\nType or paste " +
           expected + " to confirm (Enter aborts): ";
}

// A confirmation passed in skips both the lookup and the prompt, so the delete is the only
// request. Spaces around it are trimmed, and its slash is escaped as %2F in the query while the
// one in the path stays.
TEST_F(Gate, ConfirmHardSendsTheDeleteAtOnceInEitherMode) {
    reg.on("DELETE", "/api/pages/acme/board", Reply::json(200, {{"deleted", true}}));
    for (bool json : {false, true}) {
        reg.clear_requests();
        output::JSON_MODE = json;
        auto out = run("acme/board", "  acme/board  ");
        ASSERT_TRUE(out.response) << out.error;
        EXPECT_EQ(out.response->status, 200);
        EXPECT_EQ(out.response->body, Json({{"deleted", true}}));
        EXPECT_EQ(out.prompt, "");
        EXPECT_EQ(sent(), std::vector<std::string>{"DELETE /api/pages/acme/board?hard=true&confirm=acme%2Fboard"});
    }
    // An empty confirmation goes to the registry unchanged; it judges.
    reg.clear_requests();
    reg.on("DELETE", "/api/pages/pg_x1", Reply::json(400, {{"code", "HARD_DELETE_NEEDS_CONFIRM"}}));
    (void)run("pg_x1", "");
    EXPECT_EQ(sent(), std::vector<std::string>{"DELETE /api/pages/pg_x1?hard=true&confirm="});
}

TEST_F(Gate, JsonModeWithoutConfirmationSendsNothing) {
    output::JSON_MODE = true;
    // The right answer is waiting on the input, yet it is not used: in JSON mode the gate throws
    // before it even looks the page up.
    auto out = run("acme/board", std::nullopt, "acme/board\n");
    EXPECT_FALSE(out.response);
    EXPECT_EQ(out.error,
              "a hard delete needs the exact <owner>/<slug> typed or pasted back; under --json pass it with "
              "--confirm-hard <owner>/<slug> (nothing was deleted)");
    EXPECT_EQ(reg.request_count(), 0u);
}

TEST_F(Gate, PromptShowsTheWarningAndCountsThenSendsWhatWasTyped) {
    struct Case {
        Json page;
        std::string counts_line;
    };
    // A count of 0 is printed as a number, a missing one as a question mark. With both missing the
    // line is left out, as in the second row, whose page fields stand at the top level without a
    // page object. Neither 1.5 nor -1 is taken as a count, and there is no fallback: the last row
    // does not print the 9.
    const Case cases[] = {
        {Json::parse(R"({"page": {"owner": "acme", "slug": "board", "release_count": 3}, "dependent_count": 0})"),
         "  releases: 3   dependents: 0\n"},
        {Json::parse(R"({"owner": "acme", "slug": "board"})"), ""},
        {Json::parse(R"({"page": {"owner": "acme", "slug": "board"}, "dependent_count": 2})"),
         "  releases: ?   dependents: 2\n"},
        // The page object decides for releases, the body for dependents; bad values count as missing.
        {Json::parse(R"({"page": {"owner": "acme", "slug": "board", "release_count": 5, "dependent_count": 4},
                         "release_count": 9, "dependent_count": 1.5})"),
         "  releases: 5   dependents: ?\n"},
        {Json::parse(R"({"page": {"owner": "acme", "slug": "board", "release_count": -1},
                         "release_count": 9, "dependent_count": 2})"),
         "  releases: ?   dependents: 2\n"},
    };
    for (const auto& c : cases) {
        reg.clear_requests();
        reg.on("GET", "/api/pages/pg_x1", Reply::json(200, c.page));
        reg.on("DELETE", "/api/pages/pg_x1", Reply::json(200, {{"gone", true}}));
        // Only the first line is read, and its spaces and carriage return are trimmed. The path of
        // the delete keeps pg_x1, the reference the caller gave.
        auto out = run("pg_x1", std::nullopt, "  acme/board \r\nmore\n");
        ASSERT_TRUE(out.response) << out.error;
        EXPECT_EQ(out.response->body, Json({{"gone", true}}));
        EXPECT_EQ(out.prompt, block("acme/board", c.counts_line));
        EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/pages/pg_x1?include_deleted=1",
                                                    "DELETE /api/pages/pg_x1?hard=true&confirm=acme%2Fboard"}));
    }
}

TEST_F(Gate, NotFoundOwnerSlugStillPromptsAndTheRegistryJudges) {
    reg.on("GET", "/api/pages/acme/board", Reply::empty(404));
    reg.on("DELETE", "/api/pages/acme/board",
           Reply::json(400, {{"code", "HARD_DELETE_NEEDS_CONFIRM"}, {"error", "confirmation does not match"}}));
    // The gate does not compare the answer with the name it asked for: acme/other goes out as
    // typed, and the 400 comes back as a response, not as an Error. The prompt names the segment
    // itself, as no page was read.
    auto out = run("acme/board", std::nullopt, "acme/other\n");
    ASSERT_TRUE(out.response) << out.error;
    EXPECT_EQ(out.response->status, 400);
    EXPECT_EQ(out.response->body["code"], "HARD_DELETE_NEEDS_CONFIRM");
    EXPECT_EQ(out.prompt,
              "  (the page did not resolve through the read route: it may already be soft-deleted; the server will "
              "judge the reference)\n" +
                  block("acme/board", ""));
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/pages/acme/board?include_deleted=1",
                                                "DELETE /api/pages/acme/board?hard=true&confirm=acme%2Fother"}));
}

TEST_F(Gate, RefusedLookupsUnresolvablePagesAndEmptyAnswers) {
    // A 404 for a public id, and any other refusal, is handed back untouched.
    reg.on("GET", "/api/pages/pg_x1", Reply::empty(404));
    reg.on("GET", "/api/pages/acme/locked", Reply::json(403, {{"code", "FORBIDDEN"}}));
    for (auto [segment, status] : {std::pair{"pg_x1", 404}, std::pair{"acme/locked", 403}}) {
        reg.clear_requests();
        auto out = run(segment, std::nullopt, "acme/board\n");
        ASSERT_TRUE(out.response) << out.error;
        EXPECT_EQ(out.response->status, status);
        EXPECT_EQ(out.prompt, "");
        EXPECT_EQ(reg.request_count(), 1u);
    }

    reg.clear_requests();
    // The page has an owner but no slug, so there is no name to ask for. This is thrown as an
    // Error, unlike a refused lookup.
    reg.on("GET", "/api/pages/pg_x2", Reply::json(200, {{"page", {{"owner", "acme"}}}}));
    auto unresolved = run("pg_x2", std::nullopt, "acme/board\n");
    EXPECT_EQ(unresolved.error, "could not resolve pg_x2 to an <owner>/<slug>; nothing was deleted");
    EXPECT_EQ(unresolved.prompt, "");
    EXPECT_EQ(reg.request_count(), 1u);

    reg.on("GET", "/api/pages/acme/board", Reply::json(200, {{"owner", "acme"}, {"slug", "board"}}));
    // An empty line, a line of blanks and the end of the input all abort, after the lookup and the
    // prompt but before any delete.
    for (const char* typed : {"\n", "  \t \n", ""}) {
        reg.clear_requests();
        auto out = run("acme/board", std::nullopt, typed);
        EXPECT_EQ(out.error, "aborted: nothing was deleted (to skip the prompt pass --confirm-hard acme/board)");
        EXPECT_EQ(out.prompt, block("acme/board", ""));
        EXPECT_EQ(sent(), std::vector<std::string>{"GET /api/pages/acme/board?include_deleted=1"});
    }
}

}  // namespace
}  // namespace vorl_duvu::test
