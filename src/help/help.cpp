/*
 * Decides from the argument words alone whether to print help or an unknown-command error, and
 * builds that text. maybe_handle calls answer, which splits the words into flags and positionals
 * and hands one string of an Answer to a renderer; the renderers append to it, and nothing is
 * printed until answer has returned. An empty optional means the words belong to the parser, so a
 * changed test in answer can hide a real command or let a help request through.
 */
#include "help/help.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

#include "core/std_streams.hpp"
#include "core/text.hpp"

namespace vorl_duvu::help {

namespace model {

// The no-analog mark is written out as it stands here, whereas the text screens blank it through
// analog_text.
Json as_json(const Verb& verb) {
    Json j = Json::object();
    j["name"] = verb.name;
    j["summary"] = verb.summary;
    j["analog"] = verb.analog;
    j["avail"] = verb.avail == Avail::Live ? "live" : "pending";
    return j;
}

Json as_json(const Pillar& pillar) {
    Json j = Json::object();
    j["name"] = pillar.name;
    j["summary"] = pillar.summary;
    j["analog"] = pillar.analog;
    // Set before the loop so that a pillar without verbs still has the key, with an empty array.
    j["verbs"] = Json::array();
    for (const auto& verb : pillar.verbs) j["verbs"].push_back(as_json(verb));
    return j;
}

}  // namespace model

namespace {

// Left-aligned in `width` characters (scalar values, not bytes); a longer
// text is kept whole and pushes the rest of the line right.
std::string pad(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t n = core::text::char_count(text);
    // Both sizes are unsigned, so without the test a text longer than the column would wrap the
    // subtraction round to a huge count. A three-character name in a column of 11 gets 8 spaces.
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string analog_text(const std::string& analog) {
    return analog == model::kNoAnalog ? std::string() : "[" + analog + "]";
}

// Takes the text literally. A call without further arguments picks this overload, as a
// non-template wins an equal match; JSON output depends on that, because its braces would
// otherwise be read as format fields.
void line(std::string& out, std::string_view text) {
    out += text;
    out += '\n';
}

// fmt::runtime gives up the compile-time check, so a format that does not fit its arguments throws
// when the line is built. The inner call lands in the plain overload, so braces inside the values
// are not formatted a second time.
template <typename... Args>
void line(std::string& out, std::string_view format, const Args&... args) {
    line(out, fmt::format(fmt::runtime(format), args...));
}

std::vector<std::string> to_strings(std::span<const std::string_view> names) { return {names.begin(), names.end()}; }

bool contains(std::span<const std::string_view> names, std::string_view word) {
    return std::find(names.begin(), names.end(), word) != names.end();
}

}  // namespace

std::vector<std::string> pillar_names() { return to_strings(model::pillar_names()); }

std::vector<std::string> meta_names() { return to_strings(model::meta_names()); }

std::optional<std::string> suggest(std::string_view word) {
    auto candidates = pillar_names();
    auto meta = meta_names();
    candidates.insert(candidates.end(), meta.begin(), meta.end());

    // Points into candidates, which must not grow from here on, since a reallocation would leave
    // it dangling. Null means nothing has been compared yet.
    const std::string* best = nullptr;
    std::size_t best_distance = 0;
    for (const auto& candidate : candidates) {
        const std::size_t d = core::text::levenshtein(word, candidate);
        // Ties keep the earlier candidate: pillars come before meta commands.
        if (!best || d < best_distance) {
            best = &candidate;
            best_distance = d;
        }
    }
    if (!best) return std::nullopt;
    // Half the winner's length rounded down, but at least 2: a five-character name allows 2 edits,
    // an eight-character one 4. The limit comes from the candidate and not from the typed word,
    // and is applied to the winner alone.
    const std::size_t threshold = std::max<std::size_t>(core::text::char_count(*best) / 2, 2);
    if (best_distance > threshold) return std::nullopt;
    return *best;
}

namespace render {

// Each column has its width both in pad and in the format field, and the larger one decides, so
// narrowing a column means changing both.
void print_verbs(std::string& out, const std::vector<model::Verb>& verbs, std::string_view indent) {
    for (const auto& verb : verbs) {
        out += indent;
        line(out, "{:<14} {:<34} {}{}", pad(verb.name, 14), pad(verb.summary, 34), analog_text(verb.analog),
             verb.avail == model::Avail::Pending ? "  (server pending)" : "");
    }
}

// The JSON tree ignores `all`, since as_json puts in the verbs regardless. In the text form `all`
// governs the pillars' verbs, while the meta commands are listed either way.
void root(std::string& out, bool all, bool json) {
    if (json) {
        Json tree = Json::object();
        tree["name"] = "zuvu-zuzi";
        tree["pillars"] = Json::array();
        for (const auto& pillar : model::pillars()) tree["pillars"].push_back(model::as_json(pillar));
        tree["meta"] = model::as_json(model::meta());
        line(out, core::json::to_pretty(tree));
        return;
    }
    line(out, "zuvu-zuzi — the Vorl Duvu CLI");
    line(out, "one wiki: pages, packages, releases, PRs, issues, discovery, admin");
    line(out, "");
    line(out, "USAGE");
    line(out, "  zuvu-zuzi <pillar> <verb> [args]     run a command");
    line(out, "  zuvu-zuzi <pillar> --help            list a pillar's verbs");
    line(out, "  zuvu-zuzi <pillar> <verb> --help     one verb: flags + example");
    line(out, "  zuvu-zuzi --help --all               the full command tree");
    line(out, "  zuvu-zuzi --help --json              machine-readable tree");
    line(out, "");
    line(out, "PILLARS");
    for (const auto& pillar : model::pillars()) {
        line(out, "  {:<11} {:<38} [{}]", pad(pillar.name, 11), pad(pillar.summary, 38), pillar.analog);
        if (all) print_verbs(out, pillar.verbs, "      ");
    }
    line(out, "");
    line(out, "META");
    for (const auto& verb : model::meta().verbs)
        line(out, "  {:<11} {:<38} {}", pad(verb.name, 11), pad(verb.summary, 38), analog_text(verb.analog));
    line(out, "");
    line(out, "Run `zuvu-zuzi <pillar> --help` to go a level deeper.");
}

void pillar(std::string& out, std::string_view name, bool json) {
    // Held in a local because pillars() returns a new vector by value: `it` has to stay valid, and
    // begin and end must belong to the same vector.
    const auto pillars = model::pillars();
    const auto it = std::find_if(pillars.begin(), pillars.end(), [&](const auto& p) { return p.name == name; });
    if (it == pillars.end()) return root(out, false, json);
    if (json) {
        line(out, core::json::to_pretty(model::as_json(*it)));
        return;
    }
    line(out, "zuvu-zuzi {} — {}  [{}]", it->name, it->summary, it->analog);
    line(out, "");
    print_verbs(out, it->verbs, "  ");
    line(out, "");
    line(out, "Run `zuvu-zuzi {} <verb> --help` for a verb's flags.", it->name);
}

// answer passes its `err` string here, so the JSON envelope also goes to standard error, not
// standard output.
void unknown_command(std::string& out, std::string_view word, const std::optional<std::string>& suggestion,
                     bool json) {
    if (json) {
        Json hint = Json::object();
        hint["level"] = "error";
        hint["code"] = "UNKNOWN_COMMAND";
        hint["message"] = fmt::format(fmt::runtime("'{}' is not an zuvu-zuzi command"), word);
        hint["action"] = "run `zuvu-zuzi --help` for the command tree";
        // Always present, null without a suggestion (a Hint would drop the key).
        hint["cmd"] = suggestion ? Json(fmt::format(fmt::runtime("zuvu-zuzi {} --help"), *suggestion)) : Json(nullptr);
        Json envelope = Json::object();
        envelope["status"] = "error";
        envelope["data"] = Json::object({{"error", fmt::format(fmt::runtime("unknown command '{}'"), word)}});
        envelope["hints"] = Json::array({hint});
        line(out, core::json::to_pretty(envelope));
        return;
    }
    line(out, "error: '{}' is not an zuvu-zuzi command", word);
    if (suggestion) line(out, "  did you mean `{}`?  (try `zuvu-zuzi {} --help`)", *suggestion, *suggestion);
    line(out, "  run `zuvu-zuzi --help` for the command tree");
}

}  // namespace render

std::optional<Answer> answer(const std::vector<std::string>& args) {
    // The flags count wherever they stand, even after "--". Dash words are skipped without regard
    // to a value, so in "--foo bar" the word bar becomes the first positional.
    bool help = false, all = false, json = false;
    std::vector<std::string_view> positional;
    for (const auto& word : args) {
        if (word == "--help" || word == "-h") help = true;
        if (word == "--all") all = true;
        if (word == "--json") json = true;
        // An empty word is positional; "--" is not.
        if (word.empty() || word[0] != '-') positional.push_back(word);
    }

    Answer a;
    if (args.empty() || (positional.empty() && help)) {
        render::root(a.out, all, json);
        return a;
    }
    // Dash words without a help flag, such as a lone --json, are left to the parser.
    if (positional.empty()) return std::nullopt;

    const std::string_view first = positional[0];
    const bool alone = positional.size() == 1;
    const auto pillars = model::pillar_names();
    // "help" with a pillar's name shows that pillar; with another word it shows the root screen
    // and still ends with status 0. Further words are ignored.
    if (first == "help") {
        if (!alone && contains(pillars, positional[1]))
            render::pillar(a.out, positional[1], json);
        else
            render::root(a.out, all, json);
        return a;
    }
    if (contains(pillars, first)) {
        // A second positional may be a verb, so "issue list" goes to the parser with or without
        // --help. A pillar alone gets its screen even when no help flag was given.
        if (!alone) return std::nullopt;
        render::pillar(a.out, first, json);
        return a;
    }
    if (contains(model::meta_names(), first)) return std::nullopt;
    if (first == "discussion") {
        // The issue pillar's other name.
        if (!alone) return std::nullopt;
        render::pillar(a.out, "issue", json);
        return a;
    }
    // A help flag does not rescue an unknown first word: "nosuch --help" ends here with status 2
    // as well.
    a.status = 2;
    render::unknown_command(a.err, first, suggest(first), json);
    return a;
}

// Does not exit by itself: the caller acts on the status, and an empty result means nothing was
// printed and the run goes on. One of the two strings is empty in each Answer, so the order of the
// writes does not show.
std::optional<int> maybe_handle(const std::vector<std::string>& args) {
    auto a = answer(args);
    if (!a) return std::nullopt;
    core::std_streams::write(stdout, a->out);
    core::std_streams::write(stderr, a->err);
    return a->status;
}

}  // namespace vorl_duvu::help
