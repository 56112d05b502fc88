#pragma once
// The root of the command line: the grammar of every top-level command, the
// parsed command line (`Cli`) and the dispatcher that runs it.
//
// The root knows the 28 top-level commands by name, about text and whether
// the registry client is built before the command runs; each command's own
// file supplies its arguments, verbs and handler through the registry
// (commands/registry.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parser.hpp"

namespace vorl_duvu::commands {

struct TopLevel {
    std::string_view name;
    std::string_view about;
    // The command's verb is required (a family); inbox and notifications
    // carry an optional verb and declare it themselves.
    bool verb_required;
    // The registry client is built before anything else of the command runs;
    // a configuration or client error ends the command before any request.
    bool client_first;
};

// The 28 top-level commands in declaration order (help and routing order).
const std::vector<TopLevel>& top_level_commands();
const TopLevel* find_top_level(std::string_view name);

// The chosen top-level command: its name (an alias resolved to the name,
// so "discussion" reads as "issue") and its own level of the parse.
class Command {
public:
    Command(std::string name, cli::Matches matches) : name_(std::move(name)), matches_(std::move(matches)) {}
    const std::string& name() const { return name_; }
    const cli::Matches& matches() const { return matches_; }

private:
    std::string name_;
    cli::Matches matches_;
};

// The parsed command line.
struct Cli {
    Command command;
    // `--json` was given at some level of the chosen path.
    bool json = false;
    // Never set: a version request ends the process inside the parse.
    std::optional<bool> version;
    // The program path as started; usage lines show its last component.
    std::string program = "zuvu-zuzi";

    // The complete grammar, built afresh on each call.
    static cli::Command grammar();
    // The grammar `argv` is read against: the top-level commands it does not
    // name keep their name and about text but not their arguments and verbs,
    // which the parser never looks at for such a line. Reads every line as
    // `grammar()` does, at a fraction of the cost for `--version` and the like.
    static cli::Command grammar_for(const std::vector<std::string>& argv);
    // `argv` is the program path followed by the arguments. Help, the version
    // line and usage errors are printed here and end the process (status 0
    // or 2, through ExitRequest); otherwise returns the complete value.
    static Cli parse_from(const std::vector<std::string>& argv);
};

// Runs the chosen command: the registry client first where the command needs
// it, then the command's handler. Errors are thrown unchanged for the entry
// to print; the handler prints its own result.
void run(Cli cli);

}  // namespace vorl_duvu::commands
