#include "client/client.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "client/url.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::client {

namespace text = core::text;

// ---------------------------------------------------------------------------
// Shared connection cache and idle handles

struct DuvuClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex pool_mutex;
    std::vector<CURL*> idle;
    bool insecure = false;
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;

    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        for (CURL* h : idle) curl_easy_cleanup(h);
        if (share) curl_share_cleanup(share);
    }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<DuvuClient::Shared*>(userptr)->locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* userptr) {
    static_cast<DuvuClient::Shared*>(userptr)->locks[data].unlock();
}

void global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) {
        Error e(curl_easy_strerror(result));
        e.context("Failed to build HTTP client");
        throw e;
    }
}

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// One easy handle taken from the idle list for one transfer and handed back
// afterwards, reset, so later requests reuse it.
class Lease {
public:
    explicit Lease(DuvuClient::Shared& shared) : shared_(shared) {
        {
            std::lock_guard lock(shared_.pool_mutex);
            if (!shared_.idle.empty()) {
                handle_ = shared_.idle.back();
                shared_.idle.pop_back();
            }
        }
        if (handle_ == nullptr) handle_ = curl_easy_init();
        if (handle_ == nullptr) {
            Error e("curl_easy_init failed");
            e.context("Failed to build HTTP client");
            throw e;
        }
    }
    ~Lease() {
        curl_easy_reset(handle_);
        std::lock_guard lock(shared_.pool_mutex);
        shared_.idle.push_back(handle_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return handle_; }

private:
    DuvuClient::Shared& shared_;
    CURL* handle_ = nullptr;
};

struct HeaderListGuard {
    curl_slist* list = nullptr;
    ~HeaderListGuard() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) throw Error("out of memory building request headers");
        list = next;
    }
};

// What the header callback learns about the answer. Redirect hops that
// libcurl follows by itself, and interim 1xx answers, are not final.
struct ResponseState {
    long block_status = 0;
    bool block_location = false;
    bool block_disposition_seen = false;
    std::optional<std::string> block_disposition;
    bool final_headers = false;
    long status = 0;
    std::optional<std::string> content_disposition;
};

bool visible_ascii_or_tab(std::string_view s) {
    for (unsigned char c : s)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

void on_header_line(ResponseState& st, std::string_view line) {
    if (line == "\r\n" || line == "\n") {
        bool interim = st.block_status >= 100 && st.block_status < 200;
        bool hop = st.block_location && st.block_status >= 300 && st.block_status < 400 &&
                   st.block_status != 304;
        if (!interim && !hop) {
            st.final_headers = true;
            st.status = st.block_status;
            st.content_disposition = st.block_disposition;
        }
        return;
    }
    if (line.starts_with("HTTP/")) {
        st.block_status = 0;
        st.block_location = false;
        st.block_disposition_seen = false;
        st.block_disposition.reset();
        st.final_headers = false;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            long code = 0;
            for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                char c = line[i];
                if (c < '0' || c > '9') return;
                code = code * 10 + (c - '0');
            }
            st.block_status = code;
        }
        return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (text::iequals_ascii(name, "location")) {
        st.block_location = true;
    } else if (text::iequals_ascii(name, "content-disposition") && !st.block_disposition_seen) {
        // The first one decides; an unusable first one is not replaced by a later one.
        st.block_disposition_seen = true;
        if (visible_ascii_or_tab(value)) st.block_disposition = std::string(value);
    }
}

struct Transfer {
    std::string method;
    std::string url;
    std::vector<std::string> header_lines;  // "Name: value"
    std::optional<std::string_view> body;
    const EncodedMultipart* multipart = nullptr;
    std::chrono::milliseconds timeout{0};  // zero: no limit
    // Receives each piece of the final answer's body; false aborts.
    std::function<bool(std::string_view, const ResponseState&)> sink;
};

struct TransferResult {
    CURLcode code = CURLE_OK;
    std::string detail;
    long os_errno = 0;
    ResponseState response;
};

struct CallbackData {
    ResponseState* state;
    const Transfer* transfer;
};

size_t header_cb(char* data, size_t size, size_t n, void* userp) {
    auto* cb = static_cast<CallbackData*>(userp);
    on_header_line(*cb->state, std::string_view(data, size * n));
    return size * n;
}

size_t write_cb(char* data, size_t size, size_t n, void* userp) {
    auto* cb = static_cast<CallbackData*>(userp);
    // Bodies of redirect hops and interim answers are not the caller's.
    if (!cb->state->final_headers) return size * n;
    if (!cb->transfer->sink) return size * n;
    return cb->transfer->sink(std::string_view(data, size * n), *cb->state) ? size * n : 0;
}

struct MultipartReader {
    const EncodedMultipart* enc;
    std::size_t piece = 0;
    std::size_t offset = 0;
};

size_t read_cb(char* buffer, size_t size, size_t n, void* userp) {
    auto* r = static_cast<MultipartReader*>(userp);
    size_t room = size * n, written = 0;
    while (room > 0 && r->piece < r->enc->pieces.size()) {
        std::string_view p = r->enc->pieces[r->piece];
        size_t take = std::min(room, p.size() - r->offset);
        std::memcpy(buffer + written, p.data() + r->offset, take);
        written += take;
        room -= take;
        r->offset += take;
        if (r->offset == p.size()) {
            ++r->piece;
            r->offset = 0;
        }
    }
    return written;
}

// libcurl rewinds the body when a redirect or an authentication retry sends it again.
int seek_cb(void* userp, curl_off_t offset, int origin) {
    auto* r = static_cast<MultipartReader*>(userp);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    r->piece = 0;
    r->offset = 0;
    auto remaining = static_cast<std::uint64_t>(offset);
    while (r->piece < r->enc->pieces.size() && remaining >= r->enc->pieces[r->piece].size()) {
        remaining -= r->enc->pieces[r->piece].size();
        ++r->piece;
    }
    if (r->piece == r->enc->pieces.size() && remaining > 0) return CURL_SEEKFUNC_FAIL;
    r->offset = static_cast<std::size_t>(remaining);
    return CURL_SEEKFUNC_OK;
}

constexpr long kBufferSize = 256 * 1024;

template <class T>
void setopt(CURL* h, CURLoption opt, T value) {
    CURLcode rc = curl_easy_setopt(h, opt, value);
    if (rc != CURLE_OK) {
        Error e(curl_easy_strerror(rc));
        e.context("Failed to build HTTP client");
        throw e;
    }
}

TransferResult perform(DuvuClient::Shared& shared, const Transfer& t) {
    Lease lease(shared);
    CURL* h = lease.get();
    TransferResult result;
    CallbackData cb{&result.response, &t};
    MultipartReader reader{t.multipart};
    char errbuf[CURL_ERROR_SIZE] = {0};
    HeaderListGuard headers;
    for (const auto& line : t.header_lines) headers.add(line);
    // No 100-continue round trip before a body.
    headers.add("Expect:");

    setopt(h, CURLOPT_SHARE, shared.share);
    setopt(h, CURLOPT_URL, t.url.c_str());
    setopt(h, CURLOPT_NOSIGNAL, 1L);
    setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    setopt(h, CURLOPT_MAXREDIRS, 10L);
    setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
    setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
    setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (t.timeout.count() > 0) setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t.timeout.count()));
    if (shared.insecure) {
        setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (shared.ca_file) setopt(h, CURLOPT_CAINFO, shared.ca_file->c_str());
    if (shared.ca_dir) setopt(h, CURLOPT_CAPATH, shared.ca_dir->c_str());
    setopt(h, CURLOPT_HTTPHEADER, headers.list);
    setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
    setopt(h, CURLOPT_HEADERDATA, &cb);
    setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
    setopt(h, CURLOPT_WRITEDATA, &cb);

    if (t.multipart) {
        setopt(h, CURLOPT_POST, 1L);
        setopt(h, CURLOPT_READFUNCTION, read_cb);
        setopt(h, CURLOPT_READDATA, &reader);
        setopt(h, CURLOPT_SEEKFUNCTION, seek_cb);
        setopt(h, CURLOPT_SEEKDATA, &reader);
        setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.multipart->size));
    } else if (t.body || t.method == "POST") {
        static const char kEmpty[] = "";
        std::string_view body = t.body.value_or(std::string_view{});
        // An answer to HEAD never has a body, whatever its Content-Length
        // says; without this libcurl would wait for one forever. Set before
        // the body so the body is still sent.
        if (t.method == "HEAD") setopt(h, CURLOPT_NOBODY, 1L);
        if (t.method != "POST") setopt(h, CURLOPT_CUSTOMREQUEST, t.method.c_str());
        setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        setopt(h, CURLOPT_POSTFIELDS, body.empty() ? kEmpty : body.data());
    } else if (t.method == "GET") {
        setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (t.method == "HEAD") {
        setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        setopt(h, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    }

    result.code = curl_easy_perform(h);
    if (result.code != CURLE_OK) {
        std::string_view detail = trim_ows(errbuf);
        result.detail = std::string(detail);
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &result.os_errno);
    } else {
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        result.response.status = code;
        result.response.final_headers = true;
    }
    return result;
}

// libcurl's own texts, outermost first: the summary of the error code
// ("Couldn't connect to server"), the detail that names the host, port or
// cause ("Could not resolve host: x"), and the system's reason when a socket
// call failed ("Connection refused").
Error transport_error(const TransferResult& r) {
    std::string summary = curl_easy_strerror(r.code);
    std::string detail = r.detail;
    // The detail often repeats the summary at its end.
    if (std::string tail = ": " + summary; detail.ends_with(tail)) detail.resize(detail.size() - tail.size());
    std::vector<std::string> lines = {summary};
    if (!detail.empty() && detail != summary) lines.push_back(detail);
    if (r.os_errno != 0) {
        std::string reason = os_error_text(static_cast<int>(r.os_errno));
        if (lines.back().find(reason) == std::string::npos) lines.push_back(reason);
    }
    Error e(lines.back());
    for (auto it = lines.rbegin() + 1; it != lines.rend(); ++it) e.context(*it);
    return e;
}

[[noreturn]] void throw_with(Error e, std::string line) {
    e.context(std::move(line));
    throw e;
}

bool is_2xx(long status) { return status >= 200 && status < 300; }

bool is_tchar(unsigned char c) {
    if (std::isalnum(c) && c < 0x80) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

void add_header(std::vector<std::string>& lines, std::string_view name, std::string_view value) {
    if (value.find_first_of("\r\n") != std::string_view::npos)
        throw Error(fmt::format("refusing a line break in the value of header {}", name));
    // libcurl drops a header written "Name:" with nothing after it; "Name;"
    // is its way of sending one with an empty value.
    if (value.find_first_not_of(" \t\v\f") == std::string_view::npos)
        lines.push_back(fmt::format("{};", name));
    else
        lines.push_back(fmt::format("{}: {}", name, value));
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
// Bodies

Json body_from_bytes(std::uint16_t status, std::string_view bytes) {
    if (bytes.empty()) return Json{{"status", status}};
    std::string body_text = text::lossy_utf8(bytes);
    if (auto v = core::json::try_parse(body_text)) return std::move(*v);
    return Json{{"raw", std::move(body_text)}};
}

// ---------------------------------------------------------------------------
// Construction

DuvuClient::DuvuClient(std::string base_url, std::optional<std::string> token, bool insecure)
    : base_url_(std::move(base_url)), token_(std::move(token)), shared_(std::make_shared<Shared>()) {
    global_init();
    shared_->insecure = insecure;
    shared_->ca_file = env_nonempty("SSL_CERT_FILE");
    shared_->ca_dir = env_nonempty("SSL_CERT_DIR");
    shared_->share = curl_share_init();
    if (shared_->share == nullptr) {
        Error e("curl_share_init failed");
        e.context("Failed to build HTTP client");
        throw e;
    }
    Shared* raw = shared_.get();
    bool ok = curl_share_setopt(raw->share, CURLSHOPT_USERDATA, raw) == CURLSHE_OK &&
              curl_share_setopt(raw->share, CURLSHOPT_LOCKFUNC, lock_share) == CURLSHE_OK &&
              curl_share_setopt(raw->share, CURLSHOPT_UNLOCKFUNC, unlock_share) == CURLSHE_OK &&
              curl_share_setopt(raw->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(raw->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(raw->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) {
        Error e("curl_share_setopt failed");
        e.context("Failed to build HTTP client");
        throw e;
    }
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

namespace {

// The registry URL of `path` and the header lines for it: the set given,
// minus Authorization unless the URL is on the base URL's origin.
struct RegistryTarget {
    std::string url;
    std::vector<std::string> lines;
};

RegistryTarget registry_target(const std::string& base, std::string_view method, std::string_view path,
                               const HeaderList& set) {
    RegistryTarget t{base + std::string(path), {}};
    with_context(fmt::format("{} {}", method, t.url), [&] {
        check_request_path(path);
        bool own_origin = same_origin(base, t.url);
        for (const auto& [name, value] : set)
            if (name != "Authorization" || own_origin) add_header(t.lines, name, value);
    });
    return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests

Response DuvuClient::send_raw(std::string_view method, std::string_view path, const std::optional<Json>& body) const {
    auto target = registry_target(base_url_, method, path, headers());
    std::optional<std::string> body_text;
    if (body) body_text = core::json::to_compact(*body);

    std::string collected;
    Transfer t;
    t.timeout = timeout_;
    t.method = std::string(method);
    t.url = target.url;
    t.header_lines = std::move(target.lines);
    if (body_text) t.body = *body_text;
    t.sink = [&](std::string_view piece, const ResponseState&) {
        collected.append(piece);
        return true;
    };
    auto r = perform(*shared_, t);
    if (r.code != CURLE_OK) {
        if (!r.response.final_headers) throw_with(transport_error(r), fmt::format("{} {}", method, t.url));
        throw_with(transport_error(r), fmt::format("reading response from {}", t.url));
    }
    auto status = static_cast<std::uint16_t>(r.response.status);
    return Response{status, body_from_bytes(status, collected)};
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
    auto target = registry_target(base_url_, "GET", path, auth_headers());
    BytesResponse out;
    Transfer t;
    t.timeout = timeout_;
    t.method = "GET";
    t.url = target.url;
    t.header_lines = std::move(target.lines);
    t.sink = [&](std::string_view piece, const ResponseState&) {
        out.bytes.append(piece);
        return true;
    };
    auto r = perform(*shared_, t);
    if (r.code != CURLE_OK) {
        if (!r.response.final_headers) throw_with(transport_error(r), fmt::format("GET {}", t.url));
        throw_with(transport_error(r), fmt::format("reading bytes from {}", t.url));
    }
    out.status = static_cast<std::uint16_t>(r.response.status);
    return out;
}

namespace {

Response upload(DuvuClient::Shared& shared, Transfer& t) {
    std::string collected;
    t.sink = [&](std::string_view piece, const ResponseState&) {
        collected.append(piece);
        return true;
    };
    auto r = perform(shared, t);
    if (r.code != CURLE_OK) {
        if (!r.response.final_headers) throw_with(transport_error(r), fmt::format("{} {}", t.method, t.url));
        throw_with(transport_error(r), fmt::format("reading response from {}", t.url));
    }
    auto status = static_cast<std::uint16_t>(r.response.status);
    return Response{status, body_from_bytes(status, collected)};
}

}  // namespace

Response DuvuClient::post_multipart(std::string_view path, const MultipartForm& form) const {
    auto target = registry_target(base_url_, "POST", path, auth_headers());
    EncodedMultipart enc = with_context(fmt::format("POST {}", target.url), [&] { return encode_multipart(form); });
    add_header(target.lines, "Content-Type", enc.content_type);
    Transfer t;
    t.timeout = timeout_;
    t.method = "POST";
    t.url = target.url;
    t.header_lines = std::move(target.lines);
    t.multipart = &enc;
    return upload(*shared_, t);
}

Response DuvuClient::put_bytes(std::string_view path, std::string_view bytes) const {
    HeaderList set = auth_headers();
    set.emplace_back("Content-Type", "application/octet-stream");
    auto target = registry_target(base_url_, "PUT", path, set);
    Transfer t;
    t.timeout = timeout_;
    t.method = "PUT";
    t.url = target.url;
    t.header_lines = std::move(target.lines);
    t.body = bytes;
    return upload(*shared_, t);
}

TextResponse DuvuClient::put_presigned(std::string_view url, std::string_view content_type,
                                       std::string_view bytes) const {
    static constexpr std::string_view kFailed = "PUT to presigned upload URL failed to send";
    Transfer t;
    t.timeout = timeout_;
    t.method = "PUT";
    t.url = std::string(url);
    t.body = bytes;
    with_context(kFailed, [&] {
        // The URL comes from the registry's answer: only web addresses, and
        // never a header value that could smuggle a second header in.
        auto parts = detail::parse_url(url);
        if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
            throw Error(fmt::format("not an http or https URL: {}", url));
        add_header(t.header_lines, "Content-Type", content_type);
    });
    TextResponse out;
    t.sink = [&](std::string_view piece, const ResponseState&) {
        out.text.append(piece);
        return true;
    };
    auto r = perform(*shared_, t);
    if (r.code != CURLE_OK) {
        if (!r.response.final_headers) throw_with(transport_error(r), std::string(kFailed));
        out.text.clear();  // a body that cannot be read counts as empty
    }
    out.status = static_cast<std::uint16_t>(r.response.status);
    return out;
}

namespace {

class OutputFile {
public:
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        return fd_ >= 0;
    }
    bool is_open() const { return fd_ >= 0; }
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

}  // namespace

StreamOutcome DuvuClient::download_stream(std::string_view path, const std::filesystem::path& target_path) const {
    auto target = registry_target(base_url_, "GET", path, auth_headers());
    OutputFile file;
    int create_errno = 0, write_errno = 0;
    std::uint64_t written = 0;
    std::string failure_body;

    Transfer t;
    t.timeout = timeout_;
    t.method = "GET";
    t.url = target.url;
    t.header_lines = std::move(target.lines);
    t.sink = [&](std::string_view piece, const ResponseState& st) {
        if (!is_2xx(st.status)) {
            failure_body.append(piece);
            return true;
        }
        if (!file.is_open() && !file.open(target_path)) {
            create_errno = errno;
            return false;
        }
        if (!file.write_all(piece)) {
            write_errno = errno;
            return false;
        }
        written += piece.size();
        return true;
    };
    auto r = perform(*shared_, t);
    if (create_errno != 0) throw_os_error(create_errno, fmt::format("creating {}", target_path.string()));
    if (write_errno != 0) throw Error(os_error_text(write_errno));
    if (r.code != CURLE_OK && !r.response.final_headers)
        throw_with(transport_error(r), fmt::format("GET {}", t.url));

    auto status = static_cast<std::uint16_t>(r.response.status);
    if (!is_2xx(status)) {
        if (r.code != CURLE_OK) failure_body.clear();  // a failed read counts as the empty text
        return StreamOutcome{StreamOutcome::HttpFailure{status, body_from_bytes(status, failure_body)}};
    }
    if (r.code != CURLE_OK) throw_with(transport_error(r), fmt::format("streaming {}", t.url));
    if (!file.is_open() && !file.open(target_path))
        throw_os_error(errno, fmt::format("creating {}", target_path.string()));
    if (!file.close()) throw Error(os_error_text(errno));
    return StreamOutcome{StreamOutcome::Saved{written, r.response.content_disposition}};
}

}  // namespace vorl_duvu::client
