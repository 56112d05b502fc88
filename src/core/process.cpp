#include "core/process.hpp"

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/interrupted.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vorl_duvu::core::process {

namespace {

// Where programs are looked up when there is no PATH at all.
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

using fs::Fd;

struct Pipe {
    Fd read;
    Fd write;
};

// Both ends close on exec, so a program started by another thread never
// inherits them; the child's own copies are made by dup2 in the file actions.
void make_pipe(Pipe& p, const std::string& context) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno, context);
    p.read = Fd(fds[0]);
    p.write = Fd(fds[1]);
}

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
public:
    SpawnAttr() { ::posix_spawnattr_init(&attr_); }
    ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

void check(int rc, const std::string& context) {
    if (rc != 0) throw_os_error(rc, context);
}

// Our environment with `changes` applied; order of untouched entries kept.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        const std::string key(entry.substr(0, eq));
        if (changes.count(key)) continue;
        out.emplace_back(entry);
    }
    for (const auto& [key, value] : changes)
        if (value) out.push_back(key + "=" + *value);
    return out;
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> search_path(const std::string& name, std::string_view path_var) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos)
        return is_executable_file(name) ? std::optional<std::string>(name) : std::nullopt;
    std::size_t start = 0;
    while (start <= path_var.size()) {
        auto end = path_var.find(':', start);
        if (end == std::string_view::npos) end = path_var.size();
        std::string dir(path_var.substr(start, end - start));
        // An empty entry means the current folder, as the shell reads PATH.
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Writes what it can of `data` without blocking; false once the reader is gone.
bool feed(int fd, std::string_view data, std::size_t& offset) {
    while (offset < data.size()) {
        const std::size_t chunk = std::min<std::size_t>(data.size() - offset, 64 * 1024);
        const ssize_t n = fs::retry_interrupted([&] { return ::write(fd, data.data() + offset, chunk); });
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;  // EPIPE: the program stopped reading; the rest is dropped
    }
    return true;
}

// Appends what is available; false at end of file.
bool drain(int fd, std::string& into) {
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = fs::retry_interrupted([&] { return ::read(fd, buf, sizeof buf); });
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Blocks SIGPIPE in this thread while we write into a program's stdin, so a
// program that exits without reading all of it yields EPIPE instead of ending
// us. A SIGPIPE raised meanwhile is consumed before the mask is restored.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            const timespec zero{0, 0};
            fs::retry_interrupted([&] { return ::sigtimedwait(&pipe_set, nullptr, &zero); });
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_;
    bool was_pending_ = false;
};

// Feeds stdin and collects stdout/stderr at the same time, so neither side
// waits on a full pipe.
void pump(Fd& in, std::string_view in_bytes, Fd& out, std::string& out_text, Fd& err, std::string& err_text) {
    std::optional<SigpipeGuard> guard;
    if (in.valid()) {
        guard.emplace();
        set_nonblocking(in.get());
    }
    if (out.valid()) set_nonblocking(out.get());
    if (err.valid()) set_nonblocking(err.get());
    std::size_t offset = 0;
    if (in.valid() && in_bytes.empty()) in = Fd();

    while (in.valid() || out.valid() || err.valid()) {
        pollfd fds[3];
        nfds_t n = 0;
        int in_i = -1, out_i = -1, err_i = -1;
        if (in.valid()) {
            in_i = static_cast<int>(n);
            fds[n++] = {in.get(), POLLOUT, 0};
        }
        if (out.valid()) {
            out_i = static_cast<int>(n);
            fds[n++] = {out.get(), POLLIN, 0};
        }
        if (err.valid()) {
            err_i = static_cast<int>(n);
            fds[n++] = {err.get(), POLLIN, 0};
        }
        if (fs::retry_interrupted([&] { return ::poll(fds, n, -1); }) < 0)
            throw_os_error(errno, "waiting for the program's output");
        if (in_i >= 0 && fds[in_i].revents) {
            if (!feed(in.get(), in_bytes, offset) || offset == in_bytes.size()) in = Fd();
        }
        if (out_i >= 0 && fds[out_i].revents) {
            if (!drain(out.get(), out_text)) out = Fd();
        }
        if (err_i >= 0 && fds[err_i].revents) {
            if (!drain(err.get(), err_text)) err = Fd();
        }
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    if (fs::retry_interrupted([&] { return ::waitpid(pid, &status, 0); }) < 0)
        throw_os_error(errno, "waiting for the program");
    return status;
}

std::atomic<pid_t> child_to_end{-1};

// Kills and reaps the child when collecting its output fails, so an error
// never leaves a running program or a zombie behind.
class ChildReaper {
public:
    explicit ChildReaper(pid_t pid) : pid_(pid) {}
    ~ChildReaper() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGKILL);
        int ignored;
        fs::retry_interrupted([&] { return ::waitpid(pid_, &ignored, 0); });
    }
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;
    void disarm() { pid_ = -1; }

private:
    pid_t pid_;
};

std::string signal_name(int sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    if (abbrev) return std::string("SIG") + abbrev;
    return {};
}

}  // namespace

pid_t child_ended_on_signal() noexcept { return child_to_end.load(); }

std::string Result::status_text() const {
    if (exit_code) return "exit status: " + std::to_string(*exit_code);
    if (signal) {
        std::string text = "signal: " + std::to_string(*signal);
        const std::string name = signal_name(*signal);
        if (!name.empty()) text += " (" + name + ")";
        if (core_dumped) text += " (core dumped)";
        return text;
    }
    return "unknown status";
}

std::optional<std::string> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    return search_path(name, path ? std::string_view(path) : kDefaultPath);
}

Result run(const Spec& spec) {
    if (spec.argv.empty()) throw Error("no program to run");
    const std::string& program = spec.argv.front();
    const std::string context = "running " + program;

    // A PATH given for the program is also where it is looked up; a removed
    // one leaves the system's folders, never the current one.
    std::optional<std::string> resolved;
    if (auto it = spec.env.find("PATH"); it != spec.env.end() && program.find('/') == std::string::npos) {
        resolved = search_path(program, it->second ? std::string_view(*it->second) : kDefaultPath);
        if (!resolved) throw_os_error(ENOENT, context);
    }

    Pipe in_pipe, out_pipe, err_pipe;
    FileActions actions;
    auto* fa = actions.get();

    if (spec.stdin_bytes) {
        make_pipe(in_pipe, context);
        check(::posix_spawn_file_actions_adddup2(fa, in_pipe.read.get(), STDIN_FILENO), context);
    } else if (spec.stdin_fd >= 0) {
        check(::posix_spawn_file_actions_adddup2(fa, spec.stdin_fd, STDIN_FILENO), context);
    } else if (!spec.inherit_stdin) {
        check(::posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0), context);
    }
    const auto route = [&](Stream how, Pipe& p, int target) {
        if (how == Stream::capture) {
            make_pipe(p, context);
            check(::posix_spawn_file_actions_adddup2(fa, p.write.get(), target), context);
        } else if (how == Stream::discard) {
            check(::posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0), context);
        } else if (how == Stream::our_stderr && target != STDERR_FILENO) {
            check(::posix_spawn_file_actions_adddup2(fa, STDERR_FILENO, target), context);
        }
    };
    route(spec.out, out_pipe, STDOUT_FILENO);
    route(spec.err, err_pipe, STDERR_FILENO);
    if (spec.cwd) check(::posix_spawn_file_actions_addchdir_np(fa, spec.cwd->c_str()), context);
    if (spec.cwd_fd >= 0) check(::posix_spawn_file_actions_addfchdir_np(fa, spec.cwd_fd), context);
    // Nothing else of ours reaches the program: a descriptor a library
    // opened without close-on-exec (the HTTP library's connections, kept for
    // the next request) would hand a package's scripts the registry's socket.
    check(::posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1), context);

    // The program starts with SIGPIPE at its default and nothing blocked,
    // whatever this process (or a library in it) did with them.
    SpawnAttr attr;
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    check(::posix_spawnattr_setsigdefault(attr.get(), &defaults), context);
    check(::posix_spawnattr_setsigmask(attr.get(), &empty), context);
    check(::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK), context);

    std::vector<char*> argv;
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    char** env = environ;
    if (!spec.env.empty()) {
        env_storage = child_environment(spec.env);
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    // The child takes the umask it is started with. Ours is narrowed only
    // for the start (read by setting the narrowest), so a file another
    // thread makes meanwhile can only lose write bits, never get one.
    mode_t umask_before = 0;
    if (spec.umask_at_least) {
        umask_before = ::umask(0777);
        ::umask(umask_before | spec.umask_at_least);
    }
    const int rc = resolved ? ::posix_spawn(&pid, resolved->c_str(), fa, attr.get(), argv.data(), env)
                            : ::posix_spawnp(&pid, program.c_str(), fa, attr.get(), argv.data(), env);
    if (spec.umask_at_least) ::umask(umask_before);
    if (rc != 0) throw_os_error(rc, context);

    // Our copies of the child's ends go, so end of file arrives when it exits.
    in_pipe.read = Fd();
    out_pipe.write = Fd();
    err_pipe.write = Fd();

    Result result;
    if (spec.ended_on_signal) child_to_end.store(pid);
    const struct NoLongerEnded {
        bool armed;
        ~NoLongerEnded() {
            if (armed) child_to_end.store(-1);
        }
    } no_longer_ended{spec.ended_on_signal};
    {
        ChildReaper reaper(pid);
        pump(in_pipe.write, spec.stdin_bytes ? std::string_view(*spec.stdin_bytes) : std::string_view(),
             out_pipe.read, result.out, err_pipe.read, result.err);
        reaper.disarm();
    }

    const int status = wait_for(pid);
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.core_dumped = WCOREDUMP(status);
    }
    return result;
}

Result run_helper(std::string_view program, const std::vector<std::string>& args) {
    Spec spec;
    spec.argv.reserve(args.size() + 1);
    spec.argv.emplace_back(program);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = kWithoutApiTokens;
    return run(spec);
}

}  // namespace vorl_duvu::core::process
