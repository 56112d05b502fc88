// The grammar check: one small grammar per kind of mistake, and what reading
// an id that a level never declared does.

#include <gtest/gtest.h>

#include <functional>

#include "cli/check.hpp"
#include "cli/parser.hpp"
#include "core/error.hpp"

using namespace vorl_duvu;
using namespace vorl_duvu::cli;

namespace {

// A root with the global --json, as the program's own root has.
Command root_with(Command verb) {
    // The name `zz` opens each expected message, as the start of the path to the faulty level.
    Command root("zz");
    // Being global, this argument is inherited by the verb under test, so its long name and id
    // take part in the checks there.
    root.arg(Arg::flag("json").global().help("JSON"));
    root.verb(std::move(verb));
    return root;
}

TEST(CheckGrammar, ReportsEachKindOfMistake) {
    // `grammar` is a function so that each case builds its own tree when its turn comes. `want` is
    // the full list of problems, not one to search for, and `kind` only labels a failure.
    struct Case {
        std::string kind;
        std::function<Command()> grammar;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"conflict with an undeclared id",
         [] { return root_with(Command("v").arg(Arg::flag("all").conflicts_with("alll"))); },
         {"zz v: argument 'all' names 'alll' in conflicts_with, which the level does not declare"}},
        {"requirement of an undeclared id",
         [] { return root_with(Command("v").arg(Arg::option("confirm_hard").requires_arg("hard"))); },
         {"zz v: argument 'confirm_hard' names 'hard' in requires_arg, which the level does not declare"}},
        {"required unless an undeclared id",
         [] {
             // The two ids differ by an underscore, `body_file` against `bodyfile`: ids are
             // matched exactly, with no allowance for a near miss.
             return root_with(
                 Command("v").arg(Arg::option("body").required_unless({"body_file"})).arg(Arg::option("bodyfile")));
         },
         {"zz v: argument 'body' names 'body_file' in required_unless, which the level does not declare"}},
        {"group of an undeclared id",
         [] {
             // Only `b` is reported, since `a` is declared; a group's ids are checked one by one.
             return root_with(Command("v").arg(Arg::flag("a")).group({"Axis", {"a", "b"}, false, false}));
         },
         {"zz v: group 'Axis' names 'b' in its ids, which the level does not declare"}},
        // An id declared at another level does not count.
        {"id of a verb below",
         [] {
             return root_with(
                 Command("v").arg(Arg::flag("a").conflicts_with("b")).verb(Command("w").arg(Arg::flag("b"))));
         },
         {"zz v: argument 'a' names 'b' in conflicts_with, which the level does not declare"}},
        {"id declared twice",
         [] { return root_with(Command("v").arg(Arg::positional("ref")).arg(Arg::positional("ref"))); },
         {"zz v: the argument id 'ref' is used twice"}},
        {"verb name twice",
         [] { return root_with(Command("v").verb(Command("ls")).verb(Command("ls"))); },
         {"zz v: the verb name or alias 'ls' is used twice"}},
        {"alias of one verb is another's name",
         [] { return root_with(Command("v").verb(Command("push").visible_alias("commit")).verb(Command("commit"))); },
         {"zz v: the verb name or alias 'commit' is used twice"}},
        {"hidden alias twice",
         [] {
             // A hidden alias is still a word the parser accepts, so it shares one set of names
             // with the visible aliases and the verbs themselves.
             return root_with(Command("v").verb(Command("a").hidden_alias("x")).verb(Command("b").hidden_alias("x")));
         },
         {"zz v: the verb name or alias 'x' is used twice"}},
        {"a verb named like the parser's own help verb",
         [] { return root_with(Command("v").verb(Command("help"))); },
         {"zz v: the verb name or alias 'help' is used twice"}},
        {"long name of an inherited global",
         [] { return root_with(Command("v").arg(Arg::flag("as_json").long_name("json"))); },
         {"zz v: the long name '--json' is used twice"}},
        {"long alias against a long name",
         [] {
             // The ids `type_filter` and `kind` are distinct, but long names and long aliases are
             // looked up together, so `--type` would be ambiguous.
             return root_with(Command("v")
                                  .arg(Arg::option("type_filter").long_name("type"))
                                  .arg(Arg::option("kind").long_alias("type")));
         },
         {"zz v: the long name '--type' is used twice"}},
        {"short name of the parser's own help",
         [] { return root_with(Command("v").arg(Arg::option("host").short_name('h'))); },
         {"zz v: the short name '-h' is used twice"}},
        {"short alias against a short name",
         [] {
             // Short aliases and short names share one set in the same way as the long ones.
             return root_with(Command("v").arg(Arg::flag("a").short_name('x')).arg(Arg::flag("b").short_alias('x')));
         },
         {"zz v: the short name '-x' is used twice"}},
        {"default that is not a number",
         [] { return root_with(Command("v").arg(Arg::option("limit").u64().default_value("ten"))); },
         {"zz v: the default 'ten' of 'limit' does not convert: invalid digit found in string"}},
        {"default outside the closed set",
         [] {
             // The closed set is compared with case, so `KiCad` does not match `kicad`. A default
             // goes through the same kind of conversion as a typed value, and a bad one is found
             // here before a user runs the verb.
             return root_with(Command("v").arg(
                 Arg::option("format").possible_values({{"kicad"}, {"fusion"}}).default_value("KiCad")));
         },
         {"zz v: the default 'KiCad' of 'format' does not convert: not one of the possible values"}},
        {"required positional after an optional one",
         [] { return root_with(Command("v").arg(Arg::positional("ref")).arg(Arg::positional("path").required())); },
         {"zz v: the required positional 'path' follows the optional 'ref'"}},
        {"positional after a trailing one",
         [] {
             // A trailing positional leaves nothing for `tail`, which could then never be filled
             // although it is required.
             return root_with(Command("v")
                                  .arg(Arg::positional("words").required().trailing())
                                  .arg(Arg::positional("tail").required()));
         },
         {"zz v: the positional 'tail' follows 'words', which takes every remaining word"}},
        {"positional after one of several values",
         [] {
             // Several values have the same effect as a trailing positional, so even an optional
             // positional behind them is a mistake.
             return root_with(Command("v").arg(Arg::positional("files").multiple_values()).arg(Arg::positional("out")));
         },
         {"zz v: the positional 'out' follows 'files', which takes every remaining word"}},
        // Sound: an own argument with a global's id replaces the global at its
        // level (inbox's own --json), and ids of inherited globals count.
        {"a global shadowed and named",
         [] {
             // An empty `want` means no problem at all. The second `--json` is allowed because it
             // has the same id as the global and replaces it; `as_json` above has a different id
             // with the same long name and is reported. The verb `read` below may name `json` as
             // well.
             return root_with(Command("inbox")
                                  .arg(Arg::flag("json").help("own"))
                                  .arg(Arg::flag("raw").conflicts_with("json"))
                                  .verb(Command("read").arg(Arg::flag("all").conflicts_with("json"))));
         },
         {}},
    };
    // Equality of the whole list means a case also fails when the check reports something extra.
    for (const auto& c : cases) EXPECT_EQ(check_grammar(c.grammar()), c.want) << c.kind;
}

TEST(CheckGrammar, NamesTheLevelOfEachProblem) {
    // Built without `root_with`, because this case needs a fault at the root itself.
    Command root("zz");
    root.arg(Arg::option("limit").u64().default_value("-1"));
    // The fault sits three verbs down and the two levels above it are sound, so the path in the
    // message must come from walking the tree, not from the level's own name.
    root.verb(Command("pkg").verb(Command("dist-tag").verb(Command("add").arg(Arg::flag("a").requires_arg("b")))));
    // The root's problem is listed before the one below it. The vector stands in its own
    // parentheses because the macro would otherwise split its arguments at the commas inside the
    // braces.
    EXPECT_EQ(check_grammar(root),
              (std::vector<std::string>{
                  "zz: the default '-1' of 'limit' does not convert: invalid digit found in string",
                  "zz pkg dist-tag add: argument 'a' names 'b' in requires_arg, which the level does not declare",
              }));
}

// Reading an id the level never declared is the program's mistake: never
// "absent", never a usage error blamed on the user.
TEST(CheckGrammar, ReadingAnUndeclaredIdIsAnInternalError) {
    Command root = root_with(Command("v").arg(Arg::option("limit").u64()).arg(Arg::flag("all")));
    // The first word is the program's name, as in `argv`.
    ParseResult r = parse(root, {"zz", "v", "--all"});
    // An assertion, because `r.matches` is dereferenced next.
    ASSERT_TRUE(r.matches);
    const Matches& v = *r.matches->verb();
    EXPECT_TRUE(v.flag("all"));
    // A declared option that was not given reads as empty and does not throw; that is the
    // difference from the undeclared ids below.
    EXPECT_FALSE(v.get_u64("limit"));
    EXPECT_FALSE(v.flag("json"));  // inherited globals are declared at every level
    // One call per way of reading, so no accessor can treat an unknown id as simply absent. `limt`
    // and `al` are slips of ids that do exist here, the mistake most easily made in a handler.
    const std::vector<std::function<void()>> reads = {
        [&] { (void)v.get_text("limt"); }, [&] { (void)v.flag("al"); }, [&] { (void)v.given("x"); },
        [&] { (void)v.has("x"); },         [&] { (void)v.texts("x"); }, [&] { (void)v.values("x"); },
        [&] { (void)v.text("x"); },        [&] { (void)v.u64("x"); },   [&] { (void)v.get_f64("x"); },
    };
    for (const auto& read : reads) {
        try {
            read();
            // Reached only if the read returned normally. It records a failure without leaving the
            // loop, so the remaining accessors are still tried.
            ADD_FAILURE() << "expected an internal error";
        } catch (const Error& e) {
            // Only the start is compared, up to the opening quote, because the id that follows
            // differs from case to case.
            EXPECT_TRUE(std::string(e.what()).starts_with("internal error: 'v' reads the argument '")) << e.what();
        }
    }
    // A declared id read as the wrong kind is the same kind of mistake.
    ParseResult limited = parse(root, {"zz", "v", "--limit", "3"});
    ASSERT_TRUE(limited.matches);
    // The right accessor works on this very value first, so the error below can only come from
    // asking for the wrong kind.
    EXPECT_EQ(limited.matches->verb()->get_u64("limit"), 3u);
    try {
        (void)limited.matches->verb()->get_text("limit");
        ADD_FAILURE() << "expected an internal error";
    } catch (const Error& e) {
        // Here the id is known, so the full message can be compared; it differs from the one for
        // an undeclared id.
        EXPECT_STREQ(e.what(), "internal error: argument 'limit' does not hold text");
    }
}

}  // namespace
