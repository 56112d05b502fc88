// The hero checks, the billboard repair, and the adjustments made against the
// page the registry already serves.

#include <fmt/format.h>
#include <re2/re2.h>

#include "commands/pkg/lint/checks.hpp"
#include "core/beneath.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::lint {

namespace text = core::text;
namespace read = core::json::read;

// Judges whether a package brings a usable hero picture and reports what is wrong as findings.
// check_hero_presence tries the declared path, then a complete billboard, then a search of the
// folders, while check_billboard_lengths measures the billboard texts on its own. fix_hero_shape
// edits package.json on disk. soften_hero_findings_for_existing_page and
// license_visibility_finding work on a page document passed in by the caller; the first has to run
// on findings already collected, because it recognises hero errors by how their messages begin.
std::optional<std::string> find_hero_image(const stdfs::path& package_dir) {
    static const RE2 kImage(R"((?i)\.(png|jpe?g|webp)$)");
    // The last turn searches the package root itself; `*folder` is false there, so neither a
    // folder nor a slash is put before the name.
    for (const char* folder : {"docs", "screenshots", ""}) {
        const stdfs::path dir = *folder ? package_dir / folder : package_dir;
        for (const auto& [path, name] : list_dir(dir)) {
            const std::string lower = text::to_lower(name);
            // Both tests see the lower-cased name, and "hero" may stand anywhere in it:
            // "My-Hero.PNG" passes, "hero.svg" fails on its extension.
            if (lower.find("hero") == std::string::npos || !RE2::PartialMatch(lower, kImage)) continue;
            return *folder ? fmt::format("{}/{}", folder, lower) : lower;
        }
    }
    return std::nullopt;
}

namespace {

// A billboard counts only with all three texts. With one missing, check_hero_presence ignores the
// billboard and goes on to the folder search.
bool complete_billboard(const Json& hero) {
    return read::text(&hero, "headline") && read::text(&hero, "subhead") && read::text(&hero, "screenshot");
}

}  // namespace

// Returns at most one finding, from the first rule that applies. A declared path settles the
// matter either way: when its file is missing, neither the billboard nor an image found in docs/
// can make up for it.
Findings check_hero_presence(const Context& ctx) {
    if (ctx.type() == "component") return {};
    const Json* hero = ctx.member("hero");
    // A hero that is not an object, such as a plain string, is treated as if none were declared,
    // so the folder search can still satisfy the check.
    if (hero && !hero->is_object()) hero = nullptr;
    if (const auto path = read::text(hero, "path")) {
        if (path_exists(ctx.dir() / *path)) return {};
        return {error_finding(fmt::format(
            "hero.path \"{}\" is declared but the file is missing from the package. Generate it in Crest Kiln and save "
            "it at that path (new app/skill heroes must carry the kiln's provenance stamp).",
            *path))};
    }
    if (hero && complete_billboard(*hero)) {
        const auto screenshot = *read::text(hero, "screenshot");
        if (!path_exists(ctx.dir() / screenshot))
            return {error_finding(
                fmt::format("hero.screenshot \"{}\" is declared but missing from the package. Add the screenshot file "
                            "so the billboard can be composed.",
                            screenshot))};
        // The retirement warning concerns apps and skills. Other types pass silently once the
        // screenshot exists.
        if (!ctx.is_app_or_skill()) return {};
        return {warning_finding(
            "hero uses the composed-billboard shape ({ headline, subhead, screenshot }), which is retired for new "
            "app/skill heroes: a NEW page's publish will be rejected with CREST_KILN_REQUIRED. Generate the hero in "
            "Crest Kiln and switch to hero: { \"path\": \"docs/hero.png\" }. Existing pages republishing a "
            "grandfathered billboard are unaffected.")};
    }
    // An undeclared image is enough here; the error is left for packages with no declared hero and
    // no image named like one.
    if (find_hero_image(ctx.dir())) return {};
    return {error_finding(
        "No hero. Generate one in Crest Kiln (zuvu-zuzi pkg install vorl/crest-kiln; pose, Generate, save the "
        "2000x1250 PNG as docs/hero.png) and declare hero: { \"path\": \"docs/hero.png\" } in package.json. New "
        "app/skill heroes must be kiln-generated; the server rejects anything else with CREST_KILN_REQUIRED. "
        "(Republishing from an extracted tarball? The hero is a page asset excluded via files[], so it is not in the "
        "tarball -- copy it back into the source dir before publishing.)")};
}

// Needs both texts and stays silent if either is absent. The two lengths are then judged
// separately, so one hero can give two errors.
Findings check_billboard_lengths(const Context& ctx) {
    constexpr std::size_t kMinimum = 4;
    const Json* hero = ctx.member("hero");
    const auto headline = read::text(hero, "headline");
    const auto subhead = read::text(hero, "subhead");
    if (!headline || !subhead) return {};
    Findings out;
    // Surrounding blanks do not count: " abc " trims to 3 characters, below 4, and is an error,
    // while "abcd" passes. The message quotes the untrimmed text.
    if (text::char_count(text::trim(*headline)) < kMinimum)
        out.push_back(error_finding(fmt::format(
            "hero.headline \"{}\" is too short: the registry requires a billboard headline of at least {} characters "
            "and otherwise rejects the publish with a misleading \"a hero is required\" error.",
            *headline, kMinimum)));
    if (text::char_count(text::trim(*subhead)) < kMinimum)
        out.push_back(error_finding(
            fmt::format("hero.subhead \"{}\" is too short: the registry requires a meaningful billboard subhead (at "
                        "least {} characters).",
                        *subhead, kMinimum)));
    return out;
}

// ---- repairs and page-aware adjustments -----------------------------------

LicenseTag license_tag(const Json& manifest) {
    bool open = false;
    bool closed = false;
    for (const auto& tag : read::strings(&manifest, "tags")) {
        const std::string t = text::to_lower(text::trim(tag));
        open = open || t == "oss" || t == "opensource" || t == "open-source";
        closed = closed || t == "proprietary" || t == "closedsource" || t == "closed-source";
    }
    // A closed tag wins when both kinds are present, so a package tagged "oss" and "proprietary"
    // is closed_source.
    return closed ? LicenseTag::closed_source : open ? LicenseTag::open_source : LicenseTag::none;
}

// Gives up without touching the file when it cannot be read or parsed, when hero is not an object,
// or when hero already has a path. The note is returned only after the write went through.
std::optional<std::string> fix_hero_shape(const stdfs::path& package_dir) {
    const stdfs::path file = package_dir / "package.json";
    const auto body = read_text(file);
    if (!body) return std::nullopt;
    auto doc = core::json::try_parse(*body);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto hero = doc->find("hero");
    if (hero == doc->end() || !hero->is_object() || hero->contains("path")) return std::nullopt;
    // One billboard key is enough to trigger the rewrite, unlike complete_billboard, which wants
    // all three. A hero object with none of them is left alone.
    if (!hero->contains("headline") && !hero->contains("subhead") && !hero->contains("screenshot")) return std::nullopt;
    // The path is taken out before the assignment below, which replaces the whole hero object and
    // so drops headline, subhead and any other key. Without a screenshot the path becomes
    // docs/hero.png, whether or not that file exists.
    const std::string path = read::text(&*hero, "screenshot").value_or("docs/hero.png");
    *hero = Json{{"type", "image"}, {"path", path}};
    try {
        core::fs::atomic_write(file, core::json::to_pretty(*doc) + "\n");
    } catch (const std::exception&) {
        // A failed write is reported the same way as nothing to repair, so the caller sees no
        // exception derived from std::exception.
        return std::nullopt;
    }
    return fmt::format("package.json: billboard hero rewritten to the image shape (path: {})", path);
}

// Changes the list in place. It stays as it was unless the page holds its hero path as a string.
void soften_hero_findings_for_existing_page(Findings& findings, const Json& page) {
    const Json* served = nullptr;
    if (page.is_object()) {
        const auto pointer = Json::json_pointer("/page/hero_path");
        // The nested value is preferred as soon as it is present. If it is there but not a string,
        // the top-level key is not tried and nothing is softened.
        if (page.contains(pointer))
            served = &page.at(pointer);
        else
            served = read::member(page, "hero_path");
    }
    if (!served || !served->is_string()) return;
    const auto is_hero_error = [](const Finding& f) {
        // Matches the literal openings of the errors built above, such as "No hero." and
        // "hero.path". Rewording those messages without changing this test would leave them as
        // errors.
        return !f.warning && (text::starts_with(f.message, "No hero.") || text::starts_with(f.message, "hero."));
    };
    Findings out;
    bool softened = false;
    for (auto& finding : findings) {
        if (!is_hero_error(finding)) {
            // Other findings keep their relative order, and the warning takes the place of the
            // first hero error. For example, [A, hero error, B, hero error] becomes [A, warning,
            // B].
            out.push_back(std::move(finding));
        } else if (!softened) {
            softened = true;
            out.push_back(warning_finding(fmt::format(
                "hero is not satisfiable from this directory, but the page already serves its hero ({}), so the "
                "server accepts this republish. The local declaration is stale: point hero.path at what the page "
                "serves, or ship the file. A NEW page would hard-fail here.",
                served->get<std::string>())));
        }
    }
    findings = std::move(out);
}

namespace {

// `key` at the top level of the page, else inside its `page` object.
const Json* page_member(const Json& page, std::string_view key) {
    if (const Json* top = read::member(page, key)) return top;
    return read::member(read::member(page, "page"), key);
}

}  // namespace

// Compares the tag with what the page says about its source; a manifest without a licence tag
// gives no finding.
Findings license_visibility_finding(const Json& manifest, const Json& page) {
    const LicenseTag tag = license_tag(manifest);
    if (tag == LicenseTag::none) return {};
    std::optional<std::string> axis;
    // source_visibility is looked up in both places before visibility is considered, so the more
    // specific key wins. A value that is not a string is passed over.
    for (const char* key : {"source_visibility", "visibility"}) {
        const Json* value = page_member(page, key);
        if (value && value->is_string()) {
            axis = value->get<std::string>();
            break;
        }
    }
    // An empty optional compares unequal to "public", so a page with neither key falls on the
    // not-public side.
    const bool is_public = axis == "public";
    if (tag == LicenseTag::closed_source && is_public)
        return {warning_finding(
            "LICENSE_VISIBILITY_MISMATCH: tagged \"closed-source\" but the source axis is PUBLIC (the repo is "
            "world-browsable). Make the source private: `zuvu-zuzi page visibility <ref> --hide-source`.")};
    if (tag == LicenseTag::open_source && !is_public)
        return {warning_finding(
            "LICENSE_VISIBILITY_MISMATCH: tagged \"open-source\" but the source axis is private. Publish the source so "
            "it matches the tag: `zuvu-zuzi page visibility <ref> --show-source`.")};
    return {};
}

}  // namespace vorl_duvu::commands::pkg::lint
