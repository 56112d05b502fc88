// scripts/check-layers run on a small tree: each rule catches its fault, at
// the right file and line, and passes what the rules allow.

#include <gtest/gtest.h>

#include <algorithm>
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

struct Layered {
    const char* path;  // under src/
    const char* text;
};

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
        const auto colon = line.find(": ");
        const auto rule_end = line.find(':', colon + 2);
        out.push_back(line.substr(0, rule_end));
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CheckLayers, EachRuleNamesFileLineAndRule) {
    test::ScratchDir dir("layers-");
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
        {"commands/pkg/transaction/t.cpp", "#include \"commands/pkg/pkg.hpp\"\nvoid f() { ::renameat(a, b, a, c); }\n"},
        {"commands/pkg/author/init.cpp",
         "#include \"commands/pkg/pkg.hpp\"\nvoid f() { stdfs::create_directories(d); }\n"},
    };
    for (const auto& file : tree) test::write_bytes(dir.path() / "src" / file.path, file.text);

    const auto result = check(dir.path());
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

}  // namespace
}  // namespace vorl_duvu
