// Process entry: one command per process, from the arguments to the exit status.

#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "core/error.hpp"
#include "core/std_streams.hpp"
#include "output/output.hpp"

int main(int argc, char** argv) {
    using namespace vorl_duvu;
    // A write into a closed pipe ends us quietly instead of raising an error.
    std::signal(SIGPIPE, SIG_DFL);
    // A failed write of the result fails the command (see exit_process).
    core::std_streams::route_iostreams();

    std::string program = argc > 0 ? argv[0] : "zuvu-zuzi";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    int code = 0;
    try {
        code = app::run_process(std::move(program), std::move(args));
    } catch (const ExitRequest& exit) {
        code = exit.code;
    } catch (const std::exception& e) {
        try {
            output::print_error_and_exit(e);
        } catch (const ExitRequest& exit) {
            code = exit.code;
        }
    } catch (...) {
        code = 1;
    }
    exit_process(code);
}
