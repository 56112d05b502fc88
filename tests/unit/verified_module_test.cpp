// What a module folder's tree sums to, and when a folder is held as the
// verified release.

#include "commands/pkg/install/verified.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "commands/pkg/install/extract.hpp"
#include "core/error.hpp"
#include "core/json_form.hpp"
#include "core/process.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::commands::pkg::install {
namespace {

namespace stdfs = std::filesystem;
using test::ScratchDir;
using test::write_bytes;

// A small release: a manifest, a file below a folder, an executable and a
// link inside.
void release_in(const stdfs::path& dir) {
    write_bytes(dir / "package.json", R"({"name": "acme/tool", "version": "1.0.0"})");
    write_bytes(dir / "skills/use/SKILL.md", "use");
    write_bytes(dir / "bin/tool", "#!/bin/sh\n", 0755);
    stdfs::create_symlink("skills/use/SKILL.md", dir / "readme");
    ::chmod(dir.c_str(), 0755);
}

ModuleTree tree_of(const stdfs::path& dir, const core::archive_safety::Contents* unpacked = nullptr) {
    const core::fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return module_tree(fd.get(), dir, unpacked);
}

// A run's mark, as it writes one into a folder it made.
constexpr const char* kMark = "zuvu-zuzi made 0123456789abcdef0123456789abcdef\n";

struct Change {
    const char* name;
    std::function<void(const stdfs::path&)> change;
    bool sum_changes;
    bool sound;
};

// Changes another (or the user) could make to a release's tree: whether each
// changes the sum, and whether the tree stays sound.
std::vector<Change> changes() {
    return {
        {"a file's bytes", [](const stdfs::path& d) { write_bytes(d / "skills/use/SKILL.md", "theirs"); }, true, true},
        {"a file added", [](const stdfs::path& d) { write_bytes(d / "skills/use/extra.md", "x"); }, true, true},
        {"a file removed", [](const stdfs::path& d) { stdfs::remove(d / "bin/tool"); }, true, true},
        {"an execute bit", [](const stdfs::path& d) { ::chmod((d / "bin/tool").c_str(), 0644); }, true, true},
        {"a link's target",
         [](const stdfs::path& d) {
             stdfs::remove(d / "readme");
             stdfs::create_symlink("/home/user/.ssh/id_rsa", d / "readme");
         },
         true, true},
        {"a file for a link",
         [](const stdfs::path& d) {
             stdfs::remove(d / "readme");
             write_bytes(d / "readme", "skills/use/SKILL.md");
         },
         true, true},
        {"a file the group may write", [](const stdfs::path& d) { ::chmod((d / "package.json").c_str(), 0664); }, false,
         false},
        {"a folder the group may write", [](const stdfs::path& d) { ::chmod((d / "skills").c_str(), 02775); }, false,
         false},
        {"the module folder the group may write", [](const stdfs::path& d) { ::chmod(d.c_str(), 0775); }, false, false},
        {"a FIFO", [](const stdfs::path& d) { ::mkfifo((d / "skills/pipe").c_str(), 0644); }, true, false},
        // Only where marks are written, a FUSE driver's folders.
        {"a mark under a FUSE driver's hidden name, elsewhere",
         [](const stdfs::path& d) { write_bytes(d / ".fuse_hidden0000004300000001", kMark, 0600); }, true, true},
        {"another file under such a name",
         [](const stdfs::path& d) { write_bytes(d / ".fuse_hidden0000004300000001", "theirs", 0600); }, true, true},
        {"a mark so named below the top",
         [](const stdfs::path& d) { write_bytes(d / "skills/.fuse_hidden0000004300000001", kMark, 0600); }, true, true},
        {"a folder for a file",
         [](const stdfs::path& d) {
             stdfs::remove(d / "bin/tool");
             stdfs::create_directory(d / "bin/tool");
             ::chmod((d / "bin/tool").c_str(), 0755);
         },
         true, true},
    };
}

// Every change another could make to what a delivery reads changes the sum
// or makes the tree unsound; the same tree elsewhere sums the same.
TEST(VerifiedModule, EveryChangeADeliveryWouldSeeChangesTheSum) {
    ScratchDir scratch;
    release_in(scratch.path() / "a");
    const ModuleTree original = tree_of(scratch.path() / "a");
    ASSERT_TRUE(original.sound);
    // Installed records keep this sum: a tree read another way must still
    // give it, or every package installed before would be installed again.
    EXPECT_EQ(original.digest, "sha256-c5f1ae8929acd05bf0a639cb57707b403927353bbaf79c6b75ae44de38138d77");
    // What the flush is told it holds: the folder itself, skills, skills/use
    // and bin, and the three files; a link has nothing to flush.
    EXPECT_EQ(original.size.entries, 7u);
    release_in(scratch.path() / "same");
    EXPECT_EQ(tree_of(scratch.path() / "same").digest, original.digest);

    for (const auto& row : changes()) {
        SCOPED_TRACE(row.name);
        const stdfs::path dir = scratch.path() / row.name;
        release_in(dir);
        row.change(dir);
        const ModuleTree changed = tree_of(dir);
        EXPECT_EQ(changed.digest != original.digest, row.sum_changes);
        EXPECT_EQ(changed.sound, row.sound);
    }
}

// A tree just unpacked sums the same whether its files are summed by the
// archive's bytes or read back, and so does every change made to it after:
// bytes rewritten at the same size, by the user alone in a sound tree, are
// the one change only a read-back sees.
TEST(VerifiedModule, ATreeSummedByItsArchiveSumsAsOneReadBack) {
    ScratchDir scratch;
    release_in(scratch.path() / "release");
    const std::string original = tree_of(scratch.path() / "release").digest;
    const stdfs::path archive = scratch.path() / "release.tgz";
    core::process::Spec tar;
    tar.argv = {"tar", "czf", archive.string(), "-C", (scratch.path() / "release").string(), "."};
    ASSERT_TRUE(core::process::run(tar).success());
    core::archive_safety::Inspection inspection;
    core::fs::read_in_pieces(archive, [&](std::string_view piece) { inspection.feed(piece); });
    const auto findings = inspection.finish();
    ASSERT_TRUE(findings.readable);
    const auto* contents = &findings.contents;
    ASSERT_TRUE(contents->file("skills/use/SKILL.md"));
    const auto unpacked = [&](const std::string& name) {
        const stdfs::path dir = scratch.path() / name;
        stdfs::create_directory(dir);
        ::chmod(dir.c_str(), 0755);
        extract_tarball(archive, dir, true);
        return dir;
    };

    const stdfs::path as_left = unpacked("as left");
    EXPECT_EQ(tree_of(as_left, contents).digest, original);
    EXPECT_EQ(tree_of(as_left, contents).size.entries, tree_of(as_left).size.entries);
    for (const auto& row : changes()) {
        SCOPED_TRACE(row.name);
        const stdfs::path dir = unpacked(row.name);
        row.change(dir);
        const ModuleTree read_back = tree_of(dir);
        const ModuleTree summed = tree_of(dir, contents);
        EXPECT_EQ(summed.digest, read_back.digest);
        EXPECT_EQ(summed.sound, read_back.sound);
        EXPECT_EQ(summed.size.entries, read_back.size.entries);
    }
    const stdfs::path rewritten = unpacked("rewritten");
    write_bytes(rewritten / "skills/use/SKILL.md", "USE");
    EXPECT_EQ(tree_of(rewritten, contents).digest, original);
    EXPECT_NE(tree_of(rewritten).digest, original);
}

// A file another user owns makes the tree unsound whatever its mode.
TEST(VerifiedModule, AnotherUsersFileIsNeverSound) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ScratchDir scratch;
    release_in(scratch.path() / "m");
    ASSERT_EQ(::lchown((scratch.path() / "m/skills/use/SKILL.md").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(tree_of(scratch.path() / "m").sound);
}

// A folder is held only when it sums to the record's digest; a record
// without one (an earlier version's) and a link at the name hold nothing.
TEST(VerifiedModule, OnlyTheRecordedTreeIsHeld) {
    ScratchDir scratch;
    const stdfs::path dir = scratch.path() / "m";
    release_in(dir);
    const std::string digest = tree_of(dir).digest;
    const auto held = verified_module(dir, digest);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->shown(), dir);
    ASSERT_TRUE(held->manifest());
    EXPECT_EQ((*held->manifest())["version"], "1.0.0");
    // Read through the descriptor: another folder at the name is not read.
    stdfs::rename(dir, scratch.path() / "away");
    release_in(dir);
    write_bytes(dir / "package.json", R"({"name": "acme/tool", "version": "6.6.6"})");
    EXPECT_EQ((*held->manifest())["version"], "1.0.0");
    EXPECT_FALSE(verified_module(dir, digest));

    stdfs::create_symlink(scratch.path() / "away", scratch.path() / "link");
    EXPECT_FALSE(verified_module(scratch.path() / "link", digest));
    Json record = {{"version", "1.0.0"}};
    EXPECT_FALSE(verified_module(scratch.path() / "away", core::state::RecordView(&record)));
    record["module_digest"] = digest;
    // No size of the sum, and no cached tarball to take one from: unknown.
    EXPECT_FALSE(verified_module(scratch.path() / "away", core::state::RecordView(&record)));
    record["module_bytes"] = tree_of(scratch.path() / "away").bytes;
    EXPECT_TRUE(verified_module(scratch.path() / "away", core::state::RecordView(&record)));
}

// The facts a record keeps of the tree of `dir` as an install keeps them:
// its files changed too recently settled first.
Json facts_of(const stdfs::path& dir) {
    const auto facts = facts_to_keep(tree_of(dir));
    return facts ? *facts : Json();
}

// `facts` with the digest kept for the file at `path` replaced by `digest`.
Json with_digest(Json facts, const std::string& path, const std::string& digest) {
    for (auto& line : facts["files"]) {
        std::string text = line.get<std::string>();
        if (!text.ends_with(" " + path)) continue;
        std::size_t at = 0;
        for (int field = 0; field < 5; ++field) at = text.find(' ', at) + 1;
        text.replace(at, text.find(' ', at) - at, digest);
        line = text;
    }
    return facts;
}

ModuleTree tree_with(const stdfs::path& dir, const Json& facts) {
    const core::fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return module_tree(fd.get(), dir, nullptr, std::nullopt, &facts);
}

// A release in `dir` whose kept facts name a planted digest for one of its
// files: the tree's true digest, the facts as taken, the planted digest,
// the facts naming it and what a tree believing them sums to. None where
// the scratch folder's file system keeps no facts to believe.
struct Planted {
    std::string truth;
    Json facts;
    std::string planted;
    Json planted_facts;
    std::string believed;
};
std::optional<Planted> planted_release(const stdfs::path& dir) {
    release_in(dir);
    Planted p;
    p.truth = tree_of(dir).digest;
    p.facts = facts_of(dir);
    if (!p.facts.is_object()) return std::nullopt;
    p.planted = "sha256-" + std::string(64, '0');
    p.planted_facts = with_digest(p.facts, "skills/use/SKILL.md", p.planted);
    p.believed = tree_with(dir, p.planted_facts).digest;
    return p;
}

// A file whose facts all still show is summed by the digest kept with them,
// unread (a digest planted in the facts is the one summed); any change to
// its bytes moves its change time, whatever is done to its modification
// time, and it is read again. Facts a record others could write kept are
// never believed.
TEST(VerifiedModule, AFileIsReadAgainOnlyWhenItsFactsMoved) {
    ScratchDir scratch;
    const stdfs::path dir = scratch.path() / "m";
    const auto release = planted_release(dir);
    if (!release) GTEST_SKIP() << "the scratch folder's file system keeps no facts to believe";
    const auto& [truth, facts, planted, planted_facts, believed] = *release;
    // Every file, settled a tick after it was written; no link or folder.
    ASSERT_EQ(facts["files"].size(), 3u) << facts.dump();
    EXPECT_EQ(tree_with(dir, facts).digest, truth);
    EXPECT_FALSE(tree_with(dir, facts).facts->moved());
    EXPECT_NE(believed, truth);
    Json record = {{"version", "1.0.0"},
                   {"module_digest", believed},
                   {"module_bytes", tree_of(dir).bytes},
                   {"module_facts", planted_facts}};
    EXPECT_TRUE(verified_module(dir, core::state::RecordView(&record)));
    record["others_could_write"] = true;
    EXPECT_FALSE(verified_module(dir, core::state::RecordView(&record)));

    // The same size, the modification time set back to what it was.
    struct stat before {};
    ASSERT_EQ(::stat((dir / "skills/use/SKILL.md").c_str(), &before), 0);
    write_bytes(dir / "skills/use/SKILL.md", "USE");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "skills/use/SKILL.md").c_str(), times, 0), 0);
    const ModuleTree changed = tree_with(dir, planted_facts);
    EXPECT_EQ(changed.digest, tree_of(dir).digest);
    EXPECT_NE(changed.digest, truth);
    EXPECT_TRUE(changed.facts->moved());

    // Changed this very moment: summed, but not yet believed by its facts.
    write_bytes(dir / "skills/use/SKILL.md", "use");
    const auto healed = verified_module(dir, truth, std::nullopt, &facts);
    ASSERT_TRUE(healed);
    ASSERT_TRUE(healed->facts_to_keep());
    EXPECT_EQ((*healed->facts_to_keep())["files"].size(), 2u) << healed->facts_to_keep()->dump();
}

// Facts taken again after one file moved keep every other file's line as it
// was recorded (its planted digest too: that file was not read) and a new
// line for the moved file alone.
TEST(VerifiedModule, FactsTakenAgainKeepEveryUnmovedLineAsRecorded) {
    ScratchDir scratch;
    const stdfs::path dir = scratch.path() / "m";
    const auto release = planted_release(dir);
    if (!release) GTEST_SKIP() << "the scratch folder's file system keeps no facts to believe";
    const auto& planted_facts = release->planted_facts;
    write_bytes(dir / "bin/tool", "#!/bin/sh\nexit 1\n", 0755);
    std::optional<Json> taken;
    {
        // Taken from a copy that is gone before they are looked at.
        const Json recorded = planted_facts;
        taken = facts_to_keep(tree_with(dir, recorded));
    }
    ASSERT_TRUE(taken);
    const auto recorded_line = [&](const std::string& path) {
        for (const auto& line : planted_facts["files"])
            if (line.get<std::string>().ends_with(" " + path)) return line.get<std::string>();
        return std::string();
    };
    std::vector<std::string> lines;
    for (const auto& line : (*taken)["files"]) lines.push_back(line.get<std::string>());
    ASSERT_EQ(lines.size(), 3u) << taken->dump();
    for (const char* path : {"package.json", "skills/use/SKILL.md"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), recorded_line(path)), 1) << path;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), recorded_line("bin/tool")), 0);
}

// Each file finds its own kept line whatever order the lines come in and
// whatever else the record holds (a line for a file gone, a line that is
// none, a second line for the same file: the first stands).
TEST(VerifiedModule, EachFileFindsItsOwnLineAmongAnyOthers) {
    ScratchDir scratch;
    const stdfs::path dir = scratch.path() / "m";
    const auto release = planted_release(dir);
    if (!release) GTEST_SKIP() << "the scratch folder's file system keeps no facts to believe";
    const auto& [truth, facts, planted, planted_facts, believed] = *release;
    ASSERT_NE(believed, truth);

    Json others = planted_facts;
    std::reverse(others["files"].begin(), others["files"].end());
    others["files"].push_back("1 2 3 4 100644 " + planted + " gone/file");
    others["files"].push_back("not a line");
    others["files"].push_back(7);
    // A later line for the same file, with its true digest: not the one kept.
    for (const auto& line : facts["files"])
        if (line.get<std::string>().ends_with(" skills/use/SKILL.md")) others["files"].push_back(line);
    const ModuleTree tree = tree_with(dir, others);
    EXPECT_EQ(tree.digest, believed);
    EXPECT_TRUE(tree.facts->moved());

    // In the walk's order, as kept, with the later line right after the
    // first: the first still stands.
    Json in_order = Json::object({{"device", planted_facts["device"]}, {"files", Json::array()}});
    for (const auto& line : planted_facts["files"]) {
        in_order["files"].push_back(line);
        if (line.get<std::string>().ends_with(" skills/use/SKILL.md"))
            for (const auto& own : facts["files"])
                if (own.get<std::string>().ends_with(" skills/use/SKILL.md")) in_order["files"].push_back(own);
    }
    ASSERT_EQ(in_order["files"].size(), planted_facts["files"].size() + 1);
    EXPECT_EQ(tree_with(dir, in_order).digest, believed);
    EXPECT_EQ(tree_with(dir, planted_facts).digest, believed);
}

// `facts` as a record read from the state file holds them: their lines
// kept as the file's text (core::json::try_parse_keeping), in `document`.
const Json& as_read(const Json& facts, std::optional<Json>& document) {
    static constexpr std::string_view kept[] = {"*", "module_facts", "files"};
    document = core::json::try_parse_keeping(core::json::to_pretty(Json{{"acme/tool", {{"module_facts", facts}}}}),
                                             kept);
    return (*document)["acme/tool"]["module_facts"];
}

// Only a line that spells a file's facts as they are written is believed,
// whether read from the state file or made in the run: the same numbers
// spelled otherwise are no facts of the file, which is read; and so is a
// line that is none. The other lines stand either way.
TEST(VerifiedModule, OnlyFactsSpelledAsWrittenAreBelieved) {
    ScratchDir scratch;
    const stdfs::path dir = scratch.path() / "m";
    const auto release = planted_release(dir);
    if (!release) GTEST_SKIP() << "the scratch folder's file system keeps no facts to believe";
    ASSERT_NE(release->believed, release->truth);
    // The planted line's fields: inode, size, times, mode, digest, path.
    const auto respelled = [&](const std::function<void(std::vector<std::string>&)>& change) {
        Json out = release->planted_facts;
        for (auto& line : out["files"]) {
            std::string text = line.get<std::string>();
            if (!text.ends_with(" skills/use/SKILL.md")) continue;
            std::vector<std::string> fields;
            for (std::size_t at = 0, blank = 0; fields.size() < 6; at = blank + 1) {
                blank = text.find(' ', at);
                fields.push_back(text.substr(at, blank - at));
            }
            fields.push_back(text.substr(text.find(" skills/") + 1));
            change(fields);
            text.clear();
            for (const auto& field : fields) text += (text.empty() ? "" : " ") + field;
            line = text;
        }
        return out;
    };
    const struct {
        const char* name;
        std::function<void(std::vector<std::string>&)> change;
        bool believed;
    } rows[] = {
        {"as written", [](auto&) {}, true},
        {"a leading zero", [](auto& f) { f[1] = "0" + f[1]; }, false},
        {"a plus sign", [](auto& f) { f[0] = "+" + f[0]; }, false},
        {"a minus sign", [](auto& f) { f[2] = "-" + f[2]; }, false},
        {"the mode in decimal", [](auto& f) { f[4] = std::to_string(std::stoul(f[4], nullptr, 8)); }, false},
        {"a change time a digit short", [](auto& f) { f[3].pop_back(); }, false},
        {"a blank more", [](auto& f) { f[1] += " "; }, false},
        {"a number too many", [](auto& f) { f[4] += " 1"; }, false},
        {"a digit of another base", [](auto& f) { f[4].back() = '8'; }, false},
        {"no digest", [](auto& f) { f.erase(f.begin() + 5); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Json made = respelled(row.change);
        std::optional<Json> document;
        const Json& read = as_read(made, document);
        ASSERT_TRUE(core::json::kept_strings(read["files"]));
        for (const Json* given : {&made, &read}) {
            const ModuleTree tree = tree_with(dir, *given);
            EXPECT_EQ(tree.digest, row.believed ? release->believed : release->truth);
            EXPECT_EQ(tree.facts->moved(), !row.believed);
        }
    }
}

}  // namespace
}  // namespace vorl_duvu::commands::pkg::install
