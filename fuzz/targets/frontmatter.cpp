// SKILL.md files from package folders: the frontmatter analysis and its
// repair. A repaired text must not need a second repair, must keep a closed
// frontmatter block, and must keep everything after that block.

#include <string>

#include "commands/pkg/lint/lint.hpp"
#include "target.hpp"

using namespace vorl_duvu;
namespace lint = commands::pkg::lint;

ZUVU_FUZZ_TARGET(frontmatter) {
    const auto report = lint::analyze_frontmatter(input);
    const auto body = lint::frontmatter_body(input);
    fuzz::expect(report.has_value() == body.has_value(), "a report exactly for a closed block");
    if (body) {
        fuzz::expect(report->strict == lint::is_strict_yaml(*body), "the report's strictness is the body's");
        (void)lint::tolerant_field(*body, "name");
        (void)lint::tolerant_field(*body, "description");
    }

    const auto fixed = lint::fix_frontmatter(input);
    if (!fixed) return;
    fuzz::expect(body.has_value(), "only a closed block is repaired");
    const auto fixed_body = lint::frontmatter_body(*fixed);
    fuzz::expect(fixed_body.has_value(), "a repair keeps the block closed");
    const std::string_view tail = input.substr(static_cast<std::size_t>(body->data() + body->size() - input.data()));
    const std::string_view fixed_tail = std::string_view(*fixed).substr(
        static_cast<std::size_t>(fixed_body->data() + fixed_body->size() - fixed->data()));
    fuzz::expect(fixed_tail == tail, "a repair keeps the text after the block");
    fuzz::expect(!lint::fix_frontmatter(*fixed), "a repaired text needs no second repair");
    (void)lint::analyze_frontmatter(*fixed);
}
