#include "hints/error_map.hpp"

namespace vorl_duvu::hints::error_map {

// The code and status tables arrive with the hint catalogue; until then the
// envelope carries no derived advice.
Hints from_response(std::uint16_t, const Json&, std::optional<std::string_view>) { return {}; }

Hints from_error(std::string_view) { return {}; }

}  // namespace vorl_duvu::hints::error_map
