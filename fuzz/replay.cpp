// Replays seed corpora through the fuzz targets, for the ordinary test run:
//   fuzz_replay TARGET PATH...
// Each PATH is an input file or a folder of them (read in name order). A
// target that crashes or breaks its property aborts the process; otherwise
// the count of inputs replayed is printed. No inputs at all is a failure, so a
// corpus that went missing is noticed.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "target.hpp"

namespace vorl_duvu::fuzz {

namespace {

std::map<std::string, Target>& targets() {
    static std::map<std::string, Target> all;
    return all;
}

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& path) {
    if (!std::filesystem::is_directory(path)) return {path};
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

bool register_target(const char* name, Target target) {
    targets().emplace(name, target);
    return true;
}

}  // namespace vorl_duvu::fuzz

int main(int argc, char** argv) {
    using namespace vorl_duvu::fuzz;
    if (argc < 3) {
        std::fprintf(stderr, "usage: fuzz_replay TARGET PATH...\n");
        return 2;
    }
    const auto found = targets().find(argv[1]);
    if (found == targets().end()) {
        std::fprintf(stderr, "fuzz_replay: no target named %s\n", argv[1]);
        return 2;
    }
    std::size_t replayed = 0;
    for (int i = 2; i < argc; ++i) {
        for (const auto& file : inputs_of(argv[i])) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "fuzz_replay: cannot read %s\n", file.c_str());
                return 1;
            }
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::fprintf(stderr, "%s\n", file.c_str());
            found->second(bytes);
            ++replayed;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "fuzz_replay: no inputs for %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: %zu inputs replayed\n", argv[1], replayed);
    return 0;
}
