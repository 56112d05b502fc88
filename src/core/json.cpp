#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"

namespace vorl_duvu::core::json {

namespace {

void write_string(std::string& out, std::string_view raw) {
    static constexpr char hex[] = "0123456789abcdef";
    // Copied only when it must be repaired: a body held in memory may be large.
    const bool valid = text::is_valid_utf8(raw);
    const std::string repaired = valid ? std::string() : text::lossy_utf8(raw);
    const std::string_view s = valid ? raw : std::string_view(repaired);
    out += '"';
    // Runs that need no escape are appended whole: a record naming
    // thousands of files is mostly such runs.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

void write_float(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    char buf[64];
    const double mag = std::fabs(x);
    const bool fixed = x == 0.0 || (mag >= 1e-5 && mag < 1e16);
    auto res = std::to_chars(buf, buf + sizeof buf, x,
                             fixed ? std::chars_format::fixed : std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    if (fixed) {
        out += s;
        if (s.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    // to_chars gives "1e+20" / "1.5e-07": drop the "+" and the zero padding.
    const auto e = s.find('e');
    out += s.substr(0, e);
    out += 'e';
    std::string_view exp = s.substr(e + 1);
    if (exp.front() == '-') {
        out += '-';
        exp.remove_prefix(1);
    } else if (exp.front() == '+') {
        exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    out += exp;
}

void write(std::string& out, const Json& v, int indent, bool pretty) {
    auto newline = [&](int level) {
        if (!pretty) return;
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: write_float(out, v.get<double>()); break;
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::binary: out += "null"; break;
        case Json::value_t::discarded: out += "null"; break;
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& el : v) {
                if (!first) out += ',';
                first = false;
                newline(indent + 1);
                write(out, el, indent + 1, pretty);
            }
            newline(indent);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, el] : v.items()) {
                if (!first) out += ',';
                first = false;
                newline(indent + 1);
                write_string(out, key);
                out += pretty ? ": " : ":";
                write(out, el, indent + 1, pretty);
            }
            newline(indent);
            out += '}';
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
    write(out, value, 0, true);
    return out;
}

std::string to_compact(const Json& value) {
    std::string out;
    write(out, value, 0, false);
    return out;
}

std::string quote(std::string_view s) {
    std::string out;
    write_string(out, s);
    return out;
}

void append_quoted(std::string& out, std::string_view s) { write_string(out, s); }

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
    if (too_deep(text)) throw Error(fmt::format("JSON nested deeper than {} levels", kMaxDepth));
    if (has_nul(text)) throw Error(fmt::format("unexpected NUL byte at offset {} of the JSON text", text.find('\0')));
    std::string error;
    auto doc = build(text, error);
    if (!doc) throw Error(error);
    return std::move(*doc);
}

std::optional<Json> try_parse(std::string_view text) {
    if (too_deep(text) || has_nul(text)) return std::nullopt;
    std::string error;
    return build(text, error);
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
