// What a heal reads of a module folder: nothing, when every file of the
// tree still shows the facts the user's own record kept of it when it was
// last summed; each file whose facts moved, when some did, so that a change
// to its bytes is caught however its times were set; everything, when the
// record is one others could have written.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "core/file_systems.hpp"
#include "core/fs.hpp"
#include "support/installing.hpp"
#include "support/strace_lines.hpp"
#include "support/tracing.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr int kFiles = 12;

// acme/tool: kFiles files named "payload-N.bin" of 4 KiB each; with
// `script`, an install script that adds one more file to the folder, so the
// tree is read back rather than summed by the archive's bytes; with `skill`,
// a skill of two files, one of them a payload too.
Json publish_tool(Installing& t, bool script, bool skill = false) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < kFiles; ++i) files["data/payload-" + std::to_string(i) + ".bin"] = std::string(4096, 'a' + i);
    if (script) files["install.sh"] = "echo made > data/payload-made.bin\n";
    if (skill) {
        files["skills/use-tool/SKILL.md"] = "use the tool";
        files["skills/use-tool/payload-skill.bin"] = std::string(4096, 's');
    }
    return t.publish("acme", "tool", "1.0.0", files);
}

// The names holding "payload-" that the traced run (strace -y) opened for
// reading (a descriptor only held, O_PATH, reads nothing), but in the
// agents' skills folders, whose copies a heal compares.
std::set<std::string> payloads_read(const stdfs::path& log_path) {
    std::set<std::string> read;
    const auto log = core::fs::read_file_quietly(log_path);
    if (!log) return read;
    for (const auto& line : strace_lines(*log)) {
        const auto at = line.find("payload-");
        if (at == std::string::npos || line.find("O_PATH") != std::string::npos ||
            line.find(" = -1 ") != std::string::npos || line.find("/.claude/skills/") != std::string::npos ||
            line.find("/.codex/skills/") != std::string::npos)
            continue;
        read.insert(line.substr(at, line.find('"', at) - at));
    }
    return read;
}

// Whether the file system the runner's home lies on keeps the facts a heal
// may believe.
bool keeps_facts(const Installing& t) {
    struct stat st {};
    return ::stat(t.cli.home().c_str(), &st) == 0 && core::fs::keeps_change_facts(st.st_dev) &&
           core::fs::keeps_owners_and_modes(st.st_dev);
}

// The verb run under strace, which logs its opens into a file beside the home.
std::set<std::string> read_by(Installing& t, const stdfs::path& strace, const Strings& verb) {
    const stdfs::path log = t.cli.home().parent_path() / "opens.log";
    stdfs::remove(log);
    const auto r = run_traced(t.cli, strace,
                              {"-f", "-y", "-s", "4096", "-e", "trace=open,openat,openat2", "-o", log.string()}, verb);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    return payloads_read(log);
}

// A heal that finds the tree as installed reads none of its files, whether
// the install summed them by the archive's bytes or read them back after a
// script, and writes nothing either: the facts were settled by the install.
// A skill's mirror is bounded by the bytes the verified tree knows its unit
// holds, not by a copy of the unit made again from the module.
TEST(PkgHealReads, AnUnchangedTreeIsNotReadAgain) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed";
    const struct {
        const char* name;
        bool script;
        bool skill;
        std::size_t files;  // every file, package.json and the script's too
    } rows[] = {
        {"summed by the archive's bytes", false, false, kFiles + 1},
        {"read back after a script", true, false, kFiles + 3},
        {"delivering a skill", false, true, kFiles + 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        if (!keeps_facts(t)) GTEST_SKIP() << "the test's home lies on a file system whose facts are not believed";
        t.resolve_to(Json::array({publish_tool(t, row.script, row.skill)}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool"}).exit_code, 0);
        if (row.skill) {
            ASSERT_EQ(t.cli.read_file(".codex/skills/use-tool/SKILL.md"), "use the tool");
        }
        const Json facts = t.installed()["acme/tool"]["module_facts"];
        ASSERT_TRUE(facts.is_object()) << t.installed().dump(2);
        EXPECT_EQ(facts["files"].size(), row.files) << facts.dump(2);
        const std::string state = t.cli.read_file(kInstalled);
        for (const auto& verb : {Strings{"pkg", "install"}, Strings{"pkg", "ci"}}) {
            SCOPED_TRACE(verb.back());
            t.reg.clear_requests();
            EXPECT_EQ(read_by(t, *strace, verb), std::set<std::string>{});
            EXPECT_TRUE(t.reg.requests_to("/dl/acme/tool-1.0.0.tgz").empty());
            EXPECT_EQ(t.cli.read_file(kInstalled), state);
        }
    }
}

// Bytes rewritten in place at the same size are read at the next heal even
// with the modification time set back: the change time moved. The release
// is installed again, and the files after are as it holds them.
TEST(PkgHealReads, BytesRewrittenInPlaceAreCaught) {
    for (const bool set_back : {false, true}) {
        SCOPED_TRACE(set_back ? "modification time set back" : "as written");
        Installing t;
        t.resolve_to(Json::array({publish_tool(t, false)}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool"}).exit_code, 0);
        const stdfs::path file = t.cli.home() / kPrefix / "acme/tool/data/payload-3.bin";
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        {
            const core::fs::Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(fd.valid());
            ASSERT_EQ(::pwrite(fd.get(), "Z", 1, 100), 1);
        }
        if (set_back) {
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        }
        t.reg.clear_requests();
        const auto r = t.cli.run({"pkg", "install", "acme/tool"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.reg.requests_to("/dl/acme/tool-1.0.0.tgz").size(), 1u);
        EXPECT_EQ(t.cli.read_file(std::string(kPrefix) + "/acme/tool/data/payload-3.bin"), std::string(4096, 'd'));
    }
}

// The facts of a record read from a state file a shared group could write are
// anyone's word: the uninstall that judges the folder reads it whole, where
// with the user's own record it reads none of it.
TEST(PkgHealReads, FactsOthersCouldHaveWrittenAreNotBelieved) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "a state file in a shared group needs root";
    for (const mode_t mode : {0644, 0664}) {
        SCOPED_TRACE(mode);
        Installing t;
        if (!keeps_facts(t)) GTEST_SKIP() << "the test's home lies on a file system whose facts are not believed";
        t.resolve_to(Json::array({publish_tool(t, false)}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/tool"}).exit_code, 0);
        // A group others are in: one that is the user's alone lets no one
        // else write.
        ASSERT_EQ(::chown((t.cli.home() / kInstalled).c_str(), static_cast<uid_t>(-1), 65534), 0);
        ASSERT_EQ(::chmod((t.cli.home() / kInstalled).c_str(), mode), 0);
        const auto read = read_by(t, *strace, {"pkg", "uninstall", "acme/tool"});
        EXPECT_EQ(read.size(), mode == 0644 ? 0u : static_cast<std::size_t>(kFiles));
        EXPECT_FALSE(t.cli.exists(std::string(kPrefix) + "/acme/tool"));
    }
}

}  // namespace
}  // namespace vorl_duvu::test
