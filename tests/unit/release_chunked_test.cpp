// The chunked upload session against the fake registry, in process, with the
// back-off waits recorded instead of slept: routes, bodies, chunk sizes,
// retries, aborts and what comes back to the caller. The protocol is tested
// with kilobyte chunks; one case sends the verb's full-size chunks.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "client/client.hpp"
#include "commands/release/chunked.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/integrity.hpp"
#include "support/client_fixtures.hpp"
#include "support/fake_registry.hpp"
#include "support/scratch_dir.hpp"

namespace vorl_duvu::commands::release {
namespace {

namespace stdfs = std::filesystem;
using test::Reply;

// The version in file() is "1.0+b"; its plus sign must arrive percent-encoded, while the slash in
// "acme/tool" stays a separator between two path segments.
constexpr const char* kBase = "/api/packages/acme/tool/1.0%2Bb/assets";

// A file of `size` zero bytes that takes no disk space.
stdfs::path sparse_file(const stdfs::path& path, std::uint64_t size) {
    // O_TRUNC drops old contents, so the ftruncate below extends an empty file and every byte
    // reads back as zero. The checks are EXPECT and not ASSERT because ASSERT needs a function
    // that returns void.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return path;
}

// Each test registers its routes, calls run(), then reads what the registry received together with
// the recorded lines and waits. These records pile up across runs within one test, so a test that
// loops over cases has to clear them before comparing.
class ReleaseChunked : public ::testing::Test {
protected:
    // Built anew for each run, since the base URL is known only once the fake registry is up. The
    // token shows up in the requests as "Bearer tok".
    client::DuvuClient client() {
        config::Config cfg;
        cfg.registry_url = reg.base_url();
        cfg.api_token = "tok";
        return client::DuvuClient::from_config(cfg);
    }
    // The size is passed in and not taken from the path, which lets a test claim more bytes than
    // the file holds or name a file that does not exist.
    ChunkedFile file(const stdfs::path& path, std::uint64_t size) {
        return {"acme/tool", "1.0+b", path, "tool.bin", size, std::nullopt, std::nullopt};
    }
    ChunkedOutcome run(const ChunkedFile& f, std::uint64_t chunk_size = kChunkSize) {
        // The first callback copies its line because a string_view does not own its text. The
        // second only notes the seconds and returns, so a back-off of 2 and then 4 seconds costs
        // the test no time.
        return upload_chunked(client(), f, chunk_size,
                              {[this](std::string_view line) { lines.emplace_back(line); },
                               [this](std::chrono::seconds s) { waits.push_back(static_cast<int>(s.count())); }});
    }
    // The upload-init route answering with `id`, and complete answering 201.
    void session(const std::string& id, const std::string& encoded) {
        // `id` is the raw value the registry hands out and `encoded` is the form expected in the
        // paths. No PUT route is set here, so each test that gets as far as sending chunks adds
        // its own answers for them.
        reg.on("POST", std::string(kBase) + "/upload-init", Reply::json(200, {{"upload_id", id}}));
        reg.on("POST", std::string(kBase) + "/upload/" + encoded + "/complete",
               Reply::json(201, {{"ok", true}, {"assets", Json::array({{{"filename", "tool.bin"}}})}}));
        reg.on("DELETE", std::string(kBase) + "/upload/" + encoded, Reply::empty(204));
    }
    // Keeps the order in which the requests came, which the tests rely on when they compare the
    // n-th PUT with chunk n.
    std::vector<test::RecordedRequest> with_method(const std::string& method) const {
        std::vector<test::RecordedRequest> out;
        for (auto& r : reg.requests())
            if (r.method == method) out.push_back(r);
        return out;
    }

    // Members are built in this order and destroyed in reverse, so the isolated environment is in
    // place before the registry starts and outlasts it.
    test::IsolatedClientEnv iso;
    test::FakeRegistry reg;
    test::ScratchDir dir{"chunked-"};
    std::vector<std::string> lines;
    std::vector<int> waits;
};

TEST_F(ReleaseChunked, FileGoesInChunksFromTheStart) {
    constexpr std::uint64_t kChunk = 4096;
    // A short last chunk, and a size that is a whole number of chunks.
    for (const std::uint64_t size : {2 * kChunk + 1000, 2 * kChunk}) {
        SCOPED_TRACE(size);
        // Both sizes share one fixture, so requests and lines of the first pass would otherwise be
        // counted in the second. The waits need no clearing, as no chunk is retried here.
        reg.clear_requests();
        lines.clear();
        // The registry's id is one path segment, whatever it holds.
        session("up/1 x", "up%2F1%20x");
        // One prefix answers for all chunk numbers. It is bound to PUT, so the complete and abort
        // routes under the same path keep their own answers.
        reg.on_prefix("PUT", std::string(kBase) + "/upload/up%2F1%20x/", Reply::json(200, {{"ok", true}}));
        std::string bytes(size, '\0');
        // 4096 is not a multiple of 23, so the chunks start on different letters: 'a' at offset 0,
        // 'c' at 4096 (remainder 2) and 'e' at 8192 (remainder 4). A chunk sent twice or out of
        // order therefore fails the body comparison.
        for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
        const stdfs::path path = dir.path() / "tool.bin";
        test::write_bytes(path, bytes);
        ChunkedFile f = file(path, size);
        f.platform = "linux";
        f.arch = "x64";

        const ChunkedOutcome out = run(f, kChunk);
        EXPECT_EQ(out.kind, ChunkedOutcome::Kind::Answered);
        EXPECT_EQ(out.answer.status, 201);
        // Rounds up: 9192 bytes give 2 full chunks and one of 1000, so 3; 8192 bytes give exactly
        // 2, with no empty chunk at the end.
        const std::uint64_t count = size % kChunk == 0 ? size / kChunk : size / kChunk + 1;
        EXPECT_EQ(out.chunk_count, count);

        const auto init = reg.requests_to(std::string(kBase) + "/upload-init");
        ASSERT_EQ(init.size(), 1u);
        // Drops the seven characters of "sha256-", since upload-init carries the bare hex digits.
        const std::string hex = core::integrity::sha256_bytes(bytes).substr(7);
        // Compared as text, so the order of the keys is fixed as well as their values. The doubled
        // braces are fmt's escape for a literal brace.
        EXPECT_EQ(init[0].body, fmt::format(R"({{"filename":"tool.bin","size":{},"chunk_count":{},"sha256":"{}",)"
                                            R"("platform":"linux","arch":"x64"}})",
                                            size, count, hex));
        const auto puts = with_method("PUT");
        ASSERT_EQ(puts.size(), count);
        std::vector<std::string> want_lines{
            fmt::format("tool.bin: {} bytes -> chunked upload, {} chunk(s) of up to 4096 bytes", size, count)};
        for (std::uint64_t i = 0; i < count; ++i) {
            EXPECT_EQ(puts[i].target, fmt::format("{}/upload/up%2F1%20x/{}", kBase, i));
            // substr stops at the end of the string, so the last chunk of the 9192-byte file is
            // expected to hold 1000 bytes.
            const std::string expected = bytes.substr(i * kChunk, kChunk);
            // A plain truth check, so that a mismatch prints the chunk number and not two bodies
            // of up to 4096 bytes.
            EXPECT_TRUE(puts[i].body == expected) << "chunk " << i;
            EXPECT_EQ(puts[i].header("content-type"), "application/octet-stream");
            EXPECT_EQ(puts[i].header("authorization"), "Bearer tok");
            // The printed lines count chunks from 1, while the routes above count from 0.
            want_lines.push_back(fmt::format("  chunk {}/{} ({} bytes) ok", i + 1, count, expected.size()));
        }
        const auto complete = reg.requests_to(std::string(kBase) + "/upload/up%2F1%20x/complete");
        ASSERT_EQ(complete.size(), 1u);
        EXPECT_EQ(complete[0].body, "{}");
        EXPECT_TRUE(with_method("DELETE").empty());
        EXPECT_EQ(lines, want_lines);
        EXPECT_TRUE(waits.empty());
    }
}

// A 503, 429 or 500 is tried again, up to three attempts in all, while a 400 or 404 ends the
// upload at once. A rejected chunk aborts the session.
TEST_F(ReleaseChunked, RetriesByStatusThenAbortsOrGoesOn) {
    struct Case {
        std::vector<int> statuses;
        ChunkedOutcome::Kind kind;
        std::vector<int> waits;
        std::vector<std::string> lines;  // after the opening line
    };
    // Waits and retry lines come only between attempts. Three 500s thus give two waits, 2 and 4,
    // and two lines, and the third failure is reported through the outcome alone. A 404 on a chunk
    // counts as Rejected, unlike a bare 404 from upload-init.
    const Case cases[] = {
        {{503, 503, 200},
         ChunkedOutcome::Kind::Answered,
         {2, 4},
         {"  chunk 1/1: HTTP 503, retry 1/3", "  chunk 1/1: HTTP 503, retry 2/3", "  chunk 1/1 (10 bytes) ok"}},
        {{429, 200},
         ChunkedOutcome::Kind::Answered,
         {2},
         {"  chunk 1/1: HTTP 429, retry 1/3", "  chunk 1/1 (10 bytes) ok"}},
        {{500, 500, 500},
         ChunkedOutcome::Kind::Rejected,
         {2, 4},
         {"  chunk 1/1: HTTP 500, retry 1/3", "  chunk 1/1: HTTP 500, retry 2/3"}},
        {{400}, ChunkedOutcome::Kind::Rejected, {}, {}},
        {{404}, ChunkedOutcome::Kind::Rejected, {}, {}},
    };
    const stdfs::path path = dir.path() / "tool.bin";
    test::write_bytes(path, "0123456789");
    for (const auto& c : cases) {
        reg.clear_requests();
        lines.clear();
        waits.clear();
        session("u1", "u1");
        std::vector<Reply> replies;
        for (int s : c.statuses) replies.push_back(Reply::json(s, {{"status", s}}));
        // One reply per expected attempt; the PUT count checked below shows that the upload
        // stopped exactly where the list ends.
        reg.on("PUT", std::string(kBase) + "/upload/u1/0", test::sequence(replies));

        const ChunkedOutcome out = run(file(path, 10));
        EXPECT_EQ(out.kind, c.kind);
        EXPECT_EQ(waits, c.waits);
        std::vector<std::string> want{"tool.bin: 10 bytes -> chunked upload, 1 chunk(s) of up to 64 MiB"};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines, want);
        EXPECT_EQ(with_method("PUT").size(), c.statuses.size());
        // The two endings exclude each other: a rejected chunk leads to one DELETE and no
        // complete, a finished upload to one complete and no DELETE.
        const bool rejected = c.kind == ChunkedOutcome::Kind::Rejected;
        EXPECT_EQ(with_method("DELETE").size(), rejected ? 1u : 0u);
        EXPECT_EQ(reg.requests_to(std::string(kBase) + "/upload/u1/complete").size(), rejected ? 0u : 1u);
        if (rejected) {
            // The caller gets the answer of the last attempt and the chunk's index counted from 0,
            // though the lines call the same chunk 1/1.
            EXPECT_EQ(out.answer.status, c.statuses.back());
            EXPECT_EQ(out.chunk, 0u);
            EXPECT_EQ(out.chunk_count, 1u);
        }
    }
}

TEST_F(ReleaseChunked, ChunkThatNeverArrivesAbortsAfterThreeAttempts) {
    session("u1", "u1");
    // The reply breaks off before its body is whole, so the attempt fails in transport despite the
    // 200. With no usable answer to hand back, the upload ends in an Error and not in a Rejected
    // outcome.
    reg.on("PUT", std::string(kBase) + "/upload/u1/0", Reply::cut_short(200, "{", 100));
    const stdfs::path path = dir.path() / "tool.bin";
    test::write_bytes(path, "0123456789");
    try {
        run(file(path, 10));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(
            std::string(e.what()).starts_with("chunk 1/1 of tool.bin failed after 3 attempts; session aborted: "))
            << e.what();
    }
    EXPECT_EQ(with_method("PUT").size(), 3u);
    EXPECT_EQ(with_method("DELETE").size(), 1u);
    EXPECT_EQ(waits, (std::vector<int>{2, 4}));
    // The opening line and two retry lines; the third failure goes into the error text. The middle
    // of a retry line is the transport's own message, so only its ends are compared.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("  chunk 1/1: ") && lines[1].ends_with(", retry 1/3")) << lines[1];
}

TEST_F(ReleaseChunked, UploadInitAnswers) {
    const stdfs::path path = dir.path() / "tool.bin";
    test::write_bytes(path, "0123456789");
    const std::string init = std::string(kBase) + "/upload-init";

    // An empty 404 is read as the route not being there, whereas the 404 with a JSON code below is
    // the registry's real answer and is handed back as such.
    reg.on("POST", init, Reply::empty(404));
    EXPECT_EQ(run(file(path, 10)).kind, ChunkedOutcome::Kind::Unavailable);

    reg.on("POST", init, Reply::json(404, {{"code", "PACKAGE_NOT_FOUND"}}));
    auto out = run(file(path, 10));
    EXPECT_EQ(out.kind, ChunkedOutcome::Kind::Answered);
    EXPECT_EQ(out.answer.status, 404);

    // Not a string, or a string that cannot stand as one path segment of the
    // chunk routes: no chunk and no abort goes anywhere.
    for (const Json& id : {Json(7), Json(""), Json("."), Json("..")}) {
        reg.on("POST", init, Reply::json(200, {{"upload_id", id}}));
        try {
            run(file(path, 10));
            ADD_FAILURE() << "no error for " << id.dump();
        } catch (const Error& e) {
            // The error quotes the registry's whole answer, so the expected text is built from the
            // same JSON.
            Json answer = Json::object();
            answer["upload_id"] = id;
            EXPECT_EQ(std::string(e.what()), "upload-init returned no upload_id: " + answer.dump());
        }
    }
    // Nothing has been cleared since the test began, so these zeros cover all the runs above.
    EXPECT_EQ(with_method("PUT").size(), 0u);
    EXPECT_EQ(with_method("DELETE").size(), 0u);

    // A file that cannot be hashed sends nothing.
    reg.clear_requests();
    // The digest is part of the upload-init body, so hashing has to come first and a missing file
    // fails before a session exists.
    EXPECT_THROW(run(file(dir.path() / "missing.bin", 10)), Error);
    EXPECT_EQ(reg.request_count(), 0u);
}

TEST_F(ReleaseChunked, LocalReadFailureAbortsTheSession) {
    session("u1", "u1");
    const stdfs::path path = dir.path() / "tool.bin";
    test::write_bytes(path, "0123456789");
    try {
        // Hashing succeeds on the ten bytes there are and the session opens; only reading the
        // single chunk of 15 bytes comes up short. Hence no PUT, but one DELETE for the session
        // already opened.
        run(file(path, 15));  // the file is shorter than the size measured
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("reading chunk 0 of tool.bin: ")) << e.what();
    }
    EXPECT_EQ(with_method("PUT").size(), 0u);
    EXPECT_EQ(with_method("DELETE").size(), 1u);
}

TEST_F(ReleaseChunked, CompleteFailureIsReturnedWithoutAbort) {
    session("u1", "u1");
    reg.on("PUT", std::string(kBase) + "/upload/u1/0", Reply::empty(200));
    // Replaces the 201 that session() registered for this route, so it has to come after that
    // call.
    reg.on("POST", std::string(kBase) + "/upload/u1/complete", Reply::json(409, {{"error", "sha mismatch"}}));
    const stdfs::path path = dir.path() / "tool.bin";
    test::write_bytes(path, "0123456789");
    const auto out = run(file(path, 10));
    EXPECT_EQ(out.kind, ChunkedOutcome::Kind::Answered);
    EXPECT_EQ(out.answer.status, 409);
    // Once complete has been asked, its answer goes to the caller whatever the status, and the
    // session is not deleted.
    EXPECT_EQ(with_method("DELETE").size(), 0u);
}

// The verb's chunk size, at the size where the verb starts a session: a
// sparse file, so the time goes to the transfer alone.
class ReleaseChunkedTiming : public ReleaseChunked {};

TEST_F(ReleaseChunkedTiming, NinetyMiBGoesAsTwoFullSizeChunks) {
    // The registry's id is one path segment, whatever it holds.
    session("up/1 x", "up%2F1%20x");
    reg.on_prefix("PUT", std::string(kBase) + "/upload/up%2F1%20x/", Reply::json(200, {{"ok", true}}));
    // 90 MiB, that is 90 * 1048576: one full chunk of 64 MiB (67108864 bytes) and a rest of 26 MiB
    // (27262976 bytes).
    const std::uint64_t size = 94371840;
    const stdfs::path path = sparse_file(dir.path() / "tool.bin", size);
    ChunkedFile f = file(path, size);
    f.platform = "linux";
    f.arch = "x64";

    const ChunkedOutcome out = run(f);
    EXPECT_EQ(out.kind, ChunkedOutcome::Kind::Answered);
    EXPECT_EQ(out.answer.status, 201);
    EXPECT_EQ(out.chunk_count, 2u);

    const auto init = reg.requests_to(std::string(kBase) + "/upload-init");
    ASSERT_EQ(init.size(), 1u);
    // Hashed from the file, which avoids holding a second copy of 90 MiB in the test.
    const std::string hex = core::integrity::sha256_file(path).substr(7);
    EXPECT_EQ(init[0].body, R"({"filename":"tool.bin","size":94371840,"chunk_count":2,"sha256":")" + hex +
                                R"(","platform":"linux","arch":"x64"})");
    const auto puts = with_method("PUT");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].target, std::string(kBase) + "/upload/up%2F1%20x/0");
    EXPECT_EQ(puts[0].body.size(), 67108864u);
    EXPECT_EQ(puts[1].target, std::string(kBase) + "/upload/up%2F1%20x/1");
    EXPECT_EQ(puts[1].body.size(), 27262976u);
    EXPECT_EQ(puts[0].header("content-type"), "application/octet-stream");
    EXPECT_EQ(puts[0].header("authorization"), "Bearer tok");
    const auto complete = reg.requests_to(std::string(kBase) + "/upload/up%2F1%20x/complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].body, "{}");
    EXPECT_TRUE(with_method("DELETE").empty());
    // From 1 MiB up, sizes are printed in MiB; the small files of the other tests show plain
    // bytes.
    EXPECT_EQ(lines, (std::vector<std::string>{"tool.bin: 90.0 MiB -> chunked upload, 2 chunk(s) of up to 64 MiB",
                                               "  chunk 1/2 (64.0 MiB) ok", "  chunk 2/2 (26.0 MiB) ok"}));
    EXPECT_TRUE(waits.empty());
}

}  // namespace
}  // namespace vorl_duvu::commands::release
