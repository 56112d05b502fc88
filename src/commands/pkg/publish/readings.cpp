// What publish and verify read out of registry bodies and the manifest.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "commands/pkg/publish/publish.hpp"
#include "core/semver.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::publish {

namespace read = core::json::read;

namespace {

// Text before the first "/" when there is one and it is not empty.
std::optional<std::string> owner_part(std::string_view text) {
    // "acme/demo" gives "acme"; "demo" and "/demo" give nothing, the latter because its slash sits
    // at position 0.
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    return std::string(text.substr(0, slash));
}

// The path of an absolute address ("https://host/acme/demo" gives
// "/acme/demo", "https://host" nothing); other text is a path already.
std::string_view url_path(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || url.substr(0, scheme_end).contains('/')) return url;
    const std::string_view rest = url.substr(scheme_end + 3);
    const auto slash = rest.find('/');
    return slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
}

bool mentions_hero(const Json& body) {
    const Json* errors = read::array(&body, "errors");
    if (errors) {
        for (const auto& entry : *errors)
            if (entry.is_string() && entry.get_ref<const std::string&>().contains("hero")) return true;
    }
    // Reached also when "errors" exists but none of its texts contains the word, so both members
    // get a chance. The match is case-sensitive.
    const auto error = read::text(&body, "error");
    return error && error->contains("hero");
}

}  // namespace

std::optional<PublishedVersions> read_versions(const Json& body, std::string_view platform) {
    const Json* versions = read::array(&body, "versions");
    if (!versions) return std::nullopt;
    PublishedVersions out;
    for (const auto& entry : *versions) {
        const Json* type = read::member(&entry, "type");
        // An entry without a "type" member still counts; just an explicit null is passed over.
        if (type && type->is_null()) continue;
        // Cleared before the platform filter: an entry for another platform, or one without a
        // readable version, still means this is not the first publish.
        out.first_publish = false;
        // Only the entry's side is lowered here, so the caller has to pass `platform` in lower
        // case. An entry without a platform is taken as "any".
        const std::string entry_platform = core::text::to_lower(read::text(&entry, "platform").value_or("any"));
        if (entry_platform != platform) continue;
        auto version = read::text(&entry, "version");
        if (!version) continue;
        // Compared as semantic versions, not as text: for one platform, the entries 1.9.0 and
        // 1.10.0 leave 1.10.0 as best. On a tie the earlier entry stays.
        if (!out.best || core::semver::cmp(*version, *out.best) == std::strong_ordering::greater)
            out.best = std::move(version);
    }
    return out;
}

std::optional<std::string> latest_tag(const Json& body) {
    const Json* tags = read::member(&body, "dist_tags");
    return read::text(tags ? tags : &body, "latest");
}

std::optional<std::string> published_owner(const Json& body, std::string_view slug,
                                           const std::optional<std::string>& org) {
    // An empty owner never counts: it would publish as "/slug".
    if (auto owner = read::text(&body, "owner"); owner && !owner->empty()) return owner;
    // A name without an owner part, such as "demo", falls through to the address.
    if (auto name = read::text(&body, "name"))
        if (auto owner = owner_part(*name)) return owner;
    if (auto url = read::text(&body, "url")) {
        // An absolute address names its host first, never the owner.
        std::string_view rest = url_path(*url);
        while (rest.starts_with('/')) rest.remove_prefix(1);
        const std::string_view first = rest.substr(0, rest.find('/'));
        if (!first.empty() && first != slug) return std::string(first);
    }
    if (org && !org->empty()) return org;
    return std::nullopt;
}

std::optional<hints::Hint> hero_rejected_hint(const Json& body, const Json& manifest) {
    // An empty "hints" array counts as no advice, so the hint is still given.
    const Json* own_hints = read::array(&body, "hints");
    if (!mentions_hero(body) || (own_hints && !own_hints->empty()) || !read::member(&manifest, "hero"))
        return std::nullopt;
    return hints::Hint::error("HERO_REJECTED",
                              "you supplied a hero but the registry rejected it (its 'a hero is required' message is "
                              "misleading here)")
        .with_action(
            "most common causes: the billboard headline/subhead is too short (need at least 4 characters each), or the "
            "screenshot file is not in the published tarball - check both")
        .with_cmd("zuvu-zuzi pkg lint");
}

std::optional<std::string> verify_owner(std::string_view reference, const Json& manifest) {
    if (auto owner = common::split_ref(reference).owner; owner && !owner->empty()) return owner;
    if (auto owner = read::text(&manifest, "owner"); owner && !owner->empty()) return owner;
    if (auto name = read::text(&manifest, "name")) return owner_part(*name);
    return std::nullopt;
}

}  // namespace vorl_duvu::commands::pkg::publish
