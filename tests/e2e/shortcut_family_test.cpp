// zuvu-zuzi shortcut and zuvu-zuzi family against the fake registry.

#include <gtest/gtest.h>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

// Each row gives the command line, then the method, target and body it must produce. The expected
// bodies put note last even when --note comes first on the command line. An empty note is still
// sent as an empty string, while leaving the option out leaves the key out.
TEST(Shortcut, RoutesAndBodies) {
    // A shortcut name travels as one path segment, so its slash becomes %2F, its space %20 and its
    // hash %23. Left as they are, the slash would split the path and the hash would begin a
    // fragment.
    expect_requests({
        {{"shortcut", "claim", "brd", "acme/board"}, "POST", "/api/shortcuts", R"({"shortcut":"brd","target":"acme/board"})"},
        {{"shortcut", "claim", "brd", "acme/board", "--note", ""}, "POST", "/api/shortcuts",
         R"({"shortcut":"brd","target":"acme/board","note":""})"},
        {{"shortcut", "claim", "--note", "why", "brd", "acme/board"}, "POST", "/api/shortcuts",
         R"({"shortcut":"brd","target":"acme/board","note":"why"})"},
        {{"shortcut", "resolve", "a/b c#d"}, "GET", "/api/shortcuts/a%2Fb%20c%23d", ""},
        {{"shortcut", "list"}, "GET", "/api/shortcuts", ""},
        {{"shortcut", "release", "a/b"}, "DELETE", "/api/shortcuts/a%2Fb", ""},
    }, {{"done", true}});
}

TEST(Shortcut, StatusesUsageAndUnsafeNames) {
    struct Case {
        int status;
        int exit;
    };
    // Success is the range 200 to 299, not 200 alone: 299 exits 0 and 300 already exits 1.
    for (auto [status, exit] : {Case{200, 0}, Case{299, 0}, Case{300, 1}, Case{404, 1}, Case{409, 1}}) {
        RegistryCli t;
        t.reg.on("GET", "/api/shortcuts/brd", Reply::json(status, {{"code", "SHORTCUT_TAKEN"}}));
        auto r = t.cli.run({"shortcut", "resolve", "brd", "--json"});
        EXPECT_EQ(r.exit_code, exit) << status << "\n" << r.describe();
        if (exit == 0) {
            EXPECT_EQ(r.json_out()["status"], "ok");
        } else {
            // With --json a failure goes to stderr and leaves stdout empty, so a script reading
            // stdout never takes an error for an answer.
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.json_err()["data"]["http_status"], status);
        }
    }
    // One registry without routes serves both loops below, so the request count at the end covers
    // the usage errors and the refused names together.
    RegistryCli t;
    for (const auto& args : {std::vector<std::string>{"shortcut", "list", "x"},
                             std::vector<std::string>{"shortcut", "claim", "brd"},
                             std::vector<std::string>{"shortcut", "resolve"}}) {
        auto r = t.cli.run(args);
        EXPECT_EQ(r.exit_code, 2) << r.describe();
    }
    // These names parse as arguments, so the exit status is 1 and not the 2 of a usage error.
    // Percent-encoding leaves dots alone, and a "." or ".." segment in a URL path can be resolved
    // away, which would aim the DELETE at another route.
    for (const char* name : {".", ".."}) {
        auto r = t.cli.run({"shortcut", "release", name});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
    }
    EXPECT_EQ(t.reg.request_count(), 0u);
}

TEST(Family, RoutesAndBodies) {
    // Here a slash in the page argument stays a path separator, unlike in shortcut names, and only
    // the rest is escaped: "acme/my board" becomes acme/my%20board. The child goes in the JSON
    // body, where its slash needs no escape.
    expect_requests({
        {{"family", "show", "acme/my board"}, "GET", "/api/pages/acme/my%20board/family", ""},
        {{"family", "show", "my board"}, "GET", "/api/pages/my%20board/family", ""},
        {{"family", "show", "pg_ab1"}, "GET", "/api/pages/pg_ab1/family", ""},
        {{"family", "add-child", "acme/board", "acme/kid"}, "POST", "/api/pages/acme/board/family/children",
         R"({"child":"acme/kid"})"},
        // A DELETE that carries its body.
        {{"family", "remove-child", "acme/board", "acme/kid"}, "DELETE", "/api/pages/acme/board/family/children",
         R"({"child":"acme/kid"})"},
        {{"family", "anchor", "acme/board", "acme/kid"}, "PUT", "/api/pages/acme/board/family/anchor",
         R"({"child":"acme/kid"})"},
    }, {{"done", true}});
}

TEST(Family, RefusalsAndUsage) {
    for (auto [status, exit] : {std::pair{299, 0}, std::pair{300, 1}, std::pair{422, 1}}) {
        RegistryCli t;
        t.reg.on("PUT", "/api/pages/acme/board/family/anchor", Reply::json(status, {{"code", "NOT_A_MEMBER"}}));
        auto r = t.cli.run({"family", "anchor", "acme/board", "acme/stranger", "--json"});
        EXPECT_EQ(r.exit_code, exit) << r.describe();
        // The registry's own reply is kept under data.response, so its code can still be read
        // beside the exit status.
        if (exit == 1) {
            EXPECT_EQ(r.json_err()["data"]["response"]["code"], "NOT_A_MEMBER");
        }
    }
    RegistryCli t;
    // An operand too few, an operand too many and an unknown verb all count as usage errors.
    for (const auto& args : {std::vector<std::string>{"family", "add-child", "acme/board"},
                             std::vector<std::string>{"family", "show", "a", "b"},
                             std::vector<std::string>{"family", "adopt", "a"}}) {
        auto r = t.cli.run(args);
        EXPECT_EQ(r.exit_code, 2) << r.describe();
    }
    // Nothing was sent, so the arguments are checked before the first request.
    EXPECT_EQ(t.reg.request_count(), 0u);
}

}  // namespace
}  // namespace vorl_duvu::test
