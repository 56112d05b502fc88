#pragma once
// The shape every command family shares: a verb table that names each verb
// once, the family's registration, and the visit helper of its dispatcher.
//
// A family's record is a std::variant with one alternative per verb. Each
// alternative carries its verb's grammar builder and reader:
//
//   struct Rm {
//       std::string reference;
//       std::string name;
//       // cli::Command("rm").about(...).arg(...): the one place the verb is named
//       static cli::Command grammar();
//       // every parsed value, before any request is sent
//       static Rm from_matches(const cli::Matches& verb);
//   };
//   using SecretCommand = std::variant<Set, List, Rm>;
//
// The table lists the alternatives in help order; the parser's verb word
// selects its row by the row's own grammar name, so no family matches verb
// names as strings:
//
//   constexpr auto kVerbs = verb_table<SecretCommand, Set, List, Rm>();
//   const bool registered = register_family<kVerbs, run>("secret");
//   void run(const client::DuvuClient& client, SecretCommand command) {
//       std::visit(overloaded{[&](const Set& v) { set(client, v); }, ...}, command);
//   }
//
// The visit has one handler per alternative and no catch-all, so a new
// alternative without a handler does not compile. Nested levels of verbs
// (`pkg dist-tag add|rm|ls`) use the same form: the outer alternative's
// grammar builder declares the inner table and its reader reads it.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include "cli/parser.hpp"
#include "commands/registry.hpp"

namespace vorl_duvu::commands {

template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
// Written out for compilers without deduction for aggregates (clang 14).
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// One row of a verb table: how the verb is declared and how it is read.
template <class Record>
struct Verb {
    using record_type = Record;
    cli::Command (*grammar)();
    Record (*read)(const cli::Matches& verb);
};

// The table of `Record`'s verbs `Alternatives`, in this order (help order).
template <class Record, class... Alternatives>
constexpr std::array<Verb<Record>, sizeof...(Alternatives)> verb_table() {
    return {Verb<Record>{&Alternatives::grammar,
                         [](const cli::Matches& verb) -> Record { return Alternatives::from_matches(verb); }}...};
}

// Adds every row's verb to `level`, in table order.
template <class Record, std::size_t N>
void declare_verbs(cli::Command& level, const std::array<Verb<Record>, N>& table) {
    for (const auto& row : table) level.verb(row.grammar());
}

// Reads the verb chosen at `level` through its row. A level without a verb,
// or with one the table does not hold, throws cli::ReadError (answered as a
// usage error); the real grammar never yields either.
template <class Record, std::size_t N>
Record read_verb(const cli::Matches& level, const std::array<Verb<Record>, N>& table) {
    const cli::Matches& chosen = level.required_verb();
    for (const auto& row : table)
        if (row.grammar().name() == chosen.name()) return row.read(chosen);
    throw cli::unrecognized_verb(chosen.name());
}

// For a level whose verb is optional: the chosen verb read through its row,
// or none when the line gives no verb.
template <class Record, std::size_t N>
std::optional<Record> read_optional_verb(const cli::Matches& level, const std::array<Verb<Record>, N>& table) {
    if (!level.verb()) return std::nullopt;
    return read_verb(level, table);
}

// Registers a top-level command whose verb is required: its entry declares
// `Table`'s verbs, and its adapter reads the chosen verb through `Table` and
// hands the record to `Run`, the family's dispatcher. A `Run` taking
// (const client::DuvuClient&, Record) gets the client form, one taking
// (Record) the local form.
template <const auto& Table, auto Run>
bool register_family(std::string_view name) {
    using Record = typename std::remove_cvref_t<decltype(Table)>::value_type::record_type;
    const Declare declare = [](cli::Command& entry) { declare_verbs(entry, Table); };
    if constexpr (std::is_invocable_v<decltype(Run), const client::DuvuClient&, Record>)
        return register_command(name, declare, [](const cli::Matches& m, const client::DuvuClient& client) {
            Run(client, read_verb(m, Table));
        });
    else
        return register_command(name, declare, [](const cli::Matches& m) { Run(read_verb(m, Table)); });
}

}  // namespace vorl_duvu::commands
