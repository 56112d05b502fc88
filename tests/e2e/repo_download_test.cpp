// zuvu-zuzi repo download against the fake registry: where the zip lands
// (default, server-given and --out names, none of them outside the working
// folder), a stream cut short, the rate cap, and --extract with and without
// `unzip`.

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <set>
#include <stdlib.h>
#include <sys/stat.h>

#include "support/fake_programs.hpp"
#include "support/registry_cli.hpp"
#include "support/scratch_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "support/zip_builder.hpp"

namespace vorl_duvu::test {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;
constexpr const char* kArchive = "/api/pages/acme/board/archive";

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RepoDownload, NamingTable) {
    const std::string zip = make_zip({{"a.txt", "A"}});
    struct Case {
        std::string name;
        V extra;                                 // after the reference
        std::optional<std::string> disposition;  // Content-Disposition of the answer
        std::string target;                      // the request target
        std::string saved;                       // where the zip lands, relative to the working folder
    };
    const std::vector<Case> cases = {
        {"default", {}, std::nullopt, kArchive, "board.zip"},
        {"ref", {"--ref", "beta"}, std::nullopt, std::string(kArchive) + "?ref=beta", "board-beta.zip"},
        {"ref with slashes",
         {"--ref", "../../x/y"},
         std::nullopt,
         std::string(kArchive) + "?ref=..%2F..%2Fx%2Fy",
         "board-..-..-x-y.zip"},
        {"server name", {}, R"(attachment; filename="repo.zip")", kArchive, "repo.zip"},
        {"server name with a folder", {}, R"(attachment; filename="../repo.zip")", kArchive, "board.zip"},
        {"server dotfile", {}, R"(attachment; filename=".bashrc.zip")", kArchive, "board.zip"},
        {"server option", {}, "attachment; filename=-rf.zip", kArchive, "board.zip"},
        {"server not a zip", {}, R"(attachment; filename="board.sh")", kArchive, "board.zip"},
        {"empty server name", {}, R"(attachment; filename="")", kArchive, "board.zip"},
        {"--out wins", {"-o", "out/x.zip"}, R"(attachment; filename="repo.zip")", kArchive, "out/x.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryCli t;
        auto reply = Reply::bytes(200, zip, "application/zip");
        if (c.disposition) reply.header("Content-Disposition", *c.disposition);
        t.reg.on("GET", kArchive, reply);
        fs::create_directories(t.cli.home() / "work" / "out");
        V line{"repo", "download", "acme/board"};
        line.insert(line.end(), c.extra.begin(), c.extra.end());
        line.push_back("--json");
        auto r = t.cli.run(line, {.cwd = "work"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.only_request().target, c.target);
        const Json env = r.json_out();
        EXPECT_EQ(core::json::to_compact(env["data"]),
                  fmt::format(R"({{"zip":"{}","bytes":{},"reference":"acme/board"}})", c.saved, zip.size()));
        ASSERT_EQ(hint_codes(env), V{"ONE_SHOT_EXTRACTION"});
        EXPECT_EQ(env["hints"][0]["message"],
                  "archive saved; this is the get-out-and-go verb. For an edit-and-push working copy use repo clone");
        EXPECT_EQ(read_bytes(t.cli.home() / "work" / c.saved), zip);
        // Nothing outside the working folder, and no temporary file left.
        EXPECT_EQ(names_in(t.cli.home()), (V{".config", "work"}));
        EXPECT_TRUE(fs::is_empty(t.cli.tmp_dir()));
    }
}

TEST(RepoDownload, ALinkAtTheNameIsReplacedNotWrittenThroughOnAnyFileSystem) {
    const std::string zip = make_zip({{"a.txt", "A"}});
    char shm[] = "/dev/shm/zuvu-zuzi-test-XXXXXX";
    ASSERT_NE(::mkdtemp(shm), nullptr);
    // The default temporary folder shares the home's file system (a rename);
    // /dev/shm does not (a copy).
    for (const std::optional<std::string>& tmpdir : {std::optional<std::string>{}, std::optional<std::string>{shm}}) {
        SCOPED_TRACE(tmpdir.value_or("same file system"));
        RegistryCli t;
        t.reg.on("GET", kArchive, Reply::bytes(200, zip, "application/zip"));
        write_bytes(t.cli.home() / "victim", "keep me");
        fs::create_symlink(t.cli.home() / "victim", t.cli.home() / "board.zip");
        RunOptions options;
        if (tmpdir) options.env["TMPDIR"] = *tmpdir;
        auto r = t.cli.run({"repo", "download", "acme/board", "--json"}, options);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(read_bytes(t.cli.home() / "victim"), "keep me");
        EXPECT_FALSE(fs::is_symlink(t.cli.home() / "board.zip"));
        EXPECT_EQ(read_bytes(t.cli.home() / "board.zip"), zip);
        EXPECT_EQ(names_in(t.cli.home()), (V{".config", "board.zip", "victim"}));
        if (tmpdir) {
            EXPECT_TRUE(fs::is_empty(*tmpdir));
        }
    }
    fs::remove_all(shm);
}

// The saved zip gets the bits a plain write would give it, not the private
// mode of its temporary file: a new file 0666 less the umask, a file it
// replaces keeps its own; whether it is renamed into place or copied from
// another file system.
TEST(RepoDownload, SavedZipHasTheModeOfAPlainWrite) {
    const std::string zip = make_zip({{"a.txt", "A"}});
    char shm[] = "/dev/shm/zuvu-zuzi-test-XXXXXX";
    ASSERT_NE(::mkdtemp(shm), nullptr);
    struct Case {
        std::string name;
        std::optional<fs::perms> existing;
        mode_t umask;
        fs::perms saved;
    };
    const Case cases[] = {
        {"new file, umask 022", std::nullopt, 022, fs::perms(0644)},
        {"new file, umask 077", std::nullopt, 077, fs::perms(0600)},
        {"new file, umask 002", std::nullopt, 002, fs::perms(0664)},
        {"replaces a 0755 file", fs::perms(0755), 077, fs::perms(0755)},
        {"replaces a 0640 file", fs::perms(0640), 0, fs::perms(0640)},
    };
    for (const std::optional<std::string>& tmpdir : {std::optional<std::string>{}, std::optional<std::string>{shm}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + ", " + tmpdir.value_or("same file system"));
            RegistryCli t;
            t.reg.on("GET", kArchive, Reply::bytes(200, zip, "application/zip"));
            if (c.existing) {
                write_bytes(t.cli.home() / "board.zip", "old");
                fs::permissions(t.cli.home() / "board.zip", *c.existing);
            }
            RunOptions options;
            if (tmpdir) options.env["TMPDIR"] = *tmpdir;
            const mode_t before = ::umask(c.umask);
            auto r = t.cli.run({"repo", "download", "acme/board", "--json"}, options);
            ::umask(before);
            ASSERT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_EQ(read_bytes(t.cli.home() / "board.zip"), zip);
            EXPECT_EQ(fs::status(t.cli.home() / "board.zip").permissions(), c.saved);
        }
    }
    fs::remove_all(shm);
}

TEST(RepoDownload, CutShortArchiveIsKeptAsTruncated) {
    RegistryCli t;
    const std::string partial = make_zip({{"a.txt", std::string(5000, 'a')}}).substr(0, 3000);
    t.reg.on("GET", kArchive, Reply::bytes(200, partial, "application/zip"));
    auto r = t.cli.run({"repo", "download", "acme/board", "--extract", "x", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    const Json env = r.json_err();
    EXPECT_EQ(core::json::to_compact(env["data"]), fmt::format(R"({{"kept":"board.zip.truncated","bytes":{}}})", 3000));
    ASSERT_EQ(hint_codes(env), V{"ARCHIVE_TRUNCATED"});
    EXPECT_EQ(env["hints"][0]["action"],
              "the partial file is kept at board.zip.truncated for inspection; retry once, and report the page if it "
              "repeats");
    EXPECT_EQ(read_bytes(t.cli.home() / "board.zip.truncated"), partial);
    EXPECT_FALSE(fs::exists(t.cli.home() / "board.zip"));
    EXPECT_FALSE(fs::exists(t.cli.home() / "x"));
    EXPECT_TRUE(fs::is_empty(t.cli.tmp_dir()));
}

// When the kept name cannot be written (its folder is missing), the partial
// file stays in the temporary folder, and that path is the one reported.
TEST(RepoDownload, CutShortArchiveThatCannotBeMovedStaysWhereItIsReported) {
    RegistryCli t;
    const std::string partial = make_zip({{"a.txt", std::string(5000, 'a')}}).substr(0, 3000);
    t.reg.on("GET", kArchive, Reply::bytes(200, partial, "application/zip"));
    auto r = t.cli.run({"repo", "download", "acme/board", "-o", "missing/board.zip", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    const Json env = r.json_err();
    ASSERT_EQ(hint_codes(env), V{"ARCHIVE_TRUNCATED"});
    const std::string kept = env["data"]["kept"].get<std::string>();
    EXPECT_EQ(fs::path(kept).parent_path(), t.cli.tmp_dir());
    EXPECT_EQ(read_bytes(kept), partial);
    EXPECT_NE(env["hints"][0]["action"].get<std::string>().find(kept), std::string::npos);
}

TEST(RepoDownload, FailureStatusesRemoveTheTemporaryFile) {
    struct Case {
        Reply reply;
        std::optional<std::string> last_hint;
    };
    for (const auto& c : std::vector<Case>{
             {Reply::json(429, {{"error", "slow down"}}), "ARCHIVE_RATE_CAP"},
             {Reply::json(404, {{"code", "PAGE_NOT_FOUND"}}), std::nullopt},
         }) {
        RegistryCli t;
        t.reg.on("GET", kArchive, c.reply);
        auto r = t.cli.run({"repo", "download", "acme/board", "--json"});
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        const Json env = r.json_err();
        EXPECT_EQ(env["data"]["http_status"], c.reply.status);
        EXPECT_EQ(env["data"]["response"], core::json::parse(c.reply.body));
        const auto codes = hint_codes(env);
        if (c.last_hint) {
            ASSERT_GE(codes.size(), 2u) << r.err;  // the error map's hints come first
            EXPECT_EQ(codes.back(), *c.last_hint);
            EXPECT_EQ(env["hints"][codes.size() - 1]["action"], "back off (honor Retry-After); do not retry in a loop");
        } else {
            EXPECT_EQ(std::count(codes.begin(), codes.end(), "ARCHIVE_RATE_CAP"), 0);
        }
        EXPECT_TRUE(fs::is_empty(t.cli.tmp_dir()));
        EXPECT_EQ(names_in(t.cli.home()), V{".config"});
    }
}

TEST(RepoDownload, ExtractUnpacksAndDiscardsTheZip) {
    RegistryCli t;
    t.reg.on("GET", kArchive,
             Reply::bytes(200, make_zip({{"board/", ""}, {"board/a.txt", "A"}}), "application/zip")
                 .header("Content-Disposition", "attachment; filename=board.zip"));
    auto r = t.cli.run({"repo", "download", "acme/board", "--extract=-unpacked/here", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(env["data"]["extracted_to"], "-unpacked/here");
    ASSERT_EQ(hint_codes(env), V{"ONE_SHOT_EXTRACTION"});
    EXPECT_EQ(env["hints"][0]["message"],
              "files extracted; this is the get-out-and-go verb. For an edit-and-push working copy use repo clone");
    // Unpacked as the archive lays it out: no folder is flattened.
    EXPECT_EQ(read_bytes(t.cli.home() / "-unpacked" / "here" / "board" / "a.txt"), "A");
    EXPECT_FALSE(fs::exists(t.cli.home() / "board.zip"));
}

TEST(RepoDownload, UnzipGetsSafeArgumentsAndItsFailureKeepsTheZip) {
    struct Case {
        std::string name;
        std::optional<FakeProgram> unzip;  // none: no unzip on PATH
        std::string message;               // of the warning
        std::string action;
    };
    const std::string manual = "extract it manually: unzip -b.zip -d dest";
    const std::string other = "extract it with a program that reads this archive's compression; `unzip` cannot";
    for (const auto& c : std::vector<Case>{
             {"missing", std::nullopt, "could not run `unzip`, so the archive is kept as a zip", manual},
             // It ran and failed: that is said, with its own words or what its status means.
             {"failing", FakeProgram{.out = "noise on stdout\n", .err = "bad\tthings\n", .exit_code = 9},
              "`unzip` failed (exit status: 9): bad things, so the archive is kept as a zip", other},
             {"reads stdin", FakeProgram{.shell = "cat > \"$HOME/stdin_seen\"; exit 3"},
              "`unzip` failed (exit status: 3): the zip file is badly damaged, so the archive is kept as a zip", other},
         }) {
        SCOPED_TRACE(c.name);
        RegistryCli t;
        FakePrograms fakes;
        if (c.unzip) fakes.add("unzip", *c.unzip);
        const std::string zip = make_zip({{"a.txt", "A"}});
        t.reg.on("GET", kArchive, Reply::bytes(200, zip, "application/zip"));
        auto r = t.cli.run(
            {"repo", "download", "acme/board", "--out=-b.zip", "--extract", "dest", "--json"},
            {.stdin_bytes = "typed\n", .env = {{"PATH", fakes.dir().string() + (c.unzip ? ":/usr/bin:/bin" : "")}}});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();  // stdout holds the envelope alone
        EXPECT_EQ(core::json::to_compact(env["data"]),
                  fmt::format(R"({{"zip":"-b.zip","bytes":{},"reference":"acme/board"}})", zip.size()));
        ASSERT_EQ(hint_codes(env), V{"UNZIP_UNAVAILABLE"});
        EXPECT_EQ(env["hints"][0]["level"], "warn");
        EXPECT_EQ(env["hints"][0]["message"], c.message);
        EXPECT_EQ(env["hints"][0]["action"], c.action);
        EXPECT_EQ(read_bytes(t.cli.home() / "-b.zip"), zip);
        EXPECT_TRUE(fs::is_directory(t.cli.home() / "dest"));
        if (c.unzip) {
            // The temporary file, unpacked inside a fresh staging folder in
            // the destination (one file system), which it runs in rather
            // than naming it; never into the destination directly.
            const auto calls = fakes.calls("unzip");
            ASSERT_EQ(calls.size(), 1u);
            ASSERT_EQ(calls[0].size(), 4u);
            EXPECT_EQ((V{calls[0][0], calls[0][2], calls[0][3]}), (V{"-oq", "-d", "."}));
            EXPECT_EQ(fs::path(calls[0][1]).parent_path(), t.cli.tmp_dir());
            EXPECT_TRUE(fs::is_empty(t.cli.home() / "dest"));
        }
        // Its standard input is not ours.
        if (c.name == "reads stdin") {
            EXPECT_EQ(read_bytes(t.cli.home() / "stdin_seen"), "");
        }
    }
}

// The manual command of the warning can be pasted as it is, whatever name
// the registry offered.
TEST(RepoDownload, TheManualUnzipLineQuotesTheNames) {
    RegistryCli t;
    FakePrograms fakes;
    t.reg.on("GET", kArchive,
             Reply::bytes(200, make_zip({{"a.txt", "A"}}), "application/zip")
                 .header("Content-Disposition", R"(attachment; filename="$(id) x.zip")"));
    auto r = t.cli.run({"repo", "download", "acme/board", "--extract", "my dest", "--json"},
                       {.env = {{"PATH", fakes.dir().string()}}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(env["data"]["zip"], "$(id) x.zip");
    ASSERT_EQ(hint_codes(env), V{"UNZIP_UNAVAILABLE"});
    EXPECT_EQ(env["hints"][0]["action"], "extract it manually: unzip '$(id) x.zip' -d 'my dest'");
}

// Extraction never writes through a link: an archive holding a link (or an
// absolute or ".." name) is refused before `unzip` runs, with the folder left
// as it was; entries move in from a staging folder, so a link already in the
// folder is replaced where a file goes (a link where a folder goes: see
// confined_writes_test). The two-download plant (a link entry, then a file
// below it) writes nothing outside the folder.
TEST(RepoDownload, ExtractionNeverWritesThroughALink) {
    struct Row {
        std::string name;
        std::function<std::string(const fs::path& outside)> zip;
        std::function<void(const fs::path& dest, const fs::path& outside)> prepare;
        bool extracted;
        std::string message;                      // the warning's message when not extracted (empty: not compared)
        std::map<std::string, std::string> dest;  // the folder afterwards
    };
    const auto none = [](const fs::path&, const fs::path&) {};
    const std::vector<Row> rows = {
        {"link entry",
         [](const fs::path& outside) {
             return make_zip({{"a.txt", "A"}, {"docs", outside.string(), 0120777}});
         },
         none,
         false,
         "the archive was not extracted (unsafe archive entry \"docs\"), so it is kept as a zip",
         {}},
        {"dot dot entry",
         [](const fs::path&) {
             return make_zip({{"a.txt", "A"}, {"../escape", "E"}});
         },
         none,
         false,
         "the archive was not extracted (unsafe archive entry \"../escape\"), so it is kept as a zip",
         {}},
        {"absolute entry",
         [](const fs::path& outside) {
             return make_zip({{(outside / "abs").string(), "E"}});
         },
         none,
         false,
         "",
         {}},
        {"planted file link",
         [](const fs::path&) {
             return make_zip({{"a.txt", "A"}, {"bin/", ""}, {"bin/tool", "T", 0100755}});
         },
         [](const fs::path& dest, const fs::path& outside) {
             fs::create_directories(dest);
             fs::create_symlink(outside / "victim", dest / "a.txt");
         },
         true,
         "",
         {{"a.txt", "file 0644 A"}, {"bin", "folder 0755"}, {"bin/tool", "file 0755 T"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RegistryCli t;
        const fs::path outside = t.cli.root() / "outside";
        write_bytes(outside / "victim", "precious");
        const fs::path dest = t.cli.home() / "dest";
        row.prepare(dest, outside);
        const std::string zip = row.zip(outside);
        t.reg.on("GET", kArchive, Reply::bytes(200, zip, "application/zip"));
        // Beside the target, only the key that proves the run's temporary
        // folders may appear (made once, in the configuration folder).
        const std::set<std::string> target{"home/dest", "home/board.zip", "home/.config/zuvu-zuzi/temporaries.key"};
        const auto before = snapshot(t.cli.root(), target);
        auto r = t.cli.run({"repo", "download", "acme/board", "--extract", "dest", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        if (!row.extracted) {
            EXPECT_EQ(env["data"]["zip"], "board.zip");
            ASSERT_EQ(hint_codes(env), V{"UNZIP_UNAVAILABLE"});
            EXPECT_EQ(env["hints"][0]["level"], "warn");
            if (!row.message.empty()) {
                EXPECT_EQ(env["hints"][0]["message"], row.message);
            }
            EXPECT_EQ(read_bytes(t.cli.home() / "board.zip"), zip);
        } else {
            EXPECT_EQ(env["data"]["extracted_to"], "dest");
            EXPECT_FALSE(fs::exists(t.cli.home() / "board.zip"));
        }
        auto want = row.dest;
        for (auto& [path, entry] : want)
            if (const auto at = entry.find("{outside}"); at != std::string::npos)
                entry.replace(at, 9, outside.string());
        EXPECT_EQ(snapshot(dest), want);
        EXPECT_EQ(snapshot(t.cli.root(), target), before);
        EXPECT_TRUE(fs::is_empty(t.cli.tmp_dir()));
    }
}

}  // namespace
}  // namespace vorl_duvu::test
