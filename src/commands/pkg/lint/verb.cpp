// `pkg lint [--fix]`: the pre-publish lint of the package in the current
// folder, adjusted against the page the registry already serves, as one
// {errors, warnings, fixed} envelope; status 1 while errors remain.

#include <fmt/format.h>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/pkg/author/local.hpp"
#include "commands/pkg/lint/checks.hpp"
#include "commands/pkg/pkg.hpp"
#include "commands/pkg/publish/advisories.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::local {

namespace {

using hints::Hint;

struct Repairs {
    std::vector<std::string> fixed;
    std::vector<std::string> skills;
};

// Made before the manifest is read, so the lint below sees the repaired files.
Repairs repair(const std::filesystem::path& dir) {
    Repairs out;
    if (auto note = lint::fix_hero_shape(dir)) out.fixed.push_back(std::move(*note));
    for (const auto& file : lint::skill_md_files(dir)) {
        const auto body = lint::read_text(file);
        if (!body) continue;
        const auto repaired = lint::fix_frontmatter(*body);
        if (!repaired) continue;
        write_file(file, *repaired);
        const std::string shown = lint::shown_path(dir, file);
        out.fixed.push_back(shown);
        out.skills.push_back(shown);
    }
    return out;
}

}  // namespace

std::optional<Json> existing_page(const client::DuvuClient& client, const core::manifest::Manifest& manifest) {
    const auto slug = manifest.slug();
    if (!slug) return std::nullopt;
    auto owner = manifest.str_field("org");
    if (!owner) owner = manifest.str_field("owner");
    const std::string reference = owner ? fmt::format("{}/{}", *owner, *slug) : *slug;
    try {
        auto answer = client.send_raw("GET", "/api/pages/" + common::pkg_path_segment(reference));
        if (!is_success(answer.status)) return std::nullopt;
        return std::move(answer.body);
    } catch (const Error&) {
        return std::nullopt;
    }
}

void lint(const client::DuvuClient& client, const Lint& verb) {
    const std::filesystem::path dir = cwd();
    Repairs repairs;
    if (verb.fix) repairs = repair(dir);
    const auto manifest = core::manifest::Manifest::read_from(dir);
    std::vector<std::string> errors = core::manifest::validate_local(dir, manifest);
    std::vector<std::string> warnings;
    lint::Findings findings = lint::run_pre_publish(dir, manifest);
    if (const auto page = existing_page(client, manifest)) {
        lint::soften_hero_findings_for_existing_page(findings, *page);
        for (auto& finding : lint::license_visibility_finding(manifest.raw, *page))
            findings.push_back(std::move(finding));
    }
    for (auto& finding : findings) (finding.warning ? warnings : errors).push_back(std::move(finding.message));

    Json data = Json::object();
    data["errors"] = errors;
    data["warnings"] = warnings;
    data["fixed"] = repairs.fixed;
    hints::Hints hints;
    if (!repairs.skills.empty())
        hints.push_back(Hint::info("FRONTMATTER_FIXED",
                                   fmt::format("rewrote SKILL.md frontmatter in {} file(s) as `>-` block scalars (text "
                                               "preserved): {}",
                                               repairs.skills.size(), core::text::join(repairs.skills, ", "))));
    if (!errors.empty()) {
        for (const auto& text : errors) hints.push_back(Hint::error("LINT", text));
        for (const auto& text : warnings) hints.push_back(Hint::warn("LINT", text));
        output::fail(std::move(data), std::move(hints));
    }
    for (const auto& text : warnings) hints.push_back(Hint::warn("LINT", text));
    for (auto& hint : publish::stale_range_hints(client, manifest.raw)) hints.push_back(std::move(hint));
    output::emit(std::move(data), std::move(hints));
}

}  // namespace vorl_duvu::commands::pkg::local
