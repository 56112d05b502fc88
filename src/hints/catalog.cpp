#include "hints/catalog.hpp"

namespace vorl_duvu::hints::catalog {

// Filled in by the success catalogue; empty until then.
Hints from_success_body_with(const Json&, std::optional<std::string_view>) { return {}; }
Hints from_hints_array(const Json&, std::optional<std::string_view>) { return {}; }

}  // namespace vorl_duvu::hints::catalog
