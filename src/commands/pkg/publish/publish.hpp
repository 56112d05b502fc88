#pragma once
// `pkg publish` and `pkg verify`: the pieces of their answers that are pure
// readings of registry bodies, for the tests to call on their own.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::publish {

// What a 2xx answer of the version list says about earlier publishes.
struct PublishedVersions {
    // No entry counts (every entry has a null "type", or there is none).
    bool first_publish = true;
    // The highest "version" among the counted entries for `platform`.
    std::optional<std::string> best;
};
// None when the body has no "versions" array: the list says nothing.
std::optional<PublishedVersions> read_versions(const Json& body, std::string_view platform);

// The "latest" text of a dist-tags answer: under "dist_tags" when the body
// has that member, else at the top level.
std::optional<std::string> latest_tag(const Json& body);

// The owner a successful publish landed under: the body's "owner", the part
// of "name" before its "/", the first segment of the path of "url" (when it
// is not the slug itself), else the --org value; an empty text never counts.
std::optional<std::string> published_owner(const Json& body, std::string_view slug,
                                           const std::optional<std::string>& org);

// HERO_REJECTED when a rejection names the hero ("errors" entries, else
// "error"), carries no advice of its own ("hints") and the manifest has a hero.
std::optional<hints::Hint> hero_rejected_hint(const Json& body, const Json& manifest);

// The verdict's owner: the reference's owner, else the manifest's "owner",
// else the part of its "name" before a "/"; an empty text never counts.
std::optional<std::string> verify_owner(std::string_view reference, const Json& manifest);

}  // namespace vorl_duvu::commands::pkg::publish
