#include "core/text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vorl_duvu::core::text {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(TextUtf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        // A truncated 4-byte sequence is one maximal subpart.
        {"\xF0\x9F\x98", kFffd},
        {"a\xF0\x9F\x98z", "a" + kFffd + "z"},
        // Overlong forms: C0 never starts a sequence, so each byte stands alone.
        {"\xC0\x80", kFffd + kFffd},
        {"\xE0\x80\x80", kFffd + kFffd + kFffd},
        // Surrogates encoded in UTF-8 are invalid.
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},
        // Beyond U+10FFFF.
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"\xF5", kFffd},
        {"\x80\xBF", kFffd + kFffd},
        // A lead byte followed by a new lead byte: the second starts afresh.
        {"\xE2\x82\xC3\xA9", kFffd + "\xC3\xA9"},
        {"\xFF", kFffd},
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(lossy_utf8(in), want) << testing::PrintToString(in);
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(in)));
    }
}

TEST(TextUtf8, Validity) {
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"));
    EXPECT_TRUE(is_valid_utf8(kFffd));  // a real U+FFFD is valid text
    EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
    for (const std::string bad : {"\xC0\x80", "\xF0\x9F\x98", "\xED\xA0\x80", "\xC3", "a\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
    // Plain runs are passed over eight bytes at a time: a bad byte at, just
    // before and after such a run's edge is still found, and a character
    // that straddles one is still whole.
    const std::string run(8, 'a');
    for (const std::string& bad : {run + "\x80", std::string(7, 'a') + "\xC3", "\xC3" + run, run + run + "\xED\xA0\x80",
                                   run + "\xF0\x9F\x98" + run})
        EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
    EXPECT_TRUE(is_valid_utf8(std::string(13, 'a') + "\xF0\x9F\x98\x80" + run));
}

TEST(TextUtf8, DecodeEncodeRoundTrip) {
    const std::u32string scalars = {U'a', 0xE9, 0x20AC, 0x1F600, 0x10FFFF};
    const std::string bytes = encode(scalars);
    EXPECT_EQ(bytes, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
    EXPECT_EQ(decode(bytes), scalars);
    EXPECT_EQ(decode("x\xC0\x80"), (std::u32string{U'x', 0xFFFD, 0xFFFD}));
}

TEST(TextWhiteSpace, TrimUsesTheUnicodeProperty) {
    const std::string ideographic = "\xE3\x80\x80";  // U+3000
    const std::string nel = "\xC2\x85";              // U+0085
    const std::string nbsp = "\xC2\xA0";             // U+00A0
    const std::string zwsp = "\xE2\x80\x8B";         // U+200B, not White_Space
    EXPECT_EQ(trim(ideographic + nel + " \t\n x y " + nbsp + ideographic), "x y");
    EXPECT_EQ(trim(zwsp + "x" + zwsp), zwsp + "x" + zwsp);
    EXPECT_EQ(trim_start(nel + "x "), "x ");
    EXPECT_EQ(trim_end(" x" + nel), " x");
    EXPECT_EQ(trim(" \t\r\n\v\f"), "");
    EXPECT_EQ(trim(""), "");
    // An invalid byte is not white space and stays where it is.
    EXPECT_EQ(trim(" \xFF "), "\xFF");
    EXPECT_TRUE(contains_white_space("a" + ideographic + "b"));
    EXPECT_FALSE(contains_white_space("a" + zwsp + "b"));
}

TEST(TextWhiteSpace, SplitDropsEmptyPieces) {
    const std::string ideographic = "\xE3\x80\x80";
    EXPECT_EQ(split_white_space("  a \t b" + ideographic + ideographic + "c\xC3\xA9  "),
              (std::vector<std::string>{"a", "b", "c\xC3\xA9"}));
    EXPECT_TRUE(split_white_space(" \n ").empty());
    EXPECT_TRUE(split_white_space("").empty());
}

TEST(TextCount, CharCountAndTakeCharsNeverCutAScalarValue) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
    EXPECT_EQ(char_count(s), 5u);
    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count("\xC0\x80"), 2u);  // invalid bytes count one each
    EXPECT_EQ(char_count("\xF0\x9F\x98"), 1u);
    const std::pair<std::size_t, std::string> cuts[] = {
        {0, ""},
        {1, "a"},
        {2, "a\xC3\xA9"},
        {3, "a\xC3\xA9\xE2\x82\xAC"},
        {4, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {5, s},
        {99, s},
    };
    for (const auto& [n, want] : cuts) EXPECT_EQ(take_chars(s, n), want) << n;
}

TEST(TextCase, FullCaseMappingThroughIcu) {
    EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");
    EXPECT_EQ(to_upper("\xC3\x9F"), "SS");
    EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
    // Root locale: no Turkish dotless i.
    EXPECT_EQ(to_upper("i"), "I");
    EXPECT_EQ(ascii_lower("\xC3\x89" "Ab"), "\xC3\x89" "ab");
    EXPECT_EQ(ascii_upper("\xC3\xA9zA"), "\xC3\xA9ZA");
    EXPECT_TRUE(iequals_ascii("PkG-Name", "pkg-name"));
    EXPECT_FALSE(iequals_ascii("pkg", "pkgs"));
}

// ASCII text is mapped without ICU; the answer must be the one ICU gives,
// whatever the mix, and text that is not valid UTF-8 reads as U+FFFD.
TEST(TextCase, RootLocaleMappingOfAsciiMixedAndInvalidText) {
    const auto repeat = [](std::string_view piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    const std::string six_iota_dialytika_tonos = repeat("\xCE\x90", 6);
    struct Case {
        std::string in, lower, upper;
    };
    const Case cases[] = {
        {"", "", ""},
        {"GET", "get", "GET"},
        {"Registry.Example.COM", "registry.example.com", "REGISTRY.EXAMPLE.COM"},
        {std::string("a\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
        {"@[`{ 09~", "@[`{ 09~", "@[`{ 09~"},
        // One letter outside ASCII sends the whole text through ICU.
        {"Stra\xC3\x9F"
         "e",
         "stra\xC3\x9F"
         "e",
         "STRASSE"},
        // Final sigma takes its own form in lower case.
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
        // One letter becoming three: the buffer grows.
        {"\xCE\x90\xCE\x90\xCE\x90", "\xCE\x90\xCE\x90\xCE\x90",
         "\xCE\x99\xCC\x88\xCC\x81\xCE\x99\xCC\x88\xCC\x81\xCE\x99\xCC\x88\xCC\x81"},
        // Six of them map to 18 UTF-16 units, more than the first guess of
        // the mapped length holds.
        {six_iota_dialytika_tonos, six_iota_dialytika_tonos, repeat("\xCE\x99\xCC\x88\xCC\x81", 6)},
        // Dotted capital I lowers to i plus a combining dot in the root locale.
        {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},
        {"A\xFF"
         "b",
         "a" + kFffd + "b", "A" + kFffd + "B"},
        {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80X"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
        EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
    }
}

TEST(TextSimilarity, JaroKnownValues) {
    const std::tuple<std::string, std::string, double> cases[] = {
        {"MARTHA", "MARHTA", 0.944444},
        {"DIXON", "DICKSONX", 0.766667},
        {"JELLYFISH", "SMELLYFISH", 0.896296},
        {"page", "pgae", 0.916667},
        {"abc", "abc", 1.0},
        {"abc", "xyz", 0.0},
        {"", "", 1.0},
        {"", "a", 0.0},
        {"a", "a", 1.0},
    };
    for (const auto& [a, b, want] : cases) {
        EXPECT_NEAR(jaro(a, b), want, 1e-5) << a << " / " << b;
        EXPECT_NEAR(jaro(b, a), want, 1e-5) << b << " / " << a;
    }
    EXPECT_GT(jaro("page", "pgae"), 0.7);
    // Counted over scalar values: one differing accented letter is one character.
    EXPECT_NEAR(jaro("caf\xC3\xA9", "cafe"), jaro("cafx", "cafe"), 1e-12);
}

TEST(TextSimilarity, LevenshteinCountsScalarValues) {
    const std::tuple<std::string, std::string, std::size_t> cases[] = {
        {"kitten", "sitting", 3},
        {"", "", 0},
        {"", "abc", 3},
        {"flaw", "lawn", 2},
        {"caf\xC3\xA9", "cafe", 1},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE6\x97\xA5\xE6\x9C\xAC", 1},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", 1},
    };
    for (const auto& [a, b, want] : cases) {
        EXPECT_EQ(levenshtein(a, b), want) << a << " / " << b;
        EXPECT_EQ(levenshtein(b, a), want) << b << " / " << a;
    }
}

TEST(TextOneLine, ControlCharactersNeverReachTheTerminal) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain é ✓", "plain é ✓"},
        {"a\nb\r\nc\td", "a b  c d"},
        {"\x1b[31mred", "\xEF\xBF\xBD[31mred"},
        {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
        {"del\x7f", "del\xEF\xBF\xBD"},
        {"c1\xC2\x9B" "2J", "c1\xEF\xBF\xBD" "2J"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(one_line(in), out) << in;
}

TEST(TextUrls, UserinfoIsNeverShown) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:pass@host:8080/api?q=a@b", "http://host:8080/api?q=a@b"},
        {"https://tok@registry.example", "https://registry.example"},
        {"https://u:p@ss@host/x", "https://host/x"},
        {"http://host/path@x", "http://host/path@x"},
        {"http://host?who=a@b", "http://host?who=a@b"},
        {"http://[::1]:9/x", "http://[::1]:9/x"},
        {"no scheme user@host", "no scheme user@host"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(without_userinfo(in), out) << in;
}

}  // namespace
}  // namespace vorl_duvu::core::text
