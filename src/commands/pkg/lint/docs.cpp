// The checks of what a reader and the registry's search see: the README, the
// tags, the discovery fields, and the two external validators.

#include <fmt/format.h>
#include <re2/re2.h>

#include "commands/pkg/lint/checks.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::lint {

namespace text = core::text;
namespace process = core::process;

namespace {

std::vector<stdfs::path> collect_lbr(const stdfs::path& dir) {
    std::vector<stdfs::path> out;
    // The same rule serves folders and files, so a file named ".draft.lbr" is left out just like
    // the contents of a dot folder.
    const auto skipped = [](const std::string& name) {
        return text::starts_with(name, ".") || name == "node_modules" || name == "target";
    };
    walk_tree(
        dir, 7, [&](const std::string& name) { return !skipped(name); },
        [&](const stdfs::path& path, const std::string& name) {
            if (!skipped(name) && text::ends_with(text::ascii_lower(name), ".lbr")) out.push_back(path);
        });
    return out;
}

// Turns a thrown Error into an empty result, so a tool that cannot be run does not stop the lint.
// Callers still have to check success() themselves, because an exit with failure comes back as a
// normal result.
std::optional<process::Result> run_quietly(process::Spec spec) {
    try {
        return process::run(spec);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The first line that is not blank, from the output and then the errors.
std::string first_line(const process::Result& result) {
    for (const std::string* stream : {&result.out, &result.err}) {
        // A tool may print bytes that are not valid UTF-8, so the text is decoded leniently before
        // a line of it goes into a finding.
        const std::string decoded = text::lossy_utf8(*stream);
        for (const auto& line : split_lines(decoded)) {
            const auto trimmed = text::trim(line);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    // Reached when both streams are blank, so that the finding still ends with a reason.
    return "validation failed";
}

}  // namespace

// Validates each library with the external tool, and stays silent when the tool cannot be used, so
// its absence is not blamed on the package.
Findings check_lbr(const Context& ctx) {
    Findings out;
    const auto files = collect_lbr(ctx.dir());
    if (files.empty()) return out;
    // A single probe, made only once there are files to validate. Its output is discarded because
    // only the exit status matters.
    auto version = run_quietly(
        {.argv = {"vorl-lbr", "--version"}, .out = process::Stream::discard, .err = process::Stream::discard});
    if (!version || !version->success()) return out;
    for (const auto& file : files) {
        auto result = run_quietly({.argv = {"vorl-lbr", "validate", file.string()}});
        // A run that gave no result says nothing about the file, so only a completed run with a
        // failing status becomes an error.
        if (!result || result->success()) continue;
        out.push_back(error_finding(fmt::format(
            "{} fails `vorl-lbr validate` and the registry will refuse the publish (LBR_VALIDATE_FAILED): {}",
            file.string(), first_line(*result))));
    }
    return out;
}

Findings check_readme(const Context& ctx) {
    Findings out;
    // Accepts names such as readme.md, README.public.html and readme.private.md in any case, but
    // not readme.txt. Being static, the pattern is compiled only once.
    static const RE2 kReadmeName(R"((?i)^readme(\.(public|private))?\.(md|html)$)");
    std::vector<std::string> names;
    for (const auto& name : ctx.root_names())
        if (RE2::FullMatch(name, kReadmeName)) names.push_back(name);
    // Points into names, so that vector must not change after this is set.
    const std::string* readme = nullptr;
    // Only the bare README.md, in any case, meets the requirement. A README.public.md or a
    // readme.html alone still leads to the error below.
    for (const auto& name : names)
        if (text::iequals_ascii(name, "README.md")) {
            readme = &name;
            break;
        }
    if (!readme) {
        out.push_back(error_finding(
            "README.md is required to publish: add one describing the package. It renders under any readme.html and "
            "is what search indexing and non-HTML contexts read."));
        return out;
    }
    // Stops at the first match, so several private readmes give one warning.
    for (const auto& name : names)
        if (text::ascii_lower(name).find(".private.") != std::string::npos) {
            out.push_back(warning_finding(
                "A readme.private.* only renders for authorized viewers (owner/org members), like private source. "
                "The public Overview shows the public/bare readme."));
            break;
        }
    // Uses the name as found on disk, so "readme.md" also opens where file names are
    // case-sensitive. A file that cannot be read becomes an empty body and is reported as empty.
    const std::string body = read_text(ctx.dir() / *readme).value_or("");
    const auto trimmed = text::trim(body);
    if (trimmed.empty()) {
        out.push_back(error_finding("README.md is empty: it must describe the package to publish."));
        return out;
    }
    // Measures the trimmed text, so blank padding does not help to reach the minimum. A length of
    // 199 is reported and 200 passes.
    const std::size_t chars = text::char_count(trimmed);
    if (chars < 200)
        out.push_back(warning_finding(fmt::format(
            "README.md is only {} chars; aim for at least 200 with a real description and examples.", chars)));
    // Matches Markdown images with a non-empty target, so "![shot](a.png)" counts and "![shot]()"
    // does not. An HTML img tag does not count here, though check_inline_images does accept one.
    static const RE2 kImage(R"(!\[[^\]]*\]\([^)]+\))");
    if (ctx.is_app_or_skill() && !RE2::PartialMatch(body, kImage))
        out.push_back(warning_finding(
            "README.md has no inline screenshots. Visual context dramatically improves discoverability."));
    return out;
}

namespace {

// Counts matches that do not overlap, so "aa" occurs twice in "aaaa". The needle must not be
// empty, because the search position would then never advance.
std::size_t occurrences(std::string_view haystack, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

bool skips_media_checks(const Context& ctx) { return ctx.type() == "component" || ctx.type() == "bootstrap"; }

}  // namespace

Findings check_inline_images(const Context& ctx) {
    Findings out;
    if (skips_media_checks(ctx)) return out;
    const auto body = read_text(ctx.dir() / "README.md");
    // A missing README gives no finding here, since check_readme already reports it as an error.
    if (!body) return out;
    // Markdown and HTML images are added together, so one of each reaches the required two.
    const std::size_t images = occurrences(*body, "![") + occurrences(*body, "<img");
    if (images < 2)
        out.push_back(
            warning_finding(fmt::format("README has only {} inline image(s). Add 2+ screenshots of the tool in action "
                                        "(empty/loaded/error states), sized to 760px.",
                                        images)));
    return out;
}

Findings check_video(const Context& ctx) {
    Findings out;
    if (skips_media_checks(ctx)) return out;
    const auto body = read_text(ctx.dir() / "README.md");
    if (!body) return out;
    // Any one of these marks is enough, anywhere in the text and in any case; even a plain mention
    // of "youtube" satisfies the check.
    static const RE2 kVideo(R"((?i)<video|\.webm|\.mp4|youtube|vimeo|<iframe)");
    if (!RE2::PartialMatch(*body, kVideo))
        out.push_back(warning_finding(
            "README has no video. A walkthrough with voiceover and chapters dramatically improves a listing; record "
            "one and embed it."));
    return out;
}

Findings check_tags(const Context& ctx) {
    if (ctx.type() == "bootstrap") return {};
    // One tag that is not blank is enough: ["", "cli"] passes, while ["  "] ends in the same error
    // as having no tags.
    for (const auto& tag : core::json::read::strings(&ctx.raw(), "tags"))
        if (!text::trim(tag).empty()) return {};
    return {error_finding(
        "No tags set. Add a 'tags' array to package.json (e.g. [\"cli\", \"pcb\"]): apps, skills, and components are "
        "unfindable in search without them.")};
}

Findings check_cli_compliance(const Context& ctx) {
    Findings out;
    if (ctx.type() != "app") return out;
    // The exit status is not examined; whatever report was printed is used. Only a run without any
    // result ends the check here.
    auto result = run_quietly(
        {.argv = {"vorl-ui-linter", "lint", ctx.dir().string(), "--category", "cli-compliance", "--json"}});
    if (!result) return out;
    // Output that is not JSON becomes a null value, which has neither list, so the check ends
    // without findings.
    const Json report = core::json::try_parse(result->out).value_or(Json());
    const Json* list = core::json::read::member(report, "findings");
    // Falls back to "issues" only when "findings" is absent. A "findings" list that is present but
    // empty is taken as the answer.
    if (!list) list = core::json::read::member(report, "issues");
    if (!list || !list->is_array()) return out;
    for (const auto& item : *list) {
        const auto code = core::json::get_string(item, "code");
        // Keeps only entries whose code starts with "CLI-"; entries without a code, or with
        // another prefix, are dropped.
        if (!code || code->size() < 4 || !text::starts_with(*code, "CLI-")) continue;
        const auto message = core::json::get_string(item, "message").value_or("CLI-compliance issue");
        out.push_back(warning_finding(fmt::format("{}: {}", *code, message)));
    }
    return out;
}

// Judges the three discovery fields independently, so an app or skill that lacks all of them gets
// three warnings.
Findings check_discovery(const Context& ctx) {
    Findings out;
    if (!ctx.is_app_or_skill()) return out;
    const Json* triggers = ctx.member("discovery_triggers");
    if (!triggers || !triggers->is_array() || triggers->empty())
        out.push_back(warning_finding(
            "no discovery_triggers: add a few short everyday phrasings a user would actually say (e.g. \"connect via "
            "rustdesk\", \"remote into my machine\") to page.json -- without them this app/skill is unfindable in "
            "discovery search."));
    const auto pitch = core::json::get_string(ctx.raw(), "discovery_pitch");
    if (!pitch || text::trim(*pitch).empty())
        out.push_back(warning_finding("no discovery_pitch: add a one-line \"when to use this\" to page.json."));
    const Json* prompts = ctx.member("sample_prompts");
    // A missing list and an empty one are kept apart so that each gets its own message, and the
    // entries are inspected only when there are some.
    if (!prompts || !prompts->is_array()) {
        out.push_back(warning_finding(
            "no sample_prompts: add a few { label, prompt } objects to page.json (label = short button text, prompt "
            "= a real user utterance)."));
    } else if (prompts->empty()) {
        out.push_back(warning_finding("sample_prompts is empty: add a few { label, prompt } objects."));
    } else {
        std::vector<std::string> bad;
        for (std::size_t i = 0; i < prompts->size(); ++i) {
            const Json& item = (*prompts)[i];
            const auto filled = [&](std::string_view key) {
                const auto value = core::json::get_string(item, key);
                return value && !text::trim(*value).empty();
            };
            // The object test comes first, so a bare string is rejected before filled tries to
            // read keys from it. Positions count from zero: a good entry, then a string, then an
            // object without a prompt gives "1, 2".
            if (!item.is_object() || !filled("label") || !filled("prompt")) bad.push_back(std::to_string(i));
        }
        // All bad entries go into one finding. It is an error rather than a warning because such
        // entries display wrongly on the page.
        if (!bad.empty())
            out.push_back(error_finding(fmt::format(
                "sample_prompts entries must be {{ label, prompt }} objects, not bare strings or partial objects (a "
                "string renders as [object Object] on the page). Fix entries at index: {}.",
                text::join(bad, ", "))));
    }
    return out;
}

}  // namespace vorl_duvu::commands::pkg::lint
