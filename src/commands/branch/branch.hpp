/*
 * Turns each verb of the command into a small record that carries its arguments and knows its own
 * grammar and reader. read_command picks the record for a parsed line, and run hands it to the
 * function declared for its type. The records compare by value, field by field.
 */
#pragma once
// `zuvu-zuzi branch`: the branches of a page's repository on the registry.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/forward.hpp"
#include "core/json.hpp"

namespace vorl_duvu::commands::branch {

using commands::finish;

struct List {
    std::string reference;
    static cli::Command grammar();
    static List from_matches(const cli::Matches& verb);
    bool operator==(const List&) const = default;
};
// from_matches fills the fields by position. The first two are both strings, so swapping them
// would still compile and send the wrong one.
struct Create {
    std::string reference;
    std::string name;
    // When unset, the request leaves "from" out and the server picks the starting point.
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
    // When unset, the request leaves "onto" out.
    std::optional<std::string> onto;
    static cli::Command grammar();
    static Rebase from_matches(const cli::Matches& verb);
    bool operator==(const Rebase&) const = default;
};
struct Compare {
    std::string reference;
    std::string head;
    std::optional<std::string> base;
    // Never sent to the server: compare drops the patch from the finished answer.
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
// Not named after its verb like the others, because delete is a C++ keyword.
void delete_branch(const client::DuvuClient& client, const Delete& verb);
void rebase(const client::DuvuClient& client, const Rebase& verb);
void compare(const client::DuvuClient& client, const Compare& verb);

}  // namespace vorl_duvu::commands::branch
