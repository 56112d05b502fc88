#include "app/startup.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>

#include "commands/alias/alias.hpp"
#include "commands/mod.hpp"
#include "core/durable.hpp"
#include "core/text.hpp"
#include "help/help.hpp"
#include "output/output.hpp"
#include "telemetry/telemetry.hpp"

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
    // Aliases first: everything after sees the expanded words, so an alias
    // holding "--json" switches JSON mode on.
    args = commands::alias::expand(std::move(args));

    // Help answers before JSON mode, the parser or telemetry get a say.
    if (const auto status = help::maybe_handle(args)) return *status;

    output::JSON_MODE = json_mode_requested(args);

    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(std::move(program));
    for (auto& a : args) argv.push_back(std::move(a));
    // Help, version and usage errors end the process in here, before any
    // telemetry is started.
    commands::Cli cli = commands::Cli::parse_from(argv);

    // Once, before any command holds files open for a flush.
    core::durable::raise_descriptor_limit();
    const telemetry::ReportHandle report = telemetry::start_report();

    // The command's error is held until the report had its bounded wait, so
    // the envelope is the last thing printed. Failures through the output
    // layer (ExitRequest) end the process at once and are not held.
    std::exception_ptr failure;
    try {
        commands::run(std::move(cli));
    } catch (const std::exception&) {
        failure = std::current_exception();
    }

    report.wait_at_most(std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000));

    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            output::print_error_and_exit(e);
        }
    }
    return 0;
}

}  // namespace vorl_duvu::app
