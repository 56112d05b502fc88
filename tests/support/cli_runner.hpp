#pragma once
// Runs the built zuvu-zuzi in a hermetic, throw-away environment.
//
// Each runner owns a fresh folder holding
//   home/          HOME, and the default working directory
//   home/.config/  XDG_CONFIG_HOME (the config file is zuvu-zuzi/config.json there)
//   tmp/           TMPDIR
// removed when the runner goes away unless keep() was called. The program
// gets the parent's environment minus anything that could change its
// behaviour (VORL_*, VORLPKG_*, DO_NOT_TRACK, proxy and CA-bundle variables,
// XDG_*, GitHub tokens), plus VORL_DUVU_NO_TELEMETRY=1 unless telemetry(true).
// A run whose output names a file by a descriptor's path ("/proc/self/fd/")
// fails the test that ran it.
//
//   vorl_duvu::test::CliRunner cli;
//   cli.set_env("VORL_DUVU_REGISTRY", reg.base_url());
//   cli.write_config({{"api_token", "t0k"}});
//   auto r = cli.run({"page", "get", "alice/board", "--json"});
//   ASSERT_EQ(r.exit_code, 0) << r.describe();
//   EXPECT_EQ(r.json_out()["status"], "ok");
//   auto r2 = cli.run({"secret", "set", "K"}, {.stdin_bytes = "value\n", .cwd = "proj"});

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::test {

struct RunOptions {
    // Bytes on stdin; absent: stdin is /dev/null.
    std::optional<std::string> stdin_bytes{};
    // Working directory; a relative path is taken under the home. Default: home.
    std::optional<std::filesystem::path> cwd{};
    // Environment changes for this run only: a value sets, nullopt removes.
    std::map<std::string, std::optional<std::string>> env{};
    // The program is killed (with its process group) after this long.
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    // When >= 0, the program's stdout is this descriptor instead of a capture
    // pipe (e.g. a pipe whose reader is gone). The runner does not close it.
    int stdout_fd = -1;
    // The same for stderr (e.g. /dev/full); stderr is then not captured.
    int stderr_fd = -1;
    // Start the program with SIGPIPE ignored, as some parents do; every other
    // signal starts at its default.
    bool sigpipe_ignored = false;
    // Start the program with SIGPIPE blocked, so a write into a closed pipe
    // answers EPIPE instead of raising the signal.
    bool sigpipe_blocked = false;
    // argv[0] as a shell would pass it.
    std::string argv0 = "zuvu-zuzi";
    // Another executable instead of zuvu-zuzi, in the same environment
    // (checks of the harness itself, or a shell around the program).
    std::optional<std::filesystem::path> program{};
};

struct RunResult {
    std::string out;
    std::string err;
    std::optional<int> exit_code;  // absent when a signal ended the program
    std::optional<int> signal;
    bool timed_out = false;
    std::chrono::milliseconds elapsed{0};
    // The program's peak resident memory (VmHWM) as last seen while it ran;
    // sampled every few milliseconds, so the last moments may be missed.
    long max_rss_kib = 0;

    // stdout / stderr parsed as JSON (throws vorl_duvu::Error when they are not).
    Json json_out() const;
    Json json_err() const;
    // Status, stdout and stderr in one text, for assertion messages.
    std::string describe() const;
};

class CliRunner {
public:
    CliRunner();
    ~CliRunner();
    CliRunner(const CliRunner&) = delete;
    CliRunner& operator=(const CliRunner&) = delete;

    // Runs the executable with `args` (argv[0] excluded). Waits for its end.
    RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const;

    // Environment for every later run. set_env wins over the defaults above.
    void set_env(std::string name, std::string value);
    void unset_env(std::string name);
    // Telemetry is off (VORL_DUVU_NO_TELEMETRY=1) unless turned on here.
    void telemetry(bool on);
    // Puts `dir` first on PATH (e.g. FakePrograms::dir()).
    void prepend_path(const std::filesystem::path& dir);

    // Keeps the folder after the test, and prints where it is.
    void keep();

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path config_home() const { return home() / ".config"; }
    std::filesystem::path tmp_dir() const { return root() / "tmp"; }
    // $XDG_CONFIG_HOME/zuvu-zuzi/config.json
    std::filesystem::path config_file() const;

    // Files under the home (an absolute path is used as is). Parents are created.
    std::filesystem::path write_file(const std::filesystem::path& rel, std::string_view bytes,
                                     unsigned mode = 0644) const;
    std::string read_file(const std::filesystem::path& rel) const;
    std::optional<std::string> read_file_if_exists(const std::filesystem::path& rel) const;
    bool exists(const std::filesystem::path& rel) const;
    // The configuration file: pretty JSON, mode 0600.
    std::filesystem::path write_config(const Json& config) const;
    // The configuration file with exactly these bytes (malformed ones too).
    std::filesystem::path write_config_text(std::string_view text) const;

private:
    std::filesystem::path resolve(const std::filesystem::path& rel) const;

    ScratchDir dir_;
    std::map<std::string, std::optional<std::string>> env_;
    std::vector<std::string> path_prefix_;
};

}  // namespace vorl_duvu::test
