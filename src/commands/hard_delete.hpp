#pragma once
// The one gate in front of a permanent page delete: the person types the
// page's owner/slug back, or under --json passes it with --confirm-hard. The
// registry judges the typed text; the gate only refuses an empty answer.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.hpp"

namespace vorl_duvu::commands::common {

// Sends the hard DELETE of `segment` (a route segment from pkg_path_segment)
// once confirmed, and returns the answer of the last request sent: the
// DELETE's, or the page lookup's when the registry refused that. Refusals
// (JSON mode without `confirm_hard`, an unresolvable page, an empty answer)
// and transport or read errors are thrown as Error; nothing is deleted then.
client::Response hard_delete_gated(const client::DuvuClient& client, std::string_view segment,
                                   const std::optional<std::string>& confirm_hard);

// The same with the prompt's streams given (tests feed the answer).
client::Response hard_delete_gated(const client::DuvuClient& client, std::string_view segment,
                                   const std::optional<std::string>& confirm_hard, std::FILE* in,
                                   std::FILE* prompt);

// A segment naming a page by owner/slug rather than by public id.
bool is_owner_slug_segment(std::string_view segment);

// The warning block and the prompt (no final line feed); "?" for a missing
// count, no counts line when both are missing.
std::string hard_delete_warning(std::string_view expected, std::optional<std::uint64_t> releases,
                                std::optional<std::uint64_t> dependents);

}  // namespace vorl_duvu::commands::common
