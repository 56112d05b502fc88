/*
 * Plays one scripted exchange on a loopback socket from a background thread. The constructor
 * listens before starting the thread, so a client can connect as soon as the object exists. The
 * thread collects the request, sends the answer, then closes or holds the connection. The mutex
 * guards the received bytes, the connection descriptor and both flags; the one condition variable
 * signals the end of the exchange and shutdown alike.
 */
#include "support/raw_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace vorl_duvu::test {

namespace {

// A socket bound to 127.0.0.1 on a port the system picks; throws when that fails.
int bound_loopback_socket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed sin_port asks the kernel for a free port; getsockname then reads back which one
    // it chose.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Taken before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("loopback socket: " + why);
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// The number a Content-Length header of `head` names (any case), 0 without one.
std::size_t content_length(std::string_view head) {
    // Starting at the first CRLF skips the request line. On the last line the inner find gives
    // npos, and substr clamps the length.
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        constexpr std::string_view kName = "content-length:";
        if (line.size() < kName.size() || !std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            }))
            continue;
        std::size_t n = 0;
        for (char c : line.substr(kName.size()))
            if (c >= '0' && c <= '9') n = n * 10 + static_cast<std::size_t>(c - '0');
        return n;
    }
    return 0;
}

}  // namespace

RawServer::RawServer(std::string answer, After after) : answer_(std::move(answer)), after_(after) {
    listen_fd_ = bound_loopback_socket(port_);
    if (::listen(listen_fd_, 1) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("raw server: cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);  // ends a read or a hold
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);  // ends a wait in accept()
    // The thread must end before the listening descriptor is closed, since it may still be using
    // it in accept.
    thread_.join();
    ::close(listen_fd_);
}

std::string RawServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string RawServer::request(std::chrono::milliseconds wait) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return exchanged_; });
    return received_;
}

void RawServer::serve() {
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    {
        std::lock_guard lock(mu_);
        // The destructor may have run between accept and this lock, when conn_fd_ was still -1 and
        // it had nothing to shut down.
        if (stopping_) {
            ::close(conn);
            return;
        }
        conn_fd_ = conn;
    }
    std::size_t want = std::string::npos;  // the request's whole size, once its head is in
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        // Locked only after the blocking read, so request() and the destructor can get in
        // meanwhile.
        std::lock_guard lock(mu_);
        if (n > 0) received_.append(buf, static_cast<std::size_t>(n));
        const std::size_t head_end = received_.find("\r\n\r\n");
        // With the blank line found at 50 and a Content-Length of 5, want is 50 + 4 + 5 = 59.
        if (want == std::string::npos && head_end != std::string::npos)
            want = head_end + 4 + content_length(std::string_view(received_).substr(0, head_end + 2));
        if (n <= 0 || received_.size() >= want) break;
    }
    for (std::string_view rest = answer_; !rest.empty();) {
        const ssize_t w = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (w <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(w));
    }
    std::unique_lock lock(mu_);
    exchanged_ = true;
    cv_.notify_all();
    // Waiting releases the mutex, so request() can still return during a hold.
    if (after_ == After::hold) cv_.wait(lock, [&] { return stopping_; });
    // Cleared under the lock before closing, so the destructor cannot shut down a reused
    // descriptor number.
    conn_fd_ = -1;
    ::close(conn);
}

int free_loopback_port() {
    int port = 0;
    ::close(bound_loopback_socket(port));
    return port;
}

}  // namespace vorl_duvu::test
