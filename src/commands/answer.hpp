#pragma once
// How a command ends with the registry's answer: printed as the result or
// the error envelope (`finish`), or, for a route the registry has not
// deployed yet, the "unavailable" envelope. Families name `finish` as their
// own (`using commands::finish;` in the family's namespace) where their
// callers expect `<family>::finish`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands {

inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A 2xx answer becomes the "ok" envelope (with the hints the success
// catalogue derives from it); any other status the error envelope, which
// ends the process with status 1.
void finish(std::uint16_t status, Json body);
void finish(client::Response answer);

// Returns when the answer is 2xx; any other status ends the process with the
// error envelope (status 1). For a verb that goes on with the whole answer.
void require_success(std::uint16_t status, const Json& body);
void require_success(const client::Response& answer);

// A 2xx answer's body; any other status ends the process with the error
// envelope (status 1).
Json ok_body(client::Response answer);

// A 2xx bytes answer's bytes; any other status ends the process with the
// error envelope (status 1), its body parsed as JSON when it is JSON, else
// {"error": "HTTP <status>"}.
std::string ok_bytes(client::BytesResponse answer);

// A GET whose answer is printed as it comes: `finish` of it.
void emit_get(const client::DuvuClient& client, std::string_view path);

// The body of a GET that must succeed, as `ok_body`.
Json get_ok(const client::DuvuClient& client, const std::string& path);

// A 404 whose body carries no "code": the route itself is missing, not the
// thing asked for.
bool route_not_deployed(const client::Response& answer);

// The "unavailable" envelope on standard output with one hint; the command
// then ends with status 0.
void print_unavailable(Json data, hints::Hint hint);

// The answer for a route the registry has not deployed: the "unavailable"
// envelope with `data` (what was asked) and one warn hint
// ENDPOINT_NOT_YET_AVAILABLE with `message` (naming the route and saying it
// "is not live on this registry yet"), `action` and, when given, `cmd`.
void endpoint_unavailable(Json data, std::string message, std::string action,
                          std::optional<std::string> cmd = std::nullopt);

// For a verb whose grammar is declared but whose body is not part of this
// build: throws the error "the '{verb}' command is not available in this
// build of zuvu-zuzi" (the error envelope, status 1), never a quiet success.
// `verb` is the command path after the program name, e.g. "repo push".
[[noreturn]] void not_built(std::string_view verb);

}  // namespace vorl_duvu::commands
