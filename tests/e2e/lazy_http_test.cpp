// The HTTP library is opened only by what sends a request: answers made
// without the registry never load it, and when it cannot be opened a
// registry command says which library is missing before anything is sent.
// The dynamic loader's own trace (LD_DEBUG=libs) tells what was loaded.

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

bool loaded_libcurl(const RunResult& r) { return r.err.find("libcurl") != std::string::npos; }
bool loaded_icu(const RunResult& r) { return r.err.find("libicu") != std::string::npos; }
bool loaded_libcrypto(const RunResult& r) { return r.err.find("libcrypto") != std::string::npos; }

const RunOptions kTraceLibraries{.env = {{"LD_DEBUG", "libs"}}};

TEST(LazyHttp, LocalAnswersNeverLoadTheHttpLibrary) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {{"--version"}, 0},      {{"--help"}, 0},        {{"help", "secret"}, 0},  {{"secret", "--help"}, 0},
        {{"secret"}, 2},         {{"--bogus"}, 2},       {{"secret", "bogus"}, 2}, {{"config", "show"}, 0},
        {{"config", "path"}, 0}, {{"alias", "list"}, 0}, {{"skills", "list"}, 0},
    };
    // A token and a registry are configured, as for any user: the answers
    // above still send nothing, so they load nothing to send it with.
    RegistryCli t;
    for (const auto& c : cases) {
        const auto r = t.cli.run(c.args, kTraceLibraries);
        const std::string name = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.exit_code, c.status) << name << "\n" << r.describe();
        EXPECT_FALSE(loaded_libcurl(r)) << name;
        EXPECT_FALSE(loaded_icu(r)) << name;
        EXPECT_FALSE(loaded_libcrypto(r)) << name;
        // The trace is the loader's: the run did load libraries, so its
        // silence about libcurl means something.
        EXPECT_NE(r.err.find("calling init"), std::string::npos) << name;
    }
    EXPECT_EQ(t.reg.request_count(), 0u);
}

TEST(LazyHttp, ARegistryCommandOpensTheLibraryAndWorks) {
    RegistryCli t;
    t.reg.on("GET", "/api/x", Reply::json(200, {{"ok", true}}));
    const auto r = t.cli.run({"api", "/api/x"}, kTraceLibraries);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
    EXPECT_TRUE(loaded_libcurl(r));
    EXPECT_FALSE(loaded_icu(r));
    EXPECT_EQ(t.only_request().target, "/api/x");
}

// Unicode case mapping opens ICU only for a text that is not ASCII: a
// lower-case method is raised without it, one with an accent goes through
// ICU and is refused as before.
TEST(LazyHttp, OnlyTextOutsideAsciiOpensTheUnicodeLibrary) {
    RegistryCli t;
    t.reg.on("POST", "/api/x", Reply::json(200, {{"ok", true}}));
    const auto ascii = t.cli.run({"api", "-X", "post", "/api/x"}, kTraceLibraries);
    EXPECT_EQ(ascii.exit_code, 0) << ascii.describe();
    EXPECT_EQ(t.only_request().method, "POST");
    EXPECT_FALSE(loaded_icu(ascii));

    const auto accented = t.cli.run({"api", "-X", "g\xC3\xA9t", "/api/x", "--json"}, kTraceLibraries);
    EXPECT_EQ(accented.exit_code, 1) << accented.describe();
    EXPECT_NE(accented.err.find("invalid HTTP method"), std::string::npos);
    EXPECT_TRUE(loaded_icu(accented));
    EXPECT_EQ(t.reg.request_count(), 1u);
}

TEST(LazyHttp, AMissingLibraryIsNamedAndNothingIsSent) {
    RegistryCli t;
    t.reg.on("GET", "/api/x", Reply::json(200, {{"ok", true}}));
    const RunOptions missing{.env = {{"ZUVU_TEST_LIBCURL", "libzuvu-missing.so.4"}}};

    const auto json = t.cli.run({"api", "/api/x", "--json"}, missing);
    EXPECT_EQ(json.exit_code, 1) << json.describe();
    EXPECT_EQ(json.out, "");
    const Json env = json.json_err();
    EXPECT_EQ(env["status"], "error");
    const std::string error = env["data"]["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("Failed to build HTTP client: cannot load the HTTP library libzuvu-missing.so.4: "))
        << error;

    const auto human = t.cli.run({"api", "/api/x"}, missing);
    EXPECT_EQ(human.exit_code, 1) << human.describe();
    EXPECT_NE(human.err.find("cannot load the HTTP library libzuvu-missing.so.4"), std::string::npos) << human.err;

    // A local answer does not need the library, so it does not miss it.
    const auto local = t.cli.run({"config", "show"}, missing);
    EXPECT_EQ(local.exit_code, 0) << local.describe();
    EXPECT_EQ(t.reg.request_count(), 0u);
}

// A library that opens but lacks a function the client calls (another
// library under that name, or a libcurl too old) is refused before the
// first call, naming what is missing.
TEST(LazyHttp, ALibraryWithoutTheFunctionsIsRefusedByName) {
    RegistryCli t;
    const RunOptions wrong{.env = {{"ZUVU_TEST_LIBCURL", "libc.so.6"}}};
    const auto r = t.cli.run({"api", "/api/x", "--json"}, wrong);
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    const std::string error = r.json_err()["data"]["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(
        "Failed to build HTTP client: libc.so.6 has no curl_global_init (libcurl 7.68 or later is needed): "))
        << error;
    EXPECT_EQ(t.reg.request_count(), 0u);
}

// The library's name comes from the environment only as a bare file name:
// a path there is ignored and the system's libcurl is opened as usual.
TEST(LazyHttp, ALibraryPathFromTheEnvironmentIsIgnored) {
    RegistryCli t;
    t.reg.on("GET", "/api/x", Reply::json(200, {{"ok", true}}));
    const auto r = t.cli.run({"api", "/api/x"}, {.env = {{"ZUVU_TEST_LIBCURL", "./libzuvu-missing.so.4"}}});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(t.only_request().target, "/api/x");
}

// The daily report is sent from a thread of its own: a local command whose
// report is due opens the library there, and one whose report was already
// sent today opens nothing. Waits on the report, so the suite runs alone.
TEST(LazyHttpTiming, TheReportOpensTheLibraryOnlyWhenItSends) {
    RegistryCli t;
    t.cli.telemetry(true);
    t.reg.on("POST", "/api/telemetry", Reply::json(200, Json::object()));

    const auto due = t.cli.run({"config", "path"}, kTraceLibraries);
    EXPECT_EQ(due.exit_code, 0) << due.describe();
    EXPECT_EQ(t.reg.requests_to("/api/telemetry").size(), 1u);
    EXPECT_TRUE(loaded_libcurl(due));

    const auto sent = t.cli.run({"config", "path"}, kTraceLibraries);
    EXPECT_EQ(sent.exit_code, 0) << sent.describe();
    EXPECT_EQ(t.reg.requests_to("/api/telemetry").size(), 1u);
    EXPECT_FALSE(loaded_libcurl(sent));
}

// The report's thread cannot open the library: the command it rides on
// still answers as usual, and nothing of the failure shows.
TEST(LazyHttpTiming, AReportWithoutTheLibraryStaysInvisible) {
    RegistryCli t;
    t.cli.telemetry(true);
    const auto r = t.cli.run({"config", "path"},
                             {.env = {{"LD_DEBUG", "libs"}, {"ZUVU_TEST_LIBCURL", "libzuvu-missing.so.4"}}});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_NE(r.out, "");
    // The report did try: the loader looked for the library.
    EXPECT_NE(r.err.find("find library=libzuvu-missing.so.4"), std::string::npos) << r.err;
    // Every line on stderr is the loader's ("   PID:\t..."), none the program's.
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.empty() || line.find_first_not_of(' ') == line.find_first_of("0123456789")) << line;
    EXPECT_EQ(t.reg.request_count(), 0u);
}

}  // namespace
}  // namespace vorl_duvu::test
