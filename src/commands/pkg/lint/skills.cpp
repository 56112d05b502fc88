// SKILL.md files: the frontmatter reader (strict YAML first, then line by
// line), its repair, and the skill checks of the lint.

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "commands/pkg/lint/checks.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::lint {

namespace text = core::text;

namespace {

constexpr std::string_view kBlockIndicators[] = {">", "|", ">-", ">+", "|-", "|+"};

bool is_block_indicator(std::string_view s) {
    return std::find(std::begin(kBlockIndicators), std::end(kBlockIndicators), s) != std::end(kBlockIndicators);
}

// Whether a plain (unquoted, untagged) scalar resolves to something other
// than a string under the YAML 1.2 core schema.
bool is_core_non_string(const std::string& s) {
    static const RE2 kCore(
        R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|)"
        R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.nan|\.NaN|\.NAN)");
    return s.empty() || RE2::FullMatch(s, kCore);
}

// Quoted, block and !!str scalars are strings; a plain scalar, and the value
// inside any other tag, resolves by the core schema.
bool is_string_scalar(const YAML::Node& node) {
    if (!node.IsScalar()) return false;
    const std::string& tag = node.Tag();
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
    return !is_core_non_string(node.Scalar());
}

// yaml-cpp keeps the last of two equal keys; a strict reader refuses them.
// Aliases share one node, so a few hundred bytes of nested aliases stand for
// an exponentially large tree: the walk visits a bounded number of nodes.
bool has_duplicate_keys(const YAML::Node& node, std::size_t& budget, int depth = 0) {
    if (depth > 64 || budget == 0) return false;
    --budget;
    if (node.IsMap()) {
        std::set<std::string> keys;
        for (const auto& pair : node) {
            if (pair.first.IsScalar() && !keys.insert(pair.first.Scalar()).second) return true;
            if (has_duplicate_keys(pair.second, budget, depth + 1)) return true;
        }
    } else if (node.IsSequence()) {
        for (const auto& item : node)
            if (has_duplicate_keys(item, budget, depth + 1)) return true;
    }
    return false;
}

constexpr std::size_t kDuplicateScanNodes = 100'000;

std::optional<YAML::Node> load_strict(std::string_view body) {
    try {
        YAML::Node node = YAML::Load(std::string(body));
        std::size_t budget = kDuplicateScanNodes;
        if (has_duplicate_keys(node, budget)) return std::nullopt;
        return node;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> non_empty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

}  // namespace

std::optional<std::string_view> frontmatter_body(std::string_view text) {
    if (!text::starts_with(text, "---")) return std::nullopt;
    std::string_view rest = text.substr(3);
    if (text::starts_with(rest, "\r\n"))
        rest.remove_prefix(2);
    else if (text::starts_with(rest, "\n"))
        rest.remove_prefix(1);
    const auto close = rest.find("\n---");
    if (close == std::string_view::npos) return std::nullopt;
    return rest.substr(0, close);
}

bool is_strict_yaml(std::string_view body) { return load_strict(body).has_value(); }

std::optional<std::string> yaml_field(const YAML::Node& node, std::string_view key) {
    if (!node.IsMap()) return std::nullopt;
    const YAML::Node value = node[std::string(key)];
    if (!value || !is_string_scalar(value)) return std::nullopt;
    return non_empty(text::trim(value.Scalar()));
}

std::optional<std::string> tolerant_field(std::string_view body, std::string_view key) {
    const auto lines = split_lines(body);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (!text::starts_with(line, key) || line.substr(key.size(), 1) != ":") continue;
        const std::string_view rest = text::trim(line.substr(key.size() + 1));
        if (rest.empty() || is_block_indicator(rest)) {
            std::vector<std::string> parts;
            for (std::size_t j = i + 1; j < lines.size(); ++j) {
                const std::string_view next = lines[j];
                if (text::trim(next).empty()) continue;
                if (next.front() != ' ' && next.front() != '\t') break;
                parts.emplace_back(text::trim(next));
            }
            return non_empty(text::trim(text::join(parts, " ")));
        }
        if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'') && rest.back() == rest.front())
            return non_empty(rest.substr(1, rest.size() - 2));
        return std::string(rest);
    }
    return std::nullopt;
}

std::optional<FmReport> analyze_frontmatter(std::string_view text) {
    const auto body = frontmatter_body(text);
    if (!body) return std::nullopt;
    FmReport report;
    const auto node = load_strict(*body);
    report.strict = node.has_value();
    if (node && node->IsMap()) {
        report.name = yaml_field(*node, "name");
        report.description = yaml_field(*node, "description");
    } else {
        report.name = tolerant_field(*body, "name");
        report.description = tolerant_field(*body, "description");
    }
    return report;
}

std::vector<stdfs::path> skill_md_files(const stdfs::path& package_dir) {
    std::vector<stdfs::path> out;
    if (path_exists(package_dir / "SKILL.md")) out.push_back(package_dir / "SKILL.md");
    std::vector<stdfs::path> nested;
    for (const auto& [path, name] : list_dir(package_dir / "skills"))
        if (is_dir(path) && path_exists(path / "SKILL.md"))
            nested.push_back(package_dir / "skills" / name / "SKILL.md");
    std::sort(nested.begin(), nested.end());
    out.insert(out.end(), nested.begin(), nested.end());
    return out;
}

std::optional<std::string> fix_frontmatter(std::string_view text) {
    const auto body = frontmatter_body(text);
    if (!body || is_strict_yaml(*body)) return std::nullopt;
    std::vector<std::string> lines;
    bool changed = false;
    for (const std::string_view line : split_lines(*body)) {
        std::string_view key;
        if (text::starts_with(line, "name:"))
            key = "name";
        else if (text::starts_with(line, "description:"))
            key = "description";
        const std::string_view rest = key.empty() ? std::string_view() : text::trim(line.substr(key.size() + 1));
        const bool qualifies = !rest.empty() && !is_block_indicator(rest) && rest.front() != '"' &&
                               rest.front() != '\'' && rest.find(": ") != std::string_view::npos;
        if (!qualifies) {
            lines.emplace_back(line);
            continue;
        }
        changed = true;
        lines.push_back(fmt::format("{}: >-", key));
        lines.push_back(fmt::format("  {}", rest));
    }
    if (!changed) return std::nullopt;
    const std::size_t tail = static_cast<std::size_t>(body->data() + body->size() - text.data());
    return fmt::format("---\n{}{}", text::join(lines, "\n"), text.substr(tail));
}

// ---- the checks ------------------------------------------------------------

Findings check_frontmatter(const Context& ctx) {
    Findings out;
    if (!ctx.is_app_or_skill()) return out;
    const auto files = skill_md_files(ctx.dir());
    if (files.empty()) {
        out.push_back(error_finding(fmt::format(
            "{} packages must include a SKILL.md (agent definition) at the package root or skills/<slug>/SKILL.md.",
            ctx.type())));
        return out;
    }
    for (const auto& file : files) {
        const std::string shown = shown_path(ctx.dir(), file);
        const std::string body = read_text(file).value_or("");
        if (!text::starts_with(body, "---")) {
            out.push_back(error_finding(fmt::format(
                "{}: must start with YAML frontmatter (--- name: ... description: ... ---) before the markdown body.",
                shown)));
            continue;
        }
        const auto report = analyze_frontmatter(body);
        if (!report) {
            out.push_back(error_finding(fmt::format("{}: frontmatter not closed (missing terminating ---).", shown)));
            continue;
        }
        if (report->name && report->description) {
            if (!report->strict)
                out.push_back(warning_finding(fmt::format(
                    "{}: frontmatter is not strict-valid YAML (likely an unquoted value with a colon-space). It "
                    "parses via fallback, but strict readers can still 0-byte it. Run `zuvu-zuzi pkg lint --fix` to "
                    "rewrite the field as a block scalar without changing the text.",
                    shown)));
            continue;
        }
        const char* missing = !report->name && !report->description ? "name and description"
                              : !report->description                ? "description"
                                                                    : "name";
        out.push_back(error_finding(fmt::format(
            "{}: frontmatter would load as 0 bytes ({} not recoverable even by a tolerant parser). Make name and "
            "description non-empty.",
            shown, missing)));
    }
    return out;
}

Findings check_skill_version(const Context& ctx) {
    if (ctx.type() != "skill") return {};
    const auto body = read_text(ctx.dir() / "SKILL.md");
    if (!body) return {};
    static const RE2 kVersion(R"re((?m)^version:\s*['"]?([^'"\s]+)['"]?\s*$)re");
    std::string version;
    if (!RE2::PartialMatch(*body, kVersion, &version)) return {};
    const auto manifest_version = core::json::get_string(ctx.raw(), "version");
    if (manifest_version && *manifest_version == version) return {};
    return {
        warning_finding(fmt::format("SKILL.md version ({}) doesn't match package.json version ({}). Bump them "
                                    "together.",
                                    version, manifest_version.value_or("?")))};
}

namespace {

constexpr std::string_view kDevPhrases[] = {
    "test suite",    "run the test",  "run tests",  "unit test",   "integration test", "end-to-end test",
    "e2e test",      "cross-compile", "recompile",  "rebuild the", "debug the",        "regenerate",
    "fixture",       "benchmark",     "cargo test", "npm test",    "pytest",           "code coverage",
    "run the build", "compile the",   "local dev"};
constexpr std::string_view kPublishPhrases[] = {
    "cut a release",    "cut the release", "publish this app", "publish the app", "publish this package",
    "bump the version", "version bump",    "republish",        "release process", "update the hero",
    "dist-tag",         "gh release",      "git tag",          "changelog",       "upload the binary",
    "upload binaries"};

template <std::size_t N>
std::optional<std::string_view> first_phrase(const std::string& probe, const std::string_view (&phrases)[N]) {
    for (const auto phrase : phrases)
        if (probe.find(phrase) != std::string::npos) return phrase;
    return std::nullopt;
}

}  // namespace

Findings check_dev_publish_skills(const Context& ctx) {
    Findings out;
    if (!ctx.is_app_or_skill()) return out;
    std::error_code ec;
    if (!stdfs::is_directory(ctx.dir() / "skills", ec)) return out;
    const auto confirmed_list = core::json::read::strings(&ctx.raw(), "confirmed_user_skills");
    const std::set<std::string> confirmed(confirmed_list.begin(), confirmed_list.end());
    std::vector<std::pair<stdfs::path, std::string>> dirs;
    for (auto& entry : list_dir(ctx.dir() / "skills"))
        if (is_dir(entry.first)) dirs.push_back(std::move(entry));
    std::sort(dirs.begin(), dirs.end());
    for (const auto& [path, name] : dirs) {
        if (confirmed.contains(name)) continue;
        const auto body = read_text(path / "SKILL.md");
        if (!body) continue;
        const auto report = analyze_frontmatter(*body);
        if (!report) continue;
        const std::string probe = text::to_lower(
            fmt::format("{} {}", report->name.value_or(""), report->description.value_or("")));
        const auto publish = first_phrase(probe, kPublishPhrases);
        const auto dev = first_phrase(probe, kDevPhrases);
        if (!publish && !dev) continue;
        const std::string advice = fmt::format(
            "If it really is a user skill, confirm it by adding \"{}\" to `confirmed_user_skills` in package.json (or "
            "publish with --skip-lint).",
            name);
        const bool is_publish = publish.has_value();
        out.push_back(error_finding(fmt::format(
            "skills/{} reads like a {} skill (its description mentions \"{}\"), but skills/ SHIPS in the install "
            "tarball to every user. Move it to {}-skills/ (it stays on the page as source but never installs). {}",
            name, is_publish ? "PUBLISH" : "DEV", is_publish ? *publish : *dev, is_publish ? "publish" : "dev",
            advice)));
    }
    return out;
}

}  // namespace vorl_duvu::commands::pkg::lint
