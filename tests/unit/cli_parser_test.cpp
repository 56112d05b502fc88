// The command-line parser engine against a small grammar shaped like the
// program's own: a table of argument lines and what the parser makes of them.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "cli/parser.hpp"

using namespace vorl_duvu;
using namespace vorl_duvu::cli;

namespace {

// Builds one command tree and feeds it argument lists, then compares what comes back with expected
// values or expected text. A table test goes from its rows to check_case, which calls run and then
// parse. A parse yields either matches, which a row's lambda inspects, or an answer with a text, a
// stream and an exit status. The tree is built once and shared by the tests, and several of them
// compare complete help and error texts, so rewording or reordering a declaration in it can break
// expectations far below.
const char* kRef = "Page reference";

// Returns the tree by value, and each verb is added to its parent after its own arguments are set.
// Declaration order shows in the output: the help of `repo` lists push, delete and pull in the
// order they are added here.
Command test_grammar() {
    Command root("zuvu-zuzi");
    // The tests spell the version line out as "zuvu-zuzi 1.7.35", so ZUVU_VERSION has to expand to
    // that number, and a version bump means editing those expectations too. verb_required makes a
    // command line without a verb an answer with status 2 instead of a parse.
    root.about("zuvu-zuzi \xe2\x80\x94 test root").version(ZUVU_VERSION).verb_required();
    // The version argument belongs to the root level: `-v` works before a verb, while `whoami -v`
    // is refused as an unexpected argument.
    root.arg(Arg::version("version").short_name('v').short_alias('V').help("Print version and exit (also -V)"));
    // Being global, the flag is accepted below the root by verbs that don't declare it, such as
    // `whoami --json` or `pkg install x --json`. `inbox` and `inbox read` declare the same name
    // again, which lets the tests check that both kinds of declaration end up with one value.
    root.arg(Arg::flag("json").global().help("Emit a machine-readable JSON envelope"));

    root.verb(Command("whoami").about("Print the current user"));
    root.verb(Command("api")
                  .about("Make a raw API request")
                  .arg(Arg::option("method").short_name('X').default_value("GET").help("HTTP method"))
                  .arg(Arg::positional("path").required().help("Request path"))
                  .arg(Arg::option("body").help("JSON request body")));
    // This level has a verb of its own but no verb_required, so a bare `inbox` parses and verb()
    // is null there. The id and the spelling of one option differ: the command line says `--type`,
    // while readers ask for "type_filter".
    root.verb(Command("inbox")
                  .about("Your feed")
                  .verb(Command("read")
                            .about("Mark read")
                            .arg(Arg::option("ids").multiple_values().repeatable().help("Ids"))
                            .arg(Arg::flag("json").help("Emit JSON")))
                  .arg(Arg::flag("unread").help("Only unread items"))
                  .arg(Arg::option("limit").u64().default_value("50").help("Max items"))
                  .arg(Arg::option("type_filter").long_name("type").help("Filter by event type"))
                  .arg(Arg::flag("json").help("Emit the raw JSON envelope")));
    root.verb(Command("widgets").about("Widgets").arg(Arg::positional("name").help("Show one")));
    // Each of the three flags names the other two, so two of them together are refused in either
    // order. The message names them in the order given: `--default --all` reports '--default'
    // first.
    root.verb(Command("watch")
                  .about("Watch a page")
                  .arg(Arg::positional("reference").required().help(kRef))
                  .arg(Arg::flag("all").conflicts_with("ignore").conflicts_with("default").help("All"))
                  .arg(Arg::flag("ignore").conflicts_with("all").conflicts_with("default").help("Ignore"))
                  .arg(Arg::flag("default").conflicts_with("all").conflicts_with("ignore").help("Default")));
    root.verb(Command("self-update").about("Update the CLI"));

    Command pkg("pkg");
    // external_verbs turns an unknown word at this level into a collected external command instead
    // of an error. A verb is still required, so `pkg --json` fails.
    pkg.about("npm-style package management").verb_required().external_verbs();
    pkg.verb(Command("install")
                 .about("Install packages")
                 .arg(Arg::positional("refs").multiple_values().help("Packages to install"))
                 .arg(Arg::option("org").help("Org"))
                 .arg(Arg::flag("dev").short_name('D').help("Include devDependencies")));
    pkg.verb(Command("search")
                 .about("Search the registry")
                 .arg(Arg::positional("query").required().help("Query"))
                 .arg(Arg::option("sort").help("Order"))
                 .arg(Arg::option("limit").u64().help("Maximum rows to return")));
    // Once the first message word is reached, trailing takes the remaining words as they are,
    // hyphens included. In `pkg deprecate a/b broken build --json` the last word becomes part of
    // the message and the json flag stays off.
    pkg.verb(Command("deprecate")
                 .about("Deprecate a version")
                 .arg(Arg::positional("reference").required().help(kRef))
                 .arg(Arg::positional("message").trailing().help("Message")));
    // A third level of verbs. It doesn't inherit external_verbs from `pkg`, so `pkg dist-tag move`
    // is an unrecognized subcommand while `pkg frobnicate` is accepted.
    pkg.verb(Command("dist-tag")
                 .about("Manage dist-tags")
                 .verb_required()
                 .verb(Command("add")
                           .about("Tag a version")
                           .arg(Arg::positional("reference").required().help(kRef))
                           .arg(Arg::positional("tag").required().help("Tag")))
                 .verb(Command("ls").about("List").arg(Arg::positional("reference").required().help(kRef))));
    root.verb(pkg);

    Command repo("repo");
    repo.about("Git-style operations on a page's repo").verb_required();
    // The reference is optional and `--files` takes several words per occurrence, so a word after
    // a file is read as another file. A reference has to come before `--files`, as in `repo push
    // a/b --files a`.
    repo.verb(Command("push")
                  .about("Commit + push files")
                  .visible_alias("commit")
                  .arg(Arg::positional("reference").help(kRef))
                  .arg(Arg::option("files").required().multiple_values().repeatable().help("Files"))
                  .arg(Arg::option("message").short_name('m').help("Commit message")));
    // `--confirm-hard` alone is reported as a missing required argument, because it requires
    // "hard". The order on the line doesn't matter: `--confirm-hard a/b --hard` passes, so the
    // rule can't be checked before the later words are read.
    repo.verb(Command("delete")
                  .about("Delete a page")
                  .arg(Arg::positional("reference").required().help(kRef))
                  .arg(Arg::flag("hard").help("Hard"))
                  .arg(Arg::option("confirm_hard").value_name("OWNER/SLUG").requires_arg("hard").help("Confirm")));
    repo.verb(Command("pull")
                  .about("Refresh a working copy")
                  .arg(Arg::positional("reference").required().help(kRef))
                  .arg(Arg::option("dir").default_value(".").help("Dir")));
    root.verb(repo);

    Command issue("issue");
    // The hidden alias is accepted on the command line but left out of the help, and the matches
    // carry the declared name: `discussion list` reads back as "issue".
    issue.about("Issues on a page").verb_required().hidden_alias("discussion");
    // The allowed values are compared with their case, so `--status Open` is refused although
    // "open" is listed.
    issue.verb(Command("list")
                   .about("List issues")
                   .arg(Arg::positional("reference").required().help(kRef))
                   .arg(Arg::option("status").possible_values({{"open"}, {"closed"}}).help("Status")));
    // The two rules on "body" combine to ask for exactly one source of text: neither gives a
    // missing-argument error, and both give a conflict. Just one category value has its own help,
    // which exercises the mixed layout in the long help.
    issue.verb(Command("comment")
                   .about("Comment on an issue")
                   .arg(Arg::positional("reference").required().help(kRef))
                   .arg(Arg::option("body")
                            .short_name('b')
                            .required_unless({"body_file"})
                            .conflicts_with("body_file")
                            .help("Body"))
                   .arg(Arg::option("body_file").help("Body file"))
                   .arg(Arg::option("category")
                            .possible_values({{"bug-report"}, {"q-and-a", "Shown to UI as \"question\""}, {"general"}})
                            .help("Category")));
    root.verb(issue);

    Command admin("admin");
    admin.about("Moderation").verb_required();
    // allow_hyphen_values lets `--adjust -50` take the next word as its value. Without it the word
    // would be read as an option, as happens with `--offset -5` in `admin list`.
    admin.verb(Command("score")
                   .about("Adjust a page's manual score")
                   .arg(Arg::positional("reference").required().help(kRef))
                   .arg(Arg::option("adjust").f64().allow_hyphen_values().required().help("Score delta"))
                   .arg(Arg::option("reason").help("Reason")));
    // The two groups show different rules. "Axis" refuses `--public` together with `--private` but
    // may be left out, while "Filter" has to be met, so a bare `admin list` fails. Rows aimed at a
    // bad value here add `--boosted`, which keeps the group from being a second thing wrong with
    // the line.
    admin.verb(Command("list")
                   .about("List")
                   .arg(Arg::option("offset").i64().help("Offset"))
                   .arg(Arg::option("since")
                            .converter([](std::string_view s) {
                                if (s.size() == 4 && std::all_of(s.begin(), s.end(), ::isdigit))
                                    return Converted::ok(std::string(s));
                                // The refusal text ends up after the parser's own prefix. For
                                // `--since 99` the first line reads: invalid value '99' for
                                // '--since <SINCE>': expected a four-digit year.
                                return Converted::refuse("expected a four-digit year");
                            })
                            .help("Year"))
                   .arg(Arg::flag("internal").hidden().help("Not listed"))
                   .arg(Arg::flag("public").help("Public"))
                   .arg(Arg::flag("private").help("Private"))
                   .arg(Arg::flag("boosted").help("Boosted"))
                   .arg(Arg::flag("suppressed").help("Suppressed"))
                   .group({"Axis", {"public", "private"}, false, false})
                   .group({"Filter", {"boosted", "suppressed"}, true, true}));
    // raw lifts the UTF-8 requirement for the output path alone. "name" is an ordinary option
    // beside it, so the same verb can show a stray byte accepted in one option and refused in the
    // other.
    admin.verb(Command("export")
                   .about("Export")
                   .arg(Arg::option("out").short_name('o').raw().help("Output path"))
                   .arg(Arg::option("name").help("Library name")));
    root.verb(admin);

    // A family whose verbs are not declared (yet) is still a level of verbs.
    root.verb(Command("library").about("Cloud Libraries").verb_required());
    return root;
}

// The static local is built on the first call and lives until the program ends, so the reference
// stays valid in every test. It is const, so one test can't change the tree for the next.
const Command& grammar() {
    static const Command g = test_grammar();
    return g;
}

// parse expects the program name as element 0, so it is put in front and table rows hold just the
// words after it. The default is a full path, while the expected texts start with the bare name.
ParseResult run(std::vector<std::string> args, std::string program = "/usr/local/bin/zuvu-zuzi") {
    args.insert(args.begin(), program);
    return parse(grammar(), args);
}

// The matches of the deepest chosen level.
const Matches& leaf(const Matches& m) {
    // Follows verb() down until a level has no chosen verb. If none was chosen at all, as after a
    // bare `inbox` is handed in at its own level, the result is the argument itself. The reference
    // doesn't own anything, so the ParseResult has to outlive it.
    const Matches* l = &m;
    while (l->verb()) l = l->verb();
    return *l;
}

// Without a newline, find gives npos and substr then returns the whole text, so a one-line or
// empty answer needs no special case.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Negative, so that it can't be mistaken for one of the exit statuses in the tables, which are 0
// and 2.
constexpr int kParsed = -1;

// One table row, filled by position in braces, so the order of the fields matters. For a parsed
// row the stream and the first line are placeholders that check_case doesn't look at.
struct Case {
    std::vector<std::string> args;
    int status;  // kParsed, or the answer's exit status
    Stream stream;
    std::string first;  // the answer's first line, or "" for parsed lines
    // The empty default lets rows that expect an answer leave the function out. It receives the
    // root level, so a check on a deeper verb has to walk down itself or call leaf.
    std::function<void(const Matches& root)> check = {};
};

// Returns void because the ASSERT macros leave the function with a plain return. A fatal failure
// therefore ends this row alone, and the caller's loop goes on to the next one.
void check_case(const Case& c) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    // Adds the command line to any failure reported below. The rows share these few assertions, so
    // without it a failure wouldn't show which row it came from.
    SCOPED_TRACE("zuvu-zuzi" + line);
    ParseResult r = run(c.args);
    if (c.status == kParsed) {
        // The streamed text is evaluated only if the assertion fails. That is when the answer is
        // expected to be there instead of matches, so it explains why the line was refused.
        ASSERT_TRUE(r.matches.has_value()) << r.answer->text;
        if (c.check) c.check(*r.matches);
        return;
    }
    // Has to be fatal, since the lines below dereference the answer.
    ASSERT_TRUE(r.answer.has_value());
    EXPECT_EQ(r.answer->status, c.status);
    EXPECT_EQ(r.answer->stream, c.stream);
    // Compares just the first line to keep the tables short, and prints the full text on a
    // mismatch. The tests further down compare the rest.
    EXPECT_EQ(first_line(r.answer->text), c.first) << r.answer->text;
    // Status 2 is not enough to expect the closing hint, because a missing verb can also answer
    // with the level's help on stderr. A bare `pkg` has status 2 and starts with "npm-style
    // package management", so it is skipped here.
    if (c.status == 2 && c.first.starts_with("error:")) {
        EXPECT_TRUE(r.answer->text.ends_with("\n\nFor more information, try '--help'.\n")) << r.answer->text;
    }
}

const Stream OUT = Stream::Stdout;
const Stream ERR = Stream::Stderr;

}  // namespace

// Separates help that was asked for, which goes to stdout with status 0, from help shown because a
// verb is missing, which goes to stderr with status 2. The latter appears when nothing follows the
// level's name: `--json pkg` shows help, but `pkg --json` gives an error.
TEST(CliParser, AnswersHelpVersionAndMissingVerbs) {
    // Words are handled from left to right and the first decisive one wins. `-h --bogus` prints
    // help while `--bogus -h` is an error, and `-V nosuch` prints the version while `nosuch -v`
    // reports the verb.
    const std::vector<Case> cases = {
        {{}, 2, ERR, "zuvu-zuzi \xe2\x80\x94 test root"},
        {{"--json"}, 2, ERR, "error: 'zuvu-zuzi' requires a subcommand but one was not provided"},
        {{"pkg"}, 2, ERR, "npm-style package management"},
        {{"--json", "pkg"}, 2, ERR, "npm-style package management"},
        {{"pkg", "--json"}, 2, ERR, "error: 'zuvu-zuzi pkg' requires a subcommand but one was not provided"},
        {{"pkg", "dist-tag"}, 2, ERR, "Manage dist-tags"},
        {{"pkg", "help", "install"}, 0, OUT, "Install packages"},
        {{"help", "pkg", "dist-tag", "add"}, 0, OUT, "Tag a version"},
        {{"help"}, 0, OUT, "zuvu-zuzi \xe2\x80\x94 test root"},
        {{"help", "nosuch"}, 2, ERR, "error: unrecognized subcommand 'nosuch'"},
        {{"pkg", "install", "-h", "--bogus"}, 0, OUT, "Install packages"},
        {{"pkg", "install", "--bogus", "-h"}, 2, ERR, "error: unexpected argument '--bogus' found"},
        {{"watch", "--help"}, 0, OUT, "Watch a page"},
        {{"-v"}, 0, OUT, "zuvu-zuzi 1.7.35"},
        {{"--version"}, 0, OUT, "zuvu-zuzi 1.7.35"},
        {{"-V", "nosuch"}, 0, OUT, "zuvu-zuzi 1.7.35"},
        {{"nosuch", "-v"}, 2, ERR, "error: unrecognized subcommand 'nosuch'"},
        {{"whoami", "-v"}, 2, ERR, "error: unexpected argument '-v' found"},
        {{"whoami", "--version"}, 2, ERR, "error: unexpected argument '--version' found"},
        {{"self-update", "--force"}, 2, ERR, "error: unexpected argument '--force' found"},
        {{"library"}, 2, ERR, "Cloud Libraries"},
        {{"library", "help"}, 0, OUT, "Cloud Libraries"},
        {{"library", "list"}, 2, ERR, "error: unrecognized subcommand 'list'"},
        {{"library", "--json"}, 2, ERR, "error: 'zuvu-zuzi library' requires a subcommand but one was not provided"},
    };
    for (const auto& c : cases) check_case(c);
}

// Passes a different path as the program name. The version line still starts with the root
// command's name, so a renamed or linked binary reports itself the same way.
TEST(CliParser, VersionLineIgnoresTheProgramName) {
    ParseResult r = run({"-V"}, "/opt/x/other-name");
    ASSERT_TRUE(r.answer);
    EXPECT_EQ(r.answer->text, "zuvu-zuzi 1.7.35\n");
    EXPECT_EQ(r.answer->stream, Stream::Stdout);
    EXPECT_EQ(r.answer->status, 0);
}

// Covers the ways a line can be refused, each with status 2 on stderr. Bytes that aren't valid
// UTF-8 are refused even in `pkg frob\xff`, where an unknown verb would otherwise be collected as
// an external one.
TEST(CliParser, ReportsUsageErrors) {
    // The numeric rows sit at the limits: 18446744073709551616 is 2^64, one above the largest u64,
    // and 9223372036854775808 is 2^63, one above the largest i64. The form matters too:
    // `--limit=-1` reaches the conversion and fails on a digit, while in `--limit -1` the second
    // word is treated as an unknown option.
    const std::vector<Case> cases = {
        {{"repo", "pussh"}, 2, ERR, "error: unrecognized subcommand 'pussh'"},
        {{"--json", "--json", "whoami"}, 2, ERR, "error: the argument '--json' cannot be used multiple times"},
        {{"pkg", "search", "q", "--sort", "installs", "--sort", "recent"}, 2, ERR,
         "error: the argument '--sort <SORT>' cannot be used multiple times"},
        {{"api"}, 2, ERR, "error: the following required arguments were not provided:"},
        {{"api", "/x", "--body"}, 2, ERR, "error: a value is required for '--body <BODY>' but none was supplied"},
        {{"api", "--body", "--json", "/x"}, 2, ERR,
         "error: a value is required for '--body <BODY>' but none was supplied"},
        {{"inbox", "--limit", "ten"}, 2, ERR,
         "error: invalid value 'ten' for '--limit <LIMIT>': invalid digit found in string"},
        {{"inbox", "--limit=-1"}, 2, ERR,
         "error: invalid value '-1' for '--limit <LIMIT>': invalid digit found in string"},
        {{"inbox", "--limit", "-1"}, 2, ERR, "error: unexpected argument '-1' found"},
        {{"inbox", "--limit", "18446744073709551616"}, 2, ERR,
         "error: invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in target type"},
        {{"inbox", "--limit="}, 2, ERR,
         "error: invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string"},
        {{"widgets", "a", "b"}, 2, ERR, "error: unexpected argument 'b' found"},
        {{"watch"}, 2, ERR, "error: the following required arguments were not provided:"},
        {{"watch", "r", "--all", "--ignore"}, 2, ERR, "error: the argument '--all' cannot be used with '--ignore'"},
        {{"watch", "r", "--default", "--all"}, 2, ERR, "error: the argument '--default' cannot be used with '--all'"},
        {{"watch", "r", "--all=yes"}, 2, ERR, "error: unexpected value 'yes' for '--all' found; no more were expected"},
        {{"watch", "r", "--ignor"}, 2, ERR, "error: unexpected argument '--ignor' found"},
        {{"pkg", "dist-tag", "move"}, 2, ERR, "error: unrecognized subcommand 'move'"},
        {{"pkg", "dist-tag", "add", "a/b"}, 2, ERR, "error: the following required arguments were not provided:"},
        {{"repo", "push", "a/b"}, 2, ERR, "error: the following required arguments were not provided:"},
        {{"repo", "delete", "a/b", "--confirm-hard", "a/b"}, 2, ERR,
         "error: the following required arguments were not provided:"},
        {{"issue", "comment", "r"}, 2, ERR, "error: the following required arguments were not provided:"},
        {{"issue", "comment", "r", "--body", "x", "--body-file", "f"}, 2, ERR,
         "error: the argument '--body <BODY>' cannot be used with '--body-file <BODY_FILE>'"},
        {{"issue", "list", "r", "--status"}, 2, ERR,
         "error: a value is required for '--status <STATUS>' but none was supplied"},
        {{"issue", "list", "r", "--status", "Open"}, 2, ERR, "error: invalid value 'Open' for '--status <STATUS>'"},
        {{"admin", "score", "r", "--adjust", "abc"}, 2, ERR,
         "error: invalid value 'abc' for '--adjust <ADJUST>': invalid float literal"},
        {{"admin", "score", "r", "--adjust", " 1"}, 2, ERR,
         "error: invalid value ' 1' for '--adjust <ADJUST>': invalid float literal"},
        {{"admin", "score", "r", "--adjust", "0x10"}, 2, ERR,
         "error: invalid value '0x10' for '--adjust <ADJUST>': invalid float literal"},
        {{"admin", "score", "r"}, 2, ERR, "error: the following required arguments were not provided:"},
        {{"admin", "list", "--offset", "-5"}, 2, ERR, "error: unexpected argument '-5' found"},
        {{"admin", "list", "--offset=9223372036854775808", "--boosted"}, 2, ERR,
         "error: invalid value '9223372036854775808' for '--offset <OFFSET>': number too large to fit in target type"},
        {{"admin", "list", "--since", "99", "--boosted"}, 2, ERR,
         "error: invalid value '99' for '--since <SINCE>': expected a four-digit year"},
        {{"admin", "list", "--public", "--private", "--boosted"}, 2, ERR,
         "error: the argument '--public' cannot be used with '--private'"},
        {{"admin", "list"}, 2, ERR, "error: the following required arguments were not provided:"},
        {{"api", "\xff"}, 2, ERR, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"admin", "export", "--name", "\xc3("}, 2, ERR, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"pkg", "frob\xff"}, 2, ERR, "error: invalid UTF-8 was detected in one or more arguments"},
    };
    for (const auto& c : cases) check_case(c);
}

// Checks accepted lines through the readers. get_text and get_u64 can report an absent value,
// while text throws a ReadError for one, so checks for absence use the get_ forms.
TEST(CliParser, ReadsValues) {
    const std::vector<Case> cases = {
        {{"--json", "whoami", "--json"}, kParsed, OUT, "",
         [](const Matches& m) {
             // `--json` is given once at the root and once after `whoami`, and that is no
             // duplicate. Twice at the same level, `--json --json whoami`, is refused in the usage
             // error table.
             EXPECT_TRUE(m.flag("json"));
             EXPECT_EQ(m.verb()->name(), "whoami");
         }},
        {{"api", "/api/status"}, kParsed, OUT, "",
         [](const Matches& m) {
             const Matches& api = leaf(m);
             EXPECT_EQ(api.text("method"), "GET");
             EXPECT_FALSE(api.given("method"));  // a default is never given
             EXPECT_EQ(api.text("path"), "/api/status");
             // With no default and no value on the line, the option reads as absent, not as an
             // empty string.
             EXPECT_FALSE(api.get_text("body"));
             EXPECT_FALSE(m.flag("json"));
         }},
        {{"api", "-X", "POST", "/api/x", "--body", "{}"}, kParsed, OUT, "",
         [](const Matches& m) {
             EXPECT_EQ(leaf(m).text("method"), "POST");
             EXPECT_TRUE(leaf(m).given("method"));
             EXPECT_EQ(leaf(m).get_text("body"), "{}");
         }},
        {{"api", "-XPATCH", "--body={\"a\":1}", "/x"}, kParsed, OUT, "",
         [](const Matches& m) {
             // A value may be attached to its option: directly after a short name, as in
             // `-XPATCH`, or after an equals sign for a long one.
             EXPECT_EQ(leaf(m).text("method"), "PATCH");
             EXPECT_EQ(leaf(m).text("body"), "{\"a\":1}");
         }},
        {{"api", "--method=PUT", "--", "-x"}, kParsed, OUT, "",
         [](const Matches& m) {
             // After `--`, words are positional even with a leading hyphen, so "-x" becomes the
             // path instead of an unknown short option.
             EXPECT_EQ(leaf(m).text("method"), "PUT");
             EXPECT_EQ(leaf(m).text("path"), "-x");
         }},
        {{"api", "-"}, kParsed, OUT, "", [](const Matches& m) { EXPECT_EQ(leaf(m).text("path"), "-"); }},
        {{"inbox"}, kParsed, OUT, "",
         [](const Matches& m) {
             const Matches& inbox = *m.verb();
             EXPECT_EQ(inbox.verb(), nullptr);
             EXPECT_FALSE(inbox.flag("unread"));
             // The default is declared as the text "50" and is read back here as a number.
             EXPECT_EQ(inbox.u64("limit"), 50u);
             EXPECT_FALSE(inbox.get_text("type_filter"));
             EXPECT_FALSE(inbox.flag("json"));
         }},
        {{"inbox", "--limit", "0", "--type", "issue_closed"}, kParsed, OUT, "",
         [](const Matches& m) {
             // An explicit 0 has to survive as a value and must not fall back to the default of
             // 50.
             EXPECT_EQ(m.verb()->u64("limit"), 0u);
             EXPECT_EQ(m.verb()->get_text("type_filter"), "issue_closed");
         }},
        {{"inbox", "--limit", "+7"}, kParsed, OUT, "", [](const Matches& m) { EXPECT_EQ(m.verb()->u64("limit"), 7u); }},
        // The three levels that hold `json` share one value, whichever level got it.
        {{"inbox", "read", "--json"}, kParsed, OUT, "",
         [](const Matches& m) {
             EXPECT_TRUE(m.flag("json"));
             EXPECT_TRUE(m.verb()->flag("json"));
             EXPECT_TRUE(m.verb()->verb()->flag("json"));
         }},
        {{"--json", "inbox"}, kParsed, OUT, "", [](const Matches& m) { EXPECT_TRUE(m.verb()->flag("json")); }},
        {{"inbox", "--json"}, kParsed, OUT, "", [](const Matches& m) { EXPECT_TRUE(m.flag("json")); }},
        {{"pkg", "install", "x", "--json"}, kParsed, OUT, "", [](const Matches& m) { EXPECT_TRUE(m.flag("json")); }},
        {{"pkg", "--json", "install", "x"}, kParsed, OUT, "", [](const Matches& m) { EXPECT_TRUE(m.flag("json")); }},
        {{"inbox", "read", "--ids", "1", "2", "--ids", "3"}, kParsed, OUT, "",
         [](const Matches& m) {
             // Values from repeated occurrences are appended in line order: "1" and "2" from the
             // first `--ids`, then "3" from the second.
             EXPECT_EQ(leaf(m).texts("ids"), (std::vector<std::string>{"1", "2", "3"}));
         }},
        {{"widgets"}, kParsed, OUT, "", [](const Matches& m) { EXPECT_FALSE(leaf(m).get_text("name")); }},
        {{"watch", "a/b", "--ignore"}, kParsed, OUT, "",
         [](const Matches& m) {
             EXPECT_FALSE(leaf(m).flag("all"));
             EXPECT_TRUE(leaf(m).flag("ignore"));
             EXPECT_FALSE(leaf(m).flag("default"));
         }},
        {{"discussion", "list", "a/b", "--status", "closed"}, kParsed, OUT, "",
         [](const Matches& m) {
             EXPECT_EQ(m.verb()->name(), "issue");
             EXPECT_EQ(leaf(m).name(), "list");
             EXPECT_EQ(leaf(m).text("status"), "closed");
         }},
        {{"repo", "commit", "a/b", "--files", "a", "-m", "x"}, kParsed, OUT, "",
         [](const Matches& m) {
             // A visible alias resolves to the declared verb just as a hidden one does, so code
             // that switches on name() needs to know "push" alone.
             EXPECT_EQ(leaf(m).name(), "push");
             EXPECT_EQ(leaf(m).get_text("reference"), "a/b");
             EXPECT_EQ(leaf(m).texts("files"), std::vector<std::string>{"a"});
             EXPECT_EQ(leaf(m).get_text("message"), "x");
         }},
        // One or more values per occurrence, up to the next hyphen word: the
        // trailing word is a file, not the reference.
        {{"repo", "push", "--files", "a", "--files", "b", "c", "x/y"}, kParsed, OUT, "",
         [](const Matches& m) {
             EXPECT_EQ(leaf(m).texts("files"), (std::vector<std::string>{"a", "b", "c", "x/y"}));
             EXPECT_FALSE(leaf(m).get_text("reference"));
         }},
        {{"repo", "push", "--files", "a", "-m=msg"}, kParsed, OUT, "",
         [](const Matches& m) { EXPECT_EQ(leaf(m).get_text("message"), "msg"); }},
        {{"repo", "pull", "a/b"}, kParsed, OUT, "", [](const Matches& m) { EXPECT_EQ(leaf(m).text("dir"), "."); }},
        {{"repo", "delete", "a/b", "--confirm-hard", "a/b", "--hard"}, kParsed, OUT, "",
         [](const Matches& m) {
             EXPECT_TRUE(leaf(m).flag("hard"));
             EXPECT_EQ(leaf(m).get_text("confirm_hard"), "a/b");
         }},
        {{"pkg", "install"}, kParsed, OUT, "", [](const Matches& m) { EXPECT_TRUE(leaf(m).texts("refs").empty()); }},
        {{"pkg", "install", "-D", "b/x", "a/y"}, kParsed, OUT, "",
         [](const Matches& m) {
             EXPECT_TRUE(leaf(m).flag("dev"));
             EXPECT_EQ(leaf(m).texts("refs"), (std::vector<std::string>{"b/x", "a/y"}));
         }},
        {{"pkg", "search", "q", "--limit", "0"}, kParsed, OUT, "",
         [](const Matches& m) { EXPECT_EQ(leaf(m).get_u64("limit"), 0u); }},
        {{"pkg", "frobnicate", "--force", "a", "b"}, kParsed, OUT, "",
         [](const Matches& m) {
             // The unknown verb is itself the first collected word, and what follows is kept
             // untouched, including `--force`, which `pkg` doesn't declare. No verb is chosen, so
             // verb() is null and callers have to ask is_external() to tell this from a missing
             // verb.
             const Matches& pkg = *m.verb();
             EXPECT_TRUE(pkg.is_external());
             EXPECT_EQ(pkg.verb(), nullptr);
             EXPECT_EQ(pkg.external(), (std::vector<std::string>{"frobnicate", "--force", "a", "b"}));
         }},
        {{"pkg", "deprecate", "a/b"}, kParsed, OUT, "",
         [](const Matches& m) { EXPECT_TRUE(leaf(m).texts("message").empty()); }},
        {{"pkg", "deprecate", "a/b", "broken", "build", "--please", "--json"}, kParsed, OUT, "",
         [](const Matches& m) {
             // Shows the cost of a trailing argument: `--json` comes after the message has
             // started, so it is stored as text and the global flag checked next stays false.
             EXPECT_EQ(leaf(m).texts("message"),
                       (std::vector<std::string>{"broken", "build", "--please", "--json"}));
             EXPECT_FALSE(m.flag("json"));
         }},
        {{"pkg", "deprecate", "a/b", "--please"}, kParsed, OUT, "",
         [](const Matches& m) { EXPECT_EQ(leaf(m).texts("message"), std::vector<std::string>{"--please"}); }},
        {{"issue", "comment", "r", "--body-file", "f"}, kParsed, OUT, "",
         [](const Matches& m) { EXPECT_FALSE(leaf(m).get_text("body")); }},
        {{"issue", "comment", "r", "-bhello", "--category", "q-and-a"}, kParsed, OUT, "",
         [](const Matches& m) {
             EXPECT_EQ(leaf(m).get_text("body"), "hello");
             EXPECT_EQ(leaf(m).get_text("category"), "q-and-a");
         }},
        {{"admin", "score", "r", "--adjust", "-50"}, kParsed, OUT, "",
         [](const Matches& m) {
             // The rows from here on cover the accepted float spellings: a sign, an exponent, a
             // missing leading digit, infinity and NaN. The NaN row uses isnan because NaN
             // compares unequal to itself, so EXPECT_EQ could never pass.
             EXPECT_EQ(leaf(m).f64("adjust"), -50.0);
             EXPECT_FALSE(leaf(m).get_text("reason"));
         }},
        {{"admin", "score", "r", "--adjust", "2.5"}, kParsed, OUT, "",
         [](const Matches& m) { EXPECT_EQ(leaf(m).f64("adjust"), 2.5); }},
        {{"admin", "score", "r", "--adjust", "-Infinity"}, kParsed, OUT, "",
         [](const Matches& m) { EXPECT_EQ(leaf(m).f64("adjust"), -INFINITY); }},
        {{"admin", "score", "r", "--adjust", "NaN"}, kParsed, OUT, "",
         [](const Matches& m) { EXPECT_TRUE(std::isnan(leaf(m).f64("adjust"))); }},
        {{"admin", "score", "r", "--adjust", "+1e3"}, kParsed, OUT, "",
         [](const Matches& m) { EXPECT_EQ(leaf(m).f64("adjust"), 1000.0); }},
        {{"admin", "score", "r", "--adjust", ".5"}, kParsed, OUT, "",
         [](const Matches& m) { EXPECT_EQ(leaf(m).f64("adjust"), 0.5); }},
        {{"admin", "list", "--offset=-9223372036854775808", "--since", "2024", "--internal", "--suppressed"}, kParsed,
         OUT, "",
         [](const Matches& m) {
             // The smallest i64, -2^63, is accepted although its digits without the sign would
             // overflow. It is written with an equals sign because `--offset` doesn't take a
             // separate word that starts with a hyphen.
             EXPECT_EQ(leaf(m).get_i64("offset"), INT64_MIN);
             EXPECT_EQ(leaf(m).get_text("since"), "2024");
             EXPECT_TRUE(leaf(m).flag("internal"));
         }},
        // Paths are bytes: an argument that takes raw paths accepts any.
        {{"admin", "export", "-o", "lib\xff.zip"}, kParsed, OUT, "",
         [](const Matches& m) { EXPECT_EQ(leaf(m).get_text("out"), "lib\xff.zip"); }},
    };
    for (const auto& c : cases) check_case(c);
}

// Compares complete texts, so the order of the parts is fixed: the error line, any details, the
// tip, the usage line and the closing hint, with blank lines between the blocks.
TEST(CliParser, ErrorTextCarriesTipsUsageAndPointer) {
    // ASSERT can't be used in a lambda that returns a value, so this uses EXPECT and falls back to
    // an empty string. The comparison at the call then fails normally instead of reading an answer
    // that isn't there.
    auto text = [](std::vector<std::string> args) {
        ParseResult r = run(std::move(args));
        EXPECT_TRUE(r.answer);
        return r.answer ? r.answer->text : std::string();
    };
    EXPECT_EQ(text({"repo", "pussh"}),
              "error: unrecognized subcommand 'pussh'\n"
              "\n"
              "  tip: a similar subcommand exists: 'push'\n"
              "\n"
              "Usage: zuvu-zuzi repo [OPTIONS] <COMMAND>\n"
              "\n"
              "For more information, try '--help'.\n");
    // No close name: no tip.
    EXPECT_EQ(text({"repo", "zzz"}),
              "error: unrecognized subcommand 'zzz'\n"
              "\n"
              "Usage: zuvu-zuzi repo [OPTIONS] <COMMAND>\n"
              "\n"
              "For more information, try '--help'.\n");
    // One missing letter is close enough for a suggestion, which names the option as it has to be
    // typed.
    EXPECT_EQ(text({"watch", "r", "--ignor"}),
              "error: unexpected argument '--ignor' found\n"
              "\n"
              "  tip: a similar argument exists: '--ignore'\n"
              "\n"
              "Usage: zuvu-zuzi watch [OPTIONS] <REFERENCE>\n"
              "\n"
              "For more information, try '--help'.\n");
    // Nothing declared is close, so the tip explains how to pass the word as a value instead. The
    // required reference is missing too, but the unexpected argument is what gets reported.
    EXPECT_EQ(text({"watch", "--zzz"}),
              "error: unexpected argument '--zzz' found\n"
              "\n"
              "  tip: to pass '--zzz' as a value, use '-- --zzz'\n"
              "\n"
              "Usage: zuvu-zuzi watch [OPTIONS] <REFERENCE>\n"
              "\n"
              "For more information, try '--help'.\n");
    EXPECT_EQ(text({"api"}),
              "error: the following required arguments were not provided:\n"
              "  <PATH>\n"
              "\n"
              "Usage: zuvu-zuzi api [OPTIONS] <PATH>\n"
              "\n"
              "For more information, try '--help'.\n");
    // A required option is spelled out in the usage line and isn't left to [OPTIONS], and the
    // optional reference is in square brackets. The dots after <FILES> show that it takes several
    // values.
    EXPECT_EQ(text({"repo", "push", "--message", "m"}),
              "error: the following required arguments were not provided:\n"
              "  --files <FILES>...\n"
              "\n"
              "Usage: zuvu-zuzi repo push [OPTIONS] --files <FILES>... [REFERENCE]\n"
              "\n"
              "For more information, try '--help'.\n");
    // The `--json` is what brings out this error; without it the level would print its help. The
    // list of verbs ends with the built-in `help`, which the grammar doesn't declare.
    EXPECT_EQ(text({"pkg", "dist-tag", "--json"}),
              "error: 'zuvu-zuzi pkg dist-tag' requires a subcommand but one was not provided\n"
              "  [subcommands: add, ls, help]\n"
              "\n"
              "Usage: zuvu-zuzi pkg dist-tag [OPTIONS] <COMMAND>\n"
              "\n"
              "For more information, try '--help'.\n");
    // A refused value gets both the list of allowed ones and, when one is close, a tip. The list
    // comes first.
    EXPECT_EQ(text({"issue", "list", "r", "--status", "clossed"}),
              "error: invalid value 'clossed' for '--status <STATUS>'\n"
              "  [possible values: open, closed]\n"
              "\n"
              "  tip: a similar value exists: 'closed'\n"
              "\n"
              "Usage: zuvu-zuzi issue list [OPTIONS] <REFERENCE>\n"
              "\n"
              "For more information, try '--help'.\n");
    // Several close names: all of them, the closest last.
    std::string several = text({"admin", "list", "--boost"});
    // Searches for the tip with its surrounding newlines, so an extra or missing name in the list
    // fails the test. The full text is printed on failure.
    EXPECT_NE(several.find("\n\n  tip: some similar arguments exist: '--offset', '--boosted'\n\n"), std::string::npos)
        << several;
}

// Uses its own small tree with three similar verbs. They are declared as status, stats, stars but
// expected as stars, status, stats, so the order has to come from closeness and not from the
// declarations. "stats" is "statss" with one letter removed.
TEST(CliParser, SeveralCloseNamesAreOfferedClosestLast) {
    Command root("zuvu-zuzi");
    root.verb_required().verb(Command("status")).verb(Command("stats")).verb(Command("stars"));
    ParseResult r = parse(root, {"zuvu-zuzi", "statss"});
    ASSERT_TRUE(r.answer);
    EXPECT_NE(r.answer->text.find("  tip: some similar subcommands exist: 'stars', 'status', 'stats'\n"), std::string::npos)
        << r.answer->text;
}

// Checks the help layout, in full for small levels and by fragments for large ones, where a full
// copy would have to change with each added verb.
TEST(CliParser, RendersHelp) {
    auto help = [](std::vector<std::string> args) {
        ParseResult r = run(std::move(args));
        EXPECT_TRUE(r.answer);
        return r.answer ? r.answer->text : std::string();
    };
    // The level's own options come first, then the inherited `--json`, then the built-in help.
    // Options without a short name are indented by the width of "-X, " so that the long names line
    // up, and a default is appended to its help text.
    EXPECT_EQ(help({"api", "-h"}),
              "Make a raw API request\n"
              "\n"
              "Usage: zuvu-zuzi api [OPTIONS] <PATH>\n"
              "\n"
              "Arguments:\n"
              "  <PATH>  Request path\n"
              "\n"
              "Options:\n"
              "  -X, --method <METHOD>  HTTP method [default: GET]\n"
              "      --body <BODY>      JSON request body\n"
              "      --json             Emit a machine-readable JSON envelope\n"
              "  -h, --help             Print help\n");
    // Verbs with `help` last; a visible alias is shown, a hidden one is not.
    EXPECT_EQ(help({"repo", "--help"}),
              "Git-style operations on a page's repo\n"
              "\n"
              "Usage: zuvu-zuzi repo [OPTIONS] <COMMAND>\n"
              "\n"
              "Commands:\n"
              "  push    Commit + push files [aliases: commit]\n"
              "  delete  Delete a page\n"
              "  pull    Refresh a working copy\n"
              "  help    Print this message or the help of the given subcommand(s)\n"
              "\n"
              "Options:\n"
              "      --json  Emit a machine-readable JSON envelope\n"
              "  -h, --help  Print help\n");
    std::string root = help({"--help"});
    // Pins the column width as well: the longest verb, "self-update", has 11 letters, so "issue"
    // with 5 is followed by 8 spaces, which are 6 for padding and 2 for the gap. A longer root
    // verb would move the column and break this line.
    EXPECT_NE(root.find("  issue        Issues on a page\n"), std::string::npos) << root;
    EXPECT_EQ(root.find("discussion"), std::string::npos);
    // The second short name isn't shown in the option column. Users learn of `-V` from the help
    // text alone, so that wording has to stay in step with the alias.
    EXPECT_NE(root.find("  -v, --version  Print version and exit (also -V)\n"), std::string::npos) << root;
    // Hidden options are accepted but never listed.
    EXPECT_EQ(help({"admin", "list", "-h"}).find("--internal"), std::string::npos);
    // Short help names the values; long help lists them with their help.
    std::string short_help = help({"issue", "comment", "-h"});
    EXPECT_NE(short_help.find("Category [possible values: bug-report, q-and-a, general]"), std::string::npos)
        << short_help;
    std::string long_help = help({"issue", "comment", "--help"});
    // The value descriptions line up on the longest name: "bug-report:" and one space take 12
    // columns, and so do "q-and-a:" and four spaces. Values without help get no colon.
    EXPECT_NE(long_help.find("      --category <CATEGORY>\n"
                             "          Category\n"
                             "\n"
                             "          Possible values:\n"
                             "          - bug-report\n"
                             "          - q-and-a:    Shown to UI as \"question\"\n"
                             "          - general\n"),
              std::string::npos)
        << long_help;
    // `help comment` has to give the same text as `comment --help`, the long form, and not the
    // short one printed by `-h`.
    EXPECT_EQ(help({"issue", "help", "comment"}), long_help);
    // A level without declared verbs still offers `help`, so the command list isn't empty.
    EXPECT_EQ(help({"library", "-h"}),
              "Cloud Libraries\n"
              "\n"
              "Usage: zuvu-zuzi library [OPTIONS] <COMMAND>\n"
              "\n"
              "Commands:\n"
              "  help  Print this message or the help of the given subcommand(s)\n"
              "\n"
              "Options:\n"
              "      --json  Emit a machine-readable JSON envelope\n"
              "  -h, --help  Print help\n");
}

// The two switches in ParseOptions act on separate streams, the first on answers for stdout and
// the second on those for stderr. Redirecting one of them must not change the styling of the
// other.
TEST(CliParser, StylesOnlyForTerminals) {
    std::vector<std::string> argv = {"zuvu-zuzi", "repo", "pussh"};
    // Styling is on for stdout alone, and a usage error goes to stderr, so no escape character may
    // appear in it.
    ParseResult plain = parse(grammar(), argv, ParseOptions{true, false});
    ASSERT_TRUE(plain.answer);
    EXPECT_EQ(plain.answer->text.find('\x1b'), std::string::npos);
    ParseResult styled = parse(grammar(), argv, ParseOptions{false, true});
    ASSERT_TRUE(styled.answer);
    // The escapes are bold, then red, then the word, then a reset, so the styling ends right after
    // "error:".
    EXPECT_NE(styled.answer->text.find("\x1b[1m\x1b[31merror:\x1b[0m"), std::string::npos);

    // The same options as for the plain error above, but help that was asked for goes to stdout
    // and is therefore styled.
    ParseResult help = parse(grammar(), {"zuvu-zuzi", "api", "-h"}, ParseOptions{true, false});
    ASSERT_TRUE(help.answer);
    EXPECT_NE(help.answer->text.find("\x1b[1m\x1b[4mUsage:\x1b[0m"), std::string::npos);
}

// Covers errors that arise after a successful parse: reading an absent value, and an error built
// by the caller in the parser's own format.
TEST(CliParser, ReadingAMissingValueIsAReadError) {
    // "name" is optional for `widgets`, so the line parses, and the gap shows only when the value
    // is read.
    ParseResult r = run({"widgets"});
    ASSERT_TRUE(r.matches);
    try {
        (void)leaf(*r.matches).text("name");
        // Reached only if text returned normally. FAIL leaves the test at once, so the usage_error
        // part below wouldn't run.
        FAIL() << "expected a ReadError";
    } catch (const ReadError& e) {
        EXPECT_EQ(e.message, "the following required argument was not provided: name");
    }
    // The list of verbs selects the level whose usage line is printed, here `repo push`. The
    // message is passed without the "error: " prefix, which the function adds.
    Answer a = usage_error(grammar(), "/bin/zuvu-zuzi", {"repo", "push"}, "the subcommand 'x' wasn't recognized");
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.text,
              "error: the subcommand 'x' wasn't recognized\n"
              "\n"
              "Usage: zuvu-zuzi repo push [OPTIONS] --files <FILES>... [REFERENCE]\n"
              "\n"
              "For more information, try '--help'.\n");
}

// parse_or_exit reports an exit by throwing ExitRequest with the status, which lets a test observe
// it without ending the process.
TEST(CliParser, ParseOrExitPrintsTheAnswerAndRequestsTheExit) {
    testing::internal::CaptureStdout();
    try {
        (void)parse_or_exit(grammar(), {"zuvu-zuzi", "--version"});
        // Non-fatal on purpose: the capture started above is ended by GetCapturedStdout, and a
        // fatal failure would leave the test before that call with stdout still redirected.
        ADD_FAILURE() << "expected ExitRequest";
    } catch (const ExitRequest& e) {
        EXPECT_EQ(e.code, 0);
    }
    // Ends the capture and returns what was printed. The answer's text already ends in a newline,
    // and no second one may be added.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "zuvu-zuzi 1.7.35\n");
    // An accepted line returns its matches directly, with no exception.
    Matches m = parse_or_exit(grammar(), {"zuvu-zuzi", "whoami"});
    EXPECT_EQ(m.verb()->name(), "whoami");
}
