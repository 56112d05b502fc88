// Issue addresses turned into the registry's global discussion ids.

#include <fmt/format.h>

#include "commands/issue/issue.hpp"
#include "commands/thread_ref.hpp"
#include "core/error.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::issue {

namespace read = core::json::read;

namespace {

// Turns the address a user typed into the global discussion id that the thread routes take.
// resolve_issue_id gets a page and a number, either given apart or parsed from the address, and
// lookup_per_page_issue asks the registry for the id, which issue_id_of reads from the answer. An
// address that does not parse ends here instead, with no request sent and with a different hint
// for a bare number than for any other text.
[[noreturn]] void refuse(std::string_view address) {
    const std::string given(address);
    // The test uses the trimmed text, so " 42 " counts as bare too, while the messages quote the
    // address as it was given.
    const bool bare = thread_ref::is_number(core::text::trim(address));
    auto hint = bare ? hints::Hint::error("BARE_ISSUE_NUMBER",
                                          fmt::format("'{}' is a bare number, and issue numbers are per-page "
                                                      "ordinals: the global-id route would answer 200 with a "
                                                      "DIFFERENT page's thread whenever that id exists, so the CLI "
                                                      "refuses to guess",
                                                      given))
                           .with_action(
                               "say which page the issue is on (<owner>/<slug>#<number>), or paste the "
                               "issue URL")
                           .with_cmd("zuvu-zuzi issue view <owner>/<slug>#" + core::shell::quote(given))
                     : hints::Hint::error("UNRECOGNIZED_ISSUE_REF",
                                          fmt::format("'{}' is not a recognizable issue reference", given))
                           .with_action(
                               "use <owner>/<slug>#<number> or paste the issue URL; for a page's whole "
                               "list, use issue list")
                           .with_cmd("zuvu-zuzi issue list " + core::shell::quote(given));
    hints::Hints list;
    list.push_back(std::move(hint));
    output::fail(Json{{"given", given}}, std::move(list));
}

}  // namespace

void require_route_element(std::string_view value, std::string_view what) {
    // The client refuses such a segment anyway; saying which argument it was
    // beats naming a path the user never typed.
    if (value.empty() || value == "." || value == "..")
        throw Error(
            fmt::format("{} '{}' cannot be used in a route: it must not be empty, \".\" or \"..\"", what, value));
}

std::optional<std::string> issue_id_of(const Json& answer) {
    // The nested record wins outright: if it has no usable id, an "id" at the top level is not
    // tried.
    const Json* record = read::member(answer, "discussion");
    if (!record) record = &answer;
    // Only a string or a count: null, true, an object or an array would
    // travel as their JSON text ("/api/discussions/null"), reaching a thread
    // nobody named.
    std::optional<std::string> text = read::text(record, "id");
    // A numeric id becomes its decimal text, so 57 gives "57" and fits the route like a string id.
    if (!text)
        if (auto number = read::count(record, "id")) text = std::to_string(*number);
    // Percent-encoding leaves dots as they are, so "." and ".." would still act as path steps in a
    // route.
    if (!text || text->empty() || *text == "." || *text == "..") return std::nullopt;
    return text;
}

std::string lookup_per_page_issue(const client::DuvuClient& client, std::string_view page, std::string_view number) {
    // The number may be raw text from `view`'s second argument, not only one that parse_issue_ref
    // has accepted.
    require_route_element(number, "issue number");
    const Json answer = get_ok(client,
                               fmt::format("/api/pages/{}/issues/{}", common::pkg_path_segment(page), enc(number)));
    auto id = issue_id_of(answer);
    if (!id) throw Error(fmt::format("could not resolve {}#{}: the page issue lookup returned no id", page, number));
    return *id;
}

std::string resolve_issue_id(const client::DuvuClient& client, std::string_view address,
                             const std::optional<std::string>& number) {
    // Must come before the parsing: here the address is just <owner>/<slug>, which is no issue
    // reference and would be refused.
    if (number) return lookup_per_page_issue(client, address, *number);
    if (auto ref = parse_issue_ref(address)) return lookup_per_page_issue(client, ref->page, ref->number);
    refuse(address);
}

}  // namespace vorl_duvu::commands::issue
