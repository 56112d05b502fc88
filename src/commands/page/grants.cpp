// `page share` and `page shares`: read grants on a private page.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "commands/page/page.hpp"
#include "core/error.hpp"
#include "core/shell.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::page {

namespace read = core::json::read;
using hints::Hint;

namespace {

// The --user text without its leading "@"s; nothing else is trimmed.
std::string handle_of(std::string_view user) {
    while (!user.empty() && user.front() == '@') user.remove_prefix(1);
    // "@@bob" gives "bob", and "@" alone gives an empty string, which share() has to handle before
    // it builds a removal route.
    return std::string(user);
}

}  // namespace

// Reads the body without changing it, so callers must run it before they move the body into the
// output.
hints::Hints grant_hints(const Json& body) {
    hints::Hints list = hints::catalog::from_hints_array(body);
    if (auto hint = read::text(&body, "hint"); hint && !hint->empty()) list.push_back(Hint::info("SERVER_HINT", *hint));
    return list;
}

// Adding and removing use the same collection route but name the user differently: a removal puts
// the handle in the path, a grant puts it in the JSON body. Both answers then go through the same
// checks and hints.
void share(const client::DuvuClient& client, const Share& verb) {
    const std::string handle = handle_of(verb.user);
    const std::string grants = page_route(verb.reference, "/grants");
    client::Response answer;
    if (verb.remove) {
        // An empty handle would turn the grant's route into the collection's.
        if (handle.empty())
            throw Error(fmt::format("--user names no handle (got '{}'); pass the grantee's handle, e.g. --user alice",
                                    verb.user));
        // Encoding keeps the handle a single path segment; a "/" or "?" in it would otherwise
        // change which route is called.
        answer = client.send_raw("DELETE", grants + "/" + common::percent_encode(handle));
    } else {
        // An empty handle cannot alter the route here, so it is sent as it is and the registry
        // decides.
        answer = client.send_raw("POST", grants, Json{{"user", handle}});
    }
    // The pointer `granted` below points into this body, so it must be used before the final move.
    Json body = ok_body(std::move(answer));
    auto list = grant_hints(body);
    const Json* granted = read::member(body, "granted");
    // Only an explicit false means that the grant was there before. An answer without the member
    // adds no hint, and removals skip the test.
    if (!verb.remove && granted && *granted == Json(false))
        list.push_back(Hint::info("GRANT_EXISTS", fmt::format("@{} already had read access; nothing changed", handle)));
    output::emit(std::move(body), std::move(list));
}

// Emits the registry's answer unchanged and adds one summary hint, worded by the number of grants.
void shares(const client::DuvuClient& client, const Shares& verb) {
    Json answer = get_ok(client, page_route(verb.reference, "/grants"));
    auto list = grant_hints(answer);
    const Json* grants = read::array(&answer, "grants");
    // An answer in which no "grants" array is found counts as zero and leads to the NO_GRANTS
    // hint.
    const std::size_t n = grants ? grants->size() : 0;
    // The "?" only fills the hint's wording when the registry names no visibility; it is not
    // written into the answer.
    const std::string visibility = read::text(&answer, "page_visibility").value_or("?");
    if (n > 0)
        list.push_back(Hint::info(
            "GRANTS", fmt::format("{} read grant(s) on this {} page (grantees read files/releases and can install; "
                                  "never managers)",
                                  n, visibility)));
    else
        list.push_back(
            Hint::info("NO_GRANTS", fmt::format("no read grants on this {} page; add one with `zuvu-zuzi page share {} "
                                                "--user <handle>`",
                                                visibility, core::shell::quote(verb.reference))));
    // Moved last, since `grants` points into the answer.
    output::emit(std::move(answer), std::move(list));
}

}  // namespace vorl_duvu::commands::page
