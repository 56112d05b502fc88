// Ignore rules of .gitignore / .vorlignore and the files[] globs, both
// translated into RE2 expressions over package-relative "/" paths.

#include <fmt/format.h>
#include <re2/re2.h>

#include "commands/pkg/author/author.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::author {

namespace text = core::text;

namespace {

// Patterns come from package files and may be invalid, so RE2's error log is switched off and a
// bad expression is returned as null for the caller to handle.
std::shared_ptr<const re2::RE2> compile(const std::string& expression) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(expression, options);
    if (!re->ok()) return nullptr;
    return re;
}

// The star and question mark are absent because translate() handles both before it asks. Brackets
// and backslashes are listed, so in a pattern they are plain characters.
bool is_re_special(char c) { return std::string_view("\\^$.|+()[]{}").find(c) != std::string_view::npos; }

// "**" as ".*", "*" and "?" inside one component, the specials escaped.
// `drop_slash_after_globstar`: ignore rules take "**/" as "**".
std::string translate(std::string_view pattern, bool drop_slash_after_globstar) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        // The double star has to be tested before the single one, or it would be read as two
        // single stars that can't cross a slash.
        if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
            out += ".*";
            ++i;
            if (drop_slash_after_globstar && i + 1 < pattern.size() && pattern[i + 1] == '/') ++i;
        } else if (c == '*') {
            out += "[^/]*";
        } else if (c == '?') {
            out += "[^/]";
        } else {
            if (is_re_special(c)) out += '\\';
            out += c;
        }
    }
    return out;
}

const re2::RE2& readme_variant() {
    // Compiled once, on first use. Case is ignored: `ReadMe.Private.html` matches, `readme.txt`
    // does not.
    static const re2::RE2 re(R"((?i)^readme(\.(public|private))?\.(md|html)$)");
    return re;
}

}  // namespace

// The marks are peeled off in a fixed order: "!", the final slash, then the leading one. `!/dist/`
// becomes a negated, directory-only rule with the expression `^dist($|/)`.
std::optional<Rule> parse_rule(std::string_view line) {
    std::string_view pattern = text::trim(line);
    if (pattern.empty() || pattern.front() == '#') return std::nullopt;
    Rule rule;
    if (pattern.front() == '!') {
        rule.negated = true;
        pattern.remove_prefix(1);
        if (pattern.empty()) return std::nullopt;
    }
    if (pattern.back() == '/') {
        rule.dir_only = true;
        pattern.remove_suffix(1);
        if (pattern.empty()) return std::nullopt;
    }
    bool anchored = false;
    if (pattern.front() == '/') {
        anchored = true;
        pattern.remove_prefix(1);
        if (pattern.empty()) return std::nullopt;
    }
    // An inner slash also ties the pattern to the package root. The final slash is already gone,
    // so `build/` still matches at any depth while `docs/tmp` matches only from the top.
    if (pattern.find('/') != std::string_view::npos) anchored = true;
    // The ending makes `build` match `build` and `build/x` but not `builder`; the unanchored start
    // likewise rejects `rebuild`.
    rule.re = compile((anchored ? "^" : "(^|/)") + translate(pattern, true) + "($|/)");
    if (!rule.re) return std::nullopt;
    return rule;
}

bool is_never_ignored(std::string_view rel) {
    // Only top-level names are protected: `docs/README.md` can be ignored.
    if (rel.find('/') != std::string_view::npos) return false;
    if (rel == "package.json" || rel == "README.md" || rel == "LICENSE") return true;
    return re2::RE2::PartialMatch(rel, readme_variant());
}

IgnoreRules IgnoreRules::read(const stdfs::path& package_dir) {
    IgnoreRules rules;
    // The order matters: the last matching rule wins, so .vorlignore can overrule .gitignore.
    for (const char* name : {".gitignore", ".vorlignore"}) {
        // Only a file (or a link to one) is read: a FIFO there would block
        // the walk forever, a link to a device would never end.
        std::error_code ec;
        if (!stdfs::is_regular_file(package_dir / name, ec)) continue;
        std::optional<std::string> bytes;
        try {
            bytes = core::fs::read_file_if_exists(package_dir / name);
        } catch (const Error&) {
            continue;  // unreadable: no rules from it
        }
        if (bytes && text::is_valid_utf8(*bytes)) rules.add_text(*bytes);
    }
    return rules;
}

void IgnoreRules::add_text(std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Files with CRLF line endings leave a carriage return here that is not part of the
        // pattern.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto rule = parse_rule(line)) rules_.push_back(std::move(*rule));
    }
}

bool IgnoreRules::is_ignored(std::string_view rel, bool is_dir) const {
    if (rules_.empty() || is_never_ignored(rel)) return false;
    bool ignored = false;
    // The loop runs to the end because a later rule may reverse an earlier one: `*.log` followed
    // by `!keep.log` keeps `keep.log`, while the opposite order ignores it.
    for (const Rule& rule : rules_) {
        if (rule.dir_only && !is_dir) continue;
        if (re2::RE2::PartialMatch(rel, *rule.re)) ignored = !rule.negated;
    }
    return ignored;
}

std::shared_ptr<const re2::RE2> glob_to_re(std::string_view glob) {
    if (auto re = compile(fmt::format("^{}$", translate(glob, false)))) return re;
    // Matches only the empty path, which the walk never produces, so callers get a usable
    // expression rather than null.
    return compile("^$");
}

}  // namespace vorl_duvu::commands::pkg::author
