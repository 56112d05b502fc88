// The registry client's transport against real TLS and a real proxy on
// loopback, driving the client that `make_client` builds from the
// environment and the configuration file, as every registry command does.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <memory>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "client/client.hpp"
#include "commands/make_client.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/temporary.hpp"
#include "support/client_fixtures.hpp"
#include "support/fake_registry.hpp"
#include "support/raw_server.hpp"

// Each test first sets environment variables or the JSON configuration, then builds a client, so
// every client sees the settings in force at that moment. The fixtures share one isolated
// environment and temporary home. One half serves a fake registry with a self-signed certificate
// and checks when the client accepts it. The other half starts a tinyproxy child process and
// inspects the headers that reach a plain registry behind it.
extern char** environ;

namespace vorl_duvu {
namespace {

namespace stdfs = std::filesystem;

// Creates missing parent folders and truncates an existing file, so a second call replaces the
// earlier content.
void write(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Probes with a bare TCP connect and sends no bytes; true means something is listening on that
// loopback port.
bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

class Transport : public ::testing::Test {
protected:
    void write_config(const std::string& json) {
        write(home.path() / ".config" / "zuvu-zuzi" / "config.json", json);
    }

    // `env` and `home` below refer into `iso`, so it must stay declared before them: members are
    // initialized in declaration order.
    test::IsolatedClientEnv iso;
    test::EnvGuard& env = iso.env;
    const core::fs::TempDir& home = iso.home;
};

class Tls : public Transport {
protected:
    void SetUp() override {
        tls = test::make_self_signed_cert(home.path());
        // The certificate files must exist before the registry is built, and the registry before
        // its base URL can be exported.
        reg = std::make_unique<test::FakeRegistry>(test::FakeRegistry::Options{.tls = tls});
        reg->on("GET", "/api/status", test::Reply::json(200, {{"ok", true}}));
        env.set("VORL_DUVU_REGISTRY", reg->base_url());
    }
    void TearDown() override { reg.reset(); }

    test::TlsFiles tls;
    std::unique_ptr<test::FakeRegistry> reg;
};

TEST_F(Tls, UnknownCertificateIsRefusedByDefault) {
    auto c = commands::make_client();
    try {
        c.get("/api/status");
        // Records a failure without throwing, so the catch block below sees only the client's own
        // errors.
        ADD_FAILURE() << "an unknown certificate was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "GET " + reg->base_url() + "/api/status");
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
    // The handshake fails before any HTTP is sent, so the registry counts no request at all.
    EXPECT_EQ(reg->request_count(), 0u);
}

TEST_F(Tls, CertificateFromSslCertFileIsTrusted) {
    // The certificate is self-signed, so naming it as the trusted bundle is enough for
    // verification to succeed.
    env.set("SSL_CERT_FILE", tls.cert.string());
    EXPECT_EQ(commands::make_client().get("/api/status"), Json({{"ok", true}}));
}

TEST_F(Tls, InsecureSwitchAcceptsAnyCertificate) {
    write_config(R"({"insecure": true})");
    EXPECT_EQ(commands::make_client().get("/api/status"), Json({{"ok", true}}));

    // With the file back to false, success can come only from the variable, which shows that it
    // overrides the file.
    write_config(R"({"insecure": false})");
    env.set("VORL_DUVU_INSECURE", "1");
    EXPECT_EQ(commands::make_client().get("/api/status"), Json({{"ok", true}}));

    // The value "yes" does not switch verification off as "1" does, and the file still says false,
    // so the call throws.
    env.set("VORL_DUVU_INSECURE", "yes");
    EXPECT_THROW(commands::make_client().get("/api/status"), Error);
}

// tinyproxy in the foreground on a loopback port, stopped with the test.
class TinyProxy {
public:
    explicit TinyProxy(const stdfs::path& dir) {
        port = test::free_loopback_port();
        stdfs::path conf = dir / "tinyproxy.conf";
        write(conf, fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\n"
                                "LogLevel Info\nLogFile \"{}\"\nPidFile \"{}\"\n",
                                port, (dir / "tinyproxy.log").string(), (dir / "tinyproxy.pid").string()));
        // argv needs writable `char*` entries, so the words live in local strings that outlast the
        // spawn call.
        std::string exe = "tinyproxy", fg = "-d", c = "-c", conf_s = conf.string();
        char* argv[] = {exe.data(), fg.data(), c.data(), conf_s.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // A failed spawn leaves the pid unspecified; -1 makes the wait loop, the destructor and
        // `running` skip it.
        if (posix_spawnp(&pid_, "tinyproxy", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Polls up to 100 times, 50 ms apart, so about 5 seconds pass before giving up; `running`
        // then reports the outcome.
        for (int i = 0; i < 100 && pid_ > 0 && !accepts_connections(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~TinyProxy() {
        // Because "-d" keeps tinyproxy in the foreground, `pid_` is the proxy itself, and waiting
        // for it leaves no zombie.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0 && accepts_connections(port); }

    int port = 0;

private:
    pid_t pid_ = -1;
};

TEST_F(Transport, RequestTravelsThroughHttpProxy) {
    if (!core::process::find_on_path("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    test::FakeRegistry reg;
    reg.on("GET", "/api/status", test::Reply::json(200, {{"ok", true}}));
    // Declared after the registry, so the proxy is stopped before the registry it forwards to is
    // destroyed.
    TinyProxy proxy(home.path());
    ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";

    env.set("VORL_DUVU_REGISTRY", reg.base_url());
    env.set("VORL_DUVU_TOKEN", "tok");
    env.set("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port));
    EXPECT_EQ(commands::make_client().get("/api/status"), Json({{"ok", true}}));

    auto reqs = reg.requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto via = reqs[0].header("Via");
    // The proxy adds Via to requests it forwards, so a direct connection, which would also get the
    // right JSON, is caught here.
    ASSERT_TRUE(via) << "the request did not pass the proxy";
    EXPECT_NE(via->find("tinyproxy"), std::string::npos);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
}

}  // namespace
}  // namespace vorl_duvu
