#include "client/transfer.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "client/client.hpp"
#include "core/text.hpp"

namespace vorl_duvu::client::detail {

namespace {

[[noreturn]] void throw_build_error(std::string message) {
    Error e(std::move(message));
    e.context("Failed to build HTTP client");
    throw e;
}

struct HeaderListGuard {
    curl_slist* list = nullptr;
    ~HeaderListGuard() { curl().slist_free_all(list); }
    void add(const std::string& line) {
        curl_slist* next = curl().slist_append(list, line.c_str());
        if (next == nullptr) throw Error("out of memory building request headers");
        list = next;
    }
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

bool is_blank_line(std::string_view line) { return line == "\r\n" || line == "\n"; }

// A block of headers that libcurl answers by following its Location.
bool is_hop(const ResponseState& st) {
    return st.block_location && st.block_status >= 300 && st.block_status < 400 && st.block_status != 304;
}

std::optional<std::uint64_t> read_length(std::string_view digits) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

void on_header_line(ResponseState& st, std::string_view line) {
    if (is_blank_line(line)) {
        bool interim = st.block_status >= 100 && st.block_status < 200;
        if (!interim && !is_hop(st)) {
            st.final_headers = true;
            st.status = st.block_status;
            st.content_disposition = st.block_disposition;
            st.content_length = st.block_content_length;
        }
        return;
    }
    if (line.starts_with("HTTP/")) {
        st.block_status = 0;
        st.block_location = false;
        st.block_location_value.clear();
        st.block_disposition_seen = false;
        st.block_disposition.reset();
        st.block_content_length.reset();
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
    if (core::text::iequals_ascii(name, "location")) {
        st.block_location = true;
        st.block_location_value = std::string(value);
    } else if (core::text::iequals_ascii(name, "content-length")) {
        st.block_content_length = read_length(value);
    } else if (core::text::iequals_ascii(name, "content-disposition") && !st.block_disposition_seen) {
        // The first one decides; an unusable first one is not replaced by a later one.
        st.block_disposition_seen = true;
        if (visible_ascii_or_tab(value)) st.block_disposition = std::string(value);
    }
}

// What libcurl's callbacks work on. Exceptions never cross libcurl's C
// frames: a callback keeps what it caught and ends the transfer, and
// `perform` throws it again once libcurl has returned.
struct CallbackData {
    const Request* request;
    CURL* easy;
    Outcome* outcome;
    std::exception_ptr failure;
};

// Where a redirect leads: its Location resolved against the address of the
// hop that answered it; the text as given when that cannot be done.
std::string redirect_target(CURL* h, const std::string& location) {
    char* current = nullptr;
    curl().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &current);
    CURLU* u = curl().url();
    std::string out = location;
    if (u != nullptr && current != nullptr && curl().url_set(u, CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl().url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* resolved = nullptr;
        if (curl().url_get(u, CURLUPART_URL, &resolved, 0) == CURLUE_OK && resolved != nullptr) out = resolved;
        curl().free(resolved);
    }
    curl().url_cleanup(u);
    return out;
}

// A request body (a secret's value, an upload) is never sent on to another
// origin: libcurl would send it again on a 307 or 308, only without the
// token. The redirect is refused before libcurl follows it.
bool refuse_cross_origin_redirect(CallbackData& cb, std::string_view line) {
    const ResponseState& st = cb.outcome->response;
    if (!is_blank_line(line) || !is_hop(st) || std::holds_alternative<std::monostate>(cb.request->body)) return false;
    const std::string target = redirect_target(cb.easy, st.block_location_value);
    if (same_origin(cb.request->url, target)) return false;
    cb.outcome->refused_redirect = core::text::without_userinfo(target);
    return true;
}

size_t header_cb(char* data, size_t size, size_t n, void* userp) {
    auto* cb = static_cast<CallbackData*>(userp);
    try {
        const std::string_view line(data, size * n);
        if (refuse_cross_origin_redirect(*cb, line)) return 0;
        on_header_line(cb->outcome->response, line);
    } catch (...) {  // a C boundary, like a thread's
        cb->failure = std::current_exception();
        return 0;
    }
    return size * n;
}

size_t write_cb(char* data, size_t size, size_t n, void* userp) {
    auto* cb = static_cast<CallbackData*>(userp);
    // Bodies of redirect hops and interim answers are not the caller's.
    const ResponseState& state = cb->outcome->response;
    if (!state.final_headers || !cb->request->receive) return size * n;
    try {
        cb->request->receive(std::string_view(data, size * n), state);
    } catch (...) {  // a C boundary, like a thread's
        cb->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return size * n;
}

// libcurl calls this often while a transfer runs, and again right after a
// stop request has woken its wait; non-zero ends the transfer.
int progress_cb(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CallbackData*>(userp)->request->stop.stop_requested() ? 1 : 0;
}

struct PieceReader {
    Pieces body;
    std::size_t piece = 0;
    std::size_t offset = 0;
};

size_t read_cb(char* buffer, size_t size, size_t n, void* userp) {
    auto* r = static_cast<PieceReader*>(userp);
    size_t room = size * n, written = 0;
    while (room > 0 && r->piece < r->body.pieces.size()) {
        std::string_view p = r->body.pieces[r->piece];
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
    auto* r = static_cast<PieceReader*>(userp);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    r->piece = 0;
    r->offset = 0;
    auto remaining = static_cast<std::uint64_t>(offset);
    while (r->piece < r->body.pieces.size() && remaining >= r->body.pieces[r->piece].size()) {
        remaining -= r->body.pieces[r->piece].size();
        ++r->piece;
    }
    if (r->piece == r->body.pieces.size() && remaining > 0) return CURL_SEEKFUNC_FAIL;
    r->offset = static_cast<std::size_t>(remaining);
    return CURL_SEEKFUNC_OK;
}

constexpr long kBufferSize = 256 * 1024;

template <class T>
void setopt(CURL* h, CURLoption opt, T value) {
    CURLcode rc = curl().easy_setopt(h, opt, value);
    if (rc != CURLE_OK) throw_build_error(curl().easy_strerror(rc));
}

void set_body(CURL* h, const Request& r, PieceReader& reader) {
    if (const auto* pieces = std::get_if<Pieces>(&r.body)) {
        reader.body = *pieces;
        setopt(h, CURLOPT_POST, 1L);
        if (r.method != "POST") setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        setopt(h, CURLOPT_READFUNCTION, read_cb);
        setopt(h, CURLOPT_READDATA, &reader);
        setopt(h, CURLOPT_SEEKFUNCTION, seek_cb);
        setopt(h, CURLOPT_SEEKDATA, &reader);
        setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(pieces->size));
    } else if (std::holds_alternative<std::string_view>(r.body) || r.method == "POST") {
        static const char kEmpty[] = "";
        const auto* bytes = std::get_if<std::string_view>(&r.body);
        std::string_view body = bytes ? *bytes : std::string_view{};
        // An answer to HEAD never has a body, whatever its Content-Length
        // says; without this libcurl would wait for one forever. Set before
        // the body so the body is still sent.
        if (r.method == "HEAD") setopt(h, CURLOPT_NOBODY, 1L);
        if (r.method != "POST") setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        setopt(h, CURLOPT_POSTFIELDS, body.empty() ? kEmpty : body.data());
    } else if (r.method == "GET") {
        setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
}

// Drives the handle until the transfer ends or a stop request ends the
// wait. The result code, or none when the stop came first.
std::optional<CURLcode> drive(CURLM* m, CURL* h, const std::stop_token& stop) {
    std::stop_callback wake(stop, [m] { curl().multi_wakeup(m); });
    while (true) {
        int running = 0;
        CURLMcode mc = curl().multi_perform(m, &running);
        if (mc == CURLM_OK && running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl().multi_info_read(m, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) return msg->data.result;
            return CURLE_FAILED_INIT;  // ended without a word: cannot happen
        }
        if (stop.stop_requested()) return std::nullopt;
        if (mc == CURLM_OK) mc = curl().multi_poll(m, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) throw Error(curl().multi_strerror(mc));
    }
}

}  // namespace

void global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl().global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) throw_build_error(curl().easy_strerror(result));
}

Handle::Handle() {
    global_init();
    easy_ = curl().easy_init();
    multi_ = curl().multi_init();
    if (easy_ == nullptr || multi_ == nullptr) {
        if (easy_) curl().easy_cleanup(easy_);
        if (multi_) curl().multi_cleanup(multi_);
        throw_build_error("curl_easy_init failed");
    }
}

Handle::~Handle() {
    curl().multi_cleanup(multi_);
    curl().easy_cleanup(easy_);
}

HandlePool::Lease::Lease(HandlePool& pool) : pool_(pool) {
    {
        std::lock_guard lock(pool_.mutex_);
        if (!pool_.idle_.empty()) {
            handle_ = std::move(pool_.idle_.back());
            pool_.idle_.pop_back();
        }
    }
    if (!handle_) handle_ = std::make_unique<Handle>();
}

HandlePool::Lease::~Lease() {
    std::lock_guard lock(pool_.mutex_);
    pool_.idle_.push_back(std::move(handle_));
}

Outcome perform(Handle& handle, const Settings& settings, const Request& r) {
    Outcome outcome;
    if (r.stop.stop_requested()) {
        outcome.cancelled = true;
        return outcome;
    }
    CURL* h = handle.easy();
    CURLM* m = handle.multi();
    char errbuf[CURL_ERROR_SIZE] = {0};
    HeaderListGuard headers;
    PieceReader reader;
    CallbackData cb{&r, h, &outcome, nullptr};
    // The handle goes back clean, whatever happened: nothing of this request
    // (its header list, its buffers) stays referenced.
    struct ResetOnExit {
        CURL* h;
        ~ResetOnExit() { curl().easy_reset(h); }
    } reset_on_exit{h};

    for (const auto& line : r.header_lines) headers.add(line);
    // No 100-continue round trip before a body.
    headers.add("Expect:");

    if (settings.share) setopt(h, CURLOPT_SHARE, settings.share);
    setopt(h, CURLOPT_URL, r.url.c_str());
    setopt(h, CURLOPT_NOSIGNAL, 1L);
    setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (settings.user_agent) setopt(h, CURLOPT_USERAGENT, settings.user_agent->c_str());
    if (settings.http_1_1) setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    setopt(h, CURLOPT_MAXREDIRS, 10L);
    setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
    setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
    setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (r.timeout.count() > 0) setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    // No limit on a transfer that progresses, but a dead peer never holds
    // the command: connecting, and then any stretch without a byte moving,
    // are bounded.
    const NetworkWindows windows = network_windows();
    setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(windows.connect.count()));
    setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(windows.stall.count()));
    if (settings.insecure) {
        setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (settings.ca_file) setopt(h, CURLOPT_CAINFO, settings.ca_file->c_str());
    if (settings.ca_dir) setopt(h, CURLOPT_CAPATH, settings.ca_dir->c_str());
    if (settings.direct) setopt(h, CURLOPT_NOPROXY, "*");
    setopt(h, CURLOPT_HTTPHEADER, headers.list);
    setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
    setopt(h, CURLOPT_HEADERDATA, &cb);
    setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
    setopt(h, CURLOPT_WRITEDATA, &cb);
    setopt(h, CURLOPT_NOPROGRESS, 0L);
    setopt(h, CURLOPT_XFERINFOFUNCTION, progress_cb);
    setopt(h, CURLOPT_XFERINFODATA, &cb);
    set_body(h, r, reader);

    if (CURLMcode mc = curl().multi_add_handle(m, h); mc != CURLM_OK) throw_build_error(curl().multi_strerror(mc));
    std::optional<CURLcode> code;
    {
        struct DetachOnExit {
            CURLM* m;
            CURL* h;
            ~DetachOnExit() { curl().multi_remove_handle(m, h); }
        } detach_on_exit{m, h};
        code = drive(m, h, r.stop);
    }
    if (cb.failure) std::rethrow_exception(cb.failure);

    if (outcome.refused_redirect) {
        outcome.code = code.value_or(CURLE_WRITE_ERROR);
    } else if (!code || (*code == CURLE_ABORTED_BY_CALLBACK && r.stop.stop_requested())) {
        outcome.cancelled = true;
        outcome.code = CURLE_ABORTED_BY_CALLBACK;
    } else if (*code != CURLE_OK) {
        outcome.code = *code;
        outcome.detail = std::string(trim_ows(errbuf));
        curl().easy_getinfo(h, CURLINFO_OS_ERRNO, &outcome.os_errno);
    } else {
        long status = 0;
        curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        outcome.response.status = status;
        outcome.response.final_headers = true;
    }
    return outcome;
}

Error transport_error(const Outcome& o) {
    if (o.cancelled) return Error("request cancelled");
    if (o.refused_redirect)
        return Error(fmt::format("refusing to send the request body on to another origin: the answer redirects to {}",
                                 *o.refused_redirect));
    std::string summary = curl().easy_strerror(o.code);
    std::string detail = o.detail;
    // The detail often repeats the summary at its end.
    if (std::string tail = ": " + summary; detail.ends_with(tail)) detail.resize(detail.size() - tail.size());
    std::vector<std::string> lines = {summary};
    if (!detail.empty() && detail != summary) lines.push_back(detail);
    if (o.os_errno != 0) {
        std::string reason = os_error_text(static_cast<int>(o.os_errno));
        if (lines.back().find(reason) == std::string::npos) lines.push_back(reason);
    }
    Error e(lines.back());
    for (auto it = lines.rbegin() + 1; it != lines.rend(); ++it) e.context(*it);
    e.mark_transport_failure();
    return e;
}

namespace {

// A window from a test's environment: a positive number below the default,
// else the default.
template <class Duration>
Duration shortened(const char* name, Duration fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr) return fallback;
    const auto n = read_length(v);
    if (!n || *n == 0 || *n >= static_cast<std::uint64_t>(fallback.count())) return fallback;
    return Duration(static_cast<typename Duration::rep>(*n));
}

}  // namespace

NetworkWindows network_windows() {
    NetworkWindows w;
    w.connect = shortened("ZUVU_TEST_CONNECT_TIMEOUT_MS", w.connect);
    w.stall = shortened("ZUVU_TEST_STALL_SECONDS", w.stall);
    return w;
}

void append_held(std::string& body, std::string_view piece, const ResponseState& state) {
    const std::uint64_t need = std::uint64_t{body.size()} + piece.size();
    const std::uint64_t announced = state.content_length.value_or(0);
    if (need > kMaxHeldBody || announced > kMaxHeldBody)
        throw Error(fmt::format("the answer is larger than {} MiB, the limit for an answer held in memory",
                                kMaxHeldBody >> 20));
    if (need > body.capacity()) {
        // Doubling, but never past the limit, and the announced length at once.
        std::uint64_t room = std::max<std::uint64_t>({need, std::uint64_t{body.capacity()} * 2, announced});
        body.reserve(static_cast<std::size_t>(std::min(room, kMaxHeldBody)));
    }
    body.append(piece);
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

bool is_2xx(long status) { return status >= 200 && status < 300; }

}  // namespace vorl_duvu::client::detail
