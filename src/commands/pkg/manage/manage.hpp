#pragma once
// The registry management verbs' pure helpers, shared with their tests.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorl_duvu::commands::pkg::manage {

// Whether `reference` names a version: an "@" that is neither its first nor
// its last character. "a/b@" and "@a" would otherwise reach the registry as
// "latest".
bool names_version(std::string_view reference);

// The VOUCHED message for an answer: "vouched for {ref}{ (n total)}" or
// "retracted your vouch from {ref}{ (n total)}"; the answer's boolean
// "vouched" wins over `adding`.
std::string vouch_message(const Json& answer, std::string_view package, bool adding);

}  // namespace vorl_duvu::commands::pkg::manage
