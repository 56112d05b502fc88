#pragma once
// Lenient readers shared by the hint catalogues: a key of the wrong type
// counts as absent, and a value that is not an object has no keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vorl_duvu::hints::read {

// The value under `key` whatever its type; nullptr when `obj` is no object or
// lacks the key.
const Json* member(const Json& obj, std::string_view key);
const Json* member(const Json* obj, std::string_view key);

std::optional<std::string> text(const Json* obj, std::string_view key);
std::optional<std::uint64_t> count(const Json* obj, std::string_view key);
// The array under `key`, nullptr when missing or of another type.
const Json* array(const Json* obj, std::string_view key);
// The string elements of an array, in order; other elements are skipped,
// and nullptr or a value that is no array gives an empty list.
std::vector<std::string> strings_of(const Json* list);
// The string elements of the array under `key`, in order; other elements
// are skipped, and a missing or non-array value gives an empty list.
std::vector<std::string> strings(const Json* obj, std::string_view key);

}  // namespace vorl_duvu::hints::read
