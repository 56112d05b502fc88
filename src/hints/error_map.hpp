#pragma once
// Advice derived from failed registry answers and from error messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hints/hint.hpp"

namespace vorl_duvu::hints::error_map {

// Hints for a non-2xx answer: its error code, its status and its own fields.
// The reference is accepted for callers that hold one; the advice does not
// depend on it.
Hints from_response(std::uint16_t status, const Json& body,
                    std::optional<std::string_view> reference = std::nullopt);

// At most one hint recognised from the words of an error message. The
// advice about reaching the registry is read only from `transport_text`, the
// words of a transport failure as the HTTP client marked them (none for any
// other error), never from words a user typed.
Hints from_error(std::string_view message, std::optional<std::string_view> transport_text);

// The web address the approval hint sends a page manager to: the registry
// the command talks to (its base URL). Set once by the command's start,
// before any thread reads hints; the default registry's until then.
void set_registry_web_address(std::string address);

// The worded hint for one server error code. `fields` is the error body's
// "data" object (nullptr when there is none); only PAGE_JSON_INVALID looks at
// the status.
std::optional<Hint> from_server_code(std::string_view code, const Json* fields,
                                     std::uint16_t status);

// A field's text: a string as is, a number as the JSON writer prints it;
// none for other types, a missing key or absent fields.
std::optional<std::string> scalar(const Json* fields, std::string_view key);
// The string elements of an array joined with ", "; none when the value is
// absent or no array, or when the joined text is empty.
std::optional<std::string> string_list(const Json* value);
// `string_list` of the field "allowed".
std::optional<std::string> allowed_list(const Json* fields);

}  // namespace vorl_duvu::hints::error_map
