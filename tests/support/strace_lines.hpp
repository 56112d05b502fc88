#pragma once
// The calls of a `strace -f` log, one line each: a call another thread
// interrupted is logged in two pieces ("<unfinished ...>", then
// "<... resumed>"), joined here so a pattern sees the whole call.

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vorl_duvu::test {

inline std::vector<std::string> strace_lines(const std::string& log) {
    std::vector<std::string> lines;
    std::map<std::string, std::string> unfinished;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::string pid = line.substr(0, line.find(' '));
        if (const auto cut = line.find(" <unfinished ...>"); cut != std::string::npos) {
            unfinished[pid] = line.substr(0, cut);
            continue;
        }
        constexpr std::string_view resumed_mark = " resumed>";
        if (const auto resumed = line.find(resumed_mark); resumed != std::string::npos && unfinished.contains(pid)) {
            line = unfinished[pid] + line.substr(resumed + resumed_mark.size());
            unfinished.erase(pid);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace vorl_duvu::test
