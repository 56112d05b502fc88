/*
 * Runs a scripted HTTP or HTTPS server inside the test process, and also makes its certificate and
 * parses multipart bodies strictly. A request passes from httplib's catch-all routes to
 * State::serve, which records it, picks the newest matching route, runs its handler without the
 * lock, waits if the reply asks for it, and then sends a plain, sized or chunked body. The test
 * thread and the server threads share State, whose mutex guards the routes and records. Requests
 * that no route takes get a 404 and become test failures when the registry is destroyed, unless
 * the test allows them.
 */
#include "support/fake_registry.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <re2/re2.h>

namespace vorl_duvu::test {

namespace stdfs = std::filesystem;

namespace {

// The four-iterator std::equal also compares lengths, so a prefix does not count as equal. The
// casts matter because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// httplib parses a multipart body into its own form fields and keeps no raw
// bytes. Before the body is read, the Content-Type header is renamed with
// this prefix so httplib sees an opaque body; recording renames it back.
constexpr std::string_view kHiddenPrefix = "X-Fake-Registry-Hidden-";

// httplib adds these to the request headers itself; the client never sent them.
bool is_synthetic_header(std::string_view name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

enum class Match { exact, prefix, regex };

// One scripted route. `path` holds the exact path, the prefix or the pattern text, depending on
// `match`; `re` is set for regex routes alone, so matches() may dereference it only there.
struct Route {
    std::string method;
    Match match;
    std::string path;
    std::shared_ptr<RE2> re;
    Handler handler;

    // Methods compare case-sensitively, with "*" standing for any. The path has no query string,
    // and a regex must cover all of it: "/v1" does not match "/v1/x".
    bool matches(const RecordedRequest& r) const {
        if (method != "*" && method != r.method) return false;
        switch (match) {
        case Match::exact: return r.path == path;
        case Match::prefix: return r.path.starts_with(path);
        case Match::regex: return RE2::FullMatch(r.path, *re);
        }
        return false;
    }
};

// Each request gets its own copy of the reply, so serve can move the body or the stream out of it
// without emptying the route for the next request.
Handler constant(Reply reply) {
    return [reply = std::move(reply)](const RecordedRequest&) { return reply; };
}

}  // namespace

// ---- headers, requests, replies ---------------------------------------------

std::optional<std::string> HeaderList::get(std::string_view name) const {
    // The first match wins. A header sent with an empty value gives an empty string, which differs
    // from the nullopt of an absent one.
    for (const auto& [k, v] : items)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::vector<std::string> HeaderList::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : items)
        if (iequals(k, name)) out.push_back(v);
    return out;
}

Json RecordedRequest::json() const { return core::json::parse(body); }

Reply Reply::json(int status, const Json& body) {
    Reply r;
    r.status = status;
    r.body = core::json::to_compact(body);
    r.content_type = "application/json";
    return r;
}

Reply Reply::bytes(int status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

Reply Reply::empty(int status) {
    Reply r;
    r.status = status;
    return r;
}

Reply Reply::never_answer() {
    // Released only when the registry stops; then a client still waiting
    // must not take the answer for a success.
    Reply r = empty(503);
    r.never = true;
    return r;
}

// `size` is announced as the body's length, and `piece` is then asked for the bytes from an offset
// on. An empty piece before `size` bytes are out breaks the connection; cut_short builds on that.
Reply Reply::streamed(int status, std::size_t size, BodyPiece piece, std::string content_type) {
    Reply r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.stream = std::move(piece);
    r.stream_size = size;
    return r;
}

// The size 0 is not used: with `chunked` set, serve announces no length and sends pieces until
// `piece` returns an empty one or the client goes away.
Reply Reply::endless(int status, BodyPiece piece, std::string content_type) {
    Reply r = streamed(status, 0, std::move(piece), std::move(content_type));
    r.chunked = true;
    return r;
}

Reply Reply::cut_short(int status, std::string sent, std::size_t announced, std::string content_type) {
    // With as many bytes as announced the answer would be complete, and nothing would be cut.
    if (sent.size() >= announced) throw std::invalid_argument("cut_short must send less than it announces");
    return streamed(
        status, announced,
        [sent = std::move(sent)](std::size_t offset, std::size_t max) {
            // With "abc" sent and 10 announced, offset 0 gives "abc" and offset 3 gives an empty
            // view, so the client gets 3 of 10 bytes and then a dropped connection. The view
            // points into the string the lambda owns.
            return offset < sent.size() ? std::string_view(sent).substr(offset, max) : std::string_view();
        },
        std::move(content_type));
}

Reply& Reply::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// The wait happens in serve, after the request is recorded and its handler has run. It ends early
// when the registry stops.
Reply& Reply::after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
}

Handler sequence(std::vector<Reply> replies) {
    if (replies.empty()) throw std::invalid_argument("sequence needs at least one reply");
    // The position and its mutex are shared because serve copies the handler for each request: all
    // copies must advance one counter, possibly from several server threads at once.
    auto next = std::make_shared<std::size_t>(0);
    auto mu = std::make_shared<std::mutex>();
    return [replies = std::move(replies), next, mu](const RecordedRequest&) {
        std::lock_guard lock(*mu);
        // The last reply repeats: with two replies, requests 1, 2 and 3 get replies 0, 1 and 1.
        const Reply& r = replies[std::min(*next, replies.size() - 1)];
        ++*next;
        return r;
    };
}

// ---- the server -------------------------------------------------------------

struct FakeRegistry::State {
    // The host, port and tls fields are set before the server thread starts and stay as they are,
    // so base_url() reads them without the lock.
    std::string host;
    int port = 0;
    bool tls = false;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;

    // Guards everything below it: the routes, both request lists and the two flags. Hold it when
    // touching any of them, since server threads use them while the test runs.
    mutable std::mutex mu;
    mutable std::condition_variable cv;  // a request arrived, or the server stops
    std::vector<Route> routes;
    std::vector<RecordedRequest> recorded;
    std::vector<RecordedRequest> unmatched;
    bool allow_unmatched = false;
    bool stopping = false;

    void add(Route r) {
        std::lock_guard lock(mu);
        routes.push_back(std::move(r));
    }

    // Answers one request, on a thread of httplib's. Several calls may run at once, so shared
    // state is touched only under `mu`.
    void serve(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        // "/a?x=1" splits into "/a" and "x=1". Without a '?', find gives npos and substr takes the
        // whole target as the path.
        const auto q = rec.target.find('?');
        rec.path = rec.target.substr(0, q);
        rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) {
            if (is_synthetic_header(k)) continue;
            const bool hidden = std::string_view(k).starts_with(kHiddenPrefix);
            rec.headers.items.emplace_back(hidden ? k.substr(kHiddenPrefix.size()) : k, v);
        }
        rec.body = req.body;
        rec.remote_port = req.remote_port;

        Handler handler;
        {
            // Recording comes before answering, so a test can wait for a request whose reply is
            // delayed or never comes. The handler is copied out and called after the lock is
            // released: it may then query the registry or add routes without a deadlock, and a
            // slow one does not hold up other requests.
            std::lock_guard lock(mu);
            recorded.push_back(rec);
            // Newest first, so a route added later overrides an earlier one that matches the same
            // request.
            for (auto it = routes.rbegin(); it != routes.rend(); ++it)
                if (it->matches(rec)) {
                    handler = it->handler;
                    break;
                }
            if (!handler) unmatched.push_back(rec);
        }
        cv.notify_all();

        Reply reply = Reply::empty(404);
        if (handler) {
            try {
                // An exception from a handler becomes a 500 with its message as the body, so the
                // test can see what went wrong from the client's side.
                reply = handler(rec);
            } catch (const std::exception& e) {
                reply = Reply::bytes(500, std::string("fake registry handler threw: ") + e.what(),
                                     "text/plain");
            }
        }
        if (reply.never || reply.delay.count() > 0) {
            // Waiting releases the lock, so other requests go on. Each arriving request also
            // notifies `cv`; the predicate keeps those wake-ups from ending the wait before the
            // registry stops.
            std::unique_lock lock(mu);
            if (reply.never)
                cv.wait(lock, [&] { return stopping; });
            else
                cv.wait_for(lock, reply.delay, [&] { return stopping; });
        }
        res.status = reply.status;
        if (reply.stream && reply.chunked) {
            res.set_chunked_content_provider(
                reply.content_type, [piece = std::move(reply.stream)](std::size_t offset, httplib::DataSink& sink) {
                    // httplib copies each piece into a string of its own: at
                    // 64 KiB those strings reach the sanitizer's mapped-block
                    // sizes, each one mapped and unmapped again (a quarter of
                    // a minute per endless answer); 16 KiB stay in its pools.
                    constexpr std::size_t kPiece = 16 * 1024;
                    const std::string_view p = piece(offset, kPiece);
                    // Here an empty piece is a proper end: done() sends the closing chunk. In the
                    // sized case below, the same empty piece means a broken answer.
                    if (p.empty()) {
                        sink.done();
                        return true;
                    }
                    // A failed write returns false, which ends an endless answer once the client
                    // has hung up. The min guards against a piece longer than was asked for.
                    return sink.write(p.data(), std::min(p.size(), kPiece));
                });
        } else if (reply.stream) {
            res.set_content_provider(
                reply.stream_size, reply.content_type,
                [piece = std::move(reply.stream)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    const std::string_view p = piece(offset, length);
                    if (p.empty()) return false;  // httplib drops the connection
                    sink.write(p.data(), std::min(p.size(), length));
                    return true;
                });
        } else {
            // A 204 or 304 has no body on the wire; sending one anyway would be
            // read as the start of the next answer on a kept-alive connection.
            if (reply.status != 204 && reply.status != 304) res.body = std::move(reply.body);
            if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
        }
        // set_header adds rather than replaces, so a name given twice to Reply::header goes out as
        // two headers.
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    }
};

FakeRegistry::FakeRegistry() : FakeRegistry(Options{}) {}

// The order matters: handlers are set before the port is bound, and the port is known before the
// thread starts. A test can therefore use base_url() as soon as the constructor returns.
FakeRegistry::FakeRegistry(Options options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.host = options.host;
    if (options.tls) {
        s.tls = true;
        s.server = std::make_unique<httplib::SSLServer>(options.tls->cert.c_str(),
                                                        options.tls->key.c_str());
    } else {
        s.server = std::make_unique<httplib::Server>();
    }
    if (!s.server->is_valid()) throw std::runtime_error("fake registry: server setup failed");
    // However many requests a client sends on one connection: connection
    // reuse is part of what the client's tests check.
    s.server->set_keep_alive_max_count(100000);
    // A sanitizer build on a busy machine can stop reading for longer than
    // the library's default 5 s while it copies a growing answer; a body the
    // test means to arrive whole must not be cut short by our side.
    s.server->set_write_timeout(60, 0);

    s.server->set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
        // The request object is the server's own, not const: only the
        // handler's view of it is.
        auto& req = const_cast<httplib::Request&>(creq);
        httplib::Headers renamed;
        // The renamed headers are collected apart and inserted after the loop, because inserting
        // into the map being walked could upset the iteration. The client's spelling of the name
        // stays behind the prefix, so serve recovers it by cutting the prefix off.
        for (auto it = req.headers.begin(); it != req.headers.end();) {
            if (iequals(it->first, "Content-Type")) {
                renamed.emplace(std::string(kHiddenPrefix) + it->first, it->second);
                it = req.headers.erase(it);
            } else {
                ++it;
            }
        }
        req.headers.insert(renamed.begin(), renamed.end());
        // Unhandled lets httplib go on to read the body and route the request; Handled would end
        // it here.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto serve = [st = &s](const httplib::Request& req, httplib::Response& res) {
        st->serve(req, res);
    };
    // One catch-all per method; our own table does the routing so that
    // unmatched requests are recorded too and paths are compared undecoded.
    const std::string any = ".*";
    s.server->Get(any, serve);  // HEAD lands here as well
    s.server->Post(any, serve);
    s.server->Put(any, serve);
    s.server->Patch(any, serve);
    s.server->Delete(any, serve);
    s.server->Options(any, serve);

    // The system picks a free port, so several registries can run at the same time.
    s.port = s.server->bind_to_any_port(s.host);
    if (s.port <= 0) throw std::runtime_error("fake registry: cannot bind " + s.host);
    s.thread = std::thread([st = &s] { st->server->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it: a
    // destructor right after construction must not hang.
    while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// `stopping` is set under the lock so that a reply about to wait cannot miss it. Waiting replies
// must be released before the join, which would otherwise hang on them. Stray requests are checked
// last, when no thread can add another.
FakeRegistry::~FakeRegistry() {
    {
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    state_->server->stop();
    if (state_->thread.joinable()) state_->thread.join();
    check_unmatched();
}

std::string FakeRegistry::base_url() const {
    return std::string(state_->tls ? "https://" : "http://") + state_->host + ":" +
           std::to_string(state_->port);
}
const std::string& FakeRegistry::host() const { return state_->host; }
int FakeRegistry::port() const { return state_->port; }

void FakeRegistry::on(std::string method, std::string path, Reply reply) {
    on(std::move(method), std::move(path), constant(std::move(reply)));
}
void FakeRegistry::on(std::string method, std::string path, Handler handler) {
    state_->add({std::move(method), Match::exact, std::move(path), nullptr, std::move(handler)});
}
void FakeRegistry::on_prefix(std::string method, std::string prefix, Reply reply) {
    on_prefix(std::move(method), std::move(prefix), constant(std::move(reply)));
}
void FakeRegistry::on_prefix(std::string method, std::string prefix, Handler handler) {
    state_->add({std::move(method), Match::prefix, std::move(prefix), nullptr, std::move(handler)});
}
void FakeRegistry::on_regex(std::string method, std::string pattern, Reply reply) {
    on_regex(std::move(method), std::move(pattern), constant(std::move(reply)));
}
// The pattern is compiled here, so a bad one throws at the line that scripts the route and not
// during a request.
void FakeRegistry::on_regex(std::string method, std::string pattern, Handler handler) {
    auto re = std::make_shared<RE2>(pattern);
    if (!re->ok()) throw std::invalid_argument("bad route pattern " + pattern + ": " + re->error());
    state_->add({std::move(method), Match::regex, std::move(pattern), std::move(re), std::move(handler)});
}

// The flag is read when check_unmatched runs, not when a request arrives, so it also covers stray
// requests that came before this call.
void FakeRegistry::allow_unmatched(bool allowed) {
    std::lock_guard lock(state_->mu);
    state_->allow_unmatched = allowed;
}

void FakeRegistry::check_unmatched() {
    std::vector<RecordedRequest> stray;
    bool allowed = false;
    {
        std::lock_guard lock(state_->mu);
        // Taking the list out means each stray request is reported once: after an explicit call,
        // the destructor reports only what came later. The list is emptied even when strays are
        // allowed.
        stray.swap(state_->unmatched);
        allowed = state_->allow_unmatched;
    }
    if (allowed) return;
    for (const auto& r : stray)
        ADD_FAILURE() << "fake registry at " << base_url() << ": no route for " << r.method << " " << r.target
                      << " (script the route, with Reply::empty(404) for one the registry lacks)";
}

std::vector<RecordedRequest> FakeRegistry::unmatched_requests() const {
    std::lock_guard lock(state_->mu);
    return state_->unmatched;
}

// Returns a copy, since server threads may append to the list while the caller reads it.
std::vector<RecordedRequest> FakeRegistry::requests() const {
    std::lock_guard lock(state_->mu);
    return state_->recorded;
}

// Compares the path without its query: "/a" also finds a request for "/a?x=1".
std::vector<RecordedRequest> FakeRegistry::requests_to(std::string_view path) const {
    std::lock_guard lock(state_->mu);
    std::vector<RecordedRequest> out;
    for (const auto& r : state_->recorded)
        if (r.path == path) out.push_back(r);
    return out;
}

std::size_t FakeRegistry::request_count() const {
    std::lock_guard lock(state_->mu);
    return state_->recorded.size();
}

// Stray requests are kept apart and stay, so clearing does not hide a missing route.
void FakeRegistry::clear_requests() {
    std::lock_guard lock(state_->mu);
    state_->recorded.clear();
}

// Counts what has been recorded since the last clear_requests(), not what arrives after this call.
// Returns false if the timeout passes first.
bool FakeRegistry::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->recorded.size() >= n; });
}

// ---- certificates -----------------------------------------------------------

TlsFiles make_self_signed_cert(const stdfs::path& dir) {
    auto fail = [](const char* what) { throw std::runtime_error(std::string("test cert: ") + what); };
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) fail("key generation");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509* x = cert.get();
    // The field counts from zero, so 2 means X.509 version 3, the one that allows the extensions
    // added below.
    X509_set_version(x, 2);
    // A random serial: several test certificates may sit in one trust file.
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit cleared the serial is positive and still fits eight bytes: a first byte of
    // 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x));
    // Valid from one hour ago to 30 days ahead, so a clock slightly behind does not find the
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("zuvu test registry"), -1, -1, 0);
    // Issuer and subject are the same, and the certificate's own key signs it, so a client can
    // trust this one file as its CA.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is its own issuer and subject here. The "hash" extension is computed from
    // its public key, which must therefore be set by now.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    const std::pair<int, const char*> exts[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
        {NID_subject_key_identifier, "hash"},
        {NID_subject_alt_name, "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost"},
    };
    // X509_add_ext stores a copy, so the extension made here must be freed on each round.
    for (const auto& [nid, value] : exts) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) fail("extension");
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension is set, because the signature covers them all.
    if (X509_sign(x, key.get(), EVP_sha256()) == 0) fail("signing");

    stdfs::create_directories(dir);
    TlsFiles files{dir / "registry-cert.pem", dir / "registry-key.pem"};
    // The BIO is freed when this lambda returns, which closes the file, so both files are complete
    // before their paths are handed out.
    auto write = [&](const stdfs::path& p, auto&& writer) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(p.c_str(), "w"), BIO_free);
        if (!bio || !writer(bio.get())) fail("writing PEM");
    };
    write(files.cert, [&](BIO* b) { return PEM_write_bio_X509(b, x) == 1; });
    // No cipher is given, so the key is written unencrypted and the server can load it without a
    // password.
    write(files.key, [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    return files;
}

// ---- multipart --------------------------------------------------------------

namespace {

[[noreturn]] void bad_multipart(const std::string& why) {
    throw std::runtime_error("malformed multipart body: " + why);
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Parameters of a header value such as `form-data; name="a"; filename="b"`.
// Quoted values are returned as sent between the quotes; a backslash only
// keeps the next character from ending the string.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view v) {
    // `form-data; name="a"; filename="b"` gives {name, a} and {filename, b}: the text before the
    // first ';' is skipped, and keys are lowercased so callers can compare them directly.
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = v.find(';');
    while (i != std::string_view::npos && i < v.size()) {
        ++i;
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        const std::size_t eq = v.find('=', i);
        if (eq == std::string_view::npos) break;
        std::string key(trim_ows(v.substr(i, eq - i)));
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::size_t j = eq + 1;
        std::string value;
        if (j < v.size() && v[j] == '"') {
            // Stepping two past a backslash keeps an escaped quote inside the value. If the
            // backslash is the last character, k passes the end and the string counts as
            // unterminated.
            std::size_t k = j + 1;
            while (k < v.size() && v[k] != '"') k += v[k] == '\\' ? 2 : 1;
            if (k >= v.size()) bad_multipart("unterminated quoted parameter");
            value = std::string(v.substr(j + 1, k - j - 1));
            j = k + 1;
        } else {
            const std::size_t end = std::min(v.find(';', j), v.size());
            value = std::string(trim_ows(v.substr(j, end - j)));
            j = end;
        }
        out.emplace_back(std::move(key), std::move(value));
        // The search resumes behind the value, so a ';' inside quotes does not start a new
        // parameter.
        i = v.find(';', j);
    }
    return out;
}

}  // namespace

// Parses strictly and throws on any deviation it detects, so that a test fails on a malformed
// upload. At the top of the loop `pos` is just behind a boundary, where either "--" closes the
// body or CRLF opens a part.
std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary) {
    if (boundary.empty()) bad_multipart("empty boundary");
    const std::string delim = "--" + std::string(boundary);
    if (!body.starts_with(delim)) bad_multipart("body does not start with the boundary");
    std::vector<MultipartPart> parts;
    std::size_t pos = delim.size();
    for (;;) {
        if (body.substr(pos, 2) == "--") {
            const std::string_view rest = body.substr(pos + 2);
            if (!rest.empty() && rest != "\r\n") bad_multipart("data after the closing boundary");
            return parts;
        }
        if (body.substr(pos, 2) != "\r\n") bad_multipart("boundary line not followed by CRLF");
        pos += 2;
        const std::size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) bad_multipart("part headers never end");
        MultipartPart part;
        std::string_view head = body.substr(pos, head_end - pos);
        while (!head.empty()) {
            // The last header line has no CRLF left in `head`, so find gives npos and min makes
            // the line run to the end.
            const std::size_t eol = std::min(head.find("\r\n"), head.size());
            const std::string_view line = head.substr(0, eol);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) bad_multipart("part header without colon");
            part.headers.items.emplace_back(std::string(line.substr(0, colon)),
                                            std::string(trim_ows(line.substr(colon + 1))));
            head.remove_prefix(std::min(eol + 2, head.size()));
        }
        const auto disposition = part.headers.get("Content-Disposition");
        if (!disposition || !iequals(trim_ows(disposition->substr(0, disposition->find(';'))), "form-data"))
            bad_multipart("part without Content-Disposition: form-data");
        // Tracked apart from the value, because name="" is present though empty.
        bool named = false;
        for (auto& [k, v] : header_params(*disposition)) {
            if (k == "name") part.name = v, named = true;
            else if (k == "filename") part.filename = v;
        }
        if (!named) bad_multipart("part without a name");
        part.content_type = part.headers.get("Content-Type");

        const std::size_t start = head_end + 4;
        // The CRLF before a boundary belongs to the boundary: with boundary B, "hi\r\n--B--"
        // yields the body "hi". Searching for both together also keeps a "--B" in the middle of a
        // line from ending the part.
        const std::size_t next = body.find("\r\n" + delim, start);
        if (next == std::string_view::npos) bad_multipart("part never closed by a boundary");
        part.body = std::string(body.substr(start, next - start));
        parts.push_back(std::move(part));
        pos = next + 2 + delim.size();
    }
}

// Takes the boundary from the recorded Content-Type, which serve has restored to its real name,
// and the body bytes as the client sent them.
std::vector<MultipartPart> parse_multipart(const RecordedRequest& request) {
    const auto type = request.header("Content-Type");
    if (!type || !iequals(trim_ows(type->substr(0, type->find(';'))), "multipart/form-data"))
        bad_multipart("Content-Type is not multipart/form-data: " + type.value_or("(none)"));
    for (const auto& [k, v] : header_params(*type))
        if (k == "boundary") return parse_multipart(request.body, v);
    bad_multipart("no boundary in Content-Type");
}

}  // namespace vorl_duvu::test
