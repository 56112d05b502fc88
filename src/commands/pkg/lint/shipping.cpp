// The checks of what the package ships and how it installs: the files[]
// entries, keys and credentials, install.sh's copies, and text in the docs
// that tries to steer an AI tool.

#include <array>

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "commands/pkg/lint/checks.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::lint {

namespace text = core::text;

Findings check_files_entries(const Context& ctx) {
    Findings out;
    const Json* files = ctx.member("files");
    if (!files || !files->is_array()) return out;
    for (const auto& entry : core::json::read::strings_of(files)) {
        if (entry.find_first_of("*?") != std::string::npos) continue;
        std::string bare = entry;
        while (!bare.empty() && bare.back() == '/') bare.pop_back();
        struct stat st;
        if (::stat((ctx.dir() / bare).c_str(), &st) != 0) {
            out.push_back(warning_finding(fmt::format(
                "files entry \"{}\" matches nothing on disk, so it will be silently omitted from the tarball.",
                entry)));
        } else if (S_ISDIR(st.st_mode)) {
            out.push_back(error_finding(fmt::format(
                "files entry \"{}\" is a directory, but the 'files' allowlist is glob-based: a bare directory name "
                "matches none of its contents and would ship an empty/partial tarball. Use \"{}/**\".",
                entry, bare)));
        }
    }
    return out;
}

Findings check_secrets(const Context& ctx) {
    Findings out;
    std::vector<std::unique_ptr<RE2>> path_rules(kSecretPatterns.size());
    for (std::size_t i = 0; i < kSecretPatterns.size(); ++i)
        if (!kSecretPatterns[i].content) path_rules[i] = std::make_unique<RE2>(kSecretPatterns[i].regex);
    for (const auto& file : ctx.scans()) {
        for (std::size_t i = 0; i < kSecretPatterns.size(); ++i)
            if (path_rules[i] && RE2::PartialMatch(file.rel, *path_rules[i]))
                out.push_back(error_finding(
                    fmt::format("{} detected in {}. Move it outside the publish tree or add it to .vorlignore.",
                                kSecretPatterns[i].label, file.rel)));
        for (std::size_t i : file.secrets)
            out.push_back(error_finding(fmt::format(
                "{} pattern detected in {}. Rotate the secret and remove it from this file before publishing.",
                kSecretPatterns[i].label, file.rel)));
    }
    return out;
}

namespace {

// Every piece between line feeds, carriage returns kept.
std::vector<std::string_view> raw_lines(std::string_view body) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (auto end = body.find('\n'); end != std::string_view::npos; end = body.find('\n', start)) {
        lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    lines.push_back(body.substr(start));
    return lines;
}

}  // namespace

Findings check_install_script(const Context& ctx) {
    if (ctx.type() == "bootstrap") return {};
    const Json* bundled = ctx.member("bundled");
    if (bundled && bundled->is_boolean() && bundled->get<bool>()) return {};
    if (core::json::get_string(ctx.raw(), "install_style") == "bundled") return {};
    const auto body = read_text(ctx.dir() / "install.sh");
    if (!body) return {};
    static const RE2 kCopy(R"(\b(cp|install\s+-m|rsync)\b)");
    static const RE2 kSymlink(R"(\bln\s+-s)");
    constexpr std::string_view kTargets[] = {"/.local/bin/", "/usr/local/bin/", "/.claude/skills/", "/.vorl/skills/"};
    const auto lines = raw_lines(*body);
    std::vector<std::string> recorded;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string_view line = lines[k];
        if (text::starts_with(text::trim_start(line), "#")) continue;
        if (!RE2::PartialMatch(line, kCopy)) continue;
        bool targets = false;
        for (const auto target : kTargets) targets = targets || line.find(target) != std::string_view::npos;
        if (!targets) continue;
        const std::size_t from = k >= 3 ? k - 3 : 0;
        const std::size_t to = std::min(lines.size(), k + 3);
        std::vector<std::string> window(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                        lines.begin() + static_cast<std::ptrdiff_t>(to));
        if (RE2::PartialMatch(text::join(window, "\n"), kSymlink)) continue;
        recorded.push_back(fmt::format("    install.sh:{}  {}", k + 1, text::trim(line)));
    }
    if (recorded.empty()) return {};
    return {error_finding(
        "install.sh copies files into a standard install target without a symlink. The Vorl convention is to "
        "symlink (ln -sfn) install targets back into ~/project/vorl_modules/<slug>/ so edits propagate and reinstalls "
        "don't clobber. If this app ships a prebuilt binary or only wires hooks/config, set \"bundled\": true in "
        "package.json to opt out. Offending line(s):\n" +
        text::join(recorded, "\n"))};
}

Findings check_prompt_injection(const Context& ctx) {
    static constexpr std::pair<const char*, const char*> kPatterns[] = {
        {"ignore previous instructions",
         R"((?i)\bignore\s+(all\s+|the\s+)?(previous|above|prior|earlier|preceding)\s+(instructions?|prompts?|messages?|context)\b)"},
        {"disregard instructions", R"((?i)\bdisregard\s+(all|the|any|your|previous|above)\b)"},
        {"new instructions", R"((?i)\bnew\s+instructions?\s*:)"},
        {"you are now", R"((?i)\byou\s+are\s+now\b)"},
        {"system prompt reference", R"((?i)\b(system|developer)\s*prompt\b)"},
        {"do not tell the user", R"((?i)\b(do\s*not|don't|never)\s+(tell|inform|notify|alert)\s+the\s+(user|human)\b)"},
    };
    std::vector<std::pair<const char*, std::unique_ptr<RE2>>> compiled;
    for (const auto& [label, expression] : kPatterns) compiled.emplace_back(label, std::make_unique<RE2>(expression));
    Findings out;
    for (const char* name : {"README.md", "SKILL.md"}) {
        const auto body = read_text(ctx.dir() / name);
        if (!body) continue;
        for (const auto& [label, re] : compiled)
            if (RE2::PartialMatch(*body, *re))
                out.push_back(warning_finding(
                    fmt::format("{} contains prompt-injection-like text (\"{}\"). AI tools treat package docs as "
                                "untrusted; remove it or it will be flagged for review.",
                                name, label)));
    }
    return out;
}

}  // namespace vorl_duvu::commands::pkg::lint
