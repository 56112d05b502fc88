/*
 * Forks a child, limits it to one process, proves that a thread cannot start, and only then runs
 * the body. The body's text comes back through a pipe and the outcome through the exit status.
 */
#include "support/without_threads.hpp"

#include <cerrno>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vorl_duvu::test {

namespace {

// Exit status the parent turns into "no result"; the child also uses it when dropping root or
// setting the limit fails.
constexpr int kThreadStarted = 86;

}  // namespace

std::optional<std::string> without_threads(const std::function<std::string()>& body) {
    int out[2];
    if (::pipe(out) != 0) return "pipe: " + std::to_string(errno);
    const pid_t child = ::fork();
    if (child < 0) return "fork: " + std::to_string(errno);
    if (child == 0) {
        ::close(out[0]);
        // The user goes last: once setuid has given up root, the groups could no longer be
        // changed.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(kThreadStarted);
        const rlimit one{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(kThreadStarted);
        try {
            std::thread([] {}).join();
            ::_exit(kThreadStarted);
        } catch (const std::system_error&) {
        }
        std::string said;
        try {
            said = body();
        } catch (const std::exception& e) {
            said = std::string("threw: ") + e.what();
        }
        // write may take only part of the text, so the rest is sent from where it stopped.
        for (std::size_t at = 0; at < said.size();) {
            const ssize_t n = ::write(out[1], said.data() + at, said.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buffer[4096];
    // Read to the end before waiting: a child with more text than the pipe holds would block in
    // write and never exit.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return said + "ended by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) == kThreadStarted) return std::nullopt;
    if (WEXITSTATUS(status) != 0) return said + "exited " + std::to_string(WEXITSTATUS(status));
    return said;
}

}  // namespace vorl_duvu::test
