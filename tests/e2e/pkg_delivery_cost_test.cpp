// What checking and keeping a delivery costs: a file of any size in a skill
// folder or at a placed file's name is read in pieces, never whole, by the
// verbs that judge whether it is still what the package delivered.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/fs.hpp"
#include "support/envelope.hpp"
#include "support/installing.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// acme/tool at `version`: a skill and two placed files.
Json publish_tool(Installing& t, const std::string& version) {
    return t.publish("acme", "tool", version,
                     {{"package.json", R"({"name": "acme/tool", "version": ")" + version +
                                           R"(", "install": {"place": [{"from": "files/*.txt", "to": "placed/"}]}})"},
                      {"files/f1.txt", "f1 " + version},
                      {"files/f2.txt", "f2 " + version},
                      {"skills/use-tool/SKILL.md", "use " + version}});
}

// A file of 1 GiB and a few bytes at `path`, holes but for its ends.
void write_sparse_gib(const stdfs::path& path) {
    const core::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid()) << path;
    ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd.get(), "tail", 4, off_t{1} << 30), 4);
}

// The verb's exit code and the most it held resident, in KiB (GNU time's
// %M, from the child's resource usage).
struct Measured {
    RunResult run;
    long max_kib = -1;
};

Measured measured(Installing& t, const Strings& verb) {
    const stdfs::path out = t.cli.home().parent_path() / "time.out";
    Strings line = {"-f", "%M", "-o", out.string(), ZUVU_EXE};
    line.insert(line.end(), verb.begin(), verb.end());
    Measured m{t.cli.run(line, RunOptions{.timeout = std::chrono::minutes(5), .program = "/usr/bin/time"})};
    if (const auto text = core::fs::read_file_quietly(out)) {
        const auto last = text->find_last_not_of("\n");
        const auto start = text->find_last_of('\n', last);
        m.max_kib = std::stol(text->substr(start == std::string::npos ? 0 : start + 1));
    }
    return m;
}

// A user's 1 GiB file beside a delivered skill, and another over a placed
// file: the upgrade and the uninstall that judge both read them in pieces,
// and stay far below their size in memory.
TEST(PkgDeliveryCost, LargeFilesAreJudgedInBoundedMemory) {
    if (::access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "/usr/bin/time is not installed: no peak to read";
    // Far above what the program needs (its sanitizers included), far below
    // the files.
    constexpr long kBoundKib = 320 * 1024;
    Installing t;
    t.resolve_to(Json::array({publish_tool(t, "1.0.0")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    write_sparse_gib(t.cli.home() / ".claude/skills/use-tool/data.bin");
    write_sparse_gib(t.cli.home() / "project/placed/f1.txt");

    t.resolve_to(Json::array({publish_tool(t, "2.0.0")}));
    const auto upgrade = measured(t, {"pkg", "install", "acme/tool@2.0.0", "--json"});
    ASSERT_EQ(upgrade.run.exit_code, 0) << upgrade.run.describe();
    EXPECT_GT(upgrade.max_kib, 0);
    EXPECT_LT(upgrade.max_kib, kBoundKib) << "the upgrade held the user's file whole";
    // The user's file is theirs: it stays, and the package says so.
    EXPECT_NE(find_hint(upgrade.run.json_out(), "PLACE_SKIPPED_MODIFIED"), nullptr) << upgrade.run.out;
    EXPECT_EQ(stdfs::file_size(t.cli.home() / "project/placed/f1.txt"), (std::uintmax_t{1} << 30) + 4);
    EXPECT_EQ(t.cli.read_file("project/placed/f2.txt"), "f2 2.0.0");

    const auto uninstall = measured(t, {"pkg", "uninstall", "acme/tool", "--json"});
    ASSERT_EQ(uninstall.run.exit_code, 0) << uninstall.run.describe();
    EXPECT_GT(uninstall.max_kib, 0);
    EXPECT_LT(uninstall.max_kib, kBoundKib) << "the uninstall held the user's file whole";
    EXPECT_EQ(stdfs::file_size(t.cli.home() / "project/placed/f1.txt"), (std::uintmax_t{1} << 30) + 4);
    EXPECT_FALSE(stdfs::exists(t.cli.home() / "project/placed/f2.txt"));
}

}  // namespace
}  // namespace vorl_duvu::test
