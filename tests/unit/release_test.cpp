// The release family's pure rules: the grammar read into the record, platform
// and arch names, sizes, upload batching and answer merging, the digest rule
// and where a downloaded asset may land.

#include <gtest/gtest.h>

#include "commands/release/chunked.hpp"
#include "commands/release/release.hpp"
#include "core/error.hpp"
#include "core/integrity.hpp"
#include "support/grammar_lines.hpp"

namespace vorl_duvu::commands::release {
namespace {

using test::parse_line;

// Puts "release" in front, parses the line as the command line would be, and builds the record
// from the matched verb. `Verb` has to be the type that belongs to the first word given. A line
// that does not parse shows the parser's text in the failure.
template <class Verb>
Verb read_line(std::vector<std::string> words) {
    words.insert(words.begin(), "release");
    auto r = test::parse_line(words);
    EXPECT_TRUE(r.command) << r.text;
    return Verb::from_matches(*r.command->verb());
}

TEST(ReleaseGrammar, LinesReadIntoTheRecordAsTyped) {
    const auto d = read_line<Download>({"download", "a/b", "1.0"});
    // Options left out either take a default, as here and with `from` below, or stay unset, so
    // later code can tell "not given" from a value.
    EXPECT_EQ(d.out, ".");
    EXPECT_FALSE(d.platform);
    EXPECT_FALSE(d.arch);

    const auto p = read_line<Platform>({"platform", "a/b", "1.0", "linux"});
    EXPECT_EQ(p.platform, "linux");
    EXPECT_EQ(p.from, "any");

    const auto u = read_line<Upload>({"upload", "a/b", "1.0", "x.bin", "y.bin", "--arch", "arm64"});
    EXPECT_EQ(u.files, (std::vector<std::string>{"x.bin", "y.bin"}));
    EXPECT_FALSE(u.platform);
    EXPECT_EQ(u.arch, "arm64");

    for (const char* flag : {"-m", "--message"})
        EXPECT_EQ(read_line<Notes>({"notes", "a/b", "1", flag, "hi"}).message, "hi");
    const auto n = read_line<Notes>({"notes", "a/b", "1"});
    // The grammar accepts notes with neither a message nor a file, so reading the line does not
    // settle where the text comes from.
    EXPECT_FALSE(n.message || n.file);

    const auto plain = read_line<Delete>({"delete", "a/b", "1"});
    EXPECT_FALSE(plain.confirm || plain.force);
    const auto both = read_line<Delete>({"delete", "a/b", "1", "--confirm", "--force"});
    EXPECT_TRUE(both.confirm && both.force);

    // Both changelog options may be given together; the parser keeps both and does not choose
    // between them.
    const auto e = read_line<Edit>({"edit", "a/b", "1", "--changelog", "c", "--changelog-file", "f.md"});
    EXPECT_EQ(e.changelog, "c");
    EXPECT_EQ(e.changelog_file, std::filesystem::path("f.md"));

    // Spaces and capitals survive the parse. Trimming and lowercasing belong to the normalizing
    // functions tested below.
    EXPECT_EQ(read_line<Upload>({"upload", "a/b", "1", "f", "--platform", " Linux-X64 "}).platform, " Linux-X64 ");
    EXPECT_EQ(read_line<List>({"list", "a/b"}).reference, "a/b");
}

TEST(ReleaseGrammar, UsageErrors) {
    // Each row holds the words after "release", the error line expected and, for a missing
    // argument, the name that has to appear.
    test::expect_usage_errors(
        {"release"},
        {
            {{"platform", "a/b", "1"}, "error: the following required arguments were not provided:", "<PLATFORM>"},
            {{"upload", "a/b", "1"}, "error: the following required arguments were not provided:", "<FILES>"},
            {{"list", "a/b", "1"}, "error: unexpected argument '1' found"},
            {{"delete", "a/b", "1", "--confirm=yes"},
             "error: unexpected value 'yes' for '--confirm' found; no more were expected"},
            {{"nope"}, "error: unrecognized subcommand 'nope'"},
        });
}

TEST(ReleaseNames, ArchPlatformAndPlatformOnly) {
    struct Case {
        std::string text;
        std::string want;  // the result, or the error message
    };
    // Input is trimmed and lowercased before it is looked up, and the error quotes that form:
    // "I386" is reported as 'i386'.
    const Case arch[] = {
        {" AMD64 ", "x64"},
        {"X86-64", "x64"},
        {"x86_64", "x64"},
        {"aarch64", "arm64"},
        {"Universal", "universal"},
        {"any", "any"},
        {"", "invalid arch '': use x64 | arm64 | universal | any"},
        {"I386", "invalid arch 'i386': use x64 | arm64 | universal | any"},
        {"arm", "invalid arch 'arm': use x64 | arm64 | universal | any"},
    };
    for (const auto& c : arch) {
        try {
            // One table serves both outcomes. If a bad name were accepted, its result would differ
            // from the message in `want`, so the case fails even when nothing is thrown.
            EXPECT_EQ(normalize_arch(c.text), c.want) << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.want) << c.text;
        }
    }
    // The text is split at the first dash, so "linux-x64-musl" asks for the arch "x64-musl", and
    // "linux-" for an empty one, which is an error and not the same as no arch. The platform is
    // judged first: "Solaris-bogus" fails on its platform. That error quotes the full text as
    // typed.
    const Case split[] = {
        {"Linux-x86_64", "linux/x64"},
        {"darwin-arm64", "macos/arm64"},
        {"WIN32", "windows/"},
        {"macosx", "macos/"},
        {"any-arm64", "any/arm64"},
        {"osx", "macos/"},
        {"linux2", "linux/"},
        {"linux-", "invalid arch '': use x64 | arm64 | universal | any"},
        {"lin", "invalid platform 'lin': use any | windows | macos | linux"},
        {"anything", "invalid platform 'anything': use any | windows | macos | linux"},
        {"linux-x64-musl", "invalid arch 'x64-musl': use x64 | arm64 | universal | any"},
        {"Solaris-x64", "invalid platform 'Solaris-x64': use any | windows | macos | linux"},
        {"Solaris-bogus", "invalid platform 'Solaris-bogus': use any | windows | macos | linux"},
    };
    for (const auto& c : split) {
        try {
            auto [os, a] = split_platform(c.text);
            // A missing arch leaves nothing after the slash, so "WIN32" reads as "windows/".
            EXPECT_EQ(os + "/" + a.value_or(""), c.want) << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.want) << c.text;
        }
    }
    // A value that also names an arch is refused, so the arch is not silently lost. The message
    // gives both parts in normalized form: "Windows-AMD64" yields x64 and windows.
    const Case only[] = {
        {" MacOS ", "macos"},
        {"linux-x64",
         "'linux-x64' names an arch (x64) but this flag sets only the platform axis: pass --platform linux "
         "and set the arch separately"},
        {"Windows-AMD64",
         "'Windows-AMD64' names an arch (x64) but this flag sets only the platform axis: pass "
         "--platform windows and set the arch separately"},
    };
    for (const auto& c : only) {
        try {
            EXPECT_EQ(normalize_platform(c.text), c.want) << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.want) << c.text;
        }
    }
}

TEST(ReleaseSizes, HumanSizeAndChunkCount) {
    // The unit is chosen from the exact byte count before rounding, so one byte below 1 GiB still
    // prints as "1024.0 MiB". Below 1 MiB the count is printed in full.
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0 bytes"},          {1, "1 bytes"},          {1048575, "1048575 bytes"},
        {1048576, "1.0 MiB"},    {94371840, "90.0 MiB"},  {1073741823, "1024.0 MiB"},
        {1073741824, "1.0 GiB"}, {5368709120, "5.0 GiB"},
    };
    for (const auto& [n, text] : sizes) EXPECT_EQ(human_size(n), text) << n;
    EXPECT_EQ(chunk_count(94371840, kChunkSize), 2u);
    // An exact multiple adds no empty chunk, and a single byte more adds one.
    EXPECT_EQ(chunk_count(2 * kChunkSize, kChunkSize), 2u);
    EXPECT_EQ(chunk_count(2 * kChunkSize + 1, kChunkSize), 3u);
    EXPECT_EQ(chunk_count(3 * kChunkSize + 1, kChunkSize), 4u);
}

TEST(ReleaseUpload, SmallFilesAreBatchedBelowTheLimit) {
    struct Case {
        std::vector<std::uint64_t> sizes;
        std::vector<std::vector<std::size_t>> want;
    };
    // Files stay in their given order and a batch closes when the next file would bring it to 100.
    // In the last row 60 stands alone because 40 more makes 100; 40 and 10 make 50, and 50 more
    // would reach 100 again; 50 and 45 make 95. The 10 is not moved back to join the 60.
    const Case cases[] = {
        {{}, {}},
        {{1, 2, 3}, {{0, 1, 2}}},
        {{99}, {{0}}},           // one file alone may reach the limit
        {{60, 39}, {{0, 1}}},    // 99: below 100
        {{60, 40}, {{0}, {1}}},  // 100 would reach it
        {{60, 40, 10, 50, 45}, {{0}, {1, 2}, {3, 4}}},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_batches(c.sizes, 100), c.want);
}

TEST(ReleaseUpload, MergeAppendsAssetsAndFillsMissingKeys) {
    client::Response merged{201, Json::parse(R"({"ok":true,"assets":[{"filename":"a"}],"slug":"s"})")};
    merge_upload_answer(
        merged,
        {200, Json::parse(R"({"assets":[{"filename":"b"},{"filename":"c"}],"owner":"o","slug":"x","version":"1"})")});
    // The status is that of the later answer, while a key already present keeps its first value:
    // slug stays "s" and only owner and version are added.
    EXPECT_EQ(merged.status, 200);
    EXPECT_EQ(
        core::json::to_compact(merged.body),
        R"({"ok":true,"assets":[{"filename":"a"},{"filename":"b"},{"filename":"c"}],"slug":"s","owner":"o","version":"1"})");

    // A merged body without an assets array, or not an object at all.
    client::Response bare{200, Json::parse(R"({"assets":"none"})")};
    merge_upload_answer(bare, {201, Json::parse(R"({"ok":true})")});
    // An `assets` value that is not an array is replaced by an empty one, and the other answer's
    // "ok" does not appear in the result.
    EXPECT_EQ(core::json::to_compact(bare.body), R"({"assets":[]})");
    // A body that is not an object is kept whole under "response", so the assets have an object to
    // go into.
    client::Response list{200, Json::parse(R"([1])")};
    merge_upload_answer(list, {201, Json::parse(R"({"assets":[{"filename":"z"}]})")});
    EXPECT_EQ(core::json::to_compact(list.body), R"({"response":[1],"assets":[{"filename":"z"}]})");
}

TEST(ReleaseDownload, DigestRule) {
    const std::string hex(64, 'a');
    const std::string computed = "sha256-" + hex;
    struct Case {
        std::string listed;
        bool want;
    };
    // The listed digest may carry the prefix or be bare hex. The prefix is taken off once, letter
    // case counts, and an empty or shortened digest does not match.
    const Case cases[] = {
        {"sha256-" + hex, true},
        {hex, true},
        {std::string(64, 'A'), false},
        {"sha256-" + std::string(64, 'A'), false},
        {"", false},
        {"sha256-", false},
        {"sha256-sha256-" + hex, false},
        {hex.substr(1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(core::integrity::digest_matches(c.listed, computed), c.want) << c.listed;
}

TEST(ReleaseDownload, AssetNamesStayInsideTheOutputFolder) {
    // Names are refused, not tidied up: "./x" and "a//b" give no path at all. Each segment must be
    // non-empty and must not start with a dot, which covers ".." and hidden files alike, while a
    // dot further in, as in "v1.2", is fine. The NUL case passes its length because the literal
    // would otherwise end at "a".
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"tool-linux", "out/tool-linux"},
        {"bin/tool", "out/bin/tool"},
        {"a/b/c.tar.gz", "out/a/b/c.tar.gz"},
        {"..", std::nullopt},
        {"../evil", std::nullopt},
        {"bin/../../evil", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"./x", std::nullopt},
        {".bashrc", std::nullopt},
        {".ssh/authorized_keys", std::nullopt},
        {"bin/.hidden", std::nullopt},
        {"v1.2/tool.tar.gz", "out/v1.2/tool.tar.gz"},
        {"a//b", std::nullopt},
        {"dir/", std::nullopt},
        {"a\\..\\b", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, want] : cases) {
        const auto got = asset_target("out", name);
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, want) << name;
    }
}

}  // namespace
}  // namespace vorl_duvu::commands::release
