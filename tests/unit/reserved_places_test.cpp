// The places no package may deliver to: what the program writes itself and
// what another delivery owns, judged where the writers would write (links to
// the base followed, case folded, a second name of a folder by identity), and
// the record's allow-list agreeing with it.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/deliveries.hpp"
#include "support/client_fixtures.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::core::deliveries {
namespace {

namespace stdfs = std::filesystem;
using test::write_bytes;

// A home with the program's places in it, its configuration folder inside
// the workspace (so a placed file could reach it), a project with its .git,
// the agent's local settings a link to a file kept elsewhere, and (as root)
// a second name of the prefix by a bind mount. `linked_home`: HOME names the
// home through a link.
class ReservedPlaces : public ::testing::Test {
protected:
    void SetUp() override {
        const stdfs::path home = dir_.path() / "home";
        stdfs::create_directories(home / "project/vorl_modules/acme/dl/files");
        stdfs::create_directories(home / "project/code/.git/hooks");
        stdfs::create_directories(home / ".claude/skills/dl");
        write_bytes(home / ".claude/settings.json", "{}");
        write_bytes(home / "dotfiles/local.json", "{}");
        stdfs::create_symlink("../dotfiles/local.json", home / ".claude/settings.local.json");
        stdfs::create_directory_symlink(home, dir_.path() / "home-link");
        env_.unset("VORLPKG_PREFIX");
        env_.unset("VORL_DUVU_PREFIX");
        env_.set("XDG_CONFIG_HOME", (home / "project/settings").string());
        stdfs::create_directories(home / "project/mirror");
        if (::geteuid() == 0 && ::mount((home / "project/vorl_modules").c_str(), (home / "project/mirror").c_str(),
                                        nullptr, MS_BIND, nullptr) == 0)
            mirrored_ = true;
    }
    void TearDown() override {
        if (mirrored_) ::umount2((dir_.path() / "home/project/mirror").c_str(), MNT_DETACH);
    }
    void use_home(bool linked) { env_.set("HOME", (dir_.path() / (linked ? "home-link" : "home")).string()); }

    test::ScratchDir dir_{"reserved-"};
    test::EnvGuard env_;
    bool mirrored_ = false;
};

TEST_F(ReservedPlaces, EachPlaceIsRefusedAndTheRestIsNot) {
    struct Case {
        Base base;
        std::string rel;
        Reach reach;
        std::string why;  // a part of the reason; empty: allowed
    };
    const Case cases[] = {
        {Base::home, ".claude/settings.json", Reach::file, "is the agent's settings, which this program edits"},
        {Base::home, ".CLAUDE/Settings.Json", Reach::file, "is the agent's settings"},
        // A long s folds to "s" where the file system folds case.
        {Base::home, ".claude/\u017Fettings.json", Reach::file, "is the agent's settings"},
        {Base::home, ".claude/settings.local.json", Reach::file, "is the agent's local settings"},
        // Where the local settings' link leads.
        {Base::home, "dotfiles/local.json", Reach::file, "is the agent's local settings"},
        {Base::home, ".claude/hooks/update.sh", Reach::file, ""},
        {Base::home, ".claude", Reach::file, "is on the way to a skills root"},
        {Base::home, ".claude/skills/dl/SKILL.md", Reach::file, "lies inside a skills root"},
        {Base::home, ".codex/skills", Reach::file, "is a skills root"},
        {Base::home, ".vorl/automode-region.json", Reach::file, "is the region ledger"},
        {Base::home, ".vorl/orphaned-skills/dl-1700000000/SKILL.md", Reach::file,
         "lies inside the quarantine of skills"},
        {Base::home, ".vorl/session.json", Reach::file, "lies inside this program's folder"},
        {Base::home, "project/./vorl_modules//.operation.json", Reach::file, "lies inside the package prefix"},
        {Base::home, "project/code/.git/hooks/pre-commit", Reach::file, "lies inside a project's .git folder"},
        {Base::home, "project/code/.Git", Reach::file, "is a project's .git folder"},
        {Base::home, "project/../.claude/settings.json", Reach::file, "leaves"},
        {Base::home, "notes/todo.md", Reach::file, ""},
        {Base::workspace, "vorl_modules", Reach::folder, "is the package prefix"},
        {Base::workspace, "vorl_modules/acme/dl/files", Reach::folder, "lies inside the package prefix"},
        {Base::workspace, "Vorl_Modules/.installed.json", Reach::file, "lies inside the package prefix"},
        {Base::workspace, "vorl_modules/.cache", Reach::folder, "lies inside the package prefix"},
        {Base::workspace, "settings/zuvu-zuzi/config.json", Reach::file,
         "lies inside this program's configuration folder"},
        {Base::workspace, "settings", Reach::file, "is on the way to this program's configuration folder"},
        // A folder that holds a place takes files beside it.
        {Base::workspace, ".", Reach::folder, ""},
        {Base::workspace, "settings", Reach::folder, ""},
        {Base::workspace, "project-content/layouts/a.json", Reach::file, ""},
    };
    for (const bool linked : {false, true}) {
        use_home(linked);
        const Reserved reserved;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.rel + (linked ? " (HOME through a link)" : ""));
            const auto why = reserved.refusal(c.base, c.rel, c.reach);
            // Reached through its folder once, as the many files placed in
            // one folder are: the same answer in the same words.
            if (const auto slash = c.rel.rfind('/'); slash != std::string::npos) {
                auto folder = reserved.reach(c.base, c.rel.substr(0, slash));
                const auto inside = reserved.refusal_inside(folder, c.rel.substr(slash + 1), c.reach);
                if (folder.why)
                    EXPECT_TRUE(inside);
                else
                    EXPECT_EQ(inside, why);
            }
            if (c.why.empty()) {
                EXPECT_FALSE(why) << *why;
                continue;
            }
            ASSERT_TRUE(why);
            EXPECT_NE(why->find(c.why), std::string::npos) << *why;
        }
        if (!mirrored_) continue;
        // The same folder by a second name.
        const auto why = reserved.refusal(Base::workspace, "mirror/.installed.json", Reach::file);
        ASSERT_TRUE(why);
        EXPECT_NE(why->find("lies inside the package prefix"), std::string::npos) << *why;
    }
    if (!mirrored_) GTEST_SKIP() << "a bind mount needs root: the second name of a folder was not tried";
}

// The reason names both paths as the user knows them.
TEST_F(ReservedPlaces, TheReasonNamesTheDestinationAndThePlace) {
    use_home(false);
    const stdfs::path home = dir_.path() / "home";
    EXPECT_EQ(Reserved().refusal(Base::workspace, "vorl_modules/acme/dl/files/x", Reach::file),
              (home / "project/vorl_modules/acme/dl/files/x").string() + " lies inside the package prefix " +
                  (home / "project/vorl_modules").string() +
                  ", which holds this program's state and every package's module");
}

// A record's word for a placed or managed file at such a place is not the
// package's delivery, whatever its manifest names: no undo or uninstall
// touches it.
TEST_F(ReservedPlaces, TheRecordsAllowListRefusesThemToo) {
    use_home(false);
    const stdfs::path mod = dir_.path() / "mod";
    write_bytes(mod / "package.json",
                R"({"install": {"place": [{"from": "state/*", "to": "vorl_modules/"}, {"from": "f/*", "to": "out/"}]},
                    "managed_files": [{"src": "s", "dest": "~/.vorl/session.json"},
                                      {"src": "h", "dest": "~/.claude/hooks/h.sh"}]})");
    const auto manifests = manifests_in({mod});
    EXPECT_FALSE(delivered(Base::workspace, "vorl_modules/.operation.json", false, manifests, "acme/p"));
    EXPECT_TRUE(delivered(Base::workspace, "out/a.txt", false, manifests, "acme/p"));
    EXPECT_FALSE(delivered(Base::home, ".vorl/session.json", false, manifests, "acme/p"));
    EXPECT_TRUE(delivered(Base::home, ".claude/hooks/h.sh", false, manifests, "acme/p"));
}

}  // namespace
}  // namespace vorl_duvu::core::deliveries
