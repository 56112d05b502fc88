// Bodies the registry answers with, read by the hint readers, and the
// creation times the inbox turns into ages. The input is a JSON body (text
// that is no JSON stands as a string); every hint read from it must write out
// as JSON, and an age is either a fixed form or the text unchanged.

#include <cstdint>
#include <string>

#include <re2/re2.h>

#include "commands/common.hpp"
#include "commands/inbox/inbox.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "hints/catalog.hpp"
#include "hints/error_map.hpp"
#include "target.hpp"

using namespace vorl_duvu;

namespace {

void check(const hints::Hints& hints) {
    for (const hints::Hint& hint : hints) {
        fuzz::expect(core::text::is_valid_utf8(core::json::to_compact(hint.to_json())), "a hint writes as JSON");
        (void)hint.render_human();
    }
}

void check(const std::optional<hints::Hint>& hint) {
    if (hint) check(hints::Hints{*hint});
}

}  // namespace

ZUVU_FUZZ_TARGET(registry_answers) {
    const auto parsed = core::json::try_parse(input);
    const Json body = parsed ? *parsed : Json(core::text::lossy_utf8(input));

    check(hints::catalog::from_success_body_with(body, "owner/page"));
    check(hints::catalog::from_hints_array(body));
    for (const std::uint16_t status : {400, 401, 403, 404, 409, 413, 422, 429, 500, 503})
        check(hints::error_map::from_response(status, body, "owner/page"));
    const Json* data = core::json::read::member(body, "data");
    if (const auto code = core::json::get_string(body, "code")) {
        check(hints::error_map::from_server_code(*code, data, 400));
        check(hints::catalog::from_success_code(*code, data, core::json::get_string(body, "message"), "owner/page"));
    }
    check(hints::error_map::from_error(body.is_string() ? body.get<std::string>() : input, input));
    check(hints::catalog::truncated_list(body, "zuvu-zuzi pkg search x"));
    check(hints::catalog::search_sort_reveal(body, false));
    check(hints::catalog::search_deprecated_reveal(body));
    check(hints::catalog::changelog_deprecated_reveal(body));
    check(hints::catalog::discussion_image(body));
    check(hints::catalog::whoami_context("someone", body));
    check(hints::catalog::declare_deps(body, "app"));
    check(commands::common::web_url_hint(body));

    // A creation time as it comes in an item, or the input as the text.
    const auto created = core::json::get_string(body, "created_at");
    const std::string when = created ? *created : std::string(input);
    static const re2::RE2 age_form(R"(just now|[0-9]+[mhd] ago)");
    for (const std::int64_t now : {std::int64_t{1'750'000'000}, std::int64_t{-1}, INT64_MAX}) {
        const std::string age = commands::inbox::age_of(when, now);
        fuzz::expect(age == when || re2::RE2::FullMatch(age, age_form), "an age is a fixed form or the text");
    }
}
