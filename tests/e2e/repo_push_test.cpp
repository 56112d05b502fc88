// zuvu-zuzi repo push against the fake registry: fixture trees on disk, the
// multipart body parsed part by part, the reference taken from --files, the
// refusals that send nothing, and folder links that never leave the folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/registry_cli.hpp"

namespace vorl_duvu::test {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;
constexpr const char* kFiles = "/api/pages/acme/widget/files";

struct Pushed {
    std::string message;
    // An empty optional means that the part was not sent, which is different from a part sent with
    // an empty body.
    std::optional<std::string> branch, modes;
    std::vector<std::pair<std::string, std::string>> files;  // file name as sent, bytes
};

// Sorts the multipart body by part name. File parts are appended in the order sent and duplicates
// are kept, so a file sent twice is seen twice.
Pushed pushed(const RecordedRequest& request) {
    Pushed p;
    for (const auto& part : parse_multipart(request)) {
        if (part.name == "message") p.message = part.body;
        if (part.name == "branch") p.branch = part.body;
        if (part.name == "modes") p.modes = part.body;
        if (part.name == "files") {
            // A non-fatal check is needed here: the fatal ASSERT forms return without a value and
            // do not compile in a function that returns one.
            EXPECT_FALSE(part.content_type) << "file parts carry no content type";
            p.files.emplace_back(part.filename.value_or("<none>"), part.body);
        }
    }
    return p;
}

// Sorted because the order in which a folder is listed is not fixed. Duplicates stay, so the
// length still equals the number of file parts.
V names(const Pushed& p) {
    V out;
    for (const auto& [name, bytes] : p.files) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

// Registers the successful answer up front, so a test that expects a refusal can count requests
// knowing that a push would have been accepted. A test that needs another answer starts from
// RegistryCli instead.
struct PushCli : RegistryCli {
    PushCli() { reg.on("POST", kFiles, Reply::json(200, {{"commit", "abc123"}})); }
    fs::path file(const std::string& rel, const std::string& bytes, mode_t mode = 0644) {
        const fs::path p = cli.home() / rel;
        // Folders such as docs/deep are not made beforehand, so this relies on write_bytes to
        // create them. The mode is set in a separate step because the umask limits the mode of a
        // newly created file.
        write_bytes(p, bytes);
        ::chmod(p.c_str(), mode);
        return p;
    }
};

// Here --files swallows README.md, ./docs and acme/widget. The last one has the form of a
// reference and is not on disk, so it is taken back as the reference. The walk of docs then leaves
// out .env, node_modules and the .tgz, which makes three files there and four in all.
TEST(RepoPush, ReferenceFromTheLastFilesValueAndAFolderWalk) {
    PushCli t;
    t.file("README.md", "# hi\n");
    t.file("docs/a.md", "A");
    t.file("docs/deep/b.md", "B");
    t.file("docs/.env", "SECRET=1");
    t.file("docs/node_modules/x.js", "x");
    t.file("docs/pkg.tgz", "tgz");
    // Only the owner may execute this file, and that is enough for it to be sent as 100755.
    t.file("docs/run.sh", "#!/bin/sh\n", 0744);
    auto r = t.cli.run({"repo", "commit", "--files", "README.md", "./docs", "acme/widget", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Pushed p = pushed(t.only_request());
    // The leading ./ of the argument is gone from the stored names, but the folder name docs
    // stays.
    EXPECT_EQ(names(p), (V{"README.md", "docs/a.md", "docs/deep/b.md", "docs/run.sh"}));
    // Without -m the message is built from the number of files sent, not from the two paths
    // listed.
    EXPECT_EQ(p.message, "Update 4 file(s)");
    EXPECT_EQ(p.modes, R"({"docs/run.sh":"100755"})");
    EXPECT_FALSE(p.branch);
    EXPECT_EQ(p.files.front(), (std::pair<std::string, std::string>{"README.md", "# hi\n"}));
    const Json env = r.json_out();
    EXPECT_EQ(env["data"], (Json{{"commit", "abc123"}}));
    EXPECT_FALSE(env.contains("hints"));
}

TEST(RepoPush, MessageBranchAndTheSameFileTwice) {
    PushCli t;
    t.file("a.txt", "a");
    // Both --files values count, and naming one file in two ways is no collision: it is sent
    // twice. An empty -m is a message in its own right and must not be replaced by the default
    // text.
    auto r = t.cli.run({"repo", "push", "acme/widget", "--files", "a.txt", "--files", "./a.txt", "-m", "", "--branch",
                        "feature x", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Pushed p = pushed(t.only_request());
    EXPECT_EQ(p.message, "");
    EXPECT_EQ(p.branch, "feature x");
    EXPECT_FALSE(p.modes) << "no executable file, no modes part";
    EXPECT_EQ(names(p), (V{"a.txt", "a.txt"}));
    const Json env = r.json_out();
    ASSERT_EQ(hint_codes(env), V{"PUSHED_TO_BRANCH"});
    EXPECT_EQ(env["hints"][0]["message"],
              "committed to branch 'feature x'; the live page still shows the default branch. Open a PR to merge it");
    // The branch name has a space, so it must be quoted for the suggested command to work when
    // pasted.
    EXPECT_EQ(env["hints"][0]["cmd"], R"(zuvu-zuzi pr create acme/widget --from 'feature x' --title "...")");
}

TEST(RepoPush, AbsoluteFolderStoresBareNamesAndDotStoresAtTheRoot) {
    PushCli t;
    t.file("site/index.html", "<p>");
    t.file("site/css/style.css", "p{}");
    auto r = t.cli.run({"repo", "push", "acme/widget", "--files", (t.cli.home() / "site").string(), "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // Below an absolute folder only the last component is kept, so css/style.css is stored as
    // style.css.
    EXPECT_EQ(names(pushed(t.only_request())), (V{"index.html", "style.css"}));

    // only_request() below must see the second push alone.
    t.reg.clear_requests();
    // A dot adds no prefix but keeps the folders beneath it, so css/style.css stays whole this
    // time.
    r = t.cli.run({"repo", "push", "acme/widget", "--files", ".", "--json"}, {.cwd = "site"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(names(pushed(t.only_request())), (V{"css/style.css", "index.html"}));
}

TEST(RepoPush, EmptyFoldersWarnBesideFilesAndAlonePushNothing) {
    PushCli t;
    t.file("a.txt", "a");
    // The three files in this folder are each ignored for a different reason: a dotfile,
    // node_modules and a .tgz. The folder exists but contributes nothing.
    t.file("empty/.env", "x");
    t.file("empty/node_modules/m.js", "m");
    t.file("empty/pkg.tgz", "t");
    auto r = t.cli.run({"repo", "push", "acme/widget", "--files", "a.txt", "empty", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json env = r.json_out();
    ASSERT_EQ(hint_codes(env), V{"PUSH_DIR_EMPTY"});
    EXPECT_EQ(env["hints"][0]["message"],
              "listed director(ies) contributed no files (empty, or only ignored entries: dotfiles, node_modules, "
              ".tgz): empty");
    // An ignored name given on the command line itself is taken.
    t.reg.clear_requests();
    r = t.cli.run({"repo", "push", "acme/widget", "--files", "empty/.env", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(names(pushed(t.only_request())), V{"empty/.env"});
}

TEST(RepoPush, RefusalsSendNothing) {
    struct Case {
        std::string name;
        V args;
        std::string error;  // the error text; empty: the missing-files envelope
    };
    const std::string no_ref =
        "no page reference. --files is variadic, so `repo push --files a b c <owner>/<slug>` lets --files swallow "
        "the reference. Put the reference FIRST (`repo push <owner>/<slug> --files a b c`), or leave an owner/slug "
        "token last.";
    const std::string nothing = "nothing to push (no files matched)";
    // In the first two cases a reference is found but no file is left to send. In the next three
    // the last value is no reference: one has a dot, one exists in the fixture, one has two
    // slashes. The collision case lists /ABS/docs/a twice, which is harmless; it is the different
    // file with the same bare name "a" that stops the push.
    const std::vector<Case> cases = {
        {"only a reference", {"--files", "acme/widget"}, nothing},
        {"only an empty folder", {"acme/widget", "--files", "empty"}, nothing},
        {"last value has a dot", {"--files", "a.txt", "acme/wid.get"}, no_ref},
        {"last value exists on disk", {"--files", "a.txt", "docs/a"}, no_ref},
        {"last value has two slashes", {"--files", "a.txt", "a/b/c"}, no_ref},
        {"collision",
         {"acme/widget", "--files", "/ABS/docs/a", "/ABS/docs/a", "/ABS/other/docs/a"},
         R"("/ABS/docs/a" and "/ABS/other/docs/a" would both be pushed as "a"; rename one or push them separately. )"
         "Nothing was pushed"},
        {"parent folder",
         {"acme/widget", "--files", "../outside.txt"},
         R"(cannot push "../outside.txt": its repository path "../outside.txt" is empty or has an empty, "." or )"
         R"(".." component; nothing was pushed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PushCli t;
        t.file("a.txt", "a");
        t.file("docs/a", "one");
        t.file("other/docs/a", "two");
        t.file("empty/.hidden", "h");
        // The file outside the home folder really exists, so the last case is refused for its
        // repository path and not as a missing file.
        write_bytes(t.cli.home().parent_path() / "outside.txt", "o");
        V line{"repo", "push"};
        for (auto arg : c.args) {
            // The table cannot know the temporary home folder, so /ABS/ stands for it. The 5
            // characters of the marker are cut off: /ABS/docs/a becomes docs/a under the home
            // folder.
            if (arg.starts_with("/ABS/")) arg = (t.cli.home() / arg.substr(5)).string();
            line.push_back(arg);
        }
        line.push_back("--json");
        auto r = t.cli.run(line);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        std::string error = c.error;
        // The collision text holds the marker twice, hence a loop and not a single replacement.
        for (auto at = error.find("/ABS/"); at != std::string::npos; at = error.find("/ABS/"))
            error.replace(at, 5, t.cli.home().string() + "/");
        EXPECT_EQ(r.json_err()["data"]["error"], error);
        EXPECT_EQ(t.reg.request_count(), 0u);
    }
}

TEST(RepoPush, MissingPathsAreListedAndNothingIsSent) {
    PushCli t;
    t.file("a.txt", "a");
    t.file("empty/.env", "x");
    auto r = t.cli.run({"repo", "push", "--files", "a.txt", "gone.md", "empty", "build/out", "acme/widget", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    const Json env = r.json_err();
    // Four paths are listed because the trailing reference is not counted. The folder "empty"
    // exists, so it is not missing even though it has nothing to send.
    EXPECT_EQ(core::json::to_compact(env["data"]), R"({"missing":["gone.md","build/out"],"listed":4,"pushed":0})");
    // Missing paths end the push before the empty-folder warning is given, so this is the only
    // hint.
    ASSERT_EQ(hint_codes(env), V{"PUSH_FILES_MISSING"});
    EXPECT_EQ(env["hints"][0]["level"], "error");
    EXPECT_EQ(env["hints"][0]["message"],
              "2 of 4 listed path(s) not on disk -- nothing was pushed: gone.md, build/out");
    EXPECT_EQ(t.reg.request_count(), 0u);
}

TEST(RepoPush, FolderLinksStayInsideTheFolderAndCyclesEnd) {
    PushCli t;
    t.file("secrets/id_key", "PRIVATE");
    t.file("site/index.html", "<p>");
    t.file("site/img/logo.png", "png");
    fs::create_directory_symlink(t.cli.home() / "secrets", t.cli.home() / "site" / "keys");
    // The links to the secrets folder and to the key inside it test folder links and file links
    // separately.
    fs::create_symlink(t.cli.home() / "secrets" / "id_key", t.cli.home() / "site" / "key.txt");
    // The target is relative to the folder that holds the link, so ".." in site/img leads to site.
    fs::create_directory_symlink("..", t.cli.home() / "site" / "img" / "up");  // a cycle back to site/
    fs::create_directory_symlink("img", t.cli.home() / "site" / "pictures");   // inside: followed once
    auto r = t.cli.run({"repo", "push", "acme/widget", "--files", "site", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Pushed p = pushed(t.only_request());
    // Checks the bytes and not the names, so the key is caught under whatever name it might have
    // been sent.
    for (const auto& [name, bytes] : p.files) EXPECT_NE(bytes, "PRIVATE") << name;
    // The image folder is walked once, under whichever name the listing gives first.
    const V got = names(p);
    // The two are index.html and one copy of logo.png, stored under either img or pictures. A
    // third would mean that a link was followed out of the folder or the image folder was walked
    // twice.
    EXPECT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    EXPECT_NE(std::find(got.begin(), got.end(), "site/index.html"), got.end());
}

TEST(RepoPush, FileNamesAreEscapedInThePartHeaders) {
    PushCli t;
    t.file("say \"hi\".txt", "q");
    auto r = t.cli.run({"repo", "push", "acme/widget", "--files", "say \"hi\".txt", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // The file name stands between double quotes in the part header, where a bare quote would end
    // it early.
    EXPECT_EQ(names(pushed(t.only_request())), V{"say %22hi%22.txt"});
}

// A listed entry that exists but cannot be read (here a socket) fails the
// push with the system's own words, and nothing is sent.
TEST(RepoPush, AnUnreadableFileFailsWithTheSystemMessage) {
    PushCli t;
    t.file("a.txt", "a");
    // A writable array is required, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/zz-push-XXXXXX";  // short: a socket path has a small limit
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string sock = std::string(dir) + "/s";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    // Binding alone creates the socket file; nothing has to listen. Opening such a file for
    // reading fails with ENXIO, which is the error text expected below.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    auto r = t.cli.run({"repo", "push", "acme/widget", "--files", "a.txt", sock, "--json"});
    ::close(fd);
    // Cleaning up has to wait until the command has run, since the socket must exist while it is
    // being read.
    fs::remove_all(dir);
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.json_err()["data"]["error"], std::strerror(ENXIO));
    // The readable a.txt comes first in the list, yet it is not sent alone: the push is all or
    // nothing.
    EXPECT_EQ(t.reg.request_count(), 0u);
}

TEST(RepoPush, RegistryFailureIsTheErrorEnvelope) {
    // Uses the plain base, because PushCli already answers this route with success.
    RegistryCli t;
    t.reg.on("POST", kFiles, Reply::json(413, {{"code", "PAYLOAD_TOO_LARGE"}}));
    write_bytes(t.cli.home() / "a.txt", "a");
    auto r = t.cli.run({"repo", "push", "acme/widget", "--files", "a.txt", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.json_err()["data"]["http_status"], 413);
}

}  // namespace
}  // namespace vorl_duvu::test
