#pragma once
// The advice printed when the registry refuses a merge or a rebase with 409
// because of conflicting changes: shared by `branch rebase` and `pr merge`.

#include <string_view>

#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands {

// What the merge passes as the branch when it cannot learn the source
// branch: a placeholder for the reader, left unquoted in the commands.
inline constexpr std::string_view kUnknownBranch = "<branch>";
// The same for a page the merge could not learn.
inline constexpr std::string_view kUnknownPage = "<owner>/<slug>";

// The advice for a merge or rebase refused with 409: one error hint in our
// words (which paths conflict, how to get out), then the registry's own
// hints from the answer's "hints". `code` "REBASE_CONFLICT" selects the
// rebase texts, any other the merge texts. `page` and `branch` are quoted
// for a shell where the action names commands to run.
hints::Hints conflict_hints(const Json& body, std::string_view code, std::string_view page, std::string_view branch);
// The 409 refusal itself: the error envelope with {"http_status": 409,
// "response": body} and the conflict_hints above; ends the process (status 1).
[[noreturn]] void fail_conflict(Json body, std::string_view code, std::string_view page, std::string_view branch);

}  // namespace vorl_duvu::commands
