/*
 * Guards the permanent deletion of a page behind a typed confirmation. A confirmation passed in
 * goes straight to the DELETE; otherwise the page is looked up, a warning with its counts is
 * shown, and one line is read. Either way the typed text, not the name found by the lookup, is
 * sent along for the registry to judge. A lookup answer that cannot be worked with is returned in
 * place of the DELETE's.
 */
#include "commands/hard_delete.hpp"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/std_streams.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::common {

namespace {

using core::json::read::member;

// `segment` goes into the path unchanged and must already be fit for a route. The typed text is
// trimmed and then encoded, so a character such as "&" in it cannot begin another query parameter.
client::Response send_delete(const client::DuvuClient& client, std::string_view segment, std::string_view typed) {
    const auto path = fmt::format("/api/pages/{}?hard=true&confirm={}", segment,
                                  percent_encode(core::text::trim(typed)));
    return client.send_raw("DELETE", path);
}

// The first of the two places that holds `key` decides.
std::optional<std::uint64_t> count_from(const Json& first, const Json& second, std::string_view key) {
    // A value found in `first` settles the matter even when it is not a usable count; `second` is
    // consulted only when the key is absent from `first`.
    const Json* v = member(first, key);
    if (v == nullptr) v = member(second, key);
    return v == nullptr ? std::nullopt : core::json::as_count(*v);
}

// One line of `in` without its line feed; none at the end of input.
std::optional<std::string> read_line(std::FILE* in) {
    std::string line;
    for (;;) {
        // Kept as an int so that EOF stays distinct from the byte 0xFF.
        const int c = std::fgetc(in);
        if (c == EOF) {
            // EOF stands for both a read error and the end of input. An error throws even if part
            // of a line was read, so a cut-off answer is not taken as a confirmation.
            if (std::ferror(in)) throw_os_error(errno, "reading the confirmation from standard input");
            if (line.empty()) return std::nullopt;
            // A last line without a line feed still counts as an answer, as when the text is piped
            // in.
            return line;
        }
        if (c == '\n') return line;
        line.push_back(static_cast<char>(c));
    }
}

}  // namespace

bool is_owner_slug_segment(std::string_view segment) {
    // "ann/notes" qualifies, while "pg_12" does not. The slash has to be present literally in the
    // segment.
    return segment.find('/') != std::string_view::npos && !segment.starts_with("pg_");
}

// `expected` is printed as given, so the caller reduces it to one line first. With 3 releases and
// an unknown dependent count the line reads "releases: 3   dependents: ?".
std::string hard_delete_warning(std::string_view expected, std::optional<std::uint64_t> releases,
                                std::optional<std::uint64_t> dependents) {
    auto shown = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("?"); };
    std::string text = "\n";
    text += fmt::format("HARD DELETE of {}\n", expected);
    text += "  IRREVERSIBLE and not recoverable from backups: the repo and the release tarballs are not backed up.\n";
    if (releases || dependents)
        text += fmt::format("  releases: {}   dependents: {}\n", shown(releases), shown(dependents));
    text +=
        "  To move the page use `zuvu-zuzi repo transfer` or `repo rename`; without --hard the delete is "
        "reversible.\n";
    text += "\n";
    text += fmt::format("Type or paste {} to confirm (Enter aborts): ", expected);
    return text;
}

client::Response hard_delete_gated(const client::DuvuClient& client, std::string_view segment,
                                   const std::optional<std::string>& confirm_hard) {
    // Prompting on stderr keeps the question out of the result on stdout.
    return hard_delete_gated(client, segment, confirm_hard, stdin, stderr);
}

client::Response hard_delete_gated(const client::DuvuClient& client, std::string_view segment,
                                   const std::optional<std::string>& confirm_hard, std::FILE* in, std::FILE* prompt) {
    // Comes before the JSON check so that --json together with --confirm-hard works; no lookup or
    // prompt happens on this path.
    if (confirm_hard) return send_delete(client, segment, *confirm_hard);
    if (output::JSON_MODE)
        throw Error(
            "a hard delete needs the exact <owner>/<slug> typed or pasted back; under --json pass it with "
            "--confirm-hard <owner>/<slug> (nothing was deleted)");

    auto lookup = client.send_raw("GET", fmt::format("/api/pages/{}?include_deleted=1", segment));
    const bool owner_slug = is_owner_slug_segment(segment);
    const bool not_resolved = lookup.status == 404;
    const bool found = is_success(lookup.status);
    // A 404 for an owner/slug goes on, because the name to type is known from the segment itself.
    // A 404 for a public id, or another failure, ends here with the lookup's answer.
    if (!found && !(not_resolved && owner_slug)) return lookup;

    const Json* page_member = member(lookup.body, "page");
    // The page may be nested under "page" or be the body itself. The reference points into
    // `lookup`, which has to outlive it.
    const Json& page = page_member ? *page_member : lookup.body;
    std::string expected;
    auto owner = core::json::get_string(page, "owner");
    auto slug = core::json::get_string(page, "slug");
    // The registry's own owner and slug win over the segment, so a page given by id still shows
    // the name to type.
    if (owner && slug)
        expected = fmt::format("{}/{}", *owner, *slug);
    else if (owner_slug)
        expected = std::string(segment);
    else
        throw Error(fmt::format("could not resolve {} to an <owner>/<slug>; nothing was deleted", segment));

    if (not_resolved)
        core::std_streams::write(
            prompt,
            "  (the page did not resolve through the read route: it may already be soft-deleted; the server "
            "will judge the reference)\n");
    core::std_streams::write(
        prompt, hard_delete_warning(core::text::one_line(expected), count_from(page, lookup.body, "release_count"),
                                    count_from(lookup.body, page, "dependent_count")));

    // End of input and a blank line both abort before the DELETE is sent.
    auto line = read_line(in);
    if (!line || core::text::trim(*line).empty())
        throw Error(fmt::format("aborted: nothing was deleted (to skip the prompt pass --confirm-hard {})", expected));
    return send_delete(client, segment, *line);
}

}  // namespace vorl_duvu::commands::common
