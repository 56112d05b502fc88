// The `repo` grammar read into its record, and the working-copy engine: safe
// repository paths, git blob ids, the zip checks, flattening, counting, and
// writes and mode changes that never leave the working copy.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "cli/parser.hpp"
#include "commands/common.hpp"
#include "commands/mod.hpp"
#include "commands/repo/repo.hpp"
#include "commands/repo/working_copy.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/scratch_dir.hpp"
#include "support/zip_builder.hpp"

namespace vorl_duvu::commands::repo {
namespace {

namespace fs = std::filesystem;
using test::make_zip;
using test::ScratchDir;
using test::write_bytes;

cli::ParseResult parse_repo(std::vector<std::string> words) {
    static const cli::Command root = Cli::grammar();
    words.insert(words.begin(), {"zz", "repo"});
    return cli::parse(root, words);
}

RepoCommand read_repo(const std::vector<std::string>& words) {
    auto parsed = parse_repo(words);
    if (!parsed.matches) throw std::runtime_error(parsed.answer->text);
    return read(*parsed.matches->verb());
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(RepoGrammar, VerbsInHelpOrderWithTheCommitAlias) {
    const cli::Command root = Cli::grammar();
    std::vector<std::string> got;
    for (const auto& verb : root.find_verb("repo")->verbs()) got.push_back(verb.name());
    EXPECT_EQ(got,
              (std::vector<std::string>{"clone", "download", "pull", "push", "show", "log", "status", "contributors",
                                        "rm", "delete", "undelete", "transfer", "reindex", "rename", "fork"}));
    EXPECT_EQ(root.find_verb("repo")->find_verb("push")->visible_aliases(), std::vector<std::string>{"commit"});
}

TEST(RepoGrammar, LinesReadIntoTheRecord) {
    struct Case {
        std::vector<std::string> words;
        RepoCommand want;
    };
    const std::vector<Case> cases = {
        {{"clone", "a/b"}, Clone{"a/b", std::nullopt, std::nullopt}},
        {{"clone", "a/b", "--dir", "x", "--ref", "feature/x"}, Clone{"a/b", "x", "feature/x"}},
        {{"download", "a/b", "-o", "x.zip"}, Download{"a/b", std::nullopt, "x.zip", std::nullopt}},
        {{"download", "a/b", "--out", "x.zip", "--extract", "d", "--ref", "v1"}, Download{"a/b", "v1", "x.zip", "d"}},
        {{"pull", "a/b"}, Pull{"a/b", ".", std::nullopt}},
        {{"pull", "a/b", "--dir", "wc", "--ref", "r"}, Pull{"a/b", "wc", "r"}},
        {{"commit", "a/b", "--files", "a", "-m", "x"}, Push{"a/b", {"a"}, "x", std::nullopt}},
        // A reference after the file list is one more file.
        {{"push", "--files", "a", "--files", "b", "c", "x/y"}, Push{std::nullopt, {"a", "b", "c", "x/y"}, {}, {}}},
        {{"push", "a/b", "--files", "f", "--branch", "dev"}, Push{"a/b", {"f"}, std::nullopt, "dev"}},
        {{"show", "a/b", "docs/a b.md", "--ref", "stable"}, Show{"a/b", "docs/a b.md", "stable"}},
        {{"log", "a/b"}, Log{"a/b", std::nullopt}},
        {{"log", "a/b", "--limit", "0"}, Log{"a/b", 0}},
        {{"status", "a/b"}, Status{"a/b"}},
        {{"contributors", "a/b"}, Contributors{"a/b"}},
        {{"rm", "a/b", "x"}, Rm{"a/b", "x"}},
        {{"delete", "a/b", "--confirm-hard", "a/b", "--hard"}, Delete{"a/b", false, true, "a/b"}},
        {{"delete", "a/b", "--confirm"}, Delete{"a/b", true, false, std::nullopt}},
        {{"undelete", "a/b", "--confirm-not-bloat"}, Undelete{"a/b", true}},
        {{"transfer", "a/b"}, Transfer{"a/b", std::nullopt, std::nullopt}},
        {{"transfer", "a/b", "--to-org", "o", "--to-user", "u"}, Transfer{"a/b", "o", "u"}},
        {{"reindex", "a/b"}, Reindex{"a/b"}},
        {{"rename", "a/b", "c"}, Rename{"a/b", "c"}},
        {{"fork", "a/b", "--org", "o", "--json"}, Fork{"a/b", "o"}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_repo(c.words), c.want) << c.words.front() << " " << c.words.at(1);
}

TEST(RepoGrammar, UsageErrors) {
    const std::vector<std::vector<std::string>> lines = {
        {"push", "a/b"},                               // --files is required
        {"push", "a/b", "--files"},                    // without a value
        {"delete", "a/b", "--confirm-hard", "a/b"},    // needs --hard
        {"log", "a/b", "--limit", "abc"},              // not a number
        {"log", "a/b", "--limit", "-1"},               // not unsigned
        {"status"},                                    // no reference
        {"clone", "a/b", "--dir", "x", "--dir", "y"},  // given twice
        {"rename", "a/b"},                             // no TO
        {"show", "a/b"},                               // no PATH
        {"pussh", "a/b"},                              // no such verb
        {},                                            // no verb
    };
    for (const auto& words : lines) {
        auto parsed = parse_repo(words);
        ASSERT_TRUE(parsed.answer.has_value()) << ::testing::PrintToString(words);
        EXPECT_EQ(parsed.answer->status, 2) << parsed.answer->text;
        EXPECT_EQ(parsed.answer->stream, cli::Stream::Stderr) << parsed.answer->text;
    }
}

TEST(RepoGrammar, HelpShowsTheVerbsTexts) {
    auto parsed = parse_repo({"pull", "--help"});
    ASSERT_TRUE(parsed.answer.has_value());
    const std::string& text = parsed.answer->text;
    for (const char* want :
         {"Refresh a working copy: fetches only files whose blob hash changed; a fresh/empty dir",
          "streamed whole-repo archive [git pull]", "--dir <DIR>", "Working-copy directory (default: the current one)",
          "--ref <GIT_REF>", "Git ref: branch, tag, or commit (default: HEAD)", "<REFERENCE>"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

TEST(RepoClone, DefaultDirectoryIsTheLastPartOfTheReference) {
    EXPECT_EQ(default_clone_dir("owner/widget"), "widget");
    EXPECT_EQ(default_clone_dir("pg_abc"), "pg_abc");
    EXPECT_EQ(default_clone_dir("owner/"), "");
}

TEST(RepoDownload, ArchiveNamesStayPlainFilesOfTheWorkingFolder) {
    struct Case {
        std::string reference;
        std::optional<std::string> git_ref;
        std::string name;
    };
    for (const auto& c : std::vector<Case>{
             {"acme/board", std::nullopt, "board.zip"},
             {"acme/board", "beta", "board-beta.zip"},
             {"pg_abc", std::nullopt, "pg_abc.zip"},
             {"acme/board", "feature/x", "board-feature-x.zip"},
             {"acme/board", "../../etc/x", "board-..-..-etc-x.zip"},
             {"acme/..", std::nullopt, "_..zip"},
             {"acme/.bashrc", std::nullopt, "_bashrc.zip"},
             {"acme/-rf", std::nullopt, "_rf.zip"},
             {"acme/", "v\001\n", "_v__.zip"},
         })
        EXPECT_EQ(default_archive_name(c.reference, c.git_ref), c.name) << c.reference;
    EXPECT_EQ(default_archive_name("acme/", "v\\1"), "_v-1.zip");

    const std::vector<std::pair<std::string, std::optional<std::string>>> offered = {
        {R"(attachment; filename="repo.zip")", "repo.zip"},
        {"attachment; filename=board-main.ZIP;", "board-main.ZIP"},
        {R"(attachment; filename="a.zip"; filename="b.zip")", "a.zip"},
        {"attachment", std::nullopt},
        {R"(attachment; filename="")", std::nullopt},
        {R"(attachment; filename="../x.zip")", std::nullopt},
        {R"(attachment; filename="dir/x.zip")", std::nullopt},
        {R"(attachment; filename="a..b.zip")", std::nullopt},
        {R"(attachment; filename=".bashrc.zip")", std::nullopt},
        {R"(attachment; filename="-o.zip")", std::nullopt},
        {R"(attachment; filename="notes.txt")", std::nullopt},
        {R"(attachment; filename=".zip")", std::nullopt},
        {R"(attachment; filename="a\b.zip")", std::nullopt},
        {R"(attachment; filename="x.zip"; filename*=UTF-8''x.zip)", std::nullopt},
    };
    for (const auto& [header, name] : offered) EXPECT_EQ(offered_archive_name(header), name) << header;

    EXPECT_EQ(truncated_name("board.zip"), "board.zip.truncated");
    EXPECT_EQ(truncated_name("out/board"), "out/board.zip.truncated");
    EXPECT_EQ(truncated_name("v1.2/board.tar"), "v1.2/board.zip.truncated");
}

TEST(RepoPush, ReferenceWordsAndRepositoryPaths) {
    ScratchDir dir;
    write_bytes(dir.path() / "notes" / "plan", "x");
    const auto here = fs::current_path();
    fs::current_path(dir.path());
    for (const auto& [word, is_ref] : std::vector<std::pair<std::string, bool>>{
             {"acme/widget", true},
             {"notes/planning", true},
             {"notes/plan", false},  // on disk
             {"docs/notes.md", false},
             {"a/b/c", false},
             {"/widget", false},
             {"acme/", false},
             {"pg_abc", false},
             {"ac.me/widget", false},
         })
        EXPECT_EQ(looks_like_ref(word), is_ref) << word;
    fs::current_path(here);

    for (const auto& [local, repo_path] : std::vector<std::pair<std::string, std::string>>{
             {"./site/index.html", "site/index.html"},
             {"././a.txt", "a.txt"},
             {"docs\\a.md", "docs/a.md"},
             {"../x.txt", "../x.txt"},
             {"/home/me/site/a.txt", "a.txt"},
             {"/", ""},
             {std::string("bad\xff.txt"), "bad\xEF\xBF\xBD.txt"},
         })
        EXPECT_EQ(repo_path_of(local), repo_path) << local;
}

TEST(RepoPaths, OnlySafeRelativePathsAreWritable) {
    EXPECT_EQ(safe_repo_path("docs/sub/a.md")->str(), "docs/sub/a.md");
    EXPECT_EQ(safe_repo_path("docs/sub/a.md")->size(), 3u);
    EXPECT_EQ(safe_repo_path(".hidden")->str(), ".hidden");
    for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a/./b", ".", "a//b", "a/", "a\\b"})
        EXPECT_FALSE(safe_repo_path(bad).has_value()) << bad;
    EXPECT_FALSE(safe_repo_path(std::string("a\0b", 3)).has_value());
    EXPECT_EQ(common::encode_repo_path("docs/read me.md"), "docs/read%20me.md");
    EXPECT_EQ(common::encode_repo_path("/a//b/"), "/a//b/");
    EXPECT_EQ(ref_query("feature/x"), "ref=feature%2Fx");
    EXPECT_EQ(ref_query(""), "ref=");
    EXPECT_EQ(ref_query(std::nullopt), "");
}

core::fs::RelPath rel(const std::string& path) { return *core::fs::RelPath::parse(path); }

TEST(RepoBlob, IdsMatchGitHashObject) {
    // From `git hash-object --stdin`.
    EXPECT_EQ(git_blob_sha1(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    EXPECT_EQ(git_blob_sha1("hello\n"), "ce013625030ba8dba906f756967f9e9ca394464a");
    EXPECT_EQ(git_blob_sha1(std::string(100000, '\0')), "f18c9a678f421d5c52f6c5acc23670267d5f632f");

    // The local file's id is read in pieces and agrees.
    ScratchDir dir;
    write_bytes(dir.path() / "big", std::string(100000, '\0'));
    write_bytes(dir.path() / "d" / "h", "hello\n");
    const WorkingCopy copy(dir.path());
    EXPECT_EQ(copy.blob_id(rel("big")), "f18c9a678f421d5c52f6c5acc23670267d5f632f");
    EXPECT_EQ(copy.blob_id(rel("d/h")), "ce013625030ba8dba906f756967f9e9ca394464a");
    EXPECT_EQ(copy.blob_id(rel("missing")), std::nullopt);
    EXPECT_EQ(copy.blob_id(rel("d")), std::nullopt);  // a folder
}

TEST(RepoBlob, LocalIdsAgreeAtEverySizeAroundTheReadPiece) {
    // The file is read 64 KiB at a time and its end is taken from its size:
    // sizes on either side of a piece's edge must all read whole.
    ScratchDir dir;
    const WorkingCopy copy(dir.path());
    for (const std::size_t size : {0, 1, 65535, 65536, 65537, 131072, 131073}) {
        std::string bytes(size, 'a');
        for (std::size_t i = 0; i < size; i += 4099) bytes[i] = static_cast<char>('0' + i % 10);
        const std::string name = "f" + std::to_string(size);
        write_bytes(dir.path() / name, bytes);
        EXPECT_EQ(copy.blob_id(rel(name)), git_blob_sha1(bytes)) << size;
    }
}

TEST(RepoBlob, ThreadsHashingAtOnceEachGetTheirOwnFilesId) {
    // Pull's fetchers hash local files side by side, each thread reading
    // through a buffer of its own: files of several pieces, different in
    // every thread, would mix their bytes if the threads shared one.
    ScratchDir dir;
    const WorkingCopy copy(dir.path());
    constexpr int kThreads = 4;
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        const std::string bytes(3 * 65536 + 17 * t, static_cast<char>('a' + t));
        write_bytes(dir.path() / ("t" + std::to_string(t)), bytes);
        expected.push_back(git_blob_sha1(bytes));
    }
    std::vector<int> wrong(kThreads, 0);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 30; ++round)
                    if (copy.blob_id(rel("t" + std::to_string(t))) != expected[t]) ++wrong[t];
            });
    }
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

TEST(RepoBlob, ContentLongerThanItsStatedSizeHasNoId) {
    // A kernel file states size 0 and still reads text: what is read
    // disagrees with the size, as for a file that grows while it is hashed.
    ScratchDir dir;
    fs::create_symlink("/proc/self/status", dir.path() / "grows");
    const WorkingCopy copy(dir.path());
    EXPECT_EQ(copy.blob_id(rel("grows")), std::nullopt);
}

TEST(RepoZip, CompletenessLooksAtTheHeadAndTheTail) {
    ScratchDir dir;
    const auto check = [&](const std::string& bytes) {
        write_bytes(dir.path() / "z", bytes);
        return zip_looks_complete(dir.path() / "z");
    };
    const std::string empty = make_zip({});
    ASSERT_EQ(empty.size(), 22u);
    EXPECT_TRUE(check(empty));
    EXPECT_FALSE(check(empty.substr(0, 21)));
    EXPECT_FALSE(check("XK" + empty.substr(2)));
    const std::string full = make_zip({{"a.txt", "A"}});
    EXPECT_TRUE(check(full));
    EXPECT_FALSE(check(full.substr(0, full.size() - 30)));  // cut before the end record
    // A signature only before the last 67,584 bytes does not count.
    EXPECT_FALSE(check(empty + std::string(0x10800, 'x')));
    EXPECT_TRUE(check(empty + std::string(0x10800 - 22, 'x')));
    EXPECT_FALSE(zip_looks_complete(dir.path() / "missing"));
}

TEST(RepoZip, DirectoryNamesEntriesThatMayNotBeUnpacked) {
    ScratchDir dir;
    struct Case {
        const char* what;
        std::string zip;
        std::uint64_t entries;
        std::optional<std::string> unsafe;
    };
    const Case cases[] = {
        {"empty", make_zip({}), 0, std::nullopt},
        {"wrapper", make_zip({{"w/", ""}, {"w/a.txt", "A"}, {"w/d/b", "B"}}), 3, std::nullopt},
        {"symlink", make_zip({{"ok", "x"}, {"evil", "/etc", 0120777}}), 2, "evil"},
        // `unzip` makes links of link modes from other hosts too.
        {"VMS link", make_zip({{"ok", "x"}, {"vms", "/etc", 0120777, 2}}), 2, "vms"},
        {"Atari link", make_zip({{"atari", "/etc", 0120777, 5}}), 1, "atari"},
        {"BeOS link", make_zip({{"beos", "/etc", 0120777, 16}}), 1, "beos"},
        {"AtheOS link", make_zip({{"atheos", "/etc", 0120777, 30}}), 1, "atheos"},
        {"MS-DOS file", make_zip({{"dos.txt", "x", 0, 0}}), 1, std::nullopt},
        {"dotdot", make_zip({{"w/../../x", "X"}}), 1, "w/../../x"},
        {"absolute", make_zip({{"/tmp/x", "X"}}), 1, "/tmp/x"},
        {"backslash", make_zip({{"..\\x", "X"}}), 1, "..\\x"},
        // `unzip` writes the Unicode path field's name when its CRC is the
        // raw name's (dropping a "../" in it): that name is the one checked.
        {"dotdot in the Unicode path field", make_zip({{.name = "raw.txt", .data = "A", .unicode_name = "../up.txt"}}),
         1, "../up.txt"},
        {"a clean Unicode path field over a raw dotdot",
         make_zip({{.name = "w/../x", .data = "A", .unicode_name = "w/x"}}), 1, std::nullopt},
        {"a Unicode path field whose CRC is another name's is not read",
         make_zip({{.name = "w/../x", .data = "A", .unicode_name = "w/x", .unicode_crc_of = "other"}}), 1, "w/../x"},
    };
    for (const auto& c : cases) {
        write_bytes(dir.path() / "z", c.zip);
        const auto got = read_zip_directory(dir.path() / "z");
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(got->entries, c.entries) << c.what;
        EXPECT_EQ(got->unsafe, c.unsafe) << c.what;
    }
    // The names listed are those `unzip` writes.
    write_bytes(dir.path() / "z",
                make_zip({{.name = "raw.txt", .data = "A", .unicode_name = "uni.txt"},
                          {.name = "r2.txt", .data = "B", .unicode_name = "u2.txt", .unicode_crc_of = "r3.txt"},
                          {.name = "plain.txt", .data = "C"}}));
    EXPECT_EQ(read_zip_directory(dir.path() / "z")->names,
              (std::vector<std::string>{"uni.txt", "r2.txt", "plain.txt"}));
    // The end record points at a directory that is not there.
    std::string broken = make_zip({{"a", "A"}});
    broken[broken.size() - 22 - 46 - 1] = 'Z';  // the directory entry's signature area
    broken.replace(broken.size() - 22 - 47, 4, "XXXX");
    write_bytes(dir.path() / "z", broken);
    EXPECT_FALSE(read_zip_directory(dir.path() / "z").has_value());
}

// Which name an entry with Unicode path fields gets, as `unzip` reads
// them (each row's name is the one `unzip` 6.0 writes; where `unzip` is
// installed the row is unpacked too): bit 11 keeps the raw name, the fields
// are read up to the first one of a later version or another name's CRC,
// the last good one wins, a NUL ends a name and an empty one names nothing.
TEST(RepoZip, UnicodePathFieldsAreReadAsUnzipReadsThem) {
    using test::unicode_path_field;
    ScratchDir dir;
    struct Case {
        const char* what;
        test::ZipEntry entry;
        std::string written;
    };
    const auto field = [](const std::string& name) { return unicode_path_field(name, "raw.txt"); };
    const Case cases[] = {
        {"one good field", {.name = "raw.txt", .data = "A", .extra = field("field.txt")}, "field.txt"},
        {"flagged as UTF-8", {.name = "raw.txt", .data = "A", .flags = 0x800, .extra = field("field.txt")}, "raw.txt"},
        {"another name's CRC first",
         {.name = "raw.txt", .data = "A", .extra = unicode_path_field("bad.txt", "other") + field("good.txt")},
         "raw.txt"},
        {"another name's CRC after a good one",
         {.name = "raw.txt", .data = "A", .extra = field("good.txt") + unicode_path_field("bad.txt", "other")},
         "good.txt"},
        {"two good fields",
         {.name = "raw.txt", .data = "A", .extra = field("first.txt") + field("second.txt")},
         "second.txt"},
        {"version 2 first",
         {.name = "raw.txt", .data = "A", .extra = unicode_path_field("v2.txt", "raw.txt", 2) + field("good.txt")},
         "raw.txt"},
        {"version 0", {.name = "raw.txt", .data = "A", .extra = unicode_path_field("v0.txt", "raw.txt", 0)}, "v0.txt"},
        {"empty", {.name = "raw.txt", .data = "A", .extra = field("")}, "raw.txt"},
        {"empty after a good one", {.name = "raw.txt", .data = "A", .extra = field("good.txt") + field("")}, "raw.txt"},
        {"a NUL inside", {.name = "raw.txt", .data = "A", .extra = field(std::string("cut\0.txt", 8))}, "cut"},
    };
    const bool unzip = core::process::find_on_path("unzip").has_value();
    for (const auto& c : cases) {
        write_bytes(dir.path() / "z.zip", make_zip({c.entry}));
        const auto got = read_zip_directory(dir.path() / "z.zip");
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(got->names, std::vector<std::string>{c.written}) << c.what;
        EXPECT_EQ(got->unsafe, std::nullopt) << c.what;
        if (!unzip) continue;
        const fs::path out = dir.path() / "out";
        fs::remove_all(out);
        fs::create_directory(out);
        const auto unpacked = unpack_zip(dir.path() / "z.zip", out, false);
        EXPECT_FALSE(unpacked.failed) << c.what << ": " << unpacked.failed.value_or("");
        EXPECT_EQ(test::read_bytes(out / c.written), "A") << c.what;
    }
    // A ".." is checked in the name that wins, and a field too short for
    // its version and CRC makes `unzip` read past it: neither is unpacked.
    const std::pair<test::ZipEntry, std::string> unsafe[] = {
        {{.name = "raw.txt", .data = "A", .extra = field("ok.txt") + field("../up.txt")}, "../up.txt"},
        {{.name = "raw.txt", .data = "A", .extra = std::string("\x75\x70\x00\x00", 4)}, "raw.txt"},
    };
    for (const auto& [entry, name] : unsafe) {
        write_bytes(dir.path() / "z.zip", make_zip({entry}));
        EXPECT_EQ(read_zip_directory(dir.path() / "z.zip")->unsafe, name);
    }
}

// An end record may understate the entry count or the directory's size;
// `unzip` still meets the entries it left out, so the check must too.
TEST(RepoZip, DirectoryIsReadPastAnEndRecordThatUnderstatesIt) {
    ScratchDir dir;
    const std::string zip = make_zip({{"ok", "x"}, {"evil", "/etc", 0120777}});
    const std::size_t first = zip.find("PK\x01\x02");
    const std::size_t second = zip.find("PK\x01\x02", first + 4);
    ASSERT_NE(second, std::string::npos);
    const std::size_t end = zip.size() - 22;
    const auto put = [](std::string& z, std::size_t at, std::size_t width, std::uint64_t v) {
        for (std::size_t i = 0; i < width; ++i) z[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    for (const bool shrink_size : {false, true}) {
        SCOPED_TRACE(shrink_size ? "count and size say one entry" : "count says one entry");
        std::string z = zip;
        put(z, end + 8, 2, 1);
        put(z, end + 10, 2, 1);
        if (shrink_size) put(z, end + 12, 4, second - first);
        write_bytes(dir.path() / "z", z);
        const auto got = read_zip_directory(dir.path() / "z");
        if (shrink_size) {
            // A directory that does not end where the end record begins
            // reads two ways: no verdict, so nothing is unpacked from it.
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->entries, 2u);
        EXPECT_EQ(got->unsafe, "evil");
    }
}

// An end record whose comment holds a second, empty end record: `unzip`
// reads the last one and sees an empty archive, so the archive is not
// complete, and neither record is taken.
TEST(RepoZip, AnArchiveWithTwoEndRecordsIsNotComplete) {
    ScratchDir dir;
    std::string zip = make_zip({{"a.txt", "A"}});
    zip[zip.size() - 2] = 22;  // the comment runs to the end, across the second record
    zip += std::string("PK\x05\x06", 4) + std::string(18, '\0');
    write_bytes(dir.path() / "z", zip);
    EXPECT_FALSE(zip_looks_complete(dir.path() / "z"));
    EXPECT_FALSE(read_zip_directory(dir.path() / "z").has_value());
    // The signature bytes in a comment too short to hold a record leave
    // the archive as it was.
    std::string plain = make_zip({{"a.txt", "A"}});
    plain[plain.size() - 2] = 14;
    plain += std::string("PK\x05\x06", 4) + std::string(10, 'x');
    write_bytes(dir.path() / "z", plain);
    EXPECT_TRUE(zip_looks_complete(dir.path() / "z"));
    const auto listing = read_zip_directory(dir.path() / "z");
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->entries, 1u);
}

core::fs::Fd open_folder(const fs::path& dir) { return core::fs::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)); }

// A path of `length` bytes below "p/", in pieces every file system takes.
std::string long_path(std::size_t length, char last = 'f') {
    std::string path = "p";
    while (path.size() + 201 < length) path += "/" + std::string(200, 'z');
    return path + "/" + std::string(length - path.size() - 1, last);
}

// Names the file system cannot hold as they are: a piece longer than it
// takes, or a whole name longer than `unzip` keeps (it would cut it and
// write the file under the cut name).
TEST(RepoZip, NamesTooLongToUnpackAreFoundBeforeUnzipRuns) {
    struct Row {
        std::string name;
        int error;
        long name_max = 255;  // ext4, tmpfs; FAT and exFAT answer 1530
    };
    const std::string e_acute = "\xC3\xA9";       // one UTF-16 unit in two bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // two units in four bytes
    const std::vector<Row> rows = {
        {"a/b.txt", 0},
        {std::string(255, 'n'), 0},
        {std::string(256, 'n'), ENAMETOOLONG},
        {"d/" + std::string(300, 'y') + "/f", ENAMETOOLONG},
        {long_path(PATH_MAX - 3), 0},
        {long_path(PATH_MAX - 2), ENAMETOOLONG},
        {long_path(5000), ENAMETOOLONG},
        {std::string(255, 'n'), 0, 1530},
        {std::string(256, 'n'), ENAMETOOLONG, 1530},
        {"d/" + std::string(300, 'y'), ENAMETOOLONG, 1530},
        {[&] {
             std::string s;
             for (int i = 0; i < 255; ++i) s += e_acute;
             return s;
         }(),
         0, 1530},
        {[&] {
             std::string s;
             for (int i = 0; i < 128; ++i) s += clef;
             return s;
         }(),
         ENAMETOOLONG, 1530},
    };
    for (const auto& row : rows)
        EXPECT_EQ(unzip_name_error(row.name_max, row.name), row.error)
            << row.name.size() << " " << row.name.substr(0, 20) << " name_max " << row.name_max;
}

// `unzip -x` leaves out exactly the entries named, whatever wildcard
// characters they hold, a name that reads like an option, and names too
// long for `unzip` to read whole; everything else is unpacked, and its
// warning about the name it cut is no failure.
TEST(RepoZip, LeftOutEntriesAreExactlyThoseNamed) {
    EXPECT_EQ(unzip_exclusion("a.txt"), "a.txt");
    EXPECT_EQ(unzip_exclusion("a*b?[c]"), "a\\*b\\?\\[c]");
    EXPECT_EQ(unzip_exclusion("-rf"), "\\-rf");
    EXPECT_EQ(unzip_exclusion("a-b"), "a-b");
    EXPECT_EQ(unzip_exclusion(long_path(PATH_MAX - 3)), long_path(PATH_MAX - 3));
    EXPECT_EQ(unzip_exclusion(long_path(5000)), long_path(5000).substr(0, PATH_MAX - 3) + "?*");

    if (!core::process::find_on_path("unzip")) GTEST_SKIP() << "unzip is not installed";
    ScratchDir dir;
    // The last two share their first PATH_MAX - 3 bytes: one pattern, given once.
    const std::vector<std::string> left_out = {
        "a*b", "-x", "[q]", "w?", long_path(PATH_MAX - 2), long_path(5000), long_path(5000, 'g')};
    std::vector<test::ZipEntry> entries;
    for (const auto& name : left_out) entries.push_back({name, "out"});
    for (const char* kept : {"aXb", "a**b", "q", "wx", "x", "good.txt"}) entries.push_back({kept, "in"});
    // The longest name kept whole, and one that is the very beginning of a
    // left-out name: the pattern of the cut name must not take it too.
    entries.push_back({long_path(PATH_MAX - 3, 'k'), "in"});
    entries.push_back({long_path(5000).substr(0, PATH_MAX - 3), "in"});
    write_bytes(dir.path() / "z.zip", make_zip(entries));
    fs::create_directory(dir.path() / "out");
    const auto failed = run_unzip("-oq", dir.path() / "z.zip", open_folder(dir.path() / "out").get(), left_out);
    EXPECT_FALSE(failed.has_value()) << *failed;
    std::vector<std::string> unpacked;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "out"))
        if (e.is_regular_file()) unpacked.push_back(e.path().lexically_relative(dir.path() / "out").string());
    std::sort(unpacked.begin(), unpacked.end());
    std::vector<std::string> want = {
        "a**b", "aXb", "good.txt", long_path(PATH_MAX - 3, 'k'), long_path(5000).substr(0, PATH_MAX - 3),
        "q",    "wx",  "x"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(unpacked, want);
}

// An entry is checked, left out and reported under the name `unzip` writes
// (its Unicode path field's): a short field name for an over-long raw name
// is unpacked, an over-long field name is refused alone, and the rest of
// the archive is unpacked.
TEST(RepoZip, EntriesAreCheckedUnderTheNameUnzipWrites) {
    if (!core::process::find_on_path("unzip")) GTEST_SKIP() << "unzip is not installed";
    ScratchDir dir;
    write_bytes(dir.path() / "z.zip", make_zip({{.name = long_path(5000), .data = "S", .unicode_name = "short.txt"},
                                                {.name = "r.txt", .data = "L", .unicode_name = long_path(5000)},
                                                {.name = "plain.txt", .data = "P"}}));
    fs::create_directory(dir.path() / "out");
    const auto unpacked = unpack_zip(dir.path() / "z.zip", dir.path() / "out", false);
    ASSERT_FALSE(unpacked.failed) << *unpacked.failed;
    EXPECT_EQ(unpacked.files, 2u);
    ASSERT_EQ(unpacked.refused.size(), 1u);
    EXPECT_EQ(unpacked.refused[0].path, long_path(5000));
    EXPECT_EQ(test::read_bytes(dir.path() / "out" / "short.txt"), "S");
    EXPECT_EQ(test::read_bytes(dir.path() / "out" / "plain.txt"), "P");
    EXPECT_EQ(count_files(dir.path() / "out"), 2u);
}

TEST(RepoTree, FlattenMovesASingleFolderUpOneLevel) {
    ScratchDir dir;
    const fs::path wrap = dir.path() / "one";
    write_bytes(wrap / "a.txt", "A");
    write_bytes(wrap / "one" / "inner", "I");  // a child named like its folder
    write_bytes(wrap / "sub" / "b", "B");
    EXPECT_TRUE(flatten_single_prefix(open_folder(dir.path()).get()));
    EXPECT_EQ(test::read_bytes(dir.path() / "a.txt"), "A");
    EXPECT_EQ(test::read_bytes(dir.path() / "one" / "inner"), "I");
    EXPECT_EQ(test::read_bytes(dir.path() / "sub" / "b"), "B");
    EXPECT_EQ(count_files(dir.path()), 3u);

    // Two entries, or one file: nothing moves.
    ScratchDir two;
    write_bytes(two.path() / "x" / "a", "A");
    write_bytes(two.path() / "b", "B");
    EXPECT_FALSE(flatten_single_prefix(open_folder(two.path()).get()));
    EXPECT_TRUE(fs::exists(two.path() / "x" / "a"));
    // A single link to a folder is not flattened.
    ScratchDir linked;
    fs::create_directory_symlink(two.path(), linked.path() / "l");
    EXPECT_FALSE(flatten_single_prefix(open_folder(linked.path()).get()));
    EXPECT_TRUE(fs::is_symlink(linked.path() / "l"));
    EXPECT_TRUE(fs::exists(two.path() / "x" / "a"));
}

TEST(RepoTree, CountNeverFollowsAFolderLink) {
    ScratchDir outside;
    write_bytes(outside.path() / "o1", "1");
    write_bytes(outside.path() / "o2", "2");
    ScratchDir dir;
    write_bytes(dir.path() / ".hidden", "h");
    write_bytes(dir.path() / "d" / "f", "f");
    fs::create_directory_symlink(outside.path(), dir.path() / "out");
    fs::create_directory_symlink(dir.path(), dir.path() / "d" / "loop");
    EXPECT_EQ(count_files(dir.path()), 2u);
    EXPECT_EQ(count_files(dir.path() / "missing"), 0u);
}

TEST(RepoWorkingCopy, WritesStayInsideAndNeverThroughALink) {
    ScratchDir outside;
    write_bytes(outside.path() / "target", "precious");
    ScratchDir dir;
    const WorkingCopy copy(dir.path());

    EXPECT_EQ(copy.write(rel("docs/sub/new.md"), "N"), WorkingCopy::Write::written);
    EXPECT_EQ(test::read_bytes(dir.path() / "docs" / "sub" / "new.md"), "N");

    // A folder link on the way blocks the path.
    fs::create_directory_symlink(outside.path(), dir.path() / "linked");
    EXPECT_EQ(copy.write(rel("linked/target"), "evil"), WorkingCopy::Write::blocked);
    EXPECT_EQ(copy.write(rel("linked/fresh"), "evil"), WorkingCopy::Write::blocked);
    EXPECT_EQ(test::read_bytes(outside.path() / "target"), "precious");
    EXPECT_FALSE(fs::exists(outside.path() / "fresh"));

    // A link where the file goes is replaced by the file.
    fs::create_symlink(outside.path() / "target", dir.path() / "file-link");
    EXPECT_EQ(copy.write(rel("file-link"), "mine"), WorkingCopy::Write::written);
    EXPECT_FALSE(fs::is_symlink(dir.path() / "file-link"));
    EXPECT_EQ(test::read_bytes(dir.path() / "file-link"), "mine");
    EXPECT_EQ(test::read_bytes(outside.path() / "target"), "precious");

    // A file on the way, or a folder where the file goes, blocks too.
    EXPECT_EQ(copy.write(rel("docs/sub/new.md/x"), "x"), WorkingCopy::Write::blocked);
    EXPECT_EQ(copy.write(rel("docs"), "x"), WorkingCopy::Write::blocked);

    // A name longer than the file system takes fails that one file.
    EXPECT_EQ(copy.write(rel(std::string(256, 'n')), "x"), WorkingCopy::Write::blocked);
    EXPECT_EQ(copy.write(rel("docs/after-the-long-one.md"), "ok"), WorkingCopy::Write::written);

    // An existing file keeps its mode; the exact mode wins.
    write_bytes(dir.path() / "tool", "old", 0700);
    EXPECT_EQ(copy.write(rel("tool"), "new"), WorkingCopy::Write::written);
    EXPECT_EQ(mode_of(dir.path() / "tool"), 0700u);
    EXPECT_EQ(copy.write(rel("tool"), "newer", 0755), WorkingCopy::Write::written);
    EXPECT_EQ(mode_of(dir.path() / "tool"), 0755u);

    // No temporary sibling is left behind.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

TEST(RepoWorkingCopy, ExecBitsOnlyForRegularFilesInside) {
    ScratchDir outside;
    write_bytes(outside.path() / "victim", "v", 0644);
    ScratchDir dir;
    write_bytes(dir.path() / "bin" / "tool", "t", 0644);
    write_bytes(dir.path() / "install.sh", "i", 0640);
    write_bytes(dir.path() / "already.sh", "a", 0700);
    fs::create_symlink(outside.path() / "victim", dir.path() / "uninstall.sh");
    const Json manifest = {{"scripts", {{"install", "./install.sh"}, {"uninstall", "uninstall.sh"}}}};
    EXPECT_EQ(restore_exec_bits(dir.path(), manifest), (std::vector<std::string>{"bin/tool", "install.sh"}));
    EXPECT_EQ(mode_of(dir.path() / "bin" / "tool"), 0755u);
    EXPECT_EQ(mode_of(dir.path() / "install.sh"), 0755u);
    EXPECT_EQ(mode_of(outside.path() / "victim"), 0644u);

    // Targets that climb out or are absolute are never touched.
    const Json climbing = {{"scripts",
                            {{"install", "../" + outside.path().filename().string() + "/victim"},
                             {"uninstall", (outside.path() / "victim").string()}}}};
    EXPECT_TRUE(restore_exec_bits(dir.path(), climbing).empty());
    EXPECT_EQ(mode_of(outside.path() / "victim"), 0644u);
    // Already executable: not reported.
    EXPECT_TRUE(restore_exec_bits(dir.path(), {{"scripts", {{"install", "already.sh"}}}}).empty());
}

}  // namespace
}  // namespace vorl_duvu::commands::repo
