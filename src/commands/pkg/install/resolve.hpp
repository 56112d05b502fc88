#pragma once
// The resolve attempts of an install run: POST /api/packages/resolve for the
// current roots until the registry accepts a resolution. A deliberate install
// ends the command on any refusal; an update sweep drops the roots behind a
// refusal (with a hint that they stayed at their installed versions) and asks
// again, within its attempt limits.

#include <optional>
#include <string>
#include <string_view>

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

// Sends resolve requests until one is accepted and returns its body. `roots`
// shrinks as a sweep drops roots. A refusal that ends the run prints the
// error envelope and exits (status 1); a sweep that drops its last root
// prints its early result and returns nothing. Throws Error on transport
// failures.
std::optional<Json> resolve(const client::DuvuClient& client, Json& roots, const Opts& opts, const Json& starting,
                            bool sweep, SweepHints& dropped);

// GET /api/pages/{segment}: the body of a 2xx answer, else nothing.
std::optional<Json> page_answer(const client::DuvuClient& client, std::string_view segment);

// "project" or "hardware" for a page-layer page; nothing otherwise (also on
// any failure).
std::optional<std::string> page_layer_category(const client::DuvuClient& client, std::string_view name);

}  // namespace vorl_duvu::commands::pkg::install
