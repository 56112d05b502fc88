#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_form.hpp"

using vorl_duvu::Json;
namespace json = vorl_duvu::core::json;

TEST(JsonWriter, PrettyLayoutKeepsInsertionOrderAndEmptyContainers) {
    Json v = Json::object();
    v["z"] = 1;
    v["a"] = Json::array({true, nullptr, "x"});
    v["empty_obj"] = Json::object();
    v["empty_arr"] = Json::array();
    v["nested"] = {{"k", Json::array({Json::object({{"deep", -2}})})}};
    EXPECT_EQ(json::to_pretty(v),
              "{\n"
              "  \"z\": 1,\n"
              "  \"a\": [\n"
              "    true,\n"
              "    null,\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"empty_obj\": {},\n"
              "  \"empty_arr\": [],\n"
              "  \"nested\": {\n"
              "    \"k\": [\n"
              "      {\n"
              "        \"deep\": -2\n"
              "      }\n"
              "    ]\n"
              "  }\n"
              "}");
    EXPECT_EQ(json::to_compact(v),
              R"({"z":1,"a":[true,null,"x"],"empty_obj":{},"empty_arr":[],"nested":{"k":[{"deep":-2}]}})");
}

TEST(JsonWriter, StringsEscapeOnlyWhatJsonRequires) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        // Runs of plain text between escapes, at either end and none at all.
        {"", R"("")"},
        {"\"x", R"("\"x")"},
        {"x\n", R"("x\n")"},
        {"a\"\"\\b", R"("a\"\"\\b")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"é ✓ 😀", "\"é ✓ 😀\""},
        // Invalid UTF-8 is replaced, never thrown on.
        {"a\xff"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_compact(Json(c.in)), c.out) << c.in;
}

// Plain text is passed over eight bytes at a time: a byte to escape, one
// beyond ASCII or one to repair is found at any offset of a longer string,
// and written, and read back, as it is alone.
TEST(JsonWriter, OneByteToEscapeIsFoundAtEveryOffset) {
    struct Case {
        std::string in, out;
        bool reads_back;
    } cases[] = {
        {"\"", "\\\"", true},
        {"\\", "\\\\", true},
        {"\n", "\\n", true},
        {"\x1f", "\\u001f", true},
        {std::string(1, '\0'), "\\u0000", true},
        {"\x7f", "\x7f", true},
        {"\xc3\xa9", "\xc3\xa9", true},
        {"\xff", "\xEF\xBF\xBD", false},
    };
    for (const auto& c : cases)
        for (std::size_t at = 0; at <= 17; ++at) {
            const std::string before(at, 'a');
            const std::string after(17 - at, 'b');
            const std::string written = json::to_compact(Json(before + c.in + after));
            EXPECT_EQ(written, "\"" + before + c.out + after + "\"") << at << " " << c.out;
            if (c.reads_back) {
                EXPECT_EQ(json::parse(written), Json(before + c.in + after)) << at << " " << c.out;
            }
        }
}

TEST(JsonWriter, InvalidUtf8InKeysAndDeepValuesStillSerialises) {
    Json v = Json::object();
    v["k\xc3"] = Json::array({"\xc3\x28"});
    EXPECT_EQ(json::to_compact(v), "{\"k\xEF\xBF\xBD\":[\"\xEF\xBF\xBD(\"]}");
}

TEST(JsonWriter, Numbers) {
    struct Case {
        Json in;
        std::string out;
    } cases[] = {
        {Json(0), "0"},
        {Json(-7), "-7"},
        {Json(18446744073709551615ull), "18446744073709551615"},
        {Json(5.0), "5.0"},
        {Json(0.0), "0.0"},
        {Json(-0.0), "-0.0"},
        {Json(0.1), "0.1"},
        {Json(1.5), "1.5"},
        {Json(123456.789), "123456.789"},
        {Json(1e15), "1000000000000000.0"},
        {Json(1e16), "1e16"},
        {Json(1e20), "1e20"},
        {Json(0.00001), "0.00001"},
        {Json(1.5e-7), "1.5e-7"},
        {Json(-2.5e300), "-2.5e300"},
        {Json(std::numeric_limits<double>::infinity()), "null"},
        {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_compact(c.in), c.out);
}

TEST(JsonParse, RejectsGarbageAndDeepNestingButKeepsOrder) {
    EXPECT_THROW(json::parse("{\"a\":1} x"), vorl_duvu::Error);
    EXPECT_THROW(json::parse(""), vorl_duvu::Error);
    EXPECT_FALSE(json::try_parse("[1,"));

    std::string ok_deep(128, '[');
    ok_deep += std::string(128, ']');
    EXPECT_TRUE(json::try_parse(ok_deep));
    std::string too_deep(129, '[');
    too_deep += std::string(129, ']');
    EXPECT_FALSE(json::try_parse(too_deep));
    // A million levels must fail cleanly, not overflow the stack.
    std::string hostile(1000000, '[');
    EXPECT_FALSE(json::try_parse(hostile));
    EXPECT_THROW(json::parse(hostile), vorl_duvu::Error);
    // Brackets inside strings do not count as nesting.
    EXPECT_TRUE(json::try_parse("\"" + std::string(500, '[') + "\""));

    // Hostile scalars are refused as absence or an Error, never another exception.
    for (const std::string bad : {"1e999", "-1e999", "\"\\ud800\"", "\"\xff\"", "01", "[1,]", "{\"a\"}", "nul"}) {
        EXPECT_FALSE(json::try_parse(bad)) << bad;
        EXPECT_THROW(json::parse(bad), vorl_duvu::Error) << bad;
    }
    EXPECT_EQ(json::to_compact(json::parse("123456789012345678901234567890")), "1.2345678901234568e29");

    auto v = json::parse(R"({"b":1,"a":2})");
    EXPECT_EQ(json::to_compact(v), R"({"b":1,"a":2})");
}

// The document is the library's own, member for member: a repeated key keeps
// its first place and takes the last value, below and above the size where the
// reader starts indexing an object's keys; a malformed text fails with the
// library's own message.
TEST(JsonParse, BuildsTheLibrarysDocumentInLinearTime) {
    std::string wide = "{";
    for (int i = 0; i < 40; ++i) wide += fmt::format("\"k{}\":{},", i % 25, i);
    wide += "\"z\":[{\"k1\":1,\"k1\":{\"x\":[]}}]}";
    for (const std::string text : {R"({"a":1,"b":2,"a":3})", R"([{"a":{"b":[1,{"c":null}]},"a":true}, 2.5, "s"])",
                                   R"({})", R"([])", R"("x")", R"(-7)", R"(18446744073709551615)", wide.c_str()}) {
        EXPECT_EQ(json::to_compact(json::parse(text)), json::to_compact(Json::parse(text))) << text;
    }
    for (const std::string bad : {"{\"a\":1,}", "[1 2]", "{\"a\" 1}", "tru"}) {
        try {
            json::parse(bad);
            ADD_FAILURE() << bad;
        } catch (const vorl_duvu::Error& e) {
            try {
                const Json library = Json::parse(bad);
                ADD_FAILURE() << json::to_compact(library);
            } catch (const nlohmann::json::exception& expected) {
                EXPECT_STREQ(e.what(), expected.what()) << bad;
            }
        }
    }

    // 200,000 keys: 2e10 key comparisons, minutes, when each key is looked up
    // by walking the members; a second or two when indexed, even sanitized.
    std::string big = "{";
    for (int i = 0; i < 200000; ++i) big += fmt::format("\"key{:06}\":{},", i, i);
    big.back() = '}';
    const auto start = std::chrono::steady_clock::now();
    const Json doc = json::parse(big);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_EQ(doc.size(), 200000U);
    EXPECT_EQ(doc.begin().key(), "key000000");
    EXPECT_EQ(doc["key199999"], 199999);
}

// The underlying reader takes a NUL byte for the end of its input; no NUL
// may pass as the end of a document, wherever it stands.
TEST(JsonParse, ANulByteAnywhereIsMalformed) {
    using namespace std::string_literals;
    for (const std::string& bad :
         {R"({"a":1})"s + '\0' + "x", R"({"a":1})"s + '\0', R"("a)"s + '\0' + R"(b")", "\0"s, " \0{}"s}) {
        EXPECT_FALSE(json::try_parse(bad)) << json::quote(bad);
        EXPECT_THROW(json::parse(bad), vorl_duvu::Error) << json::quote(bad);
    }
    try {
        json::parse(R"({"a":1})"s + '\0' + "x");
        ADD_FAILURE();
    } catch (const vorl_duvu::Error& e) {
        EXPECT_STREQ(e.what(), "unexpected NUL byte at offset 7 of the JSON text");
    }
    // An escaped NUL inside a string is a character like any other.
    EXPECT_EQ(json::parse(R"("a\u0000b")").get<std::string>(), "a"s + '\0' + "b");
}

namespace {

// The same document in every respect the writer or a reader could tell:
// each value's type (an unsigned number is not a signed one) and order.
void expect_same(const Json& ours, const Json& library, const std::string& where) {
    ASSERT_EQ(ours.type(), library.type()) << where;
    if (ours.is_object()) {
        ASSERT_EQ(ours.size(), library.size()) << where;
        auto l = library.items().begin();
        for (const auto& [key, value] : ours.items()) {
            ASSERT_EQ(key, l.key()) << where;
            expect_same(value, l.value(), where + "/" + key);
            ++l;
        }
    } else if (ours.is_array()) {
        ASSERT_EQ(ours.size(), library.size()) << where;
        for (std::size_t i = 0; i < ours.size(); ++i) expect_same(ours[i], library[i], fmt::format("{}/{}", where, i));
    } else {
        EXPECT_EQ(ours, library) << where;
    }
}

}  // namespace

// Most texts are read a run of bytes at a time, the rest by the library's
// reader; either way the document is the library's, value for value and
// type for type, and what the library refuses is refused. The table mixes
// what the quick reader takes whole with what makes it give up at the
// start, the middle or the very end of a text.
TEST(JsonParse, EveryTextReadsAsTheLibraryReadsIt) {
    using namespace std::string_literals;
    std::string facts = "{\"device\":\"254:0\",\"files\":[";
    for (int i = 0; i < 50; ++i)
        facts += fmt::format("\"{} 512 1797494761000000000 1797494797965776398 100644 sha256-{:064} data/f {}.bin\",",
                             i, i, i);
    facts.back() = ']';
    facts += "}";
    const std::vector<std::string> texts = {
        facts,
        "{\n  \"a\": [\n    1,\n    {}\n  ],\r\n\t\"b\": []\n}",
        R"(["", "q\"b\\s\/", "\b\f\n\r\t", "é ✓ 😀", "x\ty"])",
        // Whole numbers at the bounds of each type, and past them.
        "[0, 7, 9999999999999999999, 18446744073709551615, 18446744073709551616]",
        "[-1, -999999999999999999, -9223372036854775808, -9223372036854775809, -0]",
        // A fraction or exponent, first or last.
        "1.5",
        R"({"a":[1,2,"x"],"b":{"c":[true,false,null]},"z":1e3})",
        "[1E2, 2.0, -0.5]",
        // A \u escape, a surrogate pair among them.
        R"({"a":"plain","b":"\u00e9\ud83d\ude00"})",
        // A byte order mark, which the library passes over.
        "\xEF\xBB\xBF{\"a\":1}",
        R"({"a":1,"b":2,"a":{"c":3}})",
    };
    for (const auto& text : texts) {
        const Json library = Json::parse(text);
        expect_same(json::parse(text), library, text.substr(0, 60));
        const auto tried = json::try_parse(text);
        ASSERT_TRUE(tried) << text;
        expect_same(*tried, library, text.substr(0, 60));
    }
    for (const std::string& bad :
         {"\"\xC3\\n\xA9\""s, "\"\xED\xA0\x80\""s, "\"\xC3\""s, "\"a\tb\""s, "\"abc"s, "\"\\x\""s, "-"s, "- 1"s,
          "[1] [2]"s, "{\"a\":1 \"b\":2}"s, "[01]"s, "{\"a\":}"s, "{1:2}"s, "[true false]"s, "falsy"s}) {
        EXPECT_FALSE(json::try_parse(bad)) << bad;
        EXPECT_THROW(json::parse(bad), vorl_duvu::Error) << bad;
        EXPECT_FALSE(Json::accept(bad)) << bad;
    }
}

// Whether a document would be written as a text, told without writing it:
// only the very bytes to_pretty gives hold, not one more or fewer, nor the
// same document spelled otherwise.
TEST(JsonWriter, APrettyFormIsOnlyTheBytesThePrettyWriterGives) {
    Json doc = Json::object();
    doc["name"] = "a\"b/é";
    doc["list"] = Json::array({1, -2, 2.5, true, nullptr, Json::object(), Json::array()});
    doc["nested"] = {{"k", {{"deep", "v"}}}};
    const std::string pretty = json::to_pretty(doc);
    EXPECT_TRUE(json::is_pretty_form(doc, pretty));
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string out = pretty;
        const auto at = out.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return out.replace(at, from.size(), to);
    };
    const std::vector<std::pair<const char*, std::string>> others = {
        {"empty", ""},
        {"cut short by one byte", pretty.substr(0, pretty.size() - 1)},
        {"a final line feed", pretty + "\n"},
        {"the first byte", "[" + pretty.substr(1)},
        {"one blank fewer", replaced("\n      \"deep\"", "\n     \"deep\"")},
        {"one blank more", replaced("\n  \"list\"", "\n   \"list\"")},
        {"a tab for blanks", replaced("\n  \"list\"", "\n\t\"list\"")},
        {"an escape spelled otherwise", replaced("b/", "b\\/")},
        {"a number spelled otherwise", replaced("2.5", "2.50")},
        {"compact", json::to_compact(doc)},
    };
    for (const auto& [name, text] : others) EXPECT_FALSE(json::is_pretty_form(doc, text)) << name;
    EXPECT_TRUE(json::is_pretty_form(Json::object(), "{}"));
    EXPECT_FALSE(json::is_pretty_form(Json::object(), "{ }"));
}

// Written a piece at a time, a document is the very bytes of its pretty form,
// whatever falls at a piece's edge: thousands of lines, a string longer than
// a piece, escapes and repaired bytes among them; and no piece is empty.
TEST(JsonWriter, APrettyFormWrittenInPiecesIsTheSameBytes) {
    Json doc = Json::object();
    Json lines = Json::array();
    for (int i = 0; i < 5000; ++i)
        lines.push_back(fmt::format("{} 512 1766 1766 100644 sha256-{:064} d{}/f{}.bin", i, i, i / 100, i));
    doc["files"] = std::move(lines);
    doc["long"] = std::string(200 * 1024, 'x') + "\"\n\xff";
    doc["empty"] = Json::object();
    doc["last"] = Json::array({1, 2.5, nullptr});
    const std::vector<Json> docs = {doc, Json::object(), Json::array(), Json("text")};
    for (const auto& d : docs) {
        std::string written;
        std::size_t pieces = 0;
        json::write_pretty(d, [&](std::string_view piece) {
            EXPECT_FALSE(piece.empty());
            written.append(piece);
            ++pieces;
        });
        EXPECT_EQ(written, json::to_pretty(d));
        EXPECT_TRUE(json::is_pretty_form(d, written));
        if (&d == &docs.front()) {
            EXPECT_GT(pieces, 3u);
        }
    }
}

namespace {

constexpr std::string_view kKeptPath[] = {"*", "module_facts", "files"};

// A state document whose records keep lines at kKeptPath, and an array of
// the same lines elsewhere.
Json state_with_lines(const Json& lines) {
    return {{"acme/tool", {{"version", "1.0.0"}, {"module_facts", {{"device", "1:2"}, {"files", lines}}}}},
            {"acme/other", {{"module_facts", {{"files", lines}}}, {"files", lines}}}};
}

}  // namespace

// Arrays of strings at the path kept are read as their text and written
// back as those very bytes at their place, compared with a file as such,
// viewed string by string, and written as the arrays they are anywhere
// else (compact, or moved to another level).
TEST(JsonParse, ArraysKeptAsReadAreWrittenBackAsTheyWere) {
    const Json lines = Json::array(
        {"1 512 17 18 100644 sha256-00 data/f 1.bin", "2 3 4 5 644 d p\xC3\xA9 \xE2\x9C\x93", "", "x"});
    const Json doc = state_with_lines(lines);
    const std::string pretty = json::to_pretty(doc);
    const auto kept = json::try_parse_keeping(pretty, kKeptPath);
    ASSERT_TRUE(kept);
    const Json& files = (*kept)["acme/tool"]["module_facts"]["files"];
    ASSERT_TRUE(files.is_binary());
    const auto strings = json::kept_strings(files);
    ASSERT_TRUE(strings);
    EXPECT_EQ(std::vector<std::string>(strings->begin(), strings->end()), lines.get<std::vector<std::string>>());
    EXPECT_FALSE(json::kept_strings((*kept)["acme/other"]["files"])) << "not at the path";
    EXPECT_TRUE(json::kept_strings((*kept)["acme/other"]["module_facts"]["files"]));
    EXPECT_EQ(json::to_pretty(*kept), pretty);
    EXPECT_TRUE(json::is_pretty_form(*kept, pretty));
    std::string pieces;
    json::write_pretty(*kept, [&](std::string_view piece) { pieces.append(piece); });
    EXPECT_EQ(pieces, pretty);
    EXPECT_EQ(json::to_compact(*kept), json::to_compact(doc));
    const Json moved = {{"one", {{"level", {{"deeper", (*kept)["acme/tool"]["module_facts"]}}}}}};
    const Json there = {{"one", {{"level", {{"deeper", doc["acme/tool"]["module_facts"]}}}}}};
    EXPECT_EQ(json::to_pretty(moved), json::to_pretty(there));
}

// An array at the path is kept only when it holds strings alone, each
// written as the writer writes it, laid out as the pretty form lays it out
// there; any other is read as any array is, the library's value.
TEST(JsonParse, OnlyArraysInTheirPrettyFormAreKept) {
    const Json lines = Json::array({"a b", "c"});
    const std::string pretty = json::to_pretty(state_with_lines(lines));
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string out = pretty;
        const auto at = out.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return out.replace(at, from.size(), to);
    };
    const struct {
        const char* name;
        std::string text;
    } rows[] = {
        {"empty", replaced("[\n        \"a b\",\n        \"c\"\n      ]", "[]")},
        {"a number among them", replaced("\"c\"", "7")},
        {"an escape", replaced("\"c\"", "\"q\\\"c\"")},
        {"a slash spelled as an escape", replaced("\"c\"", "\"\\/c\"")},
        {"a \\u escape", replaced("\"c\"", "\"\\u0063\"")},
        {"a blank more before a line", replaced("\n        \"c\"", "\n         \"c\"")},
        {"a blank fewer before the end", replaced("\n      ]", "\n     ]")},
        {"a blank after a comma", replaced("\"a b\",\n", "\"a b\", \n")},
        {"on one line", replaced("[\n        \"a b\",\n        \"c\"\n      ]", "[\"a b\",\"c\"]")},
        {"a tab for a blank", replaced("\n        \"c\"", "\n       \t\"c\"")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto kept = json::try_parse_keeping(row.text, kKeptPath);
        ASSERT_TRUE(kept);
        const Json& files = (*kept)["acme/tool"]["module_facts"]["files"];
        EXPECT_FALSE(json::kept_strings(files));
        expect_same(files, Json::parse(row.text)["acme/tool"]["module_facts"]["files"], "files");
    }
    EXPECT_FALSE(json::try_parse_keeping(replaced("\"c\"", "\"c"), kKeptPath));
}

TEST(JsonHelpers, CountsAcceptBothIntegerStorages) {
    EXPECT_EQ(json::as_count(Json(5)), 5u);
    EXPECT_EQ(json::as_count(Json(5u)), 5u);
    EXPECT_EQ(json::as_count(json::parse("7")), 7u);
    EXPECT_FALSE(json::as_count(Json(-1)));
    EXPECT_FALSE(json::as_count(Json(5.0)));
    EXPECT_FALSE(json::as_count(Json("5")));
}

TEST(JsonHelpers, SwapRemoveMovesTheLastMemberIntoTheGap) {
    auto v = json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
    EXPECT_TRUE(json::swap_remove(v, "b"));
    EXPECT_EQ(json::to_compact(v), R"({"a":1,"d":4,"c":3})");
    EXPECT_TRUE(json::swap_remove(v, "c"));
    EXPECT_EQ(json::to_compact(v), R"({"a":1,"d":4})");
    EXPECT_FALSE(json::swap_remove(v, "zz"));
}
