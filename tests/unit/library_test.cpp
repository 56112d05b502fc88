// The library grammar read into its record, the export answer's readings, the
// bundle URL's origin rule, the file names built from registry data, and the
// desktop bridge's answers judged.

#include <gtest/gtest.h>

#include "commands/library/library.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "support/grammar_lines.hpp"

namespace vorl_duvu::commands::library {
namespace {

using test::expect_usage_errors;
using test::parse_line;
using test::UsageCase;

// Runs the arguments through the real command-line parser and turns the parsed command into its
// typed record. A refused line leaves the command null, so it throws with the parser's own text
// before the null can be dereferenced, and the failing test shows why the line was refused.
LibraryCommand read(const std::vector<std::string>& args) {
    auto line = parse_line(args);
    if (line.command == nullptr) throw Error("not parsed: " + line.text);
    return read_command(*line.command);
}

TEST(LibraryGrammar, LinesIntoRecords) {
    struct Case {
        std::vector<std::string> args;
        LibraryCommand want;
    };
    // An option left out reads as nullopt while "--description=" reads as an empty string, so the
    // two stay apart. Values pass through untouched: " lib_x " keeps its spaces, "c,d" is one item
    // and "0042" keeps its zeros. Without "--format", both install and export read "kicad".
    const std::vector<Case> cases = {
        {{"library", "list"}, List{}},
        {{"library", "create", "Parts"}, Create{"Parts", std::nullopt, std::nullopt}},
        {{"library", "create", "--accent", "not-a-colour", "Parts", "--description="},
         Create{"Parts", "not-a-colour", ""}},
        {{"library", "show", " lib_x "}, Show{" lib_x "}},
        {{"library", "add", "lib_1"}, Add{"lib_1", {}}},
        {{"library", "add", "lib_1", "a/b", "c,d", "pg_9"}, Add{"lib_1", {"a/b", "c,d", "pg_9"}}},
        {{"library", "remove", "lib_1", "0042"}, Remove{"lib_1", "0042"}},
        {{"library", "set", "lib_1"}, Set{"lib_1", std::nullopt, std::nullopt, std::nullopt, false}},
        {{"library", "set", "--active", "lib_1", "--name", "N", "--accent", "#fff", "--description", "D"},
         Set{"lib_1", "N", "#fff", "D", true}},
        {{"library", "activate", "Mine"}, Activate{"Mine"}},
        {{"library", "duplicate", "Mine"}, Duplicate{"Mine"}},
        {{"library", "delete", "Mine"}, Delete{"Mine", false}},
        {{"library", "delete", "--confirm", "Mine"}, Delete{"Mine", true}},
        {{"library", "availability", "Mine"}, Availability{"Mine"}},
        {{"library", "install", "Mine"}, Install{"Mine", std::nullopt, "kicad", std::nullopt, false}},
        {{"library", "install", "Mine", "--target", "desk", "--format", "x", "--library-name", "K", "--no-capture"},
         Install{"Mine", "desk", "x", "K", true}},
        {{"library", "export", "Mine"}, Export{"Mine", "kicad", std::nullopt}},
        {{"library", "export", "Mine", "-o", "b.zip", "--format", "altium"}, Export{"Mine", "altium", "b.zip"}},
        {{"library", "export", "Mine", "--out=b.zip", "--format", "altium"}, Export{"Mine", "altium", "b.zip"}},
    };
    for (const auto& c : cases) {
        // Takes the verb from the second argument, so a row needs at least two. The check below is
        // a plain EXPECT_TRUE and prints no records, which leaves this trace to tell the rows
        // apart.
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        EXPECT_TRUE(read(c.args) == c.want);
    }
}

TEST(LibraryGrammar, UsageErrorsAndVerbOrder) {
    // The rows leave out the leading "library", which is handed over separately below. They pin
    // that verbs are case-sensitive, that a flag takes no value, and that a repeated option is
    // refused instead of the last one winning.
    const std::vector<UsageCase> refused = {
        {{"list", "extra"}, "error: unexpected argument 'extra' found"},
        {{"remove", "lib_1"}, "error: the following required arguments were not provided:"},
        {{"set", "lib_1", "--active=true"},
         "error: unexpected value 'true' for '--active' found; no more were expected"},
        {{"export", "lib_1", "--format", "a", "--format", "b"},
         "error: the argument '--format <FORMAT>' cannot be used multiple times"},
        {{"List"}, "error: unrecognized subcommand 'List'"},
        {{"create"}, "error: the following required arguments were not provided:"},
    };
    expect_usage_errors({"library"}, refused);

    auto line = parse_line({"library", "list"});
    ASSERT_TRUE(line.command) << line.text;
    std::vector<std::string> names;
    auto help = parse_line({"library", "--help"});
    for (const char* verb : {"list", "create", "show", "add", "remove", "set", "activate", "duplicate", "delete",
                             "availability", "install", "export"})
        names.push_back(verb);
    // Each search starts where the previous verb was found, so a verb listed too early is not
    // found and the order is checked along with the presence. The spaces around the name keep
    // "set" or "list" from matching inside a longer word.
    std::size_t at = 0;
    for (const auto& name : names) {
        const auto found = help.text.find("  " + name + " ", at);
        // Has to stop the test: going on with npos as the next starting point would make every
        // later verb fail too and hide the one that is out of place.
        ASSERT_NE(found, std::string::npos) << name << "\n" << help.text;
        at = found;
    }
}

// The counts and the bundle may stand at the top level, in data.report or one level deeper in
// data.report.data. The library name may also stand beside the report, as "D" does in the second
// row, but a bundle there is not taken.
TEST(LibraryExport, ReadsTheAnswerInItsShapes) {
    struct Case {
        const char* what;
        const char* body;
        std::uint64_t included, skipped;
        // nullopt in url means the answer names no bundle that can be fetched; nullopt in sha
        // means there is no digest to compare with.
        std::optional<std::string> url, sha;
        std::string name;
    };
    // A list counts by its length, so included [1,2,3] reads as 3 and skipped [1] as 1, while 2.5
    // and -1 read as 0. The first key present decides even when its value is no text: libName 7
    // hides lib_name "n", and the name falls back to "cloud-library".
    const Case cases[] = {
        {"flat", R"({"included":3,"bundle":{"url":"/b.zip","sha256":"ab"},"libName":"L"})", 3, 0, "/b.zip", "ab", "L"},
        {"report under data",
         R"({"data":{"report":{"included":2,"skipped":[1],"bundle":{"url":"/r"}},"lib_name":"D"}})", 2, 1, "/r",
         std::nullopt, "D"},
        {"report wrapped in data",
         R"({"data":{"report":{"data":{"included":[1,2,3],"bundle":{"url":"/w"},"libName":"W"}}}})", 3, 0, "/w",
         std::nullopt, "W"},
        {"bundle beside the report is not the report's", R"({"data":{"report":{"included":2},"bundle":{"url":"/x"}}})",
         2, 0, std::nullopt, std::nullopt, "cloud-library"},
        {"a number as the first url decides", R"({"included":1,"bundle":{"url":5},"bundle_url":"/b"})", 1, 0,
         std::nullopt, std::nullopt, "cloud-library"},
        {"bundle_url then url", R"({"included":1,"bundle_url":"/b","url":"/u"})", 1, 0, "/b", std::nullopt,
         "cloud-library"},
        {"url last", R"({"included":1,"url":"/u","libName":7,"lib_name":"n"})", 1, 0, "/u", std::nullopt,
         "cloud-library"},
        {"data that is an array is no data", R"({"data":[1],"included":1,"url":"/u"})", 1, 0, "/u", std::nullopt,
         "cloud-library"},
        {"counts only whole non-negative numbers", R"({"included":2.5,"skipped":-1})", 0, 0, std::nullopt, std::nullopt,
         "cloud-library"},
        {"a digest that is no text checks nothing", R"({"included":1,"bundle":{"url":"/b","sha256":1}})", 1, 0, "/b",
         std::nullopt, "cloud-library"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ExportReading r = read_export(core::json::parse(c.body));
        EXPECT_EQ(r.included, c.included);
        EXPECT_EQ(r.skipped, c.skipped);
        EXPECT_EQ(r.bundle_url, c.url);
        EXPECT_EQ(r.sha256, c.sha);
        EXPECT_EQ(r.lib_name, c.name);
    }
}

// The registry's credentials go only to the registry's own origin, below its
// base URL; every other absolute URL is fetched without them.
TEST(LibraryExport, BundleUrlOrigin) {
    struct Case {
        const char* base;
        const char* url;
        bool registry;
        // For a registry fetch this is the path below the base URL, so base ".../api-root" with
        // ".../api-root/b.zip" gives "/b.zip"; otherwise it is the whole URL unchanged.
        const char* target;
    };
    const Case cases[] = {
        {"https://reg.example", "https://reg.example/files/b.zip?x=1", true, "/files/b.zip?x=1"},
        {"https://reg.example", "/files/b.zip", true, "/files/b.zip"},
        {"https://reg.example/api-root", "https://reg.example/api-root/b.zip", true, "/b.zip"},
        // Userinfo: the host is evil, whatever the text starts with.
        {"https://reg.example", "https://reg.example@evil.example/b.zip", false,
         "https://reg.example@evil.example/b.zip"},
        // A host that merely starts with the registry's.
        {"https://reg.example", "https://reg.example.evil/b.zip", false, "https://reg.example.evil/b.zip"},
        {"https://reg.example:84", "https://reg.example:8443/b.zip", false, "https://reg.example:8443/b.zip"},
        // Another scheme or port is another origin.
        {"https://reg.example", "http://reg.example/b.zip", false, "http://reg.example/b.zip"},
        {"https://reg.example", "https://cdn.example/b.zip", false, "https://cdn.example/b.zip"},
        // The registry's origin outside its base path: no credentials either.
        {"https://reg.example/api-root", "https://reg.example/other/b.zip", false, "https://reg.example/other/b.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const BundleFetch f = bundle_fetch(c.base, c.url);
        EXPECT_EQ(f.registry, c.registry);
        EXPECT_EQ(f.target, c.target);
    }
}

// Both kinds of slash and control characters each become one underscore, so the result cannot name
// another directory. Dots survive inside a longer name, but "", "." and ".." as a whole become
// "_", since none of them can name a file.
TEST(LibraryExport, FileComponentIsOneSafeName) {
    // The row with the NUL gives its length, 3, because a string built from the bare literal would
    // end at the NUL and test only "a".
    const std::pair<std::string, std::string> cases[] = {
        {"My Lib.zip", "My Lib.zip"},
        {"../../etc/x.zip", ".._.._etc_x.zip"},
        {"a\\b", "a_b"},
        {"lib_\n1", "lib__1"},
        {"", "_"},
        {".", "_"},
        {"..", "_"},
        {std::string("a\0b", 3), "a_b"},
        {"ünï", "ünï"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(file_component(in), want) << in;
}

// The install's bundle name on the desktop passes through the bridge, which
// expands "%VAR%" and reads Windows path syntax: an id keeps none of it.
TEST(LibraryExport, IdComponentKeepsOnlyPlainCharacters) {
    // Replacement goes byte by byte: "ü" is two bytes in UTF-8, so "lib_ü" ends in two extra
    // underscores, where file_component keeps such letters. Dots stay, which is why a bare ".."
    // still needs its own answer.
    const std::pair<std::string, std::string> cases[] = {
        {"lib_Ab-9.x", "lib_Ab-9.x"},
        {"lib_../../x", "lib_.._.._x"},
        {"lib_%APPDATA%", "lib__APPDATA_"},
        {"lib_a\\b:c*?", "lib_a_b_c__"},
        {"lib_ü", "lib___"},
        {"..", "_"},
        {"", "_"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(id_component(in), want) << in;
}

TEST(LibraryBridge, AnswersJudged) {
    // A failure message names the fifth element, here "send_files" after two option pairs. The
    // one-element lists below have no fifth, and their message says "verb" instead.
    const std::vector<std::string> five = {"--target", "desk", "--ai-thread", "t", "send_files", "{}"};
    struct Case {
        std::string out;
        std::vector<std::string> args;
        std::string error;  // empty: success
    };
    // Either a status of exactly "ok" or a success of boolean true is enough, so a "bad" status
    // beside a true success passes, while "OK" and the text "true" do not. Blank space around the
    // answer is ignored, and valid JSON that is no object counts as a failed verb, not as
    // non-JSON.
    const std::vector<Case> cases = {
        {"\n\n  {\"status\":\"ok\"} \n\n", five, ""},
        {R"({"status":"bad","success":true})", five, ""},
        {"", five, "vorl-bridge returned non-JSON: "},
        {"not json", five, "vorl-bridge returned non-JSON: not json"},
        {R"({"status":"OK"})", five, R"(vorl-bridge send_files failed: {"status":"OK"})"},
        {R"({"success":"true"})", five, R"(vorl-bridge send_files failed: {"success":"true"})"},
        {R"({"status":"error","why":"x"})", {"targets"}, R"(vorl-bridge verb failed: {"status":"error","why":"x"})"},
        {"[1]", {"targets"}, "vorl-bridge verb failed: [1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        if (c.error.empty()) {
            EXPECT_NO_THROW(judge_bridge_output(c.out, c.args));
            continue;
        }
        try {
            judge_bridge_output(c.out, c.args);
            // Reached only when the call returns normally; without it a missing exception would
            // let the row pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }

    // Cut by characters, never inside one.
    std::string garbage;
    // Each round adds one two-byte character, giving 350 characters in 700 bytes. The message
    // keeps 300 characters, or 600 bytes; a limit counted in bytes would keep only 150 of them.
    for (int i = 0; i < 350; ++i) garbage += "\xc3\xa9";
    try {
        judge_bridge_output(garbage, five);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        std::string want = "vorl-bridge returned non-JSON: ";
        for (int i = 0; i < 300; ++i) want += "\xc3\xa9";
        EXPECT_EQ(std::string(e.what()), want);
    }
    // Valid JSON that is refused has its own, longer limit. The compact text is 513 bytes, 500
    // letters and 13 around them, and 400 are kept. It is all ASCII, so this case does not tell
    // bytes from characters.
    Json big = Json::object();
    big["status"] = std::string(500, 'a');
    try {
        judge_bridge_output(core::json::to_compact(big), five);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "vorl-bridge send_files failed: " + core::json::to_compact(big).substr(0, 400));
    }
}

// When data is an object it is returned alone and its siblings, here "b", are dropped. With data
// missing, null or a list, the value itself comes back.
TEST(LibraryBridge, InnerOnlyUnwrapsAnObjectData) {
    const Json with = core::json::parse(R"({"data":{"a":1},"b":2})");
    EXPECT_EQ(core::json::to_compact(inner(with)), R"({"a":1})");
    for (const char* body : {R"({"data":[1]})", R"({"data":null})", "[1]", R"({"x":1})"}) {
        const Json value = core::json::parse(body);
        // Compares addresses, not contents: inner returns a reference to its argument, not a copy.
        // The argument must therefore outlive the result, which is why the values here are named
        // variables.
        EXPECT_EQ(&inner(value), &value) << body;
    }
}

}  // namespace
}  // namespace vorl_duvu::commands::library
