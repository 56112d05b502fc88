// The checks of what should not ride the install tarball (hero in the
// README, binaries, internal hosts) and of a few root files and manifest keys.

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "commands/pkg/author/author.hpp"
#include "commands/pkg/lint/checks.hpp"
#include "config/config.hpp"
#include "core/exec_bits.hpp"
#include "core/semver.hpp"
#include "core/text.hpp"
#include "core/title.hpp"

namespace vorl_duvu::commands::pkg::lint {

namespace text = core::text;
namespace read = core::json::read;

namespace {

// Turns facts about the shipped files, the package root and the manifest into findings. Each check
// takes the shared Context and returns its own list, empty when it has nothing to report, and none
// relies on another having run first. The findings built here are all warnings. Where a listing is
// cut short for display, the counts in the message still cover the full set.
std::string extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // Only the part after the last dot counts, and a name without a dot is returned whole:
    // "dist/Tool.TAR.GZ" gives "gz" and "docs/LICENSE" gives "license". Cutting the folder off
    // first keeps a dot in a folder name from being taken for the extension.
    return text::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

bool in(std::string_view value, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

Findings check_hero_in_readme(const Context& ctx) {
    // A declared screenshot comes first; the folder search is the fallback. If neither yields an
    // image there is nothing to look for in the README.
    std::optional<std::string> hero = read::text(ctx.member("hero"), "screenshot");
    if (!hero) hero = find_hero_image(ctx.dir());
    if (!hero) return {};
    const auto body = read_text(ctx.dir() / "README.md");
    if (!body) return {};
    const auto slash = hero->rfind('/');
    const std::string last = slash == std::string::npos ? *hero : hero->substr(slash + 1);
    // The full path always counts as embedded. The bare file name counts only if it contains
    // "hero", since a common name could belong to another picture: for "docs/hero.png" the text
    // "./hero.png" matches, while "screenshots/main.png" must appear with its folder.
    const bool embedded = body->find(*hero) != std::string::npos ||
                          (text::to_lower(last).find("hero") != std::string::npos &&
                           body->find(last) != std::string::npos);
    if (!embedded) return {};
    return {warning_finding(fmt::format(
        "HERO_IN_README: the hero image ({}) is embedded in README.md, but the page renders the hero above the README "
        "automatically. Drop it from the body and use other screenshots.",
        *hero))};
}

// Judges by extension alone and does not open the files; check_executables_shipped works from the
// scan results instead, so one file can appear in both warnings.
Findings check_binaries(const Context& ctx) {
    std::vector<std::string> binaries;
    std::vector<std::string> installers;
    for (const auto& rel : ctx.shipped()) {
        const std::string ext = extension(rel);
        if (!in(ext, {"so",  "gz",  "7z",  "exe", "dll", "dmg", "deb",  "rpm",  "zip",   "tar",     "tgz",
                      "bz2", "rar", "bin", "app", "msi", "pkg", "node", "wasm", "dylib", "appimage"}))
            continue;
        binaries.push_back(rel);
        // These extensions are a subset of the list above, so an installer is counted among the
        // binaries too. A new installer type has to be added to both lists, or the test above
        // skips it before it gets here.
        if (in(ext, {"exe", "msi", "dmg", "pkg", "deb", "rpm", "app", "appimage"})) installers.push_back(rel);
    }
    if (binaries.empty()) return {};
    // Copies at most n entries. The min keeps the end iterator inside a shorter list: with 3
    // entries and n = 10 it copies 3.
    const auto first = [](const std::vector<std::string>& list, std::size_t n) {
        return std::vector<std::string>(list.begin(),
                                        list.begin() + static_cast<std::ptrdiff_t>(std::min(n, list.size())));
    };
    std::string tail;
    if (!installers.empty())
        tail = fmt::format(
            " {} of these are Windows/macOS installers or platform packages ({}) -- those ESPECIALLY do not belong in "
            "a tarball; they are downloads.",
            installers.size(), text::join(first(installers, 5), ", "));
    // Names at most 10 files and, in the tail, at most 5 installers, while both counts are
    // complete: 14 binaries are announced as 14 with 10 listed.
    return {warning_finding(fmt::format(
        "BINARY_IN_REPO: {} binary/archive/installer file(s) are about to ship in the install tarball:\n      {}\n    "
        "The tarball is only the install payload (manifest + install scripts + skills). A downloadable binary or "
        "installer -- Windows, macOS, or Linux -- is a RELEASE asset (zuvu-zuzi release upload <ref> <ver> <file> "
        "--platform <windows|macos|linux>), never tarball content; the repo is for source and README images.{}",
        binaries.size(), text::join(first(binaries, 10), "\n      "), tail))};
}

Findings check_executables_shipped(const Context& ctx) {
    Findings out;
    for (const auto& file : ctx.scans()) {
        const char* kind = file.executable_kind;
        const std::string& rel = file.rel;
        // A null kind marks a scanned file with no executable format to report, and it must be
        // skipped before the string_view is built from it.
        if (!kind) continue;
        const std::string_view k = kind;
        // The platform for the suggested command is read from the wording of the kind. A kind that
        // mentions neither Windows nor macOS falls through to linux.
        const char* platform = k.find("Windows") != std::string_view::npos ? "windows"
                               : k.find("macOS") != std::string_view::npos ? "macos"
                                                                           : "linux";
        out.push_back(warning_finding(fmt::format(
            "PKG_VS_RELEASE: {0} is a {1} binary sitting in the install tarball. The tarball is only the install "
            "payload (manifest + install scripts + skills); every downloadable binary -- Windows/macOS/Linux -- and "
            "every installer is a RELEASE asset, not tarball content. Ship it with `zuvu-zuzi release upload "
            "<owner>/<slug>@<version> {0} --platform {2}`.",
            rel, kind, platform)));
    }
    return out;
}

Findings check_title(const Context& ctx) {
    std::optional<std::string> title;
    // Stops at the first key that yields a string, so name is consulted only when the three title
    // keys give none. The assignment inside the condition is intended.
    for (const char* key : {"title", "displayName", "display_name", "name"})
        if ((title = core::json::get_string(ctx.raw(), key))) break;
    if (!title) return {};
    const std::string t(text::trim(*title));
    // A blank title ends the check; the remaining keys are not tried.
    if (t.empty()) return {};
    std::optional<std::string> slug = core::json::get_string(ctx.raw(), "slug");
    // An empty slug is dropped so that it can neither be compared with the title nor be used for
    // the suggestion below.
    if (slug && slug->empty()) slug.reset();
    const bool slug_chars = std::all_of(
        t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
    // Any one of three signs is enough: the title equals the slug ignoring ASCII case, it is made
    // of lower-case letters, digits and hyphens with at least one hyphen, or it starts with
    // "vorl-" in any case. "usb-logger" is caught by the second, while "logger" is caught only if
    // it is also the slug.
    const bool looks_like_slug = (slug && text::iequals_ascii(t, *slug)) ||
                                 (slug_chars && t.find('-') != std::string::npos) ||
                                 text::starts_with(text::to_lower(t), "vorl-");
    if (!looks_like_slug) return {};
    return {warning_finding(fmt::format(
        "TITLE_IS_SLUG: the display title \"{}\" looks like a raw slug. Use a human title (Title Case, keep the Vorl "
        "prefix, expand initialisms like USB/EDA/KiCad), e.g. \"{}\". This text is shown on the page header, "
        "homepage, and in search.",
        t, core::humanize_title(slug ? *slug : t)))};
}

Findings check_readme_shadowed(const Context& ctx) {
    bool has_md = false;
    std::optional<std::string> html;
    for (const auto& name : ctx.root_names()) {
        const std::string lower = text::to_lower(name);
        has_md = has_md || lower == "readme.md";
        // Keeps the first HTML readme met in the listing, in lower case, and this is the name the
        // message shows.
        if (!html && (lower == "readme.public.html" || lower == "readme.html")) html = lower;
    }
    if (!has_md || !html) return {};
    return {warning_finding(fmt::format(
        "README_SHADOWED: both README.md and {0} are in the publish tree. {0} is what renders on the page, so edits "
        "to README.md will not be visible. Edit {0}, or remove it to fall back to README.md.",
        *html))};
}

Findings check_license_file(const Context& ctx) {
    // Uses the same reading of the tags as license_visibility_finding, so a package that also
    // carries a closed tag is not asked for a licence file.
    if (license_tag(ctx.raw()) != LicenseTag::open_source) return {};
    for (const auto& name : ctx.root_names()) {
        const std::string lower = text::to_lower(name);
        // The dot in the prefixes admits "LICENSE.md" and "licence.txt" but not
        // "license-notes.md". "copying" has to match in full.
        if (lower == "license" || lower == "licence" || lower == "copying" || text::starts_with(lower, "license.") ||
            text::starts_with(lower, "licence."))
            return {};
    }
    return {warning_finding(
        "LICENSE_VISIBILITY_MISMATCH: tagged \"open-source\" but there is no LICENSE file in the package. Add a "
        "LICENSE so the terms are explicit, or drop the open-source tag.")};
}

Findings check_exec_bits(const Context& ctx) {
    Findings out;
    for (const auto& rel : core::lint::exec_bit_targets(ctx.dir(), ctx.raw())) {
        struct stat st;
        // A target that cannot be examined is skipped here, because the warning is about the mode
        // of a file that exists.
        if (::stat((ctx.dir() / rel).c_str(), &st) != 0) continue;
        // One execute bit for owner, group or others is enough: 0644 & 0111 is 0 and is reported,
        // 0744 & 0111 is 0100 and passes.
        if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) != 0) continue;
        out.push_back(warning_finding(fmt::format(
            "{0} is not executable. pack/publish normalizes the bit in the tarball (the registry mandates "
            "./-invocation), but the working copy and anything repo-pushed stay broken for local runs and clones. Fix "
            "at the source: chmod +x {0}",
            rel)));
    }
    return out;
}

Findings check_hero_in_files(const Context& ctx) {
    const Json* files = ctx.member("files");
    const Json* hero = ctx.member("hero");
    // Without a files array there is no allowlist that could leave the hero out, so there is
    // nothing to compare.
    if (!files || !files->is_array() || !hero || !hero->is_object()) return {};
    std::vector<std::shared_ptr<const re2::RE2>> patterns;
    for (const auto& glob : read::strings_of(files)) patterns.push_back(author::glob_to_re(glob));
    Findings out;
    for (const char* key : {"path", "screenshot"}) {
        const auto rel = read::text(hero, key);
        // A declared file that is not on disk is skipped, since adding it to files[] would not
        // make it ship.
        if (!rel || !path_exists(ctx.dir() / *rel)) continue;
        // The whole relative path must match a pattern, not just a part of it. A null pattern is
        // tested before use and matches nothing.
        const bool matched = std::any_of(patterns.begin(), patterns.end(),
                                         [&](const auto& re) { return re && RE2::FullMatch(*rel, *re); });
        if (matched) continue;
        out.push_back(warning_finding(fmt::format(
            "HERO_NOT_IN_FILES: hero \"{0}\" is declared but the files[] allowlist does not match it, so the tarball "
            "ships without it (dropped before the media policy even sees it, excluded_media stays empty). A NEW "
            "page's first publish then fails CREST_KILN_REQUIRED with no hero at all. Add \"{0}\" or its folder glob "
            "to files[].",
            *rel)));
    }
    return out;
}

// Reports the first files one by one and folds the rest into a single closing warning, so an
// inherited tree does not flood the output.
Findings check_hosts(const Context& ctx) {
    constexpr std::size_t kListed = 5;
    const std::string_view registry = config::kDefaultRegistry;
    // Drops the scheme by starting two characters after the position of "//". This needs the
    // default registry to contain "//".
    const std::string public_host(registry.substr(registry.find("//") + 2));
    Findings out;
    std::size_t counted = 0;
    for (const auto& file : ctx.scans()) {
        const auto& hosts = file.hosts;
        const std::string& rel = file.rel;
        if (hosts.empty()) continue;
        // Counting goes on after the limit because the closing message needs the total: 8 affected
        // files give 5 warnings and one more that says 3. That message spells out "first 5", so it
        // must change together with kListed.
        if (++counted > kListed) continue;
        out.push_back(warning_finding(fmt::format(
            "NONCANONICAL_HOST: {} ships internal host(s) {} to anonymous downloaders. {} is the only canonical public "
            "origin; container and legacy hosts in shipped files usually mean the file was inherited from an old "
            "tarball rather than your source.",
            rel, text::join(hosts, ", "), public_host)));
    }
    if (counted > kListed)
        out.push_back(warning_finding(
            fmt::format("NONCANONICAL_HOST: {} more shipped file(s) carry internal *.{} hosts (first 5 listed).",
                        counted - kListed, kCloudDomain)));
    return out;
}

Findings check_page_json(const Context& ctx) {
    const auto body = read_text(ctx.dir() / "page.json");
    if (!body) return {};
    const auto page = core::json::try_parse(*body);
    if (!page) return {};
    const auto page_version = core::json::get_string(*page, "version");
    const auto version = core::json::get_string(ctx.raw(), "version");
    // Reports only a page.json older than the manifest; an equal or newer one passes. The
    // comparison is by semantic version, not text, so 1.9.0 is behind 1.10.0. If either version is
    // missing there is nothing to compare.
    if (!page_version || !version || core::semver::cmp(*page_version, *version) >= 0) return {};
    return {warning_finding(fmt::format(
        "PAGE_JSON_IGNORED: page.json is pinned behind this publish (it says {}, you are publishing {}), the "
        "fingerprint of staging from a downloaded tarball. It ships stale page metadata as current and can resurrect "
        "content you already cleaned from the live page. Regenerate or update it; do NOT just delete it if it "
        "carries your discovery fields.",
        *page_version, *version))};
}

}  // namespace vorl_duvu::commands::pkg::lint
