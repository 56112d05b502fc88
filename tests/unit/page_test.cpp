// The page grammar read into its record, and the page verbs' pure helpers:
// grant hints, the billboard's title bar and batch references.

#include <gtest/gtest.h>

#include <fstream>

#include "commands/page/page.hpp"
#include "core/error.hpp"
#include "hints/hint.hpp"
#include "support/grammar_lines.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::commands::page {
namespace {

using test::expect_usage_errors;
using test::parse_line;
using test::UsageCase;
using V = std::vector<std::string>;
// Marks an optional field that the command line did not give, which is different from one given as
// empty text.
constexpr auto none = std::nullopt;

// The record for a create line that carries only what is required. No such line names a version,
// so 0.1.0 here is the default that parsing has to fill in. Fields not set here keep the defaults
// of Create.
Create minimal_create() {
    Create c;
    c.slug = "usb-hub";
    c.type_ = "app";
    c.brief = "B";
    c.version = "0.1.0";
    c.because = "R";
    return c;
}

TEST(PageGrammar, LinesIntoRecords) {
    // Built on the minimal record, so the long create row repeats the same required values and
    // differs only in the options. Setting version to 2.0.0 shows that a given value wins over the
    // default.
    Create full = minimal_create();
    full.title = "T";
    full.version = "2.0.0";
    full.org = "acme";
    full.private_ = true;
    full.kind = "board";
    full.headline = "H";
    full.subhead = "S";
    full.screenshot = "s.png";
    full.no_chrome = true;
    full.mpn = "M1";
    full.source = "kicad@8";
    full.source_url = "https://x";

    // want can hold the record of whichever verb the row uses, so a single table covers them all.
    // args leaves out the leading "page".
    struct Case {
        V args;
        PageCommand want;
    };
    // Parsing keeps values as typed: "@@x" keeps both signs. Repeated --tag values gather in order
    // even with --title between them, giving {"a", "b"}. A limit of 0 is a real value and not the
    // same as no limit, and 18446744073709551615 is 2^64 - 1, the largest that fits in 64 unsigned
    // bits. The opposite visibility flags may be given together, and all four then reach the
    // record as true; nothing is resolved at this stage.
    const std::vector<Case> cases = {
        {{"delete", "a/b"}, Delete{"a/b", false, false, none}},
        // --hard with --confirm-hard parses without --confirm; the verb decides.
        {{"delete", "a/b", "--hard", "--confirm-hard", "a/b"}, Delete{"a/b", false, true, "a/b"}},
        {{"undelete", "pg_1", "--confirm-not-bloat"}, Undelete{"pg_1", true}},
        {{"create", "usb-hub", "--type", "app", "--brief", "B", "--because", "R"}, minimal_create()},
        {{"create",
          "usb-hub",
          "--type",
          "app",
          "--brief",
          "B",
          "--because",
          "R",
          "--title",
          "T",
          "--version",
          "2.0.0",
          "--org",
          "acme",
          "--private",
          "--kind",
          "board",
          "--headline",
          "H",
          "--subhead",
          "S",
          "--screenshot",
          "s.png",
          "--no-chrome",
          "--mpn",
          "M1",
          "--source",
          "kicad@8",
          "--source-url",
          "https://x"},
         full},
        {{"edit", "a/b"}, Edit{"a/b", none, none, {}, none, none, none}},
        {{"edit", "a/b", "--tag", "a", "--title", "T", "--tag", "b", "--changelog", "c"},
         Edit{"a/b", "T", none, {"a", "b"}, "c", none, none}},
        {{"author", "a/b", "--user", "@x"}, Author{"a/b", "@x"}},
        {{"hero", "a/b"}, Hero{"a/b", none, none, none, none, none, false, false, false}},
        {{"hero", "a/b", "--chrome", "--clear", "--accent", "#fff", "--image", "h.png"},
         Hero{"a/b", none, none, none, "h.png", "#fff", true, false, true}},
        {{"share", "a/b", "--user", "@@x", "--remove"}, Share{"a/b", "@@x", true}},
        {{"shares", "a/b"}, Shares{"a/b"}},
        {{"visibility", "a/b"}, Visibility{"a/b", none, none, none, false, false, false, false, none, none}},
        {{"visibility", "--batch", "-"}, Visibility{none, none, "-", none, false, false, false, false, none, none}},
        // In batch mode a single word still lands in the first positional.
        {{"visibility", "--batch-file", "f", "private"},
         Visibility{"private", none, none, "f", false, false, false, false, none, none}},
        {{"visibility", "a/b", "public", "--public-releases", "--private-releases", "--hide-source", "--show-source",
          "--pkg", "private", "--preset", "open"},
         Visibility{"a/b", "public", none, none, true, true, true, true, "private", "open"}},
        {{"sensitive", "a/b"}, Sensitive{"a/b", false, none, false}},
        {{"sensitive", "a/b", "--set", "--reason", "why"}, Sensitive{"a/b", true, "why", false}},
        {{"star", "a/b"}, Star{"a/b", false}},
        {{"star", "a/b", "--remove"}, Star{"a/b", true}},
        {{"stars"}, Stars{}},
        {{"highfive", "a/b", "--note", "n", "--remove"}, Highfive{"a/b", true, "n"}},
        {{"stats", "a/b"}, Stats{"a/b"}},
        {{"health", "a/b"}, Health{"a/b"}},
        {{"trending"}, Trending{none, none}},
        {{"trending", "--limit", "0", "--type", "component"}, Trending{0u, "component"}},
        {{"trending", "--limit", "18446744073709551615"}, Trending{18446744073709551615u, none}},
        {{"attach", "a/b", "1.png", "2.jpg", "3.gif"}, Attach{"a/b", {"1.png", "2.jpg", "3.gif"}}},
        {{"render", "a/b", "privacy.html"}, Render{"a/b", "privacy.html"}},
        // --json after a verb is the root's global option.
        {{"stats", "a/b", "--json"}, Stats{"a/b"}},
    };
    test::expect_lines_read({"page"}, cases, read_command);
}

TEST(PageGrammar, UsageErrors) {
    // Heading shared by the rows where something required is absent. In those rows the third
    // member is the argument that has to be listed with it.
    const std::string missing = "error: the following required arguments were not provided:";
    // An option that depends on another is reported as a missing argument: --reason without --set
    // names --set, and --confirm-hard without --hard names --hard. A conflict names the two
    // options in the order they were typed, as the two chrome rows show. Limits fail in three
    // different ways: "ten" and "1.5" contain an invalid digit, 2^64 is one past the largest
    // value, and "-1" is taken for an unknown option before it is ever read as a number.
    const std::vector<UsageCase> cases = {
        {{"create", "s", "--brief", "B", "--because", "R"}, missing, "--type <TYPE>"},
        {{"create", "s", "--type", "app", "--because", "R"}, missing, "--brief <BRIEF>"},
        {{"create", "s", "--type", "app", "--brief", "B"}, missing, "--because <BECAUSE>"},
        {{"create", "--type", "app", "--brief", "B", "--because", "R"}, missing, "<SLUG>"},
        {{"create", "s", "--type", "app", "--brief", "B", "--because", "R", "--version"},
         "error: a value is required for '--version <VERSION>' but none was supplied"},
        {{"create", "s", "--type", "app", "--brief", "B", "--because", "R", "--chrome", "--no-chrome"},
         "error: the argument '--chrome' cannot be used with '--no-chrome'"},
        {{"hero", "a/b", "--no-chrome", "--chrome"},
         "error: the argument '--no-chrome' cannot be used with '--chrome'"},
        {{"delete", "a/b", "--confirm-hard", "a/b"}, missing, "--hard"},
        {{"edit"}, missing, "<REFERENCE>"},
        {{"edit", "a/b", "c"}, "error: unexpected argument 'c' found"},
        {{"author", "a/b", "--admin"}, "error: unexpected argument '--admin' found"},
        {{"share", "a/b"}, missing, "--user <USER>"},
        {{"visibility"}, missing, "<REFERENCE>"},
        {{"sensitive", "a/b", "--reason", "x"}, missing, "--set"},
        {{"sensitive", "a/b", "--set", "--clear"}, "error: the argument '--set' cannot be used with '--clear'"},
        {{"attach", "a/b"}, missing, "<FILES>..."},
        {{"render", "a/b"}, missing, "<PATH>"},
        {{"trending", "--limit", "ten"},
         "error: invalid value 'ten' for '--limit <LIMIT>': invalid digit found in string"},
        {{"trending", "--limit", "1.5"},
         "error: invalid value '1.5' for '--limit <LIMIT>': invalid digit found in string"},
        {{"trending", "--limit", "18446744073709551616"},
         "error: invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in target type"},
        {{"trending", "--limit", "-1"}, "error: unexpected argument '-1' found"},
        {{"stars", "a/b"}, "error: unexpected argument 'a/b' found"},
        {{"unstar", "a/b"}, "error: unrecognized subcommand 'unstar'"},
    };
    expect_usage_errors({"page"}, cases);
}

TEST(PageGrammar, HelpTexts) {
    const std::vector<std::pair<V, std::string>> abouts = {
        {{"delete"}, "Delete a page (soft by default; alias of `repo delete`) [gh repo delete]"},
        {{"create"}, "Create a page (no package/tarball) [gh repo create]"},
        {{"stars"}, "List the pages you've starred (web: vorl.dev/users/<handle>/stars)"},
        {{"trending"}, "Trending pages, ranked"},
    };
    for (const auto& [verb, about] : abouts) {
        V args{"page"};
        args.insert(args.end(), verb.begin(), verb.end());
        args.push_back("--help");
        auto help = parse_line(args);
        // Asking for help counts as success, even for create, whose required options are absent
        // from this line.
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.first_line(), about);
    }
    const auto edit = parse_line({"page", "edit", "--help"}).text;
    EXPECT_NE(edit.find("--tag <TAGS>"), std::string::npos) << edit;
    const auto visibility = parse_line({"page", "visibility", "--help"}).text;
    EXPECT_NE(visibility.find("; omit in batch mode (--batch /"), std::string::npos) << visibility;
    EXPECT_NE(visibility.find("--batch-file <PATH>"), std::string::npos) << visibility;
    EXPECT_NE(parse_line({"page", "delete", "--help"}).text.find("--confirm-hard <OWNER/SLUG>"), std::string::npos);
    // The placeholder is not always the option's own name: --type is shown with TYPE_FILTER here
    // but with TYPE under create.
    EXPECT_NE(parse_line({"page", "trending", "--help"}).text.find("--type <TYPE_FILTER>"), std::string::npos);
}

// Reduces hints to code and message pairs in list order, so lists can be compared directly. Level,
// action, data and cmd are dropped, so a test that cares about one of them has to check it
// separately.
std::vector<std::pair<std::string, std::string>> codes_and_messages(const hints::Hints& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : list) out.emplace_back(h.code, h.message);
    return out;
}

TEST(PageHelpers, GrantHints) {
    using P = std::vector<std::pair<std::string, std::string>>;
    // A missing hint, an empty one and one that is not a string all give an empty list, not a
    // blank hint or an exception.
    EXPECT_EQ(codes_and_messages(grant_hints(Json::object())), P{});
    EXPECT_EQ(codes_and_messages(grant_hints(Json{{"hint", ""}})), P{});
    EXPECT_EQ(codes_and_messages(grant_hints(Json{{"hint", 5}})), P{});
    // Loose text has no code of its own and gets SERVER_HINT. The extra parentheses are needed
    // because the preprocessor does not group by braces and would split the macro arguments at the
    // inner comma.
    EXPECT_EQ(codes_and_messages(grant_hints(Json{{"hint", "x"}})), (P{{"SERVER_HINT", "x"}}));
    // The array's hints come first; a SERVER_HINT in both places appears twice.
    const Json body = core::json::parse(
        R"({"hint": "then this", "hints": [{"code": "SERVER_HINT", "message": "first"}, {"code": "A", "message": "a"}]})");
    EXPECT_EQ(codes_and_messages(grant_hints(body)),
              (P{{"SERVER_HINT", "first"}, {"A", "a"}, {"SERVER_HINT", "then this"}}));
    // The last hint is the one made from the loose "hint" text, and codes_and_messages has dropped
    // its level, so it is checked here.
    EXPECT_EQ(grant_hints(body).back().level, hints::Level::info);
}

TEST(PageHelpers, SvgHasChrome) {
    // The title has to match exactly: a doubled space, capitals throughout or one missing final
    // letter each make the answer false in the lines below.
    EXPECT_TRUE(svg_has_chrome(R"(<svg><text x="4">Vorl webview</text></svg>)"));
    EXPECT_FALSE(svg_has_chrome("<svg><text>Vorl  webview</text></svg>"));
    EXPECT_FALSE(svg_has_chrome("<svg><text>VORL WEBVIEW</text></svg>"));
    EXPECT_FALSE(svg_has_chrome("Vorl webvie"));
    EXPECT_FALSE(svg_has_chrome(""));
}

TEST(PageHelpers, SplitBatchRefs) {
    // Commas and white space both separate references, and empty pieces between them vanish.
    // Repeats are matched without regard to letter case and the first spelling is kept, so
    // Acme/Board, acme/board and ACME/BOARD leave just Acme/Board. A "#" after leading blanks
    // drops the whole line, but later in a line it is an ordinary piece. The literal with U+00A0
    // and U+3000 is split because the "a" that follows would be read as another hex digit of the
    // escape.
    const std::vector<std::pair<std::string, V>> cases = {
        {"a/one, a/two,a/three\n", {"a/one", "a/two", "a/three"}},
        {"Acme/Board\nacme/board\nACME/BOARD, acme/other", {"Acme/Board", "acme/other"}},
        {"a/one\r\n\r\n   \r\n# comment\n  # indented comment\n\ta/two\t\r\n", {"a/one", "a/two"}},
        // Only a leading "#" makes a comment line.
        {"a/one # x\n", {"a/one", "#", "x"}},
        // Unicode white space separates references too (U+00A0, U+3000).
        {"a/one\xC2\xA0"
         "a/two\xE3\x80\x80"
         "a/three",
         {"a/one", "a/two", "a/three"}},
        // Letter case folds by the Unicode rules.
        {"o/\xC3\x84pfel o/\xC3\xA4pfel", {"o/\xC3\x84pfel"}},
        {",,, \n", {}},
        {"", {}},
    };
    // The rows have no names, so the input text is printed to tell which one failed.
    for (const auto& [text, want] : cases) EXPECT_EQ(split_batch_refs(text), want) << text;
}

TEST(PageHelpers, CollectBatchRefsFromValueAndFile) {
    test::ScratchDir dir;
    const auto file = dir.path() / "refs.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read. A named stream could still be holding the text in its buffer.
    std::ofstream(file) << "acme/board\r\n# skip\r\nacme/other";
    // References from the value come first, then those from the file. Repeats are dropped across
    // both sources: the file's acme/board gives way to the value's Acme/Board. The file's last
    // line counts although no newline ends it.
    EXPECT_EQ(collect_batch_refs("Acme/Board", file.string()), (V{"Acme/Board", "acme/other"}));
    // A blank before the hyphen is no request to read standard input.
    EXPECT_EQ(collect_batch_refs(" -", none), (V{"-"}));
    // With neither source given the result is an empty list, not an error.
    EXPECT_EQ(collect_batch_refs(none, none), V{});

    const auto missing = (dir.path() / "nope.txt").string();
    try {
        // The value alone would give a good reference, yet the unreadable file fails the whole
        // call, so the caller never gets a partial list.
        collect_batch_refs("a/b", missing);
        FAIL() << "a missing file must fail";
    } catch (const Error& e) {
        // The message has to name the path as well as the system's reason, which is why this case
        // catches the error where EXPECT_THROW would check only its type.
        EXPECT_EQ(std::string(e.what()), "reading " + missing + ": No such file or directory");
    }
    const auto binary = dir.path() / "bin.txt";
    // The byte 0xff cannot occur in UTF-8. Such a file is refused outright, not repaired with
    // replacement characters.
    std::ofstream(binary) << "a/b\xff\n";
    EXPECT_THROW(collect_batch_refs(none, binary.string()), Error);
}

}  // namespace
}  // namespace vorl_duvu::commands::page
