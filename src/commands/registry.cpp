#include "commands/registry.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace vorl_duvu::commands {

namespace {
// Function-local so registrations from other files' static initialisers never
// see an unconstructed map.
std::map<std::string, TopLevelImpl, std::less<>>& table() {
    static std::map<std::string, TopLevelImpl, std::less<>> t;
    return t;
}
}  // namespace

bool register_command(std::string_view name, TopLevelImpl impl) {
    auto [it, inserted] = table().emplace(std::string(name), impl);
    if (!inserted) {
        std::fprintf(stderr, "internal error: command '%.*s' registered twice\n", static_cast<int>(name.size()),
                     name.data());
        std::abort();
    }
    return true;
}

const TopLevelImpl* find_command(std::string_view name) {
    auto it = table().find(name);
    return it == table().end() ? nullptr : &it->second;
}

}  // namespace vorl_duvu::commands
