#include "support/tracing.hpp"

#include <unistd.h>

#include "test_paths.hpp"

namespace vorl_duvu::test {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> system_program(const char* name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (::access((stdfs::path(dir) / name).c_str(), X_OK) == 0) return stdfs::path(dir) / name;
    return std::nullopt;
}

std::optional<stdfs::path> strace_program() { return system_program("strace"); }

RunResult run_traced(const CliRunner& cli, const stdfs::path& strace, const std::vector<std::string>& options,
                     const std::vector<std::string>& args, RunOptions run) {
    std::vector<std::string> line = {"-qq"};
    line.insert(line.end(), options.begin(), options.end());
    line.push_back(ZUVU_EXE);
    line.insert(line.end(), args.begin(), args.end());
    run.program = strace;
    // The leak checker stops the process with ptrace, which a traced
    // process cannot do.
    run.env["ASAN_OPTIONS"] = "detect_leaks=0";
    return cli.run(line, run);
}

}  // namespace vorl_duvu::test
