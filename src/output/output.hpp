#pragma once
// The one place where a command's outcome becomes text: the result envelope
// ({"status", "data", "hints"}) in JSON or human form, on the right stream.
// The three failure operations end the process with status 1 (by throwing
// ExitRequest, which only main catches).

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::output {

// Set once at start-up, before any thread exists; read-only afterwards.
inline bool JSON_MODE = false;

void print_envelope(std::string_view status, Json data, hints::Hints hints, bool to_stderr);
void emit(Json data, hints::Hints hints = {});
[[noreturn]] void fail(Json data, hints::Hints hints = {});
[[noreturn]] void emit_error(std::uint16_t status, const Json& body);
[[noreturn]] void print_error_and_exit(const std::exception& error);
hints::Hints error_hints(std::uint16_t status, const Json& body);

// Writes `text` and a line feed to stderr and flushes it: the program's own
// progress and warning lines.
void note(std::string_view text);
// Writes `text` as it is to stdout and flushes it: a command's result in a
// human form of its own (a listing) instead of the envelope.
void print_text(std::string_view text);

}  // namespace vorl_duvu::output
