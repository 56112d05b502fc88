// .gitignore and .vorlignore lines translated to RE2, and files[] globs. The
// input's first line is the pattern, every later line a path it is tried on.

#include <string>

#include <re2/re2.h>

#include "commands/pkg/author/author.hpp"
#include "target.hpp"

using namespace vorl_duvu;
namespace author = commands::pkg::author;

namespace {

// A name with no glob, negation, comment or anchoring meaning.
bool is_plain_name(std::string_view pattern) {
    // The character test below would accept "." and "..", and an empty pattern would skip it
    // altogether, so all three are refused here.
    if (pattern.empty() || pattern == "." || pattern == "..") return false;
    for (const char c : pattern)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

}  // namespace

ZUVU_FUZZ_TARGET(ignore_rules) {
    // lines[0] is read without a size check, so fuzz::pieces has to return at least one piece,
    // even for empty input.
    const auto lines = fuzz::pieces(input, '\n');
    const std::string_view pattern = lines[0];

    const auto rule = author::parse_rule(pattern);
    fuzz::expect(!rule || (rule->re && rule->re->ok()), "a rule holds a compiled expression");
    const auto glob = author::glob_to_re(pattern);
    fuzz::expect(!glob || glob->ok(), "a glob holds a compiled expression");

    author::IgnoreRules rules;
    // The whole input becomes rules, path lines included, so each path is also tried against rules
    // made from the paths themselves.
    rules.add_text(input);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        (void)rules.is_ignored(lines[i], false);
        (void)rules.is_ignored(lines[i], true);
        if (rule) (void)re2::RE2::PartialMatch(lines[i], *rule->re);
        if (glob) (void)re2::RE2::FullMatch(lines[i], *glob);
    }

    // A plain name has one predictable meaning, so exact answers can be demanded: "foo" must
    // ignore foo, sub/foo and foo/inner, but not foox.
    if (is_plain_name(pattern)) {
        author::IgnoreRules alone;
        alone.add_text(pattern);
        const std::string name(pattern);
        // Names that are never ignored are exempt from the three positive checks only; the
        // longer-name and glob checks hold for them as well.
        if (!author::is_never_ignored(name)) {
            fuzz::expect(alone.is_ignored(name, false), "a plain name ignores that file");
            fuzz::expect(alone.is_ignored("sub/" + name, false), "a plain name ignores it in any folder");
            fuzz::expect(alone.is_ignored(name + "/inner", false), "a plain name ignores a folder's contents");
        }
        fuzz::expect(!alone.is_ignored(name + "x", false), "a plain name ignores no longer name");
        fuzz::expect(glob && re2::RE2::FullMatch(name, *glob), "a plain glob matches its own name");
    }
}
