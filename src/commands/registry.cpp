/*
 * Keeps one process-wide map from command name to its declare and run functions; both
 * register_command overloads fill it through add, and find_command and registered_commands read
 * that same map.
 */
#include "commands/registry.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorl_duvu::commands {

namespace {

using Table = std::map<std::string, TopLevelImpl, std::less<>>;

// Function-local so registrations from other files' static initialisers never
// see an unconstructed map.
Table& table() {
    static Table t;
    return t;
}

bool add(std::string_view name, TopLevelImpl impl) {
    auto [it, inserted] = table().emplace(std::string(name), impl);
    // emplace leaves an existing entry untouched, so the first registration would silently win if
    // the process did not stop here.
    if (!inserted) {
        std::fprintf(stderr, "internal error: command '%.*s' registered twice\n", static_cast<int>(name.size()),
                     name.data());
        std::abort();
    }
    return true;
}

}  // namespace

bool register_command(std::string_view name, Declare declare, ClientRun run) { return add(name, {declare, run}); }
bool register_command(std::string_view name, Declare declare, LocalRun run) { return add(name, {declare, run}); }

// Takes a string_view without building a string, since the map's std::less<> compares the two
// directly.
const TopLevelImpl* find_command(std::string_view name) {
    auto it = table().find(name);
    return it == table().end() ? nullptr : &it->second;
}

const Table& registered_commands() { return table(); }

}  // namespace vorl_duvu::commands
