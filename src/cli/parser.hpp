#pragma once
// The command-line parser engine: a declarative tree of commands and
// arguments, the parse of an argument list against it, and typed reading of
// the parsed values by argument id.
//
// Every command family declares its verbs as data and reads its own value
// back out of the `Matches` of its level; the engine prints nothing and never
// ends the process by itself. `parse` returns either the matches of the
// chosen path or an `Answer` (help, the version line or a usage error: its
// text, its stream and its exit status 0 or 2). `parse_or_exit` is the
// start-up's shortcut: it writes an answer to its stream and then throws
// `ExitRequest{status}`, so main's single exit path ends the process.
//
// Declaring a verb (ids are the value's field names; the long name defaults
// to the id with "_" written "-", the value name to the id in upper case):
//
//   using namespace vorl_duvu::cli;
//   Command repo("repo");
//   repo.about("Git-style operations on a page's repo").verb_required();
//   repo.verb(Command("push")
//       .about("Commit + push files to a page's repo [git commit/push]")
//       .visible_alias("commit")
//       .arg(Arg::positional("reference").help(kReferenceHelp))
//       .arg(Arg::option("files").required().multiple_values().repeatable()
//                .help("Specific files to include (repeatable)"))
//       .arg(Arg::option("message").short_name('m').help("Commit message"))
//       .arg(Arg::option("limit").u64().default_value("50").help("Maximum rows")));
//
//   // after parsing:
//   const Matches& repo_m = *root_matches.verb();      // name() == "repo"
//   const Matches& push = *repo_m.verb();              // name() == "push", also for "commit"
//   std::optional<std::string> ref = push.get_text("reference");
//   std::vector<std::string> files = push.texts("files");
//   std::uint64_t limit = push.u64("limit");
//
// Usage errors and help texts are the parser's own; their first lines are
// fixed (see parser.cpp), the layout of the rest is ours.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace vorl_duvu::cli {

// One converted value. Texts hold the word unchanged (or as a custom
// converter returned it); numbers are converted when read from the line.
using Value = std::variant<std::string, std::uint64_t, std::int64_t, double>;

enum class ValueKind { Text, U64, I64, F64 };

// One accepted word of a closed set, with an optional help of its own (long
// help lists the values with their help; short help lists the names).
struct PossibleValue {
    std::string name;
    std::string help = {};
    bool hidden = false;
};

// A custom conversion: the text to store, or the reason the value is refused
// (shown after "error: invalid value '{}' for '{}': ").
struct Converted {
    std::optional<std::string> text;
    std::string reason;
    static Converted ok(std::string t) { return {std::move(t), {}}; }
    static Converted refuse(std::string why) { return {std::nullopt, std::move(why)}; }
};
using Converter = std::function<Converted(std::string_view)>;

class Arg {
public:
    enum class Kind { Flag, Option, Positional, Version };

    // `--id` flag: on when given, off otherwise; takes no value.
    static Arg flag(std::string id);
    // `--id <ID>`: exactly one value per occurrence unless changed below.
    static Arg option(std::string id);
    // A word by position, in declaration order among the level's positionals.
    static Arg positional(std::string id);
    // The version request: prints "<root name> <root version>" and ends (status 0).
    static Arg version(std::string id);

    Arg& long_name(std::string name);     // "" for none (short only)
    Arg& short_name(char c);
    Arg& short_alias(char c);             // accepted, never shown in help
    Arg& long_alias(std::string name);    // accepted, never shown in help
    Arg& value_name(std::string name);    // shown as <NAME>
    Arg& help(std::string text);
    Arg& hidden(bool on = true);          // accepted, never listed in help

    Arg& required(bool on = true);
    Arg& default_value(std::string text); // converted like a typed value; never counts as given
    Arg& required_unless(std::vector<std::string> ids);
    Arg& conflicts_with(std::string id);
    Arg& requires_arg(std::string id);

    // Values
    Arg& u64();                           // decimal, optional "+", no "-"
    Arg& i64();                           // decimal, optional "+" or "-"
    Arg& f64();                           // decimal float, inf/infinity/nan in any case
    Arg& possible_values(std::vector<PossibleValue> values);
    Arg& converter(Converter fn);
    Arg& allow_hyphen_values(bool on = true); // `--adjust -50`: the next word is the value
    Arg& raw(bool on = true);             // accepts words that are not UTF-8 (paths)

    // Counts
    Arg& multiple_values(bool on = true); // option: one or more words until the next "-" word;
                                          // positional: zero or more (one or more if required)
    Arg& repeatable(bool on = true);      // option may be given again; values collect in order
    Arg& trailing(bool on = true);        // last positional: once it takes a word, every later
                                          // word is its value, hyphen words included
    Arg& global(bool on = true);          // accepted at every level below; shared along the path

    // What was declared; read by the parser and the help renderer.
    struct Spec {
        Kind kind;
        std::string id;
        std::string long_name;
        char short_name = 0;
        std::vector<char> short_aliases;
        std::vector<std::string> long_aliases;
        std::string value_name;
        std::string help;
        bool hidden = false;
        bool required = false;
        std::optional<std::string> default_value;
        std::vector<std::string> required_unless;
        std::vector<std::string> conflicts;
        std::vector<std::string> requires_args;
        ValueKind value_kind = ValueKind::Text;
        std::vector<PossibleValue> possible;
        Converter converter;
        bool allow_hyphen = false;
        bool raw = false;
        bool multiple_values = false;
        bool repeatable = false;
        bool trailing = false;
        bool global = false;
    };

    const std::string& id() const { return s_.id; }
    Kind kind() const { return s_.kind; }
    const Spec& spec() const { return s_; }

private:
    Arg(Kind kind, std::string id);
    Spec s_;
};

// A named set of argument ids. `multiple(false)` lets at most one of them be
// given; `required()` wants at least one.
struct ArgGroup {
    std::string name;
    std::vector<std::string> ids;
    bool multiple = true;
    bool required = false;
};

class Command {
public:
    explicit Command(std::string name);

    Command& about(std::string text);
    Command& version(std::string text);       // root: the version line's number
    Command& arg(Arg a);
    Command& group(ArgGroup g);
    Command& verb(Command c);                 // a subcommand, listed in declaration order
    Command& visible_alias(std::string name); // listed in help beside the name
    Command& hidden_alias(std::string name);  // accepted, never listed
    // A verb must follow; nothing at all after the command prints its help on
    // stderr with status 2.
    Command& verb_required(bool on = true);
    // Any word that names no verb becomes an "external" verb: its name and
    // every later word are collected as text (`Matches::external`).
    Command& external_verbs(bool on = true);

    const std::string& name() const { return name_; }
    const std::string& about_text() const { return about_; }
    const std::vector<Arg>& args() const { return args_; }
    const std::vector<Command>& verbs() const { return verbs_; }
    std::vector<Command>& verbs() { return verbs_; }
    const std::string& version_text() const { return version_; }
    const std::vector<ArgGroup>& groups() const { return groups_; }
    const std::vector<std::string>& visible_aliases() const { return visible_aliases_; }
    const std::vector<std::string>& hidden_aliases() const { return hidden_aliases_; }
    bool is_verb_required() const { return verb_required_; }
    bool has_external_verbs() const { return external_; }
    // A level of verbs: it declares verbs, takes external ones, or needs one
    // (a family whose verbs are not declared yet still answers like one).
    bool takes_verbs() const { return !verbs_.empty() || external_ || verb_required_; }
    // The verb of that name or alias, or null.
    const Command* find_verb(std::string_view name) const;
    Command* find_verb(std::string_view name);

private:
    std::string name_;
    std::string about_;
    std::string version_;
    std::vector<Arg> args_;
    std::vector<ArgGroup> groups_;
    std::vector<Command> verbs_;
    std::vector<std::string> visible_aliases_;
    std::vector<std::string> hidden_aliases_;
    bool verb_required_ = false;
    bool external_ = false;
};

// The parsed values of one level of the chosen path. Every read names an
// argument id the level declares (its own or an inherited global); any other
// id is a mistake of the program, thrown as Error "internal error: ...",
// never read as absent.
class Matches {
public:
    // The level's command name (an alias is resolved to the name).
    const std::string& name() const { return name_; }

    // True when the argument was given on the line (a default is not).
    bool given(std::string_view id) const;
    // True when the argument holds a value, typed or default.
    bool has(std::string_view id) const;
    // A flag: on when given (at this level or, for a global, along the path).
    bool flag(std::string_view id) const;

    // First value, or none when absent. Throws Error "internal error: ..."
    // when the id holds another kind of value (a grammar mistake, not a user's).
    std::optional<std::string> get_text(std::string_view id) const;
    std::optional<std::uint64_t> get_u64(std::string_view id) const;
    std::optional<std::int64_t> get_i64(std::string_view id) const;
    std::optional<double> get_f64(std::string_view id) const;
    // The value that must be there after a successful parse (required or
    // defaulted). Throws `ReadError` "the following required argument was not
    // provided: {id}" when absent.
    std::string text(std::string_view id) const;
    std::uint64_t u64(std::string_view id) const;
    std::int64_t i64(std::string_view id) const;
    double f64(std::string_view id) const;
    // Every value in line order; empty when absent.
    std::vector<std::string> texts(std::string_view id) const;
    const std::vector<Value>* values(std::string_view id) const;

    // The chosen verb's matches, or null (also for an external verb).
    const Matches* verb() const { return verb_.get(); }
    // The chosen verb, for a level whose grammar requires one. Throws
    // `ReadError` when there is none.
    const Matches& required_verb() const;
    const std::string* verb_name() const { return verb_ ? &verb_->name_ : nullptr; }
    // For an external verb: its name as typed, then every later word.
    const std::vector<std::string>& external() const { return external_; }
    bool is_external() const { return external_verb_; }

private:
    friend struct MatchesBuilder;
    struct Slot {
        std::vector<Value> values;
        std::size_t occurrences = 0;  // times given on the line at this level
        bool given = false;           // given on the line (possibly shared from another level)
    };
    const Slot* slot(std::string_view id) const;

    std::string name_;
    // Ids of the level's own arguments and of the globals it inherits.
    std::vector<std::string> declared_;
    std::map<std::string, Slot, std::less<>> slots_;
    std::shared_ptr<Matches> verb_;
    std::vector<std::string> external_;
    bool external_verb_ = false;
};

// Thrown by Matches when a family reads a value the grammar did not ensure;
// the dispatcher answers it as a usage error (`usage_error`).
struct ReadError {
    std::string message;
};

// What a family's reader throws for a verb its grammar does not declare.
ReadError unrecognized_verb(std::string_view name);

enum class Stream { Stdout, Stderr };

// What the parser answers instead of matches: help, the version line or a
// usage error. `text` ends with a line feed.
struct Answer {
    std::string text;
    Stream stream = Stream::Stderr;
    int status = 2;
};

struct ParseOptions {
    // Styling (bold, underline, colour) per stream; only for terminals.
    bool style_stdout = false;
    bool style_stderr = false;
    // isatty() of fd 1 and 2.
    static ParseOptions from_terminal();
};

struct ParseResult {
    std::optional<Matches> matches;  // the root's matches, when parsing succeeded
    std::optional<Answer> answer;    // otherwise the answer to print
};

// `argv` is the program path followed by the arguments. The root's usage
// lines show the last component of the program path.
ParseResult parse(const Command& root, const std::vector<std::string>& argv,
                  const ParseOptions& options = {});

// Like parse; an answer is written to its stream, then ExitRequest{status}
// is thrown.
Matches parse_or_exit(const Command& root, const std::vector<std::string>& argv);

// Writes `answer` to its stream and throws ExitRequest{answer.status}.
[[noreturn]] void answer_and_exit(const Answer& answer);

// A usage error in the parser's form, for a reading failure after the parse
// ("error: {message}", the usage line of `path`, the --help pointer).
// `path` names the levels below the root, e.g. {"repo", "push"}.
Answer usage_error(const Command& root, std::string_view program,
                   const std::vector<std::string>& path, std::string_view message,
                   bool styled = false);

}  // namespace vorl_duvu::cli
