#pragma once
// Semantic versions: parsing, ordering, dependency ranges and bumps.
// Every operation is a pure function of its text arguments.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorl_duvu::core::semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Pre-release text between "-" and the end or "+", stored verbatim.
    std::optional<std::string> pre;

    bool operator==(const Version&) const = default;
};

// Absent when the text (trimmed of Unicode white space) is not
// MAJOR.MINOR.PATCH[-pre][+build]. Build metadata is dropped.
std::optional<Version> parse(std::string_view text);

// Orders a against b. Texts that do not both parse compare byte by byte.
std::strong_ordering cmp(std::string_view a, std::string_view b);

// Orders two pre-release texts identifier by identifier.
std::strong_ordering cmp_prerelease(std::string_view x, std::string_view y);

// Whether `range` ("", "*", "latest", "~B", "^B" or an exact version)
// includes `version`; absent when either cannot be understood.
std::optional<bool> range_includes(std::string_view range, std::string_view version);

// The version after `current` for `kind` (patch, minor, major, premajor,
// preminor, prepatch, prerelease, or an explicit version). Throws Error on an
// invalid current version, an unknown kind, or a number that would overflow.
std::string bump(std::string_view current, std::string_view kind);

}  // namespace vorl_duvu::core::semver
