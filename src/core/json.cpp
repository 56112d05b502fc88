#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json_form.hpp"
#include "core/text.hpp"

namespace vorl_duvu::core::json {

namespace {

// Where the writer puts what it writes: a string it appends to, or a text
// it compares with as it goes (`Comparison`), so that asking whether a
// document would be written as a file holds needs no copy of it.
class Appended {
public:
    explicit Appended(std::string& out) : out_(out) {}
    void put(std::string_view s) { out_.append(s); }
    void put(char c) { out_.push_back(c); }
    void blanks(std::size_t n) { out_.append(n, ' '); }

private:
    std::string& out_;
};

// Hands what the writer puts on a piece at a time, through a buffer of a
// bounded size.
class Streamed {
public:
    explicit Streamed(const std::function<void(std::string_view)>& piece) : piece_(piece) { buf_.reserve(kPiece); }
    void put(std::string_view s) {
        // A text longer than a piece (a long string) goes on its own, so
        // the buffer never grows past its size.
        if (s.size() >= kPiece) {
            pass_on();
            piece_(s);
            return;
        }
        buf_.append(s);
        if (buf_.size() >= kPiece) pass_on();
    }
    void put(char c) { put(std::string_view(&c, 1)); }
    void blanks(std::size_t n) {
        buf_.append(n, ' ');
        if (buf_.size() >= kPiece) pass_on();
    }
    void pass_on() {
        if (!buf_.empty()) piece_(buf_);
        buf_.clear();
    }

private:
    static constexpr std::size_t kPiece = 64 * 1024;
    const std::function<void(std::string_view)>& piece_;
    std::string buf_;
};

class Comparison {
public:
    explicit Comparison(std::string_view expected) : rest_(expected) {}
    void put(std::string_view s) {
        if (differs_ || !rest_.starts_with(s)) {
            differs_ = true;
            return;
        }
        rest_.remove_prefix(s.size());
    }
    void put(char c) { put(std::string_view(&c, 1)); }
    void blanks(std::size_t n) {
        if (differs_ || rest_.size() < n || rest_.find_first_not_of(' ') < n) {
            differs_ = true;
            return;
        }
        rest_.remove_prefix(n);
    }
    bool equal() const { return !differs_ && rest_.empty(); }

private:
    std::string_view rest_;
    bool differs_ = false;
};

// The end of the run of bytes from `at` that a JSON string holds as they
// are: none a quote, a backslash or a control byte. Eight bytes at a time,
// as a state file naming thousands of files is mostly such runs. `beyond_ascii`
// is set when a byte of the run is not ASCII.
const char* plain_run(const char* at, const char* end, bool& beyond_ascii) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t seen = 0;
    for (std::uint64_t eight = 0; end - at >= 8; at += 8) {
        std::memcpy(&eight, at, sizeof eight);
        // A byte below 0x20, or one that the quote's or the backslash's
        // bits turn to zero; no ASCII byte of the eight has its high bit.
        const std::uint64_t quote = eight ^ (ones * '"');
        const std::uint64_t backslash = eight ^ (ones * '\\');
        if ((((eight - ones * 0x20) | (quote - ones) | (backslash - ones)) & ~eight & highs) != 0) break;
        seen |= eight;
    }
    for (; at != end; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        if (c < 0x20 || c == '"' || c == '\\') break;
        seen |= c;
    }
    beyond_ascii = (seen & highs) != 0;
    return at;
}

template <class Out>
void write_string(Out& out, std::string_view raw) {
    static constexpr char hex[] = "0123456789abcdef";
    // ASCII with nothing to escape, as nearly every string is: put whole.
    bool beyond_ascii = false;
    if (plain_run(raw.data(), raw.data() + raw.size(), beyond_ascii) == raw.data() + raw.size() && !beyond_ascii) {
        out.put('"');
        out.put(raw);
        out.put('"');
        return;
    }
    // Copied only when it must be repaired: a body held in memory may be large.
    const bool valid = text::is_valid_utf8(raw);
    const std::string repaired = valid ? std::string() : text::lossy_utf8(raw);
    const std::string_view s = valid ? raw : std::string_view(repaired);
    out.put('"');
    // Runs that need no escape are put whole.
    const char* const end = s.data() + s.size();
    for (const char* at = s.data();;) {
        const char* const stop = plain_run(at, end, beyond_ascii);
        out.put(std::string_view(at, static_cast<std::size_t>(stop - at)));
        if (stop == end) break;
        const auto c = static_cast<unsigned char>(*stop);
        at = stop + 1;
        switch (c) {
            case '"': out.put("\\\""); break;
            case '\\': out.put("\\\\"); break;
            case '\n': out.put("\\n"); break;
            case '\r': out.put("\\r"); break;
            case '\t': out.put("\\t"); break;
            case '\b': out.put("\\b"); break;
            case '\f': out.put("\\f"); break;
            default: {
                const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.put(std::string_view(escaped, sizeof escaped));
            }
        }
    }
    out.put('"');
}

template <class Out>
void write_float(Out& out, double x) {
    if (!std::isfinite(x)) {
        out.put("null");
        return;
    }
    char buf[64];
    const double mag = std::fabs(x);
    const bool fixed = x == 0.0 || (mag >= 1e-5 && mag < 1e16);
    auto res = std::to_chars(buf, buf + sizeof buf, x,
                             fixed ? std::chars_format::fixed : std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    if (fixed) {
        out.put(s);
        if (s.find('.') == std::string_view::npos) out.put(".0");
        return;
    }
    // to_chars gives "1e+20" / "1.5e-07": drop the "+" and the zero padding.
    const auto e = s.find('e');
    out.put(s.substr(0, e));
    out.put('e');
    std::string_view exp = s.substr(e + 1);
    if (exp.front() == '-') {
        out.put('-');
        exp.remove_prefix(1);
    } else if (exp.front() == '+') {
        exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    out.put(exp);
}

template <class Out, class Number>
void write_integer(Out& out, Number n) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.put(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

// An array try_parse_keeping kept as read: its text, with the level it was
// written at in its subtype.
constexpr std::uint64_t kKeptAt = 0x6b65'7074'0000ULL;

std::optional<std::string_view> kept_text(const Json& v, int* level = nullptr) {
    if (!v.is_binary()) return std::nullopt;
    const auto& kept = v.get_binary();
    if (!kept.has_subtype() || kept.subtype() < kKeptAt || kept.subtype() > kKeptAt + kMaxDepth) return std::nullopt;
    if (level) *level = static_cast<int>(kept.subtype() - kKeptAt);
    return std::string_view(reinterpret_cast<const char*>(kept.data()), kept.size());
}

template <class Out>
void write(Out& out, const Json& v, int indent, bool pretty) {
    auto newline = [&](int level) {
        if (!pretty) return;
        out.put('\n');
        out.blanks(static_cast<std::size_t>(level) * 2);
    };
    switch (v.type()) {
        case Json::value_t::null: out.put("null"); break;
        case Json::value_t::boolean: out.put(v.get<bool>() ? "true" : "false"); break;
        case Json::value_t::number_integer: write_integer(out, v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: write_integer(out, v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: write_float(out, v.get<double>()); break;
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::binary: {
            int level = 0;
            const auto kept = kept_text(v, &level);
            if (!kept) {
                out.put("null");
            } else if (pretty && level == indent) {
                out.put(*kept);
            } else {
                write(out, parse(*kept), indent, pretty);
            }
            break;
        }
        case Json::value_t::discarded: out.put("null"); break;
        case Json::value_t::array: {
            if (v.empty()) {
                out.put("[]");
                break;
            }
            out.put('[');
            bool first = true;
            for (const auto& el : v) {
                if (!first) out.put(',');
                first = false;
                newline(indent + 1);
                write(out, el, indent + 1, pretty);
            }
            newline(indent);
            out.put(']');
            break;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out.put("{}");
                break;
            }
            out.put('{');
            bool first = true;
            for (const auto& [key, el] : v.items()) {
                if (!first) out.put(',');
                first = false;
                newline(indent + 1);
                write_string(out, key);
                out.put(pretty ? ": " : ":");
                write(out, el, indent + 1, pretty);
            }
            newline(indent);
            out.put('}');
            break;
        }
    }
}

// Nesting depth check done as a linear scan before parsing, so a hostile
// body can never drive the parser (or the value's destructor) deep.
bool too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The JSON reader takes a NUL byte for the end of its input, so a value
// followed by a NUL and anything at all would read as the value alone. No
// JSON text holds one (inside a string it must be escaped), so any NUL makes
// the text malformed.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

std::string to_pretty(const Json& value) {
    std::string out;
    Appended to(out);
    write(to, value, 0, true);
    return out;
}

void write_pretty(const Json& value, const std::function<void(std::string_view)>& piece) {
    Streamed to(piece);
    write(to, value, 0, true);
    to.pass_on();
}

bool is_pretty_form(const Json& value, std::string_view text) {
    Comparison with(text);
    write(with, value, 0, true);
    return with.equal();
}

std::string to_compact(const Json& value) {
    std::string out;
    Appended to(out);
    write(to, value, 0, false);
    return out;
}

std::string quote(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

void append_quoted(std::string& out, std::string_view s) {
    Appended to(out);
    write_string(to, s);
}

KeyIndex::KeyIndex(Json::object_t& members) : members_(&members) {
    at_.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) at_.emplace(members.begin()[i].first, i);
}

Json& KeyIndex::slot(std::string key) {
    const auto [at, fresh] = at_.try_emplace(key, members_->size());
    if (fresh) members_->emplace_back(std::move(key), nullptr);
    return members_->begin()[at->second].second;
}

const Json* KeyIndex::find(const std::string& key) const {
    const auto at = at_.find(key);
    return at == at_.end() ? nullptr : &members_->begin()[at->second].second;
}

namespace {

// Builds the document as the library's own parser does (a repeated key keeps
// its first place and takes the last value), but finds a key already seen
// through a hash index once an object has grown: the ordered object looks a
// key up by walking its members, so an object of n keys cost n² comparisons.
// A state file naming 10,000 placed files spent most of every command there,
// and a registry's 16 MiB answer of short keys would have taken hours.
class Builder {
public:
    explicit Builder(Json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
    bool string(Json::string_t& v) { return put(std::move(v)); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    bool kept(std::string_view text, int level) {
        return put(Json::binary(Json::binary_t::container_type(text.begin(), text.end()),
                                kKeptAt + static_cast<std::uint64_t>(level)));
    }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name) {
        Frame& frame = open_.back();
        auto& members = frame.value->get_ref<Json::object_t&>();
        if (!frame.index && members.size() >= kIndexFrom) frame.index.emplace(members);
        if (frame.index) {
            member_ = &frame.index->slot(std::move(name));
            return true;
        }
        for (auto& member : members) {
            if (member.first == name) {
                member_ = &member.second;
                return true;
            }
        }
        members.emplace_back(std::move(name), nullptr);
        member_ = &members.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // Below this many members a walk is cheaper than the index.
    static constexpr std::size_t kIndexFrom = 16;

    struct Frame {
        Json* value;
        std::optional<KeyIndex> index;
    };

    // Only the innermost open container changes, so the pointers held for the
    // outer ones (into their parents' members) stay valid.
    Json* place(Json&& v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& top = *open_.back().value;
        if (top.is_array()) {
            auto& items = top.get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Json&& v) {
        open_.push_back({place(std::move(v)), std::nullopt});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Frame> open_;
    Json* member_ = nullptr;
    std::string error_;
};

// Reads the JSON most texts hold, a run of bytes at a time, into a Builder:
// the library's reader takes each byte through its input adapter, which cost
// a state file naming thousands of files most of a command's time. It reads
// strings with no \u escape, whole numbers that fit the type the library
// gives them (an unsigned one, or a negative one in a signed), and nesting
// no deeper than kMaxDepth, each as the library would; at anything else
// (a fraction, an exponent, a \u escape, a malformed text) it gives up, and
// the library reads the text from its start.
class RunReader {
public:
    // `keep`: the path of the arrays kept as read (try_parse_keeping).
    RunReader(std::string_view text, Builder& builder, std::span<const std::string_view> keep = {})
        : at_(text.data()), end_(text.data() + text.size()), builder_(builder), keep_(keep) {}

    // Whether the text was read whole.
    bool read() {
        skip_blanks();
        if (!value(0, !keep_.empty())) return false;
        skip_blanks();
        return at_ == end_;
    }

private:
    static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

    bool at(char c) const { return at_ != end_ && *at_ == c; }
    void skip_blanks() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }
    bool word(std::string_view w) {
        if (static_cast<std::size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }

    // `on_path`: whether the keys that lead to the value are the first
    // `depth` of the path kept.
    bool value(int depth, bool on_path = false) {
        if (at_ == end_) return false;
        switch (*at_) {
            case '{': return object(depth + 1, on_path);
            case '[':
                return (on_path && static_cast<std::size_t>(depth) == keep_.size() && kept_array(depth)) ||
                       array(depth + 1);
            case '"': {
                std::string s;
                return string(s) && builder_.string(s);
            }
            case 't': return word("true") && builder_.boolean(true);
            case 'f': return word("false") && builder_.boolean(false);
            case 'n': return word("null") && builder_.null();
            default: return number();
        }
    }

    bool object(int depth, bool on_path) {
        if (depth > kMaxDepth) return false;
        ++at_;
        builder_.start_object(kUnknownSize);
        skip_blanks();
        if (at('}')) {
            ++at_;
            return builder_.end_object();
        }
        for (;;) {
            std::string key;
            if (!at('"') || !string(key)) return false;
            const bool below = on_path && static_cast<std::size_t>(depth) <= keep_.size() &&
                               (keep_[depth - 1] == "*" || keep_[depth - 1] == key);
            builder_.key(key);
            skip_blanks();
            if (!at(':')) return false;
            ++at_;
            skip_blanks();
            if (!value(depth, below)) return false;
            skip_blanks();
            if (at('}')) {
                ++at_;
                return builder_.end_object();
            }
            if (!at(',')) return false;
            ++at_;
            skip_blanks();
        }
    }

    bool array(int depth) {
        if (depth > kMaxDepth) return false;
        ++at_;
        builder_.start_array(kUnknownSize);
        skip_blanks();
        if (at(']')) {
            ++at_;
            return builder_.end_array();
        }
        for (;;) {
            if (!value(depth)) return false;
            skip_blanks();
            if (at(']')) {
                ++at_;
                return builder_.end_array();
            }
            if (!at(',')) return false;
            ++at_;
            skip_blanks();
        }
    }

    // At a newline followed by exactly `blanks` blanks: moves past them.
    bool line_start(std::size_t blanks) {
        if (!at('\n') || static_cast<std::size_t>(end_ - at_) <= blanks + 1 || at_[blanks + 1] == ' ') return false;
        for (std::size_t i = 1; i <= blanks; ++i)
            if (at_[i] != ' ') return false;
        at_ += blanks + 1;
        return true;
    }

    // At the opening bracket of an array written at `level`: kept as read
    // when it holds strings alone, each as the writer writes it (no escape,
    // valid UTF-8), and is laid out as to_pretty lays it out there; else
    // nothing is read, and it is read as any array.
    bool kept_array(int level) {
        const char* const start = at_;
        const auto fail = [&] {
            at_ = start;
            return false;
        };
        const auto inner = static_cast<std::size_t>(level + 1) * 2;
        ++at_;
        for (;;) {
            if (!line_start(inner) || !at('"')) return fail();
            const char* const text = ++at_;
            bool beyond_ascii = false;
            at_ = plain_run(at_, end_, beyond_ascii);
            if (!at('"')) return fail();
            if (beyond_ascii && !text::is_valid_utf8(std::string_view(text, static_cast<std::size_t>(at_ - text))))
                return fail();
            ++at_;
            if (at(',')) {
                ++at_;
                continue;
            }
            if (!line_start(inner - 2) || !at(']')) return fail();
            ++at_;
            return builder_.kept(std::string_view(start, static_cast<std::size_t>(at_ - start)), level);
        }
    }

    // At the opening quote.
    bool string(std::string& out) {
        ++at_;
        const char* run = at_;
        bool beyond_ascii = false;
        for (;;) {
            bool run_beyond_ascii = false;
            at_ = plain_run(at_, end_, run_beyond_ascii);
            beyond_ascii |= run_beyond_ascii;
            if (at_ == end_ || static_cast<unsigned char>(*at_) < 0x20) return false;
            out.append(run, at_);
            if (*at_ == '"') break;
            // A backslash.
            if (++at_ == end_) return false;
            switch (*at_) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                default: return false;
            }
            run = ++at_;
        }
        ++at_;
        // An escape stands for an ASCII byte, which never continues a
        // sequence: the string is as valid as the bytes it was read from.
        return !beyond_ascii || text::is_valid_utf8(out);
    }

    bool number() {
        const bool negative = at('-');
        if (negative) ++at_;
        const char* digits = at_;
        std::uint64_t value = 0;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') value = value * 10 + static_cast<std::uint64_t>(*at_++ - '0');
        const auto count = static_cast<std::size_t>(at_ - digits);
        // Up to 19 digits fit an unsigned number and 18 a negative one; a
        // leading zero is the library's to refuse, "-0" to read.
        if (count == 0 || count > (negative ? 18U : 19U) || (*digits == '0' && (count > 1 || negative))) return false;
        if (at('.') || at('e') || at('E')) return false;
        return negative ? builder_.number_integer(-static_cast<std::int64_t>(value)) : builder_.number_unsigned(value);
    }

    const char* at_;
    const char* end_;
    Builder& builder_;
    std::span<const std::string_view> keep_;
};

// The text as a document, when the run reader reads it whole.
std::optional<Json> read_runs(std::string_view text) {
    Json doc;
    Builder builder(doc);
    if (!RunReader(text, builder).read()) return std::nullopt;
    return doc;
}

// nullopt with the parser's message in `error` when the text is not JSON.
std::optional<Json> build(std::string_view text, std::string& error) {
    Json doc;
    Builder builder(doc);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
        error = builder.error();
        return std::nullopt;
    }
    return doc;
}

}  // namespace

Json parse(std::string_view text) {
    if (auto doc = read_runs(text)) return std::move(*doc);
    if (too_deep(text)) throw Error(fmt::format("JSON nested deeper than {} levels", kMaxDepth));
    if (has_nul(text)) throw Error(fmt::format("unexpected NUL byte at offset {} of the JSON text", text.find('\0')));
    std::string error;
    auto doc = build(text, error);
    if (!doc) throw Error(error);
    return std::move(*doc);
}

std::optional<Json> try_parse(std::string_view text) {
    if (auto doc = read_runs(text)) return doc;
    if (too_deep(text) || has_nul(text)) return std::nullopt;
    std::string error;
    return build(text, error);
}

std::optional<Json> try_parse_keeping(std::string_view text, std::span<const std::string_view> path) {
    Json doc;
    Builder builder(doc);
    if (RunReader(text, builder, path).read()) return doc;
    return try_parse(text);
}

std::optional<std::vector<std::string_view>> kept_strings(const Json& value) {
    auto text = kept_text(value);
    if (!text) return std::nullopt;
    // Kept only as strings with no escape: each runs from a quote to the next.
    std::vector<std::string_view> strings;
    for (auto open = text->find('"'); open != std::string_view::npos; open = text->find('"')) {
        const auto close = text->find('"', open + 1);
        if (close == std::string_view::npos) break;
        strings.push_back(text->substr(open + 1, close - open - 1));
        text->remove_prefix(close + 1);
    }
    return strings;
}

bool is_count(const Json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::optional<std::uint64_t> as_count(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> get_string(const Json& obj, std::string_view key) { return read::text(&obj, key); }

namespace read {

const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

const Json* member(const Json* obj, std::string_view key) { return obj ? member(*obj, key) : nullptr; }

Json member_or_null(const Json& obj, std::string_view key) {
    const Json* value = member(obj, key);
    return value ? *value : Json(nullptr);
}

std::optional<std::string> text(const Json* obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::uint64_t> count(const Json* obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v ? as_count(*v) : std::nullopt;
}

const Json* array(const Json* obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v && v->is_array() ? v : nullptr;
}

std::vector<std::string> strings_of(const Json* list) {
    std::vector<std::string> out;
    if (list && list->is_array())
        for (const auto& e : *list)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::vector<std::string> strings(const Json* obj, std::string_view key) { return strings_of(array(obj, key)); }

}  // namespace read

bool swap_remove(Json& obj, std::string_view key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return false;
    std::string last_key;
    for (const auto& [k, v] : obj.items()) last_key = k;
    if (last_key == key) {
        obj.erase(it);
        return true;
    }
    // Rebuild with the last member moved into the removed member's slot.
    Json rebuilt = Json::object();
    Json last_value = std::move(obj[last_key]);
    for (auto& [k, v] : obj.items()) {
        if (k == last_key) continue;
        if (k == key)
            rebuilt[last_key] = std::move(last_value);
        else
            rebuilt[k] = std::move(v);
    }
    obj = std::move(rebuilt);
    return true;
}

}  // namespace vorl_duvu::core::json
