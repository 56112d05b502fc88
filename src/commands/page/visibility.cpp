// `page visibility`: show or set one page's four axes, or set the page axis
// of many pages at once in chunks the registry accepts.

#include <cstdint>

#include <fmt/format.h>

#include "commands/common.hpp"
#include "commands/page/page.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::page {

namespace read = core::json::read;
using hints::Hint;

namespace {

// Caps how many failures the hint spells out; the results array in the output still holds them
// all.
constexpr std::size_t kFailureLines = 25;
constexpr std::size_t kBatchChunk = 100;
// Ceiling for the running update count. It lies far inside the range of std::int64_t, so the casts
// between signed and unsigned in batch() keep their value.
constexpr std::uint64_t kCountLimit = std::uint64_t{1} << 53;
constexpr std::string_view kApproval = "APPROVAL_REQUIRED";
constexpr std::string_view kNeedsValue =
    "batch mode needs the value: zuvu-zuzi page visibility --batch <refs> public|private";

// The match is exact and case-sensitive: "Public" is not an axis word.
bool is_axis_word(std::string_view word) { return word == "public" || word == "private"; }

// Turns a preset name into the complete request body, or nothing for an unknown name, which
// single() reports. The open preset sends source_visibility as an explicit JSON null, which is not
// the same as leaving the key out.
std::optional<Json> preset_body(std::string_view preset) {
    // All four keys are written whatever their values, so a preset body is never empty and
    // single() can't mistake it for a request to show the log.
    const auto row = [](Json visibility, Json source, Json release, Json pkg) {
        Json body = Json::object();
        body["visibility"] = std::move(visibility);
        body["source_visibility"] = std::move(source);
        body["release_visibility"] = std::move(release);
        body["pkg_visibility"] = std::move(pkg);
        return body;
    };
    if (preset == "open" || preset == "public") return row("public", nullptr, "public", "public");
    if (preset == "licensed") return row("public", "private", "public", "public");
    if (preset == "private" || preset == "preview") return row("private", "private", "private", "private");
    return std::nullopt;
}

// Checks the options, builds one body from either the preset or the separate axis options, then
// posts it. The checks come before any request, so a contradictory command line changes nothing.
void single(const client::DuvuClient& client, const Visibility& verb) {
    const std::string& reference = *verb.reference;
    if (verb.value && !is_axis_word(*verb.value)) throw Error("visibility must be 'public' or 'private'");
    if (verb.pkg && !is_axis_word(*verb.pkg)) throw Error("--pkg must be 'public' or 'private'");
    if (verb.public_releases && verb.private_releases)
        throw Error("pass only one of --public-releases / --private-releases");
    if (verb.hide_source && verb.show_source) throw Error("pass only one of --hide-source / --show-source");
    Json body = Json::object();
    hints::Hints list;
    if (verb.preset) {
        auto row = preset_body(*verb.preset);
        if (!row)
            throw Error(fmt::format(
                "unknown preset '{}'. Use open (alias: public) | licensed | private (alias: preview).", *verb.preset));
        // A preset sets all four axes: an axis also named on the command line
        // would be silently overridden, possibly making the page public.
        if (verb.value || verb.public_releases || verb.private_releases || verb.hide_source || verb.show_source ||
            verb.pkg)
            throw Error(
                fmt::format("--preset {} sets all four axes; pass either the preset or VALUE / "
                            "--public-releases / --private-releases / --hide-source / --show-source / --pkg",
                            *verb.preset));
        body = std::move(*row);
        if (*verb.preset == "preview")
            list.push_back(Hint::info("PRESET_PREVIEW_IS_PRIVATE",
                                      "preview is an alias of --preset private (identical axes). Decided against a "
                                      "distinct preview tier, so this will never diverge; prefer --preset private, "
                                      "whose name says what you get"));
    } else {
        // Only the axes that were named get a key. With just --hide-source the body is
        // {"source_visibility": "private"} and says nothing about the other three.
        if (verb.value) body["visibility"] = *verb.value;
        if (verb.public_releases) body["release_visibility"] = "public";
        if (verb.private_releases) body["release_visibility"] = nullptr;
        if (verb.hide_source) body["source_visibility"] = "private";
        if (verb.show_source) body["source_visibility"] = "public";
        if (verb.pkg) body["pkg_visibility"] = *verb.pkg;
    }
    // Neither a preset nor an axis was given, so this is the "show" form: it reads the visibility
    // log instead of posting an empty change.
    if (body.empty()) {
        emit_get(client, page_route(reference, "/visibility-log"));
        return;
    }
    output::emit(ok_body(client.send_raw("POST", page_route(reference, "/visibility"), std::move(body))),
                 std::move(list));
}

// The value word of a batch and whether REFERENCE names a page too.
std::string batch_value(const Visibility& verb) {
    // With a single positional word the value arrives in REFERENCE: `--batch a/x,a/y public`
    // leaves verb.value unset and REFERENCE as "public". With two words REFERENCE may be a further
    // page, which batch() then adds to the list.
    const auto& ref = verb.reference;
    if (verb.value) {
        if (!is_axis_word(*verb.value))
            throw Error(fmt::format("batch visibility must be 'public' or 'private' (got '{}')", *verb.value));
        // `private public --batch ...`: two value words that disagree.
        if (ref && is_axis_word(*ref) && *ref != *verb.value)
            throw Error(
                fmt::format("batch visibility got two values ('{}' and '{}'); pass exactly one of public | "
                            "private",
                            *ref, *verb.value));
        // Two equal words agree, so `public public` simply means public.
        return *verb.value;
    }
    if (!ref) throw Error(std::string(kNeedsValue));
    if (is_axis_word(*ref)) return *ref;
    // A slash marks a page reference, so here the value is missing rather than misspelled; a word
    // without one is reported as a bad value below.
    if (ref->find('/') != std::string::npos) throw Error(std::string(kNeedsValue));
    throw Error(fmt::format("batch visibility must be 'public' or 'private' (got '{}')", *ref));
}

// The approval code is tested before the error text, so a page waiting for approval gets the
// explanation of what happens next instead of the registry's own message.
std::string reason_of(const Json& failure) {
    if (read::text(&failure, "code") == kApproval)
        return "sensitive page; a pending approval request was filed, a manager approves from the page's Visibility "
               "panel in a browser";
    return read::text(&failure, "error").value_or("failed");
}

// The BATCH_PARTIAL or BATCH_FAILED hint for the results that did not update.
std::optional<Hint> failure_hint(const Json& results) {
    // These point into `results`, which must stay unchanged while the list is in use.
    std::vector<const Json*> failures;
    // Only a literal true counts as updated; a result with no "ok" at all is a failure.
    for (const auto& r : results)
        if (!(read::member(r, "ok") && *read::member(r, "ok") == Json(true))) failures.push_back(&r);
    if (failures.empty()) return std::nullopt;
    std::string lines;
    bool approval = false;
    bool ambiguous = false;
    // This loop gathers the text and the two flags together; the flags pick the advice given
    // below.
    for (std::size_t i = 0; i < failures.size(); ++i) {
        const Json& f = *failures[i];
        if (read::text(&f, "code") == kApproval) approval = true;
        if (read::text(&f, "error").value_or("").find("ambiguous") != std::string::npos) ambiguous = true;
        // Skips the text but keeps looping: a failure past the cap can still be the one that needs
        // approval or is ambiguous, and the advice depends on that.
        if (i >= kFailureLines) continue;
        if (!lines.empty()) lines += "; ";
        lines += fmt::format("{}: {}", read::text(&f, "ref").value_or("?"), reason_of(f));
    }
    const std::size_t f = failures.size();
    // With 30 failures the hint lists 25 and ends in "(+5 more in results)".
    const std::string more = f > kFailureLines ? fmt::format(" (+{} more in results)", f - kFailureLines) : "";
    const std::string approval_action =
        "sensitive-flagged refs were NOT changed and now have pending approval requests (browser-only by design; do "
        "not retry them); ";
    // Fewer failures than results means something was updated, hence a warning; otherwise the
    // error below. Approval outranks ambiguity when both occur, since those refs must not be
    // retried.
    if (f < results.size()) {
        std::string action =
            approval    ? approval_action + "re-run the rest once fixed"
            : ambiguous ? "qualify ambiguous refs as owner/slug and re-run with only the failed refs; a ref you cannot "
                          "manage reports as not found by design"
                        : "re-run with only the failed refs once fixed; a ref you cannot manage reports as not found "
                          "by design";
        return Hint::warn("BATCH_PARTIAL",
                          fmt::format("{} of {} ref(s) did not update: {}{}", f, results.size(), lines, more))
            .with_action(std::move(action));
    }
    return Hint::error("BATCH_FAILED", fmt::format("none of the {} ref(s) updated: {}{}", f, lines, more))
        .with_action(approval
                         ? approval_action + "check the other refs (owner/slug) and that this token can manage them"
                         : "check the refs (owner/slug) and that this token can manage them");
}

// Counts are signed so a registry that reports more updates than results
// can never wrap "failed" around; a negative difference shows as 0.
std::int64_t failed_count(std::int64_t total, std::int64_t updated) { return total > updated ? total - updated : 0; }

// Settles the refs and the value, posts the refs chunk by chunk in order, and merges the answers
// into one summary. Chunks are separate requests and nothing here rolls one back, so a failure
// after the first chunk has to report what was already applied.
void batch(const client::DuvuClient& client, const Visibility& verb) {
    if (verb.public_releases || verb.private_releases || verb.hide_source || verb.show_source || verb.pkg ||
        verb.preset)
        throw Error(
            "batch mode sets the page axis only (public|private); the release/source/pkg axes and presets "
            "are per-page: run page visibility <ref> for those");
    std::vector<std::string> refs = collect_batch_refs(verb.batch, verb.batch_file);
    const std::string value = batch_value(verb);
    // Both words were given and REFERENCE is not a value word, so it names one more page to
    // update.
    if (verb.value && verb.reference && !is_axis_word(*verb.reference)) {
        bool listed = false;
        // Compared without regard to ASCII case, so `Owner/A` is not added again when the batch
        // already lists `owner/a`.
        for (const auto& r : refs)
            if (core::text::iequals_ascii(r, *verb.reference)) listed = true;
        if (!listed) refs.insert(refs.begin(), *verb.reference);
    }
    if (refs.empty())
        throw Error("no refs to update: pass --batch owner/a,owner/b (or - for stdin) and/or --batch-file <path>");

    // Rounds up: 250 refs give (250 + 99) / 100 = 3 chunks, and 200 give 299 / 100 = 2, with no
    // empty chunk at the end.
    const std::size_t chunks = (refs.size() + kBatchChunk - 1) / kBatchChunk;
    hints::Hints list;
    if (chunks > 1)
        list.push_back(Hint::info("BATCH_CHUNKED",
                                  fmt::format("{} refs sent as {} calls of up to {} (the server's per-call cap); one "
                                              "merged result below",
                                              refs.size(), chunks, kBatchChunk)));
    const auto requested = static_cast<std::int64_t>(refs.size());
    std::int64_t updated = 0;
    Json results = Json::array();
    // Once a chunk was applied, a failure must say what already changed.
    const auto abort = [&](Json status_or_error, Json response, std::string cause, hints::Hints more) {
        // If 250 refs were requested and the second chunk fails after 100 updates, this reports
        // updated 100 and failed 150, which includes refs that were never sent. The lambda moves
        // `list` away at its end, so nothing may use the list after it.
        Json data = Json::object();
        data["requested"] = requested;
        data["updated"] = updated;
        data["failed"] = failed_count(requested, updated);
        data["results"] = results;
        // A number is the HTTP status of an answer that came back; anything else is the message of
        // an Error caught while sending.
        if (status_or_error.is_number())
            data["http_status"] = std::move(status_or_error);
        else
            data["error"] = std::move(status_or_error);
        // Null stands for "no answer arrived", and the key is then left out.
        if (!response.is_null()) data["response"] = std::move(response);
        list.push_back(Hint::error("BATCH_ABORTED",
                                   fmt::format("a later chunk failed ({}); {} ref(s) from earlier chunks were already "
                                               "updated",
                                               cause, updated)));
        for (auto& h : more) list.push_back(std::move(h));
        output::fail(std::move(data), std::move(list));
    };
    for (std::size_t c = 0; c < chunks; ++c) {
        Json body = Json::object();
        Json chunk = Json::array();
        // The minimum cuts the last chunk short: for 250 refs, chunk 2 runs from index 200 to 249.
        for (std::size_t i = c * kBatchChunk; i < std::min(refs.size(), (c + 1) * kBatchChunk); ++i)
            chunk.push_back(refs[i]);
        body["refs"] = std::move(chunk);
        body["visibility"] = value;
        client::Response answer;
        try {
            answer = client.send_raw("POST", "/api/pages/batch/visibility", std::move(body));
        } catch (const Error& e) {
            // Nothing has been applied before the first chunk, so the original error is passed on
            // unchanged.
            if (c == 0) throw;
            abort(Json(std::string(e.what())), Json(nullptr), e.what(), {});
        }
        if (!is_success(answer.status)) {
            // The same distinction for an HTTP failure: the first chunk gets the ordinary error
            // output, while a later one adds the registry's answer and its hints to the abort
            // report.
            if (c == 0) output::emit_error(answer.status, answer.body);
            abort(Json(answer.status), answer.body, fmt::format("HTTP {}", answer.status),
                  output::error_hints(answer.status, answer.body));
        }
        // A count no registry could mean saturates instead of overflowing.
        const std::uint64_t count = read::count(&answer.body, "updated").value_or(0);
        // `updated` never exceeds kCountLimit, so the subtraction can't wrap. If it stood 5 below
        // the limit and the registry reported 10, only 5 would be added.
        updated += static_cast<std::int64_t>(
            std::min<std::uint64_t>(count, kCountLimit - static_cast<std::uint64_t>(updated)));
        if (const Json* rs = read::array(&answer.body, "results"))
            for (const auto& r : *rs) results.push_back(r);
    }
    if (auto hint = failure_hint(results)) list.push_back(std::move(*hint));
    Json summary = Json::object();
    summary["requested"] = requested;
    summary["updated"] = updated;
    // Measured against the results that came back: 100 results with 97 updates give 3 failed. The
    // size has to be read before `results` is moved into the summary two lines down.
    summary["failed"] = failed_count(static_cast<std::int64_t>(results.size()), updated);
    summary["visibility"] = value;
    summary["results"] = std::move(results);
    // A batch that updated nothing is reported as a failure, with the same summary and hints a
    // success would carry.
    if (updated == 0) output::fail(std::move(summary), std::move(list));
    output::emit(std::move(summary), std::move(list));
}

}  // namespace

// Either batch option selects batch mode, so --batch-file works without --batch.
void visibility(const client::DuvuClient& client, const Visibility& verb) {
    if (verb.batch || verb.batch_file)
        batch(client, verb);
    else
        single(client, verb);
}

}  // namespace vorl_duvu::commands::page
