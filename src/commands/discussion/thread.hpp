#pragma once
// What the issue verb files share beyond the family's header.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/forward.hpp"

namespace vorl_duvu::commands::discussion {

// "/api/discussions/{id}" with the id percent-encoded.
std::string thread_route(std::string_view id);

// The body with one link per image, then one per file, each uploaded to the
// attachment store of `page` (a page reference) in the given order; every
// attachment passes the local checks before the first upload.
std::string with_attachments(const client::DuvuClient& client, std::string_view page,
                             const std::optional<std::string>& body, const std::vector<std::string>& images,
                             const std::vector<std::string>& files);

}  // namespace vorl_duvu::commands::discussion
