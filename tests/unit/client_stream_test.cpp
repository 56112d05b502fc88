// The registry client's streamed downloads with an observer, and its stop
// token: a stop ends a transfer in flight, whatever the operation.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <stop_token>
#include <thread>
#include <unistd.h>

#include "client/client.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/temporary.hpp"
#include "support/client_fixtures.hpp"
#include "support/fake_registry.hpp"
#include "support/raw_server.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::client {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(1234);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

std::string read_all(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ClientStreamBase : public ::testing::Test {
protected:
    DuvuClient client_for(const std::string& base) {
        config::Config cfg;
        cfg.registry_url = base;
        cfg.api_token = "tok";
        return DuvuClient::from_config(cfg);
    }

    test::IsolatedClientEnv iso;
    const core::fs::TempDir& home = iso.home;
};

using ClientStream = ClientStreamBase;

TEST_F(ClientStream, ObserverSeesExactlyTheBytesWritten) {
    const std::string body = random_bytes(6 * 1024 * 1024 + 7);
    test::FakeRegistry reg;
    reg.on("GET", "/asset", test::Reply::bytes(200, body));
    reg.on("GET", "/missing", test::Reply::json(404, {{"error", "gone"}}));
    DuvuClient c = client_for(reg.base_url());

    std::string seen;
    int pieces = 0;
    const stdfs::path target = home.path() / "asset.bin";
    StreamOutcome out = c.download_stream("/asset", target, [&](std::string_view piece) {
        // Each piece is already in the file when the observer sees it.
        EXPECT_GE(stdfs::file_size(target), seen.size() + piece.size());
        seen.append(piece);
        ++pieces;
    });
    ASSERT_TRUE(out.saved());
    EXPECT_EQ(out.saved()->bytes, body.size());
    EXPECT_GT(pieces, 1);
    EXPECT_TRUE(seen == body) << "the observer saw " << seen.size() << " bytes";
    EXPECT_TRUE(read_all(target) == body);

    // A failure answer is no body of the file's: the observer never sees it.
    bool called = false;
    StreamOutcome miss = c.download_stream("/missing", home.path() / "none", [&](std::string_view) { called = true; });
    ASSERT_TRUE(miss.failure());
    EXPECT_EQ(miss.failure()->body, Json({{"error", "gone"}}));
    EXPECT_FALSE(called);
    EXPECT_FALSE(stdfs::exists(home.path() / "none"));
}

TEST_F(ClientStream, ObserverFailureStopsTheTransferAndLeavesThePartialFile) {
    const std::string body = random_bytes(16 * 1024 * 1024);
    test::FakeRegistry reg;
    reg.on("GET", "/asset", test::Reply::bytes(200, body));
    reg.on("GET", "/ok", test::Reply::json(200, {{"ok", true}}));
    DuvuClient c = client_for(reg.base_url());

    std::uint64_t observed = 0;
    const stdfs::path target = home.path() / "asset.part";
    try {
        c.download_stream("/asset", target, [&](std::string_view piece) {
            observed += piece.size();
            throw Error("sha256 mismatch");
        });
        ADD_FAILURE();
    } catch (const Error& e) {
        // The observer's own error, not dressed as a transport failure.
        EXPECT_EQ(std::string(e.what()), "sha256 mismatch");
    }
    ASSERT_TRUE(stdfs::exists(target));
    EXPECT_EQ(stdfs::file_size(target), observed);
    EXPECT_LT(observed, body.size());
    // The client is fine afterwards.
    EXPECT_EQ(c.get("/ok"), Json({{"ok", true}}));
}

TEST_F(ClientStream, LinkAtTheTargetIsNeverWrittenThrough) {
    test::FakeRegistry reg;
    reg.on("GET", "/asset", test::Reply::bytes(200, "registry bytes"));
    DuvuClient c = client_for(reg.base_url());
    const stdfs::path victim = home.path() / "victim";
    test::write_bytes(victim, "keep me");
    const stdfs::path target = home.path() / "asset.part";
    stdfs::create_symlink(victim, target);
    EXPECT_THROW(c.download_stream("/asset", target), Error);
    EXPECT_EQ(read_all(victim), "keep me");
}

TEST_F(ClientStream, WriteFailureIsTheSystemError) {
    test::FakeRegistry reg;
    reg.on("GET", "/asset", test::Reply::bytes(200, "some bytes"));
    DuvuClient c = client_for(reg.base_url());
    try {
        c.download_stream("/asset", "/dev/full");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "No space left on device");
    }
}

// Into an open descriptor: the bytes go on from the file's offset (nothing
// before it is cut away), the descriptor stays open for the caller, a
// failure answer writes nothing, and a write that fails is the system's
// error alone.
TEST_F(ClientStream, DownloadIntoWritesThroughTheCallersDescriptor) {
    const std::string body = random_bytes(3 * 1024 * 1024 + 5);
    test::FakeRegistry reg;
    reg.on("GET", "/asset", test::Reply::bytes(200, body));
    reg.on("GET", "/missing", test::Reply::json(404, {{"error", "gone"}}));
    DuvuClient c = client_for(reg.base_url());

    const stdfs::path target = home.path() / "asset.bin";
    core::fs::Fd fd(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::write(fd.get(), "head:", 5), 5);
    std::uint64_t observed = 0;
    StreamOutcome out = c.download_into("/asset", fd.get(), [&](std::string_view piece) { observed += piece.size(); });
    ASSERT_TRUE(out.saved());
    EXPECT_EQ(out.saved()->bytes, body.size());
    EXPECT_EQ(observed, body.size());
    StreamOutcome miss = c.download_into("/missing", fd.get());
    ASSERT_TRUE(miss.failure());
    EXPECT_EQ(miss.failure()->status, 404);
    // Still open: the caller goes on writing.
    ASSERT_EQ(::write(fd.get(), ":tail", 5), 5);
    EXPECT_TRUE(read_all(target) == "head:" + body + ":tail");

    core::fs::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(full.get(), 0);
    try {
        c.download_into("/asset", full.get());
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "No space left on device");
    }
}

// ---------------------------------------------------------------------------
// Stop tokens

using StopToken = ClientStreamBase;

TEST_F(StopToken, StopBeforeTheRequestSendsNothing) {
    test::FakeRegistry reg;
    reg.on("GET", "/x", test::Reply::json(200, Json::object()));
    const DuvuClient c = client_for(reg.base_url());
    std::stop_source stop;
    stop.request_stop();
    DuvuClient stopped = c;
    stopped.set_stop_token(stop.get_token());
    try {
        stopped.get("/x");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "GET " + reg.base_url() + "/x: request cancelled");
    }
    EXPECT_EQ(reg.request_count(), 0u);
    // The token belongs to that copy only.
    EXPECT_EQ(c.get("/x"), Json::object());
}

// Runs `op` on a copy tied to a fresh stop token, asks for the stop once the
// registry holds `wait_for` requests, and gives the error `op` ended with and
// how long the stop took to end it.
struct Stopped {
    std::optional<Error> error;
    Clock::duration after_stop{};
};
Stopped stop_in_flight(const DuvuClient& base, const std::function<void(const DuvuClient&)>& op,
                       const std::function<bool()>& request_arrived) {
    std::stop_source stop;
    DuvuClient c = base;
    c.set_stop_token(stop.get_token());
    std::atomic<Clock::time_point> stopped_at{};
    std::jthread stopper([&] {
        const auto deadline = Clock::now() + 5s;
        while (!request_arrived() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);  // well inside the wait for the answer
        stopped_at = Clock::now();
        stop.request_stop();
    });
    Stopped out;
    try {
        op(c);
    } catch (const Error& e) {
        out.error = e;
    }
    out.after_stop = Clock::now() - stopped_at.load();
    return out;
}

// The tests from here on measure how soon a stop ends a transfer: they run
// alone (see the Timing suites in CMakeLists.txt).
using StopTokenTiming = ClientStreamBase;

TEST_F(StopTokenTiming, StopEndsEveryOperationWaitingForItsAnswer) {
    test::FakeRegistry reg;
    reg.on("*", "/hang", test::Reply::never_answer());
    const DuvuClient c = client_for(reg.base_url());
    const std::string url = reg.base_url() + "/hang";
    const stdfs::path target = home.path() / "never";
    struct Case {
        std::string name;
        std::function<void(const DuvuClient&)> op;
        std::string context;
    };
    const std::vector<Case> cases = {
        {"send_raw", [](const DuvuClient& k) { k.send_raw("POST", "/hang", Json::object()); }, "POST " + url},
        {"get_bytes", [](const DuvuClient& k) { k.get_bytes("/hang"); }, "GET " + url},
        {"post_multipart",
         [](const DuvuClient& k) { k.post_multipart("/hang", MultipartForm().text("a", "b").file("f", "f", "x")); },
         "POST " + url},
        {"put_bytes", [](const DuvuClient& k) { k.put_bytes("/hang", "bytes"); }, "PUT " + url},
        {"put_presigned", [&](const DuvuClient& k) { k.put_presigned(url, "a/b", "bytes"); },
         "PUT to presigned upload URL failed to send"},
        {"download_stream", [&](const DuvuClient& k) { k.download_stream("/hang", target); }, "GET " + url},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Stopped s = stop_in_flight(c, cases[i].op, [&] { return reg.request_count() > i; });
        ASSERT_TRUE(s.error);
        EXPECT_EQ(s.error->chain(), std::vector<std::string>{cases[i].context});
        EXPECT_EQ(s.error->message(), "request cancelled");
        EXPECT_LT(s.after_stop, 500ms);
    }
    EXPECT_EQ(reg.request_count(), cases.size());
    EXPECT_FALSE(stdfs::exists(target));
}

// An answer that sends its head and the first MiB of its body, then nothing
// until the server is destroyed.
std::string stalled_answer() {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 4194304\r\n\r\n" +
           std::string(1024 * 1024, 'x');
}

using StopTokenMidBodyTiming = ClientStreamBase;

TEST_F(StopTokenMidBodyTiming, IsAFailureToReadNeverAnEmptyBody) {
    const stdfs::path target = home.path() / "partial";
    std::atomic<std::uint64_t> streamed{0};
    struct Case {
        std::string name;
        std::function<void(const DuvuClient&, const std::string& url)> op;
        std::function<bool()> arrived;
        std::string context;  // "{}" stands for the stalled URL
    };
    auto body_started = [&] { return streamed.load() > 0; };
    const std::vector<Case> cases = {
        {"send_raw", [](const DuvuClient& k, const std::string&) { k.send_raw("GET", "/stall"); }, nullptr,
         "reading response from {}"},
        // A presigned upload's unreadable answer counts as empty, a cancelled one does not.
        {"put_presigned", [](const DuvuClient& k, const std::string& url) { k.put_presigned(url, "a/b", "x"); },
         nullptr, "reading the answer to the presigned upload"},
        {"download_stream",
         [&](const DuvuClient& k, const std::string&) {
             k.download_stream("/stall", target, [&](std::string_view piece) { streamed += piece.size(); });
         },
         body_started, "streaming {}"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each server holds its one connection until it is destroyed.
        test::RawServer server(stalled_answer(), test::RawServer::After::hold);
        const std::string url = server.base_url() + "/stall";
        const DuvuClient c = client_for(server.base_url());
        // Without a way to see the body arrive, the stop comes a moment after the request.
        const auto started = Clock::now();
        auto arrived = tc.arrived ? tc.arrived : [&] { return Clock::now() - started > 300ms; };
        Stopped s = stop_in_flight(
            c, [&](const DuvuClient& k) { tc.op(k, url); }, arrived);
        ASSERT_TRUE(s.error);
        EXPECT_EQ(s.error->chain(), std::vector<std::string>{fmt::format(fmt::runtime(tc.context), url)});
        EXPECT_EQ(s.error->message(), "request cancelled");
        EXPECT_LT(s.after_stop, 500ms);
    }
    // What was streamed before the stop stays in the file.
    ASSERT_TRUE(stdfs::exists(target));
    EXPECT_EQ(stdfs::file_size(target), streamed.load());
}

}  // namespace
}  // namespace vorl_duvu::client
