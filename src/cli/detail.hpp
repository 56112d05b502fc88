#pragma once
// Pieces shared by the parser and the help renderer; not part of the API.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parser.hpp"

namespace vorl_duvu::cli::detail {

// Styling of one answer: plain text unless the target stream is a terminal.
struct Styler {
    bool on = false;
    std::string wrap(std::string_view s, std::string_view code) const;
    std::string literal(std::string_view s) const { return wrap(s, "\x1b[1m"); }
    std::string heading(std::string_view s) const { return wrap(s, "\x1b[1m\x1b[4m"); }
    std::string label(std::string_view s) const { return wrap(s, "\x1b[1m\x1b[31m"); }
    std::string invalid(std::string_view s) const { return wrap(s, "\x1b[33m"); }
    std::string valid(std::string_view s) const { return wrap(s, "\x1b[32m"); }
};

// One level of the chosen path as the renderer sees it: the command, the
// words that name it ("zuvu-zuzi pkg install") and the global arguments it
// inherits from the levels above (not shadowed by its own).
struct LevelView {
    const Command* command = nullptr;
    std::string path;
    std::vector<const Arg*> inherited;

    // Own arguments, then the inherited ones: the order of help and lookup.
    std::vector<const Arg*> all_args() const;
};

// The parser's own help option (-h, --help), present at every level.
const Arg& help_arg();

// Globals in effect below a level: the declaring arguments, nearest wins.
using Globals = std::vector<const Arg*>;
Globals globals_below(const Globals& above, const Command& c);
// The level `c` named by `path`, inheriting the globals of `above` that it
// does not declare itself.
LevelView make_view(const Command& c, std::string path, const Globals& above);

// The usage form of an argument in messages: "--limit <LIMIT>", "--all",
// "<PATH>", "--files <FILES>...".
std::string arg_display(const Arg& a);

// "Usage: ..." (no line feed).
std::string usage_line(const LevelView& level, const Styler& st);
std::string render_help(const LevelView& level, bool long_form, const Styler& st);

// A whole usage-error text: "error: " + message, the extra lines, the tips
// (after a blank line), the usage line and the --help pointer.
std::string render_error(std::string_view message, const std::vector<std::string>& extra,
                         const std::vector<std::string>& tips, const LevelView& level,
                         const Styler& st);

// Names among `candidates` whose Jaro similarity to `word` is above 0.7,
// closest last.
std::vector<std::string> similar_names(std::string_view word,
                                       const std::vector<std::string>& candidates);

// Converts a value word for `a`; nullopt plus `reason` when refused. A refusal
// by a closed set leaves `reason` empty (the caller lists the set instead).
std::optional<Value> convert_value(const Arg& a, std::string_view word, std::string& reason);

// The help verb's about text.
inline constexpr std::string_view kHelpVerbAbout =
    "Print this message or the help of the given subcommand(s)";

}  // namespace vorl_duvu::cli::detail
