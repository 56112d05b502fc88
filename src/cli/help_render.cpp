// Help screens, usage lines and the layout of usage errors.
//
// Layout: items in two columns (names indented by two blanks, help two blanks
// after the longest name), help wrapped at 100 columns; when a column would
// leave too little room, or in the long form, each help goes on its own lines
// under the name.

#include <algorithm>

#include "cli/detail.hpp"
#include "core/text.hpp"

namespace vorl_duvu::cli::detail {
namespace {

// Right edge for everything wrapped here: the about text uses the full width, item help uses what
// is left after its indent. Usage lines and error texts are not wrapped.
constexpr std::size_t kWidth = 100;
constexpr std::size_t kNextLineIndent = 10;

// All column arithmetic uses this count on plain text. A styled string must not come in here: its
// escape codes would be counted as characters and push the help column out of line.
std::size_t width_of(std::string_view s) { return core::text::char_count(s); }

// Word-wraps `text` to `width` columns; line feeds in the text are kept.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = text.find('\n', start);
        std::string_view para = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        std::string line;
        std::size_t line_w = 0;
        std::size_t i = 0;
        bool any = false;
        // The bound is <= so that an empty paragraph still makes one pass and yields one empty
        // line; that is how blank lines survive. Consecutive blanks give empty words, which are
        // joined with a blank like other words, so the spacing inside a line is kept as well.
        while (i <= para.size()) {
            std::size_t sp = para.find(' ', i);
            if (sp == std::string_view::npos) sp = para.size();
            std::string_view word = para.substr(i, sp - i);
            std::size_t w = width_of(word);
            // The 1 is the blank before the word. With width 10, "alpha beta gamma" fills a line
            // with "alpha beta" (5 + 1 + 4 = 10) and starts a new one for "gamma". A word wider
            // than the whole width is not split: it gets a line of its own and runs over.
            if (any && line_w + 1 + w > width) {
                lines.push_back(std::move(line));
                line.clear();
                line_w = 0;
                any = false;
            }
            if (any) {
                line += ' ';
                ++line_w;
            }
            line += word;
            line_w += w;
            any = true;
            i = sp + 1;
        }
        lines.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

struct Item {
    std::string name;        // plain, for widths
    std::string styled_name;  // as printed
    std::string help;        // help and its bracketed extras, plain
    std::vector<std::string> after;  // long form: extra paragraphs (possible values)
};

// Two-column (or next-line) rendering of one section's items.
std::string render_items(const std::vector<Item>& items, bool use_long) {
    std::size_t longest = 0;
    for (const auto& it : items) longest = std::max(longest, width_of(it.name));
    // Two blanks of indent, the longest name, two blanks of gap: a longest name of 20 puts help at
    // column 24.
    std::size_t help_col = 2 + longest + 2;
    bool next_line = use_long;
    if (!next_line) {
        // One item is enough to move the whole section to the next-line layout, so a section never
        // mixes both. It takes a help column past 40 and a help text too wide for the rest: at
        // column 44 a text of 60 does not fit in 56 and switches, while one of 50 stays beside its
        // name.
        for (const auto& it : items) {
            double taken = static_cast<double>(help_col) / static_cast<double>(kWidth);
            if (taken > 0.40 && width_of(it.help) > kWidth - help_col) next_line = true;
        }
    }
    std::string out;
    for (std::size_t n = 0; n < items.size(); ++n) {
        const Item& it = items[n];
        if (n != 0) out += next_line && use_long ? "\n\n" : "\n";
        out += "  " + it.styled_name;
        if (next_line) {
            std::string body = it.help;
            for (const auto& extra : it.after) body += (body.empty() ? "" : "\n\n") + extra;
            if (body.empty()) continue;
            for (const auto& line : wrap_text(body, kWidth - kNextLineIndent)) {
                out += "\n";
                if (!line.empty()) out += spaces(kNextLineIndent) + line;
            }
        } else if (!it.help.empty()) {
            // Pads from the plain name's width: with help at 24, a name of 8 gets 24 - 2 - 8 = 14
            // blanks. Continuation lines are indented by the full column.
            out += spaces(help_col - 2 - width_of(it.name));
            auto lines = wrap_text(it.help, kWidth - help_col);
            for (std::size_t l = 0; l < lines.size(); ++l) {
                if (l != 0) out += "\n" + spaces(help_col);
                out += lines[l];
            }
        }
    }
    return out;
}

std::string value_part(const Arg::Spec& s) {
    return "<" + s.value_name + ">" + (s.multiple_values ? "..." : "");
}

// Brackets tell whether the word may be left out: "<PATH>" when required, "[PATH]" when not.
// arg_display differs here and uses angle brackets for both.
std::string positional_usage(const Arg::Spec& s) {
    std::string open = s.required ? "<" : "[";
    std::string close = s.required ? ">" : "]";
    return open + s.value_name + close + (s.multiple_values ? "..." : "");
}

// The name column of an option in help: "-o, --out <OUT>", "    --json".
std::string option_column(const Arg::Spec& s) {
    std::string out;
    if (s.short_name) {
        out += std::string("-") + s.short_name;
        if (!s.long_name.empty()) out += ", ";
    } else {
        // Four blanks take the place of "-x, " so that long names line up whether or not there is
        // a short one.
        out += "    ";
    }
    if (!s.long_name.empty()) out += "--" + s.long_name;
    if (s.kind == Arg::Kind::Option) out += " " + value_part(s);
    return out;
}

bool has_value_help(const Arg::Spec& s) {
    return std::any_of(s.possible.begin(), s.possible.end(),
                       [](const PossibleValue& pv) { return !pv.hidden && !pv.help.empty(); });
}

std::vector<std::string> visible_values(const Arg::Spec& s) {
    std::vector<std::string> out;
    for (const auto& pv : s.possible)
        if (!pv.hidden) out.push_back(pv.name);
    return out;
}

Item arg_item(const Arg& a, bool use_long, const Styler& st) {
    const Arg::Spec& s = a.spec();
    Item it;
    it.name = s.kind == Arg::Kind::Positional ? positional_usage(s) : option_column(s);
    it.styled_name = st.literal(it.name);
    it.help = s.help;
    std::vector<std::string> extras;
    if (s.default_value && s.kind != Arg::Kind::Flag)
        extras.push_back("[default: " + *s.default_value + "]");
    // Values are listed one per line only in the long form and only if a visible one has help;
    // otherwise they go in brackets after the help, as in "Output format [default: text] [possible
    // values: text, json]".
    bool listed = use_long && has_value_help(s);
    if (!s.possible.empty() && !listed)
        extras.push_back("[possible values: " + core::text::join(visible_values(s), ", ") + "]");
    for (const auto& e : extras) it.help += (it.help.empty() ? "" : (use_long ? "\n\n" : " ")) + e;
    if (listed) {
        std::size_t longest = 0;
        for (const auto& pv : s.possible)
            if (!pv.hidden) longest = std::max(longest, width_of(pv.name));
        std::string block = "Possible values:";
        for (const auto& pv : s.possible) {
            if (pv.hidden) continue;
            block += "\n- " + pv.name;
            // Aligns the value helps: with "table" as the longest name (5), "json" gets 5 - 4 + 1
            // = 2 blanks after its colon and "table" gets 1. wrap_text keeps the line feeds of
            // this block.
            if (!pv.help.empty())
                block += ":" + spaces(longest - width_of(pv.name) + 1) + pv.help;
        }
        it.after.push_back(block);
    }
    return it;
}

}  // namespace

std::string Styler::wrap(std::string_view s, std::string_view code) const {
    // Empty text stays empty, with no stray codes. The reset at the end clears every style, so
    // wrapping text that already holds a wrapped part would lose the outer style after the inner
    // one.
    if (!on || s.empty()) return std::string(s);
    return std::string(code) + std::string(s) + "\x1b[0m";
}

std::vector<const Arg*> LevelView::all_args() const {
    std::vector<const Arg*> out;
    for (const auto& a : command->args()) out.push_back(&a);
    out.insert(out.end(), inherited.begin(), inherited.end());
    return out;
}

std::string arg_display(const Arg& a) {
    const Arg::Spec& s = a.spec();
    if (s.kind == Arg::Kind::Positional) return "<" + s.value_name + ">" + (s.multiple_values ? "..." : "");
    std::string name = !s.long_name.empty() ? "--" + s.long_name : std::string("-") + s.short_name;
    if (s.kind == Arg::Kind::Option) name += " " + value_part(s);
    return name;
}

std::string usage_line(const LevelView& level, const Styler& st) {
    const Command& c = *level.command;
    std::string out = st.heading("Usage:") + " " + st.literal(level.path);
    bool optional_options = false;
    std::vector<std::string> required_options;
    // Required options are spelled out, the rest collapse into [OPTIONS], giving for example "tool
    // [OPTIONS] --out <OUT> <PATH> [COMMAND]". The built-in help option is not among all_args, so
    // on its own it does not bring up [OPTIONS].
    for (const Arg* a : level.all_args()) {
        const Arg::Spec& s = a->spec();
        if (s.kind == Arg::Kind::Positional || s.hidden) continue;
        if (s.required) required_options.push_back(arg_display(*a));
        else optional_options = true;
    }
    if (optional_options) out += " [OPTIONS]";
    for (const auto& r : required_options) out += " " + st.literal(r);
    for (const auto& a : c.args())
        if (a.kind() == Arg::Kind::Positional && !a.spec().hidden)
            out += " " + positional_usage(a.spec());
    if (c.takes_verbs())
        out += c.is_verb_required() ? " <COMMAND>" : " [COMMAND]";
    return out;
}

std::string render_help(const LevelView& level, bool long_form, const Styler& st) {
    const Command& c = *level.command;
    auto args = level.all_args();
    // The two help forms differ only if some visible argument has a visible value with help.
    // Without one, --help renders exactly as -h does, and the help entry below points to no other
    // form.
    bool differs = std::any_of(args.begin(), args.end(),
                               [](const Arg* a) { return !a->spec().hidden && has_value_help(a->spec()); });
    bool use_long = long_form && differs;

    std::vector<std::string> blocks;
    if (!c.about_text().empty()) {
        auto lines = wrap_text(c.about_text(), kWidth);
        blocks.push_back(core::text::join(lines, "\n"));
    }
    blocks.push_back(usage_line(level, st));

    if (c.takes_verbs()) {
        std::vector<Item> items;
        for (const auto& v : c.verbs()) {
            Item it;
            it.name = v.name();
            it.styled_name = st.literal(v.name());
            it.help = v.about_text();
            if (!v.visible_aliases().empty())
                it.help += (it.help.empty() ? "" : " ") + std::string("[aliases: ") +
                           core::text::join(v.visible_aliases(), ", ") + "]";
            items.push_back(std::move(it));
        }
        // The help verb and, further down, the help option are not in the declared lists, so they
        // are appended by hand. The options block is therefore never empty and needs no guard.
        items.push_back(Item{"help", st.literal("help"), std::string(kHelpVerbAbout), {}});
        blocks.push_back(st.heading("Commands:") + "\n" + render_items(items, false));
    }

    std::vector<Item> positionals, options;
    for (const Arg* a : args) {
        if (a->spec().hidden) continue;
        if (a->kind() == Arg::Kind::Positional) positionals.push_back(arg_item(*a, use_long, st));
        else options.push_back(arg_item(*a, use_long, st));
    }
    std::string help_text = "Print help";
    if (differs) help_text += use_long ? " (see a summary with '-h')" : " (see more with '--help')";
    options.push_back(Item{"-h, --help", st.literal("-h, --help"), help_text, {}});
    if (!positionals.empty())
        blocks.push_back(st.heading("Arguments:") + "\n" + render_items(positionals, use_long));
    blocks.push_back(st.heading("Options:") + "\n" + render_items(options, use_long));
    return core::text::join(blocks, "\n\n") + "\n";
}

std::string render_error(std::string_view message, const std::vector<std::string>& extra,
                         const std::vector<std::string>& tips, const LevelView& level,
                         const Styler& st) {
    std::string out = st.label("error:") + " " + std::string(message);
    for (const auto& line : extra) out += "\n" + line;
    if (!tips.empty()) {
        out += "\n";
        for (const auto& tip : tips) out += "\n  " + st.valid("tip:") + " " + tip;
    }
    out += "\n\n" + usage_line(level, st);
    out += "\n\nFor more information, try '" + st.literal("--help") + "'.\n";
    return out;
}

}  // namespace vorl_duvu::cli::detail
