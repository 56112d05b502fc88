#pragma once
// The help text of a page-reference argument, shared by every verb that takes one.

#include <string_view>

namespace vorl_duvu::commands {

inline constexpr std::string_view kPageReferenceHelp =
    "Page reference: <owner>/<slug>, a bare unambiguous slug, or a pg_ public id (rename-proof; shown as "
    "\"Permanent link\" on the page)";

}  // namespace vorl_duvu::commands
