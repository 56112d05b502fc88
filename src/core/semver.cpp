/*
 * Parses versions, orders them, tests them against a range and works out the next one. parse() is
 * the gate for all of it: where it fails, cmp() falls back to comparing the raw texts,
 * range_includes() gives no answer and bump() throws. cmp() and range_includes() share
 * cmp_parsed(), so a range bound and a plain comparison agree on order. Build text is checked for
 * form but not kept, so it has no part in the ordering.
 */
#include "core/semver.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace vorl_duvu::core::semver {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The dot is included so that one run covers a whole dotted list such as "beta.1"; '+' is left
// out, which is what ends a pre-release where the build text starts.
bool is_ident_char(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-';
}

// Reads a run of ASCII digits at `i` as a 64-bit number; absent when the run
// is empty or the value does not fit.
std::optional<std::uint64_t> read_number(std::string_view s, std::size_t& i) {
    const std::size_t start = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    // The cursor stays past the digits even when the number turns out not to fit; parse() gives up
    // on any absent number, so it does not read on from there.
    if (i == start) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data() + start, s.data() + i, value);
    if (ec != std::errc{} || end != s.data() + i) return std::nullopt;
    return value;
}

// Length of the run of pre-release/build characters at `i`.
std::size_t ident_run(std::string_view s, std::size_t i) {
    std::size_t j = i;
    while (j < s.size() && is_ident_char(s[j])) ++j;
    return j - i;
}

// True for an empty text as well, so an empty identifier is treated as numeric in
// cmp_prerelease(), and bump() has to test for emptiness itself.
bool all_ascii_digits(std::string_view s) {
    for (char c : s)
        if (!is_ascii_digit(c)) return false;
    return true;
}

// Gives at least one piece, even for an empty text, so taking the last one is valid. The pieces
// are views into `s` and last as long as its bytes do.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Numeric identifiers order as signed 64-bit numbers; the empty identifier
// and one too large to fit count as 0.
std::int64_t numeric_value(std::string_view s) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return 0;
    return v;
}

std::strong_ordering bytewise(std::string_view a, std::string_view b) {
    const int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Without the test the largest number would wrap to 0 and the bumped version would order below the
// current one. `current` serves the message alone.
std::uint64_t plus_one(std::uint64_t n, std::string_view current) {
    if (n == kMax)
        throw Error(fmt::format(
            "cannot bump '{}': a version number would exceed 18446744073709551615", current));
    return n + 1;
}

}  // namespace

// One cursor moves left to right, and each part must start exactly where the one before it
// stopped. "1.2.3-beta.1+x7" gives 1, 2, 3 and the pre-release "beta.1".
std::optional<Version> parse(std::string_view text) {
    const std::string_view s = text::trim(text);
    std::size_t i = 0;
    Version v;
    auto major = read_number(s, i);
    if (!major || i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
    auto minor = read_number(s, i);
    if (!minor || i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
    auto patch = read_number(s, i);
    if (!patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    // Just the first hyphen separates; later ones belong to the pre-release, so "1.2.3-a-b" has
    // "a-b". A hyphen with nothing after it makes the whole text invalid.
    if (i < s.size() && s[i] == '-') {
        const std::size_t n = ident_run(s, i + 1);
        if (n == 0) return std::nullopt;
        v.pre = std::string(s.substr(i + 1, n));
        i += 1 + n;
    }
    if (i < s.size() && s[i] == '+') {
        const std::size_t n = ident_run(s, i + 1);
        if (n == 0) return std::nullopt;
        i += 1 + n;
    }
    if (i != s.size()) return std::nullopt;
    return v;
}

// The first identifier that differs decides: "beta.2" is below "beta.10" because both are numbers,
// "1" is below "alpha" because a number goes before a word, and "beta" is below "beta.1" because
// it runs out first.
std::strong_ordering cmp_prerelease(std::string_view x, std::string_view y) {
    const auto xs = split_dots(x);
    const auto ys = split_dots(y);
    for (std::size_t k = 0;; ++k) {
        // These three tests come before the indexing below, and they also end the loop, since `k`
        // reaches the shorter list's size at the latest.
        if (k == xs.size() && k == ys.size()) return std::strong_ordering::equal;
        if (k == xs.size()) return std::strong_ordering::less;
        if (k == ys.size()) return std::strong_ordering::greater;
        const bool xn = all_ascii_digits(xs[k]);
        const bool yn = all_ascii_digits(ys[k]);
        std::strong_ordering o = std::strong_ordering::equal;
        if (xn && yn)
            o = numeric_value(xs[k]) <=> numeric_value(ys[k]);
        else if (xn)
            o = std::strong_ordering::less;
        else if (yn)
            o = std::strong_ordering::greater;
        else
            o = bytewise(xs[k], ys[k]);
        if (o != 0) return o;
    }
}

namespace {

std::strong_ordering cmp_parsed(const Version& a, const Version& b) {
    if (auto o = a.major <=> b.major; o != 0) return o;
    if (auto o = a.minor <=> b.minor; o != 0) return o;
    if (auto o = a.patch <=> b.patch; o != 0) return o;
    // A release is above its own pre-releases: 1.0.0 is above 1.0.0-beta.1. Settling the absent
    // cases here is also what makes the dereferences below valid.
    if (!a.pre && !b.pre) return std::strong_ordering::equal;
    if (!a.pre) return std::strong_ordering::greater;
    if (!b.pre) return std::strong_ordering::less;
    return cmp_prerelease(*a.pre, *b.pre);
}

}  // namespace

std::strong_ordering cmp(std::string_view a, std::string_view b) {
    const auto pa = parse(a);
    const auto pb = parse(b);
    // One invalid side is enough to compare both as raw text, so "1.10.0" and "1.9.0" order by
    // number, but "1.10" and "1.9.0" by bytes, which puts "1.10" first.
    if (!pa || !pb) return bytewise(a, b);
    return cmp_parsed(*pa, *pb);
}

std::optional<bool> range_includes(std::string_view range, std::string_view version) {
    const std::string_view r = text::trim(range);
    // Answered before the version is parsed, so these ranges include even a version that is not
    // valid.
    if (r.empty() || r == "*" || r == "latest") return true;
    const auto v = parse(version);
    if (!v) return std::nullopt;
    const char op = r.front();
    // Just '~' and '^' are taken off. Another operator stays in the text and fails to parse, so
    // ">=1.0.0" gives no answer rather than false.
    const auto b = parse(op == '~' || op == '^' ? r.substr(1) : r);
    if (!b) return std::nullopt;
    // Ordering against B goes through the same comparison as cmp() on the texts.
    const auto against_b = cmp_parsed(*v, *b);
    // ~1.2.3 takes 1.2.9 but neither 1.3.0 nor 1.2.2.
    if (op == '~') return v->major == b->major && v->minor == b->minor && against_b >= 0;
    if (op == '^') {
        if (against_b < 0) return false;
        // Below the next breaking version. Written as "at most B's number"
        // so that a bound at the largest 64-bit number cannot wrap.
        if (b->major > 0) return v->major <= b->major;
        // The leftmost number that is not zero is the one held fixed: ^1.2.3 takes 1.9.0 but not
        // 2.0.0, ^0.2.3 takes 0.2.9 but not 0.3.0, and ^0.0.3 takes 0.0.3 but not 0.0.4. The lower
        // bound was settled above, so "at most" amounts to "equal" here.
        if (b->minor > 0) return v->major == 0 && v->minor <= b->minor;
        return v->major == 0 && v->minor == 0 && v->patch <= b->patch;
    }
    return against_b == 0;
}

std::string bump(std::string_view current, std::string_view kind) {
    const auto v = parse(current);
    if (!v) throw Error(fmt::format("current version '{}' is not valid semver", current));
    // An explicit version is returned as it was written, build text included, whatever its order
    // against the current one.
    if (parse(kind)) return std::string(kind);
    const auto M = v->major, m = v->minor, p = v->patch;
    if (kind == "patch") return fmt::format("{}.{}.{}", M, m, plus_one(p, current));
    if (kind == "minor") return fmt::format("{}.{}.0", M, plus_one(m, current));
    if (kind == "major") return fmt::format("{}.0.0", plus_one(M, current));
    if (kind == "premajor") return fmt::format("{}.0.0-beta.0", plus_one(M, current));
    if (kind == "preminor") return fmt::format("{}.{}.0-beta.0", M, plus_one(m, current));
    // A release asked for a pre-release moves to the next patch first: 1.2.3 gives 1.2.4-beta.0,
    // because 1.2.3-beta.0 would order below 1.2.3.
    if (kind == "prepatch" || (kind == "prerelease" && !v->pre))
        return fmt::format("{}.{}.{}-beta.0", M, m, plus_one(p, current));
    if (kind == "prerelease") {
        auto ids = split_dots(*v->pre);
        std::vector<std::string> out(ids.begin(), ids.end());
        const std::string_view last = ids.back();
        // A numeric ending is counted up, so "beta.1" becomes "beta.2". Any other gets a further
        // identifier, so "beta" becomes "beta.0", which orders above it for being longer.
        if (!last.empty() && all_ascii_digits(last)) {
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
            if (ec == std::errc::result_out_of_range) {
                // Too large for 64 bits: it orders as 0 already, so 1 is above it.
                out.back() = "1";
            } else if (n >= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
                // Pre-release numbers order as signed 64-bit values; a successor
                // past that range would not order above the current version.
                throw Error(fmt::format(
                    "cannot bump '{}': the pre-release number would exceed 9223372036854775807",
                    current));
            } else {
                out.back() = std::to_string(n + 1);
            }
        } else {
            out.emplace_back("0");
        }
        return fmt::format("{}.{}.{}-{}", M, m, p, text::join(out, "."));
    }
    throw Error(fmt::format(
        "unknown version bump kind: '{}'. Use patch/minor/major/premajor/preminor/prepatch/"
        "prerelease or an explicit semver like 1.2.3.",
        kind));
}

}  // namespace vorl_duvu::core::semver
