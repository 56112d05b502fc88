// The program's temporaries seen from outside: what a sweep may take in a
// folder someone else may write into, a signal between a temporary's
// creation and its registration, a lock the file system refuses, and the
// way a sweep opens what it judges.

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/process.hpp"
#include "support/fake_programs.hpp"
#include "support/installing.hpp"
#include "support/leftovers.hpp"
#include "support/mounts.hpp"
#include "support/racer.hpp"
#include "support/registry_cli.hpp"
#include "support/tracing.hpp"
#include "support/zip_builder.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// A release of acme/tool 1.0.0 with the one asset "tool", and a page whose
// archive holds "board/a.txt".
struct Published {
    RegistryCli t;
    Published() {
        Json asset = {{"filename", "tool"}, {"download_url", "/dl/tool"}};
        asset["sha256"] = core::integrity::sha256_bytes("tool bytes").substr(7);
        t.reg.on("GET", "/api/packages/acme/tool/1.0.0/assets", Reply::json(200, {{"assets", Json::array({asset})}}));
        t.reg.on("GET", "/dl/tool", Reply::bytes(200, "tool bytes"));
        t.reg.on("GET", "/api/pages/acme/board/archive",
                 Reply::bytes(200, make_zip({{"board/", ""}, {"board/a.txt", "A"}}), "application/zip")
                     .header("Content-Disposition", "attachment; filename=board.zip"));
    }
    Strings release_download(const std::string& out) const {
        return {"release", "download", "acme/tool", "1.0.0", "--out", out, "--json"};
    }
    Strings repo_download(const std::string& out) const {
        return {"repo", "download", "acme/board", "--extract", out, "--json"};
    }
    Strings repo_download_zip(const std::string& out) const {
        return {"repo", "download", "acme/board", "--out", out, "--json"};
    }
    Strings repo_clone(const std::string& dir) const { return {"repo", "clone", "acme/board", "--dir", dir, "--json"}; }
};

// The names in `dir` that are one of the program's temporaries.
Strings temporaries_in(const stdfs::path& dir) {
    Strings out;
    for (const auto& e : stdfs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".zuvu-zuzi-")) out.push_back(e.path().filename().string());
    return out;
}

// The program's temporaries anywhere below `dir`, by their paths from it.
Strings temporaries_below(const stdfs::path& dir) {
    Strings out;
    for (const auto& e : stdfs::recursive_directory_iterator(dir))
        if (e.path().filename().string().starts_with(".zuvu-zuzi-"))
            out.push_back(stdfs::relative(e.path(), dir).string());
    return out;
}

// acme/board 1.0.0: a board whose layouts an install places.
Json publish_board(Installing& t) {
    return t.publish("acme", "board", "1.0.0",
                     {{"package.json", R"({"name": "acme/board", "version": "1.0.0", "kind": "board"})"},
                      {"layouts/a.json", "A"},
                      {"layouts/b.json", "B"}});
}

// A signal while `pkg install` places a package's files into the project:
// SIGTERM and SIGINT take the temporaries written so far with them; what a
// SIGKILL leaves in a placed file's folder (each file written so far waits
// in its temporary until the set is flushed, then renamed) goes with the
// next run that writes there, which finishes the install.
TEST(Temporaries, ASignalWhilePlacingFilesLeavesNoTemporaryForLong) {
    struct Row {
        const char* signal;
        int number;
        std::size_t left;
    };
    for (const Row& row : {Row{"TERM", SIGTERM, 0}, Row{"INT", SIGINT, 0}, Row{"KILL", SIGKILL, 2}}) {
        SCOPED_TRACE(row.signal);
        Installing t;
        t.resolve_to(Json::array({publish_board(t)}));
        const auto r = t.cli.run({"pkg", "install", "acme/board", "--json"},
                                 {.env = {{"ZUVU_TEST_SIGNAL_AT", std::string(row.signal) + ":write:b.json"}}});
        ASSERT_EQ(r.signal, row.number) << r.describe();
        EXPECT_EQ(temporaries_below(t.cli.home()).size(), row.left);

        const auto again = t.cli.run({"pkg", "install", "acme/board", "--json"});
        ASSERT_EQ(again.exit_code, 0) << again.describe();
        EXPECT_EQ(temporaries_below(t.cli.home()), Strings{});
        EXPECT_TRUE(t.installed()["acme/board"]["placed_files"].size() == 2u) << t.installed().dump();
    }
}

// The folders from the test's home up to the temporary folder opened to
// the second user, who must reach what is shared below the home.
void let_second_user_reach(const stdfs::path& home) {
    for (stdfs::path up = home; up != up.root_path() && up.filename() != "tmp"; up = up.parent_path())
        ::chmod(up.c_str(), 0755);
}

// A temporary folder the second user may rename entries in: a tmpfs of its
// own below the home, writable by all, without the sticky bit; none where
// nothing can be mounted (Mount::why_not says why).
std::unique_ptr<Mount> shared_temporary_folder(const stdfs::path& home) {
    auto volume = Mount::tmpfs(home / "shared", "mode=0777");
    if (volume) let_second_user_reach(home);
    return volume;
}

// In a folder others may write into without the sticky bit (a team's drop
// folder), a second user may rename a folder of the user's, which they
// cannot empty, into the name of one of the program's temporaries. The
// next run that writes into that folder leaves it and all below it alone.
TEST(Temporaries, AFolderRenamedIntoATemporaryNameBySomeoneElseIsNeverSwept) {
    const auto setpriv = system_program("setpriv");
    if (::geteuid() != 0 || !setpriv) GTEST_SKIP() << "acting as a second user needs root and setpriv";
    struct Row {
        const char* verb;
        std::string renamed_to;
    };
    const std::vector<Row> rows = {{"release download", ".zuvu-zuzi-4000000-7.part"},
                                   {"release download", ".zuvu-zuzi-4000000-m7.part"},
                                   {"repo download --extract", ".zuvu-zuzi-4000000-7.part"},
                                   {"repo download --extract", ".zuvu-zuzi-stage-4000000-Ab12Cd"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.verb) + " " + row.renamed_to);
        Published p;
        const stdfs::path home = p.t.cli.home();
        const stdfs::path shared = home / "shared";
        stdfs::create_directories(shared / "important" / "below");
        std::ofstream(shared / "important" / "below" / "notes.txt") << "the user's";
        ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
        let_second_user_reach(home);
        RunOptions as_b{.program = *setpriv};
        const auto moved = p.t.cli.run({"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/mv",
                                        (shared / "important").string(), (shared / row.renamed_to).string()},
                                       as_b);
        ASSERT_EQ(moved.exit_code, 0) << moved.describe();

        const auto r = p.t.cli.run(row.verb == std::string("release download") ? p.release_download("shared")
                                                                               : p.repo_download("shared"));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        std::ifstream kept(shared / row.renamed_to / "below" / "notes.txt");
        std::string text;
        std::getline(kept, text);
        EXPECT_EQ(text, "the user's");
    }
}

// A second user (uid 65534) who may rename entries in the temporary folder
// (shared: writable by all, no sticky bit) exchanges, in a loop, the
// user's `victim` there with each of the program's temporaries that
// appears beside it, until `stop` is written. The racer drops to that uid
// as setpriv would, and ends on its own after 30 seconds.
pid_t race_exchanges(const stdfs::path& shared, const std::string& victim, int stop) {
    return test::fork_as_another_user([&] {
        const int dir = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) ::_exit(3);
        test::exchange_until_stopped(
            dir, dir, victim.c_str(), stop,
            [&](std::string_view name) {
                return name != victim && (name.starts_with("zuvu-zuzi-") || name.starts_with(".zuvu-zuzi-"));
            },
            2);
    });
}

// A second user (uid 65534) who may rename entries in the temporary folder
// (shared, no sticky bit) makes a folder of theirs there, `theirs` (mode
// 0777, holding `planted`: paths below it, a folder where the bytes are
// empty, else a file of those bytes), and exchanges it, in a loop, with
// each entry whose name begins with `prefix`, putting it back now and
// then, until `stop` is written (30 seconds at most).
pid_t race_planted(const stdfs::path& shared, const std::string& prefix,
                   const std::vector<std::pair<std::string, std::string>>& planted, int stop) {
    const std::string theirs = "theirs";
    return test::fork_as_another_user([&] {
        const int dir = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || ::mkdirat(dir, theirs.c_str(), 0777) != 0) ::_exit(3);
        const int mine = ::openat(dir, theirs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (mine < 0 || ::fchmod(mine, 0777) != 0) ::_exit(4);
        for (const auto& [rel, bytes] : planted) {
            if (bytes.empty()) {
                if (::mkdirat(mine, rel.c_str(), 0777) != 0 || ::fchmodat(mine, rel.c_str(), 0777, 0) != 0) ::_exit(5);
                continue;
            }
            const int fd = ::openat(mine, rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(6);
            ::close(fd);
        }
        test::exchange_until_stopped(
            dir, dir, theirs.c_str(), stop, [&](std::string_view name) { return name.starts_with(prefix); }, 4);
    });
}

// Every regular file below `dir` with its bytes, by its path from `dir`.
std::map<std::string, std::string> files_below(const stdfs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[stdfs::relative(e.path(), dir).string()] = read_bytes(e.path());
    return out;
}

// With the temporary folder shared with a second user who exchanges the
// user's things with the program's temporaries while it works (the
// packing folder of `pkg pack --out`, the downloaded archive that `repo
// download --out` copies across file systems, the bundle `library
// install` stages), every file of the user's is still there afterwards,
// under whatever name the second user left it.
TEST(Temporaries, ASecondUserExchangingTheUsersThingsWithTheTemporariesLosesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    struct Row {
        const char* verb;
        // The user's thing in the shared folder: a folder, or for the bundle a file.
        bool folder;
        Strings args;
    };
    const std::vector<Row> rows = {
        {"pkg pack --out", true, {"pkg", "pack", "--out", "../out/tool.tgz", "--json"}},
        {"repo download --out", true, {"repo", "download", "acme/board", "--out", "out/board.zip", "--json"}},
        {"library install", false, {"library", "install", "lib_1", "--json"}},
    };
    for (const auto& row : rows) {
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(std::string(row.verb) + ", run " + std::to_string(run));
            Published p;
            const stdfs::path home = p.t.cli.home();
            // The temporary folder on a file system of its own, so that the
            // downloaded archive is copied across, then removed.
            auto volume = shared_temporary_folder(home);
            if (!volume) GTEST_SKIP() << "no file system to share: " << Mount::why_not();
            const stdfs::path shared = volume->path();
            stdfs::create_directories(home / "out");
            const std::string victim = row.folder ? "important" : "important.txt";
            if (row.folder) {
                for (int i = 0; i < 20; ++i)
                    write_bytes(shared / victim / ("below-" + std::to_string(i % 3)) / ("f" + std::to_string(i)),
                                "the user's " + std::to_string(i));
            } else {
                write_bytes(shared / victim, "the user's");
            }
            const auto before = row.folder ? files_below(shared / victim) : std::map<std::string, std::string>{};
            struct stat theirs {};
            ASSERT_EQ(::lstat((shared / victim).c_str(), &theirs), 0);

            RunOptions options{.env = {{"TMPDIR", shared.string()}}};
            FakePrograms fakes;
            if (std::string(row.verb) == "pkg pack --out") {
                ASSERT_EQ(p.t.cli.run({"pkg", "init", "tool", "--json"}).exit_code, 0);
                for (int i = 0; i < 2000; ++i) write_bytes(home / "tool" / "data" / std::to_string(i), "d");
                options.cwd = "tool";
            } else if (std::string(row.verb) == "library install") {
                p.t.reg.on("GET", "/api/libraries",
                           Reply::json(200, {{"data", {{"libraries", {{{"name", "Mine"}, {"ref", "lib_1"}}}}}}}));
                p.t.reg.on("POST", "/api/libraries/lib_1/export",
                           Reply::json(200, {{"report", {{"included", 2}, {"libName", "Parts"}}}, {"url", "/b.zip"}}));
                p.t.reg.on("GET", "/b.zip", Reply::bytes(200, "bundle"));
                // A bridge that takes a moment to stage, as a real one does.
                fakes.add("vorl-bridge", {.shell = R"(case "$1" in
  targets) echo '{"status":"ok","targets":[{"name":"d"}]}';;
  *) sleep 0.3; echo '{"success":true,"status":"ok","destinationPaths":["C:/b.zip"]}';;
esac)"});
                p.t.cli.prepend_path(fakes.dir());
            }
            int stop[2];
            ASSERT_EQ(::pipe(stop), 0);
            const pid_t racer = race_exchanges(shared, victim, stop[0]);
            ::close(stop[0]);
            const auto r = p.t.cli.run(row.args, options);
            ASSERT_EQ(::write(stop[1], "x", 1), 1);
            ::close(stop[1]);
            int status = 0;
            ::waitpid(racer, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.describe();

            // The user's thing, wherever the second user left it, whole.
            std::optional<stdfs::path> found;
            for (const auto& e : stdfs::directory_iterator(shared)) {
                struct stat st {};
                if (::lstat(e.path().c_str(), &st) == 0 && st.st_ino == theirs.st_ino) found = e.path();
            }
            ASSERT_TRUE(found) << "the user's " << victim << " is gone";
            if (row.folder) {
                // Every file of the user's, as it was, and nothing of ours.
                EXPECT_EQ(files_below(*found), before);
            } else {
                EXPECT_EQ(read_bytes(*found), "the user's");
            }
        }
    }
}

// With the temporary folder on FUSE (which keeps a removed file that is
// still open as a hidden one), a package's skill is staged there and moved
// across file systems into the agent's skills: the install ends, delivers
// the skill, and leaves nothing in the temporary folder; so do a download
// kept there, an extract, and an archive saved on another file system
// (copied out of the temporary folder, then removed there).
TEST(Temporaries, WithTheTemporaryFolderOnFuseRunsEndAndLeaveNothingThere) {
    Installing t;
    auto volume = Mount::exfat_fuse(t.cli.home() / "fuse");
    if (!volume) GTEST_SKIP() << "no FUSE file system: " << Mount::why_not();
    const stdfs::path shared = volume->path();
    const RunOptions options{.env = {{"TMPDIR", shared.string()}}, .timeout = std::chrono::seconds(40)};
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"skills/s/SKILL.md", "the skill"}})}));
    const auto r = t.cli.run({"pkg", "install", "acme/tool", "--json"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(t.cli.read_file(".claude/skills/s/SKILL.md"), "the skill");
    EXPECT_EQ(temporaries_in(shared), Strings{});
    EXPECT_EQ(std::distance(stdfs::directory_iterator(shared), stdfs::directory_iterator()), 0);

    Published p;
    auto other = Mount::exfat_fuse(p.t.cli.home() / "fuse");
    if (!other) GTEST_SKIP() << "no second FUSE file system: " << Mount::why_not();
    const RunOptions there{.env = {{"TMPDIR", other->path().string()}}, .timeout = std::chrono::seconds(40)};
    for (const auto& args : {p.repo_download("out"), p.release_download("assets"), p.repo_download_zip("board.zip")}) {
        const auto run = p.t.cli.run(args, there);
        ASSERT_EQ(run.exit_code, 0) << run.describe();
        EXPECT_EQ(std::distance(stdfs::directory_iterator(other->path()), stdfs::directory_iterator()), 0);
    }
}

// A second user who may rename entries in the skills folder (shared,
// writable by all, without the sticky bit) exchanges the temporary folder
// the skills are staged in beside it with a folder of theirs (mode 0777,
// holding their own skill text where each staged one goes): the skills
// delivered are the package's, with the modes this program gives what it
// makes, never their folders or their text.
TEST(Temporaries, ASecondUserExchangingTheSkillsStagingFolderDeliversNothingOfTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Installing t;
        const stdfs::path home = t.cli.home();
        auto volume = Mount::tmpfs(home / ".claude" / "skills", "mode=0777");
        if (!volume) GTEST_SKIP() << "no file system to share: " << Mount::why_not();
        let_second_user_reach(home);
        std::map<std::string, std::string> files;
        std::vector<std::pair<std::string, std::string>> planted;
        for (int i = 0; i < 20; ++i) {
            files["skills/s" + std::to_string(i) + "/SKILL.md"] = "the skill";
            planted.emplace_back("unit-" + std::to_string(i), "");
            planted.emplace_back("unit-" + std::to_string(i) + "/SKILL.md", "theirs");
        }
        t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", files)}));
        int stop[2];
        ASSERT_EQ(::pipe(stop), 0);
        const pid_t racer = race_planted(volume->path(), ".zuvu-zuzi-", planted, stop[0]);
        ::close(stop[0]);
        const auto r = t.cli.run({"pkg", "install", "acme/tool", "--json"});
        ASSERT_EQ(::write(stop[1], "x", 1), 1);
        ::close(stop[1]);
        int status = 0;
        ::waitpid(racer, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        for (int i = 0; i < 20; ++i) {
            const stdfs::path skill = home / ".claude" / "skills" / ("s" + std::to_string(i));
            EXPECT_EQ(read_bytes(skill / "SKILL.md"), "the skill") << skill;
            struct stat st {};
            ASSERT_EQ(::lstat(skill.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, ::geteuid()) << skill;
            EXPECT_EQ(st.st_mode & 022, 0u) << skill << " has mode " << std::oct << (st.st_mode & 07777);
        }
    }
}

// A second user who may rename entries in the temporary folder exchanges
// the folder `pkg publish` packs in with a folder of theirs holding their
// own tarball under the archive's name: what is uploaded is the archive
// this run wrote, never theirs.
TEST(Temporaries, ASecondUserExchangingPublishsFolderGetsNothingOfTheirsUploaded) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    const std::string their_tarball = "their tarball, not the user's";
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        RegistryCli t;
        const stdfs::path home = t.cli.home();
        auto volume = shared_temporary_folder(home);
        if (!volume) GTEST_SKIP() << "no file system to share: " << Mount::why_not();
        const Json manifest = {{"slug", "tool"},
                               {"org", "alice"},
                               {"version", "1.0.0"},
                               {"type", "other"},
                               {"description", "A tool that lints clean"},
                               {"tags", {"cli"}},
                               {"dependencies", Json::object()},
                               {"hero", {{"type", "image"}, {"path", "docs/hero.png"}}}};
        t.cli.write_file("tool/package.json", manifest.dump(2));
        t.cli.write_file("tool/README.md", "# Tool\n\n![empty](shots/empty.png)\n\n" + std::string(200, 'w') + "\n");
        t.cli.write_file("tool/docs/hero.png", "png");
        for (int i = 0; i < 300; ++i) t.cli.write_file("tool/data/" + std::to_string(i), std::string(2000, 'd'));
        t.reg.on("GET", "/api/pages/alice/tool", Reply::json(404, {{"error", "not found"}}));
        t.reg.on("GET", "/api/packages/tool/versions", Reply::json(404, {{"error", "no such package"}}));
        t.reg.on("POST", "/api/packages/tool/publish", Reply::json(200, {{"owner", "alice"}}));
        int stop[2];
        ASSERT_EQ(::pipe(stop), 0);
        const pid_t racer = race_planted(volume->path(), "zuvu-zuzi-", {{"tool-1.0.0.tgz", their_tarball}}, stop[0]);
        ::close(stop[0]);
        const auto r = t.cli.run({"pkg", "publish", "--json"}, {.cwd = "tool", .env = {{"TMPDIR", volume->path()}}});
        ASSERT_EQ(::write(stop[1], "x", 1), 1);
        ::close(stop[1]);
        int status = 0;
        ::waitpid(racer, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const auto posts = t.reg.requests_to("/api/packages/tool/publish");
        ASSERT_EQ(posts.size(), 1u);
        bool sent = false;
        for (const auto& part : parse_multipart(posts.front()))
            if (part.name == "tarball") {
                sent = true;
                EXPECT_NE(part.body, their_tarball);
                EXPECT_TRUE(part.body.starts_with("\x1f\x8b")) << "not a gzip archive";
            }
        EXPECT_TRUE(sent);
    }
}

// A signal that arrives between a temporary's creation and its
// registration for removal waits for the registration, then takes the
// file with it.
TEST(Temporaries, ASignalBetweenCreationAndRegistrationLeavesNoTemporary) {
    for (const char* signal : {"TERM", "INT"}) {
        SCOPED_TRACE(signal);
        Published p;
        const auto r = p.t.cli.run(p.release_download("out"),
                                   {.env = {{"ZUVU_TEST_SIGNAL_AT", std::string(signal) + ":temporary-made"}}});
        ASSERT_TRUE(r.signal.has_value()) << r.describe();
        ASSERT_TRUE(stdfs::exists(p.t.cli.home() / "out"));
        EXPECT_EQ(temporaries_in(p.t.cli.home() / "out"), Strings{});
    }
}

// A signal while the run removes its staging folder (the archive's files
// placed) takes the rest of it with it: the folder stays registered for
// removal until it is gone.
TEST(Temporaries, ASignalWhileTheStagingFolderIsRemovedLeavesNothing) {
    for (const char* signal : {"TERM", "INT"}) {
        SCOPED_TRACE(signal);
        Published p;
        const auto r = p.t.cli.run(p.repo_download("out"),
                                   {.env = {{"ZUVU_TEST_SIGNAL_AT", std::string(signal) + ":folder-removal"}}});
        ASSERT_TRUE(r.signal.has_value()) << r.describe();
        EXPECT_EQ(temporaries_below(p.t.cli.home()), Strings{});
    }
}

// A signal while an entry is being removed (moved into the removal's
// private folder, not yet gone with it) waits for the removal to end:
// nothing of the program's stays, not even that private folder.
TEST(Temporaries, ASignalInsideARemovalLeavesNoPrivateFolder) {
    for (const char* signal : {"TERM", "INT"}) {
        SCOPED_TRACE(signal);
        Published p;
        const auto r = p.t.cli.run(p.repo_download("out"),
                                   {.env = {{"ZUVU_TEST_SIGNAL_AT", std::string(signal) + ":removal"}}});
        ASSERT_TRUE(r.signal.has_value()) << r.describe();
        EXPECT_EQ(temporaries_below(p.t.cli.home()), Strings{});
    }
}

// Run as root with HOME kept in another user's home, that user's
// configuration is not root's word: the verb stops before it sends
// anything, and makes nothing in that configuration, no key and no folder
// of root's that the user's own configuration could then not be written
// into.
TEST(Temporaries, ARunInAnotherUsersHomeMakesNothingInTheirConfiguration) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's home needs root";
    Published p;
    const stdfs::path config = p.t.cli.home() / ".config";
    ASSERT_TRUE(stdfs::exists(config / "zuvu-zuzi"));
    for (const auto& e : stdfs::recursive_directory_iterator(config))
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
    Strings before;
    for (const auto& e : stdfs::recursive_directory_iterator(config)) before.push_back(e.path().string());
    const auto r = p.t.cli.run(p.repo_download("out"));
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_NE(r.err.find((config / "zuvu-zuzi").string()), std::string::npos) << r.describe();
    EXPECT_FALSE(stdfs::exists(p.t.cli.home() / "out"));
    Strings after;
    for (const auto& e : stdfs::recursive_directory_iterator(config)) {
        after.push_back(e.path().string());
        struct stat st {};
        EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << e.path();
    }
    EXPECT_EQ(after, before);
}

// The user's secret made by an install whose flush of the secret's folder
// fails (EIO injected into every flush of that folder): the install fails
// with the disk's words before it changes anything, and no secret a power
// cut could take stays to prove anything with.
TEST(Temporaries, AFailedFlushOfTheNewSecretsFolderFailsTheInstall) {
    const auto strace = core::process::find_on_path("strace");
    if (!strace) GTEST_SKIP() << "strace is not installed: no flush can fail";
    Installing t;
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"skills/s/SKILL.md", "the skill"}})}));
    const stdfs::path folder = t.cli.config_home() / "zuvu-zuzi";
    stdfs::remove(folder / "temporaries.key");
    RunOptions traced{.program = *strace};
    traced.env["ASAN_OPTIONS"] = "detect_leaks=0";
    const auto r = t.cli.run({"-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e", "inject=fsync:error=EIO", "-P",
                              folder.string(), ZUVU_EXE, "pkg", "install", "acme/tool@1.0.0"},
                             traced);
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    EXPECT_FALSE(stdfs::exists(folder / "temporaries.key"));
    EXPECT_FALSE(t.cli.exists(std::string(kPrefix) + "/acme/tool"));
}

// An archive may hold a private folder with the lock file's name inside,
// or a folder under one of the program's own names: unpacked as given, it
// proves nothing, so a later run that writes beside it leaves it and what
// the user added to it alone, also once someone renamed it into a
// temporary's name.
TEST(Temporaries, AFolderAnArchiveDeliveredIsNeverTakenForTheProgramsOwn) {
    struct Row {
        const char* what;
        std::string in_archive;  // the folder the archive holds
        std::string renamed_to;  // what it is renamed to afterwards, if anything
    };
    const std::vector<Row> rows = {
        {"a private folder with a lock file, renamed", "templates", ".zuvu-zuzi-4000000-7.part"},
        {"a private folder with a lock file, renamed as a staging folder", "templates",
         ".zuvu-zuzi-stage-4000000-Ab12Cd"},
        {"a folder under the program's own name", ".zuvu-zuzi-4000000-7.part", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Published p;
        const std::string& f = row.in_archive;
        p.t.reg.on("GET", "/api/pages/acme/board/archive",
                   Reply::bytes(200,
                                make_zip({{f + "/", "", 040700},
                                          {f + "/.zuvu-zuzi-lock", "", 0100600},
                                          {f + "/readme.txt", "from the archive", 0100600},
                                          {"top.txt", "beside it"}}),
                                "application/zip")
                       .header("Content-Disposition", "attachment; filename=board.zip"));
        const stdfs::path shared = p.t.cli.home() / "shared";
        const auto extracted = p.t.cli.run(p.repo_download("shared"));
        ASSERT_EQ(extracted.exit_code, 0) << extracted.describe();
        ASSERT_TRUE(stdfs::exists(shared / f / "readme.txt")) << extracted.describe();
        std::ofstream(shared / f / "mywork.txt") << "the user's";
        const std::string now = row.renamed_to.empty() ? f : row.renamed_to;
        if (now != f) stdfs::rename(shared / f, shared / now);

        const auto r = p.t.cli.run(p.release_download("shared"));
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(stdfs::exists(shared / now / "mywork.txt"));
        EXPECT_TRUE(stdfs::exists(shared / now / "readme.txt"));
    }
}

// `release download` with strace's `extra` options; the strace log.
std::string traced(const Published& p, const stdfs::path& strace, const Strings& extra, int& exit_code) {
    const stdfs::path log = p.t.cli.home().parent_path() / "strace.log";
    Strings options = {"-f", "-o", log.string()};
    options.insert(options.end(), extra.begin(), extra.end());
    const auto r = run_traced(p.t.cli, strace, options, p.release_download("out"));
    exit_code = r.exit_code.value_or(-1);
    return core::fs::read_file(log);
}

// A lock the file system refuses on a temporary just made (EIO, EACCES,
// ENOSPC from a network or FUSE file system) fails the run and leaves no
// file behind.
TEST(Temporaries, ALockThatFailsRemovesTheNewTemporaryAtOnce) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: no lock can be made to fail";
    for (const char* error : {"EIO", "EACCES", "ENOSPC"}) {
        SCOPED_TRACE(error);
        Published p;
        int exit_code = -1;
        const std::string log = traced(
            p, *strace, {"-e", "trace=flock", "-e", std::string("inject=flock:error=") + error + ":when=1"}, exit_code);
        ASSERT_NE(log.find("(INJECTED)"), std::string::npos) << log;
        EXPECT_EQ(exit_code, 1);
        ASSERT_TRUE(stdfs::exists(p.t.cli.home() / "out"));
        EXPECT_EQ(temporaries_in(p.t.cli.home() / "out"), Strings{});
    }
}

// A network file system (NFS) takes an exclusive flock only on a file open
// for writing: the sweep opens a regular file it judges for writing,
// without following a link, blocking, creating or truncating it.
TEST(Temporaries, TheSweepLocksAFileThroughADescriptorOpenForWriting) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: the open cannot be watched";
    Published p;
    stdfs::create_directories(p.t.cli.home() / "out");
    std::ofstream(p.t.cli.home() / "out" / ".zuvu-zuzi-4000000-1.part") << "left by a kill";
    int exit_code = -1;
    const std::string log = traced(p, *strace, {"-e", "trace=openat"}, exit_code);
    EXPECT_EQ(exit_code, 0);
    const auto at = log.find("\".zuvu-zuzi-4000000-1.part\"");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string open = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(open.find("O_WRONLY|O_NONBLOCK"), std::string::npos) << open;
    EXPECT_NE(open.find("O_NOFOLLOW"), std::string::npos) << open;
    EXPECT_EQ(open.find("O_TRUNC"), std::string::npos) << open;
    EXPECT_EQ(open.find("O_CREAT"), std::string::npos) << open;
    EXPECT_EQ(temporaries_in(p.t.cli.home() / "out"), Strings{});
}

// A `pkg add` killed at its rename leaves a full copy of the project's
// package.json beside it; a run killed at the rename onto the region
// ledger, the agent's settings or the configuration, a copy of that file.
// Every package verb that takes the install lock sweeps them all through the
// one judge, whether or not it writes that file; one a live writer holds
// stays.
TEST(Temporaries, EveryLockingPackageVerbSweepsTheCopiesOfTheFilesItNames) {
    const std::vector<Strings> verbs = {{"pkg", "install"}, {"pkg", "uninstall", "acme/none"}, {"pkg", "update"},
                                        {"pkg", "ci"},      {"pkg", "link", "somewhere"},      {"pkg", "permissions"}};
    for (const auto& verb : verbs) {
        SCOPED_TRACE(verb[1]);
        Installing t;
        t.cli.write_file("package.json", R"({"name": "acme/project", "version": "1.0.0", "dependencies": {}})");
        t.cli.write_file(".package.json.tmp-Ab12Cd", "a copy pkg add was killed with");
        t.cli.write_file(".package.json.tmp-Ef34Gh", "a copy a live pkg add is writing");
        const int held = ::open((t.cli.home() / ".package.json.tmp-Ef34Gh").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        // A kept state file's own copy too: a kill while the kept copy was written.
        const Strings own = {".vorl/.automode-region.json.tmp-Ab12Cd", ".claude/.settings.json.tmp-Ab12Cd",
                             ".config/zuvu-zuzi/.config.json.tmp-Ab12Cd",
                             std::string(kPrefix) + "/...installed.json.before-4000000.tmp-Ab12Cd",
                             std::string(kPrefix) + "/...lock.json.before-4000000-2.tmp-Ab12Cd"};
        for (const auto& copy : own) t.cli.write_file(copy, "a copy a killed run left");
        t.cli.write_file(".claude/.settings.json.tmp-Ab12Cd.mine", "the user's");
        t.cli.write_file(std::string(kPrefix) + "/...installed.json.before-mine.tmp-Ab12Cd", "the user's");
        Strings line = verb;
        line.push_back("--json");
        t.cli.run(line);
        ::close(held);
        for (const auto& copy : own) EXPECT_FALSE(t.cli.exists(copy)) << copy;
        EXPECT_TRUE(t.cli.exists(".claude/.settings.json.tmp-Ab12Cd.mine"));
        EXPECT_TRUE(t.cli.exists(std::string(kPrefix) + "/...installed.json.before-mine.tmp-Ab12Cd"));
        EXPECT_FALSE(t.cli.exists(".package.json.tmp-Ab12Cd"));
        EXPECT_TRUE(t.cli.exists(".package.json.tmp-Ef34Gh"));
        EXPECT_TRUE(t.cli.exists("package.json"));
    }
}

// A kill while a removal's entry lies in its private folder, not yet
// unlinked there: at an uninstall of a package that placed files, and at
// an extract's removal of its staging folder. The next run finishes that
// removal: nothing of the program's stays.
TEST(Temporaries, AKillInsideARemovalIsFinishedByTheNextRun) {
    {
        SCOPED_TRACE("uninstall");
        Installing t;
        t.resolve_to(Json::array({publish_board(t)}));
        ASSERT_EQ(t.cli.run({"pkg", "install", "acme/board", "--json"}).exit_code, 0);
        const auto r = t.cli.run({"pkg", "uninstall", "acme/board", "--json"},
                                 {.env = {{"ZUVU_TEST_SIGNAL_AT", "KILL:removal-moved"}}});
        ASSERT_EQ(r.signal, SIGKILL) << r.describe();
        EXPECT_NE(program_leftovers(t.cli.home()), Strings{});
        // The next package verb, whatever it is: the uninstall itself was committed.
        const auto again = t.cli.run({"pkg", "install", "--json"});
        ASSERT_EQ(again.exit_code, 0) << again.describe();
        EXPECT_FALSE(t.cli.exists("layouts/a.json"));
        EXPECT_EQ(program_leftovers(t.cli.home()), Strings{});
    }
    {
        SCOPED_TRACE("extract");
        Published p;
        const auto r = p.t.cli.run(p.repo_download("out"), {.env = {{"ZUVU_TEST_SIGNAL_AT", "KILL:removal-moved"}}});
        ASSERT_EQ(r.signal, SIGKILL) << r.describe();
        EXPECT_NE(program_leftovers(p.t.cli.home()), Strings{});
        const auto again = p.t.cli.run(p.repo_download("out"));
        ASSERT_EQ(again.exit_code, 0) << again.describe();
        EXPECT_EQ(program_leftovers(p.t.cli.home()), Strings{});
    }
}

// A private folder under one of the program's names goes with the next
// sweep, once its process is gone, only while it holds nothing of anyone's:
// empty, or holding a lock file still being made, or (a removal's) the one
// entry named by the proof that it was being removed, which no archive,
// clone or rename can give. Anything else stays as it is.
TEST(Temporaries, APrivateFolderLeftAsGoodAsEmptyGoesAndNoOtherDoes) {
    struct Row {
        const char* what;
        std::string folder;
        unsigned mode;
        std::map<std::string, std::string> inside;
        bool goes;
    };
    const std::string forged = "entry-" + std::string(64, 'a');
    const std::vector<Row> rows = {
        {"empty", ".zuvu-zuzi-4000000-8.part", 0700, {}, true},
        {"an empty staging folder", ".zuvu-zuzi-stage-4000000-Ab12Cd", 0700, {}, true},
        {"an empty removal's folder", ".zuvu-zuzi-gone-4000000-12", 0700, {}, true},
        {"a lock file being made", ".zuvu-zuzi-4000000-9.part", 0700, {{"..zuvu-zuzi-lock.tmp-Ab12Cd", "proof"}}, true},
        {"empty, open to others", ".zuvu-zuzi-4000000-10.part", 0755, {}, false},
        {"a file of the user's", ".zuvu-zuzi-4000000-11.part", 0700, {{"mine.txt", "the user's"}}, false},
        {"a removal's entry without its proof", ".zuvu-zuzi-gone-4000000-13", 0700, {{"entry", "the user's"}}, false},
        {"a removal's entry with a forged proof", ".zuvu-zuzi-gone-4000000-14", 0700, {{forged, "the user's"}}, false},
        {"a removal's entry named by a birth time not its folder's",
         ".zuvu-zuzi-gone-4000000-16",
         0700,
         {{"entry-born-1700000000.5-12", "the user's"}},
         false},
        {"a lock file being made beside the user's file",
         ".zuvu-zuzi-4000000-15.part",
         0700,
         {{"..zuvu-zuzi-lock.tmp-Ab12Cd", "proof"}, {"mine.txt", "the user's"}},
         false},
    };
    Published p;
    const stdfs::path shared = p.t.cli.home() / "shared";
    for (const auto& row : rows) {
        stdfs::create_directories(shared / row.folder);
        for (const auto& [name, bytes] : row.inside) std::ofstream(shared / row.folder / name) << bytes;
        ::chmod((shared / row.folder).c_str(), row.mode);
    }
    const auto r = p.t.cli.run(p.release_download("shared"));
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(stdfs::exists(shared / row.folder), !row.goes);
        if (row.goes) continue;
        for (const auto& [name, bytes] : row.inside) EXPECT_TRUE(stdfs::exists(shared / row.folder / name)) << name;
    }
}

// The roads that make a staging folder, its lock and the secret: a clone,
// an extract, an archive saved, and a first run, which makes the secret
// the staging folder's proof is keyed with.
struct Road {
    const char* what;
    Strings args;
    std::string target;  // what the road makes, removed before each run
    bool first_run;      // the secret removed before each run too
};

std::vector<Road> staging_roads(const Published& p) {
    return {{"clone", p.repo_clone("wc"), "wc", false},
            {"extract", p.repo_download("dest"), "dest", false},
            {"archive saved", p.repo_download_zip("board.zip"), "board.zip", false},
            {"first run", p.repo_download("dest"), "dest", true}};
}

// The road's target (and, on a first run, the secret) gone, as before the
// road's first run.
void start_afresh(const Published& p, const Road& road) {
    stdfs::remove_all(p.t.cli.home() / road.target);
    if (road.first_run) stdfs::remove(p.t.cli.config_home() / "zuvu-zuzi" / "temporaries.key");
}

// After a killed run, the road's next run ends well and leaves nothing of
// the program's: not in the home (the target, the configuration), nor in
// the temporary folder.
void expect_next_run_leaves_nothing(const Published& p, const Road& road, const std::string& where) {
    SCOPED_TRACE(where);
    const auto next = p.t.cli.run(road.args);
    ASSERT_EQ(next.exit_code, 0) << next.describe();
    EXPECT_EQ(program_leftovers(p.t.cli.home()), Strings{});
    EXPECT_EQ(program_leftovers(p.t.cli.tmp_dir()), Strings{});
}

// The kills a road tries beyond those at the calls it always tries (below),
// spread across its run: enough that even the shortest road is killed at
// more than ten calls.
constexpr std::size_t kRoadBudget = 8;

// A SIGKILL at the calls of the roads that change the disk (each call, by
// its number in the run): the next run of the road ends well and leaves
// nothing of the program's anywhere: no staging folder with an empty lock,
// no empty private folder, no copy of the secret, no removal's private
// folder. Each call that makes, renames or removes a name or takes a lock is
// tried, and a spread of the others (kill_positions); ZUVU_TEST_EVERY_KILL=1
// tries every call.
TEST(Temporaries, AKillAtEveryDiskCallOfAStagingRoadLeavesNothingAfterTheNextRun) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: no call can be killed at";
    Published p;
    const stdfs::path log = p.t.cli.root() / "calls.log";
    std::string set;
    for (const auto& call : disk_changing_calls()) set += (set.empty() ? "" : ",") + call;
    // Each call that makes, renames or removes a name, and each lock taken:
    // a kill between a lock file's making and its lock leaves it empty.
    std::vector<std::string> always_tried = name_changing_calls();
    always_tried.push_back("flock");
    for (const auto& road : staging_roads(p)) {
        SCOPED_TRACE(road.what);
        start_afresh(p, road);
        const auto counted = run_traced(p.t.cli, *strace, {"-o", log.string(), "-e", "trace=" + set}, road.args);
        ASSERT_EQ(counted.exit_code, 0) << counted.describe();
        const auto calls = traced_calls(core::fs::read_file(log));
        const auto positions = kill_positions(calls, kRoadBudget, always_tried);
        int kills = 0;
        for (const auto& call : positions) {
            start_afresh(p, road);
            const auto killed = run_traced(p.t.cli, *strace, kill_at(call), road.args);
            if (killed.exit_code == 0) continue;  // the call was another thread's
            ++kills;
            expect_next_run_leaves_nothing(p, road, call.at());
            if (HasFailure()) return;
        }
        std::cout << road.what << ": " << calls.size() << " calls, " << positions.size() << " tried, " << kills
                  << " killed" << std::endl;
        std::map<std::string, int> kinds;
        for (const auto& call : calls) kinds[call.name] = call.n;
        for (const auto& [name, count] : kinds) std::cout << "  " << name << " " << count;
        std::cout << std::endl;
        EXPECT_GT(kills, 10) << "calls: " << calls.size();
    }
}

// Random kills of the same roads (20 each, at a moment within the time a
// whole run takes): the next run leaves nothing of the program's.
TEST(Temporaries, RandomKillsOfAStagingRoadLeaveNothingAfterTheNextRun) {
    Published p;
    std::mt19937 pick(std::random_device{}());
    for (const auto& road : staging_roads(p)) {
        SCOPED_TRACE(road.what);
        start_afresh(p, road);
        const auto whole = p.t.cli.run(road.args);
        ASSERT_EQ(whole.exit_code, 0) << whole.describe();
        const long span = std::max<long>(2, static_cast<long>(whole.elapsed.count()));
        for (int round = 0; round < 20; ++round) {
            start_afresh(p, road);
            const long after = std::uniform_int_distribution<long>(1, span)(pick);
            p.t.cli.run(road.args, {.timeout = std::chrono::milliseconds(after)});
            expect_next_run_leaves_nothing(p, road, "killed after " + std::to_string(after) + " ms");
            if (HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace vorl_duvu::test
