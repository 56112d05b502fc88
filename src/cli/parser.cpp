// The parse: words read left to right against the current level of the
// command tree, then the end-of-line checks, deepest level first.
//
// First lines of the parser's own answers (the rest is render_error's layout):
//   error: unrecognized subcommand '{}'
//   error: unexpected argument '{}' found
//   error: a value is required for '{}' but none was supplied
//   error: invalid value '{}' for '{}': {reason}   (closed sets: the list follows)
//   error: unexpected value '{}' for '{}' found; no more were expected
//   error: the argument '{}' cannot be used with '{}'
//   error: the argument '{}' cannot be used multiple times
//   error: the following required arguments were not provided:
//   error: '{}' requires a subcommand but one was not provided
//   error: invalid UTF-8 was detected in one or more arguments

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

#include "cli/detail.hpp"
#include "core/std_streams.hpp"
#include "core/text.hpp"

namespace vorl_duvu::cli {

// ---------------------------------------------------------------- declaring

Arg::Arg(Kind kind, std::string id) {
    s_.kind = kind;
    s_.id = std::move(id);
    // Names come from the id less its trailing underscores: "max_items" gives --max-items and
    // <MAX_ITEMS>, "type_" gives --type and <TYPE>. A positional gets no long name, only the value
    // name. The setters below can override both.
    std::string base = s_.id;
    while (!base.empty() && base.back() == '_') base.pop_back();
    if (kind != Kind::Positional) {
        s_.long_name = base;
        std::replace(s_.long_name.begin(), s_.long_name.end(), '_', '-');
    }
    s_.value_name = core::text::ascii_upper(base);
}

Arg Arg::flag(std::string id) { return Arg(Kind::Flag, std::move(id)); }
Arg Arg::option(std::string id) { return Arg(Kind::Option, std::move(id)); }
Arg Arg::positional(std::string id) { return Arg(Kind::Positional, std::move(id)); }
Arg Arg::version(std::string id) { return Arg(Kind::Version, std::move(id)); }

// Setters return *this so a declaration can be chained. Plain ones replace what was set before;
// the aliases, conflicts_with and requires_arg append, so they may be called repeatedly, while
// required_unless takes its whole list at once and replaces an earlier one.
Arg& Arg::long_name(std::string name) { s_.long_name = std::move(name); return *this; }
Arg& Arg::short_name(char c) { s_.short_name = c; return *this; }
Arg& Arg::short_alias(char c) { s_.short_aliases.push_back(c); return *this; }
Arg& Arg::long_alias(std::string name) { s_.long_aliases.push_back(std::move(name)); return *this; }
Arg& Arg::value_name(std::string name) { s_.value_name = std::move(name); return *this; }
Arg& Arg::help(std::string text) { s_.help = std::move(text); return *this; }
Arg& Arg::hidden(bool on) { s_.hidden = on; return *this; }
Arg& Arg::required(bool on) { s_.required = on; return *this; }
Arg& Arg::default_value(std::string text) { s_.default_value = std::move(text); return *this; }
Arg& Arg::required_unless(std::vector<std::string> ids) { s_.required_unless = std::move(ids); return *this; }
Arg& Arg::conflicts_with(std::string id) { s_.conflicts.push_back(std::move(id)); return *this; }
Arg& Arg::requires_arg(std::string id) { s_.requires_args.push_back(std::move(id)); return *this; }
Arg& Arg::u64() { s_.value_kind = ValueKind::U64; return *this; }
Arg& Arg::i64() { s_.value_kind = ValueKind::I64; return *this; }
Arg& Arg::f64() { s_.value_kind = ValueKind::F64; return *this; }
Arg& Arg::possible_values(std::vector<PossibleValue> values) { s_.possible = std::move(values); return *this; }
Arg& Arg::converter(Converter fn) { s_.converter = std::move(fn); return *this; }
Arg& Arg::allow_hyphen_values(bool on) { s_.allow_hyphen = on; return *this; }
Arg& Arg::raw(bool on) { s_.raw = on; return *this; }
Arg& Arg::multiple_values(bool on) { s_.multiple_values = on; return *this; }
Arg& Arg::repeatable(bool on) { s_.repeatable = on; return *this; }
Arg& Arg::trailing(bool on) {
    s_.trailing = on;
    if (on) s_.multiple_values = true;
    return *this;
}
Arg& Arg::global(bool on) { s_.global = on; return *this; }

Command::Command(std::string name) : name_(std::move(name)) {}
Command& Command::about(std::string text) { about_ = std::move(text); return *this; }
Command& Command::version(std::string text) { version_ = std::move(text); return *this; }
// Arguments and verbs are stored by value in vectors, and the parse keeps raw pointers to them.
// The tree must therefore be complete before it is parsed; adding to it later can move the
// elements.
Command& Command::arg(Arg a) { args_.push_back(std::move(a)); return *this; }
Command& Command::group(ArgGroup g) { groups_.push_back(std::move(g)); return *this; }
Command& Command::verb(Command c) { verbs_.push_back(std::move(c)); return *this; }
Command& Command::visible_alias(std::string name) { visible_aliases_.push_back(std::move(name)); return *this; }
Command& Command::hidden_alias(std::string name) { hidden_aliases_.push_back(std::move(name)); return *this; }
Command& Command::verb_required(bool on) { verb_required_ = on; return *this; }
Command& Command::external_verbs(bool on) { external_ = on; return *this; }

// Verbs are tried in declaration order, each by name and then by its aliases, and the first hit
// wins: an earlier verb's alias hides a later verb of that name. Matching is exact. The pointer
// belongs to this command's list; null means no such verb.
const Command* Command::find_verb(std::string_view name) const {
    for (const auto& v : verbs_) {
        if (v.name_ == name) return &v;
        for (const auto& a : v.visible_aliases_)
            if (a == name) return &v;
        for (const auto& a : v.hidden_aliases_)
            if (a == name) return &v;
    }
    return nullptr;
}

Command* Command::find_verb(std::string_view name) {
    return const_cast<Command*>(std::as_const(*this).find_verb(name));
}

// ---------------------------------------------------------------- reading

struct MatchesBuilder {
    // Writers go through here and create the slot on first use; find never creates one, so a
    // missing slot means that nothing was read or filled in for that id.
    static Matches::Slot& slot(Matches& m, std::string_view id) {
        auto it = m.slots_.find(id);
        if (it == m.slots_.end()) it = m.slots_.emplace(std::string(id), Matches::Slot{}).first;
        return it->second;
    }
    static const Matches::Slot* find(const Matches& m, std::string_view id) {
        auto it = m.slots_.find(id);
        return it == m.slots_.end() ? nullptr : &it->second;
    }
    static void copy_slot(Matches& to, const Matches& from, std::string_view id) {
        slot(to, id) = *find(from, id);
    }
    // The parse's own look-up: no declaration check, so an id that a grammar
    // names by mistake reads as not given here (check_grammar reports it).
    static bool given(const Matches& m, std::string_view id) {
        auto* s = find(m, id);
        return s && s->given;
    }
    static bool has_value(const Matches& m, std::string_view id) {
        auto* s = find(m, id);
        return s && !s->values.empty();
    }
    static void declare(Matches& m, std::vector<std::string> ids) { m.declared_ = std::move(ids); }
    static void set_name(Matches& m, std::string name) { m.name_ = std::move(name); }
    // The child lives on the heap and is owned by its parent, so its address stays put while
    // deeper levels are added; Level::m relies on that.
    static Matches& add_verb(Matches& m, std::string name) {
        m.verb_ = std::make_shared<Matches>();
        m.verb_->name_ = std::move(name);
        return *m.verb_;
    }
    static void set_external(Matches& m, std::vector<std::string> words) {
        m.external_verb_ = true;
        m.external_ = std::move(words);
    }
};

namespace {

const Value* first_value(const Matches& m, std::string_view id) {
    auto* v = m.values(id);
    return v && !v->empty() ? &v->front() : nullptr;
}

Error holds_another_kind(std::string_view id, std::string_view kind) {
    return Error(fmt::format("internal error: argument '{}' does not hold {}", id, kind));
}

// Reads only the first value. No value gives nullopt, but a value of another type is a mistake in
// the program and throws. `kind` only words the message.
template <class T>
std::optional<T> typed(const Matches& m, std::string_view id, const char* kind) {
    const Value* v = first_value(m, id);
    if (!v) return std::nullopt;
    if (auto* p = std::get_if<T>(v)) return *p;
    throw holds_another_kind(id, kind);
}

template <class T>
T required_value(const Matches& m, std::string_view id, const char* kind) {
    if (auto v = typed<T>(m, id, kind)) return *v;
    throw ReadError{fmt::format("the following required argument was not provided: {}", id)};
}

}  // namespace

// Reading an id the level does not declare throws, so a misspelt id fails at its first read
// instead of passing for an argument that was not given. Declared but untouched ids return null.
// The declared list includes inherited globals.
const Matches::Slot* Matches::slot(std::string_view id) const {
    if (std::find(declared_.begin(), declared_.end(), id) == declared_.end())
        throw Error(fmt::format("internal error: '{}' reads the argument '{}', which it does not declare", name_, id));
    return MatchesBuilder::find(*this, id);
}

bool Matches::given(std::string_view id) const {
    auto* s = slot(id);
    return s && s->given;
}
// Counts a filled-in default as well; given is true only for arguments met on the command line.
bool Matches::has(std::string_view id) const {
    auto* s = slot(id);
    return s && (s->given || !s->values.empty());
}
bool Matches::flag(std::string_view id) const { return given(id); }
const std::vector<Value>* Matches::values(std::string_view id) const {
    auto* s = slot(id);
    return s ? &s->values : nullptr;
}
std::optional<std::string> Matches::get_text(std::string_view id) const { return typed<std::string>(*this, id, "text"); }
std::optional<std::uint64_t> Matches::get_u64(std::string_view id) const { return typed<std::uint64_t>(*this, id, "an unsigned integer"); }
std::optional<std::int64_t> Matches::get_i64(std::string_view id) const { return typed<std::int64_t>(*this, id, "a signed integer"); }
std::optional<double> Matches::get_f64(std::string_view id) const { return typed<double>(*this, id, "a number"); }
std::string Matches::text(std::string_view id) const { return required_value<std::string>(*this, id, "text"); }
std::uint64_t Matches::u64(std::string_view id) const { return required_value<std::uint64_t>(*this, id, "an unsigned integer"); }
std::int64_t Matches::i64(std::string_view id) const { return required_value<std::int64_t>(*this, id, "a signed integer"); }
double Matches::f64(std::string_view id) const { return required_value<double>(*this, id, "a number"); }
std::vector<std::string> Matches::texts(std::string_view id) const {
    std::vector<std::string> out;
    if (auto* vs = values(id))
        for (const auto& v : *vs) {
            auto* p = std::get_if<std::string>(&v);
            if (!p) throw holds_another_kind(id, "text");
            out.push_back(*p);
        }
    return out;
}

// ---------------------------------------------------------------- parsing

namespace detail {

// One shared object for every level: handle recognises the help option by this address, not by its
// id.
const Arg& help_arg() {
    static const Arg a = Arg::flag("help").short_name('h').help("Print help");
    return a;
}

// A global redeclared as global by `c` takes the place of the one above: [verbose, config] with a
// new config becomes [verbose, new config]. If `c` redeclares it as non-global, the outer one
// stays in the list; make_view hides it at `c` and it shows again further down.
Globals globals_below(const Globals& above, const Command& c) {
    Globals out = above;
    for (const auto& a : c.args()) {
        if (!a.spec().global) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const Arg* g) { return g->id() == a.id(); });
        if (it != out.end())
            *it = &a;
        else
            out.push_back(&a);
    }
    return out;
}

LevelView make_view(const Command& c, std::string path, const Globals& above) {
    LevelView v{&c, std::move(path), {}};
    for (const Arg* g : above) {
        bool own = std::any_of(c.args().begin(), c.args().end(), [&](const Arg& a) { return a.id() == g->id(); });
        if (!own) v.inherited.push_back(g);
    }
    return v;
}

}  // namespace detail

namespace {

using detail::Globals;
using detail::globals_below;
using detail::help_arg;
using detail::LevelView;
using detail::make_view;
using detail::Styler;

// A lone "-" is a plain word. "-5" counts as an option word, so negative numbers usually need
// allow_hyphen_values or a preceding `--`.
bool looks_like_option(std::string_view w) { return w.size() > 1 && w.front() == '-'; }

// The root's name in usage lines: the last component of the program path.
std::string program_name(const Command& root, std::string_view program) {
    auto slash = program.find_last_of('/');
    if (slash != std::string_view::npos) program = program.substr(slash + 1);
    return program.empty() ? root.name() : std::string(program);
}

// "  [possible values: a, b]": the visible values of a closed set.
std::string possible_values_line(const Arg& a, const Styler& st) {
    std::vector<std::string> names;
    for (const auto& pv : a.spec().possible)
        if (!pv.hidden) names.push_back(st.valid(pv.name));
    return "  [possible values: " + core::text::join(names, ", ") + "]";
}

std::string quote_list(const std::vector<std::string>& names, const Styler& st) {
    std::vector<std::string> quoted;
    for (const auto& n : names) quoted.push_back("'" + st.valid(n) + "'");
    return core::text::join(quoted, ", ");
}

std::string similar_tip(const std::vector<std::string>& names, std::string_view what,
                        const Styler& st) {
    if (names.size() == 1) return fmt::format("a similar {} exists: {}", what, quote_list(names, st));
    return fmt::format("some similar {}s exist: {}", what, quote_list(names, st));
}

// Reading state of one level on the path. `m` is not owned: it points to the parser's root_m_ or
// to a child held by the parent's Matches. `globals_below` is what a verb under this level
// inherits, this level's own globals included, whereas `view.inherited` has only those from above.
struct Level {
    LevelView view;
    Globals globals_below;
    Matches* m = nullptr;
    std::vector<const Arg*> positionals;
    std::size_t next_pos = 0;
    bool anything = false;           // some word was read at this level
    std::vector<std::string> order;  // ids given, in order of first occurrence
};

// An option whose value is expected in the next words. The level is an index because levels_ may
// move its elements when it grows; a count of 0 means the option still owes its first value.
struct Pending {
    std::size_t level;
    const Arg* arg;
    std::size_t count = 0;
};

// Thrown inside the parse to leave it with an answer; caught by `parse`.
struct Stop {
    Answer answer;
};

// Runs one parse: read_words fills a Matches per level, finish adds defaults, checks each level
// and spreads globals. Any answer leaves by throwing Stop, which run turns into a result. Use an
// instance once, since run moves root_m_ out, and do not move it, since levels_ points into it.
// The command tree and argv are held by reference and must outlive it.
class Parser {
public:
    Parser(const Command& root, const std::vector<std::string>& argv, const ParseOptions& opt)
        : root_(root), argv_(argv), out_{opt.style_stdout}, err_{opt.style_stderr} {
        MatchesBuilder::set_name(root_m_, root.name());
        push_level(root, program_name(root, argv.empty() ? std::string_view() : argv.front()), {}, root_m_);
    }

    ParseResult run() {
        try {
            read_words();
            finish();
        } catch (Stop& stop) {
            // Matches read so far are dropped, so the result holds either matches or an answer.
            // Only Stop is caught; an Error from a bad default passes through to the caller.
            return ParseResult{std::nullopt, std::move(stop.answer)};
        }
        return ParseResult{std::move(root_m_), std::nullopt};
    }

private:
    // -------- levels
    void push_level(const Command& c, std::string path, const Globals& above, Matches& m) {
        Level l;
        l.view = make_view(c, std::move(path), above);
        l.globals_below = globals_below(above, c);
        l.m = &m;
        for (const auto& a : c.args())
            if (a.kind() == Arg::Kind::Positional) l.positionals.push_back(&a);
        // Inherited globals are declared too, so a verb's code can read them from its own Matches.
        std::vector<std::string> ids;
        for (const Arg* a : l.view.all_args()) ids.push_back(a->id());
        MatchesBuilder::declare(m, std::move(ids));
        // May reallocate levels_: a Level reference taken before this call is no longer valid
        // after it, which is why read_words fetches the current level anew for each word.
        levels_.push_back(std::move(l));
    }

    Level& cur() { return levels_.back(); }

    void descend(const Command& verb) {
        Level& parent = cur();
        parent.anything = true;
        // The verb is recorded under its declared name even if an alias was typed, here and in the
        // path shown in usage lines.
        Matches& m = MatchesBuilder::add_verb(*parent.m, verb.name());
        Globals above = parent.globals_below;
        push_level(verb, parent.view.path + " " + verb.name(), above, m);
    }

    // -------- answers
    [[noreturn]] void fail(const Level& l, std::string message, std::vector<std::string> extra = {},
                           std::vector<std::string> tips = {}) {
        // Callers rely on this never returning: several go on to dereference what the failed test
        // has just found missing. Errors go to stderr with status 2, help and version to stdout
        // with status 0.
        throw Stop{Answer{detail::render_error(message, extra, tips, l.view, err_), Stream::Stderr, 2}};
    }

    [[noreturn]] void help(const LevelView& v, bool long_form) {
        throw Stop{Answer{detail::render_help(v, long_form, out_), Stream::Stdout, 0}};
    }

    [[noreturn]] void version() {
        // Name and version are the root's even when the option is met at a deeper level.
        throw Stop{Answer{root_.name() + " " + root_.version_text() + "\n", Stream::Stdout, 0}};
    }

    [[noreturn]] void invalid_utf8(const Level& l) {
        fail(l, "invalid UTF-8 was detected in one or more arguments");
    }

    [[noreturn]] void unexpected(const Level& l, std::string_view shown, std::vector<std::string> tips = {}) {
        fail(l, fmt::format("unexpected argument '{}' found", err_.invalid(core::text::lossy_utf8(shown))), {},
             std::move(tips));
    }

    // -------- lookup
    const Arg* find_long(const Level& l, std::string_view name) const {
        // The level's own arguments come first, then inherited globals, then the built-in help, so
        // a level that declares its own `help` name takes it over. Names must match in full;
        // abbreviations are not tried.
        for (const Arg* a : l.view.all_args()) {
            const auto& s = a->spec();
            if (s.kind == Arg::Kind::Positional) continue;
            if (!s.long_name.empty() && s.long_name == name) return a;
            for (const auto& al : s.long_aliases)
                if (al == name) return a;
        }
        if (name == "help") return &help_arg();
        return nullptr;
    }

    const Arg* find_short(const Level& l, char c) const {
        for (const Arg* a : l.view.all_args()) {
            const auto& s = a->spec();
            if (s.kind == Arg::Kind::Positional) continue;
            if (s.short_name == c) return a;
            for (char al : s.short_aliases)
                if (al == c) return a;
        }
        if (c == 'h') return &help_arg();
        return nullptr;
    }

    // Only picks the message when an option lacks its value: a known option means the value was
    // forgotten, anything else is an unexpected argument. "--limit=5" is looked up as "limit",
    // "-n5" by its first letter.
    bool known_option_word(const Level& l, std::string_view w) const {
        if (w.starts_with("--")) {
            std::string_view name = w.substr(2);
            name = name.substr(0, name.find('='));
            return find_long(l, name) != nullptr;
        }
        return w.size() > 1 && find_short(l, w[1]) != nullptr;
    }

    // The positional that the next plain word would fill, if it takes hyphen words.
    bool positional_takes_hyphen(const Level& l) const {
        if (l.next_pos >= l.positionals.size()) return false;
        const auto& s = l.positionals[l.next_pos]->spec();
        return s.allow_hyphen || s.trailing;
    }

    // -------- values
    void add_value(Level& l, const Arg& a, std::string_view word) {
        const auto& s = a.spec();
        if (!s.raw && !core::text::is_valid_utf8(word)) invalid_utf8(l);
        std::string reason;
        auto v = detail::convert_value(a, word, reason);
        if (!v) {
            std::string shown_value = err_.invalid(core::text::lossy_utf8(word));
            std::string shown_arg = err_.literal(detail::arg_display(a));
            // For a closed set the visible values are listed and close ones suggested; `reason`
            // serves the other arguments. Hidden values are left out of both the list and the tip.
            if (!s.possible.empty()) {
                std::vector<std::string> names;
                for (const auto& pv : s.possible)
                    if (!pv.hidden) names.push_back(pv.name);
                std::vector<std::string> tips;
                auto close = detail::similar_names(word, names);
                if (!close.empty()) tips.push_back(similar_tip(close, "value", err_));
                fail(l, fmt::format("invalid value '{}' for '{}'", shown_value, shown_arg),
                     {possible_values_line(a, err_)}, tips);
            }
            fail(l, fmt::format("invalid value '{}' for '{}': {}", shown_value, shown_arg, reason));
        }
        MatchesBuilder::slot(*l.m, a.id()).values.push_back(std::move(*v));
    }

    void occur(Level& l, const Arg& a) {
        auto& slot = MatchesBuilder::slot(*l.m, a.id());
        // Positionals are exempt because each word of a multi-value one counts as an occurrence.
        // Since this runs before the value is read, "--limit 5 --limit x" fails for the
        // repetition, not for "x".
        if (slot.occurrences > 0 && !a.spec().repeatable && a.kind() != Arg::Kind::Positional)
            fail(l, fmt::format("the argument '{}' cannot be used multiple times",
                                err_.literal(detail::arg_display(a))));
        if (slot.occurrences == 0) l.order.push_back(a.id());
        ++slot.occurrences;
        slot.given = true;
        l.anything = true;
    }

    void positional(Level& l, std::string_view w) {
        if (l.next_pos >= l.positionals.size()) unexpected(l, w);
        const Arg& p = *l.positionals[l.next_pos];
        occur(l, p);
        add_value(l, p, w);
        // A trailing positional captures all the words that follow, without another look at them.
        // A multi-value one keeps its place, so plain words that name no verb go on filling it
        // while options are still recognised between them. Otherwise the next plain word goes to
        // the next positional.
        if (p.spec().trailing) trailing_ = &p;
        else if (!p.spec().multiple_values) ++l.next_pos;
    }

    // An argument met on the line, with the value attached to its word if any.
    void handle(Level& l, const Arg& a, std::optional<std::string_view> attached) {
        // Help and version answer at once, before the end-of-line checks, so they work on a line
        // that lacks required arguments. Mistakes further left have already been reported by then.
        if (&a == &help_arg() || a.kind() == Arg::Kind::Flag || a.kind() == Arg::Kind::Version) {
            if (attached)
                fail(l, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                    err_.invalid(core::text::lossy_utf8(*attached)),
                                    err_.literal(detail::arg_display(a))));
            if (&a == &help_arg()) help(l.view, current_word_is_long_);
            if (a.kind() == Arg::Kind::Version) version();
            occur(l, a);
            return;
        }
        occur(l, a);
        // An attached value closes the option, even one that takes several, and may be empty:
        // "--out=" passes an empty word on to conversion instead of asking for a value.
        if (attached) {
            add_value(l, a, *attached);
            return;
        }
        pending_ = Pending{levels_.size() - 1, &a, 0};
    }

    void long_option(Level& l, std::string_view w) {
        std::string_view body = w.substr(2);
        // Only the first '=' splits: "--set=a=b" gives the name "set" and the value "a=b". The
        // name's UTF-8 is checked here, the value's in add_value.
        auto eq = body.find('=');
        std::string_view name = body.substr(0, eq);
        std::optional<std::string_view> attached;
        if (eq != std::string_view::npos) attached = body.substr(eq + 1);
        if (!core::text::is_valid_utf8(name)) invalid_utf8(l);
        const Arg* a = find_long(l, name);
        if (!a) {
            // Known options win over a positional that takes hyphen words; only an unknown one
            // becomes its value.
            if (positional_takes_hyphen(l)) return positional(l, w);
            std::vector<std::string> longs;
            for (const Arg* x : l.view.all_args())
                if (!x->spec().hidden && !x->spec().long_name.empty()) longs.push_back(x->spec().long_name);
            longs.push_back("help");
            std::vector<std::string> tips;
            // Compared without dashes or value, and with hidden options left out; the dashes are
            // put back for display. The `--` tip is given only if nothing is similar and the level
            // has a positional to receive the word.
            auto close = detail::similar_names(name, longs);
            for (auto& c : close) c = "--" + c;
            if (!close.empty()) tips.push_back(similar_tip(close, "argument", err_));
            else if (!l.positionals.empty()) tips.push_back(dashdash_tip(w));
            unexpected(l, std::string("--") + std::string(name), tips);
        }
        current_word_is_long_ = true;
        handle(l, *a, attached);
    }

    std::string dashdash_tip(std::string_view w) const {
        std::string s = core::text::lossy_utf8(w);
        return fmt::format("to pass '{}' as a value, use '{}'", err_.valid(s), err_.valid("-- " + s));
    }

    void short_options(Level& l, std::string_view w) {
        if (!core::text::is_valid_utf8(w)) {
            if (positional_takes_hyphen(l)) return positional(l, w);
            invalid_utf8(l);
        }
        current_word_is_long_ = false;
        // Walks a cluster letter by letter. With a flag v and an option n, "-vn5" sets v and gives
        // n the value "5"; "-n=5" gives "5" as well. An option takes the rest of the word, or
        // waits for the next word if nothing is left.
        for (std::size_t j = 1; j < w.size(); ++j) {
            const Arg* a = static_cast<unsigned char>(w[j]) < 0x80 ? find_short(l, w[j]) : nullptr;
            if (!a) {
                // Only the first letter can hand the word to a positional: later on, earlier
                // letters have already taken effect.
                if (j == 1 && positional_takes_hyphen(l)) return positional(l, w);
                std::string shown = "-" + std::string(core::text::take_chars(w.substr(j), 1));
                std::vector<std::string> tips;
                if (!l.positionals.empty()) tips.push_back(dashdash_tip(w));
                unexpected(l, shown, tips);
            }
            if (a->kind() == Arg::Kind::Option) {
                std::string_view rest = w.substr(j + 1);
                std::optional<std::string_view> attached;
                if (!rest.empty()) attached = rest.front() == '=' ? rest.substr(1) : rest;
                return handle(l, *a, attached);
            }
            std::optional<std::string_view> attached;
            if (j + 1 < w.size() && w[j + 1] == '=') attached = w.substr(j + 2);
            handle(l, *a, attached);
            if (attached) return;
        }
    }

    // `help [VERB]...` at a level with verbs: the help of the named level.
    [[noreturn]] void help_verb(std::size_t i) {
        // Follows the named verbs without touching levels_. `above` starts with this level's
        // globals and gains those of each verb after its view is made, so the last view inherits
        // what a real parse would. A bad name is reported with the usage of the level where `help`
        // was typed, but with tips from the level reached.
        const Level& l = cur();
        LevelView view = l.view;
        Globals above = l.globals_below;
        for (std::size_t k = i + 1; k < argv_.size(); ++k) {
            const std::string& w = argv_[k];
            const Command* v = view.command->find_verb(w);
            if (!v) fail(l, unrecognized_message(w), {}, verb_tips(*view.command, w));
            std::string path = view.path + " " + v->name();
            LevelView next = make_view(*v, path, above);
            above = globals_below(above, *v);
            view = std::move(next);
        }
        help(view, true);
    }

    std::string unrecognized_message(std::string_view w) const {
        return fmt::format("unrecognized subcommand '{}'", err_.invalid(core::text::lossy_utf8(w)));
    }

    std::vector<std::string> verb_tips(const Command& c, std::string_view w) const {
        std::vector<std::string> names;
        for (const auto& v : c.verbs()) {
            names.push_back(v.name());
            for (const auto& a : v.visible_aliases()) names.push_back(a);
        }
        names.push_back("help");
        auto close = detail::similar_names(w, names);
        if (close.empty()) return {};
        return {similar_tip(close, "subcommand", err_)};
    }

    // -------- the words
    void read_words() {
        bool after_dashdash = false;
        // Each word is offered in a fixed order: a waiting option, a trailing positional,
        // positionals after `--`, the `--` marker, options, then verbs and positionals. The first
        // taker wins, so changing the order changes the grammar. argv[0] is the program path and
        // is skipped.
        for (std::size_t i = 1; i < argv_.size(); ++i) {
            const std::string& w = argv_[i];
            Level& l = cur();

            if (pending_) {
                const Arg& a = *pending_->arg;
                bool hyphen = !after_dashdash && looks_like_option(w);
                if (pending_->count == 0) {
                    // With allow_hyphen, anything is taken as the first value, even "--" or a
                    // known option: "--offset -5" reads "-5".
                    if (!hyphen || a.spec().allow_hyphen) {
                        add_value(l, a, w);
                        ++pending_->count;
                        if (!a.spec().multiple_values) pending_.reset();
                        continue;
                    }
                    if (w == "--") {
                        // Ends option reading; the next word is still this option's value.
                        after_dashdash = true;
                        continue;
                    }
                    if (known_option_word(l, w)) missing_value();
                    std::vector<std::string> tips;
                    if (!l.positionals.empty()) tips.push_back(dashdash_tip(w));
                    // Shows the option alone: "--foo" for "--foo=1", "-x" for "-x5".
                    unexpected(l, w.starts_with("--") ? w.substr(0, w.find('=')) : w.substr(0, 2), tips);
                }
                // Reached only by an option taking several values. It takes words until one looks
                // like an option, verbs included: in "--files a b -v c", a and b are values, -v
                // ends them and is then read normally, c goes elsewhere.
                if (!hyphen) {
                    add_value(l, a, w);
                    ++pending_->count;
                    continue;
                }
                pending_.reset();
            }

            if (trailing_) {
                add_value(l, *trailing_, w);
                continue;
            }
            // Words after `--` fill positionals only and are not tried as verbs.
            if (after_dashdash) {
                positional(l, w);
                continue;
            }
            if (w == "--") {
                after_dashdash = true;
                // Counts as input, so a bare `--` before a missing verb gives the error and not
                // the help screen.
                l.anything = true;
                continue;
            }
            if (w.starts_with("--")) {
                long_option(l, w);
                continue;
            }
            if (looks_like_option(w)) {
                short_options(l, w);
                continue;
            }

            // Verbs go first and `help` before them all; a word that names no verb may still fill
            // a positional, then start an external verb, and is otherwise an error.
            const Command& c = *l.view.command;
            if (c.takes_verbs()) {
                if (!core::text::is_valid_utf8(w)) invalid_utf8(l);
                if (w == "help") help_verb(i);
                if (const Command* v = c.find_verb(w)) {
                    descend(*v);
                    continue;
                }
                if (l.next_pos < l.positionals.size()) {
                    positional(l, w);
                    continue;
                }
                if (c.has_external_verbs()) {
                    // The external verb takes its own name and all the remaining words, options
                    // included, unparsed, and reading ends here.
                    std::vector<std::string> words(argv_.begin() + static_cast<std::ptrdiff_t>(i), argv_.end());
                    for (const auto& x : words)
                        if (!core::text::is_valid_utf8(x)) invalid_utf8(l);
                    MatchesBuilder::set_external(*l.m, std::move(words));
                    l.anything = true;
                    return;
                }
                fail(l, unrecognized_message(w), {}, verb_tips(c, w));
            }
            positional(l, w);
        }
    }

    [[noreturn]] void missing_value() {
        const Level& l = levels_[pending_->level];
        const Arg& a = *pending_->arg;
        std::vector<std::string> extra;
        if (!a.spec().possible.empty()) extra.push_back(possible_values_line(a, err_));
        fail(l, fmt::format("a value is required for '{}' but none was supplied",
                            err_.literal(detail::arg_display(a))),
             extra);
    }

    // -------- the end of the line
    const Arg* arg_of(const Level& l, std::string_view id) const {
        for (const Arg* a : l.view.all_args())
            if (a->id() == id) return a;
        return nullptr;
    }

    void fill_defaults(Level& l) {
        for (const Arg* a : l.view.all_args()) {
            const auto& s = a->spec();
            // Defaults add a value without setting given, so they cannot cause a conflict or
            // satisfy a requirement. One that does not convert is a grammar mistake and throws
            // Error, not a usage answer.
            if (!s.default_value || MatchesBuilder::given(*l.m, a->id()) || MatchesBuilder::has_value(*l.m, a->id()))
                continue;
            std::string reason;
            auto v = detail::convert_value(*a, *s.default_value, reason);
            if (!v) throw Error(fmt::format("default of '{}' does not convert: {}", a->id(), reason));
            MatchesBuilder::slot(*l.m, a->id()).values.push_back(std::move(*v));
        }
    }

    void check_verb(const Level& l) {
        const Command& c = *l.view.command;
        if (!c.is_verb_required() || l.m->verb() || l.m->is_external()) return;
        // Nothing typed at this level gets the short help, still on stderr with status 2; any
        // other word gets the error with the list of verbs.
        if (!l.anything)
            throw Stop{Answer{detail::render_help(l.view, false, err_), Stream::Stderr, 2}};
        std::vector<std::string> names;
        for (const auto& v : c.verbs()) names.push_back(err_.valid(v.name()));
        names.push_back(err_.valid("help"));
        fail(l, fmt::format("'{}' requires a subcommand but one was not provided", err_.literal(l.view.path)),
             {"  [subcommands: " + core::text::join(names, ", ") + "]"});
    }

    void check_conflicts(const Level& l) {
        // Two arguments conflict if either names the other, or if both are in one group that does
        // not allow several; a one-sided declaration is enough.
        auto conflicting = [&](const Arg& a, const Arg& b) {
            const auto& ca = a.spec().conflicts;
            const auto& cb = b.spec().conflicts;
            if (std::find(ca.begin(), ca.end(), b.id()) != ca.end()) return true;
            if (std::find(cb.begin(), cb.end(), a.id()) != cb.end()) return true;
            for (const auto& g : l.view.command->groups()) {
                if (g.multiple) continue;
                bool ina = std::find(g.ids.begin(), g.ids.end(), a.id()) != g.ids.end();
                bool inb = std::find(g.ids.begin(), g.ids.end(), b.id()) != g.ids.end();
                if (ina && inb) return true;
            }
            return false;
        };
        // Walks what was typed here in order, so the error names the earliest argument that has a
        // conflict and lists all its rivals. Defaults are not in `order`. `others` fills only when
        // `a` was found, which makes the dereference below valid.
        for (const auto& id : l.order) {
            const Arg* a = arg_of(l, id);
            std::vector<std::string> others;
            for (const auto& other : l.order) {
                if (other == id) continue;
                const Arg* b = arg_of(l, other);
                if (a && b && conflicting(*a, *b)) others.push_back(detail::arg_display(*b));
            }
            if (others.empty()) continue;
            std::string first = fmt::format("the argument '{}' cannot be used with", err_.literal(detail::arg_display(*a)));
            if (others.size() == 1) fail(l, fmt::format("{} '{}'", first, err_.literal(others[0])));
            std::vector<std::string> extra;
            for (const auto& o : others) extra.push_back("  " + err_.literal(o));
            fail(l, first + ":", extra);
        }
    }

    void check_required(const Level& l) {
        std::vector<std::string> missing;
        auto add = [&](std::string s) {
            if (std::find(missing.begin(), missing.end(), s) == missing.end()) missing.push_back(std::move(s));
        };
        for (const Arg* a : l.view.all_args()) {
            const auto& s = a->spec();
            if (!s.required && s.required_unless.empty()) continue;
            if (MatchesBuilder::given(*l.m, a->id())) continue;
            // An empty required_unless excuses nothing, so a plainly required argument falls
            // through to missing. With ids listed, one of them being given is enough, and the
            // argument is required otherwise even without required().
            bool excused = std::any_of(s.required_unless.begin(), s.required_unless.end(),
                                       [&](const std::string& id) { return MatchesBuilder::given(*l.m, id); });
            if (!excused) add(detail::arg_display(*a));
        }
        for (const auto& g : l.view.command->groups()) {
            if (!g.required) continue;
            bool any = std::any_of(g.ids.begin(), g.ids.end(),
                                   [&](const std::string& id) { return MatchesBuilder::given(*l.m, id); });
            if (any) continue;
            std::vector<std::string> shown;
            for (const auto& id : g.ids)
                if (const Arg* a = arg_of(l, id)) shown.push_back(detail::arg_display(*a));
            // A group is shown as one alternative, such as "<--file <FILE>|--stdin>".
            add("<" + core::text::join(shown, "|") + ">");
        }
        for (const auto& id : l.order) {
            const Arg* a = arg_of(l, id);
            if (!a) continue;
            for (const auto& r : a->spec().requires_args)
                if (!MatchesBuilder::given(*l.m, r))
                    if (const Arg* b = arg_of(l, r)) add(detail::arg_display(*b));
        }
        if (missing.empty()) return;
        std::vector<std::string> extra;
        for (const auto& m : missing) extra.push_back("  " + err_.valid(m));
        fail(l, "the following required arguments were not provided:", extra);
    }

    // A global given at any level of the path holds at every level that has it.
    void share_globals() {
        std::vector<std::string> ids;
        for (const auto& l : levels_)
            for (const auto& a : l.view.command->args())
                if (a.spec().global && std::find(ids.begin(), ids.end(), a.id()) == ids.end())
                    ids.push_back(a.id());
        for (const auto& id : ids) {
            // The deepest level where it was given is the source. In "tool --depth 1 pkg --depth 2
            // add", 2 is the source: add gets 2, while tool keeps its own 1. The whole slot is
            // copied, so it also replaces a default and reads as given.
            const Matches* source = nullptr;
            for (auto it = levels_.rbegin(); it != levels_.rend() && !source; ++it)
                if (MatchesBuilder::given(*it->m, id)) source = it->m;
            if (!source) continue;
            for (auto& l : levels_) {
                if (!arg_of(l, id) || MatchesBuilder::given(*l.m, id)) continue;
                MatchesBuilder::copy_slot(*l.m, *source, id);
            }
        }
    }

    void finish() {
        // The order matters: a value still owed is reported first, defaults are in place before
        // sharing so that a given global can overwrite them, and sharing comes last so that the
        // checks see only what was typed at their own level.
        if (pending_ && pending_->count == 0) missing_value();
        for (auto& l : levels_) fill_defaults(l);
        for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
            check_verb(*it);
            check_conflicts(*it);
            check_required(*it);
        }
        share_globals();
    }

    const Command& root_;
    const std::vector<std::string>& argv_;
    Styler out_;
    Styler err_;
    Matches root_m_;
    std::vector<Level> levels_;
    std::optional<Pending> pending_;
    const Arg* trailing_ = nullptr;
    // Set by each option word before handle, to tell --help from -h.
    bool current_word_is_long_ = false;
};

}  // namespace

ParseOptions ParseOptions::from_terminal() {
    return ParseOptions{::isatty(1) == 1, ::isatty(2) == 1};
}

ParseResult parse(const Command& root, const std::vector<std::string>& argv, const ParseOptions& options) {
    return Parser(root, argv, options).run();
}

Matches parse_or_exit(const Command& root, const std::vector<std::string>& argv) {
    // Returns only with matches; on an answer, answer_and_exit always throws, so there is nothing
    // to return.
    ParseResult r = parse(root, argv, ParseOptions::from_terminal());
    if (r.matches) return std::move(*r.matches);
    answer_and_exit(*r.answer);
}

void answer_and_exit(const Answer& answer) {
    core::std_streams::write(answer.stream == Stream::Stdout ? stdout : stderr, answer.text);
    // Leaves by exception and not by exit(), so the stack can unwind; a handler further up has to
    // turn the status into the process result.
    throw ExitRequest{answer.status};
}

Answer usage_error(const Command& root, std::string_view program, const std::vector<std::string>& path,
                   std::string_view message, bool styled) {
    // For mistakes found after the parse. Walks `path` like a parse would and stops at the first
    // unknown name, so the usage shown is that of the deepest known level. Globals are added
    // before `c` moves down, because globals_below needs the parent.
    const Command* c = &root;
    Globals above;
    std::string words = program_name(root, program);
    for (const auto& p : path) {
        const Command* v = c->find_verb(p);
        if (!v) break;
        above = globals_below(above, *c);
        words += " " + v->name();
        c = v;
    }
    LevelView view = make_view(*c, words, above);
    Styler st{styled};
    return Answer{detail::render_error(message, {}, {}, view, st), Stream::Stderr, 2};
}

const Matches& Matches::required_verb() const {
    if (!verb_) throw ReadError{"a subcommand is required but one was not provided"};
    return *verb_;
}

ReadError unrecognized_verb(std::string_view name) {
    return ReadError{fmt::format("the subcommand '{}' wasn't recognized", name)};
}

}  // namespace vorl_duvu::cli
