// The words a run leaves the user: a file is named by the path the user
// knows (the harness fails every run that names one through a descriptor,
// "/proc/self/fd/"), a hint's command works when typed after the run, and a
// folder that takes no change is named as the folder that could not be
// written, never through a file the run never made.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/delivering.hpp"
#include "support/envelope.hpp"
#include "support/installing.hpp"
#include "support/mounts.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// A placed file the user changed stays through an upgrade; the hint's
// command, run after the run has ended, copies the package's file over it.
TEST(TrueNames, TheCopyHintOfAChangedPlacedFileWorksAfterTheRun) {
    Installing t;
    t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
    ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
    t.cli.write_file("project/placed/f1.txt", "the user's own");
    t.resolve_to(Json::array({publish_delivering(t, "2.0.0")}));

    const auto r = t.cli.run({"pkg", "install", "acme/tool@2.0.0", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "the user's own");
    const Json env = r.json_out();
    const Json* skipped = find_hint(env, "PLACE_SKIPPED_MODIFIED");
    ASSERT_NE(skipped, nullptr) << r.out;
    const std::string cmd = (*skipped)["cmd"].get<std::string>();
    const std::string module = (t.cli.home() / kPrefix / "acme/tool/files/f1.txt").string();
    EXPECT_EQ(cmd, "cp " + module + " " + (t.cli.home() / "project/placed/f1.txt").string());

    const auto copied = t.cli.run({"-c", cmd}, {.program = "/bin/sh"});
    ASSERT_EQ(copied.exit_code, 0) << copied.describe();
    EXPECT_EQ(t.cli.read_file("project/placed/f1.txt"), "two 1");
}

// A read-only folder (a read-only bind mount: root ignores modes) is named
// as the folder that could not be written: a clone into a folder below it,
// and an uninstall of a project on it, whose prefix takes no kept copy of
// its state.
TEST(TrueNames, AReadOnlyFolderIsNamedAsTheFolderThatCouldNotBeWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
    struct Row {
        std::string name;
        Strings verb;
        std::string frozen;  // below the home
        std::string named;   // below the home: the folder the error names
    };
    const std::vector<Row> rows = {
        {"a clone below a read-only folder",
         {"repo", "clone", "acme/board", "--dir", "HOME/ro/wc", "--json"},
         "ro",
         "ro"},
        {"an uninstall in a read-only project", {"pkg", "uninstall", "acme/tool", "--json"}, "project", kPrefix},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        t.resolve_to(Json::array({publish_delivering(t, "1.0.0")}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool@1.0.0"}).exit_code, 0);
        stdfs::create_directories(t.cli.home() / row.frozen);
        const auto frozen = Mount::read_only(t.cli.home() / row.frozen);
        if (!frozen) GTEST_SKIP() << Mount::why_not();

        Strings verb = row.verb;
        for (auto& word : verb)
            if (word.starts_with("HOME/")) word = (t.cli.home() / word.substr(5)).string();
        const auto r = t.cli.run(verb);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_NE(r.err.find((t.cli.home() / row.named).string() + " cannot be written: Read-only file system"),
                  std::string::npos)
            << r.describe();
        EXPECT_EQ(r.describe().find(".before-"), std::string::npos) << "a copy the run never made is named";
    }
}

}  // namespace
}  // namespace vorl_duvu::test
