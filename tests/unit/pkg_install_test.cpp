// The pure pieces of the install pipeline: roots and pins from the command
// line, the resolve body, the changelog hints of an update sweep, the work
// folders beside a module folder, and the script runner's outcome texts.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <sstream>

#include "commands/pkg/install/install_one.hpp"
#include "commands/pkg/install/pipeline.hpp"
#include "commands/pkg/transaction/recovery.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::commands::pkg::install {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;
using transaction::LeftoverName;
using transaction::parse_leftover_name;
using transaction::Transaction;

TEST(InstallRoots, FromReferences) {
    struct Row {
        Strings refs;
        std::string roots;  // compact JSON
        std::set<std::string> pins;
    };
    const std::vector<Row> rows = {
        {{"acme/tool@1.2.3"}, R"({"acme/tool":"1.2.3"})", {"acme/tool"}},
        {{"acme/tool@^1.2", "other/x", "y@"}, R"({"acme/tool":"^1.2","other/x":"latest","y":"latest"})", {}},
        {{"@scope"}, R"({"@scope":"latest"})", {}},
        // A public id becomes the page's name, pinned under it; a failed
        // lookup keeps the id; "pg" and "pg_a/b" are never looked up.
        {{"pg_abc@2.0.0", "pg_gone", "pg", "pg_a/b"},
         R"({"acme/tool":"2.0.0","pg_gone":"latest","pg":"latest","pg_a/b":"latest"})",
         {"acme/tool"}},
        // The first position stays, the last spec wins, a pin is never undone.
        {{"a/b@1.0.0", "c/d", "a/b@^2"}, R"({"a/b":"^2","c/d":"latest"})", {"a/b"}},
    };
    for (const auto& row : rows) {
        Strings looked_up;
        const Roots r = roots_from_refs(row.refs, [&](std::string_view id) -> std::optional<std::string> {
            looked_up.emplace_back(id);
            if (id == "pg_abc") return "acme/tool";
            return std::nullopt;
        });
        EXPECT_EQ(core::json::to_compact(r.roots), row.roots);
        EXPECT_EQ(r.pins, row.pins);
        for (const auto& id : looked_up) EXPECT_TRUE(id == "pg_abc" || id == "pg_gone") << id;
    }
}

TEST(InstallRoots, ResolveBody) {
    const Json roots = Json::parse(R"({"b/x":"^1","a/y":"latest"})");
    Opts opts;
    EXPECT_EQ(core::json::to_compact(resolve_body(roots, opts)),
              R"({"packages":{"b/x":"^1","a/y":"latest"},"platform":"linux"})");
    opts.org = "acme";
    opts.dev = true;
    opts.platform = "macos";
    EXPECT_EQ(core::json::to_compact(resolve_body(roots, opts)),
              R"({"packages":{"b/x":"^1","a/y":"latest"},"platform":"macos","org":"acme","includeDev":true})");
}

// Only a version that changed from a known one gets a hint; the compare URL
// sits on the base URL without its trailing slashes.
TEST(InstallSweep, ChangelogHints) {
    const Json installed = Json::parse(R"([
        {"name": "acme/up", "version": "1.1.0"}, {"name": "acme/same", "version": "1.0.0"},
        {"name": "acme/new", "version": "1.0.0"}, {"name": "acme/blank", "version": "2.0.0"},
        {"name": "acme/odd", "version": 3}])");
    const Baseline baseline = {{"acme/up", "1.0.0"}, {"acme/same", "1.0.0"}, {"acme/blank", ""}, {"acme/odd", "1.0.0"}};
    const auto hints = changelog_hints("https://reg.example//", installed, baseline);
    ASSERT_EQ(hints.size(), 2u);
    EXPECT_EQ(
        core::json::to_compact(hints[0].to_json()),
        R"({"level":"info","code":"CHANGELOG_AVAILABLE","message":"acme/up: 1.0.0 -> 1.1.0",)"
        R"("action":"what changed since 1.0.0 (deprecations flagged); view the diff at )"
        R"(https://reg.example/acme/up/compare?from=1.0.0&to=1.1.0",)"
        R"("data":{"from":"1.0.0","to":"1.1.0","compare_url":"https://reg.example/acme/up/compare?from=1.0.0&to=1.1.0"},)"
        R"("cmd":"zuvu-zuzi pkg changelog acme/up --since 1.0.0"})");
    // A version that is not a string reads as empty, which differs.
    EXPECT_EQ(hints[1].message, "acme/odd: 1.0.0 -> ");
}

// Work folders and set-aside copies take a name nothing occupies: a folder
// of that name (someone else's, or a dead run's under a reused id) is never
// reused or removed.
TEST(InstallWorkFolders, FreshSiblingsNeverReuseAnOccupiedName) {
    test::ScratchDir dir;
    const auto module = dir.path() / "tool";
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(Transaction::fresh_sibling(module, "tmp"), dir.path() / ("tool.tmp-" + pid));
    EXPECT_EQ(Transaction::fresh_sibling("/", "old"), stdfs::path("/") / ("pkg.old-" + pid));
    stdfs::create_directories(dir.path() / ("tool.tmp-" + pid) / "x");
    stdfs::create_symlink("nowhere", dir.path() / ("tool.tmp-" + pid + "-1"));
    EXPECT_EQ(Transaction::fresh_sibling(module, "tmp"), dir.path() / ("tool.tmp-" + pid + "-2"));
    EXPECT_TRUE(stdfs::exists(dir.path() / ("tool.tmp-" + pid) / "x"));
}

TEST(InstallWorkFolders, LeftoverNames) {
    struct Row {
        std::string name;
        std::optional<LeftoverName> parsed;
    };
    const std::vector<Row> rows = {
        {"tool.old-42", LeftoverName{"tool", true, 42}},
        {"tool.tmp-7", LeftoverName{"tool", false, 7}},
        {"a.tmp-1.old-3", LeftoverName{"a.tmp-1", true, 3}},
        {"my.tool.tmp-12", LeftoverName{"my.tool", false, 12}},
        {"tool", std::nullopt},
        {"tool.old-", std::nullopt},
        {"tool.old-4x", std::nullopt},
        {"tool.tmp--1", std::nullopt},
        {".old-5", std::nullopt},
        {"..old-5", std::nullopt},   // the slug would be "."
        {"...tmp-5", std::nullopt},  // and here ".."
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parsed = parse_leftover_name(row.name);
        ASSERT_EQ(parsed.has_value(), row.parsed.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->slug, row.parsed->slug);
        EXPECT_EQ(parsed->previous, row.parsed->previous);
        EXPECT_EQ(parsed->pid, row.parsed->pid);
    }
}

// A script runs in the folder held, under its name as the module shows it;
// one that is not there is nothing to run, and one whose path leads out of
// the module never runs.
TEST(InstallScripts, OutcomesAndJsonModeCapture) {
    test::ScratchDir dir;
    const auto held = [&] {
        return VerifiedModule(core::fs::Fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), dir.path());
    };
    struct Row {
        std::string body;
        std::string error;  // empty: succeeds
    };
    const std::vector<Row> rows = {
        {"echo out; echo err >&2\n", ""},
        {"exit 3\n", "script exited with exit status: 3: "},
        {"kill -TERM $$\n", "script exited with signal: 15 (SIGTERM): "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        const auto script = dir.path() / "s.sh";
        core::fs::write_file(script, row.body);
        stdfs::permissions(script, stdfs::perms(0600));
        std::ostringstream err;
        try {
            run_script(held(), "install", "./s.sh", false, true, err);
            EXPECT_TRUE(row.error.empty());
            EXPECT_EQ(err.str(), "out\nerr\n");  // output first, then error output
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), row.error + script.string());
        }
        EXPECT_EQ(stdfs::status(script).permissions() & stdfs::perms::all, stdfs::perms(0755));
    }
    std::ostringstream err;
    EXPECT_NO_THROW(run_script(held(), "install", "missing.sh", false, true, err));
    // Another's folder put at the module's name once it is held: the held
    // folder's script runs, in the held folder.
    {
        core::fs::write_file(dir.path() / "s.sh", "echo held; pwd -P\n");
        const VerifiedModule module = held();
        stdfs::rename(dir.path(), dir.path().string() + ".moved");
        stdfs::create_directory(dir.path());
        core::fs::write_file(dir.path() / "s.sh", "echo theirs\n");
        std::ostringstream out;
        run_script(module, "install", "s.sh", false, true, out);
        EXPECT_EQ(out.str(), "held\n" + stdfs::canonical(dir.path().string() + ".moved").string() + "\n");
        stdfs::remove_all(dir.path());
        stdfs::rename(dir.path().string() + ".moved", dir.path());
    }
    test::ScratchDir outside;
    core::fs::write_file(outside.path() / "o.sh", "echo outside\n");
    stdfs::create_symlink(outside.path() / "o.sh", dir.path() / "link.sh");
    for (const std::string& rel : {"../" + outside.path().filename().string() + "/o.sh", std::string("./link.sh")}) {
        try {
            run_script(held(), "postinstall", rel, false, true, err);
            ADD_FAILURE() << "a script outside the module ran: " << rel;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "postinstall script path '" + rel + "' escapes the module directory");
        }
    }
    EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace vorl_duvu::commands::pkg::install
