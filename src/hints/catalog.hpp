#pragma once
// Advice read from registry answers (their "code", "hint" and "hints"), the
// catalogue of success codes whose wording the client owns, and the small
// situational builders command families call with data they already hold.
// Everything here is a pure computation; nothing fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/beneath.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::hints::catalog {

// The body's "code"/"hint" pair, then its "hints" array.
Hints from_success_body_with(const Json& body, std::optional<std::string_view> context = std::nullopt);
// One hint per element of the body's "hints" array.
Hints from_hints_array(const Json& body, std::optional<std::string_view> context = std::nullopt);

// The catalogue's hint for a success code; none for a code it does not know.
// `data` is nullptr when none was handed in; `context` is the page reference.
std::optional<Hint> from_success_code(std::string_view code, const Json* data,
                                      std::optional<std::string_view> message,
                                      std::optional<std::string_view> context);

// A number as the JSON writer prints it, a string as is; none otherwise.
std::optional<std::string> scalar(const Json* value);

// Situational builders: each gives its hint only when its condition holds.
std::optional<Hint> empty_repo(std::string_view reference, std::uint64_t files_written);
std::optional<Hint> declare_deps(const Json& manifest, std::string_view package_type);
std::optional<Hint> skill_layout(std::uint64_t user, std::uint64_t dev, std::uint64_t publish,
                                 std::optional<std::string_view> reference);
std::optional<Hint> truncated_list(const Json& body, std::string_view rerun_command);
// One warning for each group of written paths a file system that ignores
// case took for one file, naming the paths and the one whose bytes it holds.
Hints collided_paths(std::span<const core::fs::Collision> collisions);
Hint whoami_context(std::optional<std::string_view> login, const Json& organisations);
std::optional<Hint> discussion_image(const Json& body);
std::optional<Hint> ownership_context(std::string_view owner, std::string_view slug, bool first_publish,
                                      bool organisation_given);
std::optional<Hint> app_skill_location(std::string_view name, std::string_view package_type, bool first_publish);
std::optional<Hint> search_sort_reveal(const Json& body, bool sort_given);
std::optional<Hint> search_deprecated_reveal(const Json& body);
std::optional<Hint> changelog_deprecated_reveal(const Json& body);

}  // namespace vorl_duvu::hints::catalog
