#include "client/client.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "client/transfer.hpp"
#include "client/url.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::client {

namespace text = core::text;
using detail::curl;
using detail::is_2xx;

// ---------------------------------------------------------------------------
// Idle handles (each with its own open connections) and the shared caches

namespace {

struct ShareHandle {
    CURLSH* share = nullptr;
    ~ShareHandle() {
        if (share) curl().share_cleanup(share);
    }
};

}  // namespace

struct DuvuClient::Shared {
    // Declared in this order so that the idle handles go first, then the
    // caches they used, then the locks their clean-up takes.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    ShareHandle share;
    detail::Settings settings;
    detail::HandlePool pool;
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<DuvuClient::Shared*>(userptr)->locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* userptr) {
    static_cast<DuvuClient::Shared*>(userptr)->locks[data].unlock();
}

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

[[noreturn]] void throw_with(Error e, std::string line) {
    e.context(std::move(line));
    throw e;
}

bool is_tchar(unsigned char c) {
    if (std::isalnum(c) && c < 0x80) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// The Authorization value, unless the token would make an invalid header.
std::optional<std::string> bearer(const std::optional<std::string>& token) {
    if (!token) return std::nullopt;
    std::string value = "Bearer " + *token;
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// One exchange

namespace detail {

// One request of this client: what is sent, where a 2xx body goes, and the
// words its failures carry.
struct Exchange {
    Request request;
    std::string send_context;  // outermost line when the request cannot be sent
    std::string read_context;  // outermost line when the answer's body cannot be read
    // A body held in memory that cannot be read counts as the empty text.
    bool empty_on_read_failure = false;
    // When set, a 2xx body goes here piece by piece instead of into memory.
    std::function<void(std::string_view)> stream_2xx;
};

struct Answer {
    std::uint16_t status = 0;
    std::string body;  // the body held in memory (empty when streamed)
    std::optional<std::string> content_disposition;
};

}  // namespace detail

namespace {

// A request to the registry: the base URL followed by `path`, the header set
// given (Authorization only on the base URL's own origin), and the operation's
// words for a failure to send ("{method} {url}") and to read ("{read_words} {url}").
detail::Exchange registry_exchange(const std::string& base, std::string_view method, std::string_view path,
                                   const HeaderList& set, std::string_view read_words) {
    detail::Exchange x;
    x.request.method = std::string(method);
    x.request.url = base + std::string(path);
    // A registry URL may carry a user and password: messages never show them.
    const std::string shown = text::without_userinfo(x.request.url);
    x.send_context = fmt::format("{} {}", method, shown);
    x.read_context = fmt::format("{} {}", read_words, shown);
    with_context(x.send_context, [&] {
        check_request_path(path);
        bool own_origin = same_origin(base, x.request.url);
        for (const auto& [name, value] : set)
            if (name != "Authorization" || own_origin) detail::add_header(x.request.header_lines, name, value);
    });
    return x;
}

constexpr std::string_view kReadingResponse = "reading response from";

}  // namespace

detail::Answer DuvuClient::exchange(detail::Exchange& x) const {
    detail::Answer answer;
    detail::Request& r = x.request;
    r.timeout = timeout_;
    r.stop = stop_;
    r.receive = [&](std::string_view piece, const detail::ResponseState& st) {
        if (x.stream_2xx && is_2xx(st.status))
            x.stream_2xx(piece);
        else
            with_context(x.read_context, [&] { detail::append_held(answer.body, piece, st); });
    };
    detail::Outcome o;
    {
        detail::HandlePool::Lease lease(shared_->pool);
        o = detail::perform(lease.handle(), shared_->settings, r);
    }
    const bool failed = o.cancelled || o.code != CURLE_OK;
    if (failed && !o.response.final_headers) throw_with(detail::transport_error(o), x.send_context);
    answer.status = static_cast<std::uint16_t>(o.response.status);
    answer.content_disposition = std::move(o.response.content_disposition);
    if (failed) {
        // A cancelled read is never mistaken for an empty body.
        const bool streamed = x.stream_2xx && is_2xx(o.response.status);
        if (o.cancelled || streamed || !x.empty_on_read_failure) throw_with(detail::transport_error(o), x.read_context);
        answer.body.clear();
    }
    return answer;
}

// ---------------------------------------------------------------------------
// Bodies

namespace {

// The body rules on a body this code owns: it is moved, never copied, on
// every path, since it may be large.
Json body_from_owned(std::uint16_t status, std::string&& bytes) {
    if (bytes.empty()) return Json{{"status", status}};
    if (!text::is_valid_utf8(bytes)) bytes = text::lossy_utf8(bytes);
    if (auto v = core::json::try_parse(bytes)) return std::move(*v);
    Json raw = Json::object();
    raw["raw"] = std::move(bytes);
    return raw;
}

}  // namespace

Json body_from_bytes(std::uint16_t status, std::string_view bytes) {
    return body_from_owned(status, std::string(bytes));
}

namespace {

Response json_response(detail::Answer&& a) { return Response{a.status, body_from_owned(a.status, std::move(a.body))}; }

}  // namespace

// ---------------------------------------------------------------------------
// Construction

DuvuClient::DuvuClient(std::string base_url, std::optional<std::string> token, bool insecure)
    : base_url_(std::move(base_url)), token_(std::move(token)), shared_(std::make_shared<Shared>()) {
    detail::global_init();
    Shared* raw = shared_.get();
    raw->settings.user_agent = std::string(kUserAgent);
    raw->settings.http_1_1 = true;
    raw->settings.insecure = insecure;
    raw->settings.ca_file = env_nonempty("SSL_CERT_FILE");
    raw->settings.ca_dir = env_nonempty("SSL_CERT_DIR");
    raw->share.share = curl().share_init();
    if (raw->share.share == nullptr) {
        Error e("curl_share_init failed");
        e.context("Failed to build HTTP client");
        throw e;
    }
    CURLSH* share = raw->share.share;
    bool ok = curl().share_setopt(share, CURLSHOPT_USERDATA, raw) == CURLSHE_OK &&
              curl().share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share) == CURLSHE_OK &&
              curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share) == CURLSHE_OK &&
              curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) {
        Error e("curl_share_setopt failed");
        e.context("Failed to build HTTP client");
        throw e;
    }
    raw->settings.share = share;
}

DuvuClient DuvuClient::from_config(const config::Config& cfg) {
    std::string base = cfg.registry_base_url();
    std::string host = url_host(base);
    if (host == kRetiredMirrorHost) {
        throw Error(fmt::format(
            "'{}' is a DEAD registry mirror: reads are stale and a publish there goes nowhere (this is how "
            "installs got silently downgraded). Use the live registry: unset VORL_DUVU_REGISTRY (defaults to "
            "{}) or set VORL_DUVU_REGISTRY={}",
            host, config::kDefaultRegistry, config::kDefaultRegistry));
    }
    DuvuClient client(base, std::nullopt, cfg.effective_insecure());
    if (is_trusted_host(host)) {
        client.token_ = cfg.effective_api_token();
    } else if (cfg.effective_api_token()) {
        output::note(fmt::format(
            "warning: registry host '{}' is not a trusted Vorl host: withholding your auth token. Set "
            "VORL_DUVU_TRUSTED_REGISTRY_HOSTS={} to allow it.",
            host, host));
    }
    return client;
}

// ---------------------------------------------------------------------------
// Header sets

HeaderList DuvuClient::headers() const {
    HeaderList list;
    list.emplace_back("Content-Type", "application/json");
    if (auto b = bearer(token_)) list.emplace_back("Authorization", *b);
    list.emplace_back(std::string(kPlatformHeader), std::string(kPlatform));
    return list;
}

HeaderList DuvuClient::auth_headers() const {
    HeaderList list;
    if (auto b = bearer(token_)) list.emplace_back("Authorization", *b);
    list.emplace_back(std::string(kPlatformHeader), std::string(kPlatform));
    return list;
}

// ---------------------------------------------------------------------------
// Requests

Response DuvuClient::send_raw(std::string_view method, std::string_view path, const std::optional<Json>& body) const {
    detail::Exchange x = registry_exchange(base_url_, method, path, headers(), kReadingResponse);
    std::string body_text;
    if (body) {
        body_text = core::json::to_compact(*body);
        x.request.body = std::string_view(body_text);
    }
    return json_response(exchange(x));
}

Json DuvuClient::send(std::string_view method, std::string_view path, const std::optional<Json>& body) const {
    Response r = send_raw(method, path, body);
    if (is_2xx(r.status)) return std::move(r.body);
    std::string message;
    if (auto e = core::json::get_string(r.body, "error"))
        message = *e;
    else
        message = core::json::to_compact(r.body);
    throw Error(fmt::format("{} {} returned {}: {}", method, path, r.status, message));
}

Json DuvuClient::get(std::string_view path) const { return send("GET", path); }

Json DuvuClient::put(std::string_view path, const Json& body) const { return send("PUT", path, body); }

Response DuvuClient::post_raw(std::string_view path, const Json& body) const { return send_raw("POST", path, body); }

Response DuvuClient::request_raw(std::string_view method, std::string_view path, const std::optional<Json>& body) const {
    std::string upper = text::to_upper(method);
    bool valid = !upper.empty();
    for (unsigned char c : upper) valid = valid && is_tchar(c);
    if (!valid) {
        Error e("invalid HTTP method");
        e.context("invalid HTTP method");
        throw e;
    }
    return send_raw(upper, path, body);
}

BytesResponse DuvuClient::get_bytes(std::string_view path) const {
    detail::Exchange x = registry_exchange(base_url_, "GET", path, auth_headers(), "reading bytes from");
    detail::Answer a = exchange(x);
    return BytesResponse{a.status, std::move(a.body)};
}

Response DuvuClient::post_multipart(std::string_view path, const MultipartForm& form) const {
    detail::Exchange x = registry_exchange(base_url_, "POST", path, auth_headers(), kReadingResponse);
    EncodedMultipart enc = with_context(x.send_context, [&] { return encode_multipart(form); });
    detail::add_header(x.request.header_lines, "Content-Type", enc.content_type);
    x.request.body = detail::Pieces{enc.pieces, enc.size};
    return json_response(exchange(x));
}

Response DuvuClient::put_bytes(std::string_view path, std::string_view bytes) const {
    HeaderList set = auth_headers();
    set.emplace_back("Content-Type", "application/octet-stream");
    detail::Exchange x = registry_exchange(base_url_, "PUT", path, set, kReadingResponse);
    x.request.body = bytes;
    return json_response(exchange(x));
}

TextResponse DuvuClient::put_presigned(std::string_view url, std::string_view content_type,
                                       std::string_view bytes) const {
    static constexpr std::string_view kFailed = "PUT to presigned upload URL failed to send";
    detail::Exchange x;
    x.request.method = "PUT";
    x.request.url = std::string(url);
    x.request.body = bytes;
    // The URL carries the upload's signature: the messages do not repeat it.
    x.send_context = std::string(kFailed);
    x.read_context = "reading the answer to the presigned upload";
    x.empty_on_read_failure = true;
    with_context(kFailed, [&] {
        // The URL comes from the registry's answer: only web addresses, and
        // never a header value that could smuggle a second header in.
        if (!is_web_url(url)) throw Error(fmt::format("not an http or https URL: {}", text::without_userinfo(url)));
        detail::add_header(x.request.header_lines, "Content-Type", content_type);
    });
    detail::Answer a = exchange(x);
    return TextResponse{a.status, std::move(a.body)};
}

namespace {

// Writes all of `data` at the file's offset; a failure throws the system's
// text alone (the caller names the file).
void write_all(int fd, std::string_view data) {
    if (const int err = core::fs::write_all(fd, data)) throw Error(os_error_text(err));
}

// The target of a streamed download, created (or emptied) when the first
// piece of a 2xx body arrives, or at the end when the body was empty.
class OutputFile {
public:
    explicit OutputFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view data) {
        open_once();
        write_all(fd_, data);
    }
    void finish() {
        open_once();
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw Error(os_error_text(errno));
    }

private:
    void open_once() {
        if (fd_ >= 0) return;
        // Callers stream into a temporary sibling of their own; a link put in
        // its place would send the body into whatever file it points at.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd_ < 0) throw_os_error(errno, fmt::format("creating {}", path_.string()));
    }

    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace

StreamOutcome DuvuClient::stream(std::string_view path, const PieceObserver& write,
                                 const PieceObserver& observer) const {
    detail::Exchange x = registry_exchange(base_url_, "GET", path, auth_headers(), "streaming");
    // The body of a failure answer that cannot be read counts as the empty text.
    x.empty_on_read_failure = true;
    std::uint64_t written = 0;
    x.stream_2xx = [&](std::string_view piece) {
        write(piece);
        written += piece.size();
        if (observer) observer(piece);
    };
    detail::Answer a = exchange(x);
    if (!is_2xx(a.status))
        return StreamOutcome{StreamOutcome::HttpFailure{a.status, body_from_owned(a.status, std::move(a.body))}};
    return StreamOutcome{StreamOutcome::Saved{written, std::move(a.content_disposition)}};
}

StreamOutcome DuvuClient::download_stream(std::string_view path, const std::filesystem::path& target,
                                          const PieceObserver& observer) const {
    OutputFile file(target);
    StreamOutcome outcome = stream(
        path, [&](std::string_view piece) { file.write(piece); }, observer);
    if (outcome.saved()) file.finish();
    return outcome;
}

StreamOutcome DuvuClient::download_into(std::string_view path, int fd, const PieceObserver& observer) const {
    return stream(
        path, [fd](std::string_view piece) { write_all(fd, piece); }, observer);
}

}  // namespace vorl_duvu::client
