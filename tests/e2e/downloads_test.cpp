// Downloads land in the descriptor their temporary file was created with:
// every download's temporary file is opened for writing exactly once (seen
// with strace), so whatever someone puts at its name meanwhile (a hard link
// to a file elsewhere) never receives the bytes; and a download that fails
// says which package and which file it was writing.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/integrity.hpp"
#include "support/installing.hpp"
#include "support/mounts.hpp"
#include "support/registry_cli.hpp"
#include "support/scratch_dir.hpp"
#include "support/tracing.hpp"
#include "support/zip_builder.hpp"
#include "test_paths.hpp"

namespace vorl_duvu::test {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Runs zuvu-zuzi with `args` under strace, which logs every open into
// `log` (whole paths, children followed).
RunResult run_opens_traced(const CliRunner& cli, const fs::path& strace, const fs::path& log, const V& args) {
    return run_traced(cli, strace, {"-f", "-s", "8192", "-e", "trace=open,openat,openat2,creat", "-o", log.string()},
                      args);
}

// The successful opens for writing of each file whose name holds `marker`:
// its name (the last piece of the path) and how often it was opened.
std::map<std::string, int> opens_for_writing(const std::string& log, std::string_view marker) {
    std::map<std::string, int> count;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + start, end - start);
        start = end + 1;
        const auto open = line.find('"');
        const auto close = open == std::string_view::npos ? open : line.find('"', open + 1);
        if (close == std::string_view::npos) continue;
        const std::string path(line.substr(open + 1, close - open - 1));
        const std::string_view rest = line.substr(close);
        const bool writes = rest.find("O_WRONLY") != std::string_view::npos ||
                            rest.find("O_RDWR") != std::string_view::npos ||
                            rest.find("O_CREAT") != std::string_view::npos ||
                            rest.find("O_TRUNC") != std::string_view::npos || line.find("creat(") == 0;
        const std::string name = fs::path(path).filename().string();
        if (writes && name.find(marker) != std::string::npos && rest.find(" = -1 ") == std::string_view::npos)
            ++count[name];
    }
    return count;
}

// Release 1.0 of acme/tool with one asset, "tool"; the line that downloads it
// into out/.
V serve_one_asset(Installing& t) {
    const std::string body = "asset bytes";
    t.reg.on("GET", "/api/packages/acme/tool/1.0/assets",
             Reply::json(200, {{"assets", Json::array({{{"filename", "tool"},
                                                        {"download_url", "/dl/tool"},
                                                        {"sha256", core::integrity::sha256_bytes(body)}}})}}));
    t.reg.on("GET", "/dl/tool", Reply::bytes(200, body));
    return V{"release", "download", "acme/tool", "1.0", "--out", "out", "--json"};
}

TEST(DownloadDescriptor, EachTemporaryFileIsOpenedForWritingOnce) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: the opens of a download cannot be watched";
    const std::string zip = make_zip({{"board-main/", ""}, {"board-main/a.txt", "A"}});
    struct Row {
        std::string name;
        std::function<V(Installing&)> prepare;  // the command line, once the registry is ready
        std::string marker;                     // part of the temporary file's name
    };
    const std::vector<Row> rows = {
        {"release download", serve_one_asset, ".zuvu-zuzi-"},
        {"package cache",
         [](Installing& t) {
             t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"README.md", "hi\n"}})}));
             return V{"pkg", "install", "acme/tool", "--json"};
         },
         ".tgz.tmp-"},
        {"repo download",
         [&](Installing& t) {
             t.reg.on("GET", "/api/pages/acme/board/archive", Reply::bytes(200, zip, "application/zip"));
             return V{"repo", "download", "acme/board", "--json"};
         },
         "zuvu-zuzi-archive-"},
        {"repo clone",
         [&](Installing& t) {
             t.reg.on("GET", "/api/pages/acme/board/archive", Reply::bytes(200, zip, "application/zip"));
             return V{"repo", "clone", "acme/board", "--json"};
         },
         "zuvu-zuzi-clone-"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        const V args = row.prepare(t);
        const fs::path log = t.cli.root() / "opens.log";
        auto r = run_opens_traced(t.cli, *strace, log, args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const auto opens = opens_for_writing(read_bytes(log), row.marker);
        ASSERT_FALSE(opens.empty()) << read_bytes(log);
        for (const auto& [name, times] : opens) EXPECT_EQ(times, 1) << name;
    }
}

// Someone who can write in the output folder swaps the temporary file for a
// hard link to a file elsewhere while the asset downloads: that file never
// receives the asset, nothing is reported as written, and what was put at
// the temporary name stays as it was put (it is not the file the program
// made, so the program does not remove it).
TEST(DownloadDescriptor, AHardLinkSwappedInForTheTemporaryFileReceivesNothing) {
    RegistryCli t;
    const fs::path out = t.cli.home() / "out";
    const fs::path victim = t.cli.home() / "victim";
    write_bytes(victim, "precious");
    const std::string body(256 * 1024, 'a');
    t.reg.on("GET", "/api/packages/acme/tool/1.0/assets",
             Reply::json(200, {{"assets", Json::array({{{"filename", "tool"},
                                                        {"download_url", "/dl/tool"},
                                                        {"sha256", core::integrity::sha256_bytes(body)}}})}}));
    int swapped = 0;
    t.reg.on("GET", "/dl/tool", [&](const RecordedRequest&) {
        // The temporary file exists before the asset is asked for.
        for (const auto& e : fs::directory_iterator(out)) {
            fs::remove(e.path());
            fs::create_hard_link(victim, e.path());
            ++swapped;
        }
        return Reply::bytes(200, body);
    });
    auto r = t.cli.run({"release", "download", "acme/tool", "1.0", "--out", "out", "--json"});
    ASSERT_EQ(swapped, 1);
    EXPECT_EQ(read_bytes(victim), "precious");
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    const std::string error = r.json_err()["data"]["error"];
    EXPECT_NE(error.find("was replaced while it was written"), std::string::npos) << error;
    for (const auto& e : fs::directory_iterator(out)) EXPECT_TRUE(fs::equivalent(e.path(), victim)) << e.path();
    EXPECT_EQ(fs::hard_link_count(victim), 2u);
}

// A write the file system refuses only when the file is closed (NFS and
// FUSE report a failed write-out there, not at the write) fails the
// download before the file takes its name: what stood there keeps its
// bytes, nothing is reported written, and no temporary file stays. strace
// makes each close of the temporary file fail; with -D the program keeps
// the shell's process id, so that file's name is known beforehand.
TEST(DownloadDescriptor, AWriteRefusedAtCloseIsNeverReportedDone) {
    const auto strace = strace_program();
    if (!strace) GTEST_SKIP() << "strace is not installed: no close can be made to fail";
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm: no second file system for the copy";
    char shm[] = "/dev/shm/zuvu-zuzi-test-XXXXXX";
    ASSERT_NE(::mkdtemp(shm), nullptr);
    const std::string zip = make_zip({{"a.txt", "A"}});
    struct Row {
        std::string name;
        std::function<V(Installing&)> prepare;  // the command line, once the registry is ready
        std::string target;                     // below the home
        std::map<std::string, std::string> env;
    };
    const std::vector<Row> rows = {
        {"release download, renamed into place", serve_one_asset, "out/tool", {}},
        {"repo download, copied from another file system",
         [&](Installing& t) {
             t.reg.on("GET", "/api/pages/acme/board/archive", Reply::bytes(200, zip, "application/zip"));
             return V{"repo", "download", "acme/board", "-o", "out/board.zip", "--json"};
         },
         "out/board.zip",
         {{"TMPDIR", shm}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Installing t;
        const V args = row.prepare(t);
        write_bytes(t.cli.home() / row.target, "old");
        const fs::path folder = fs::canonical(t.cli.home() / row.target).parent_path();
        V line = {"-c",
                  "d=$1; shift; exec \"$0\" -D -qq -o /dev/null -e inject=close:error=EIO -P "
                  "\"$d/.zuvu-zuzi-$$-1.part\" \"$@\"",
                  strace->string(), folder.string(), ZUVU_EXE};
        line.insert(line.end(), args.begin(), args.end());
        RunOptions options{.program = "/bin/sh"};
        options.env["ASAN_OPTIONS"] = "detect_leaks=0";
        for (const auto& [key, value] : row.env) options.env[key] = value;
        auto r = t.cli.run(line, options);
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
        EXPECT_EQ(read_bytes(t.cli.home() / row.target), "old");
        V left;
        for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, V{fs::path(row.target).filename().string()});
        EXPECT_TRUE(fs::is_empty(shm));
    }
    fs::remove_all(shm);
}

// Incompressible bytes, the same every run.
std::string noise(std::size_t size) {
    std::mt19937 gen(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

// A full disk during the package download names the package and the file,
// and leaves no partial file in the cache.
TEST(PackageDownload, AFullDiskNamesThePackageAndTheFile) {
    Installing t;
    const auto small = Mount::tmpfs(t.cli.home() / kPrefix / ".cache", "size=64k");
    if (!small) GTEST_SKIP() << Mount::why_not();
    t.resolve_to(Json::array({t.publish("acme", "tool", "1.0.0", {{"blob.bin", noise(512 * 1024)}})}));
    auto r = t.cli.run({"pkg", "install", "acme/tool", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    const std::string error = r.json_err()["data"]["error"];
    EXPECT_TRUE(error.starts_with("downloading acme/tool@1.0.0 to ")) << error;
    EXPECT_TRUE(error.ends_with("/.cache/acme__tool-1.0.0.tgz: No space left on device")) << error;
    EXPECT_EQ(entries(t.cli, std::string(kPrefix) + "/.cache"), V{"registry-keys.json"});
    EXPECT_FALSE(t.cli.exists(std::string(kPrefix) + "/acme"));
}

}  // namespace
}  // namespace vorl_duvu::test
