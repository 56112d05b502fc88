// Which zuvu-zuzi copies the search path resolves, and when one shadows the
// managed install.

#include "commands/path_checks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::commands::path_checks {
namespace {

namespace stdfs = std::filesystem;
using test::ScratchDir;
using test::write_bytes;

struct PathFixture : ::testing::Test {
    // Has to stay the first member: members are initialised in order of declaration, and a, b and
    // home are built from its path.
    ScratchDir dir{"path-"};
    stdfs::path a = dir.path() / "a";
    stdfs::path b = dir.path() / "b";
    stdfs::path home = dir.path() / "home";

    void SetUp() override {
        write_bytes(a / "zuvu-zuzi", "#!/bin/sh\n", 0755);
        write_bytes(b / "zuvu-zuzi", "plain, not executable", 0644);
        // Home starts without a managed copy, so a test that needs one has to write it first.
        stdfs::create_directories(home);
    }
};

TEST_F(PathFixture, ResolutionsFollowSearchOrderWithoutRepeats) {
    const std::string A = (a / "zuvu-zuzi").string();
    const std::string B = (b / "zuvu-zuzi").string();
    // A trailing slash joins to the same text; a non-executable file counts.
    const std::string path = b.string() + ":" + a.string() + "/:" + dir.path().string() + "/none:" + a.string();
    // Of the four entries b comes first, a second, "none" holds no such file, and the last one
    // repeats a, which leaves B and then A.
    EXPECT_EQ(path_resolutions_in(path), (std::vector<std::string>{B, A}));
    EXPECT_TRUE(path_resolutions_in(std::nullopt).empty());
}

TEST_F(PathFixture, ResolutionsSkipFoldersAndListLinksUnderTheirOwnPath) {
    // A folder that merely bears the program's name is not a copy of it, so the entry "d" adds
    // nothing to the result.
    stdfs::create_directories(dir.path() / "d" / "zuvu-zuzi");
    stdfs::create_directories(dir.path() / "l");
    stdfs::create_symlink(a / "zuvu-zuzi", dir.path() / "l" / "zuvu-zuzi");
    const std::string path = (dir.path() / "d").string() + ":" + (dir.path() / "l").string() + ":" + a.string();
    // The link and its target are both listed, because repeats are judged by path text and not by
    // the file they lead to.
    EXPECT_EQ(path_resolutions_in(path), (std::vector<std::string>{(dir.path() / "l" / "zuvu-zuzi").string(),
                                                                   (a / "zuvu-zuzi").string()}));
}

TEST_F(PathFixture, EmptyEntryMeansTheWorkingFolder) {
    const stdfs::path before = stdfs::current_path();
    stdfs::current_path(a);
    const auto found = path_resolutions_in(":" + b.string());
    // The working folder belongs to the whole process, so it is put back before the result is
    // checked.
    stdfs::current_path(before);
    // The leading colon makes an empty first entry. Its match is the bare relative name, not the
    // full path through a.
    EXPECT_EQ(found, (std::vector<std::string>{"zuvu-zuzi", (b / "zuvu-zuzi").string()}));
}

TEST_F(PathFixture, ShadowHintOnlyWhenAnotherCopyComesFirstAndTheManagedOneExists) {
    const std::string A = (a / "zuvu-zuzi").string();
    const stdfs::path managed = managed_exe_path(home);
    EXPECT_EQ(managed, home / ".local/bin/zuvu-zuzi");

    // No managed install: no hint, whatever is on PATH.
    EXPECT_FALSE(path_shadow_hint_for({A}, home));

    // From here on the managed copy exists, so the next two calls give no hint for other reasons:
    // nothing was found on the path, or there is no home folder.
    write_bytes(managed, "managed", 0755);
    EXPECT_FALSE(path_shadow_hint_for({}, home));
    EXPECT_FALSE(path_shadow_hint_for({A}, std::nullopt));
    // The managed copy first, others after it: no hint.
    EXPECT_FALSE(path_shadow_hint_for({managed.string(), A}, home));

    // A stands before the managed path, so A is reported as the copy that shadows it.
    const auto hint = path_shadow_hint_for({A, managed.string()}, home);
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->level, hints::Level::warn);
    EXPECT_EQ(hint->code, "PATH_SHADOWED");
    EXPECT_EQ(hint->message,
              "`zuvu-zuzi` resolves to " + A + ", which SHADOWS the managed install at " + managed.string() +
                  ". Whatever that binary is (a legacy v1-era CLI, a local build), it is not what pkg install "
                  "maintains, and it will read as the CLI 'downgrading' or losing verbs mid-session");
    EXPECT_EQ(hint->action, "compare `" + A + " --version` with `" + managed.string() +
                                " --version`; if the shadowing binary is a relic, remove it (or reorder PATH so "
                                "~/.local/bin wins). The managed binary is the one auto-update maintains");
    // The advice is only worded in the action; no command is offered to run.
    EXPECT_FALSE(hint->cmd);
    EXPECT_FALSE(hint->data);
}

TEST_F(PathFixture, ALinkToTheManagedCopyStillShadowsIt) {
    const stdfs::path managed = managed_exe_path(home);
    write_bytes(managed, "managed", 0755);
    stdfs::create_directories(dir.path() / "l");
    stdfs::create_symlink(managed, dir.path() / "l" / "zuvu-zuzi");
    const auto found = path_resolutions_in((dir.path() / "l").string() + ":" + managed.parent_path().string());
    ASSERT_EQ(found.size(), 2u);
    // The link leads to the managed file itself, yet its path comes first and differs from the
    // managed path, and that is enough for a hint.
    EXPECT_TRUE(path_shadow_hint_for(found, home));
}

}  // namespace
}  // namespace vorl_duvu::commands::path_checks
