// Writes whose paths come from an archive or a package, end to end: into a
// mount point (one archive request, nothing left behind), a zip that holds a
// file named like itself, an extraction that a planted link stops half way,
// link entries of other hosts, a compression `unzip` cannot read, and an
// uninstall through a linked workspace folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <thread>
#include <unistd.h>

#include "core/integrity.hpp"
#include "core/process.hpp"
#include "support/fake_programs.hpp"
#include "support/installing.hpp"
#include "support/mounts.hpp"
#include "support/registry_cli.hpp"
#include "support/tree_snapshot.hpp"
#include "support/zip_builder.hpp"

namespace vorl_duvu::test {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;
constexpr const char* kArchive = "/api/pages/acme/board/archive";

// The files below `dir` with their bytes, relative; folders and links left out.
std::map<std::string, std::string> files_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& [rel, entry] : snapshot(dir))
        if (entry.starts_with("file ")) out[rel] = entry.substr(entry.find(' ', 5) + 1);
    return out;
}

// Release 1.0 of acme/board with two assets whose names differ only in case,
// each holding its own name.
void serve_tool_and_tool_assets(RegistryCli& t) {
    Json assets = Json::array();
    for (const auto& name : {"Tool", "tool"})
        assets.push_back({{"filename", name},
                          {"download_url", fmt::format("/dl/{}", name)},
                          {"sha256", core::integrity::sha256_bytes(name)}});
    t.reg.on("GET", "/api/packages/acme/board/1.0/assets", Reply::json(200, {{"assets", assets}}));
    t.reg.on_prefix("GET", "/dl/", [](const RecordedRequest& r) { return Reply::bytes(200, r.path.substr(4)); });
}

// A clone and an extraction into a folder that is a mount point: the
// unpacked tree is staged inside it, so one archive request fills it and no
// staging folder stays.
TEST(ConfinedWrites, AMountPointIsFilledFromOneArchiveRequest) {
    struct Row {
        const char* what;
        V line;
        std::string route;
        std::map<std::string, std::string> files;
    };
    const std::vector<Row> rows = {
        {"extract",
         {"repo", "download", "acme/board", "--extract", "vol", "--json"},
         kArchive,
         {{"wrap/a.txt", "A"}, {"wrap/docs/b.md", "B"}}},
        {"clone",
         {"repo", "clone", "acme/board", "--dir", "vol", "--json"},
         kArchive,
         {{"a.txt", "A"}, {"docs/b.md", "B"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RegistryCli t;
        const auto volume = Mount::tmpfs(t.cli.home() / "vol");
        if (!volume) GTEST_SKIP() << "no tmpfs to extract into: " << Mount::why_not();
        t.reg.on("GET", row.route,
                 Reply::bytes(200, make_zip({{"wrap/", ""}, {"wrap/a.txt", "A"}, {"wrap/docs/b.md", "B"}}),
                              "application/zip"));
        auto r = t.cli.run(row.line);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(t.reg.request_count(), 1u) << r.err;
        EXPECT_EQ(files_of(volume->path()), row.files);
        for (const auto& entry : fs::directory_iterator(volume->path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".zuvu-zuzi-")) << entry.path();
        EXPECT_TRUE(fs::is_empty(t.cli.tmp_dir()));
    }
}

// The zip is unpacked from its temporary file, so an extracted file named
// like the zip is what stays under that name.
TEST(ConfinedWrites, AnExtractedFileNamedLikeTheZipStays) {
    RegistryCli t;
    t.reg.on(
        "GET", kArchive,
        Reply::bytes(200, make_zip({{"board.zip", "the repository's own file"}, {"a.txt", "A"}}), "application/zip"));
    auto r = t.cli.run({"repo", "download", "acme/board", "--extract", ".", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(env["data"]["extracted_to"], ".");
    EXPECT_EQ(hint_codes(env), V{"ONE_SHOT_EXTRACTION"});
    EXPECT_EQ(read_bytes(t.cli.home() / "board.zip"), "the repository's own file");
    EXPECT_EQ(read_bytes(t.cli.home() / "a.txt"), "A");
    EXPECT_TRUE(fs::is_empty(t.cli.tmp_dir()));
}

// A link planted where a folder of the archive goes keeps that folder's
// entries out; the rest is extracted, and the answer says both, keeping the
// zip for what stayed out.
TEST(ConfinedWrites, AnExtractionStoppedHalfWaySaysWhatWentInAndWhatStayedOut) {
    RegistryCli t;
    const fs::path outside = t.cli.root() / "outside";
    write_bytes(outside / "victim", "precious");
    const fs::path dest = t.cli.home() / "dest";
    fs::create_directories(dest);
    fs::create_directory_symlink(outside, dest / "docs");
    const std::string zip = make_zip({{"a.txt", "A"}, {"docs/pwned.txt", "P"}, {"src/", ""}, {"src/m.c", "M"}});
    t.reg.on("GET", kArchive, Reply::bytes(200, zip, "application/zip"));
    auto r = t.cli.run({"repo", "download", "acme/board", "--extract", "dest", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(core::json::to_compact(env["data"]),
              fmt::format(R"({{"extracted_to":"dest","files":2,"refused":["docs"],"zip":"board.zip","bytes":{},)"
                          R"("reference":"acme/board"}})",
                          zip.size()));
    ASSERT_EQ(hint_codes(env), V{"EXTRACTION_INCOMPLETE"});
    EXPECT_EQ(env["hints"][0]["level"], "warn");
    EXPECT_EQ(env["hints"][0]["message"],
              "2 file(s) extracted into dest; 1 entry stayed out (docs): a link or a file where a folder goes, or a "
              "name the file system refuses");
    EXPECT_EQ(files_of(dest), (std::map<std::string, std::string>{{"a.txt", "A"}, {"src/m.c", "M"}}));
    EXPECT_EQ(read_bytes(t.cli.home() / "board.zip"), zip);
    EXPECT_EQ(files_of(outside), (std::map<std::string, std::string>{{"victim", "precious"}}));
    EXPECT_TRUE(fs::is_empty(t.cli.tmp_dir()));
}

// Link entries are refused whatever host made them; an archive `unzip`
// cannot read is reported as its failure, with what it said.
TEST(ConfinedWrites, ArchivesThatAreNotExtractedSayWhy) {
    if (!core::process::find_on_path("unzip")) GTEST_SKIP() << "unzip is not installed";
    struct Row {
        const char* what;
        std::string zip;
        std::string message;
    };
    // One entry stored with method 14 (LZMA): its bytes need not be valid,
    // `unzip` refuses the method before it reads them.
    const std::vector<Row> rows = {
        {"VMS link", make_zip({{"a.txt", "A"}, {"docs", "/etc", 0120777, 2}}),
         "the archive was not extracted (unsafe archive entry \"docs\"), so it is kept as a zip"},
        {"LZMA", make_zip({{"a.txt", std::string("\x09\x14\x05\x00\x5d\x00\x00\x80\x00", 9), std::nullopt, 3, 14}}),
         "`unzip` failed (exit status: 81): one or more entries use a compression method or an encryption it "
         "does not support, so the archive is kept as a zip"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RegistryCli t;
        t.reg.on("GET", kArchive, Reply::bytes(200, row.zip, "application/zip"));
        auto r = t.cli.run({"repo", "download", "acme/board", "--extract", "dest", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        ASSERT_EQ(hint_codes(env), V{"UNZIP_UNAVAILABLE"});
        EXPECT_EQ(env["hints"][0]["message"], row.message);
        EXPECT_EQ(read_bytes(t.cli.home() / "board.zip"), row.zip);
        EXPECT_TRUE(fs::is_empty(t.cli.home() / "dest"));
        EXPECT_TRUE(fs::is_empty(t.cli.tmp_dir()));
    }
}

// A run ended by SIGTERM while `unzip` fills the staging folder removes it
// and the downloaded archive; a staging folder and an archive a killed run
// left are removed by the next extraction, and only names this program makes.
TEST(ConfinedWrites, InterruptedStagingIsRemoved) {
    RegistryCli t;
    FakePrograms fakes;
    // Left running, it would make the staging folder again after the
    // handler removed it.
    fakes.add("unzip", {.shell = "stage=$(cd \"$4\" && pwd -P) && mkdir -p \"$4/half\" && echo x > \"$4/half/f\" && "
                                 "kill -TERM $PPID; sleep 1; mkdir -p \"$stage/late\"; sleep 5"});
    t.reg.on("GET", kArchive, Reply::bytes(200, make_zip({{"a.txt", "A"}}), "application/zip"));
    const fs::path dest = t.cli.home() / "dest";
    fs::create_directories(dest);
    auto r = t.cli.run({"repo", "download", "acme/board", "--extract", "dest", "--json"},
                       {.env = {{"PATH", fakes.dir().string() + ":/usr/bin:/bin"}}});
    EXPECT_NE(r.exit_code, 0) << r.describe();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(fs::is_empty(dest)) << snapshot(dest).begin()->first;
    EXPECT_TRUE(fs::is_empty(t.cli.tmp_dir()));

    // What a killed run (no such process) left, beside names that only look alike.
    // A staging folder proves itself the program's (this user's, mode 0700,
    // its lock file inside holding the folder's proof); one under that name
    // that does not is kept.
    const V left = {".zuvu-zuzi-stage-999999999-aB3xY9"};
    const V kept = {".zuvu-zuzi-stage-keep", ".zuvu-zuzi-stage-999999999-aB3xY9x", "zuvu-zuzi-stage-999999999-aB3xY9",
                    ".zuvu-zuzi-stage-999999999-bB3xY9"};
    for (const auto& name : left) {
        write_bytes(dest / name / "tree" / "half" / "f", "x");
        write_folder_proof(dest / name, t.cli.config_home());
        fs::permissions(dest / name, fs::perms::owner_all);
    }
    for (const auto& name : kept) write_bytes(dest / name / "mine", "x");
    // The same for the downloaded archives a killed run left in TMPDIR.
    const V kept_archives = {"zuvu-zuzi-archive-999999999-aB3xY9.partx", "zuvu-zuzi-clone-keep.part",
                             fmt::format("zuvu-zuzi-clone-{}-aB3xY9.part", ::getpid())};
    for (const auto& name : kept_archives) write_bytes(t.cli.tmp_dir() / name, "x");
    for (const auto& name : {"zuvu-zuzi-archive-999999999-aB3xY9.part", "zuvu-zuzi-clone-999999999-Zz0000.part"})
        write_bytes(t.cli.tmp_dir() / name, "x");
    r = t.cli.run({"repo", "download", "acme/board", "--extract", "dest", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    V archives;
    for (const auto& e : fs::directory_iterator(t.cli.tmp_dir())) archives.push_back(e.path().filename().string());
    std::sort(archives.begin(), archives.end());
    V want_archives = kept_archives;
    std::sort(want_archives.begin(), want_archives.end());
    EXPECT_EQ(archives, want_archives);
    V names;
    for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    V want = kept;
    want.push_back("a.txt");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
}

// Whoever can write in the destination swaps the staging folder for a link
// to another folder while `unzip` runs: `unzip` still fills the folder that
// was made, and the merge takes nothing from the other folder.
TEST(ConfinedWrites, AStagingFolderSwappedForALinkLeadsNowhere) {
    RegistryCli t;
    FakePrograms fakes;
    fakes.add("unzip", {.shell = "stage=$(cd \"$4\" && pwd -P) && mv \"$stage\" \"$stage.moved\" && "
                                 "ln -s \"$OUTSIDE\" \"$stage\" && echo unpacked > \"$4/a.txt\""});
    t.reg.on("GET", kArchive, Reply::bytes(200, make_zip({{"a.txt", "A"}}), "application/zip"));
    const fs::path outside = t.cli.root() / "outside";
    write_bytes(outside / "victim.txt", "secret");
    const fs::path dest = t.cli.home() / "dest";
    fs::create_directories(dest);
    auto r = t.cli.run({"repo", "download", "acme/board", "--extract", "dest", "--json"},
                       {.env = {{"PATH", fakes.dir().string() + ":/usr/bin:/bin"}, {"OUTSIDE", outside.string()}}});
    ASSERT_EQ(fakes.calls("unzip").size(), 1u) << r.describe();
    EXPECT_EQ(files_of(outside), (std::map<std::string, std::string>{{"victim.txt", "secret"}})) << r.describe();
    EXPECT_EQ(read_bytes(dest / "a.txt"), "unpacked\n") << r.describe();
    EXPECT_FALSE(fs::exists(dest / "victim.txt"));
}

// A workspace folder that is a link to a shared folder already holding the
// placed file's exact bytes: the install does not record the file as placed,
// says so, and an uninstall leaves the shared file.
TEST(ConfinedWrites, UninstallThroughALinkedWorkspaceFolderLeavesTheOutsideFile) {
    Installing t;
    const std::string layout = R"({"board": "A"})";
    const fs::path shared = t.cli.root() / "shared";
    write_bytes(shared / "layouts" / "a.json", layout);
    fs::create_directories(t.cli.home() / "project");
    fs::create_directory_symlink(shared, t.cli.home() / "project" / "project-content");
    t.resolve_to(
        Json::array({t.publish("acme", "board", "1.0.0",
                               {{"package.json", R"({"name": "acme/board", "version": "1.0.0", "kind": "board"})"},
                                {"layouts/a.json", layout}})}));

    auto r = t.cli.run({"pkg", "install", "acme/board", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const auto codes = hint_codes(r.json_out());
    EXPECT_NE(std::find(codes.begin(), codes.end(), "PLACE_NOT_WRITTEN"), codes.end()) << r.out;
    Json placed = t.installed()["acme/board"]["placed_files"];
    EXPECT_EQ(placed, Json::object());

    // Even a record naming it (as an older program wrote it) removes nothing
    // through the link.
    Json doctored = t.installed();
    doctored["acme/board"]["placed_files"]["project-content/layouts/a.json"] = core::integrity::sha1_hex(layout);
    t.cli.write_file(kInstalled, core::json::to_pretty(doctored));
    r = t.cli.run({"pkg", "uninstall", "acme/board", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(read_bytes(shared / "layouts" / "a.json"), layout);
}

// Git's blob id of `bytes`, as a listing gives it (from `git hash-object --stdin`).
std::string blob_id(std::string_view bytes) {
    static const std::map<std::string, std::string, std::less<>> ids = {
        {"upper", "941342dc14c51186350abcf1a0b73416a935c209"},
        {"lower", "49a5af366b0ffb831430885732d98589aa7d3140"},
        {"S", "1db515f9a1604d126df3ed98ffa4cc5a844b96a2"},
        {"O", "60a89ed235449c0bc49f2280ca81ccc88125fff6"},
    };
    return ids.at(std::string(bytes));
}

// Every road that writes names from the registry or an archive asks the file
// system, after writing, whether two names equal but for case became one
// file. Here (a file system that tells case apart) they never do: both files
// stay with their own bytes, the result is as it always was, and no
// collision is reported.
TEST(ConfinedWrites, NamesEqualButForCaseStayTwoFilesWhereCaseCounts) {
    constexpr const char* kPage = "/api/pages/acme/board";
    const std::map<std::string, std::string> pair = {{"README.md", "upper"}, {"readme.md", "lower"}};
    // A listing of the pair for the per-file roads, beside `same.txt`.
    const auto serve_files = [&](FakeRegistry& reg, bool with_hashes) {
        Json files = Json::array();
        for (const auto& [name, bytes] : pair) {
            Json entry = {{"path", name}, {"name", name}};
            if (with_hashes) entry["hash"] = blob_id(bytes);
            files.push_back(entry);
            reg.on("GET", std::string(kPage) + "/files/" + name, Reply::bytes(200, bytes));
        }
        files.push_back({{"path", "same.txt"}, {"name", "same.txt"}, {"hash", blob_id("S")}});
        files.push_back({{"path", "other.txt"}, {"name", "other.txt"}, {"hash", blob_id("O")}});
        reg.on("GET", std::string(kPage) + "/files", Reply::json(200, {{"recursive", true}, {"files", files}}));
        reg.on("GET", std::string(kPage) + "/files/same.txt", Reply::bytes(200, "S"));
        reg.on("GET", std::string(kPage) + "/files/other.txt", Reply::bytes(200, "O"));
    };
    const std::string zip = make_zip({{"README.md", "upper"}, {"readme.md", "lower"}});
    const std::string wrapped = make_zip({{"w/", ""}, {"w/README.md", "upper"}, {"w/readme.md", "lower"}});
    struct Row {
        const char* what;
        std::function<void(RegistryCli&)> prepare;
        V line;
        std::string folder;
        const char* via = nullptr;
    };
    const std::vector<Row> rows = {
        {"release download",
         serve_tool_and_tool_assets,
         {"release", "download", "acme/board", "1.0", "--out", "out", "--json"},
         "out"},
        {"archive clone",
         [&](RegistryCli& t) { t.reg.on("GET", kArchive, Reply::bytes(200, wrapped)); },
         {"repo", "clone", "acme/board", "--dir", "wc", "--json"},
         "wc",
         "archive"},
        {"per-file clone",
         [&](RegistryCli& t) {
             t.reg.on("GET", kArchive, Reply::json(404, {{"error", "no archive"}}));
             serve_files(t.reg, false);
         },
         {"repo", "clone", "acme/board", "--dir", "wc", "--json"},
         "wc"},
        {"extract",
         [&](RegistryCli& t) { t.reg.on("GET", kArchive, Reply::bytes(200, zip)); },
         {"repo", "download", "acme/board", "--extract", "dest", "--json"},
         "dest"},
        {"pull, file by file",
         [&](RegistryCli& t) {
             write_bytes(t.cli.home() / "wc" / "same.txt", "S");
             write_bytes(t.cli.home() / "wc" / "other.txt", "O");
             serve_files(t.reg, true);
         },
         {"repo", "pull", "acme/board", "--dir", "wc", "--json"},
         "wc"},
        {"pull from the archive",
         [&](RegistryCli& t) {
             write_bytes(t.cli.home() / "wc" / "same.txt", "old");
             serve_files(t.reg, true);
             t.reg.on("GET", kArchive,
                      Reply::bytes(200, make_zip({{"w/", ""},
                                                  {"w/README.md", "upper"},
                                                  {"w/readme.md", "lower"},
                                                  {"w/same.txt", "S"},
                                                  {"w/other.txt", "O"}})));
         },
         {"repo", "pull", "acme/board", "--dir", "wc", "--json"},
         "wc",
         "archive"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RegistryCli t;
        row.prepare(t);
        auto r = t.cli.run(row.line);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        const auto codes = hint_codes(env);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), "PATHS_COLLIDED"), 0) << r.out;
        const auto files = files_of(t.cli.home() / row.folder);
        if (std::string_view(row.what) == "release download") {
            EXPECT_EQ(files, (std::map<std::string, std::string>{{"Tool", "Tool"}, {"tool", "tool"}}));
            for (const auto& record : env["data"]["assets"]) EXPECT_EQ(record["integrity_ok"], true) << record;
            continue;
        }
        EXPECT_EQ(files.at("README.md"), "upper");
        EXPECT_EQ(files.at("readme.md"), "lower");
        if (env["data"].contains("complete")) {
            EXPECT_EQ(env["data"]["complete"], true);
        }
        EXPECT_EQ(env["data"].value("via", ""), row.via ? row.via : "");
    }
}

// Where two names of the archive did become one file (an `unzip` that
// writes the second name as a hard link of the first stands in for a file
// system that ignores case), the archive roads say so: which paths, and
// whose content the file has. The result stays as it was.
TEST(ConfinedWrites, ArchiveNamesThatBecameOneFileAreReported) {
    FakePrograms fakes;
    fakes.add("unzip", {.shell = "mkdir -p w && printf lower > w/README.md && ln w/README.md w/readme.md && "
                                 "printf A > w/a.txt"});
    const std::string zip = make_zip(
        {{"w/", ""}, {"w/README.md", "upper"}, {"w/a.txt", "A"}, {"w/readme.md", "lower"}});
    struct Row {
        const char* what;
        V line;
        std::string folder;
        std::vector<std::string> paths;
        std::string code_before;
    };
    const std::vector<Row> rows = {
        {"extract",
         {"repo", "download", "acme/board", "--extract", "dest", "--json"},
         "dest",
         {"w/README.md", "w/readme.md"},
         "ONE_SHOT_EXTRACTION"},
        {"archive clone",
         {"repo", "clone", "acme/board", "--dir", "wc", "--json"},
         "wc",
         {"README.md", "readme.md"},
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RegistryCli t;
        t.reg.on("GET", kArchive, Reply::bytes(200, zip, "application/zip"));
        auto r = t.cli.run(row.line, {.env = {{"PATH", fakes.dir().string() + ":/usr/bin:/bin"}}});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        V want_codes = {"PATHS_COLLIDED"};
        if (!row.code_before.empty()) want_codes.insert(want_codes.begin(), row.code_before);
        ASSERT_EQ(hint_codes(env), want_codes) << r.out;
        const Json& hint = env["hints"][want_codes.size() - 1];
        EXPECT_EQ(hint["level"], "warn");
        EXPECT_EQ(hint["message"],
                  fmt::format("the following paths have collided on this file system, which does not tell case "
                              "apart, and only one file holds them: {}, {}; it has the content of {}, written last",
                              row.paths[0], row.paths[1], row.paths[1]));
        EXPECT_EQ(env["data"].value("complete", true), true);
        EXPECT_EQ(files_of(t.cli.home() / row.folder).size(), 3u);
    }
}

// The git blob id of `bytes`, as a listing gives it.
std::string git_blob(std::string_view bytes) {
    core::integrity::Sha1 h;
    h.update(fmt::format("blob {}", bytes.size()));
    h.update(std::string_view("\0", 1));
    h.update(bytes);
    return h.hex();
}

// On btrfs an open folder lists only the entries it had when it was opened
// or last rewound, so a staging folder read once (to see that it is empty)
// and filled by `unzip` must be listed afresh: every archive road then
// places every file, and says so truly.
TEST(ConfinedWrites, ArchiveRoadsPlaceEveryFileOnBtrfs) {
    if (!core::process::find_on_path("unzip")) GTEST_SKIP() << "unzip is not installed";
    constexpr const char* kPage = "/api/pages/acme/board";
    const std::string wrapped = make_zip({{"w/", ""}, {"w/a.txt", "A"}, {"w/docs/", ""}, {"w/docs/b.md", "B"}});
    struct Row {
        const char* what;
        std::function<void(RegistryCli&)> prepare;
        V line;
        std::string folder;
        std::map<std::string, std::string> files;
    };
    const std::vector<Row> rows = {
        {"extract",
         [](RegistryCli&) {},
         {"repo", "download", "acme/board", "--extract", "vol/dest", "--json"},
         "vol/dest",
         {{"w/a.txt", "A"}, {"w/docs/b.md", "B"}}},
        {"archive clone",
         [](RegistryCli&) {},
         {"repo", "clone", "acme/board", "--dir", "vol/wc", "--json"},
         "vol/wc",
         {{"a.txt", "A"}, {"docs/b.md", "B"}}},
        {"archive pull",
         [&](RegistryCli& t) {
             write_bytes(t.cli.home() / "vol" / "wc" / "a.txt", "old");
             write_bytes(t.cli.home() / "vol" / "wc" / "docs" / "b.md", "old");
             t.reg.on("GET", std::string(kPage) + "/files",
                      Reply::json(200, {{"recursive", true},
                                        {"files", Json::array({{{"path", "a.txt"}, {"hash", git_blob("A")}},
                                                               {{"path", "docs/b.md"}, {"hash", git_blob("B")}}})}}));
         },
         {"repo", "pull", "acme/board", "--dir", "vol/wc", "--json"},
         "vol/wc",
         {{"a.txt", "A"}, {"docs/b.md", "B"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RegistryCli t;
        const auto volume = Mount::btrfs(t.cli.home() / "vol");
        if (!volume) GTEST_SKIP() << "no btrfs to write into: " << Mount::why_not();
        t.reg.on("GET", kArchive, Reply::bytes(200, wrapped, "application/zip"));
        row.prepare(t);
        auto r = t.cli.run(row.line);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(files_of(t.cli.home() / row.folder), row.files) << r.out;
        const Json env = r.json_out();
        if (env["data"].contains("files")) {
            EXPECT_EQ(env["data"]["files"], 2) << r.out;
        }
        if (env["data"].contains("via")) {
            EXPECT_EQ(env["data"]["via"], "archive") << r.out;
        }
        for (const auto& entry : fs::directory_iterator(volume->path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".zuvu-zuzi-")) << entry.path();
    }
}

// On exFAT through FUSE two names that fold alike become one file, and each
// looked-up name gets an inode of its own: the folder's listing tells, and
// every road that wrote both names says they collided.
TEST(ConfinedWrites, NamesAnExfatFuseVolumeTookForOneAreReported) {
    if (!core::process::find_on_path("unzip")) GTEST_SKIP() << "unzip is not installed";
    struct Row {
        const char* what;
        std::function<void(RegistryCli&)> prepare;
        V line;
        V paths;
    };
    const std::vector<Row> rows = {
        {"extract",
         [](RegistryCli& t) {
             t.reg.on("GET", kArchive,
                      Reply::bytes(200, make_zip({{"README.md", "upper"}, {"a.txt", "A"}, {"readme.md", "lower"}})));
         },
         {"repo", "download", "acme/board", "--extract", "vol/dest", "--json"},
         {"README.md", "readme.md"}},
        {"archive clone",
         [](RegistryCli& t) {
             t.reg.on("GET", kArchive,
                      Reply::bytes(200, make_zip({{"w/", ""}, {"w/README.md", "upper"}, {"w/readme.md", "lower"}})));
         },
         {"repo", "clone", "acme/board", "--dir", "vol/wc", "--json"},
         {"README.md", "readme.md"}},
        {"release download",
         serve_tool_and_tool_assets,
         {"release", "download", "acme/board", "1.0", "--out", "vol/out", "--json"},
         {"Tool", "tool"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RegistryCli t;
        const auto volume = Mount::exfat_fuse(t.cli.home() / "vol");
        if (!volume) GTEST_SKIP() << "no exFAT through FUSE here: " << Mount::why_not();
        row.prepare(t);
        auto r = t.cli.run(row.line);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        const auto codes = hint_codes(env);
        const auto at = std::find(codes.begin(), codes.end(), "PATHS_COLLIDED");
        ASSERT_NE(at, codes.end()) << r.out;
        const std::string message = env["hints"][at - codes.begin()]["message"];
        EXPECT_NE(message.find(row.paths[0] + ", " + row.paths[1]), std::string::npos) << message;
    }
}

// A path `length` bytes long below "p/", in pieces every file system takes.
std::string long_path(std::size_t length) {
    std::string path = "p";
    while (path.size() + 201 < length) path += "/" + std::string(200, 'z');
    return path + "/" + std::string(length - path.size() - 1, 'f');
}

// An entry whose name the file system cannot hold (a 300-byte name, a path
// longer than the system takes) stays out alone, with the system's reason;
// the other entries are extracted and nothing lands under a cut name. The
// clone's archive road refuses the same entries the same way, and its
// per-file fallback reports that one file missing.
TEST(ConfinedWrites, AnOverLongNameFailsOnlyItsOwnEntry) {
    if (!core::process::find_on_path("unzip")) GTEST_SKIP() << "unzip is not installed";
    const std::string long_name(300, 'n');
    {
        SCOPED_TRACE("extract");
        RegistryCli t;
        const std::string zip = make_zip({{"good.txt", "G"},
                                          {long_name, "L"},
                                          {"d/" + long_name + "/f", "L"},
                                          {long_path(PATH_MAX - 2), "cut silently"},
                                          {long_path(5000), "cut with a warning"},
                                          {"docs/b.md", "B"}});
        t.reg.on("GET", kArchive, Reply::bytes(200, zip, "application/zip"));
        auto r = t.cli.run({"repo", "download", "acme/board", "--extract", "dest", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        const V refused = {long_name, "d/" + long_name + "/f", long_path(PATH_MAX - 2), long_path(5000)};
        EXPECT_EQ(env["data"]["files"], 2);
        EXPECT_EQ(env["data"]["refused"], Json(refused));
        EXPECT_EQ(env["data"]["zip"], "board.zip");
        ASSERT_EQ(hint_codes(env), V{"EXTRACTION_INCOMPLETE"});
        const std::string message = env["hints"][0]["message"];
        EXPECT_TRUE(message.starts_with("2 file(s) extracted into dest; 4 entries stayed out (" + long_name +
                                        ": File name too long, d/" + long_name + "/f: File name too long, "))
            << message;
        EXPECT_EQ(files_of(t.cli.home() / "dest"),
                  (std::map<std::string, std::string>{{"good.txt", "G"}, {"docs/b.md", "B"}}));
        EXPECT_EQ(read_bytes(t.cli.home() / "board.zip"), zip);
        EXPECT_TRUE(fs::is_empty(t.cli.tmp_dir()));
    }
    {
        SCOPED_TRACE("clone");
        RegistryCli t;
        constexpr const char* kPage = "/api/pages/acme/board";
        t.reg.on(
            "GET", kArchive,
            Reply::bytes(200, make_zip({{"w/", ""}, {"w/good.txt", "G"}, {"w/" + long_name, "L"}}), "application/zip"));
        t.reg.on("GET", std::string(kPage) + "/files",
                 Reply::json(200, {{"files", Json::array({{{"name", "good.txt"}}, {{"name", long_name}}})}}));
        t.reg.on("GET", std::string(kPage) + "/files/good.txt", Reply::bytes(200, "G"));
        t.reg.on("GET", std::string(kPage) + "/files/" + long_name, Reply::bytes(200, "L"));
        auto r = t.cli.run({"repo", "clone", "acme/board", "--dir", "wc", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.err, fmt::format("hint [CLONE_ARCHIVE_FALLBACK]: whole-repo archive unavailable (could not "
                                     "unpack w/{}: File name too long); falling back to per-file fetch\n",
                                     long_name));
        const Json env = r.json_out();
        EXPECT_EQ(env["data"]["complete"], false);
        EXPECT_EQ(core::json::to_compact(env["data"]["failed"]),
                  fmt::format(R"([{{"path":"{}","http_status":null}}])", long_name));
        EXPECT_EQ(files_of(t.cli.home() / "wc"), (std::map<std::string, std::string>{{"good.txt", "G"}}));
    }
}

}  // namespace
}  // namespace vorl_duvu::test
