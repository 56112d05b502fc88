#pragma once
// What the issue verb files share beyond the family's header.

#include <string>
#include <string_view>

namespace vorl_duvu::commands::issue {

// "/api/discussions/{id}" with the id percent-encoded.
std::string thread_route(std::string_view id);

}  // namespace vorl_duvu::commands::issue
