/*
 * Works on UTF-8 text by scalar value: checks, repairs, trims, splits and counts it, changes its
 * case and measures how alike two texts are. One decoder underlies the checking, trimming,
 * splitting and counting and, through `decode`, both measures, so an invalid sequence is one
 * U+FFFD to them alike. Case changes go through ICU, by way of UTF-16, only when the text holds
 * more than ASCII; the URL, prefix and ASCII helpers work on plain bytes. Functions that return a
 * string_view return a part of their argument, whose storage must outlive the result.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/icu_api.hpp"

namespace vorl_duvu::core::text {

namespace {

// Decodes one scalar value at `i`. On success returns the value and sets
// `len`; on an invalid sequence returns U+FFFD with `len` the length of the
// maximal invalid subpart (at least 1), as the Unicode standard recommends.
char32_t decode_one(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    std::size_t need;
    char32_t cp;
    // The range allowed for the second byte alone; later bytes take 80 to BF. The lead bytes below
    // narrow it where the full range would let in a value UTF-8 forbids.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out, as they could only start an overlong form of an ASCII character;
    // they fall to the last branch with stray continuation bytes and F5 to FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // After E0 a second byte below A0 would spell a value under U+0800, which has a shorter
        // form; after ED one above 9F would spell a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // After F0 a second byte below 90 would be overlong (under U+10000); after F4 one above 8F
        // would pass U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        len = 1;
        return 0xFFFD;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) break;
        // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 0x82, then 0x20AC,
        // the euro sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Stopped early, by the end of the text or a byte out of range. `k` counts the bytes that did
    // fit, and the one that did not is decoded anew: E2 82 41 gives U+FFFD with length 2, then
    // "A".
    if (k <= need) {
        len = k;
        return 0xFFFD;
    }
    len = need + 1;
    return cp;
}

// Calls `f` with the value, its byte offset and its byte length, in order. As `decode_one` never
// gives a length of 0, the loop ends on any input.
template <class F>
void for_each_scalar(std::string_view s, F&& f) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len;
        const char32_t c = decode_one(s, i, len);
        f(c, i, len);
        i += len;
    }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII needs no decoding: state files and bodies are mostly that,
        // passed over eight bytes at a time.
        std::uint64_t eight = 0;
        if (s.size() - i >= sizeof eight) {
            // Copied rather than read through a cast pointer, since the offset may not be aligned.
            // The mask tests the top bit of all eight bytes, which ASCII leaves clear.
            std::memcpy(&eight, s.data() + i, sizeof eight);
            if ((eight & 0x8080808080808080ULL) == 0) {
                i += sizeof eight;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        const char32_t c = decode_one(s, i, len);
        // U+FFFD may also stand in the text itself, as EF BF BD, which is valid. The length alone
        // does not tell the two apart: a cut F0 90 80 also gives length 3, so the bytes are
        // compared.
        if (c == 0xFFFD && !(len == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
        i += len;
    }
    return true;
}

// Expects a scalar value: surrogates and values above U+10FFFF are not checked for. For example,
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

namespace {
// Copies `s` with invalid sequences as U+FFFD and each scalar value that
// `replace` maps to something other than 0 written as that value.
template <class F>
std::string rewrite(std::string_view s, F&& replace) {
    std::string out;
    out.reserve(s.size());
    for_each_scalar(s, [&](char32_t c, std::size_t i, std::size_t len) {
        // `replace` is never asked about U+FFFD, so no caller can undo the repair of an invalid
        // sequence. A result of 0 means "keep", and the original bytes are then copied.
        const char32_t r = c == 0xFFFD ? c : replace(c);
        if (r != 0)
            append_utf8(out, r);
        else
            out.append(s.substr(i, len));
    });
    return out;
}
}  // namespace

std::string lossy_utf8(std::string_view s) {
    return rewrite(s, [](char32_t) -> char32_t { return 0; });
}

std::string one_line(std::string_view s) {
    return rewrite(s, [](char32_t c) -> char32_t {
        // Each character is replaced on its own, so "\r\n" becomes two spaces. The other control
        // characters, NUL and DEL among them, become U+FFFD and so stay noticeable.
        if (c == '\n' || c == '\r' || c == '\t') return ' ';
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return 0xFFFD;
        return 0;
    });
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    // The byte count is an upper bound, as each element comes from at least one byte.
    out.reserve(s.size());
    for_each_scalar(s, [&](char32_t c, std::size_t, std::size_t) { out += c; });
    return out;
}

std::string encode(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

// The characters with Unicode's White_Space property. The zero width space U+200B is not one of
// them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len;
        const char32_t c = decode_one(s, i, len);
        if (!is_white_space(c)) break;
        i += len;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    // Scan forward remembering the end of the last non-space scalar value.
    std::size_t end = 0;
    for_each_scalar(s, [&](char32_t c, std::size_t i, std::size_t len) {
        if (!is_white_space(c)) end = i + len;
    });
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool contains_white_space(std::string_view s) {
    bool found = false;
    for_each_scalar(s, [&](char32_t c, std::size_t, std::size_t) { found = found || is_white_space(c); });
    return found;
}

std::vector<std::string> split_white_space(std::string_view s) {
    std::vector<std::string> out;
    // npos means that no word is open. Runs of white space therefore add no empty entries: in " ab
    // c" a word opens at 1 and closes at 3, the second space closes nothing, and "c" opens at 5.
    std::size_t start = std::string_view::npos;
    for_each_scalar(s, [&](char32_t c, std::size_t i, std::size_t) {
        if (is_white_space(c)) {
            if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
    });
    // A word that reaches the end of the text has no white space after it to close it.
    if (start != std::string_view::npos) out.emplace_back(s.substr(start));
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for_each_scalar(s, [&](char32_t, std::size_t, std::size_t) { ++n; });
    return n;
}

// Cuts only between decoded sequences, never inside a valid character. An `n` beyond the length
// gives the whole text.
std::string_view take_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    while (i < s.size() && n > 0) {
        std::size_t len;
        decode_one(s, i, len);
        i += len;
        --n;
    }
    return s.substr(0, i);
}

namespace {

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

[[noreturn]] void icu_failed(const char* step, UErrorCode status) {
    throw Error(
        fmt::format("cannot change the case of a text: {} failed (ICU error {})", step, static_cast<int>(status)));
}

// Runs an ICU conversion into `out`, growing it once when ICU reports the
// length it needs.
template <class Out, class Call>
void convert(Out& out, const char* step, Call call) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = call(out.data(), static_cast<int32_t>(out.size()), status);
    // ICU returns the length it needs along with this status. The status must be cleared before
    // the second call, because ICU functions do nothing when handed a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<std::size_t>(length));
        status = U_ZERO_ERROR;
        length = call(out.data(), static_cast<int32_t>(out.size()), status);
    }
    if (U_FAILURE(status) || length < 0) icu_failed(step, status);
    // Cuts the buffer to what was written, so the next step of `icu_case` can take size() as the
    // true length. A result that fills the buffer exactly has no terminating NUL, which is only a
    // warning to ICU and not needed here.
    out.resize(static_cast<std::size_t>(length));
}

// Full case mapping in the root locale. In ASCII text the only changes are
// A-Z to a-z (or back), exactly what ICU does there, so such text never
// opens ICU. Invalid UTF-8 becomes U+FFFD.
std::string icu_case(std::string_view s, bool upper) {
    if (is_ascii(s)) return upper ? ascii_upper(s) : ascii_lower(s);
    // Bounded so every buffer below (up to 9 bytes out per byte in) has an
    // int32_t length, as ICU needs.
    if (s.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 16))
        throw Error("cannot change the case of a text: it is too long");
    const auto& api = detail::icu();
    const auto size = static_cast<int32_t>(s.size());
    // UTF-16 never needs more units than UTF-8 has bytes.
    std::u16string wide(s.size(), u'\0');
    convert(wide, "reading UTF-8", [&](char16_t* out, int32_t capacity, UErrorCode& status) {
        int32_t length = 0;
        api.from_utf8(out, capacity, &length, s.data(), size, 0xFFFD, nullptr, &status);
        return length;
    });
    // Mapping may lengthen a text, so this is a first guess that `convert` enlarges if needed.
    // Upper-casing "ß" goes from 2 bytes to 1 unit, then to the 2 units "SS", then to 2 bytes.
    std::u16string mapped(wide.size() + 8, u'\0');
    convert(mapped, "case mapping", [&](char16_t* out, int32_t capacity, UErrorCode& status) {
        // "": the root locale, never the process's default one.
        const auto map = upper ? api.to_upper : api.to_lower;
        return map(out, capacity, wide.data(), static_cast<int32_t>(wide.size()), "", &status);
    });
    // One UTF-16 unit takes at most three UTF-8 bytes; a surrogate pair takes four for its two
    // units.
    std::string narrow(mapped.size() * 3, '\0');
    convert(narrow, "writing UTF-8", [&](char* out, int32_t capacity, UErrorCode& status) {
        int32_t length = 0;
        api.to_utf8(out, capacity, &length, mapped.data(), static_cast<int32_t>(mapped.size()), 0xFFFD, nullptr,
                    &status);
        return length;
    });
    return narrow;
}

}  // namespace

std::string to_lower(std::string_view s) { return icu_case(s, false); }
std::string to_upper(std::string_view s) { return icu_case(s, true); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Folding A-Z keeps the length, so texts of different sizes differ without being copied.
// Characters outside ASCII must match byte for byte.
bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

double jaro(std::string_view a_text, std::string_view b_text) {
    const auto a = decode(a_text);
    const auto b = decode(b_text);
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    const std::size_t longer = std::max(a.size(), b.size());
    // How far apart two equal characters may stand and still match. Without the guard, a longest
    // length of 1 would compute 0 - 1 and wrap around.
    const std::size_t window = longer / 2 == 0 ? 0 : longer / 2 - 1;
    std::vector<bool> a_hit(a.size()), b_hit(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > window ? i - window : 0;
        const std::size_t hi = std::min(b.size(), i + window + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            // Each character of `b` is matched at most once, by the first equal one of `a` that
            // reaches it.
            if (!b_hit[j] && a[i] == b[j]) {
                a_hit[i] = b_hit[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0) return 0.0;
    // Pairs the matched characters of both texts in order and counts the pairs that differ. Both
    // sides have the same number of hits, so the inner search for the next hit in `b` stays in
    // range.
    std::size_t transpositions = 0, j = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_hit[i]) continue;
        while (!b_hit[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    const double m = static_cast<double>(matches);
    // Half the differing pairs count as transpositions. "MARTHA" and "MARHTA" have window 2, 6
    // matches and 2 differing pairs: (1 + 1 + 5/6) / 3, about 0.944.
    return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

std::size_t levenshtein(std::string_view a_text, std::string_view b_text) {
    const auto a = decode(a_text);
    const auto b = decode(b_text);
    // A single row of the distance table, overwritten for each character of `a`; it starts as the
    // cost of building each prefix of `b` from nothing.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // The previous row's value at j - 1, saved because the row is overwritten in place. For
        // "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, so the distance is 1.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

std::string without_userinfo(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const std::size_t authority = scheme_end + 3;
    const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    // The last "@" ends the userinfo: a password may itself hold one.
    const auto at = url.substr(authority, authority_end - authority).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator goes before each part but the first, so empty parts still keep theirs and
        // an empty list gives an empty string.
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace vorl_duvu::core::text
