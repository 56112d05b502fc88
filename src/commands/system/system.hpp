#pragma once
// The small commands of the system group: who the token belongs to, the
// registry's open-work rollup and its health, and the doctor. (The
// notifications command and the PATH checks have headers of their own.)

#include <optional>
#include <string>

#include "client/client.hpp"
#include "core/json.hpp"

namespace vorl_duvu::commands::system {

void whoami(const client::DuvuClient& client);
void status(const client::DuvuClient& client);
void health(const client::DuvuClient& client);

// zuvu-zuzi doctor: one pass over the local setup (registry, token and its
// source, certificate checks, configuration file, telemetry, PATH copies,
// the client, /health and /auth/me), printed as one "ok" envelope whose
// hints name every problem found. Loads the configuration (its error is the
// command's only failure) and builds a client of its own, so a client that
// cannot be built is reported.
void doctor();

// The login named by a /auth/me answer: the "user" object's username, name
// or handle, else the answer's own username or name; the first key present
// decides, and it counts only when it holds a text.
std::optional<std::string> whoami_login(const Json& me);

}  // namespace vorl_duvu::commands::system
