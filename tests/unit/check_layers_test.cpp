// scripts/check-layers run on a small tree: each rule catches its fault, at
// the right file and line, and passes what the rules allow.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/scratch_dir.hpp"
#include "test_paths.hpp"

namespace vorl_duvu {
namespace {

namespace fs = std::filesystem;

// Runs the real `scripts/check-layers` on throwaway source trees and compares its complaints with
// an exact list. A table of `Layered` entries is written under `src/` in a scratch folder, the
// script runs as a child process, and `failures` cuts its stderr down to sorted place-and-rule
// strings. The first test judges the source text alone; the second also compiles the sources, so
// that the script can judge the calls found in the objects.
struct Layered {
    const char* path;  // under src/
    const char* text;
};

// Passes only the root, so the script gets no build folder; the test that needs one builds its own
// `Spec`. The script is found through the source directory fixed at build time, which keeps the
// test independent of the working directory.
core::process::Result check(const fs::path& root) {
    core::process::Spec spec;
    spec.argv = {"bash", (fs::path(ZUVU_SOURCE_DIR) / "scripts/check-layers").string(), root.string()};
    return core::process::run(spec);
}

// "src/file:line: rule" of each failure line; the summary line left out.
std::vector<std::string> failures(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("check-layers:")) continue;
        // The first ": " ends the place and the next colon ends the rule. A line such as
        // `src/core/b.cpp:2: layers: ...` is cut to `src/core/b.cpp:2: layers`. With no further
        // colon, `rule_end` is `npos` and the whole line is kept, which is how the
        // `src/stray/x.cpp` line arrives in full.
        const auto colon = line.find(": ");
        const auto rule_end = line.find(':', colon + 2);
        out.push_back(line.substr(0, rule_end));
    }
    // Sorting makes the result independent of the order in which the script visits files, so the
    // expected lists must be written in sorted order too.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CheckLayers, EachRuleNamesFileLineAndRule) {
    test::ScratchDir dir("layers-");
    // Line numbers in the expected list count the `\n` in these strings, so adding a line to a
    // text moves its entries. Many files are here to be passed: `client/c.hpp` may include curl
    // where `hints/h.cpp` may not, and `commands/widgets.cpp` may include `commands/answer.hpp`
    // but not the other way round. `commands/page/hero.cpp` may include the repo header, while
    // `page.cpp` is caught reaching it through a relative path.
    const std::vector<Layered> tree = {
        {"core/a.hpp", "#pragma once\n"},
        {"core/b.cpp", "#include \"core/a.hpp\"\n#include \"output/o.hpp\"\n"},
        {"config/k.hpp", "#pragma once\n#include \"core/a.hpp\"\n"},
        {"output/o.hpp", "#pragma once\n"},
        {"output/o.cpp", "#include \"output/o.hpp\"\n#include \"config/k.hpp\"\n#include \"client/c.hpp\"\n"},
        {"client/c.hpp", "#pragma once\n#include <curl/curl.h>\n"},
        {"client/c.cpp", "#include \"client/c.hpp\"\n#include \"output/o.hpp\"\n#include \"config/k.hpp\"\n"},
        {"cli/p.cpp", "#include \"cli/p.hpp\"\n#include \"config/k.hpp\"\n"},
        {"cli/p.hpp", "#pragma once\n"},
        {"hints/h.cpp", "#include <curl/curl.h>\n#include \"cli/p.hpp\"\n"},
        {"commands/answer.hpp", "#pragma once\n#include \"output/o.hpp\"\n"},
        {"commands/answer.cpp", "#include \"commands/answer.hpp\"\n#include \"commands/widgets.hpp\"\n"},
        {"commands/widgets.hpp", "#pragma once\n"},
        {"commands/widgets.cpp", "#include \"commands/widgets.hpp\"\n#include \"commands/answer.hpp\"\n"},
        {"commands/api.cpp", "#include \"commands/answer.hpp\"\n#include \"commands/widgets.hpp\"\n"},
        {"commands/repo/repo.hpp", "#pragma once\n#include \"commands/answer.hpp\"\n"},
        {"commands/page/hero.cpp", "#include \"commands/repo/repo.hpp\"\n"},
        {"commands/page/page.cpp", "#include \"page.hpp\"\n#include \"../repo/repo.hpp\"\n"},
        {"commands/page/page.hpp", "#pragma once\n#include \"app/s.hpp\"\n"},
        {"commands/pkg/install/i.cpp", "#include \"commands/pkg/pkg.hpp\"\n#include \"commands/page/page.hpp\"\n"},
        {"commands/pkg/pkg.hpp", "#pragma once\n"},
        {"app/s.hpp", "#pragma once\n#include \"commands/page/page.hpp\"\n#include \"telemetry/t.hpp\"\n"},
        {"telemetry/t.hpp", "#pragma once\n#include \"client/c.hpp\"\n#include \"hints/h.hpp\"\n"},
        {"hints/h.hpp", "#pragma once\n#include <expected>\n"},
        {"stray/x.cpp", "\n"},
        // Angle brackets naming a folder of src/ meet the same rules; other
        // libraries' headers are not ours to judge.
        {"commands/secret/s.cpp",
         "#include <fmt/format.h>\n#include <commands/repo/repo.hpp>\n#include <core/a.hpp>\n"},
        {"core/c.cpp", "#include <output/o.hpp>\n#include <vector>\n"},
        // The package verbs write through the doors: a raw writer is named,
        // a comment, a door, the journal and a listed exception are not.
        {"commands/pkg/install/w.cpp",
         "#include \"commands/pkg/pkg.hpp\"\n"
         "// stdfs::remove_all(p) would not be flushed\n"
         "void f() { stdfs::remove_all(p, ec); }\n"
         "void g() { core::durable::remove_tree(p, set); }\n"
         "void h() { if (::unlinkat(fd, n, 0) != 0) {} }\n"
         "void i() { std::filesystem::create_directories(d); }\n"},
        {"commands/pkg/transaction/t.cpp",
         "#include \"commands/pkg/pkg.hpp\"\nvoid f() { ::renameat(a, b, a, c); }\n"
         "#include \"commands/pkg/install/i.hpp\"\n"},
        {"commands/pkg/author/init.cpp",
         "#include \"commands/pkg/pkg.hpp\"\nvoid f() { stdfs::create_directories(d); }\n"},
    };
    // The script looks for `src/` below the root it is given, so the tree needs that extra folder.
    for (const auto& file : tree) test::write_bytes(dir.path() / "src" / file.path, file.text);

    const auto result = check(dir.path());
    // Stderr is attached to the message because an exit code alone would not tell a found fault
    // from a script that could not run.
    EXPECT_EQ(result.exit_code, 1) << result.err;
    const std::vector<std::string> want = {
        "src/cli/p.cpp:2: runtime-order",
        "src/commands/answer.cpp:2: families",
        "src/commands/api.cpp:2: families",
        "src/commands/page/page.cpp:2: families",
        "src/commands/page/page.hpp:2: layers",
        "src/commands/pkg/install/i.cpp:2: families",
        "src/commands/pkg/install/w.cpp:3: doors",
        "src/commands/pkg/install/w.cpp:5: doors",
        "src/commands/pkg/install/w.cpp:6: doors",
        "src/commands/pkg/transaction/t.cpp:3: journal",
        "src/commands/secret/s.cpp:2: families",
        "src/core/b.cpp:2: layers",
        "src/core/c.cpp:1: layers",
        "src/hints/h.cpp:1: libcurl",
        "src/hints/h.cpp:2: runtime-order",
        "src/hints/h.hpp:2: expected",
        "src/output/o.cpp:3: runtime-order",
        "src/stray/x.cpp: in no layer (add its folder to scripts/check-layers and docs/ARCHITECTURE.md)",
    };
    EXPECT_EQ(failures(result.err), want) << result.err;
}

// The doors read from the objects: writers the sources spell in ways no
// pattern of the text catches are found by what the objects call; the
// journal, an object older than its source and a file that only reads are
// passed.
TEST(CheckLayers, DoorsAreReadFromWhatTheObjectsCall) {
    const auto compiler = core::process::find_on_path("c++");
    // Both tools are looked up first, so a machine without them skips the test and does not report
    // a false failure.
    if (!compiler || !core::process::find_on_path("nm")) GTEST_SKIP() << "no c++ or nm to build the objects";
    test::ScratchDir dir("layers-");
    // Four of these write through a plain C call, a stream, `open` with `O_CREAT`, or a namespace
    // alias. The other three must stay unnamed: `reads.cpp` only reads, `journal.cpp` makes the
    // same call as `rename.cpp` but from the transaction folder, and `stale.cpp` is made newer
    // than its object below.
    const std::vector<Layered> tree = {
        {"commands/pkg/install/rename.cpp", "#include <cstdio>\nint f() { return std::rename(\"a\", \"b\"); }\n"},
        {"commands/pkg/install/stream.cpp", "#include <fstream>\nvoid f() { std::ofstream out(\"x\"); }\n"},
        {"commands/pkg/install/creates.cpp",
         "#include <fcntl.h>\nint f() { return open(\"x\", O_CREAT | O_WRONLY, 0600); }\n"},
        {"commands/pkg/install/alias.cpp",
         "#include <filesystem>\nnamespace fs = std::filesystem;\nbool f() { return fs::remove(\"x\"); }\n"},
        {"commands/pkg/install/reads.cpp", "#include <cstdio>\nint f() { return std::getchar(); }\n"},
        {"commands/pkg/transaction/journal.cpp", "#include <cstdio>\nint f() { return std::rename(\"a\", \"b\"); }\n"},
        {"commands/pkg/install/stale.cpp", "#include <cstdio>\nint f() { return std::remove(\"a\"); }\n"},
    };
    // Mirrors where CMake puts a target's objects, which is where the script has to find them.
    const fs::path objects = dir.path() / "build/CMakeFiles/vorl_duvu.dir/src";
    for (const auto& file : tree) {
        const fs::path source = dir.path() / "src" / file.path;
        test::write_bytes(source, file.text);
        // The compiler does not create the folder of its output file, so it has to exist
        // beforehand.
        fs::create_directories((objects / file.path).parent_path());
        core::process::Spec spec;
        // The suffix is added to the full name, as CMake does: `rename.cpp` gives `rename.cpp.o`,
        // not `rename.o`.
        spec.argv = {*compiler, "-std=c++20", "-c", source.string(), "-o", (objects / file.path).string() + ".o"};
        const auto built = core::process::run(spec);
        // Stops at the first failed build, since a missing object would otherwise show up later as
        // a missing `doors` line with no cause given.
        ASSERT_EQ(built.exit_code, 0) << file.path << ": " << built.err;
    }
    // Changed since it was built: its object says nothing of it any more.
    fs::last_write_time(dir.path() / "src/commands/pkg/install/stale.cpp",
                        fs::last_write_time(objects / "commands/pkg/install/stale.cpp.o") + std::chrono::seconds(5));

    // The second argument is the build folder, which makes the script read the objects.
    core::process::Spec spec;
    spec.argv = {"bash", (fs::path(ZUVU_SOURCE_DIR) / "scripts/check-layers").string(), dir.path().string(),
                 (dir.path() / "build").string()};
    const auto result = core::process::run(spec);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    // These entries carry no line number: an object tells which functions a file calls, not where
    // in the source.
    const std::vector<std::string> want = {
        "src/commands/pkg/install/alias.cpp: doors",
        "src/commands/pkg/install/creates.cpp: doors",
        "src/commands/pkg/install/rename.cpp: doors",
        "src/commands/pkg/install/stream.cpp: doors",
    };
    EXPECT_EQ(failures(result.err), want) << result.err;
}

}  // namespace
}  // namespace vorl_duvu
