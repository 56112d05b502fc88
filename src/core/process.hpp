#pragma once
// Running external programs from an argument vector, never through a shell.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vorl_duvu::core::process {

enum class Stream {
    capture,  // collected into the result
    inherit,  // shares ours
    discard,  // /dev/null
    // Our standard error (for a program's standard output when ours holds
    // the result envelope alone).
    our_stderr,
};

struct Spec {
    std::vector<std::string> argv{};  // argv[0] is looked up on PATH
    std::optional<std::string> stdin_bytes{};  // absent: stdin is /dev/null
    // Shares our stdin instead of /dev/null (ignored when stdin_bytes is set).
    bool inherit_stdin = false;
    // An open file read as stdin from its current position (ignored when
    // stdin_bytes is set): a file checked through its descriptor is given
    // to the program as that very file, never by a name.
    int stdin_fd = -1;
    Stream out = Stream::capture;
    Stream err = Stream::capture;
    std::optional<std::string> cwd{};
    // An open folder to run in instead (a name could be swapped meanwhile).
    int cwd_fd = -1;
    // It writes into this program's temporary folders: when SIGINT or
    // SIGTERM ends this program, the child is ended (SIGKILL) and reaped
    // before they are removed, so it writes nothing more into them.
    bool ended_on_signal = false;
    // Environment changes: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env{};
    // Permission bits nothing the child makes may have, whatever our umask:
    // added to the umask it starts with (022: what it makes in a folder
    // shared with a group is not the group's to rewrite).
    mode_t umask_at_least = 0;
};

// Environment changes that keep the registry token from a program that has
// no use for it.
inline const std::map<std::string, std::optional<std::string>> kWithoutApiTokens{
    {"VORL_DUVU_TOKEN", std::nullopt}, {"VORLPKG_TOKEN", std::nullopt}};

// The running child started with `ended_on_signal`, -1 for none.
// Async-signal-safe (for the handler that removes temporary folders).
pid_t child_ended_on_signal() noexcept;

struct Result {
    // Exit code when the program exited; absent when a signal ended it.
    std::optional<int> exit_code{};
    std::optional<int> signal{};
    bool core_dumped = false;
    std::string out{};
    std::string err{};

    bool success() const { return exit_code && *exit_code == 0; }
    // "exit status: N" or "signal: N (NAME)", plus " (core dumped)" when one was.
    std::string status_text() const;
};

// Runs the program to its end. Throws vorl_duvu::Error when it cannot be
// started (the OS text, e.g. "No such file or directory", with the program
// name as context).
Result run(const Spec& spec);

// Runs one of the helper programs this one drives (`program`, looked up on
// PATH, with `args`), both streams captured and without the registry token,
// which no helper needs. Throws like `run` when it cannot be started.
Result run_helper(std::string_view program, const std::vector<std::string>& args);

// Whether `name` resolves to an executable on PATH (or is an executable path).
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace vorl_duvu::core::process
