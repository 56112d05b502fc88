#pragma once
// The start-up sequence: arguments in, exit status out.

#include <string>
#include <vector>

namespace vorl_duvu::app {

// Runs one command. Returns the exit status, or throws ExitRequest from the
// output layer's failure operations.
int run_process(std::string program, std::vector<std::string> args);

// JSON mode: any argument exactly "--json", else VORL_DUVU_JSON exactly "1" or "true".
bool json_mode_requested(const std::vector<std::string>& args);

}  // namespace vorl_duvu::app
