#pragma once
// zuvu-zuzi doctor: one pass over the local setup (registry, token and its
// source, certificate checks, configuration file, telemetry, PATH copies,
// the client, /health and /auth/me), printed as one "ok" envelope whose
// hints name every problem found.

namespace vorl_duvu::commands::system {

// Loads the configuration (its error is the command's only failure) and
// builds a client of its own, so a client that cannot be built is reported.
void doctor();

}  // namespace vorl_duvu::commands::system
