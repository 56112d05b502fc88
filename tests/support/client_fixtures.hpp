#pragma once
// Small pieces for tests that drive the registry client directly: an
// environment guard and an HTTP(S) server on a loopback port that records
// what it received.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "config/config.hpp"
#include "core/fs.hpp"

namespace zuvu_test {

// Sets or removes environment variables and restores them when destroyed.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A throw-away HOME and an environment with nothing that steers the
// configuration or the client: no registry, token, trust, TLS or proxy
// settings, and the container key file moved to a path that does not exist.
// Tests add what they need through `env`.
struct IsolatedClientEnv {
    IsolatedClientEnv() {
        env.set("HOME", home.path().string());
        for (const char* name :
             {"XDG_CONFIG_HOME", "VORL_DUVU_TOKEN", "VORLPKG_TOKEN", "VORL_DUVU_REGISTRY", "VORLPKG_REGISTRY",
              "VORL_DUVU_INSECURE", "VORL_DUVU_TRUSTED_REGISTRY_HOSTS", "VORLPKG_TRUSTED_REGISTRY_HOSTS",
              "SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
              "all_proxy", "no_proxy", "NO_PROXY"})
            env.unset(name);
        vorl_duvu::config::testing::set_container_key_path(home.path() / "no-container-key");
    }
    ~IsolatedClientEnv() { vorl_duvu::config::testing::set_container_key_path(std::nullopt); }

    vorl_duvu::core::fs::TempDir home;
    EnvGuard env;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string body;
    httplib::Headers headers;
    int remote_port = 0;  // tells connections apart

    std::optional<std::string> header(const std::string& name) const {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

// Runs `server` (routes set by the caller) on 127.0.0.1 and a free port.
template <class ServerT = httplib::Server>
class LoopbackServer {
public:
    template <class... Args>
    explicit LoopbackServer(Args&&... args) : server(std::forward<Args>(args)...) {
        // Connection reuse is part of what the tests check: keep connections open.
        server.set_keep_alive_max_count(10000);
        server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard lock(mutex_);
            requests_.push_back(RecordedRequest{req.method, req.target, req.body, req.headers, req.remote_port});
            logged_.notify_all();
        });
    }
    ~LoopbackServer() { stop(); }

    void start() {
        port = server.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server.listen_after_bind(); });
    }
    void stop() {
        if (thread_.joinable()) {
            server.stop();
            thread_.join();
        }
    }
    std::string url(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(port);
    }
    // The requests seen so far. The server logs a request after answering
    // it, so a test waits (up to 5 s) until `at_least` have been logged.
    std::vector<RecordedRequest> requests(std::size_t at_least = 0) {
        std::unique_lock lock(mutex_);
        logged_.wait_for(lock, std::chrono::seconds(5), [&] { return requests_.size() >= at_least; });
        return requests_;
    }

    ServerT server;
    int port = 0;

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable logged_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace zuvu_test
