// Output the program could not write fails the command: standard output or
// standard error on a full device ends it with status 1, with one line naming
// the failure while standard error still takes it. A closed pipe stays quiet.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

using V = std::vector<std::string>;

constexpr std::string_view kLine = "zuvu-zuzi: error writing standard output: No space left on device\n";

// A descriptor every write to which fails with ENOSPC.
struct DevFull {
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    DevFull() = default;
    DevFull(const DevFull&) = delete;
    DevFull& operator=(const DevFull&) = delete;
    ~DevFull() {
        if (fd >= 0) ::close(fd);
    }
};

// `widgets` prints a listing of its own on stdout and its hint on stderr.
void serve_widgets(RegistryCli& t) {
    t.reg.on("GET", "/api/widgets", Reply::json(200, Json::parse(R"({"widgets": [{"name": "chart"}]})")));
}

TEST(WriteFailure, FullStandardOutputFailsEveryWayOfPrinting) {
    RegistryCli t;
    serve_widgets(t);
    DevFull full;
    ASSERT_GE(full.fd, 0);
    const V lines[] = {
        {"pkg", "list", "--json"},  // the envelope
        {"pkg", "list"},            // the data in human form
        {"widgets"},                // a listing of its own
        {"--help"},                 // help answered before the parser
        {"pkg", "list", "--help"},  // help answered by the parser
        {"--version"},
    };
    for (const auto& args : lines) {
        const auto r = t.cli.run(args, {.stdout_fd = full.fd});
        EXPECT_EQ(r.exit_code, 1) << args[0] << " " << args.back() << "\n" << r.describe();
        // The line comes once, last, after whatever the command wrote there itself.
        EXPECT_TRUE(r.err.ends_with(kLine)) << r.describe();
        EXPECT_EQ(r.err.find(kLine), r.err.size() - kLine.size()) << r.describe();
    }
}

TEST(WriteFailure, FullStandardErrorFailsWithoutALine) {
    RegistryCli t;
    serve_widgets(t);
    DevFull full;
    ASSERT_GE(full.fd, 0);

    // The listing arrives; only its hint was lost, and that fails the command.
    const auto lost_hint = t.cli.run({"widgets"}, {.stderr_fd = full.fd});
    EXPECT_EQ(lost_hint.exit_code, 1) << lost_hint.describe();
    EXPECT_EQ(lost_hint.out, "chart  (attrs: )\n");

    // Both streams full: nothing can be said, the status still tells.
    const auto both = t.cli.run({"widgets"}, {.stdout_fd = full.fd, .stderr_fd = full.fd});
    EXPECT_EQ(both.exit_code, 1) << both.describe();

    // A failure keeps its own status: a usage error stays 2.
    const auto usage = t.cli.run({"pkg", "list", "--no-such-option"}, {.stderr_fd = full.fd});
    EXPECT_EQ(usage.exit_code, 2) << usage.describe();
    EXPECT_EQ(usage.out, "");
}

// With SIGPIPE blocked a write into a closed pipe answers EPIPE instead of
// ending the process: that stays as quiet as the signal, with the status the
// command had.
TEST(WriteFailure, ClosedPipeIsNoFailure) {
    RegistryCli t;
    serve_widgets(t);
    for (const V& args : {V{"--version"}, V{"widgets", "--json"}}) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ::close(p[0]);
        const auto r = t.cli.run(args, {.stdout_fd = p[1], .sigpipe_blocked = true});
        ::close(p[1]);
        EXPECT_EQ(r.exit_code, 0) << args[0] << "\n" << r.describe();
        EXPECT_EQ(r.err, "") << args[0];
    }
}

}  // namespace
}  // namespace vorl_duvu::test
