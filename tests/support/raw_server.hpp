#pragma once
// A one-shot TCP server on a loopback port, for answers no HTTP server
// library would give and for the request exactly as it was sent.
//
// It accepts one connection, reads one request (the head, then as many body
// bytes as its Content-Length names; a chunked body is not read), keeps the
// bytes as they arrived, and writes the scripted answer byte for byte: a
// malformed status line, a body shorter than announced, anything. Then it
// closes the connection, or, with RawServer::After::hold, keeps it open
// until the server is destroyed: a server that never answers (an empty
// answer), a stall mid-body, a body that never ends.
//
//   vorl_duvu::test::RawServer raw;  // answers 200 with an empty body
//   client.put_presigned(raw.base_url() + "/u", "", "V");
//   EXPECT_NE(raw.request().find("\r\nContent-Type:\r\n"), std::string::npos);
//
//   RawServer garbled("HTTP/1.1 2OO OK\r\n\r\n");
//   RawServer silent("", RawServer::After::hold);
//   RawServer stall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst bytes", RawServer::After::hold);
//
// For scripted routes, recorded requests and TLS, see fake_registry.hpp.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vorl_duvu::test {

class RawServer {
public:
    enum class After { close, hold };

    static constexpr const char* kEmptyOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

    explicit RawServer(std::string answer = kEmptyOk, After after = After::close);
    ~RawServer();  // ends a held connection and a wait for a client
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    // "http://127.0.0.1:PORT", no trailing slash.
    std::string base_url() const;
    int port() const { return port_; }

    // The request's bytes as received. Waits until the whole request is in
    // (or the client went away) and the answer is written, at most `wait`;
    // then gives what arrived so far.
    std::string request(std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

private:
    void serve();

    std::string answer_;
    After after_;
    int listen_fd_ = -1;
    int port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int conn_fd_ = -1;
    std::string received_;
    bool exchanged_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// A loopback port that was free a moment ago: connecting to it is refused,
// or a program the test starts can listen there.
int free_loopback_port();

}  // namespace vorl_duvu::test
