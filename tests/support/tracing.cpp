/*
 * Runs the program under strace and picks the calls at which a test kills it or makes it fail. A
 * first traced run gives a log, traced_calls numbers its calls per name, spread or kill_positions
 * thins them out, and kill_at or fail_at turns one into options for another run. The numbers hold
 * only if the later run makes the same calls in the same order.
 */
#include "support/tracing.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "support/strace_lines.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> system_program(const char* name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (::access((stdfs::path(dir) / name).c_str(), X_OK) == 0) return stdfs::path(dir) / name;
    return std::nullopt;
}

std::optional<stdfs::path> strace_program() { return system_program("strace"); }

// `run` is taken by value, so the program and environment set here do not reach the caller's
// options.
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

const std::vector<std::string>& name_changing_calls() {
    static const std::vector<std::string> calls = {"mkdir",  "mkdirat", "rename",    "renameat", "renameat2", "link",
                                                   "linkat", "symlink", "symlinkat", "unlink",   "unlinkat",  "rmdir"};
    return calls;
}

const std::vector<std::string>& disk_changing_calls() {
    // Built once, on the first call, from the name-changing calls followed by those that write,
    // flush, lock or set modes.
    static const std::vector<std::string> calls = [] {
        std::vector<std::string> all = name_changing_calls();
        all.insert(all.end(),
                   {"fsync", "fdatasync", "syncfs", "flock", "fchmod", "fchmodat", "ftruncate", "pwrite64", "write"});
        return all;
    }();
    return calls;
}

std::string TracedCall::at() const { return name + " #" + std::to_string(n); }

std::vector<TracedCall> traced_calls(const std::string& log) {
    std::vector<TracedCall> out;
    std::map<std::string, int> seen;
    for (const auto& line : strace_lines(log)) {
        const auto paren = line.find('(');
        // Lines that report a signal or the exit rather than a call have no name before a
        // parenthesis.
        if (paren == std::string::npos || paren == 0) continue;
        const std::string name = line.substr(0, paren);
        // A new name starts at zero in the map, so its first call is numbered 1, as `when=`
        // counts.
        out.push_back({name, ++seen[name]});
    }
    return out;
}

bool every_kill() {
    const char* every = std::getenv("ZUVU_TEST_EVERY_KILL");
    return every != nullptr && std::string(every) == "1";
}

std::vector<TracedCall> spread(const std::vector<TracedCall>& calls, std::size_t budget) {
    // A budget below two also returns everything, because the step below divides by budget - 1.
    if (every_kill() || calls.size() <= budget || budget < 2) return calls;
    std::vector<TracedCall> sample;
    // With 10 calls and a budget of 4 the indexes are i * 9 / 3: 0, 3, 6 and 9, so both ends are
    // kept.
    for (std::size_t i = 0; i < budget; ++i) sample.push_back(calls[i * (calls.size() - 1) / (budget - 1)]);
    return sample;
}

std::vector<TracedCall> kill_positions(const std::vector<TracedCall>& calls, std::size_t budget,
                                       const std::vector<std::string>& always) {
    if (every_kill()) return calls;
    const auto is_always = [&](const TracedCall& call) {
        return std::find(always.begin(), always.end(), call.name) != always.end();
    };
    // Of the writes, the first, the last and every kWriteStride-th, unless
    // that leaves fewer calls than the budget.
    constexpr int kWriteStride = 8;
    int writes = 0;
    // Since calls are numbered from 1 per name, this total is also the number of the last write.
    for (const auto& call : calls) writes += call.name == "write";
    std::vector<TracedCall> rest;
    std::vector<TracedCall> thinned;
    for (const auto& call : calls) {
        if (is_always(call)) continue;
        rest.push_back(call);
        // Of 20 writes, numbers 1, 8, 16 and 20 pass; calls of other names all do.
        if (call.name != "write" || call.n == 1 || call.n == writes || call.n % kWriteStride == 0)
            thinned.push_back(call);
    }
    // The budget covers only the sampled calls; those in `always` come on top of it.
    const auto sampled = spread(thinned.size() >= budget ? thinned : rest, budget);
    // Back in the run's order, those always tried among them.
    std::vector<TracedCall> chosen;
    // The sample is a subsequence of `calls`, so one cursor moving forward finds each of its
    // entries, and name with number identifies a call uniquely.
    auto next = sampled.begin();
    for (const auto& call : calls) {
        if (is_always(call)) {
            chosen.push_back(call);
        } else if (next != sampled.end() && next->name == call.name && next->n == call.n) {
            chosen.push_back(call);
            ++next;
        }
    }
    return chosen;
}

namespace {

std::vector<std::string> inject_at(const TracedCall& call, const std::string& what) {
    // For renameat2 #3 and "signal=KILL" the last option reads
    // "inject=renameat2:signal=KILL:when=3". Only calls of that name are traced.
    return {"-o", "/dev/null",
            "-e", "trace=" + call.name,
            "-e", "inject=" + call.name + ":" + what + ":when=" + std::to_string(call.n)};
}

}  // namespace

std::vector<std::string> kill_at(const TracedCall& call) { return inject_at(call, "signal=KILL"); }

std::vector<std::string> fail_at(const TracedCall& call, const std::string& error) {
    return inject_at(call, "error=" + error);
}

}  // namespace vorl_duvu::test
