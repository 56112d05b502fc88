// JSON documents from the registry: the parser with its nesting limit, and
// our writer, whose output must read back as the same value.

#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_form.hpp"
#include "core/text.hpp"
#include "target.hpp"

using namespace vorl_duvu;
namespace json = core::json;

namespace {

int depth_of(const Json& value) {
    int deepest = 0;
    if (value.is_structured())
        for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
    return value.is_structured() ? deepest + 1 : 0;
}

}  // namespace

ZUVU_FUZZ_TARGET(json) {
    // Any bytes quoted by the writer read back as their lossy decoding.
    const auto quoted = json::try_parse(json::quote(input));
    fuzz::expect(quoted && quoted->is_string() && quoted->get<std::string>() == core::text::lossy_utf8(input),
                 "quote() reads back as the lossy text");

    const auto parsed = json::try_parse(input);
    Json strict;
    try {
        strict = json::parse(input);
    } catch (const Error&) {
        fuzz::expect(!parsed, "parse() and try_parse() agree on refusals");
        return;
    }
    fuzz::expect(parsed && *parsed == strict, "parse() and try_parse() agree on values");
    fuzz::expect(depth_of(strict) <= json::kMaxDepth, "no value nests deeper than the limit");

    const std::string compact = json::to_compact(strict);
    const std::string pretty = json::to_pretty(strict);
    fuzz::expect(json::parse(compact) == strict, "compact form reads back as the same value");
    fuzz::expect(json::parse(pretty) == strict, "pretty form reads back as the same value");
    fuzz::expect(json::to_compact(json::parse(compact)) == compact, "compact form is stable");
    // However it was read, a run at a time or by the library's reader.
    fuzz::expect(json::to_compact(Json::parse(input)) == compact, "the document is the library's own");
    fuzz::expect(json::is_pretty_form(strict, pretty) && !json::is_pretty_form(strict, pretty + "\n"),
                 "only the pretty writer's bytes are its pretty form");
}
