/*
 * Spawns a program in a scratch home with a rebuilt environment and gathers its output, its status
 * and its peak memory. The environment is layered first and the pipes are made next; after the
 * spawn a single poll loop feeds stdin and drains stdout and stderr together, so neither side can
 * stall on a full pipe. The loop ends when the process has been reaped and its captured streams
 * are closed, or when a time limit runs out. The small descriptor owner closes each pipe end early
 * where end-of-file depends on it, and otherwise on leaving the scope. The file helpers resolve
 * relative paths under the same home that the spawned program sees.
 */
#include "support/cli_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_paths.hpp"

extern char** environ;

namespace vorl_duvu::test {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Variables of the test's own environment that would make a run depend on
// the machine it happens on.
bool scrubbed(std::string_view name) {
    if (name.starts_with("VORL_") || name.starts_with("VORLPKG_") || name.starts_with("XDG_"))
        return true;
    static const char* const exact[] = {"DO_NOT_TRACK", "HOME", "TMPDIR", "TMP", "TEMP",
                                        "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE",
                                        "CURL_HOME", "GH_TOKEN", "GITHUB_TOKEN", "GH_HOST"};
    for (const char* e : exact)
        if (name == e) return true;
    static const char* const proxies[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                          "ftp_proxy"};
    // Proxy names are compared in lower case, so HTTP_PROXY and http_proxy are both dropped; the
    // names in the exact list must match in case.
    const std::string l = lower(name);
    for (const char* p : proxies)
        if (l == p) return true;
    return false;
}

// Reads errno on entry, so nothing that may change it can come between the failed call and this
// one.
[[noreturn]] void fail_errno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Owns one descriptor, with -1 meaning none. reset() may be called repeatedly: it closes once, so
// a number the system has since reused is not closed by mistake.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Both arguments must be empty, since their descriptors are overwritten without being closed.
// Close-on-exec keeps the original pipe ends out of the child; if it inherited the write end of
// its own stdin, it would never see end-of-file there.
void make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) fail_errno("pipe");
    r.fd = p[0];
    w.fd = p[1];
}

// VmHWM of a running process in KiB; 0 once it has ended.
long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The number starts after the six characters of "VmHWM:"; atol skips the blanks and stops at
    // the unit, so "VmHWM:   5124 kB" gives 5124.
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    return 0;
}

std::string status_line(const RunResult& r) {
    // The timeout is tested first because a timed-out run also carries a signal, SIGKILL.
    if (r.timed_out) return "timed out after " + std::to_string(r.elapsed.count()) + " ms";
    if (r.signal) return "signal: " + std::to_string(*r.signal);
    return "exit status: " + std::to_string(r.exit_code.value_or(-1));
}

}  // namespace

Json RunResult::json_out() const { return core::json::parse(out); }
Json RunResult::json_err() const { return core::json::parse(err); }

std::string RunResult::describe() const {
    return status_line(*this) + "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err + "\n---";
}

CliRunner::CliRunner() : dir_("cli-") {
    // Writing a child's stdin must never kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // Creates the home as well, being the parent of this folder; runs start there by default.
    stdfs::create_directories(config_home());
    stdfs::create_directories(tmp_dir());
}

CliRunner::~CliRunner() = default;

void CliRunner::set_env(std::string name, std::string value) { env_[std::move(name)] = std::move(value); }
// The empty value stays in the map as a removal mark, so it also takes away a default that run()
// sets, as telemetry(true) needs.
void CliRunner::unset_env(std::string name) { env_[std::move(name)] = std::nullopt; }

void CliRunner::telemetry(bool on) {
    if (on)
        unset_env("VORL_DUVU_NO_TELEMETRY");
    else
        set_env("VORL_DUVU_NO_TELEMETRY", "1");
}

// The latest folder goes in front: adding a and then b makes PATH start with "b:a:".
void CliRunner::prepend_path(const stdfs::path& dir) { path_prefix_.insert(path_prefix_.begin(), dir.string()); }

void CliRunner::keep() {
    dir_.keep();
    std::cerr << "[cli runner] keeping " << root() << "\n";
}

stdfs::path CliRunner::config_file() const { return config_home() / "zuvu-zuzi" / "config.json"; }

stdfs::path CliRunner::resolve(const stdfs::path& rel) const {
    return rel.is_absolute() ? rel : home() / rel;
}

stdfs::path CliRunner::write_file(const stdfs::path& rel, std::string_view bytes, unsigned mode) const {
    const stdfs::path p = resolve(rel);
    write_bytes(p, bytes, mode);
    return p;
}

std::string CliRunner::read_file(const stdfs::path& rel) const { return read_bytes(resolve(rel)); }

std::optional<std::string> CliRunner::read_file_if_exists(const stdfs::path& rel) const {
    if (!exists(rel)) return std::nullopt;
    return read_file(rel);
}

bool CliRunner::exists(const stdfs::path& rel) const {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling symlink counts as existing. An
    // error while looking reads as absent.
    return stdfs::exists(stdfs::symlink_status(resolve(rel), ec));
}

stdfs::path CliRunner::write_config(const Json& config) const {
    return write_config_text(core::json::to_pretty(config));
}

stdfs::path CliRunner::write_config_text(std::string_view text) const {
    const stdfs::path written = write_file(config_file(), text, 0600);
    // The user's own folder, as the program makes it, whatever the umask a
    // test runs under: a folder others may write is refused.
    stdfs::permissions(config_file().parent_path(), stdfs::perms::owner_all, stdfs::perm_options::replace);
    return written;
}

RunResult CliRunner::run(const std::vector<std::string>& args, const RunOptions& options) const {
    // Environment: the scrubbed parent, our defaults, the runner's and the run's changes.
    std::map<std::string, std::optional<std::string>> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string name(kv.substr(0, eq));
        if (!scrubbed(name)) env[name] = std::string(kv.substr(eq + 1));
    }
    env["HOME"] = home().string();
    env["XDG_CONFIG_HOME"] = config_home().string();
    env["TMPDIR"] = tmp_dir().string();
    env["VORL_DUVU_NO_TELEMETRY"] = "1";
    if (!env.contains("PATH") || !env["PATH"]) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    std::string path;
    for (const auto& p : path_prefix_) path += p + ":";
    // The prefixes are joined before the overrides below, so a PATH given through set_env or the
    // run's options replaces them too.
    env["PATH"] = path + *env["PATH"];
    // Later layers win: the runner's changes override the defaults, and the run's own override
    // both.
    for (const auto& [k, v] : env_) env[k] = v;
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env)
        if (v) env_strings.push_back(k + "=" + *v);

    std::vector<std::string> argv_strings{options.argv0};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    // The pointers refer to the strings' own buffers, so the source vectors must stay alive and
    // unchanged until the spawn.
    auto c_array = [](std::vector<std::string>& v) {
        std::vector<char*> out;
        for (auto& s : v) out.push_back(s.data());
        out.push_back(nullptr);
        return out;
    };
    auto argv = c_array(argv_strings);
    auto envp = c_array(env_strings);

    const stdfs::path cwd = options.cwd ? resolve(*options.cwd) : home();

    // A pipe is made only for a stream that is fed or captured; the other ends stay at -1, which
    // the loop below skips.
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (options.stdin_bytes) make_pipe(in_r, in_w);
    if (options.stdout_fd < 0) make_pipe(out_r, out_w);
    if (options.stderr_fd < 0) make_pipe(err_r, err_w);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (options.stdin_bytes)
        posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, options.stdout_fd >= 0 ? options.stdout_fd : out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, options.stderr_fd >= 0 ? options.stderr_fd : err_w.fd, 2);
    // File actions take effect before the program is executed, so a relative `program` path is
    // looked up from this directory.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, mask;
    // Without this reset the child would inherit the SIGPIPE disposition that the constructor set
    // to ignored.
    sigfillset(&defaults);
    if (options.sigpipe_ignored) sigdelset(&defaults, SIGPIPE);  // ours is ignored: inherited
    sigemptyset(&mask);
    if (options.sigpipe_blocked) sigaddset(&mask, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    // Its own process group, so a timeout also ends what it started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    const auto start = Clock::now();
    pid_t pid = -1;
    const std::string exe = options.program ? options.program->string() : std::string(ZUVU_EXE);
    const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawn returns its error code instead of setting errno, which fail_errno reads.
        errno = rc;
        fail_errno("spawning " + exe);
    }
    // The parent drops the child's ends: while it held a write end, reading that pipe would never
    // report end-of-file.
    in_r.reset();
    out_w.reset();
    err_w.reset();
    // Writability does not promise room for all the pending bytes. A blocking write of a large
    // input could hang here while the child waits for its own output to be read.
    if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);

    RunResult result;
    const auto deadline = start + options.timeout;
    std::string_view pending = options.stdin_bytes ? std::string_view(*options.stdin_bytes) : "";
    // Empty input still gets a pipe, closed at once so that the child reads end-of-file.
    if (in_w.fd >= 0 && pending.empty()) in_w.reset();
    int status = 0;
    bool reaped = false;
    std::optional<Clock::time_point> drain_until;  // after the exit, for output still in flight

    for (;;) {
        // The process's own high-water mark: the system's count at the end
        // would include the memory of the process that spawned it.
        if (!reaped) result.max_rss_kib = std::max(result.max_rss_kib, peak_rss_kib(pid));
        // WNOHANG returns 0 while the child runs. Something the child started may keep an output
        // pipe open after its exit, so draining is limited to one second.
        if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            drain_until = Clock::now() + std::chrono::seconds(1);
            in_w.reset();
        }
        const bool open = out_r.fd >= 0 || err_r.fd >= 0;
        if (reaped && (!open || Clock::now() >= *drain_until)) break;
        // The child leads its own group, so the negative pid reaches the whole group; the blocking
        // wait then reaps the child. Output read so far is kept.
        if (!reaped && Clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.timed_out = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        for (int fd : {out_r.fd, err_r.fd})
            if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
        if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
        if (n == 0) {
            // Nothing left to move: wait for the exit itself.
            ::usleep(2000);
            continue;
        }
        // The 20 ms limit lets the exit, the deadline and the memory be checked even when no
        // stream moves. After EINTR the revents fields are still zero, so the loop below does
        // nothing.
        if (::poll(fds, static_cast<nfds_t>(n), 20) < 0 && errno != EINTR) fail_errno("poll");
        for (int i = 0; i < n; ++i) {
            // Hang-ups and errors pass this test too; the read or write that follows turns them
            // into a close.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_w.fd) {
                const ssize_t w = ::write(in_w.fd, pending.data(), pending.size());
                if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
                // A partial write leaves the rest pending for the next round. Closing after the
                // last byte gives the child its end-of-file, and an error such as EPIPE, when the
                // child no longer reads, drops the remainder without failing the run.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in_w.reset();
                continue;
            }
            char buf[65536];
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            Fd& src = fds[i].fd == out_r.fd ? out_r : err_r;
            std::string& dst = fds[i].fd == out_r.fd ? result.out : result.err;
            if (r > 0)
                dst.append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                src.reset();
        }
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // After a timeout the collected status is not consulted: exit_code stays absent and the signal
    // is set to SIGKILL.
    if (!result.timed_out) {
        if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    } else {
        result.signal = SIGKILL;
    }
    // A descriptor's path means nothing once the run has ended: no message
    // or hint may name a file by one.
    for (const std::string* said : {&result.out, &result.err})
        if (said->find("/proc/self/fd/") != std::string::npos)
            ADD_FAILURE() << "the run names a file by a descriptor's path (/proc/self/fd/):\n" << result.describe();
    return result;
}

}  // namespace vorl_duvu::test
