#pragma once
// How a command reads the status of a registry answer.
//
// A registry that has not deployed a route yet answers 404 without an error
// code; a 404 that carries "code" (PAGE_NOT_FOUND and the like) is a real
// answer. Commands print the "unavailable" envelope for the first case and the
// error envelope for the second.

#include <cstdint>

#include "core/json.hpp"

namespace vorl_duvu::commands {

inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

inline bool route_not_deployed(std::uint16_t status, const Json& body) {
    return status == 404 && !(body.is_object() && body.contains("code"));
}

}  // namespace vorl_duvu::commands
