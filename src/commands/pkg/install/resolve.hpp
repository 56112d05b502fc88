#pragma once
// The resolve attempts of an install run: POST /api/packages/resolve for the
// current roots until the registry accepts a resolution. A deliberate install
// ends on any refusal; an update sweep drops the roots behind a refusal (with
// a hint that they stayed at their installed versions) and asks again, within
// its attempt limits. The attempts print nothing: they say how the run ends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/forward.hpp"
#include "commands/pkg/install/args.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::install {

// What a sweep dropped on its way: roots the registry does not serve to this
// identity (removal) and roots behind a dependency-graph problem (skip).
struct SweepHints {
    hints::Hints removal;
    hints::Hints skip;
};

// How many refusals of each kind a sweep handles by removal before it ends
// like a deliberate install.
inline constexpr int kConflictAttempts = 4;
inline constexpr int kCycleAttempts = 4;
inline constexpr int kUnsatisfiableAttempts = 8;

// The registry accepted a resolution: its answer's body.
struct Accepted {
    Json body;
};

// A sweep dropped its last root: the success result to print.
struct SweepEnded {
    Json data;
    hints::Hints hints;
};

// The refusal that ends the run (exit status 1): with hints, the failure
// envelope of {"http_status", "response"}; without, the plain error envelope
// of the status and body.
struct Refused {
    std::uint16_t status = 0;
    Json body;
    std::optional<hints::Hints> hints;
};

using Resolution = std::variant<Accepted, SweepEnded, Refused>;

// Sends resolve requests until one is accepted or the run ends. `roots`
// shrinks as a sweep drops roots. Throws Error on transport failures.
Resolution resolve(const client::DuvuClient& client, Json& roots, const Opts& opts, const Json& starting, bool sweep,
                   SweepHints& dropped);

// GET /api/pages/{segment}: the body of a 2xx answer, else nothing.
std::optional<Json> page_answer(const client::DuvuClient& client, std::string_view segment);

// "project" or "hardware" for a page-layer page; nothing otherwise (also on
// any failure).
std::optional<std::string> page_layer_category(const client::DuvuClient& client, std::string_view name);

}  // namespace vorl_duvu::commands::pkg::install
