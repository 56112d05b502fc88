#include "app/startup.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "core/text.hpp"
#include "help/help.hpp"
#include "output/output.hpp"

namespace vorl_duvu::app {

bool json_mode_requested(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--json") return true;
    const char* env = std::getenv("VORL_DUVU_JSON");
    if (!env || !core::text::is_valid_utf8(env)) return false;
    const std::string_view v(env);
    return v == "1" || v == "true";
}

int run_process(std::string program, std::vector<std::string> args) {
    (void)program;
    // Help answers before JSON mode, the parser or telemetry get a say.
    if (const auto status = help::maybe_handle(args)) return *status;
    output::JSON_MODE = json_mode_requested(args);
    // The command-line parser replaces this: for now only the version answer.
    if (!args.empty() && (args[0] == "-v" || args[0] == "--version" || args[0] == "-V")) {
        std::fputs(fmt::format("zuvu-zuzi {}\n", kVersion).c_str(), stdout);
        return 0;
    }
    std::fputs("error: the command line is not understood yet\n", stderr);
    return 2;
}

}  // namespace vorl_duvu::app
