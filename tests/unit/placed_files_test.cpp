// Placed files (the workspace copies with their SHA-1 ledger) and managed
// files (deployed copies under the home kept equal to the package's own).

#include "commands/pkg/install/placed.hpp"

#include <gtest/gtest.h>

#include "core/durable.hpp"
#include "core/intent.hpp"

#include <sys/stat.h>

#include <functional>
#include <string_view>

#include "commands/pkg/install/deliver.hpp"
#include "support/client_fixtures.hpp"
#include "support/mounts.hpp"
#include "support/recorded_change.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::commands::pkg::install {
namespace {

namespace stdfs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

std::vector<std::string> codes(const hints::Hints& hints) {
    std::vector<std::string> out;
    for (const auto& h : hints) out.push_back(h.code);
    return out;
}

unsigned mode_of(const stdfs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A home whose workspace is home/project (the default prefix).
class PlacedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", home().string());
        env_.unset("VORLPKG_PREFIX");
        env_.unset("VORL_DUVU_PREFIX");
    }
    stdfs::path home() const { return dir_.path() / "home"; }
    stdfs::path mod() const { return dir_.path() / "mod"; }
    stdfs::path ws() const { return home() / "project"; }
    void manifest(const Json& m) const { write_bytes(mod() / "package.json", core::json::to_compact(m)); }
    // Each writer runs under a change of its own, committed once it returns,
    // as a run's deliveries are.
    static void place(const stdfs::path& module, std::string_view name, Json& record, hints::Hints& hints) {
        test::RecordedChange change(std::string{name});
        reconcile_placed_files(module, name, core::state::RecordEditView(&record), hints, change.written(),
                               change.txn());
        change.commit();
    }
    void manage(std::string_view name, hints::Hints& hints) const {
        test::RecordedChange change(std::string{name});
        reconcile_managed_files(mod(), name, hints, change.written(), change.txn());
        change.commit();
    }
    void remove(const Json& record, std::string_view name, hints::Hints& hints) const {
        test::RecordedChange change(std::string{name});
        remove_placed_files(core::state::RecordView(&record), name, core::deliveries::manifests_in({mod()}), hints,
                            change.written(), change.txn());
        change.commit();
    }

    test::ScratchDir dir_{"placed-"};
    test::EnvGuard env_;
};

TEST(PlacedFilesDigest, Sha1Hex) {
    EXPECT_EQ(content_sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(content_sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(PlacedFiles, DefaultLayoutPlacementOfABoardOrProject) {
    manifest({{"kind", "project"}});
    write_bytes(mod() / "layouts" / "a.json", "A");
    write_bytes(mod() / "layouts" / "b.json", "B");
    write_bytes(mod() / "layouts" / "notes.txt", "not placed");
    Json record = Json::object();
    hints::Hints hints;
    place(mod(), "acme/p", record, hints);
    EXPECT_EQ(read_bytes(ws() / "project-content" / "layouts" / "a.json"), "A");
    EXPECT_FALSE(stdfs::exists(ws() / "project-content" / "layouts" / "notes.txt"));
    EXPECT_EQ(record["placed_files"], (Json{{"project-content/layouts/a.json", content_sha1("A")},
                                            {"project-content/layouts/b.json", content_sha1("B")}}));
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0].message,
              "acme/p: 2 payload file(s) placed into project-content/layouts (vorl_modules stays the versioned "
              "source of truth; uninstall removes unmodified placements)");

    // An app gets no default placement; the record stays as it was.
    manifest({{"kind", "app"}});
    Json untouched = Json::object();
    hints.clear();
    place(mod(), "acme/p", untouched, hints);
    EXPECT_EQ(untouched, Json::object());
    EXPECT_TRUE(hints.empty());
}

// The manifest is read through a link only in a linked checkout (a module
// folder that is itself a link to the user's own folder); an installed
// module's package.json that is a link places nothing.
TEST_F(PlacedFiles, ALinkedManifestIsFollowedOnlyInALinkedCheckout) {
    const stdfs::path checkout = dir_.path() / "checkout";
    write_bytes(checkout / "shared" / "manifest.json",
                core::json::to_compact(Json{{"install", {{"place", {{{"from", "a.cfg"}, {"to", "tools/"}}}}}}}));
    write_bytes(checkout / "a.cfg", "A");
    stdfs::create_symlink("shared/manifest.json", checkout / "package.json");
    const stdfs::path linked = dir_.path() / "linked";
    stdfs::create_directory_symlink(checkout, linked);

    for (const auto& [module_dir, placed] : {std::pair{linked, true}, std::pair{checkout, false}}) {
        SCOPED_TRACE(module_dir.string());
        stdfs::remove_all(ws());
        Json record = Json::object();
        hints::Hints hints;
        place(module_dir, "p", record, hints);
        EXPECT_EQ(stdfs::exists(ws() / "tools" / "a.cfg"), placed);
        EXPECT_EQ(record.contains("placed_files"), placed);
    }
}

// Upgrades: an untouched workspace file is refreshed, an edited one is left
// alone with the copy command, an identical one is only recorded.
TEST_F(PlacedFiles, UpgradeRespectsTheUsersEdits) {
    manifest({{"install", {{"place", {{{"from", "assets/*"}, {"to", "tools/"}}}}}}});
    write_bytes(mod() / "assets" / "kept.cfg", "v1");
    write_bytes(mod() / "assets" / "edited.cfg", "v1");
    write_bytes(mod() / "assets" / "sub" / "deep.cfg", "never: no recursion");
    Json previous = Json::object();
    hints::Hints hints;
    place(mod(), "p", previous, hints);
    ASSERT_EQ(previous["placed_files"].size(), 2u);

    write_bytes(ws() / "tools" / "edited.cfg", "the user's edit");
    write_bytes(mod() / "assets" / "kept.cfg", "v2");
    write_bytes(mod() / "assets" / "edited.cfg", "v2");
    Json record = Json::object();
    hints.clear();
    {
        test::RecordedChange change("p");
        deliver_files({mod(), "app", "p", "p", change.written(), change.txn()}, core::state::RecordView(&previous),
                      core::state::RecordEditView(&record), hints);
        change.commit();
    }
    EXPECT_EQ(read_bytes(ws() / "tools" / "kept.cfg"), "v2");
    EXPECT_EQ(read_bytes(ws() / "tools" / "edited.cfg"), "the user's edit");
    EXPECT_EQ(record["placed_files"]["tools/kept.cfg"], content_sha1("v2"));
    EXPECT_EQ(record["placed_files"]["tools/edited.cfg"], content_sha1("v1"));
    ASSERT_EQ(codes(hints), (std::vector<std::string>{"PLACE_SKIPPED_MODIFIED", "FILES_PLACED"}));
    EXPECT_EQ(hints[0].message,
              "p: tools/edited.cfg differs from what this package would place and is not a file the CLI placed; "
              "left untouched");
    EXPECT_EQ(hints[0].cmd,
              "cp " + (mod() / "assets" / "edited.cfg").string() + " " + (ws() / "tools" / "edited.cfg").string());

    // Nothing changed: nothing written, no FILES_PLACED.
    hints.clear();
    place(mod(), "p", record, hints);
    EXPECT_EQ(codes(hints), (std::vector<std::string>{"PLACE_SKIPPED_MODIFIED"}));

    // Uninstall removes the unmodified placement only; the user's edit is
    // theirs, and stays without a word.
    hints.clear();
    remove(record, "p", hints);
    EXPECT_FALSE(stdfs::exists(ws() / "tools" / "kept.cfg"));
    EXPECT_EQ(read_bytes(ws() / "tools" / "edited.cfg"), "the user's edit");
    EXPECT_EQ(codes(hints), std::vector<std::string>{});
}

// A rule taking everything at the module's top passes over the mark a
// change keeps there while it runs: the program's, no file of the release.
TEST_F(PlacedFiles, TheMarkAtTheModulesTopIsNeverPlaced) {
    manifest({{"install", {{"place", {{{"from", "*"}, {"to", "all/"}}}}}}});
    write_bytes(mod() / "notes.txt", "notes");
    write_bytes(mod() / std::string(core::state::kMadeMark), "a change's mark");
    Json record = Json::object();
    hints::Hints hints;
    place(mod(), "p", record, hints);
    EXPECT_EQ(read_bytes(ws() / "all" / "notes.txt"), "notes");
    EXPECT_FALSE(stdfs::exists(ws() / "all" / std::string(core::state::kMadeMark)));
    EXPECT_FALSE(record["placed_files"].contains("all/" + std::string(core::state::kMadeMark)));
}

TEST_F(PlacedFiles, EntriesThatWouldLeaveTheWorkspaceAreRefused) {
    manifest({{"install",
               {{"place",
                 {{{"from", "../x"}, {"to", "a/"}},
                  {{"from", "f*"}, {"to", "/etc"}},
                  {{"from", "f*"}, {"to", ""}},
                  {{"from", "f*"}, {"to", "///"}},
                  {{"from", "a*b*c"}, {"to", "ok//"}},
                  "not an object"}}}}});
    write_bytes(mod() / "a1b*c", "matches: the second star is literal");
    write_bytes(mod() / "a1b2c", "no match");
    Json record = Json::object();
    hints::Hints hints;
    place(mod(), "p", record, hints);
    EXPECT_EQ(codes(hints), (std::vector<std::string>{"PLACE_INVALID", "PLACE_INVALID", "PLACE_INVALID",
                                                      "PLACE_INVALID", "FILES_PLACED"}));
    EXPECT_EQ(hints[0].message, "p: install.place entry refused (paths must be relative with no ..): ../x -> a/");
    EXPECT_EQ(hints[2].message,
              "p: install.place entry refused (\"to\" must name a folder inside the workspace, e.g. "
              "\"project-content/\"): f* -> ");
    EXPECT_EQ(record["placed_files"], (Json{{"ok/a1b*c", content_sha1("matches: the second star is literal")}}));

    // A ledger key naming "../x" never deletes outside the workspace.
    write_bytes(home() / "x", "precious");
    const Json unsafe{{"placed_files", {{"../x", content_sha1("precious")}, {"/x", content_sha1("precious")}}}};
    hints.clear();
    remove(unsafe, "p", hints);
    EXPECT_EQ(read_bytes(home() / "x"), "precious");
    EXPECT_EQ(codes(hints), std::vector<std::string>{});
}

TEST_F(PlacedFiles, ManagedFilesAreReassertedWithTheirMode) {
    manifest({{"managed_files",
               {{{"src", "hooks/update.sh"}, {"dest", "~/.agent/hooks/update.sh"}, {"mode", "0o4755"}},
                {{"src", "hooks/cfg"}, {"dest", "~/.agent/cfg"}},
                {{"src", "hooks/cfg"}, {"dest", "/etc/cfg"}},
                {{"src", "../escape"}, {"dest", "~/.agent/x"}},
                {{"src", "hooks/cfg"}, {"dest", "~/../outside"}}}}});
    write_bytes(mod() / "hooks" / "update.sh", "#!/bin/sh\n");
    write_bytes(mod() / "hooks" / "cfg", "cfg");
    write_bytes(home() / ".agent" / "cfg", "drifted");
    hints::Hints hints;
    manage("acme/hook", hints);
    EXPECT_EQ(read_bytes(home() / ".agent" / "hooks" / "update.sh"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(home() / ".agent" / "hooks" / "update.sh"), 0755u);  // never set-user-id
    EXPECT_EQ(read_bytes(home() / ".agent" / "cfg"), "cfg");
    EXPECT_FALSE(stdfs::exists(dir_.path() / "outside"));
    ASSERT_EQ(codes(hints),
              (std::vector<std::string>{"MANAGED_FILE_REASSERTED", "MANAGED_FILE_REASSERTED", "MANAGED_FILE_REFUSED"}));
    EXPECT_EQ(hints[0].message,
              "acme/hook: the deployed file ~/.agent/hooks/update.sh was MISSING vs the package's canonical copy and "
              "was re-asserted. This is how a clobbered update hook (or any shared deployed artifact) heals without "
              "waiting for a version bump");
    EXPECT_NE(hints[1].message.find("~/.agent/cfg had DRIFTED from the package's"), std::string::npos);
    EXPECT_NE(hints[2].message.find("~/../outside"), std::string::npos);

    hints.clear();
    manage("acme/hook", hints);
    EXPECT_EQ(codes(hints), (std::vector<std::string>{"MANAGED_FILE_REFUSED"}));
}

// The canonical copy goes through the sibling "<name>.vorl-managed-new" in
// the deployed file's folder: a link left at that name is replaced, never
// written through, and nothing is written through a folder link below home.
// "./" and "//" pieces name the folder they always meant.
TEST_F(PlacedFiles, ManagedFilesNeverWriteThroughALink) {
    manifest({{"managed_files",
               {{{"src", "hooks/cfg"}, {"dest", "~/.agent/cfg.json"}},
                {{"src", "hooks/cfg"}, {"dest", "~/./tools//cfg"}},
                {{"src", "hooks/cfg"}, {"dest", "~/linked/cfg"}}}}});
    write_bytes(mod() / "hooks" / "cfg", "cfg");
    const stdfs::path outside = dir_.path() / "outside";
    write_bytes(outside / "victim", "precious");
    stdfs::create_directories(home() / ".agent");
    stdfs::create_symlink(outside / "victim", home() / ".agent" / "cfg.vorl-managed-new");
    stdfs::create_directory_symlink(outside, home() / "linked");
    hints::Hints hints;
    manage("acme/hook", hints);
    EXPECT_EQ(read_bytes(home() / ".agent" / "cfg.json"), "cfg");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(home() / ".agent" / "cfg.vorl-managed-new")));
    EXPECT_EQ(read_bytes(home() / "tools" / "cfg"), "cfg");
    EXPECT_EQ(read_bytes(outside / "victim"), "precious");
    EXPECT_FALSE(stdfs::exists(outside / "cfg"));
    EXPECT_EQ(stdfs::directory_iterator(outside)->path().filename(), "victim");
    // The refused one is named, not skipped in silence.
    ASSERT_EQ(codes(hints), (std::vector<std::string>{"MANAGED_FILE_REASSERTED", "MANAGED_FILE_REASSERTED",
                                                      "MANAGED_FILE_NOT_WRITTEN"}));
    EXPECT_TRUE(hints[2].message.starts_with("acme/hook: managed file ~/linked/cfg was not written ("))
        << hints[2].message;
}

// A file the disk has no room for is told by the operating system's own
// words, not as a link in the way, and the files that fit are still placed.
TEST_F(PlacedFiles, AFullDiskIsToldByItsOwnCause) {
    const auto volume = test::Mount::tmpfs(ws() / "full", "size=16k");
    if (!volume) GTEST_SKIP() << "no small tmpfs to fill: " << test::Mount::why_not();
    manifest({{"install", {{"place", {{{"from", "layouts/*.json"}, {"to", "full/"}}}}}}});
    write_bytes(mod() / "layouts" / "big.json", std::string(64 * 1024, 'x'));
    write_bytes(mod() / "layouts" / "small.json", "{}");

    Json record = Json::object();
    hints::Hints hints;
    place(mod(), "acme/board", record, hints);
    ASSERT_EQ(codes(hints), (std::vector<std::string>{"PLACE_NOT_WRITTEN", "FILES_PLACED"}));
    EXPECT_EQ(hints[0].message, "acme/board: full/big.json was not placed (No space left on device)");
    EXPECT_EQ(record["placed_files"], (Json{{"full/small.json", content_sha1("{}")}}));
}

// The workspace is compared, written and cleaned through the confined
// writer: a linked folder in it neither takes a placed file nor lets an
// uninstall delete what it leads to, even a file with the placed bytes; a
// link at a file's own name stays, and nothing is written through it.
TEST_F(PlacedFiles, ALinkInTheWorkspaceIsNeverReadWrittenOrRemovedThrough) {
    manifest({{"install",
               {{"place",
                 {{{"from", "layouts/*.json"}, {"to", "project-content/layouts/"}},
                  {{"from", "layouts/*.json"}, {"to", "own/"}}}}}}});
    write_bytes(mod() / "layouts" / "a.json", "{\"a\":1}");
    const stdfs::path shared = dir_.path() / "shared";
    write_bytes(shared / "layouts" / "a.json", "{\"a\":1}");
    write_bytes(dir_.path() / "elsewhere", "other");
    stdfs::create_directories(ws() / "own");
    stdfs::create_directory_symlink(shared, ws() / "project-content");
    stdfs::create_symlink(dir_.path() / "elsewhere", ws() / "own" / "a.json");

    Json record = Json::object();
    hints::Hints hints;
    place(mod(), "acme/board", record, hints);
    ASSERT_EQ(codes(hints), (std::vector<std::string>{"PLACE_NOT_WRITTEN", "PLACE_NOT_WRITTEN"}));
    EXPECT_TRUE(hints[0].message.starts_with("acme/board: project-content/layouts/a.json was not placed ("))
        << hints[0].message;
    EXPECT_TRUE(hints[1].message.starts_with("acme/board: own/a.json was not placed (")) << hints[1].message;
    EXPECT_EQ(record["placed_files"], Json::object());
    EXPECT_TRUE(stdfs::is_symlink(ws() / "own" / "a.json"));
    EXPECT_EQ(read_bytes(dir_.path() / "elsewhere"), "other");

    // A record that names the linked file (as an older program wrote it)
    // removes only what lies inside the workspace, and names the other.
    record["placed_files"]["project-content/layouts/a.json"] = content_sha1("{\"a\":1}");
    hints.clear();
    remove(record, "acme/board", hints);
    EXPECT_EQ(read_bytes(shared / "layouts" / "a.json"), "{\"a\":1}");
    EXPECT_TRUE(stdfs::is_symlink(ws() / "own" / "a.json"));
    ASSERT_EQ(codes(hints), std::vector<std::string>{"PLACED_FILE_LEFT"});
    EXPECT_TRUE(hints[0].message.starts_with(
        "acme/board: the placed file " + (ws() / "project-content/layouts/a.json").string() + " was left in place ("))
        << hints[0].message;
}

// Something standing at a placed or managed file's name that is no file
// the program could read (a link, one leading nowhere, a FIFO, a folder, a
// file its owner may not read) is neither the program's to replace nor
// anything an undo could give back: it stays as it was, and the warning
// names the file.
TEST_F(PlacedFiles, WhatStandsThatIsNoReadableFileStays) {
    manifest({{"install", {{"place", {{{"from", "layouts/*.json"}, {"to", "out/"}}}}}},
              {"managed_files", {{{"src", "layouts/a.json"}, {"dest", "~/.agent/a.json"}}}}});
    write_bytes(mod() / "layouts" / "a.json", "{\"a\":1}");
    write_bytes(dir_.path() / "elsewhere", "other");
    const struct {
        const char* name;
        std::function<void(const stdfs::path&)> make;
        bool managed;  // the managed road reads through a link to a file
    } rows[] = {
        {"a link to a file", [&](const stdfs::path& at) { stdfs::create_symlink(dir_.path() / "elsewhere", at); },
         false},
        {"a link leading nowhere", [](const stdfs::path& at) { stdfs::create_symlink("/nowhere/at/all", at); }, true},
        {"a FIFO", [](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, true},
        {"a folder", [](const stdfs::path& at) { stdfs::create_directories(at / "inside"); }, true},
        {"a file its owner may not read",
         [](const stdfs::path& at) {
             write_bytes(at, "mine");
             ::chmod(at.c_str(), 0200);
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Root reads whatever the bits say.
        if (std::string_view(row.name).ends_with("may not read") && ::geteuid() == 0) continue;
        for (const bool managed : {false, true}) {
            if (managed && !row.managed) continue;
            const stdfs::path at = managed ? home() / ".agent" / "a.json" : ws() / "out" / "a.json";
            stdfs::remove_all(at.parent_path());
            stdfs::create_directories(at.parent_path());
            row.make(at);
            struct stat before {};
            ASSERT_EQ(::lstat(at.c_str(), &before), 0);
            Json record = Json::object();
            hints::Hints hints;
            if (managed)
                manage("acme/board", hints);
            else
                place(mod(), "acme/board", record, hints);
            struct stat after {};
            ASSERT_EQ(::lstat(at.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ((after.st_mode & S_IFMT), (before.st_mode & S_IFMT));
            const std::string code = managed ? "MANAGED_FILE_NOT_WRITTEN" : "PLACE_NOT_WRITTEN";
            const std::string names = managed ? "managed file ~/.agent/a.json was not written ("
                                              : "out/a.json was not placed (";
            ASSERT_EQ(codes(hints), std::vector<std::string>{code});
            EXPECT_NE(hints[0].message.find(names), std::string::npos) << hints[0].message;
            if (!managed) {
                EXPECT_EQ(record["placed_files"], Json::object());
            }
            const auto left = std::distance(stdfs::directory_iterator(at.parent_path()), stdfs::directory_iterator());
            EXPECT_EQ(left, 1) << "a temporary was left";
        }
    }
    EXPECT_EQ(read_bytes(dir_.path() / "elsewhere"), "other");
}

TEST(ManagedFileMode, Table) {
    for (const auto& [mode, bits] : std::vector<std::pair<Json, unsigned>>{{"0o755", 0755},
                                                                           {"755", 0755},
                                                                           {"0o0o600", 0600},
                                                                           {"+640", 0640},
                                                                           {"abc", 0644},
                                                                           {"", 0644},
                                                                           {"0o", 0644},
                                                                           {"8", 0644},
                                                                           {"77777777777", 0644},
                                                                           {7, 0644},
                                                                           {"04755", 0755}})
        EXPECT_EQ(managed_file_mode(&mode), bits) << mode;
    EXPECT_EQ(managed_file_mode(nullptr), 0644u);
}

}  // namespace
}  // namespace vorl_duvu::commands::pkg::install
