#pragma once
// How the small registry commands end: a registry answer printed as the
// result, and the "unavailable" answer for a route the registry has not
// deployed yet.

#include <cstdint>

#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands {

inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A 2xx answer becomes the "ok" envelope (with the hints the success
// catalogue derives from it); any other status the error envelope, which
// ends the process with status 1.
void finish_answer(std::uint16_t status, Json body);

// A 404 whose body carries no "code": the route itself is missing, not the
// thing asked for.
bool route_not_deployed(std::uint16_t status, const Json& body);

// The "unavailable" envelope on standard output with one hint; the command
// then ends with status 0.
void print_unavailable(Json data, hints::Hint hint);

}  // namespace vorl_duvu::commands
