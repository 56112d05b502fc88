// The skills command's names, the search for a source checkout's copy of a
// skill, and where installed skills live.

#include "commands/skills/skills.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/error.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::commands::skills {
namespace {

namespace stdfs = std::filesystem;
using test::ScratchDir;
using test::write_bytes;

using Names = std::vector<std::string>;

// Given names come back neither sorted nor deduplicated: "publishing" twice yields two entries. An
// empty list is a request for the full set, not for nothing.
TEST(SkillsNames, EmptyMeansAllInOrderGivenNamesKeptAsGiven) {
    EXPECT_EQ(resolve_names({}), (Names{"zuvu-zuzi-cli", "publishing", "installing"}));
    EXPECT_EQ(resolve_names({"installing", "publishing"}), (Names{"installing", "publishing"}));
    EXPECT_EQ(resolve_names({"publishing", "publishing"}), (Names{"publishing", "publishing"}));
}

TEST(SkillsNames, FirstUnknownNameFailsTheWholeList) {
    // Matching is exact, so a capital letter or a trailing space makes a name unknown. In the
    // second row "installing" is valid and "nope" is reported; "Other", also unknown, is not
    // reached.
    for (const auto& [given, named] : std::vector<std::pair<Names, std::string>>{
             {{"Publishing"}, "Publishing"},
             {{"installing", "nope", "Other"}, "nope"},
             {{"publishing "}, "publishing "},
         }) {
        try {
            resolve_names(given);
            // Without this, a call that returned normally would let the row pass unchecked.
            ADD_FAILURE() << named;
        } catch (const Error& e) {
            // The message lists the names in the order resolve_names({}) gives them, so adding or
            // reordering a skill changes both expectations.
            EXPECT_STREQ(e.what(), ("unknown skill '" + named +
                                    "'. Available: zuvu-zuzi-cli, publishing, installing")
                                       .c_str());
        }
    }
}

TEST(SkillsUrl, ContentsApiPath) {
    // The base has no final slash, the form contents_api_base() returns, so the joined URL gets
    // exactly one.
    EXPECT_EQ(skill_url("http://127.0.0.1:9", "publishing"),
              "http://127.0.0.1:9/repos/vorl/zuvu-zuzi-cli/contents/skills/publishing/SKILL.md");
    EXPECT_EQ(reason_phrase(404), "Not Found");
    // A code without a known phrase gives an empty string, not an error.
    EXPECT_EQ(reason_phrase(599), "");
}

struct LocalSkill : ::testing::Test {
    // Must stay the first member: members are initialised in declaration order, and the paths
    // below are built from it.
    ScratchDir dir{"skills-"};
    // dir/1/2/3/4/5/bin holds the executable: the walk covers bin, 5, 4, 3, 2.
    stdfs::path bin = dir.path() / "1/2/3/4/5/bin";
    stdfs::path exe = bin / "zuvu-zuzi";
    stdfs::path cwd = dir.path() / "work";

    // Nothing else here creates these folders, so write_bytes has to make the missing parents.
    void put(const stdfs::path& folder) { write_bytes(folder / "skills/installing/SKILL.md", "text"); }
    std::optional<stdfs::path> find(std::optional<stdfs::path> e = std::nullopt) {
        // No argument means the fixture's executable, so find() cannot express an unknown one;
        // tests needing that call the function directly. The executable is never created, as only
        // its path matters.
        return find_local_skill_from("installing", e ? e : exe, cwd);
    }
};

TEST_F(LocalSkill, NearestOfTheExecutablesFolderAndFourAncestorsWins) {
    // Both are within reach: 1/2/3/4 is the third folder checked and 1/2 the fifth, so the nearer
    // one wins.
    put(dir.path() / "1/2");
    put(dir.path() / "1/2/3/4");
    put(cwd);
    EXPECT_EQ(find(), dir.path() / "1/2/3/4/skills/installing/SKILL.md");
    put(bin);
    EXPECT_EQ(find(), bin / "skills/installing/SKILL.md");
}

TEST_F(LocalSkill, FiveFoldersThenTheWorkingFolder) {
    put(dir.path() / "1");  // sixth folder up: out of reach
    EXPECT_EQ(find(), std::nullopt);
    put(cwd);
    // The walk stopped at its limit of five folders, not at the root, which is what lets the
    // working folder be tried.
    EXPECT_EQ(find(), cwd / "skills/installing/SKILL.md");
    // Only the asked skill counts.
    EXPECT_EQ(find_local_skill_from("publishing", exe, cwd), std::nullopt);
}

TEST_F(LocalSkill, WorkingFolderWhenTheExecutableIsUnknown) {
    put(cwd);
    EXPECT_EQ(find_local_skill_from("installing", std::nullopt, cwd), cwd / "skills/installing/SKILL.md");
    EXPECT_EQ(find_local_skill_from("installing", std::nullopt, std::nullopt), std::nullopt);
}

TEST_F(LocalSkill, WalkEndingAtTheRootSkipsTheWorkingFolder) {
    // Planted so that a fallback to the working folder would find something; nullopt then proves
    // it was not tried.
    put(cwd);
    // /usr/bin, /usr and / are checked; the root has no parent, so the
    // working folder is never tried.
    EXPECT_EQ(find_local_skill_from("installing", stdfs::path("/usr/bin/zuvu-zuzi"), cwd), std::nullopt);
    // A bare file name has an empty parent path, which ends the walk early in the same way.
    EXPECT_EQ(find_local_skill_from("installing", stdfs::path("zuvu-zuzi"), cwd), std::nullopt);
}

// An environment variable set for the test's duration.
struct EnvVar {
    std::string name;
    // Empty when the variable was unset, which the destructor must tell apart from set to an empty
    // string.
    std::optional<std::string> old;
    EnvVar(std::string n, const std::string& value) : name(std::move(n)) {
        // Copied before setenv, which may invalidate the pointer getenv returned. The lookup uses
        // the member because n has been moved from.
        if (const char* v = std::getenv(name.c_str())) old = v;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~EnvVar() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

TEST(SkillsDirs, UnderTheHomeAndOnlyTheClaudeFolderCounts) {
    ScratchDir home("home-");
    // Declared after the folder, so HOME is restored before the folder it names is destroyed.
    EnvVar guard("HOME", home.path().string());
    EXPECT_EQ(skills_dir(), home.path() / ".claude/skills/zuvu-zuzi-cli");
    EXPECT_EQ(codex_skills_dir(), home.path() / ".codex/skills/zuvu-zuzi-cli");

    write_bytes(home.path() / ".codex/skills/zuvu-zuzi-cli/publishing/SKILL.md", "x");
    stdfs::create_directories(home.path() / ".claude/skills/zuvu-zuzi-cli/installing");  // folder, no file
    write_bytes(home.path() / ".claude/skills/zuvu-zuzi-cli/zuvu-zuzi-cli/SKILL.md", "x");
    // Installed means a SKILL.md under the .claude folder: publishing has one only under .codex
    // and installing has just an empty folder, so both read false.
    EXPECT_EQ(listing(), Json::parse(R"([{"name":"zuvu-zuzi-cli","installed":true},)"
                                     R"({"name":"publishing","installed":false},)"
                                     R"({"name":"installing","installed":false}])"));
}

TEST(SkillsApiBase, TestSeamOnlyReachesLoopback) {
    const std::string real = "https://api.github.com";
    // A refused seam falls back to the real base without an error. In the rows with @ after the
    // loopback address, that address is only user information and the host is example.net.
    for (const auto& [seam, base] : std::vector<std::pair<std::string, std::string>>{
             {"", real},
             {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
             {"http://localhost:9", "http://localhost:9"},
             {"http://[::1]:9", "http://[::1]:9"},
             // Anything that would carry the gh token off this machine.
             {"http://127.0.0.1.example.net", real},
             {"http://127.0.0.1@example.net", real},
             {"http://127.0.0.1:80@example.net/", real},
             {"http://example.net#@127.0.0.1", real},
             {"http://example.net/127.0.0.1", real},
             {"127.0.0.1:9", real},
             {"http://127.0.0.2:9", real},
         }) {
        // Scoped to one iteration, so each row starts from the variable's original state.
        EnvVar guard("ZUVU_TEST_CONTENTS_API_BASE", seam);
        EXPECT_EQ(contents_api_base(), base) << seam;
    }
}

}  // namespace
}  // namespace vorl_duvu::commands::skills
