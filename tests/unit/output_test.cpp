/*
 * Checks how a hint becomes JSON or plain lines, and how an answer with its data and hints is
 * printed, on which stream and with which exit code. Each envelope test makes an output call
 * inside capture_output, whose first argument selects JSON mode, and then inspects the recorded
 * out, err and exit_code. Text is compared byte for byte where layout matters and parsed back
 * where only the content does. Hints come from the caller or are derived from the printed data or
 * error, and a merge test covers joining two such lists by code.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"
#include "support/captured_output.hpp"

using namespace vorl_duvu;
using hints::Hint;

using test::capture_output;

TEST(Hint, JsonKeyOrderAndHumanRendering) {
    auto bare = Hint::warn("RATE_LIMITED", "slow down");
    EXPECT_EQ(core::json::to_compact(bare.to_json()),
              R"({"level":"warn","code":"RATE_LIMITED","message":"slow down"})");
    EXPECT_EQ(bare.render_human(), "warning [RATE_LIMITED]: slow down");

    // Builders applied out of order still serialise as action, data, cmd.
    auto full = Hint::error("X", "m").with_cmd("zuvu-zuzi doctor").with_data(Json{{"n", 1}}).with_action("first");
    // A second with_action replaces the first instead of adding to it, so only "second" appears in
    // both forms below.
    full = std::move(full).with_action("second");
    EXPECT_EQ(core::json::to_compact(full.to_json()),
              R"({"level":"error","code":"X","message":"m","action":"second","data":{"n":1},"cmd":"zuvu-zuzi doctor"})");
    // The plain form leaves out data: n = 1 is in the JSON but has no line here. The last line
    // carries no newline of its own.
    EXPECT_EQ(full.render_human(), "error [X]: m\n  -> second\n  $ zuvu-zuzi doctor");

    // An info hint reads as "hint" in plain text, though its JSON level stays "info".
    EXPECT_EQ(Hint::info("C", "m").with_cmd("run").render_human(), "hint [C]: m\n  $ run");
    // A present empty action still renders its line.
    EXPECT_EQ(Hint::info("C", "m").with_action("").render_human(), "hint [C]: m\n  -> ");
    EXPECT_EQ(core::json::to_compact(Hint::info("C", "m").with_action("").to_json()),
              R"({"level":"info","code":"C","message":"m","action":""})");
}

TEST(Hint, MergeDropsOnlyDerivedCodesAlreadyPresent) {
    hints::Hints base{Hint::info("A", "given"), Hint::info("A", "dup kept")};
    // Codes are checked against the list as it stood before the merge. The derived A is dropped,
    // but both B hints get in although they share a code: 2 given + 3 derived - 1 dropped = 4.
    hints::merge_new_codes(base, {Hint::info("A", "derived"), Hint::warn("B", "b"), Hint::warn("B", "b2")});
    ASSERT_EQ(base.size(), 4u);
    EXPECT_EQ(base[0].message, "given");
    EXPECT_EQ(base[1].message, "dup kept");
    EXPECT_EQ(base[2].message, "b");
    EXPECT_EQ(base[3].message, "b2");
}

TEST(Envelope, HumanModePrintsDataOnTheRightStreamAndHintsOnStderr) {
    auto ok = capture_output(false, [] { output::emit(Json{{"a", 1}}); });
    EXPECT_EQ(ok.out, "{\n  \"a\": 1\n}\n");
    EXPECT_EQ(ok.err, "");
    // A successful emit leaves the exit code at -1, while fail sets it to 1.
    EXPECT_EQ(ok.exit_code, -1);

    // Null data prints nothing in human mode, not even the word null, whereas the JSON envelope
    // still writes it as "data": null.
    auto nulldata = capture_output(false, [] {
        output::print_envelope("ok", nullptr,
                               {Hint::info("ONE", "first"), Hint::warn("TWO", "second").with_action("do").with_cmd("c")},
                               false);
    });
    EXPECT_EQ(nulldata.out, "");
    EXPECT_EQ(nulldata.err, "hint [ONE]: first\nwarning [TWO]: second\n  -> do\n  $ c\n");

    // On failure the data moves to stderr, ahead of the hints, so a reader of stdout never takes
    // an error object for an answer.
    auto failed = capture_output(false, [] { output::fail(Json{{"error", "nope"}}, {Hint::error("E", "bad")}); });
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "{\n  \"error\": \"nope\"\n}\nerror [E]: bad\n");
    EXPECT_EQ(failed.exit_code, 1);
}

TEST(Envelope, JsonModeWholeEnvelopeOnOneStream) {
    auto ok = capture_output(true, [] { output::emit(Json::array(), {Hint::info("H", "m")}); });
    EXPECT_EQ(ok.out,
              "{\n  \"status\": \"ok\",\n  \"data\": [],\n  \"hints\": [\n    {\n      \"level\": \"info\",\n"
              "      \"code\": \"H\",\n      \"message\": \"m\"\n    }\n  ]\n}\n");
    EXPECT_EQ(ok.err, "");

    // No hints: exactly status and data.
    auto failed = capture_output(true, [] { output::fail(Json{{"error", "x"}}); });
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "{\n  \"status\": \"error\",\n  \"data\": {\n    \"error\": \"x\"\n  }\n}\n");
    EXPECT_EQ(failed.exit_code, 1);

    // "unavailable" printed with the flag cleared goes to stdout.
    auto unavailable = capture_output(true, [] { output::print_envelope("unavailable", nullptr, {}, false); });
    EXPECT_EQ(unavailable.out, "{\n  \"status\": \"unavailable\",\n  \"data\": null\n}\n");
}

// The data's own advice is derived and appended after the caller's hints,
// except for codes the caller already gave.
TEST(Envelope, EmitAppendsTheDatasAdviceAfterTheGivenHints) {
    const Json data = core::json::parse(
        R"({"code": "REPO_NOT_MATERIALIZED", "hint": "repo build failed", "hints": [{"code": "WIDGETS_AVAILABLE", "message": "w"}, {"message": "s"}]})");
    auto c = capture_output(true, [&] {
        output::emit(data, {Hint::error("REPO_NOT_MATERIALIZED", "given"), Hint::info("MINE", "m")});
    });
    EXPECT_EQ(c.exit_code, -1);
    EXPECT_EQ(c.err, "");
    const Json env = core::json::parse(c.out);
    // The advice is copied out of the data, not moved: its own "hint" and "hints" keys are still
    // printed.
    EXPECT_EQ(core::json::to_compact(env["data"]), core::json::to_compact(data));
    // "repo build failed" gets no entry because the caller already gave that code.
    // WIDGETS_AVAILABLE gains a command the data did not hold, and the entry without a code
    // becomes SERVER_HINT.
    EXPECT_EQ(core::json::to_compact(env["hints"]),
              R"([{"level":"error","code":"REPO_NOT_MATERIALIZED","message":"given"},{"level":"info","code":"MINE","message":"m"},)"
              R"({"level":"info","code":"WIDGETS_AVAILABLE","message":"w","cmd":"zuvu-zuzi widgets"},{"level":"info","code":"SERVER_HINT","message":"s"}])");
}

TEST(Envelope, ErrorAnswersCarryStatusAndTheBodyUnchanged) {
    auto raw = capture_output(true, [] { output::emit_error(502, Json{{"raw", "<html>bad\xff</html>"}}); });
    EXPECT_EQ(raw.exit_code, 1);
    EXPECT_EQ(raw.out, "");
    auto printed = core::json::parse(raw.err);
    EXPECT_EQ(printed["status"], "error");
    // The body is nested whole under "response" beside the HTTP status, so its keys cannot collide
    // with the envelope's own.
    EXPECT_EQ(printed["data"]["http_status"], 502);
    // Invalid UTF-8 in the body is replaced rather than losing the envelope.
    EXPECT_EQ(printed["data"]["response"]["raw"], "<html>bad\xEF\xBF\xBD</html>");
}

TEST(Envelope, ErrorValueIsPrintedWithItsWholeChain) {
    Error e("Connection refused");
    // Context goes in front of the message, joined by ": ", so the text added last is read first.
    e.context("GET http://127.0.0.1:1/api/x");
    auto c = capture_output(true, [&] { output::print_error_and_exit(e); });
    EXPECT_EQ(c.exit_code, 1);
    EXPECT_EQ(core::json::parse(c.err)["data"]["error"], "GET http://127.0.0.1:1/api/x: Connection refused");
}

// The network advice follows the client's mark and reads the transport's
// own words only: the operation's context line around them (a URL holding
// "reachable") never adds it, and an unmarked error holding such words
// gets none.
TEST(Envelope, NetworkAdviceOnlyForAMarkedTransportFailure) {
    struct Case {
        const char* name;
        Error error;
        std::vector<std::string> codes;
    };
    // The error is taken by value, so marking it leaves refused as it was for the check at the
    // end. Order matters here: context added before the mark counts as the transport's words, and
    // the URL added after it does not.
    auto marked = [](Error e) {
        e.mark_transport_failure();
        e.context("GET http://r.example/api/pages/a/reachable");
        return e;
    };
    Error refused("Connection refused");
    refused.context("Couldn't connect to server");
    Error unmarked("Connection refused");
    unmarked.context("Couldn't connect to server");
    const std::vector<Case> cases = {
        {"marked, connect failure", marked(refused), {"NETWORK"}},
        {"marked, certificate failure", marked(Error("SSL certificate problem: self-signed certificate")), {}},
        {"not marked", unmarked, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = capture_output(true, [&] { output::print_error_and_exit(c.error); });
        std::vector<std::string> codes;
        const Json env = core::json::parse(out.err);
        // The key is absent when there are no hints. codes then stays empty, which is what the
        // last two rows expect.
        if (env.contains("hints"))
            for (const auto& h : env["hints"]) codes.push_back(h["code"].get<std::string>());
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(env["data"]["error"], c.error.what());
    }
    EXPECT_EQ(marked(refused).transport_text(), "Couldn't connect to server: Connection refused");
    EXPECT_EQ(unmarked.transport_text(), std::nullopt);
}

// Registry texts shown as plain lines can neither add lines of their own nor
// reach the terminal as escape sequences.
TEST(Hint, HumanRenderingKeepsRegistryTextOnItsLine) {
    // The last literal is split because a hex escape takes in every hex digit that follows it, so
    // the 1 would otherwise become part of \x9b.
    auto h = Hint::warn("X\x1b[2J", "line one\nerror [FAKE]: forged\x07").with_action("do\r\tit").with_cmd("run \x9b" "1m");
    // Newline, carriage return and tab each turn into one space, hence the two spaces in "do  it".
    // The escape, the bell and the stray byte 0x9b each turn into U+FFFD, and the rest of the
    // sequence is left as ordinary characters.
    EXPECT_EQ(h.render_human(),
              "warning [X\xEF\xBF\xBD[2J]: line one error [FAKE]: forged\xEF\xBF\xBD\n  -> do  it\n  $ run \xEF\xBF\xBD" "1m");
    // The JSON form keeps the texts as they are.
    EXPECT_EQ(h.to_json()["message"], "line one\nerror [FAKE]: forged\x07");
}
