/*
 * Runs real programs through the process runner and checks what comes back. A Spec carries the
 * arguments, working directory, environment changes, input bytes and the destination of both
 * output streams; run turns it into a Result holding captured text and either an exit code or a
 * signal. A program that cannot be started surfaces as a thrown Error instead of a Result. Some
 * cases alter state shared by the whole test process, namely descriptor 2, environment variables
 * or the current folder, and undo that once the run is over. The cases rely on ordinary Unix tools
 * such as sh, cat and head.
 */
#include "core/process.hpp"
#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/temporary.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace vorl_duvu::core::process {
namespace {

// The script is a single argument to sh -c, so redirections, variables and exit codes can be
// written as shell text.
Spec sh(std::string script) { return Spec{.argv = {"sh", "-c", std::move(script)}}; }

TEST(Process, CapturesBothStreamsSeparatelyAndTheExitCode) {
    const auto r = run(sh("printf 'out\\n'; printf 'err' >&2; exit 3"));
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err");
    // Stops the test here when no code was recorded, because the next line dereferences the
    // optional.
    ASSERT_TRUE(r.exit_code);
    EXPECT_EQ(*r.exit_code, 3);
    EXPECT_FALSE(r.signal);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.status_text(), "exit status: 3");
}

TEST(Process, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    // printf reuses its format for each remaining argument, so the bars show where arguments end.
    // A shell in between would split "a b", expand $HOME and * and strip the quotes.
    const auto r = run(Spec{.argv = {"printf", "%s|", "a b", "$HOME", "*", "'q'"}});
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "a b|$HOME|*|'q'|");
}

TEST(Process, StdinIsDevNullByDefault) {
    // A program reading stdin must see end of input at once, not hang on ours.
    const auto r = run(Spec{.argv = {"cat"}});
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "");
}

TEST(Process, StdinBytesLargerThanAPipeBufferComeBackWhole) {
    // cat writes while we still write: both directions must be pumped together.
    std::string big(1 << 20, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 while byte
    // 256 is 1792 + 1, which wraps to 1. A lost or shifted block therefore shows up, not just a
    // wrong length.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    const auto r = run(Spec{.argv = {"cat"}, .stdin_bytes = big});
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out.size(), big.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of a megabyte each.
    EXPECT_TRUE(r.out == big);
}

// The child exits with most of the megabyte unread. Writing to a pipe without a reader raises
// SIGPIPE, which ends the writer by default, so getting a normal Result proves the runner copes
// with it.
TEST(Process, ProgramThatStopsReadingStdinDoesNotKillUs) {
    std::string big(1 << 20, 'x');
    const auto r = run(Spec{.argv = {"sh", "-c", "head -c 10 >/dev/null; echo done"}, .stdin_bytes = big});
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "done\n");
}

// Input that is given but empty is a different setting from no input at all. If a pipe's write end
// were left open here, cat would wait forever.
TEST(Process, EmptyStdinBytesGiveEndOfInput) {
    const auto r = run(Spec{.argv = {"cat"}, .stdin_bytes = std::string()});
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "");
}

TEST(Process, DiscardedStreamsAreNotCollected) {
    auto spec = sh("echo out; echo err >&2");
    spec.out = Stream::discard;
    spec.err = Stream::discard;
    const auto r = run(spec);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// A program's standard output sent to our standard error: both of its
// streams arrive there in order, and our standard output gets nothing.
TEST(Process, StandardOutputCanGoToOurStandardError) {
    core::fs::TempFile log("process-err-", ".log");
    // Text already buffered must leave before descriptor 2 is redirected, or it would land in the
    // log.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    // Both child streams must share this one open file and its offset. Separate opens would each
    // start at zero and overwrite one another, since O_APPEND is not set.
    const int file = ::open(log.path().c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    auto spec = sh("echo out; echo err >&2");
    spec.out = Stream::our_stderr;
    spec.err = Stream::inherit;
    const auto r = run(spec);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(core::fs::read_file(log.path()), "out\nerr\n");
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
    fs::TempDir dir;
    auto spec = Spec{.argv = {"pwd", "-P"}};
    spec.cwd = dir.path().string();
    const auto r = run(spec);
    EXPECT_TRUE(r.success());
    // pwd -P prints the path with symbolic links resolved, so the expected side is made canonical
    // too.
    EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

// The program itself would succeed, so the Error can only come from failing to enter the folder.
TEST(Process, MissingWorkingDirectoryIsAnError) {
    auto spec = Spec{.argv = {"true"}};
    spec.cwd = "/nonexistent-folder-for-a-test";
    EXPECT_THROW(run(spec), Error);
}

TEST(Process, EnvironmentChangesSetAndRemoveOnlyTheNamedVariables) {
    ::setenv("ZUVU_TEST_REMOVED", "gone", 1);
    ::setenv("ZUVU_TEST_KEPT", "kept", 1);
    // ${NAME-unset} prints "unset" only for a variable that does not exist; one set to an empty
    // string would print nothing. That separates removal from blanking.
    auto spec = sh("printf '%s|%s|%s' \"${ZUVU_TEST_SET-unset}\" \"${ZUVU_TEST_REMOVED-unset}\" "
                   "\"${ZUVU_TEST_KEPT-unset}\"");
    spec.env["ZUVU_TEST_SET"] = "a=b c";
    spec.env["ZUVU_TEST_REMOVED"] = std::nullopt;
    const auto r = run(spec);
    ::unsetenv("ZUVU_TEST_REMOVED");
    ::unsetenv("ZUVU_TEST_KEPT");
    EXPECT_EQ(r.out, "a=b c|unset|kept");
}

// The helpers this program drives get their arguments verbatim and both
// streams captured, never the registry token.
TEST(Process, HelperRunsWithoutTheTokens) {
    ::setenv("VORL_DUVU_TOKEN", "t0k", 1);
    ::setenv("VORLPKG_TOKEN", "t0k", 1);
    // With sh -c, the first argument after the script becomes $0, which is how "a b" comes to be
    // printed first.
    const auto r = run_helper(
        "sh",
        {"-c", "printf '%s|%s|%s' \"$0\" \"${VORL_DUVU_TOKEN-unset}\" \"${VORLPKG_TOKEN-unset}\"; echo e >&2", "a b"});
    ::unsetenv("VORL_DUVU_TOKEN");
    ::unsetenv("VORLPKG_TOKEN");
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "a b|unset|unset");
    EXPECT_EQ(r.err, "e\n");
}

TEST(Process, APathGivenInTheEnvironmentIsWhereTheProgramIsFound) {
    fs::TempDir dir;
    fs::atomic_write(dir.path() / "only-here", "#!/bin/sh\necho found \"$@\"\n", 0755);
    auto spec = Spec{.argv = {"only-here", "x"}};
    // The script exists only in the temporary folder, so it is found only if the lookup uses this
    // PATH and not the one of the test process.
    spec.env["PATH"] = dir.path().string() + ":/usr/bin:/bin";
    const auto r = run(spec);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "found x\n");
}

TEST(Process, RemovingPathNeverTurnsTheCurrentFolderIntoTheSearchPath) {
    fs::TempDir dir;
    fs::atomic_write(dir.path() / "planted", "#!/bin/sh\necho planted\n", 0755);
    // Declared after dir and so destroyed before it: the process leaves the temporary folder
    // before that object goes away, even when a check throws.
    struct Cwd {
        std::filesystem::path old = std::filesystem::current_path();
        ~Cwd() { std::filesystem::current_path(old); }
    } restore;
    std::filesystem::current_path(dir.path());
    auto planted = Spec{.argv = {"planted"}};
    planted.env["PATH"] = std::nullopt;
    EXPECT_THROW(run(planted), Error);
    // The system's own folders still serve.
    auto sh_spec = sh("printf ok");
    sh_spec.env["PATH"] = std::nullopt;
    EXPECT_EQ(run(sh_spec).out, "ok");
}

TEST(Process, SignalDeathIsReportedWithTheSignalName) {
    // $$ is the shell's own process id, so the child kills itself and there is no exit code to
    // report.
    const auto r = run(sh("kill -9 $$"));
    EXPECT_FALSE(r.exit_code);
    ASSERT_TRUE(r.signal);
    EXPECT_EQ(*r.signal, 9);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.status_text(), "signal: 9 (SIGKILL)");
}

TEST(Process, StatusTextTable) {
    struct Case {
        Result r;
        std::string text;
    };
    // Results are filled in by hand, so the wording for a core dump can be checked without causing
    // one.
    const Case cases[] = {
        {Result{.exit_code = 0}, "exit status: 0"},
        {Result{.exit_code = 127}, "exit status: 127"},
        {Result{.signal = 15}, "signal: 15 (SIGTERM)"},
        {Result{.signal = 11, .core_dumped = true}, "signal: 11 (SIGSEGV) (core dumped)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.r.status_text(), c.text);
}

TEST(Process, MissingProgramThrowsTheOsTextNamingTheProgram) {
    try {
        run(Spec{.argv = {"zuvu-no-such-program-anywhere", "arg"}});
        FAIL() << "expected an error";
    } catch (const Error& e) {
        // The message is the bare system text, while the program's name sits at the front of the
        // context chain.
        EXPECT_EQ(e.message(), "No such file or directory");
        ASSERT_FALSE(e.chain().empty());
        EXPECT_NE(e.chain().front().find("zuvu-no-such-program-anywhere"), std::string::npos);
    }
}

TEST(Process, FindOnPath) {
    const auto sh_path = find_on_path("sh");
    ASSERT_TRUE(sh_path);
    EXPECT_TRUE(std::filesystem::path(*sh_path).is_absolute());
    EXPECT_FALSE(find_on_path("zuvu-no-such-program-anywhere"));
    EXPECT_FALSE(find_on_path(""));
    // A name containing a slash is checked as a path and returned unchanged rather than searched
    // for.
    EXPECT_EQ(find_on_path("/bin/sh"), std::optional<std::string>("/bin/sh"));
    // A folder or a file without the execute bit is no program.
    EXPECT_FALSE(find_on_path("/tmp"));
    fs::TempDir dir;
    fs::atomic_write(dir.path() / "plain", "data", 0644);
    EXPECT_FALSE(find_on_path((dir.path() / "plain").string()));
}

}  // namespace
}  // namespace vorl_duvu::core::process
