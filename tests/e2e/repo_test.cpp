// zuvu-zuzi repo clone and pull against the fake registry: archives built in
// the test (a wrapper folder, the empty archive, cut short, a link, a ".."),
// the per-file walk with its retry, the blob-hash pull, and writes that never
// leave the working copy.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "support/fake_programs.hpp"
#include "support/registry_cli.hpp"
#include "support/zip_builder.hpp"

namespace vorl_duvu::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPage = "/api/pages/acme/widget";

// Returns a known git blob id for one of a few fixed contents. The ids are constants and not
// computed here, so a mistake in the hashing under test cannot cancel itself out. Any other
// content makes at() throw, so a test with new bytes must add their id first.
std::string blob(std::string_view bytes) {
    // Ids of the contents used below, from `git hash-object --stdin`.
    static const std::map<std::string, std::string, std::less<>> ids = {
        {"", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},    {"hello\n", "ce013625030ba8dba906f756967f9e9ca394464a"},
        {"A", "8c7e5a667f1b771847fe88c01c3de34413a1b220"},   {"v2", "8494ac27064713465d43ddea83398365ac0ba721"},
        {"old", "489ce0f857e7634a0eb9f328265a3e91fad49f61"}, {"mine", "c7ad82cb7ae7fd2cde76c1bf23ecf25aa7a8693a"},
    };
    return ids.at(std::string(bytes));
}

// Uses lstat, so for a link it reports the link itself and not its target. The mask removes the
// file type: 0100755 becomes 0755. If the call fails, the check is recorded and the zeroed struct
// yields mode 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Every file under `dir`, relative, with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> files;
    // Folders get no entry, so an empty folder does not show in the result. The iterator does not
    // descend into linked folders by default.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = read_bytes(e.path());
    return files;
}

// Lists one level only, folders and hidden names included, sorted because directory iteration has
// no fixed order. Comparing it with an exact list reveals leftovers as well as missing names.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A page repository for the per-file walk: README.md and tool at the root,
// docs/a.md one level down (listed with full paths), and the files' bytes.
void serve_small_repo(FakeRegistry& reg) {
    // One handler serves the root and the docs listing, since both use the same path and differ
    // only in the query.
    reg.on("GET", std::string(kPage) + "/files", [](const RecordedRequest& r) {
        if (r.query == "path=docs")
            return Reply::json(200, {{"files", Json::array({{{"name", "a.md"}, {"path", "docs/a.md"}}})}});
        // The entries differ on purpose: tool has no type and still counts as a file, and its mode
        // is what makes it executable. The dir entry causes the second request, with path=docs.
        return Reply::json(200, {{"files", Json::array({{{"name", "README.md"}, {"type", "file"}},
                                                        {{"name", "tool"}, {"mode", "100755"}},
                                                        {{"name", "docs"}, {"type", "dir"}}})}});
    });
    reg.on("GET", std::string(kPage) + "/files/README.md", Reply::bytes(200, "hello\n"));
    reg.on("GET", std::string(kPage) + "/files/tool", Reply::bytes(200, "#!/bin/sh\n"));
    reg.on("GET", std::string(kPage) + "/files/docs/a.md", Reply::bytes(200, "A"));
}

TEST(RepoClone, ArchiveIsFlattenedCountedAndItsScriptsMadeExecutable) {
    RegistryCli t;
    // The script is named with a leading ./ here but reported without it in the hint below.
    const std::string manifest = R"({"scripts": {"install": "./install.sh"}})";
    t.reg.on("GET", std::string(kPage) + "/archive",
             Reply::bytes(200,
                          make_zip({{"widget-main/", ""},
                                    {"widget-main/package.json", manifest},
                                    {"widget-main/install.sh", "echo hi\n"},
                                    {"widget-main/bin/", ""},
                                    {"widget-main/bin/run", "run\n"},
                                    {"widget-main/.hidden", "h"}}),
                          "application/zip"));
    // A file already there counts, and does not keep the wrapper folder from being flattened.
    write_bytes(t.cli.home() / "widget" / "notes.txt", "mine");
    auto r = t.cli.run({"repo", "clone", "acme/widget", "--ref", "feature/x", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(t.only_request().target, std::string(kPage) + "/archive?ref=feature%2Fx");
    const Json env = r.json_out();
    // Five files: package.json, install.sh, bin/run and .hidden from the archive, plus the local
    // notes.txt. Folder entries are not counted.
    EXPECT_EQ(core::json::to_compact(env["data"]),
              R"({"cloned":"acme/widget","dir":"widget","files":5,"complete":true,"via":"archive"})");
    // The manifest names only install.sh; bin/run is made executable as well although no script
    // mentions it.
    ASSERT_EQ(hint_codes(env), std::vector<std::string>{"EXEC_BIT_NORMALIZED"});
    EXPECT_EQ(env["hints"][0]["message"],
              "chmod +x applied to 2 file(s) the manifest mandates as executable (bin/run, install.sh)");
    const fs::path wc = t.cli.home() / "widget";
    // The archive's widget-main folder is gone and its contents, the hidden file among them, lie
    // directly beside notes.txt.
    EXPECT_EQ(names_in(wc), (std::vector<std::string>{".hidden", "bin", "install.sh", "notes.txt", "package.json"}));
    // Only the three execute bits are compared, so the test does not depend on the umask for the
    // rest.
    EXPECT_EQ(mode_of(wc / "install.sh") & 0111, 0111u);
    EXPECT_EQ(mode_of(wc / "bin" / "run") & 0111, 0111u);
    // No temporary archive and no staging folder stay behind.
    EXPECT_TRUE(fs::is_empty(t.cli.tmp_dir()));
    // The clone must add nothing beside its own folder; .config is the other entry expected in
    // this home.
    EXPECT_EQ(names_in(t.cli.home()), (std::vector<std::string>{".config", "widget"}));
    EXPECT_EQ(r.err, "");
}

TEST(RepoClone, EmptyArchiveIsAnEmptyCloneWithoutUnzip) {
    RegistryCli t;
    FakePrograms fakes;
    // If the command did start unzip, this failure would send it to the per-file route, which has
    // no answers here.
    fakes.add("unzip", {.exit_code = 1});  // as the real one answers an empty archive
    t.cli.prepend_path(fakes.dir());
    t.reg.on("GET", std::string(kPage) + "/archive", Reply::bytes(200, make_zip({}), "application/zip"));
    auto r = t.cli.run({"repo", "clone", "acme/widget", "--dir", "out/wc", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(core::json::to_compact(env["data"]),
              R"({"cloned":"acme/widget","dir":"out/wc","files":0,"complete":true,"via":"archive"})");
    ASSERT_EQ(hint_codes(env), std::vector<std::string>{"NEXT_STEP"});
    EXPECT_EQ(env["hints"][0]["message"], "acme/widget has no files yet (empty repo)");
    EXPECT_EQ(env["hints"][0]["cmd"], R"(zuvu-zuzi repo push acme/widget --files README.md -m "initial commit")");
    EXPECT_TRUE(fakes.calls("unzip").empty());
    // The folder is created even though there is nothing to put in it, and so is its parent "out".
    EXPECT_TRUE(fs::is_directory(t.cli.home() / "out" / "wc"));
    EXPECT_TRUE(fs::is_empty(t.cli.tmp_dir()));
}

// Every way the archive can fail leads to the same per-file clone, announced
// on stderr, with nothing from the archive written.
TEST(RepoClone, AnyArchiveFailureFallsBackToPerFileFetch) {
    struct Case {
        const char* what;
        Reply archive;
        bool without_unzip;
        std::string reason;  // "{url}" stands for the archive's URL
    };
    // The README in the archive has other bytes than the one served by the per-file route. The
    // tree comparison below therefore shows which of the two wrote the file.
    const std::string wrapped = make_zip({{"w/", ""}, {"w/README.md", "from zip"}});
    // The end record's comment holds a second, empty end record: read one
    // way the archive is empty, read the other it holds entries.
    std::string two_records = wrapped;
    // A zip end record without a comment is 22 bytes long, and its last two bytes give the length
    // of the comment, low byte first. Setting that to 22 makes the signature of 4 bytes and the 18
    // zero bytes added next count as a comment.
    two_records[two_records.size() - 2] = 22;
    two_records += std::string("PK\x05\x06", 4) + std::string(18, '\0');
    // The directory's stated size falls short of the end record.
    std::string short_directory = wrapped;
    // The end record starts 22 bytes before the end of the archive, and its field at offset 12 is
    // the size of the directory. Lowering it by one leaves the directory one byte short.
    --short_directory[short_directory.size() - 22 + 12];  // the low byte of the directory's size
    // Each case breaks the archive in another way. Cutting 30 bytes removes the whole end record
    // of 22. Mode 0120777 marks an entry as a symbolic link, here one that would point docs at
    // /etc. The lost connection delivers 40 bytes while announcing the full length.
    const Case cases[] = {
        {"second end record in the comment", Reply::bytes(200, two_records), false, "truncated archive stream"},
        {"directory short of the end record", Reply::bytes(200, short_directory), false, "unreadable zip directory"},
        {"missing", Reply::json(404, {{"error", "no archive"}}), false, "archive endpoint returned 404"},
        {"cut short", Reply::bytes(200, wrapped.substr(0, wrapped.size() - 30)), false, "truncated archive stream"},
        {"link entry", Reply::bytes(200, make_zip({{"README.md", "z"}, {"docs", "/etc", 0120777}})), false,
         R"(unsafe archive entry "docs")"},
        {"dotdot entry", Reply::bytes(200, make_zip({{"w/../../escape", "x"}})), false,
         R"(unsafe archive entry "w/../../escape")"},
        {"no unzip", Reply::bytes(200, wrapped), true, "could not run `unzip`: No such file or directory"},
        {"connection lost", Reply::cut_short(200, wrapped.substr(0, 40), wrapped.size(), "application/zip"), false,
         "transport: streaming {url}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegistryCli t;
        serve_small_repo(t.reg);
        t.reg.on("GET", std::string(kPage) + "/archive", c.archive);
        RunOptions options;
        // Must live until the command has finished, since PATH points into its folder.
        FakePrograms empty;  // a PATH that holds no unzip
        if (c.without_unzip) options.env["PATH"] = empty.dir().string();
        auto r = t.cli.run({"repo", "clone", "acme/widget", "--json"}, options);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        std::string reason = c.reason;
        // Only the transport error names the archive's URL, and the address of the fake registry
        // is not known until it runs.
        if (auto at = reason.find("{url}"); at != std::string::npos)
            reason.replace(at, 5, t.reg.base_url() + kPage + "/archive");
        // The note goes to stderr even with --json, so stdout still holds a single JSON document.
        // That document then carries no hint about the fallback.
        EXPECT_EQ(r.err, fmt::format("hint [CLONE_ARCHIVE_FALLBACK]: whole-repo archive unavailable ({}); falling "
                                     "back to per-file fetch\n",
                                     reason));
        const Json env = r.json_out();
        // There is no "via" key after a per-file clone; its absence is how the output shows that
        // the archive was not used.
        EXPECT_EQ(core::json::to_compact(env["data"]),
                  R"({"cloned":"acme/widget","dir":"widget","files":3,"complete":true})");
        EXPECT_TRUE(hint_codes(env).empty()) << r.out;
        const fs::path wc = t.cli.home() / "widget";
        EXPECT_EQ(tree_of(wc), (std::map<std::string, std::string>{
                                   {"README.md", "hello\n"}, {"docs/a.md", "A"}, {"tool", "#!/bin/sh\n"}}));
        // The full mode can be compared here: the listing gave 100755 for this file and the clone
        // sets exactly 0755.
        EXPECT_EQ(mode_of(wc / "tool"), 0755u);
        EXPECT_FALSE(fs::exists(t.cli.root() / "escape"));
        EXPECT_TRUE(fs::is_empty(t.cli.tmp_dir()));
        // This would also show a staging folder left behind or an entry that landed next to the
        // clone.
        EXPECT_EQ(names_in(t.cli.home()), (std::vector<std::string>{".config", "widget"}));
    }
}

// unzip is handed the archive and a staging folder, never our registry token.
TEST(RepoClone, UnzipRunsWithoutTheRegistryToken) {
    RegistryCli t;
    serve_small_repo(t.reg);
    t.reg.on("GET", std::string(kPage) + "/archive", Reply::bytes(200, make_zip({{"README.md", "z"}})));
    const fs::path seen = t.cli.root() / "unzip-saw-token";
    FakePrograms fakes;
    // The script writes the token it sees, or the word "unset". That form of expansion replaces
    // only a variable that does not exist, so a token passed on as an empty string would fail the
    // test too. The doubled braces are how fmt writes single ones. Exiting with 1 makes the clone
    // fall back, which is why the small repository is served as well.
    fakes.add("unzip",
              {.exit_code = 1,
               .shell = fmt::format("printf '%s' \"${{VORL_DUVU_TOKEN-unset}}\" > '{}'; exit 1", seen.string())});
    t.cli.prepend_path(fakes.dir());
    // The token is set for the command itself, so it has to be removed on the way to unzip and is
    // not merely absent.
    auto r = t.cli.run({"repo", "clone", "acme/widget", "--json"}, {.env = {{"VORL_DUVU_TOKEN", "secret-token"}}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(read_bytes(seen), "unset");
    const auto calls = fakes.calls("unzip");
    ASSERT_EQ(calls.size(), 1u);
    // The four arguments are -oq, the archive, -d and the staging folder. The two paths are
    // temporary, so only the flags are compared, and the size check protects the indexing.
    ASSERT_EQ(calls[0].size(), 4u);
    EXPECT_EQ(calls[0][0], "-oq");
    EXPECT_EQ(calls[0][2], "-d");
    EXPECT_NE(r.err.find("(`unzip` failed (exit status: 1): it warned about some entries)"), std::string::npos)
        << r.err;
}

TEST(RepoClone, PerFileWalkRetriesOnceRecordsFailuresAndRefusesUnsafePaths) {
    RegistryCli t;
    t.reg.on("GET", std::string(kPage) + "/archive", Reply::json(503, {{"error", "busy"}}));
    // Entry by entry: flaky.txt arrives on the second try and gone.txt never does. The numeric
    // name is dropped without being reported, although a path stands beside it. The two paths that
    // lead outside are reported but not requested. In the last two the executable flag outranks
    // the mode, so plain gets no execute bit and run does.
    Json files = Json::array({
        {{"name", "flaky.txt"}},
        {{"name", "gone.txt"}},
        {{"name", 7}, {"path", "skipped.txt"}},  // a name that is no text
        {{"name", "x"}, {"path", "../escape.txt"}},
        {{"name", "y"}, {"path", "/abs.txt"}},
        {{"name", "plain"}, {"executable", false}, {"mode", "100755"}},
        {{"name", "run"}, {"executable", true}, {"mode", "100644"}},
    });
    t.reg.on("GET", std::string(kPage) + "/files", Reply::json(200, {{"files", files}}));
    // The first request gets the 404 and the second the bytes, so the file arrives only if the
    // walk tries again.
    t.reg.on("GET", std::string(kPage) + "/files/flaky.txt",
             sequence({Reply::json(404, {{"error", "not yet"}}), Reply::bytes(200, "ok")}));
    t.reg.on("GET", std::string(kPage) + "/files/gone.txt", Reply::empty(404));
    t.reg.on("GET", std::string(kPage) + "/files/plain", Reply::bytes(200, "p"));
    t.reg.on("GET", std::string(kPage) + "/files/run", Reply::bytes(200, "r"));
    auto r = t.cli.run({"repo", "clone", "acme/widget", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    // The 3 files are flaky.txt, plain and run. A null http_status marks a path that was refused
    // without a request, while gone.txt carries the status of its answer. Failed files make the
    // clone incomplete but do not change the exit code.
    EXPECT_EQ(core::json::to_compact(env["data"]),
              R"({"cloned":"acme/widget","dir":"widget","files":3,"complete":false,"failed":[)"
              R"({"path":"gone.txt","http_status":404},{"path":"../escape.txt","http_status":null},)"
              R"({"path":"/abs.txt","http_status":null}]})");
    ASSERT_EQ(hint_codes(env), std::vector<std::string>{"CLONE_INCOMPLETE"});
    EXPECT_EQ(env["hints"][0]["message"],
              "3 listed file(s) failed to download and are MISSING from the clone: "
              "gone.txt, ../escape.txt, /abs.txt");
    EXPECT_EQ(env["hints"][0]["level"], "warn");
    // Two requests for each of these: the first try and a single retry, whether or not the retry
    // helps.
    EXPECT_EQ(t.reg.requests_to(std::string(kPage) + "/files/flaky.txt").size(), 2u);
    EXPECT_EQ(t.reg.requests_to(std::string(kPage) + "/files/gone.txt").size(), 2u);
    const fs::path wc = t.cli.home() / "widget";
    EXPECT_EQ(tree_of(wc), (std::map<std::string, std::string>{{"flaky.txt", "ok"}, {"plain", "p"}, {"run", "r"}}));
    EXPECT_EQ(mode_of(wc / "run"), 0755u);
    EXPECT_EQ(mode_of(wc / "plain") & 0111, 0u);
    EXPECT_FALSE(fs::exists(t.cli.home() / "escape.txt"));
}

// After the walk the manifest's scripts are made executable; what the listing
// already marked executable is neither touched again nor reported.
TEST(RepoClone, PerFileCloneRestoresOnlyTheBitsTheListingLeftOut) {
    RegistryCli t;
    t.reg.on("GET", std::string(kPage) + "/archive", Reply::json(404, {{"error", "none"}}));
    // Only uninstall.sh is marked executable here. Both scripts are named by the manifest, so the
    // difference between them comes from the listing alone.
    t.reg.on("GET", std::string(kPage) + "/files",
             Reply::json(200, {{"files", Json::array({{{"name", "package.json"}},
                                                      {{"name", "install.sh"}},
                                                      {{"name", "uninstall.sh"}, {"executable", true}}})}}));
    t.reg.on("GET", std::string(kPage) + "/files/package.json",
             Reply::bytes(200, R"({"scripts": {"install": "./install.sh", "uninstall": "uninstall.sh"}})"));
    t.reg.on("GET", std::string(kPage) + "/files/install.sh", Reply::bytes(200, "echo\n"));
    t.reg.on("GET", std::string(kPage) + "/files/uninstall.sh", Reply::bytes(200, "echo\n"));
    auto r = t.cli.run({"repo", "clone", "acme/widget", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    ASSERT_EQ(hint_codes(env), std::vector<std::string>{"EXEC_BIT_NORMALIZED"});
    // Counts one file, not two, because uninstall.sh already had its bit when the manifest was
    // applied.
    EXPECT_EQ(env["hints"][0]["message"],
              "chmod +x applied to 1 file(s) the manifest mandates as executable (install.sh): the page repo stores "
              "them without the bit (pushes commit 100644), and ./-invoked scripts break without it");
    const fs::path wc = t.cli.home() / "widget";
    EXPECT_EQ(mode_of(wc / "install.sh") & 0111, 0111u);
    EXPECT_EQ(mode_of(wc / "uninstall.sh"), 0755u);
}

TEST(RepoClone, ElevenFailuresNameTheFirstTen) {
    RegistryCli t;
    t.reg.on("GET", std::string(kPage) + "/archive", Reply::empty(404));
    Json files = Json::array();
    // Eleven is one more than the hint will name, so the message must give f0 to f9 and then "1
    // more".
    for (int i = 0; i < 11; ++i) files.push_back({{"name", fmt::format("f{}", i)}});
    t.reg.on("GET", std::string(kPage) + "/files", Reply::json(200, {{"files", files}}));
    // The prefix answers the file requests for all eleven names, first tries and retries alike.
    t.reg.on_prefix("GET", std::string(kPage) + "/files/", Reply::empty(500));
    auto r = t.cli.run({"repo", "clone", "acme/widget", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(env["data"]["failed"].size(), 11u);
    EXPECT_EQ(env["data"]["files"], 0);
    // No file arrived, so the hint for an empty clone comes first and the incomplete one second;
    // the index below depends on that order.
    EXPECT_EQ(hint_codes(env), (std::vector<std::string>{"NEXT_STEP", "CLONE_INCOMPLETE"}));
    EXPECT_EQ(env["hints"][1]["message"],
              "11 listed file(s) failed to download and are MISSING from the clone: "
              "f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, and 1 more");
}

TEST(RepoClone, MissingPageEndsWithTheListingError) {
    RegistryCli t;
    t.reg.on("GET", std::string(kPage) + "/archive", Reply::empty(404));
    // The archive's 404 only leads to the fallback. It is the failed listing that ends the
    // command, since without it there is nothing to walk.
    t.reg.on("GET", std::string(kPage) + "/files", Reply::json(404, {{"error", "no such page"}}));
    auto r = t.cli.run({"repo", "clone", "acme/widget", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    ASSERT_TRUE(
        r.err.starts_with("hint [CLONE_ARCHIVE_FALLBACK]: whole-repo archive unavailable (archive endpoint "
                          "returned 404); falling back to per-file fetch\n"))
        << r.err;
    // Stderr holds the fallback note followed by the error envelope. The note contains no brace,
    // so the first one marks the start of the JSON.
    EXPECT_EQ(core::json::parse(r.err.substr(r.err.find('{')))["data"]["error"],
              "listing acme/widget files returned HTTP 404");
}

TEST(RepoClone, ALocalFolderLinkIsNeverWrittenThrough) {
    RegistryCli t;
    serve_small_repo(t.reg);
    t.reg.on("GET", std::string(kPage) + "/archive", Reply::empty(404));
    const fs::path outside = t.cli.root() / "outside";
    fs::create_directories(outside);
    fs::create_directories(t.cli.home() / "widget");
    // The repository's docs folder is a link in the local copy, so writing docs/a.md by its plain
    // path would create the file in the outside folder.
    fs::create_directory_symlink(outside, t.cli.home() / "widget" / "docs");
    auto r = t.cli.run({"repo", "clone", "acme/widget", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(fs::is_empty(outside));
    // The path is recorded as failed with a null status, in the same form as a path refused for
    // leading outside, and the command still ends with exit code 0.
    EXPECT_EQ(core::json::to_compact(r.json_out()["data"]["failed"]), R"([{"path":"docs/a.md","http_status":null}])");
}

// A working copy with a package manifest and four listed files.
struct PullFixture {
    RegistryCli t;
    // Must be declared after t: members are initialised in the order of declaration, and this one
    // is computed from t's home folder.
    fs::path wc;
    PullFixture() : wc(t.cli.home() / "wc") {
        write_bytes(wc / "same.txt", "A");
        write_bytes(wc / "docs" / "keep.md", "hello\n");
        write_bytes(wc / "local-only.txt", "mine");
        // The unusual mode shows whether a later write keeps the permissions of the file it
        // replaces.
        write_bytes(wc / "old.txt", "old", 0600);
    }
    // The folder is given relative to the home folder, and extra arguments go at the end.
    RunResult pull(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"repo", "pull", "acme/widget", "--dir", "wc", "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return t.cli.run(args);
    }
};

TEST(RepoPull, FetchesOnlyChangedFilesWithTheirExecutableFlag) {
    PullFixture f;
    f.t.reg.on("GET", std::string(kPage) + "/files",
               Reply::json(200, {{"recursive", true},
                                 {"files", Json::array({
                                               {{"path", "same.txt"}, {"hash", blob("A")}, {"executable", true}},
                                               {{"path", "docs/keep.md"}, {"hash", blob("hello\n")}},
                                               {{"path", "old.txt"}, {"hash", blob("v2")}, {"executable", false}},
                                               {{"path", "new/deep/tool"}, {"hash", blob("v2")}, {"executable", true}},
                                               {{"path", "docs"}, {"type", "dir"}},
                                               {{"path", 5}, {"name", "numeric-path"}},
                                           })}}));
    f.t.reg.on("GET", std::string(kPage) + "/files/old.txt", Reply::bytes(200, "v2"));
    f.t.reg.on("GET", std::string(kPage) + "/files/new/deep/tool", Reply::bytes(200, "v2"));
    auto r = f.pull({"--ref", "feature/x"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // The ref goes with the listing and with each fetch; otherwise ids from one branch would be
    // compared and bytes from another stored.
    EXPECT_EQ(f.t.reg.requests_to(std::string(kPage) + "/files").at(0).query, "recursive=1&ref=feature%2Fx");
    EXPECT_EQ(f.t.reg.requests_to(std::string(kPage) + "/files/old.txt").at(0).query, "ref=feature%2Fx");
    const Json env = r.json_out();
    EXPECT_EQ(core::json::to_compact(env["data"]),
              R"({"pulled":"acme/widget","dir":"wc","changed":2,"unchanged":2,"failed":[],"complete":true})");
    ASSERT_EQ(hint_codes(env), std::vector<std::string>{"PULL_INCREMENTAL"});
    EXPECT_EQ(env["hints"][0]["message"],
              "2 changed file(s) fetched, 2 unchanged (blob-hash diff over 1 listing request(s): recursive listing)");
    EXPECT_EQ(read_bytes(f.wc / "old.txt"), "v2");
    EXPECT_EQ(mode_of(f.wc / "old.txt"), 0600u);  // the write keeps the file's mode
    EXPECT_EQ(mode_of(f.wc / "new" / "deep" / "tool"), 0755u);
    // The listing calls this file executable, but its content matches, and an unchanged file keeps
    // its local mode.
    EXPECT_EQ(mode_of(f.wc / "same.txt") & 0111, 0u);  // unchanged: not touched
    EXPECT_EQ(read_bytes(f.wc / "local-only.txt"), "mine");
    // One listing and two fetches: the archive was not tried, although half of the listed files
    // had changed.
    EXPECT_EQ(f.t.reg.request_count(), 3u);
}

TEST(RepoPull, FailedFetchesAndUnsafePathsMakeItIncomplete) {
    PullFixture f;
    // Ids are compared as text, so an upper-case id never matches a computed one. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    const std::string upper = [] {
        std::string s = blob("A");
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    f.t.reg.on("GET", std::string(kPage) + "/files",
               Reply::json(200, {{"recursive", true},
                                 {"files", Json::array({
                                               {{"path", "same.txt"}, {"hash", upper}},  // upper case: always fetched
                                               {{"path", "docs/keep.md"}},               // no hash: always fetched
                                               {{"path", "old.txt"}, {"hash", blob("old")}},
                                               {{"path", "local-only.txt"}, {"hash", blob("mine")}},
                                               {{"path", "../escape.txt"}, {"hash", blob("v2")}},
                                           })}}));
    f.t.reg.on("GET", std::string(kPage) + "/files/same.txt", Reply::bytes(200, "A"));
    f.t.reg.on("GET", std::string(kPage) + "/files/docs/keep.md", Reply::json(404, {{"error", "gone"}}));
    auto r = f.pull();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(
        core::json::to_compact(env["data"]),
        R"({"pulled":"acme/widget","dir":"wc","changed":1,"unchanged":2,"failed":["../escape.txt","docs/keep.md"],"complete":false})");
    ASSERT_EQ(hint_codes(env), (std::vector<std::string>{"PULL_INCREMENTAL", "PULL_INCOMPLETE"}));
    EXPECT_EQ(env["hints"][1]["message"], "2 changed file(s) failed to fetch: ../escape.txt, docs/keep.md");
    EXPECT_EQ(env["hints"][1]["action"], "re-run pull; the blob diff will retry exactly these");
    // A pull asks once, unlike the clone's walk with its retry: the next pull compares again and
    // picks up whatever is still different.
    EXPECT_EQ(f.t.reg.requests_to(std::string(kPage) + "/files/docs/keep.md").size(), 1u);  // no retry
    EXPECT_FALSE(fs::exists(f.t.cli.home() / "escape.txt"));
}

TEST(RepoPull, ListingsWithoutDirectoriesTakeOneRequest) {
    struct Case {
        const char* what;
        Json listing;
        std::string data;
        std::string message;
    };
    // A listing without the recursive flag is still taken as complete if it names no folder. The
    // entry in the second case has only a name, which then serves as its path.
    const Case cases[] = {
        {"empty listing",
         {{"recursive", true}, {"files", Json::array()}},
         R"({"pulled":"acme/widget","dir":"wc","changed":0,"unchanged":0,"failed":[],"complete":true})",
         "0 changed file(s) fetched, 0 unchanged (blob-hash diff over 1 listing request(s): recursive listing)"},
        // A server that ignores recursive=1 but has no folders is not walked.
        {"flat old server",
         {{"files", Json::array({{{"name", "same.txt"}, {"hash", blob("A")}}})}},
         R"({"pulled":"acme/widget","dir":"wc","changed":0,"unchanged":1,"failed":[],"complete":true})",
         "0 changed file(s) fetched, 1 unchanged (blob-hash diff over 1 listing request(s): recursive listing)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PullFixture f;
        f.t.reg.on("GET", std::string(kPage) + "/files", Reply::json(200, c.listing));
        auto r = f.pull();
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(core::json::to_compact(env["data"]), c.data);
        ASSERT_EQ(hint_codes(env), std::vector<std::string>{"PULL_INCREMENTAL"});
        EXPECT_EQ(env["hints"][0]["message"], c.message);
        // A walk or an archive would add requests; the listing must be the only one.
        EXPECT_EQ(f.t.reg.request_count(), 1u);
        // The file is not in the listing, and a pull does not delete local files for that reason.
        EXPECT_EQ(read_bytes(f.wc / "old.txt"), "old");
    }
}

TEST(RepoPull, OldServerIsWalkedDirectoryByDirectory) {
    PullFixture f;
    f.t.reg.on("GET", std::string(kPage) + "/files", [](const RecordedRequest& r) {
        Json files = Json::array();
        // The answer has no recursive flag but does name folders, which is what starts the walk.
        // The types dir, tree and directory are all treated as folders. During a walk a file's
        // path is made from the folder asked for and the entry's name, so the misleading path
        // given for keep.md has no effect.
        if (r.query.starts_with("recursive=1"))
            files = {{{"name", "same.txt"}, {"hash", blob("A")}},
                     {{"name", "docs"}, {"type", "dir"}},
                     {{"name", "b"}, {"type", "tree"}}};
        else if (r.query == "path=docs")
            files = {{{"name", "keep.md"}, {"hash", blob("hello\n")}, {"path", "ignored/for/walks"}}};
        else if (r.query == "path=b")
            files = {{{"name", "c"}, {"type", "directory"}}};
        else if (r.query == "path=b%2Fc")
            files = {{{"name", "deep.txt"}, {"hash", blob("v2")}}};
        return Reply::json(200, {{"files", files}});
    });
    f.t.reg.on("GET", std::string(kPage) + "/files/b/c/deep.txt", Reply::bytes(200, "v2"));
    auto r = f.pull();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    // The four listings are the root, docs, b and b/c. Only b/c/deep.txt is new; same.txt and
    // docs/keep.md match their ids.
    EXPECT_EQ(env["hints"][0]["message"],
              "1 changed file(s) fetched, 2 unchanged (blob-hash diff over 4 listing "
              "request(s): per-directory walk, old server)");
    EXPECT_EQ(read_bytes(f.wc / "b" / "c" / "deep.txt"), "v2");
}

TEST(RepoPull, MostlyChangedCopyIsRefreshedFromOneArchive) {
    PullFixture f;
    // All four listed files differ, which makes one archive cheaper than four fetches. With 2 of 4
    // changed, as in FetchesOnlyChangedFilesWithTheirExecutableFlag, the pull stays with single
    // fetches.
    Json files = Json::array({{{"path", "same.txt"}, {"hash", blob("v2")}},
                              {{"path", "docs/keep.md"}, {"hash", blob("v2")}},
                              {{"path", "old.txt"}, {"hash", blob("v2")}},
                              {{"path", "local-only.txt"}, {"hash", blob("A")}}});  // differs from "mine"
    f.t.reg.on("GET", std::string(kPage) + "/files", Reply::json(200, {{"recursive", true}, {"files", files}}));
    f.t.reg.on("GET", std::string(kPage) + "/archive",
               Reply::bytes(200, make_zip({{"wrap/", ""},
                                           {"wrap/same.txt", "v2"},
                                           {"wrap/docs/", ""},
                                           {"wrap/docs/keep.md", "v2"},
                                           {"wrap/old.txt", "v2"},
                                           {"wrap/local-only.txt", "A"}})));
    auto r = f.pull();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    // This form of the result has files and via but no unchanged, failed or complete, so a reader
    // of the output must not count on those keys.
    EXPECT_EQ(core::json::to_compact(env["data"]),
              R"({"pulled":"acme/widget","dir":"wc","files":4,"changed":4,"via":"archive"})");
    EXPECT_EQ(env["hints"][0]["message"],
              "4 of 4 files had changed; refreshed the whole copy from one archive instead of 4 fetches");
    // Comparing the whole tree shows that the files were replaced in place, with no wrap folder
    // around them.
    EXPECT_EQ(tree_of(f.wc),
              (std::map<std::string, std::string>{
                  {"same.txt", "v2"}, {"docs/keep.md", "v2"}, {"old.txt", "v2"}, {"local-only.txt", "A"}}));
    // The wrapper folder never lands in the working copy, nor a staging folder beside it.
    EXPECT_EQ(names_in(f.t.cli.home()), (std::vector<std::string>{".config", "wc"}));
    EXPECT_TRUE(fs::is_empty(f.t.cli.tmp_dir()));
}

TEST(RepoPull, FailedArchiveRefreshFetchesTheFilesInstead) {
    PullFixture f;
    f.t.reg.on("GET", std::string(kPage) + "/files",
               Reply::json(200, {{"recursive", true},
                                 {"files", Json::array({{{"path", "same.txt"}, {"hash", blob("v2")}},
                                                        {{"path", "old.txt"}, {"hash", blob("v2")}}})}}));
    f.t.reg.on("GET", std::string(kPage) + "/archive", Reply::bytes(200, make_zip({{"same.txt", "v2"}})));
    // The answers for single files that the fallback needs; the archive itself is intact and fails
    // only because there is no unzip.
    f.t.reg.on_prefix("GET", std::string(kPage) + "/files/", Reply::bytes(200, "v2"));
    FakePrograms empty;
    // Calls the command directly, because the fixture's pull() has no way to pass an environment.
    auto r = f.t.cli.run({"repo", "pull", "acme/widget", "--dir", "wc", "--json"},
                         {.env = {{"PATH", empty.dir().string()}}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    EXPECT_EQ(core::json::to_compact(env["data"]),
              R"({"pulled":"acme/widget","dir":"wc","changed":2,"unchanged":0,"failed":[],"complete":true})");
    EXPECT_EQ(hint_codes(env), std::vector<std::string>{"PULL_INCREMENTAL"});
    // Where a clone announces its fallback on stderr, a pull changes over without a word.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_empty(f.t.cli.tmp_dir()));
}

TEST(RepoPull, MissingOrEmptyDirectoryIsCloned) {
    // A folder that does not exist and one that exists but is empty must behave alike: there is
    // nothing to compare, so the pull becomes a clone and reports "cloned" instead of "pulled". No
    // listing route is registered, so a comparison could not have succeeded.
    for (bool make_empty : {false, true}) {
        RegistryCli t;
        if (make_empty) fs::create_directories(t.cli.home() / "wc");
        t.reg.on("GET", std::string(kPage) + "/archive", Reply::bytes(200, make_zip({{"a.txt", "A"}})));
        auto r = t.cli.run({"repo", "pull", "acme/widget", "--dir", "wc", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(core::json::to_compact(r.json_out()["data"]),
                  R"({"cloned":"acme/widget","dir":"wc","files":1,"complete":true,"via":"archive"})");
        EXPECT_EQ(read_bytes(t.cli.home() / "wc" / "a.txt"), "A");
    }
}

TEST(RepoPull, ListingFailuresEndThePull) {
    PullFixture f;
    f.t.reg.on("GET", std::string(kPage) + "/files", [](const RecordedRequest& r) {
        // Naming a folder without the recursive flag forces a second listing, for d, which gets
        // the 403 below.
        if (r.query.starts_with("recursive")) return Reply::json(200, {{"files", {{{"name", "d"}, {"type", "dir"}}}}});
        return Reply::json(403, {{"error", "private"}});
    });
    auto r = f.pull();
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    // A listing that fails partway ends the whole pull with its status. It cannot be recorded like
    // a single failed file, because the names inside that folder are unknown.
    EXPECT_EQ(r.json_err()["data"]["http_status"], 403);
    EXPECT_EQ(read_bytes(f.wc / "old.txt"), "old");
}

// The registry counts the requests it is serving at once.
struct Concurrency {
    std::atomic<int> now{0}, peak{0};
    Reply serve(Reply reply) {
        // The value includes this request, so n is the number in progress at the moment it began.
        const int n = ++now;
        // Raises the peak to n without a lock. A failed exchange loads the current peak into p, so
        // the loop ends once the peak is n or more, whichever thread put it there.
        for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
        }
        // Holds the request open long enough for others to arrive; answered at once, they might
        // never overlap and the peak would say nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        --now;
        return reply;
    }
};

TEST(RepoPull, AtMostFiveRequestsInFlightInEachPhase) {
    PullFixture f;
    // Listings and fetches are counted apart, so the limit is checked for each phase on its own.
    Concurrency listings, fetches;
    f.t.reg.on("GET", std::string(kPage) + "/files", [&](const RecordedRequest& r) {
        Json files = Json::array();
        // The root listing is answered outside the counter and names 12 folders, 30 files missing
        // locally and 30 that match. With half of the files unchanged the pull keeps to single
        // fetches, which is what this test needs to observe.
        if (r.query.starts_with("recursive=1")) {
            for (int i = 0; i < 12; ++i) files.push_back({{"name", fmt::format("d{}", i)}, {"type", "dir"}});
            for (int i = 0; i < 30; ++i) files.push_back({{"name", fmt::format("f{}", i)}, {"hash", blob("v2")}});
            for (int i = 0; i < 30; ++i) files.push_back({{"name", fmt::format("s{}", i)}, {"hash", blob("A")}});
            return Reply::json(200, {{"files", files}});
        }
        // The list is still empty here: the folders contain nothing and exist only to cause 12
        // more listing requests, 13 in all.
        return listings.serve(Reply::json(200, {{"files", files}}));
    });
    for (int i = 0; i < 30; ++i) write_bytes(f.wc / fmt::format("s{}", i), "A");
    f.t.reg.on_prefix("GET", std::string(kPage) + "/files/",
                      [&](const RecordedRequest&) { return fetches.serve(Reply::bytes(200, "v2")); });
    auto r = f.pull();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["data"]["changed"], 30);
    EXPECT_EQ(r.json_out()["hints"][0]["message"],
              "30 changed file(s) fetched, 30 unchanged (blob-hash diff over 13 "
              "listing request(s): per-directory walk, old server)");
    for (const auto* c : {&listings, &fetches}) {
        EXPECT_LE(c->peak.load(), 5);
        // A peak above one shows that requests really ran side by side; without this a strictly
        // serial pull would pass as well.
        EXPECT_GT(c->peak.load(), 1);
    }
    // The connections are reused: no more of them than requests at once.
    std::set<int> ports;
    // The port on the client's side identifies a connection, so the set counts connections and not
    // requests. The bound is one above the limit of five.
    for (const auto& req : f.t.reg.requests()) ports.insert(req.remote_port);
    EXPECT_LE(ports.size(), 6u);
}

TEST(RepoPull, ManyFilesInManyFoldersAreEachComparedAndFetchedOnce) {
    // Enough files that the comparison is shared out in blocks, spread
    // unevenly over the root and four folders; every third differs and every
    // 37th is missing locally.
    PullFixture f;
    Json files = Json::array();
    std::set<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        // Multiples of 6 go to the root and the rest to a folder chosen by i % 4: 6 gives r6, and
        // 7 gives d3/f7.
        const std::string path = i % 6 == 0 ? fmt::format("r{}", i) : fmt::format("d{}/f{}", i % 4, i);
        const bool differs = i % 3 == 0;
        // Leaves out 5, 42, 79 and so on up to 264, eight files in all.
        if (i % 37 != 5) write_bytes(f.wc / path, "A");
        // A hundred of the numbers are multiples of 3 and eight files are missing locally; 42, 153
        // and 264 are both, so 105 files are expected to be fetched and 195 to stay.
        if (differs || i % 37 == 5) expected.insert(path);
        files.push_back({{"path", path}, {"hash", blob(differs ? "v2" : "A")}});
    }
    f.t.reg.on("GET", std::string(kPage) + "/files", Reply::json(200, {{"recursive", true}, {"files", files}}));
    f.t.reg.on_prefix("GET", std::string(kPage) + "/files/", Reply::bytes(200, "v2"));
    auto r = f.pull();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json data = r.json_out()["data"];
    EXPECT_EQ(data["changed"], expected.size());
    EXPECT_EQ(data["unchanged"], 300 - expected.size());
    EXPECT_EQ(data["complete"], true);
    // A multiset keeps repeats, so a file fetched twice would make the comparison fail where a
    // plain set would hide it.
    std::multiset<std::string> fetched;
    for (const auto& req : f.t.reg.requests())
        if (req.path.starts_with(std::string(kPage) + "/files/"))
            fetched.insert(req.path.substr(std::string(kPage).size() + 7));
    EXPECT_EQ(fetched, std::multiset<std::string>(expected.begin(), expected.end()));
    for (const Json& listed : files) {
        const std::string path = listed["path"];
        // File 5 is listed with the id of "A" but served as "v2", and "v2" is what must be on
        // disk: the bytes are stored as they arrive and not checked against the listed id.
        EXPECT_EQ(read_bytes(f.wc / path), expected.contains(path) ? "v2" : "A") << path;
    }
}

TEST(RepoPull, FailuresAreListedInTheOrderTheirFetchesEnded) {
    // The first changed file answers last; the one whose folder is a file
    // fails at its write, yet takes its place by when its fetch ended.
    PullFixture f;
    // With a file of this name in the way, the folder for blocked/x.txt cannot be made, so that
    // entry fails at its write although its fetch succeeds.
    write_bytes(f.wc / "blocked", "a file where a folder should be");
    Json files = Json::array({{{"path", "slow.txt"}, {"hash", blob("v2")}},
                              {{"path", "blocked/x.txt"}, {"hash", blob("v2")}},
                              {{"path", "gone.txt"}, {"hash", blob("v2")}}});
    // Three unchanged files bring the share of changed ones down to 3 of 6, so the pull fetches
    // them singly and does not try an archive.
    for (const char* same : {"same.txt", "local-only.txt", "docs/keep.md"})
        files.push_back({{"path", same}, {"hash", blob(read_bytes(f.wc / same))}});
    f.t.reg.on("GET", std::string(kPage) + "/files", Reply::json(200, {{"recursive", true}, {"files", files}}));
    f.t.reg.on("GET", std::string(kPage) + "/files/slow.txt", [](const RecordedRequest&) {
        // The delays are far apart so that the order is stable: blocked/x.txt is answered at once,
        // gone.txt after 150 ms and slow.txt after 400 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return Reply::json(500, {{"error", "slow"}});
    });
    f.t.reg.on("GET", std::string(kPage) + "/files/blocked/x.txt", Reply::bytes(200, "v2"));
    f.t.reg.on("GET", std::string(kPage) + "/files/gone.txt", [](const RecordedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return Reply::json(404, {{"error", "gone"}});
    });
    auto r = f.pull();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // This differs from the order of the listing, where slow.txt comes first, so neither that
    // order nor the order of starting would pass.
    EXPECT_EQ(core::json::to_compact(r.json_out()["data"]["failed"]), R"(["blocked/x.txt","gone.txt","slow.txt"])");
}

TEST(RepoPull, ABodyCutShortFailsItsFileAndLeavesTheLocalOneWhole) {
    // The connection drops partway through old.txt's body: the file keeps its
    // old bytes and mode, no temporary sibling stays behind, and the other
    // changed file still arrives.
    PullFixture f;
    // The listing marks old.txt executable, so a changed mode would reveal that the failed fetch
    // had been partly applied.
    Json files = Json::array({{{"path", "old.txt"}, {"hash", blob("v2")}, {"executable", true}},
                              {{"path", "docs/new.md"}, {"hash", blob("v2")}},
                              {{"path", "same.txt"}, {"hash", blob("A")}},
                              {{"path", "local-only.txt"}, {"hash", blob("mine")}}});
    f.t.reg.on("GET", std::string(kPage) + "/files", Reply::json(200, {{"recursive", true}, {"files", files}}));
    // Announces 4096 bytes but sends only 20, so the missing rest can be recognised by the length.
    f.t.reg.on("GET", std::string(kPage) + "/files/old.txt", Reply::cut_short(200, "v2 but not all of it", 4096));
    f.t.reg.on("GET", std::string(kPage) + "/files/docs/new.md", Reply::bytes(200, "v2"));
    auto r = f.pull();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(core::json::to_compact(r.json_out()["data"]),
              R"({"pulled":"acme/widget","dir":"wc","changed":1,"unchanged":2,"failed":["old.txt"],"complete":false})");
    // The local file can be replaced only after the full body has arrived; writing into it
    // directly would leave the partial text here.
    EXPECT_EQ(read_bytes(f.wc / "old.txt"), "old");
    EXPECT_EQ(mode_of(f.wc / "old.txt"), 0600u);
    EXPECT_EQ(read_bytes(f.wc / "docs" / "new.md"), "v2");
    // The folder is searched in full because a temporary file would lie beside its target, at
    // whatever depth that is.
    for (const auto& entry : fs::recursive_directory_iterator(f.wc))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
}

TEST(RepoPull, BodiesLargerThanTheWritersBacklogStillArrive) {
    // Fetched bodies wait for the writers within a bound of 32 MiB; one body
    // over it, and several together far over it, must neither stall nor be lost.
    PullFixture f;
    Json files = Json::array();
    std::map<std::string, std::string> bodies;
    for (int i = 0; i < 4; ++i) {
        const std::string path = fmt::format("big/{}.bin", i);
        // The first body is 40 MiB and the other three 12 MiB each, 76 MiB together. Each is
        // filled with its own letter, so bytes that ended up in the wrong file would be noticed.
        bodies[path] = std::string((i == 0 ? std::size_t{40} : std::size_t{12}) << 20, static_cast<char>('a' + i));
        files.push_back({{"path", path}});  // no blob id: fetched
        f.t.reg.on("GET", std::string(kPage) + "/files/" + path, Reply::bytes(200, bodies[path]));
        // Four matching files keep half of the listing unchanged, so the bodies are fetched one by
        // one and pass through the writers.
        write_bytes(f.wc / fmt::format("same/{}", i), "A");
        files.push_back({{"path", fmt::format("same/{}", i)}, {"hash", blob("A")}});
    }
    f.t.reg.on("GET", std::string(kPage) + "/files", Reply::json(200, {{"recursive", true}, {"files", files}}));
    auto r = f.pull();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.json_out()["data"]["changed"], 4);
    EXPECT_EQ(r.json_out()["data"]["unchanged"], 4);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both bodies, megabytes of them,
    // if they differed.
    for (const auto& [path, body] : bodies) EXPECT_TRUE(read_bytes(f.wc / path) == body) << path;
}

TEST(RepoPull, ALocalFolderLinkMakesItsPathsFail) {
    PullFixture f;
    const fs::path outside = f.t.cli.root() / "outside";
    write_bytes(outside / "x.md", "precious");
    // The link lies inside the working copy but leads out of it, so the listed path looks harmless
    // and only the state of the local disk makes it fail.
    fs::create_directory_symlink(outside, f.wc / "linked");
    f.t.reg.on("GET", std::string(kPage) + "/files",
               Reply::json(200, {{"recursive", true},
                                 {"files", Json::array({{{"path", "linked/x.md"}, {"hash", blob("v2")}},
                                                        {{"path", "same.txt"}, {"hash", blob("A")}},
                                                        {{"path", "old.txt"}, {"hash", blob("old")}}})}}));
    f.t.reg.on("GET", std::string(kPage) + "/files/linked/x.md", Reply::bytes(200, "v2"));
    auto r = f.pull();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // The path is reported and the pull goes on with exit code 0, while the file behind the link
    // keeps its bytes.
    EXPECT_EQ(core::json::to_compact(r.json_out()["data"]["failed"]), R"(["linked/x.md"])");
    EXPECT_EQ(read_bytes(outside / "x.md"), "precious");
}

}  // namespace
}  // namespace vorl_duvu::test
