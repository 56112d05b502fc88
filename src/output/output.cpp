/*
 * Turns the outcome of a command into output, either as a JSON envelope of status, data and hints
 * or as readable text, depending on the shared JSON_MODE. The success path and the error paths all
 * go through print_envelope. The error paths then throw ExitRequest with code 1 instead of
 * returning, so code after them doesn't run and main turns the exception into the exit status.
 */
#include "output/output.hpp"

#include <cstdio>

#include "core/std_streams.hpp"
#include "hints/catalog.hpp"
#include "hints/error_map.hpp"

namespace vorl_duvu::output {

// Every line is whole and flushed when the call returns, so a process that
// ends right after never loses one. A failed write is kept for the exit
// status (core/std_streams); a closed pipe ends us through SIGPIPE.
using core::std_streams::write_line;

void note(std::string_view text) { write_line(stderr, text); }

void print_text(std::string_view text) { core::std_streams::write(stdout, text); }

void print_envelope(std::string_view status, Json data, hints::Hints hints, bool to_stderr) {
    std::FILE* stream = to_stderr ? stderr : stdout;
    if (JSON_MODE) {
        std::string text;
        // Building and serialising happen before any write, so if either throws, the reader still
        // gets one valid JSON object and no half-written one.
        try {
            Json envelope = Json::object();
            envelope["status"] = status;
            envelope["data"] = std::move(data);
            if (!hints.empty()) {
                Json list = Json::array();
                for (const auto& h : hints) list.push_back(h.to_json());
                envelope["hints"] = std::move(list);
            }
            text = core::json::to_pretty(envelope);
        } catch (const std::exception&) {
            text = R"({"status":"error"})";
        }
        write_line(stream, text);
        return;
    }
    // In readable form null data prints nothing, and hints go to stderr even on success, which
    // keeps stdout to the data alone.
    if (!data.is_null()) write_line(stream, core::json::to_pretty(data));
    for (const auto& h : hints) write_line(stderr, h.render_human());
}

void emit(Json data, hints::Hints hints) {
    // Must come before the call below, which moves data away.
    auto derived = hints::catalog::from_success_body_with(data);
    hints::merge_new_codes(hints, std::move(derived));
    print_envelope("ok", std::move(data), std::move(hints), false);
}

void fail(Json data, hints::Hints hints) {
    print_envelope("error", std::move(data), std::move(hints), true);
    throw ExitRequest{1};
}

hints::Hints error_hints(std::uint16_t status, const Json& body) {
    auto list = hints::error_map::from_response(status, body);
    hints::merge_new_codes(list, hints::catalog::from_hints_array(body));
    return list;
}

void emit_error(std::uint16_t status, const Json& body) {
    Json data = Json::object();
    data["http_status"] = status;
    data["response"] = body;
    print_envelope("error", std::move(data), error_hints(status, body), true);
    throw ExitRequest{1};
}

void print_error_and_exit(const std::exception& error) {
    const std::string message = error.what();
    Json data = Json::object();
    data["error"] = message;
    // Exceptions of other types give a null pointer here and so carry no transport text; their
    // hints rest on the message alone.
    const auto* ours = dynamic_cast<const Error*>(&error);
    const auto transport = ours ? ours->transport_text() : std::nullopt;
    print_envelope("error", std::move(data), hints::error_map::from_error(message, transport), true);
    throw ExitRequest{1};
}

}  // namespace vorl_duvu::output
