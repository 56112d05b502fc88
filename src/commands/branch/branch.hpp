#pragma once
// `zuvu-zuzi branch`: the branches of a page's repository on the registry,
// and the advice printed when a merge or a rebase meets conflicting changes.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/forward.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::branch {

using commands::finish;

struct List {
    std::string reference;
    static cli::Command grammar();
    static List from_matches(const cli::Matches& verb);
    bool operator==(const List&) const = default;
};
struct Create {
    std::string reference;
    std::string name;
    std::optional<std::string> from;
    static cli::Command grammar();
    static Create from_matches(const cli::Matches& verb);
    bool operator==(const Create&) const = default;
};
struct Delete {
    std::string reference;
    std::string name;
    static cli::Command grammar();
    static Delete from_matches(const cli::Matches& verb);
    bool operator==(const Delete&) const = default;
};
struct Rebase {
    std::string reference;
    std::string name;
    std::optional<std::string> onto;
    static cli::Command grammar();
    static Rebase from_matches(const cli::Matches& verb);
    bool operator==(const Rebase&) const = default;
};
struct Compare {
    std::string reference;
    std::string head;
    std::optional<std::string> base;
    bool stat = false;
    static cli::Command grammar();
    static Compare from_matches(const cli::Matches& verb);
    bool operator==(const Compare&) const = default;
};
using BranchCommand = std::variant<List, Create, Delete, Rebase, Compare>;

void run(const client::DuvuClient& client, BranchCommand command);
// The record of the `branch` level of a parsed line.
BranchCommand read_command(const cli::Matches& level);

void list(const client::DuvuClient& client, const List& verb);
void create(const client::DuvuClient& client, const Create& verb);
void delete_branch(const client::DuvuClient& client, const Delete& verb);
void rebase(const client::DuvuClient& client, const Rebase& verb);
void compare(const client::DuvuClient& client, const Compare& verb);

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

}  // namespace vorl_duvu::commands::branch
