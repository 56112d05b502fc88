#pragma once
// The one place where an HTTP exchange meets libcurl, shared by the registry
// client and the plain client: handle set-up, the request body, the answer's
// head and body, redirects, cancellation and the transport error's words.
// Internal to src/client/.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/curl_api.hpp"

#include "core/error.hpp"

namespace vorl_duvu::client::detail {

// What the header callback learns about the answer. Redirect hops that
// libcurl follows by itself, and interim 1xx answers, are not final.
struct ResponseState {
    long block_status = 0;
    bool block_location = false;
    std::string block_location_value;
    bool block_disposition_seen = false;
    std::optional<std::string> block_disposition;
    std::optional<std::uint64_t> block_content_length;
    bool final_headers = false;
    long status = 0;
    std::optional<std::string> content_disposition;
    std::optional<std::uint64_t> content_length;  // as the final answer announced it
};

// A body sent from pieces one after another (a multipart form's header texts
// and contents), never joined into one copy.
struct Pieces {
    std::span<const std::string_view> pieces;
    std::uint64_t size = 0;
};
// No body, one contiguous run of bytes, or pieces. The bytes are the
// caller's and must outlive the transfer.
using Body = std::variant<std::monostate, std::string_view, Pieces>;

// Receives each piece of the final answer's body. May throw: the transfer is
// aborted and the exception comes out of `perform` unchanged.
using BodyReceiver = std::function<void(std::string_view piece, const ResponseState&)>;

struct Request {
    std::string method;
    std::string url;
    std::vector<std::string> header_lines;  // "Name: value"
    Body body;
    std::chrono::milliseconds timeout{0};  // zero: no limit
    std::stop_token stop;                  // a stop request aborts the transfer
    BodyReceiver receive;                  // none: the body is dropped
};

// How one kind of client sets up its handles.
struct Settings {
    CURLSH* share = nullptr;                // name and TLS session caches (connections stay per handle)
    std::optional<std::string> user_agent;  // none: only what the headers carry
    bool http_1_1 = false;
    bool insecure = false;
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
    bool direct = false;  // never through a proxy from the environment
};

struct Outcome {
    CURLcode code = CURLE_OK;
    bool cancelled = false;  // the request's stop token ended it
    // The address of a redirect to another origin that a request with a
    // body was not sent on to (shown without its userinfo).
    std::optional<std::string> refused_redirect;
    std::string detail;  // libcurl's error buffer
    long os_errno = 0;
    ResponseState response;
};

// How long a transfer may wait for the network: connecting may take at most
// `connect`, and once connected a transfer in which no byte moved for
// `stall` fails. A transfer that progresses has no limit.
struct NetworkWindows {
    std::chrono::milliseconds connect{30'000};
    std::chrono::seconds stall{120};
};
// The windows every transfer uses. Tests shorten them through
// ZUVU_TEST_CONNECT_TIMEOUT_MS and ZUVU_TEST_STALL_SECONDS; a value that is
// not a positive number below the default is ignored, so the variables can
// never lengthen or switch off a window.
NetworkWindows network_windows();

// The most an answer held in memory may take. Answers streamed to a file
// are not bounded by it.
inline constexpr std::uint64_t kMaxHeldBody = std::uint64_t{256} << 20;

// Appends a piece of an answer held in memory to `body`, growing it at most
// to the limit (room for an announced length is taken at once). An answer
// that would pass the limit throws Error naming it, before it is held.
void append_held(std::string& body, std::string_view piece, const ResponseState& state);

// An easy handle and the multi handle that drives it; the multi handle's
// wait can be woken from another thread, which is how a stop request reaches
// a transfer that is waiting for the network. The multi handle keeps the
// handle's connections open for its next transfer: each handle has its own,
// as one cache shared by every thread costs a contended lock several times a
// request.
class Handle {
public:
    Handle();
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    CURL* easy() const { return easy_; }
    CURLM* multi() const { return multi_; }

private:
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
};

// Idle handles kept for reuse by later transfers of any thread; the one
// returned last is leased first, so a lone thread keeps one connection.
class HandlePool {
public:
    class Lease {
    public:
        explicit Lease(HandlePool& pool);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Handle& handle() const { return *handle_; }

    private:
        HandlePool& pool_;
        std::unique_ptr<Handle> handle_;
    };

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Handle>> idle_;
};

// libcurl's process-wide set-up, once; "Failed to build HTTP client" when it fails.
void global_init();

// Runs one transfer to its end. Never throws for the network's sake: the
// outcome tells. Throws what a body receiver threw, and Error for a handle
// that cannot be set up ("Failed to build HTTP client").
Outcome perform(Handle& handle, const Settings& settings, const Request& request);

// The error of a failed transfer. A cancelled one reads "request cancelled";
// a request with a body that was redirected to another origin names the
// address it was not sent on to; otherwise libcurl's own texts, outermost
// first: the summary of the error code ("Couldn't connect to server"), the
// detail that names the host, port or cause, and the system's reason when a
// socket call failed. Only the last kind is marked as a transport failure.
Error transport_error(const Outcome& outcome);

// Appends "Name: value"; refuses a CR or LF in the value.
void add_header(std::vector<std::string>& lines, std::string_view name, std::string_view value);

bool is_2xx(long status);

}  // namespace vorl_duvu::client::detail
