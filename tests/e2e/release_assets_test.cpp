// zuvu-zuzi release upload, download and verify against the fake registry:
// the multipart batches and the chunked session, the hints that check the
// stored tags, and downloads that land only when their digest matches.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "core/integrity.hpp"
#include "support/registry_cli.hpp"
#include "support/scratch_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace vorl_duvu::test {
namespace {

namespace stdfs = std::filesystem;

// The asset path of one release, shared by the whole file: uploads POST their forms here, listings
// are read from it with GET, and a chunked session uses the paths below it (/upload-init,
// /upload/S1/0, /upload/S1/complete). The owner, name and version in it must agree with the
// "acme/tool" and "1.0" on the command lines, or the fake registry's routes would not match.
constexpr const char* kAssets = "/api/packages/acme/tool/1.0/assets";

// Gives a file its length without writing its bytes: ftruncate extends an empty file with a hole
// that reads back as zeros, so a 90 MiB input costs almost no disk or time. It returns void
// because gtest's fatal ASSERT macros need that, and a failed one leaves only this helper, not the
// test that called it.
void sparse(const stdfs::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// The envelope on stderr after the program's own progress and skip lines.
Json envelope_after_lines(const std::string& err) {
    // The envelope starts at the first "{" that opens a line, so a brace inside a progress line
    // does not count. Text that starts with "{" has no lines before it and is parsed from 0.
    const std::size_t start = err.starts_with("{") ? 0 : err.find("\n{");
    EXPECT_NE(start, std::string::npos) << err;
    // The match sits on the newline, so parsing starts one character later. When nothing was found
    // the expectation above has already failed the test, and npos + 1 wraps to 0, which hands the
    // whole text to the parser.
    return Json::parse(err.substr(start == 0 ? 0 : start + 1));
}

// Picks the recorded requests by method alone, in the order the registry lists them, for sessions
// whose chunk and abort paths differ from request to request.
std::vector<RecordedRequest> with_method(const FakeRegistry& reg, const std::string& method) {
    // Moved, not copied: the chunks' bodies are tens of MiB each.
    std::vector<RecordedRequest> out;
    for (auto& r : reg.requests())
        if (r.method == method) out.push_back(std::move(r));
    return out;
}

// Splits on newlines without inventing a last empty line: "a\nb\n" and "a\nb" both give {"a",
// "b"}, while an empty line in the middle is kept as "". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // With no newline left, end is npos and the huge count is cut by substr to the rest of the
        // text; the break below then has to come before end + 1 would wrap to 0 and start over.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Follows a mixed argument list through one upload: two files, a folder and a missing path. The
// files share a single form, the other two paths cost a line on stderr and a warning hint but not
// the exit code, and the tag is sent in the registry's spelling.
TEST(ReleaseUpload, SmallFilesTravelAsOneFormWithTheirTag) {
    RegistryCli t;
    // The answer leaves out the arch of b.sh on purpose. The command compares the stored tags with
    // the ones it asked for, so this gap is what brings up ASSET_TAG_NOT_APPLIED further down.
    t.reg.on("POST", kAssets, Reply::json(201, Json::parse(R"({"ok":true,"assets":[
                 {"filename":"a.bin","platform":"linux","arch":"x64"},
                 {"filename":"b.sh","platform":"linux"}]})")));
    t.cli.write_file("a.bin", "AAAA");
    t.cli.write_file("sub/b.sh", "#!/bin/sh\n");
    stdfs::create_directories(t.cli.home() / "adir");
    auto r = t.cli.run({"release", "upload", "acme/tool", "1.0", "a.bin", "adir", "missing", "sub/b.sh", "--platform",
                        "Linux", "--arch", "AMD64", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // Folders and missing paths get the same wording, in argument order. Comparing the full list
    // also shows that nothing else was printed to stderr on success.
    EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{"skip (not a file): adir", "skip (not a file): missing"}));

    // The tag fields come before the files, once for the whole form. "Linux" and "AMD64" have
    // become "linux" and "x64", and sub/b.sh travels under its last component, b.sh.
    const auto parts = parse_multipart(t.only_request());
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].name, "platform");
    EXPECT_EQ(parts[0].body, "linux");
    EXPECT_EQ(parts[1].name, "arch");
    EXPECT_EQ(parts[1].body, "x64");
    EXPECT_EQ(parts[2].name, "files");
    EXPECT_EQ(parts[2].filename, "a.bin");
    EXPECT_EQ(parts[2].body, "AAAA");
    EXPECT_EQ(parts[3].filename, "b.sh");
    EXPECT_EQ(parts[3].body, "#!/bin/sh\n");
    // No part states a content type of its own, neither the fields nor the files.
    for (const auto& p : parts) EXPECT_FALSE(p.content_type) << p.name;

    const Json env = r.json_out();
    EXPECT_EQ(hint_codes(env),
              (std::vector<std::string>{"RELEASE_ASSET_MODEL", "ASSET_TAG_NOT_APPLIED", "UPLOAD_PATHS_SKIPPED"}));
    EXPECT_TRUE(
        env["hints"][0]["message"].get<std::string>().starts_with("uploaded a downloadable asset tagged 'linux'."));
    // Only the asset that differs is named: a.bin came back as linux/x64 and is left out, while
    // the absent arch of b.sh is printed as "none".
    EXPECT_EQ(env["hints"][1]["message"], "asked for linux/x64 but the registry stored: b.sh (stored linux/none)");
    EXPECT_EQ(env["hints"][1]["cmd"], "zuvu-zuzi release platform acme/tool 1.0 <platform> --from any");
    EXPECT_EQ(env["hints"][2]["message"], "skipped 2 path(s) that are not files: adir, missing");
    EXPECT_EQ(env["hints"][2]["level"], "warn");
}

// Uploads one file per case and varies the options and the registry's answer, since the hints
// depend on both. The codes are compared as a whole list, so an extra hint or another order fails
// as well.
TEST(ReleaseUpload, ArchHintsFollowTheTagAndTheRegistry) {
    struct Case {
        std::vector<std::string> options;
        const char* answer;
        std::vector<std::string> codes;
        std::string first;  // the second hint's message prefix
    };
    // In the first case "a" is stored as "any" and "b" has no arch, so both are listed; "c" has
    // x64 and the last entry has no file name, so neither appears.
    const Case cases[] = {
        // Neither option: the model names 'any', unset archs are listed, tags are not compared.
        {{},
         R"({"assets":[{"filename":"a","arch":"any"},{"filename":"b"},{"filename":"c","arch":"x64"},{"arch":"any"}]})",
         {"RELEASE_ASSET_MODEL", "ARCH_UNSET"},
         "stored with arch 'any': a, b -- no --arch was given"},
        // A registry ARCH_ hint replaces the client's ARCH_UNSET.
        {{},
         R"({"assets":[{"filename":"a"}],"hints":[{"code":"ARCH_GUESSED","message":"guessed","level":"warn"}]})",
         {"RELEASE_ASSET_MODEL", "ARCH_GUESSED"},
         "guessed"},
        // --platform alone: the platform is compared, the arch is still unset.
        {{"--platform", "linux"},
         R"({"assets":[{"filename":"a","platform":"macos"}]})",
         {"RELEASE_ASSET_MODEL", "ARCH_UNSET", "ASSET_TAG_NOT_APPLIED"},
         "stored with arch 'any': a"},
        // An arch suffix on --platform tags the arch; amd64 agrees with it.
        {{"--platform", "linux-x64", "--arch", "amd64"},
         R"({"assets":[{"filename":"a","platform":"linux","arch":"x64"}]})",
         {"RELEASE_ASSET_MODEL"},
         ""},
    };
    for (const auto& c : cases) {
        RegistryCli t;
        t.reg.on("POST", kAssets, Reply::json(200, Json::parse(c.answer)));
        t.cli.write_file("a", "x");
        std::vector<std::string> args = {"release", "upload", "acme/tool", "1.0", "a", "--json"};
        // The case's options go after "--json" and the file, so they are also shown to work behind
        // the positional arguments.
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = t.cli.run(args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(hint_codes(env), c.codes) << c.answer;
        // The last case yields the model hint alone, so there is no second message to compare and
        // its prefix stays empty.
        if (c.codes.size() > 1) {
            EXPECT_TRUE(env["hints"][1]["message"].get<std::string>().starts_with(c.first)) << env["hints"][1];
        }
        if (c.options.empty()) {
            EXPECT_NE(env["hints"][0]["message"].get<std::string>().find("tagged 'any'"), std::string::npos);
        }
        // Three codes occur only in the case with --platform alone. The arch that was not asked
        // for is printed as "(unset)", and the mismatch comes from linux against the stored macos.
        if (c.codes.size() == 3) {
            EXPECT_TRUE(env["hints"][2]["message"].get<std::string>().starts_with("asked for linux/(unset) but"));
        }
        const auto parts = parse_multipart(t.only_request());
        // Four option words mean that both tags were given. "linux-x64" is split, so the platform
        // field holds just "linux", and the arch field holds "x64", on which the suffix and
        // "amd64" agree.
        if (c.options.size() == 4) {
            EXPECT_EQ(parts.at(0).body, "linux");
            EXPECT_EQ(parts.at(1).body, "x64");
        }
    }
}

// With no usable path left the command fails before it contacts the registry, which is why no
// route is set up here and the request count must be 0. An upload that skips some paths but still
// has a file succeeds instead.
TEST(ReleaseUpload, NoFileAmongThePathsSendsNothing) {
    RegistryCli t;
    stdfs::create_directories(t.cli.home() / "d");
    auto r = t.cli.run({"release", "upload", "acme/tool", "1.0", "d", "nope", "--json"});
    EXPECT_EQ(r.exit_code, 1);
    // The skip lines are printed before the error envelope on the same stream, so stderr as a
    // whole is not JSON and the lines have to be passed over first.
    EXPECT_EQ(envelope_after_lines(r.err)["data"]["error"], "no files uploaded (none of the given paths were files)");
    EXPECT_NE(r.err.find("skip (not a file): d\nskip (not a file): nope\n"), std::string::npos) << r.err;
    EXPECT_EQ(t.reg.request_count(), 0u);
}

// One byte below 90 MiB goes in a form, 90 MiB through the chunked session;
// the small files are split so no form reaches 90 MiB.
TEST(ReleaseUpload, LimitSplitsFormsAndChunkedSessions) {
    RegistryCli t;
    // Each form is answered with the name of its own last file. That makes the merged result at
    // the end show which form contributed which entry, and in what order.
    t.reg.on(
        "POST", std::string(kAssets), Handler([](const RecordedRequest& r) {
            Json answer = {{"ok", true}, {"assets", Json::array()}};
            answer["assets"].push_back(Json{{"filename", fmt::format("form {}", *parse_multipart(r).back().filename)}});
            return Reply::json(201, answer);
        }));
    // The upload_id given here becomes part of the later paths: the chunks go to /upload/S1/ plus
    // their index, and /upload/S1/complete closes the session.
    t.reg.on("POST", std::string(kAssets) + "/upload-init", Reply::json(200, {{"upload_id", "S1"}}));
    t.reg.on_prefix("PUT", std::string(kAssets) + "/upload/S1/", Reply::empty(200));
    t.reg.on(
        "POST", std::string(kAssets) + "/upload/S1/complete",
        Reply::json(200, {{"owner", "acme"}, {"assets", Json::array({{{"filename", "big.bin"}, {"arch", "x64"}}})}}));
    t.cli.write_file("tiny.txt", "t");
    // 90 MiB is 90 * 1024 * 1024 = 94371840 bytes. This file is one byte below that and still fits
    // a form, but together with the one byte of tiny.txt it makes exactly 94371840, so the two
    // must travel separately.
    sparse(t.cli.home() / "under.bin", 94371839);
    sparse(t.cli.home() / "big.bin", 94371840);
    auto r = t.cli.run(
        {"release", "upload", "acme/tool", "1.0", "big.bin", "tiny.txt", "under.bin", "--arch", "x64", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();

    // big.bin was named first on the command line, yet it is in neither form. Each form repeats
    // the arch field as part 0, since only --arch was given, so the file is part 1.
    const auto forms = t.reg.requests_to(kAssets);
    ASSERT_EQ(forms.size(), 2u);
    const auto first = parse_multipart(forms[0]);
    const auto second = parse_multipart(forms[1]);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].filename, "tiny.txt");
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1].filename, "under.bin");
    EXPECT_EQ(second[1].body.size(), 94371839u);

    const auto puts = with_method(t.reg, "PUT");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].target, std::string(kAssets) + "/upload/S1/0");
    // A full chunk is 64 MiB = 67108864 bytes, and the last one holds the rest: 94371840 -
    // 67108864 = 27262976, or 26 MiB. Chunk paths count from 0, while the progress lines below
    // count from 1.
    EXPECT_EQ(puts[0].body.size(), 67108864u);
    EXPECT_EQ(puts[1].target, std::string(kAssets) + "/upload/S1/1");
    EXPECT_EQ(puts[1].body.size(), 27262976u);
    EXPECT_EQ(t.reg.requests_to(std::string(kAssets) + "/upload-init").at(0).json()["filename"], "big.bin");

    // The progress lines go to stderr, JSON mode included, before the envelope.
    EXPECT_TRUE(
        r.err.starts_with("big.bin: 90.0 MiB -> chunked upload, 2 chunk(s) of up to 64 MiB\n"
                          "  chunk 1/2 (64.0 MiB) ok\n  chunk 2/2 (26.0 MiB) ok\n"))
        << r.err;
    const Json env = r.json_out();
    // The answers are merged into one object: the asset lists are joined with the forms first and
    // the session last, "ok" is kept from the forms, and "owner" is added from the session's
    // closing answer.
    EXPECT_EQ(
        core::json::to_compact(env["data"]),
        R"({"ok":true,"assets":[{"filename":"form tiny.txt"},{"filename":"form under.bin"},{"filename":"big.bin","arch":"x64"}],"owner":"acme"})");
    // The tag hint appears because the answers to the two forms carry no arch, although x64 was
    // asked for. ARCH_UNSET stays away since --arch was given.
    EXPECT_EQ(hint_codes(env),
              (std::vector<std::string>{"CHUNKED_UPLOAD", "RELEASE_ASSET_MODEL", "ASSET_TAG_NOT_APPLIED"}));
    EXPECT_TRUE(env["hints"][0]["message"].get<std::string>().starts_with(
        "big.bin (90.0 MiB) was sent as 2 chunk(s) of up to 64 MiB through the registry's chunked upload ("));
}

// Without small files no form is sent, so there is no earlier answer to merge the session's result
// into. The registry's closing answer has no "ok" here, yet the printed data does, so that member
// comes from the command.
TEST(ReleaseUpload, OnlyLargeFilesStartFromAnEmptyAnswer) {
    RegistryCli t;
    t.reg.on("POST", std::string(kAssets) + "/upload-init", Reply::json(200, {{"upload_id", "S1"}}));
    t.reg.on_prefix("PUT", std::string(kAssets) + "/upload/S1/", Reply::empty(200));
    t.reg.on("POST", std::string(kAssets) + "/upload/S1/complete",
             Reply::json(202, {{"assets", Json::array({{{"filename", "big.bin"}}})}}));
    sparse(t.cli.home() / "big.bin", 94371840);
    auto r = t.cli.run({"release", "upload", "acme/tool", "1.0", "big.bin", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(t.reg.requests_to(kAssets).empty());
    EXPECT_EQ(core::json::to_compact(r.json_out()["data"]), R"({"ok":true,"assets":[{"filename":"big.bin"}]})");
}

// Three ways to fail, at successive stages: the form, the opening of a session, and a chunk inside
// it. Each block has its own registry and home folder, so the request counts do not mix.
TEST(ReleaseUpload, FailuresOfFormsAndSessions) {
    const std::string init = std::string(kAssets) + "/upload-init";
    {
        // A refused form: the error envelope, and no chunked session starts.
        RegistryCli t;
        t.reg.on("POST", kAssets, Reply::json(413, {{"error", "too large"}}));
        t.cli.write_file("small", "s");
        sparse(t.cli.home() / "big.bin", 94371840);
        auto r = t.cli.run({"release", "upload", "acme/tool", "1.0", "small", "big.bin", "--json"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.json_err()["data"]["http_status"], 413);
        // The small file's form goes out before any session is opened, so its refusal ends the run
        // while the large file is still untouched.
        EXPECT_TRUE(t.reg.requests_to(init).empty());
    }
    {
        RegistryCli t;
        // A 404 on the opening request is taken to mean that the registry has no chunked uploads.
        // It gets a hint of its own, with the file's name and size in the data, rather than just
        // the bare status.
        t.reg.on("POST", init, Reply::empty(404));
        sparse(t.cli.home() / "big.bin", 94371840);
        auto r = t.cli.run({"release", "upload", "acme/tool", "1.0", "big.bin", "--json"});
        EXPECT_EQ(r.exit_code, 1);
        const Json env = envelope_after_lines(r.err);
        // An empty error body is reported as {"status":404} in place of the registry's JSON.
        EXPECT_EQ(core::json::to_compact(env["data"]),
                  R"({"http_status":404,"response":{"status":404},"filename":"big.bin","size":94371840})");
        ASSERT_EQ(hint_codes(env), std::vector<std::string>{"CHUNKED_UPLOAD_UNAVAILABLE"});
        EXPECT_TRUE(env["hints"][0]["message"].get<std::string>().starts_with(
            "big.bin is 90.0 MiB and this registry does not serve chunked uploads"));
    }
    {
        // A chunk refused for good: aborted at once, no retry line, no wait.
        RegistryCli t;
        t.reg.on("POST", init, Reply::json(200, {{"upload_id", "S1"}}));
        t.reg.on("PUT", std::string(kAssets) + "/upload/S1/0", Reply::json(400, {{"error", "bad chunk"}}));
        // The abort is a DELETE on the session's own path. The message "nothing partial remains"
        // is tested with this request being accepted.
        t.reg.on("DELETE", std::string(kAssets) + "/upload/S1", Reply::empty(204));
        sparse(t.cli.home() / "big.bin", 94371840);
        auto r = t.cli.run({"release", "upload", "acme/tool", "1.0", "big.bin", "--json"});
        EXPECT_EQ(r.exit_code, 1);
        const Json env = envelope_after_lines(r.err);
        // The data counts chunks from 0 ("chunk":0) and the message from 1 ("chunk 1/2"); both
        // mean the same chunk.
        EXPECT_EQ(
            core::json::to_compact(env["data"]),
            R"({"http_status":400,"response":{"error":"bad chunk"},"filename":"big.bin","chunk":0,"chunk_count":2})");
        ASSERT_EQ(hint_codes(env), std::vector<std::string>{"UPLOAD_ABORTED"});
        EXPECT_EQ(env["hints"][0]["message"],
                  "chunk 1/2 of big.bin was rejected (HTTP 400); the upload session was aborted server-side, nothing "
                  "partial remains");
        EXPECT_EQ(r.err.find("retry"), std::string::npos);
        EXPECT_EQ(with_method(t.reg, "DELETE").size(), 1u);
        // One PUT in total shows two things: the refused chunk was not sent again, and the second
        // chunk was not tried.
        EXPECT_EQ(with_method(t.reg, "PUT").size(), 1u);
    }
}

// A 503 is worth another try, unlike the 400 above. The waits grow from one retry to the next, and
// the session goes on with the same chunk once it is accepted.
TEST(ReleaseUpload, ChunkRetriesWaitTwoThenFourBackoffUnits) {
    RegistryCli t;
    // Shrinks a backoff second to 100 ms, so the test can measure the waits without taking six
    // real seconds.
    t.cli.set_env("ZUVU_TEST_BACKOFF_MS_PER_S", "100");
    t.reg.on("POST", std::string(kAssets) + "/upload-init", Reply::json(200, {{"upload_id", "S1"}}));
    // The retries fall on the short last chunk: the same waits for less to send.
    t.reg.on("PUT", std::string(kAssets) + "/upload/S1/0", Reply::empty(200));
    // The replies are used up in order: two refusals, then success. This stays within the three
    // retries that the "1/3" and "2/3" lines announce.
    t.reg.on("PUT", std::string(kAssets) + "/upload/S1/1",
             sequence({Reply::json(503, {{"e", 1}}), Reply::json(503, {{"e", 2}}), Reply::empty(200)}));
    t.reg.on("POST", std::string(kAssets) + "/upload/S1/complete", Reply::json(200, {{"ok", true}}));
    sparse(t.cli.home() / "big.bin", 94371840);
    auto r = t.cli.run({"release", "upload", "acme/tool", "1.0", "big.bin", "--arch", "x64"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_NE(
        r.err.find("  chunk 2/2: HTTP 503, retry 1/3\n  chunk 2/2: HTTP 503, retry 2/3\n  chunk 2/2 (26.0 MiB) ok\n"),
        std::string::npos)
        << r.err;
    // The waits are 2 and 4 units, so (2 + 4) * 100 ms = 600 ms. This is a lower bound, because
    // sending the chunks takes time on top and a slow machine must not fail the test.
    EXPECT_GE(r.elapsed, std::chrono::milliseconds(600));
    // One PUT for the first chunk and three for the second. The chunk that was already accepted is
    // not sent again.
    EXPECT_EQ(with_method(t.reg, "PUT").size(), 4u);
}

// A listing of four assets whose bytes the registry serves.
struct Listing {
    // Content and digest both follow from an asset's name, so a test can state the right digest,
    // or pick a wrong one by asking for another name's, without storing any file on the registry.
    RegistryCli t;
    static std::string bytes_of(const std::string& name) { return "bytes of " + name; }
    static std::string hex_of(const std::string& name) {
        // sha256_bytes returns the digest with "sha256-" in front. Dropping those 7 characters
        // leaves bare hex, and a test adds the prefix again where it wants that form.
        return core::integrity::sha256_bytes(bytes_of(name)).substr(7);
    }
    explicit Listing(Json assets) {
        t.reg.on("GET", kAssets, Reply::json(200, {{"assets", assets}}));
        // "/dl/" is 4 characters, so "/dl/bin/tool" serves the bytes of "bin/tool", slash
        // included. The name "gone" is reserved: it is listed like the others but its download
        // answers 404.
        t.reg.on_prefix("GET", "/dl/", [](const RecordedRequest& r) {
            if (r.path == "/dl/gone") return Reply::json(404, {{"error", "gone"}});
            return Reply::bytes(200, bytes_of(r.path.substr(4)));
        });
    }
};

// Builds one listing entry. A nullopt leaves the member out altogether, which is not the same as
// an empty string, so tests can describe untagged assets and assets without a digest. The URL is
// relative and the command has to complete it with the registry's address.
Json asset(const std::string& name, std::optional<std::string> platform, std::optional<std::string> arch,
           std::optional<std::string> sha) {
    Json a = Json::object();
    a["filename"] = name;
    if (platform) a["platform"] = *platform;
    if (arch) a["arch"] = *arch;
    a["download_url"] = "/dl/" + name;
    if (sha) a["sha256"] = *sha;
    return a;
}

// Verify downloads the selected assets and compares digests without writing them. The first half
// checks which assets a filter selects, with good digests throughout; the second half checks what
// counts as a failure.
TEST(ReleaseVerify, DigestFormsAndFilters) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> selected;
        int exit_code;
    };
    const std::string up(Listing::hex_of("upper"));
    std::string upper = up;
    // toupper is undefined for negative values other than EOF, so each char is passed as unsigned
    // char.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // lin-arm has its digest as bare hex and the others with "sha256-", and both forms must
    // verify. "plain" has no tags and therefore passes each filter below.
    const Json assets = Json::array({
        asset("lin-x64", "linux", "x64", "sha256-" + Listing::hex_of("lin-x64")),
        asset("lin-arm", "linux", "arm64", Listing::hex_of("lin-arm")),
        asset("mac-uni", "macos", "universal", "sha256-" + Listing::hex_of("mac-uni")),
        asset("plain", std::nullopt, std::nullopt, "sha256-" + Listing::hex_of("plain")),
        asset("Linux-cap", "Linux", "x64", "sha256-" + Listing::hex_of("Linux-cap")),
    });
    // The option is trimmed and lower-cased, but the stored platform is compared as it stands: "
    // LINUX " finds "linux" and not the "Linux" of Linux-cap. An asset tagged "universal" passes
    // any of the arch filters here, so mac-uni is selected for arm64 as well as for x64.
    const Case cases[] = {
        {{"--platform", "linux"}, {"lin-x64", "lin-arm", "plain"}, 0},
        {{"--platform", " LINUX "}, {"lin-x64", "lin-arm", "plain"}, 0},
        {{"--arch", "arm64"}, {"lin-arm", "mac-uni", "plain"}, 0},
        // The arch goes through the same names as upload's: AMD64 is x64.
        {{"--arch", "AMD64"}, {"lin-x64", "mac-uni", "plain", "Linux-cap"}, 0},
        {{"--platform", "macos", "--arch", "x64"}, {"mac-uni", "plain"}, 0},
    };
    for (const auto& c : cases) {
        Listing l(assets);
        std::vector<std::string> args = {"release", "verify", "acme/tool", "1.0", "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = l.t.cli.run(args);
        ASSERT_EQ(r.exit_code, c.exit_code) << r.describe();
        std::vector<std::string> got;
        const Json env = r.json_out();
        for (const auto& rec : env["data"]["assets"]) {
            got.push_back(rec["filename"]);
            EXPECT_EQ(rec["integrity_ok"], true) << rec;
        }
        EXPECT_EQ(got, c.selected) << c.options.at(1);
    }

    // Upper-case hex and a missing digest never match; a failed fetch counts too.
    Listing l(
        Json::array({asset("good", "linux", "x64", Listing::hex_of("good")), asset("upper", "linux", "x64", upper),
                     asset("nodigest", "linux", "x64", std::nullopt), asset("gone", "linux", "x64", "x")}));
    // One good asset does not rescue the run: the exit code is 1 and the envelope moves to stderr,
    // but the records of all four assets are still there, in listing order.
    auto r = l.t.cli.run({"release", "verify", "acme/tool", "1.0", "--json"});
    EXPECT_EQ(r.exit_code, 1);
    const Json env = r.json_err();
    ASSERT_EQ(hint_codes(env), std::vector<std::string>{"INTEGRITY_MISMATCH"});
    const Json& recs = env["data"]["assets"];
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(core::json::to_compact(recs[0]),
              R"({"filename":"good","platform":"linux","arch":"x64","integrity_ok":true,"expected":")" +
                  Listing::hex_of("good") + R"(","computed":"sha256-)" + Listing::hex_of("good") + R"("})");
    EXPECT_EQ(recs[1]["integrity_ok"], false);
    EXPECT_EQ(recs[2]["integrity_ok"], false);
    // A missing digest is reported as an empty "expected" and counts as a mismatch, so an asset
    // without one cannot pass as verified.
    EXPECT_EQ(recs[2]["expected"], "");
    // A failed fetch leaves nothing to compare, so the record has "ok" and the status in place of
    // integrity_ok and the two digests.
    EXPECT_EQ(core::json::to_compact(recs[3]),
              R"({"filename":"gone","platform":"linux","arch":"x64","ok":false,"http_status":404})");
    EXPECT_FALSE(l.t.cli.exists("good"));
}

// Finding nothing to download is an answer and not an error: exit code 0 with the status
// "unavailable". The reasons covered are an empty listing, a filter that matches nothing, and
// entries whose download_url is missing or empty.
TEST(ReleaseDownload, NothingSelectedIsUnavailable) {
    struct Case {
        Json assets;
        std::vector<std::string> options;
        std::optional<std::string> action;
    };
    const Case cases[] = {
        {Json::array(),
         {"--platform", "linux-x64"},
         "no asset for platform 'linux-x64'; try without --platform to see all"},
        {Json::array(), {"--arch", "bogus"}, std::nullopt},
        {Json::array({asset("m", "macos", "x64", "x")}),
         {"--platform", "windows"},
         "no asset for platform 'windows'; try without --platform to see all"},
        {Json::array({Json{{"filename", "no-url"}}, Json{{"filename", "empty"}, {"download_url", ""}}}),
         {},
         std::nullopt},
    };
    for (const auto& c : cases) {
        Listing l(c.assets);
        std::vector<std::string> args = {"release", "download", "acme/tool", "1.0", "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = l.t.cli.run(args);
        ASSERT_EQ(r.exit_code, 0) << r.describe();
        const Json env = r.json_out();
        EXPECT_EQ(env["status"], "unavailable");
        EXPECT_EQ(core::json::to_compact(env["data"]), R"({"reference":"acme/tool","version":"1.0"})");
        ASSERT_EQ(hint_codes(env), std::vector<std::string>{"NO_ASSETS"});
        // The advice to drop --platform makes sense only when that option was given, so the other
        // cases must have no "action" member at all.
        EXPECT_EQ(env["hints"][0].contains("action"), c.action.has_value());
        if (c.action) {
            EXPECT_EQ(env["hints"][0]["action"], *c.action);
        }
    }
    // With entries to examine, a platform value with an arch is refused.
    Listing l(Json::array({asset("a", "linux", "x64", "x")}));
    // Upload splits "linux-x64" into platform and arch, but download refuses it. The first case
    // above passes the same value with an empty listing and gets the "unavailable" answer, so the
    // check depends on there being an asset.
    auto r = l.t.cli.run({"release", "download", "acme/tool", "1.0", "--platform", "linux-x64", "--json"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.json_err()["data"]["error"].get<std::string>().starts_with("'linux-x64' names an arch (x64)"));
}

// Without --out the files go to the current folder, shown as "./" in the paths, and a slash in an
// asset's name makes a subfolder. One digest is bare hex and the other prefixed, as in the verify
// test.
TEST(ReleaseDownload, WritesMatchingAssetsUnderTheirNames) {
    Listing l(Json::array({asset("tool-linux", "linux", "x64", Listing::hex_of("tool-linux")),
                           asset("bin/tool", "any", "any", "sha256-" + Listing::hex_of("bin/tool"))}));
    auto r = l.t.cli.run({"release", "download", "acme/tool", "1.0", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(core::json::to_compact(r.json_out()["data"]),
              R"({"reference":"acme/tool","version":"1.0","assets":[)"
              R"({"filename":"tool-linux","platform":"linux","arch":"x64","path":"./tool-linux","integrity_ok":true},)"
              R"({"filename":"bin/tool","platform":"any","arch":"any","path":"./bin/tool","integrity_ok":true}]})");
    EXPECT_EQ(l.t.cli.read_file("tool-linux"), Listing::bytes_of("tool-linux"));
    EXPECT_EQ(l.t.cli.read_file("bin/tool"), Listing::bytes_of("bin/tool"));
    // The token goes along with the file download too, not just with the listing; the URL here is
    // on the registry itself.
    EXPECT_EQ(l.t.reg.requests_to("/dl/tool-linux").at(0).header("authorization"), "Bearer t0k");

    // --out names the folder, created when missing.
    auto o = l.t.cli.run({"release", "download", "acme/tool", "1.0", "--out", "deep/out", "--platform", "linux"});
    ASSERT_EQ(o.exit_code, 0) << o.describe();
    EXPECT_EQ(l.t.cli.read_file("deep/out/tool-linux"), Listing::bytes_of("tool-linux"));
}

// A downloaded file gets the bits a plain write would give it: an existing
// file keeps its mode, a new one honours the umask (never wider than asked).
TEST(ReleaseDownload, WrittenFilesKeepTheirModeOrHonourTheUmask) {
    Listing l(Json::array({asset("tool", "linux", "x64", Listing::hex_of("tool")),
                           asset("fresh", "linux", "x64", Listing::hex_of("fresh"))}));
    l.t.cli.write_file("out/tool", "old build");
    stdfs::permissions(l.t.cli.home() / "out/tool", stdfs::perms(0755));
    // The command inherits this mask from the test process. With 077 a new file gets 0666 & ~077 =
    // 0600, while an existing 0755 would drop to 0700 if the mask were wrongly applied to it. The
    // old mask is put back before the first ASSERT, whose early return would otherwise leave it
    // set for later tests.
    const mode_t before = ::umask(077);
    auto r = l.t.cli.run({"release", "download", "acme/tool", "1.0", "--out", "out", "--json"});
    ::umask(before);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(l.t.cli.read_file("out/tool"), Listing::bytes_of("tool"));
    EXPECT_EQ(stdfs::status(l.t.cli.home() / "out/tool").permissions(), stdfs::perms(0755));
    EXPECT_EQ(stdfs::status(l.t.cli.home() / "out/fresh").permissions(), stdfs::perms(0600));
}

// Puts a good asset next to six that must not be written, each for a different reason, and checks
// both the records and the folder afterwards. Records keep the listing's order, so the indexes
// below follow this list.
TEST(ReleaseDownload, NothingWrongIsEverLeftUnderAFinalName) {
    Listing l(Json::array({
        asset("ok", "linux", "x64", Listing::hex_of("ok")),
        asset("bad", "linux", "x64", Listing::hex_of("other")),
        asset("nodigest", "linux", "x64", std::nullopt),
        asset("../escape", "linux", "x64", Listing::hex_of("../escape")),
        asset("/abs", "linux", "x64", "x"),
        asset("gone", "linux", "x64", "x"),
        asset("ok", "linux", "arm64", Listing::hex_of("ok")),
    }));
    // An earlier file under the name of the bad asset shows that a mismatch neither replaces nor
    // removes what is there.
    l.t.cli.write_file("out/bad", "old contents");
    auto r = l.t.cli.run({"release", "download", "acme/tool", "1.0", "--out", "out", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    const Json env = r.json_err();
    EXPECT_EQ(hint_codes(env), (std::vector<std::string>{"INTEGRITY_MISMATCH", "ASSETS_NOT_WRITTEN"}));
    const Json& recs = env["data"]["assets"];
    ASSERT_EQ(recs.size(), 7u);
    EXPECT_EQ(recs[0]["path"], "out/ok");
    EXPECT_EQ(recs[1]["integrity_ok"], false);
    // "computed" is the digest of the bytes that really arrived, so the user can compare it with
    // the published one. With no "path" in the record, nothing claims that the file was written.
    EXPECT_EQ(recs[1]["computed"], core::integrity::sha256_bytes(Listing::bytes_of("bad")));
    EXPECT_FALSE(recs[1].contains("path"));
    EXPECT_EQ(recs[2]["expected"], "");
    for (int i : {3, 4}) {
        EXPECT_EQ(recs[i]["ok"], false);
        EXPECT_EQ(recs[i]["skipped"],
                  "the registry's file name is absolute, leaves the output folder or names a dot file; not written");
    }
    EXPECT_EQ(recs[5]["http_status"], 404);
    EXPECT_EQ(recs[6]["skipped"], "an earlier asset of this run already went to out/ok; not written");

    // Only the matching asset landed; the old file kept its bytes; no
    // temporary file stayed behind; the refused names were never fetched.
    std::vector<std::string> files;
    for (const auto& e : stdfs::recursive_directory_iterator(l.t.cli.home() / "out"))
        files.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"bad", "ok"}));
    EXPECT_EQ(l.t.cli.read_file("out/bad"), "old contents");
    EXPECT_FALSE(l.t.cli.exists("escape"));
    EXPECT_TRUE(l.t.reg.requests_to("/dl/../escape").empty());
    // The second "ok" was refused before its download: a single request was made for the two
    // entries.
    EXPECT_EQ(l.t.reg.requests_to("/dl/ok").size(), 1u);
}

// The names in `dir` that are a streamed write's temporary file.
std::vector<std::string> temporaries_in(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".zuvu-zuzi-")) out.push_back(e.path().filename().string());
    return out;
}

// A signal at the named point between the download and the rename: SIGINT
// and SIGTERM take the temporary file with them; what a SIGKILL leaves is
// taken by the next run that writes into that folder, which also writes
// the asset.
TEST(ReleaseDownload, AnInterruptedDownloadLeavesNoTemporaryFileForLong) {
    struct Row {
        const char* signal;
        int number;
        std::size_t left;  // temporary files after the signalled run
    };
    // SIGTERM and SIGINT can be handled, so the command can clean up before it ends. SIGKILL
    // cannot be caught, hence the one file left over in that row.
    const std::vector<Row> rows = {{"TERM", SIGTERM, 0}, {"INT", SIGINT, 0}, {"KILL", SIGKILL, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.signal);
        Listing l(Json::array({asset("tool", "linux", "x64", Listing::hex_of("tool"))}));
        // The switch names the signal, the point and the asset, as in "TERM:commit:tool". The
        // result's signal must then be that number, which shows that the process really ended by
        // the signal even after cleaning up.
        auto r = l.t.cli.run({"release", "download", "acme/tool", "1.0", "--out", "out", "--json"},
                             {.env = {{"ZUVU_TEST_SIGNAL_AT", std::string(row.signal) + ":commit:tool"}}});
        ASSERT_EQ(r.signal, row.number) << r.describe();
        EXPECT_EQ(temporaries_in(l.t.cli.home() / "out").size(), row.left);
        EXPECT_FALSE(l.t.cli.exists("out/tool"));

        // The same folder is used again, now without the switch. For the KILL row this run starts
        // with a leftover in place and must remove it as well as finish its own download.
        auto again = l.t.cli.run({"release", "download", "acme/tool", "1.0", "--out", "out", "--json"});
        ASSERT_EQ(again.exit_code, 0) << again.describe();
        EXPECT_EQ(l.t.cli.read_file("out/tool"), Listing::bytes_of("tool"));
        EXPECT_EQ(temporaries_in(l.t.cli.home() / "out"), std::vector<std::string>{});
    }
}

// Someone who can write in the output folder swaps a hard link to a file of
// their own in for the temporary file between the check and the rename (the
// test switch does it there): the final name then holds bytes that were
// never verified, and the command fails saying so instead of reporting
// "integrity_ok": true.
TEST(ReleaseDownload, AFileSwappedInBeforeTheRenameIsNeverReportedVerified) {
    // The digest in the listing is the right one, so the download passes its check and the failure
    // can come only from the look at the final name after the rename.
    Listing l(Json::array({asset("tool", "linux", "x64", Listing::hex_of("tool"))}));
    auto r = l.t.cli.run({"release", "download", "acme/tool", "1.0", "--out", "out", "--json"},
                         {.env = {{"ZUVU_TEST_SWITCH", "commit-swap:tool"}}});
    ASSERT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out.find("integrity_ok"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("tool does not hold the file that was written and checked"), std::string::npos) << r.err;
    EXPECT_EQ(temporaries_in(l.t.cli.home() / "out"), std::vector<std::string>{});
}

// Asset names come from whoever published the release. Run in the home
// folder with the default output folder, none of them may write outside it,
// through a link already there, or onto the user's dot files; nested names
// still make their folders.
TEST(ReleaseDownload, AssetNamesStayInsideTheOutputFolder) {
    struct Row {
        std::string name;
        std::string asset;
        std::function<void(const stdfs::path& home, const stdfs::path& outside)> prepare;
        std::string skipped;                        // part of the refusal; empty: written
        std::map<std::string, std::string> inside;  // entries of the home folder afterwards
    };
    const auto none = [](const stdfs::path&, const stdfs::path&) {};
    const std::string dotfile =
        "the registry's file name is absolute, leaves the output folder or names a dot file; not written";
    // The rows fall into three groups. A name with a dot component is refused by its text,
    // wherever the dot stands. A link to a folder on the way fails when the file is being written,
    // hence the other message. Something other than a plain file at the final name, a FIFO or a
    // link, is replaced by the new file and not written through.
    const std::vector<Row> rows = {
        {"folder link on the way",
         "sub/x.sh",
         [](const stdfs::path& home, const stdfs::path& outside) {
             stdfs::create_directory_symlink(outside, home / "sub");
         },
         "writing ./sub/x.sh: ",
         {{"sub", "link -> {outside}"}}},
        {"shell start-up file",
         ".bashrc",
         [](const stdfs::path& home, const stdfs::path&) { write_bytes(home / ".bashrc", "mine"); },
         dotfile,
         {{".bashrc", "file 0644 mine"}}},
        {"ssh key", ".ssh/authorized_keys", none, dotfile, {}},
        {"dot folder deeper", "bin/.hidden/x", none, dotfile, {}},
        {"FIFO at the name",
         "pipe",
         [](const stdfs::path& home, const stdfs::path&) { ::mkfifo((home / "pipe").c_str(), 0600); },
         "",
         {{"pipe", "file 0644 bytes of pipe"}}},
        {"link at the name",
         "tool",
         [](const stdfs::path& home, const stdfs::path& outside) {
             stdfs::create_symlink(outside / "victim", home / "tool");
         },
         "",
         {{"tool", "file 0644 bytes of tool"}}},
        {"nested name", "bin/tool", none, "", {{"bin", "folder 0755"}, {"bin/tool", "file 0644 bytes of bin/tool"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Listing l(Json::array({asset(row.asset, "linux", "x64", Listing::hex_of(row.asset))}));
        const stdfs::path home = l.t.cli.home();
        const stdfs::path outside = l.t.cli.root() / "outside";
        write_bytes(outside / "victim", "precious");
        row.prepare(home, outside);
        // Taken after the row's preparation and without the home folder, so the comparison at the
        // end shows changes the command made elsewhere, such as to the victim file.
        const auto before = snapshot(l.t.cli.root(), {"home"});
        auto r = l.t.cli.run({"release", "download", "acme/tool", "1.0", "--json"});
        // A written asset reports on stdout and a refused one on stderr, so the stream to parse
        // follows from the row.
        const Json env = row.skipped.empty() ? r.json_out() : r.json_err();
        ASSERT_EQ(env["data"]["assets"].size(), 1u) << r.describe();
        const Json& rec = env["data"]["assets"][0];
        if (row.skipped.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_EQ(rec["integrity_ok"], true);
        } else {
            EXPECT_EQ(r.exit_code, 1) << r.describe();
            EXPECT_EQ(hint_codes(env), std::vector<std::string>{"ASSETS_NOT_WRITTEN"});
            EXPECT_EQ(rec["ok"], false);
            EXPECT_NE(rec["skipped"].get<std::string>().find(row.skipped), std::string::npos) << rec["skipped"];
        }
        auto inside = snapshot(home, {".config"});
        // The outside folder's path is known only at run time, so the rows write "{outside}" (9
        // characters) and the copy gets the real path before the comparison.
        std::map<std::string, std::string> want = row.inside;
        for (auto& [path, entry] : want)
            if (const auto at = entry.find("{outside}"); at != std::string::npos)
                entry.replace(at, 9, outside.string());
        // The whole folder is compared, not just the asset, so a stray temporary file or an extra
        // folder fails the row. The .config folder is left out of the snapshot.
        EXPECT_EQ(inside, want);
        EXPECT_EQ(snapshot(l.t.cli.root(), {"home"}), before);
    }
}

// A name the file system cannot hold fails that one asset, before it is
// fetched, and the assets after it still arrive.
TEST(ReleaseDownload, OverLongNamesFailOnlyTheirOwnAsset) {
    // Linux file systems commonly allow 255 bytes in one name, so 256 is the first length that
    // fails.
    const std::string long_name(256, 'n');
    // Here the single names are fine at 200 characters and the total is too long. Each step adds
    // 201, so the loop ends after 21 steps at 4221, and "tool" makes it 4225, above Linux's path
    // limit of 4096.
    std::string deep_path;
    while (deep_path.size() < 4200) deep_path += std::string(200, 'd') + "/";
    deep_path += "tool";
    Listing l(Json::array({asset("first", "linux", "x64", Listing::hex_of("first")),
                           asset(long_name, "linux", "x64", Listing::hex_of(long_name)),
                           asset(deep_path, "linux", "x64", Listing::hex_of(deep_path)),
                           asset("last", "linux", "x64", Listing::hex_of("last"))}));
    auto r = l.t.cli.run({"release", "download", "acme/tool", "1.0", "--out", "out", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    const Json env = r.json_err();
    EXPECT_EQ(hint_codes(env), std::vector<std::string>{"ASSETS_NOT_WRITTEN"});
    const Json& recs = env["data"]["assets"];
    ASSERT_EQ(recs.size(), 4u) << env;
    EXPECT_EQ(recs[0]["integrity_ok"], true);
    EXPECT_EQ(recs[3]["integrity_ok"], true);
    // The two bad names stand between two good assets, so the good record after them shows that
    // the run carried on. The message ends with the system's own text for the error.
    for (int i : {1, 2}) {
        EXPECT_EQ(recs[i]["ok"], false);
        EXPECT_TRUE(recs[i]["skipped"].get<std::string>().ends_with(": File name too long; not written"))
            << recs[i]["skipped"];
    }
    EXPECT_EQ(l.t.cli.read_file("out/first"), Listing::bytes_of("first"));
    EXPECT_EQ(l.t.cli.read_file("out/last"), Listing::bytes_of("last"));
    EXPECT_TRUE(l.t.reg.requests_to("/dl/" + long_name).empty());
    EXPECT_TRUE(l.t.reg.requests_to("/dl/" + deep_path).empty());
    // No temporary file stays behind; folders on the way may.
    for (const auto& e : stdfs::recursive_directory_iterator(l.t.cli.home() / "out"))
        EXPECT_TRUE(e.is_directory() || e.path().filename() == "first" || e.path().filename() == "last") << e.path();
}

// A connection that breaks in the middle of a body is treated more severely than a 404: the
// command ends with a single error naming the full URL, where a 404 gives one failed record in the
// asset list.
TEST(ReleaseDownload, BodyCutShortEndsTheCommandWithoutAPartialFile) {
    RegistryCli t;
    // The routes are set by hand because Listing serves complete bodies for its names, and this
    // test needs one that stops early. The good asset is listed first so that it is already in
    // place when the break comes.
    t.reg.on("GET", kAssets,
             Reply::json(200, {{"assets", Json::array({asset("first", "linux", "x64", Listing::hex_of("first")),
                                                       asset("cut", "linux", "x64", "x")})}}));
    t.reg.on("GET", "/dl/first", Reply::bytes(200, Listing::bytes_of("first")));
    t.reg.on("GET", "/dl/cut", Reply::cut_short(200, "partial", 1000, "application/octet-stream"));
    auto r = t.cli.run({"release", "download", "acme/tool", "1.0", "--out", "out", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_TRUE(
        r.json_err()["data"]["error"].get<std::string>().starts_with("streaming " + t.reg.base_url() + "/dl/cut: "))
        << r.err;
    // The asset written before the failure stays; the broken one left nothing.
    std::vector<std::string> files;
    // A leftover temporary file would be listed here next to "first", so the comparison covers
    // that as well as a partial "cut".
    for (const auto& e : stdfs::directory_iterator(t.cli.home() / "out")) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace vorl_duvu::test
