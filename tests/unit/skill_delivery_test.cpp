// Skill delivery into the coding agents' skills roots: which units a package
// ships, the reconcile states (absent, owned, identical, partial, different,
// orphaned), the mirror, the removal, and names that must never become paths.

#include "commands/pkg/install/skills.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "core/durable.hpp"

#include "commands/pkg/install/deliver.hpp"
#include "core/deliveries.hpp"
#include "core/json.hpp"
#include "support/client_fixtures.hpp"
#include "support/mounts.hpp"
#include "support/recorded_change.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::commands::pkg::install {
namespace {

namespace stdfs = std::filesystem;
using test::read_bytes;
using test::write_bytes;
using Names = std::vector<std::string>;

// A throw-away home with a package module directory beside it.
class SkillDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", (dir_.path() / "home").string());
        env_.set("TMPDIR", (dir_.path() / "tmp").string());
        env_.unset("VORLPKG_PREFIX");
        env_.unset("VORL_DUVU_PREFIX");
        stdfs::create_directories(dir_.path() / "home");
        stdfs::create_directories(dir_.path() / "tmp");
        // Every installed module holds its manifest: what the module
        // delivers is judged by the folders that have one.
        write_bytes(mod() / "package.json", "{}");
    }
    stdfs::path mod() const { return dir_.path() / "mod"; }
    stdfs::path home() const { return dir_.path() / "home"; }
    stdfs::path root() const { return home() / ".claude" / "skills"; }
    stdfs::path mirror() const { return home() / ".codex" / "skills"; }

    // skills/flash (SKILL.md, ref/notes.md) and a root SKILL.md naming docs.
    void two_skill_package() {
        write_bytes(mod() / "skills" / "flash" / "SKILL.md", "flash skill");
        write_bytes(mod() / "skills" / "flash" / "ref" / "notes.md", "notes");
        write_bytes(mod() / "SKILL.md", "see docs");
        write_bytes(mod() / "docs" / "a.md", "doc a");
    }

    // A reconcile under a change of its own, committed once it returns, as
    // a run's deliveries are.
    SkillReconcile reconcile(const Names& owned) {
        test::RecordedChange change;
        auto r = reconcile_package_skills(mod(), "app", "board-tools", root(), owned, change.written(), change.txn());
        change.commit();
        return r;
    }

    test::ScratchDir dir_{"skills-"};
    test::EnvGuard env_;
};

std::vector<std::string> unit_names(const std::vector<SkillUnit>& units) {
    std::vector<std::string> out;
    for (const auto& u : units) out.push_back(u.name);
    return out;
}

TEST_F(SkillDelivery, UnitsOfTheThreeLayouts) {
    two_skill_package();
    write_bytes(mod() / "skills" / "notes" / "README.md", "no SKILL.md: not a unit");
    write_bytes(mod() / "node_modules" / "x", "never");
    write_bytes(mod() / ".hidden" / "x", "never");
    auto units = package_skill_units(mod(), "app", "board-tools");
    ASSERT_EQ(unit_names(units), (Names{"flash", "board-tools"}));
    EXPECT_EQ(units[0].files, (UnitFiles{{mod() / "skills" / "flash", ""}}));
    EXPECT_EQ(units[1].files, (UnitFiles{{mod() / "SKILL.md", "SKILL.md"}, {mod() / "docs", "docs"}}));

    // A plugin layout is one unit holding the skills folder whole.
    write_bytes(mod() / ".claude-plugin" / "plugin.json", "{}");
    units = package_skill_units(mod(), "app", "board-tools");
    ASSERT_EQ(unit_names(units), (Names{"board-tools"}));
    EXPECT_EQ(units[0].files, (UnitFiles{{mod() / "SKILL.md", "SKILL.md"},
                                         {mod() / ".claude-plugin", ".claude-plugin"},
                                         {mod() / "skills", "skills"},
                                         {mod() / "docs", "docs"}}));
}

// A folder belongs to the root skill when SKILL.md holds its name as a plain
// substring ("image" in "images"), or by its name in a package of type
// skill; hidden and reserved folders never do.
TEST_F(SkillDelivery, RootEntriesByTypeAndMention) {
    write_bytes(mod() / "SKILL.md", "look at the images and node_modules and .git");
    for (const char* folder : {"scripts", "image", "node_modules", ".git", "other", "skills"})
        write_bytes(mod() / folder / "f", "x");
    write_bytes(mod() / "imgfile", "a file is never a root entry");
    auto names = [&](std::string_view type) {
        Names out;
        for (const auto& p : referenced_root_entries(mod(), type)) out.push_back(p.filename().string());
        return out;
    };
    EXPECT_EQ(names("skill"), (Names{"image", "scripts"}));
    EXPECT_EQ(names("app"), (Names{"image"}));
}

// An empty or ".." slug, or a skill folder named "..", never names the
// skills root itself or a folder beside it.
TEST_F(SkillDelivery, UnsafeNamesAreNeverUnitsNorRemoved) {
    write_bytes(mod() / "SKILL.md", "root");
    for (const char* slug : {"", "..", ".", "a/b"})
        EXPECT_TRUE(package_skill_units(mod(), "app", slug).empty()) << slug;

    write_bytes(home() / ".claude" / "keep.txt", "outside the skills root");
    write_bytes(root() / "mine" / "SKILL.md", "x");
    test::RecordedChange change;
    auto r = reconcile_package_skills(mod(), "app", "", root(), {"..", "", "../..", "mine"}, change.written(),
                                      change.txn());
    EXPECT_EQ(r.removed, (Names{"mine"}));
    remove_delivered_skills(root(), {"..", "", "."}, change.written(), change.txn());
    mirror_delivered_skills(root(), mirror(), {".."}, {}, change.written(), change.txn());
    change.commit();
    EXPECT_EQ(read_bytes(home() / ".claude" / "keep.txt"), "outside the skills root");
    EXPECT_TRUE(stdfs::exists(root()));
    EXPECT_FALSE(stdfs::exists(mirror()));
}

// Each state of a folder under the skills root, one reconcile.
TEST_F(SkillDelivery, ReconcileStates) {
    two_skill_package();
    write_bytes(mod() / "skills" / "same" / "SKILL.md", "same");
    write_bytes(mod() / "skills" / "part" / "SKILL.md", "part");
    write_bytes(mod() / "skills" / "part" / "reference" / "r.md", "ref");
    write_bytes(mod() / "skills" / "other" / "SKILL.md", "ours");
    write_bytes(mod() / "skills" / "mine" / "SKILL.md", "fresh");

    write_bytes(root() / "same" / "SKILL.md", "same");   // identical
    write_bytes(root() / "part" / "SKILL.md", "part");   // partial
    write_bytes(root() / "other" / "SKILL.md", "ours");  // different: an extra file
    write_bytes(root() / "other" / "extra.md", "the user's");
    write_bytes(root() / "mine" / "SKILL.md", "edited by the user");  // owned

    auto r = reconcile({"mine"});
    EXPECT_EQ(r.delivered, (Names{"board-tools", "flash", "mine", "part", "same"}));
    EXPECT_EQ(r.adopted, (Names{"same"}));
    EXPECT_EQ(r.completed, (Names{"part"}));
    EXPECT_EQ(r.collisions, (Names{"other"}));
    EXPECT_TRUE(r.removed.empty());
    EXPECT_EQ(read_bytes(root() / "flash" / "ref" / "notes.md"), "notes");
    EXPECT_EQ(read_bytes(root() / "board-tools" / "docs" / "a.md"), "doc a");
    EXPECT_EQ(read_bytes(root() / "board-tools" / "SKILL.md"), "see docs");
    EXPECT_EQ(read_bytes(root() / "part" / "reference" / "r.md"), "ref");
    EXPECT_EQ(read_bytes(root() / "mine" / "SKILL.md"), "fresh");
    EXPECT_EQ(read_bytes(root() / "other" / "extra.md"), "the user's");

    const auto hints = skill_reconcile_hints("acme/board-tools", r);
    ASSERT_EQ(hints.size(), 4u);
    EXPECT_EQ(hints[0].code, "SKILL_COLLISION");
    EXPECT_EQ(hints[0].message,
              "skill 'other' already exists with different content and wasn't delivered by acme/board-tools; left "
              "it untouched");
    EXPECT_EQ(hints[1].message,
              "acme/board-tools installed 5 skill(s) to ~/.claude/skills: board-tools, flash, mine, part, same");
    EXPECT_EQ(hints[2].message,
              "1 pre-CLI partial skill cop(ies) (content matched, reference files missing) replaced with the full "
              "unit and adopted: part");
    EXPECT_EQ(hints[3].message,
              "1 skill(s) were already in place byte-identical (the package's install script put them there); "
              "recorded as delivered so upgrades and uninstall manage them: same");

    // A collision is reported again on the next reconcile, never recorded.
    EXPECT_EQ(reconcile(r.delivered).collisions, (Names{"other"}));
    // The comparison copies went with their tests.
    EXPECT_TRUE(stdfs::is_empty(dir_.path() / "tmp"));
}

// Version 2 drops a skill: quarantined under its name and the seconds,
// its mirror copy goes; a skill deleted by hand is still reported.
TEST_F(SkillDelivery, OrphanedSkillsAreQuarantinedNotDeleted) {
    write_bytes(mod() / "skills" / "kept" / "SKILL.md", "kept");
    write_bytes(root() / "dropped" / "SKILL.md", "user notes too");
    write_bytes(mirror() / "dropped" / "SKILL.md", "user notes too");
    Json record = Json::object();
    hints::Hints first;
    {
        test::RecordedChange change;
        record["delivered_skills"] = deliver_skills({mod(), "app", "pkg", "acme/pkg", change.written(), change.txn()},
                                                    core::state::RecordView(), first);
        change.commit();
    }

    // The version it replaces, set aside, delivered them.
    const stdfs::path earlier = dir_.path() / "mod.old-1";
    write_bytes(earlier / "package.json", "{}");
    for (const char* name : {"kept", "dropped", "gone"}) write_bytes(earlier / "skills" / name / "SKILL.md", name);
    Json previous = {{"delivered_skills", {"kept", "dropped", "gone", 7}}};
    hints::Hints hints;
    test::RecordedChange change;
    record["delivered_skills"] = deliver_skills(
        {mod(), "app", "pkg", "acme/pkg", change.written(), change.txn(), {earlier}},
        core::state::RecordView(&previous), hints);
    change.commit();
    EXPECT_EQ(record["delivered_skills"], Json({"kept"}));
    EXPECT_FALSE(stdfs::exists(root() / "dropped"));
    EXPECT_FALSE(stdfs::exists(mirror() / "dropped"));

    const auto removed = std::find_if(hints.begin(), hints.end(), [](auto& h) { return h.code == "SKILLS_REMOVED"; });
    ASSERT_NE(removed, hints.end());
    EXPECT_EQ(removed->message,
              "acme/pkg: this version no longer ships 2 skill(s): dropped, gone. The content was NOT deleted; it "
              "moved to ~/.vorl/orphaned-skills");
    ASSERT_TRUE(removed->data);
    const auto paths = (*removed->data)["quarantined"];
    ASSERT_EQ(paths.size(), 1u);
    const stdfs::path q = paths[0].get<std::string>();
    EXPECT_EQ(q.parent_path(), home() / ".vorl" / "orphaned-skills");
    EXPECT_TRUE(q.filename().string().starts_with("dropped-"));
    EXPECT_EQ(read_bytes(q / "SKILL.md"), "user notes too");
}

// Without a recorded change too, a copy another run put at the name chosen
// for the quarantine meanwhile stays as it is, never merged into: this one
// takes the next free name.
TEST_F(SkillDelivery, AQuarantinedCopyPutAtTheChosenNameMeanwhileIsNotMergedInto) {
    write_bytes(mod() / "skills" / "kept" / "SKILL.md", "kept");
    write_bytes(root() / "dropped" / "SKILL.md", "user notes");
    const stdfs::path earlier = dir_.path() / "mod.old-1";
    write_bytes(earlier / "package.json", "{}");
    for (const char* name : {"kept", "dropped"}) write_bytes(earlier / "skills" / name / "SKILL.md", name);
    Json previous = {{"delivered_skills", {"kept", "dropped"}}};
    hints::Hints hints;
    ::setenv("ZUVU_TEST_SWITCH", "quarantine-name-taken", 1);
    std::ostringstream err;
    transaction::Transaction unrecorded("install", err);
    const auto delivered = deliver_skills(
        {mod(), "app", "pkg", "acme/pkg", unrecorded.written(), unrecorded, {earlier}},
        core::state::RecordView(&previous), hints);
    ::unsetenv("ZUVU_TEST_SWITCH");
    EXPECT_EQ(delivered, (Names{"kept"}));
    EXPECT_FALSE(stdfs::exists(root() / "dropped"));
    const auto removed = std::find_if(hints.begin(), hints.end(), [](auto& h) { return h.code == "SKILLS_REMOVED"; });
    ASSERT_NE(removed, hints.end());
    ASSERT_TRUE(removed->data);
    const auto paths = (*removed->data)["quarantined"];
    ASSERT_EQ(paths.size(), 1u);
    const stdfs::path mine = paths[0].get<std::string>();
    ASSERT_TRUE(mine.filename().string().ends_with("-2")) << mine;
    const std::string theirs = mine.filename().string().substr(0, mine.filename().string().size() - 2);
    const stdfs::path quarantine = home() / ".vorl" / "orphaned-skills";
    EXPECT_EQ(read_bytes(mine / "SKILL.md"), "user notes");
    EXPECT_EQ(read_bytes(quarantine / theirs / "SKILL.md"), "another run's copy");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(quarantine), stdfs::directory_iterator()), 2);
}

// What a record may name in the quarantine: a skill the module delivers,
// a dash and the seconds, and a dash and a number after them where another
// copy took that name first; nothing else.
TEST_F(SkillDelivery, ARecordNamesOnlyQuarantinedCopiesOfItsOwnSkills) {
    write_bytes(mod() / "skills" / "dropped" / "SKILL.md", "dropped");
    const auto manifests = core::deliveries::manifests_in({mod()});
    for (const auto& [name, named] : std::vector<std::pair<std::string, bool>>{
             {"dropped-1700000000", true},
             {"dropped-1700000000-2", true},
             {"dropped-0", true},
             {"dropped", false},
             {"dropped-", false},
             {"dropped-x", false},
             {"dropped-1700000000-", false},
             {"dropped--2", false},
             {"dropped-1700000000-2-3", false},
             {"dropped-1700000000-x", false},
             {"other-1700000000", false},
             // The numbers the quarantine gives a copy after the first, and
             // none other: "dropped-1-1700000000" is the copy of a skill
             // named "dropped-1", which this module does not deliver.
             {"dropped-1700000000-100", true},
             {"dropped-1700000000-1", false},
             {"dropped-1700000000-02", false},
             {"dropped-1700000000-101", false},
             {"dropped-1-1700000000", false},
             {"dropped-17-99999999999999999999", false},
         }) {
        EXPECT_EQ(core::deliveries::delivered(core::deliveries::Base::home, ".vorl/orphaned-skills/" + name, true,
                                              manifests, "acme/pkg"),
                  named)
            << name;
    }
}

TEST_F(SkillDelivery, MirrorCopiesOnlyWhatDiffersAndRemovalLeavesForeignFolders) {
    two_skill_package();
    hints::Hints hints;
    Json record = Json::object();
    {
        test::RecordedChange change;
        record["delivered_skills"] = deliver_skills({mod(), "app", "board-tools", "b", change.written(), change.txn()},
                                                    core::state::RecordView(), hints);
        change.commit();
    }
    ASSERT_EQ(hints.back().message,
              "2 skill(s) mirrored to ~/.codex/skills (Codex reads the same SKILL.md format; the ~/.claude tree "
              "stays canonical)");
    EXPECT_EQ(read_bytes(mirror() / "flash" / "ref" / "notes.md"), "notes");
    const auto units = package_skill_units(mod(), "app", "board-tools");
    const auto mirrored = [&](const Names& names) {
        test::RecordedChange change;
        const std::size_t copied = mirror_delivered_skills(root(), mirror(), names, units, change.written(),
                                                           change.txn());
        change.commit();
        return copied;
    };
    EXPECT_EQ(mirrored({"flash", "board-tools", "absent"}), 0u);
    write_bytes(mirror() / "flash" / "stray", "x");
    EXPECT_EQ(mirrored({"flash", "board-tools"}), 1u);
    EXPECT_FALSE(stdfs::exists(mirror() / "flash" / "stray"));
    const auto heal = [&](hints::Hints& said) {
        test::RecordedChange change;
        heal_skills({mod(), "app", "board-tools", "b", change.written(), change.txn()},
                    core::state::RecordEditView(&record), said);
        change.commit();
    };

    // A heal with nothing missing neither reconciles nor mirrors.
    write_bytes(root() / "flash" / "SKILL.md", "drifted");
    hints.clear();
    heal(hints);
    EXPECT_EQ(read_bytes(root() / "flash" / "SKILL.md"), "drifted");
    // ...but the drifted canonical copy is mirrored once.
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0].message,
              "b: 1 skill(s) mirrored to ~/.codex/skills (backfill/heal; Codex reads the same SKILL.md format)");
    EXPECT_EQ(read_bytes(mirror() / "flash" / "SKILL.md"), "drifted");
    // One holding more bytes than the unit delivers is not read for a
    // mirror: the mirror stays as it was.
    write_bytes(root() / "flash" / "SKILL.md", "drifted past the unit's bytes");
    hints.clear();
    heal(hints);
    EXPECT_TRUE(hints.empty());
    EXPECT_EQ(read_bytes(mirror() / "flash" / "SKILL.md"), "drifted");

    // A missing owned skill starts a heal.
    stdfs::remove_all(root() / "board-tools");
    hints.clear();
    heal(hints);
    EXPECT_EQ(read_bytes(root() / "board-tools" / "SKILL.md"), "see docs");

    write_bytes(root() / "foreign" / "SKILL.md", "someone else's");
    hints.clear();
    test::RecordedChange change;
    remove_delivered_skills_of(core::state::RecordView(&record), "acme/board-tools",
                               core::deliveries::manifests_in({mod()}), hints, change.written(), change.txn());
    change.commit();
    EXPECT_FALSE(stdfs::exists(root() / "flash"));
    EXPECT_FALSE(stdfs::exists(mirror() / "board-tools"));
    EXPECT_TRUE(stdfs::exists(root() / "foreign"));
}

// A delivered skill's folders, and their mirror's, get the program's mode
// whatever the umask: no write for the group or others, as the module's
// files they hold.
TEST_F(SkillDelivery, DeliveredFoldersAreWritableByTheirOwnerOnly) {
    two_skill_package();
    struct Umask {
        mode_t before = ::umask(002);
        ~Umask() { ::umask(before); }
    };
    hints::Hints hints;
    {
        const Umask shared_with_the_group;
        test::RecordedChange change;
        deliver_skills({mod(), "app", "board-tools", "b", change.written(), change.txn()}, core::state::RecordView(),
                       hints);
        change.commit();
    }
    for (const stdfs::path& top : {root(), mirror()})
        for (const char* folder : {"flash", "flash/ref", "board-tools", "board-tools/docs"}) {
            struct stat st {};
            ASSERT_EQ(::stat((top / folder).c_str(), &st), 0) << top / folder;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << top / folder;
        }
}

// A file the skills folder has no room for fails the delivery naming the
// file it was to become, never the descriptor's path the program writes it
// through.
TEST_F(SkillDelivery, AFailedWriteNamesTheFileItWasToBecome) {
    const auto volume = test::Mount::tmpfs(root(), "size=16k");
    if (!volume) GTEST_SKIP() << "no small tmpfs to fill: " << test::Mount::why_not();
    write_bytes(mod() / "skills" / "flash" / "SKILL.md", std::string(64 * 1024, 'x'));
    try {
        reconcile({});
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "writing " + (root() / "flash" / "SKILL.md").string() + ": No space left on device");
    }
}

// A heal starts only for a missing skill or a foreign folder it could adopt
// or complete; a collision alone, or a drifted owned copy, starts none.
TEST_F(SkillDelivery, HealStartsOnlyForMissingOrAdoptableFolders) {
    write_bytes(mod() / "skills" / "s" / "SKILL.md", "s");
    write_bytes(mod() / "skills" / "s" / "reference" / "r.md", "r");
    const auto units = package_skill_units(mod(), "app", "pkg");
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // under root()/s
        Names owned;
        bool heal;
    };
    for (const auto& row : std::vector<Row>{
             {"missing, not owned", {}, {}, true},
             {"missing, owned", {}, {"s"}, true},
             {"identical, foreign", {{"SKILL.md", "s"}, {"reference/r.md", "r"}}, {}, true},
             {"partial, foreign", {{"SKILL.md", "s"}}, {}, true},
             {"different, foreign", {{"SKILL.md", "s"}, {"mine.md", "x"}}, {}, false},
             {"drifted, owned", {{"SKILL.md", "edited"}}, {"s"}, false},
         }) {
        stdfs::remove_all(root());
        for (const auto& [rel, content] : row.files) write_bytes(root() / "s" / rel, content);
        EXPECT_EQ(backfill_needs_reconcile(units, root(), row.owned), row.heal) << row.what;
    }
}

// A skill folder that is a link is never followed: no copy of it could be
// set aside for an undo to give back, so it is neither replaced (the
// delivery over it fails), nor quarantined, nor removed: it stays, and the
// folder it points to is never emptied.
TEST_F(SkillDelivery, LinksInTheSkillsRootAreNeverFollowed) {
    write_bytes(mod() / "skills" / "kept" / "SKILL.md", "package copy");
    const stdfs::path work = dir_.path() / "work";
    for (const char* name : {"kept", "dropped", "removed"}) {
        write_bytes(work / name / "SKILL.md", "the user's own");
        stdfs::create_directories(root());
        stdfs::create_symlink(work / name, root() / name);
    }
    try {
        reconcile({"kept", "dropped"});
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), (root() / "kept").string() +
                                             " was not delivered (something other than a folder stands at its "
                                             "name), and it stays");
    }
    // Not owned, the link is another's folder that differs from the unit.
    const auto r = reconcile({"dropped"});
    EXPECT_EQ(r.collisions, (Names{"kept"}));
    EXPECT_EQ(r.removed, (Names{"dropped"}));
    EXPECT_TRUE(r.quarantined.empty());
    {
        test::RecordedChange change;
        const auto left = remove_delivered_skills(root(), {"removed"}, change.written(), change.txn());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].first, root() / "removed");
        change.commit();
    }
    for (const char* name : {"kept", "dropped", "removed"}) {
        EXPECT_TRUE(stdfs::is_symlink(root() / name)) << name;
        EXPECT_EQ(read_bytes(work / name / "SKILL.md"), "the user's own") << name;
    }
}

TEST_F(SkillDelivery, ComparisonsTable) {
    write_bytes(dir_.path() / "a" / "x" / "f", "1");
    write_bytes(dir_.path() / "b" / "x" / "f", "1");
    write_bytes(dir_.path() / "c" / "x" / "f", "2");
    write_bytes(dir_.path() / "d" / "x" / "f", "1");
    write_bytes(dir_.path() / "d" / "y", "extra");
    const auto p = [&](const char* n) { return dir_.path() / n; };
    EXPECT_TRUE(paths_equivalent(p("a"), p("b")));
    EXPECT_FALSE(paths_equivalent(p("a"), p("c")));
    EXPECT_FALSE(paths_equivalent(p("a"), p("d")));
    EXPECT_TRUE(dest_subset_of(p("a"), p("d")));  // extra content in the source does not matter
    EXPECT_FALSE(dest_subset_of(p("d"), p("a")));
    EXPECT_FALSE(dest_subset_of(p("c"), p("d")));  // differing bytes
    EXPECT_FALSE(dest_subset_of(p("missing"), p("a")));
    stdfs::create_directories(p("empty"));
    EXPECT_TRUE(dest_subset_of(p("empty"), p("a")));
}

// What stands in the user's folder is read no further than the bytes the
// package's copy holds there, and no link in it is followed: a sparse file
// of 16 GiB at a file's name is told apart at once (read whole it would
// take minutes), and a link to the very same bytes is no copy of them.
TEST_F(SkillDelivery, ComparisonsReadWithinTheKnownTree) {
    write_bytes(dir_.path() / "pkg" / "x" / "f", "1");
    write_bytes(dir_.path() / "huge" / "x" / "f", "");
    ASSERT_EQ(::truncate((dir_.path() / "huge" / "x" / "f").c_str(), 16LL << 30), 0);
    write_bytes(dir_.path() / "same" / "x" / "f", "1");
    stdfs::create_directories(dir_.path() / "linked" / "x");
    stdfs::create_symlink(dir_.path() / "same" / "x" / "f", dir_.path() / "linked" / "x" / "f");
    stdfs::create_directories(dir_.path() / "linked-folder");
    stdfs::create_directory_symlink(dir_.path() / "same" / "x", dir_.path() / "linked-folder" / "x");
    const auto p = [&](const char* n) { return dir_.path() / n; };
    for (const char* user : {"huge", "linked", "linked-folder"}) {
        SCOPED_TRACE(user);
        EXPECT_FALSE(paths_equivalent(p("pkg"), p(user)));
        EXPECT_FALSE(dest_subset_of(p(user), p("pkg")));
    }
    EXPECT_TRUE(paths_equivalent(p("pkg"), p("same")));
    EXPECT_TRUE(dest_subset_of(p("same"), p("pkg")));
}

}  // namespace
}  // namespace vorl_duvu::commands::pkg::install
