#pragma once
// Who the token belongs to, the registry's open-work rollup and its health.

#include <optional>
#include <string>

#include "client/client.hpp"
#include "core/json.hpp"

namespace vorl_duvu::commands::system {

void whoami(const client::DuvuClient& client);
void status(const client::DuvuClient& client);
void health(const client::DuvuClient& client);

// The login named by a /auth/me answer: the "user" object's username, name
// or handle, else the answer's own username or name; the first key present
// decides, and it counts only when it holds a text.
std::optional<std::string> whoami_login(const Json& me);

}  // namespace vorl_duvu::commands::system
