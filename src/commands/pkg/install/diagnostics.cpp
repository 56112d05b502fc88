#include "commands/pkg/install/diagnostics.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/package_state.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

using hints::Hint;
namespace text = core::text;

std::string_view last_segment(std::string_view name) {
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool same_last_segment(std::string_view a, std::string_view b) { return last_segment(a) == last_segment(b); }

const Json* dependencies_of(const Json& record) { return core::state::RecordView(&record).dependencies(); }

std::string string_or_question(const Json& obj, std::string_view key) {
    return core::json::get_string(obj, key).value_or("?");
}

}  // namespace

Hint script_failed_hint(std::string_view name, std::string_view failure) {
    auto hint = Hint::warn("SCRIPT_FAILED", fmt::format("{}: install script failed -- skipped ({})", name,
                                                        text::take_chars(failure, 120)));
    if (text::ends_with(name, "/zuvu-zuzi-cli"))
        return std::move(hint)
            .with_action(
                "the CLI can't overwrite its own running binary via pkg update; update it with "
                "self-update (atomic rename) instead")
            .with_cmd("zuvu-zuzi self-update");
    return std::move(hint).with_action(
        "skipped; the rest of the update continued -- re-run its install or check its install.sh");
}

Hint stale_install_hint(std::string_view name) {
    auto hint = Hint::warn("STALE_INSTALL",
                           fmt::format("{} is installed but the registry no longer resolves it -- skipped", name));
    const auto slash = name.find('/');
    const std::string_view owner = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
    const std::string_view rest = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const std::string cmd = fmt::format("zuvu-zuzi discover search -q {}", rest);
    if (!owner.empty() && !text::starts_with(rest, "vorl-"))
        return std::move(hint)
            .with_action(fmt::format("likely renamed (June slug consolidation) -- try reinstalling as {}, or "
                                     "search to confirm the current name",
                                     fmt::format("{}/vorl-{}", owner, rest)))
            .with_cmd(cmd);
    return std::move(hint).with_action("reinstall under its current name, or search to find it").with_cmd(cmd);
}

std::optional<Hint> page_layer_skipped_hint(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find("skipped_page_layer");
    if (it == answer.end() || !it->is_array() || it->empty()) return std::nullopt;
    std::vector<std::string> pages;
    for (const auto& el : *it)
        pages.push_back(
            fmt::format("{} (declared by {})", string_or_question(el, "slug"), string_or_question(el, "by")));
    return Hint::info("PAGE_LAYER_DEPS_SKIPPED",
                      fmt::format("{} page-layer dependency page(s) skipped by the resolver: the board -> "
                                  "library -> component graph is BOM data, and their files travel via the "
                                  "repo, not install: {}",
                                  it->size(), text::join(pages, ", ")))
        .with_action("nothing to fix; fetch any of those pages' files with zuvu-zuzi repo download <ref> --extract");
}

std::optional<std::string> unsatisfiable_ref(const Json& error_body) {
    const auto code = core::json::get_string(error_body, "code");
    if (code && (*code == "NO_PLATFORM_BUILD" || *code == "NO_SATISFYING_VERSION") && error_body.contains("data"))
        if (auto slug = core::json::get_string(error_body["data"], "slug")) return slug;
    const auto error = core::json::get_string(error_body, "error");
    constexpr std::string_view lead = "No version of ";
    if (!error || !text::starts_with(*error, lead)) return std::nullopt;
    const auto words = text::split_white_space(std::string_view(*error).substr(lead.size()));
    if (words.empty() || words.front().find('/') == std::string::npos) return std::nullopt;
    return words.front();
}

std::vector<std::pair<std::string, std::string>> conflict_declarers(const Json& installed,
                                                                    std::string_view dependency) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!installed.is_object()) return out;
    for (const auto& [name, record] : installed.items()) {
        const Json* deps = dependencies_of(record);
        if (auto range = deps ? core::json::get_string(*deps, dependency) : std::nullopt)
            out.emplace_back(name, std::move(*range));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> declarers_matching(const Json& installed, std::string_view dependency) {
    std::vector<std::string> out;
    if (!installed.is_object()) return out;
    for (const auto& [name, record] : installed.items()) {
        const Json* deps = dependencies_of(record);
        if (!deps) continue;
        for (const auto& [dep, range] : deps->items()) {
            if (dep == dependency || same_last_segment(dep, dependency)) {
                out.push_back(name);
                break;
            }
        }
    }
    return out;
}

std::vector<std::string> transitive_declarers(const Json& installed, std::string_view dependency) {
    std::vector<std::string> stack = declarers_matching(installed, dependency);
    std::set<std::string> seen;
    while (!stack.empty()) {
        std::string name = std::move(stack.back());
        stack.pop_back();
        if (!seen.insert(name).second) continue;
        for (auto& next : declarers_matching(installed, name)) stack.push_back(std::move(next));
    }
    return {seen.begin(), seen.end()};
}

std::vector<std::string> forbidden_request_keys(const Json& roots, std::string_view name) {
    if (!roots.is_object()) return {};
    if (roots.contains(std::string(name))) return {std::string(name)};
    std::vector<std::string> out;
    for (const auto& [key, spec] : roots.items())
        if (same_last_segment(key, name)) out.push_back(key);
    return out;
}

}  // namespace vorl_duvu::commands::pkg::install
