/*
 * Turns registry answers into hints. from_success_body_with treats the body's own code and text
 * first and then appends what from_hints_array makes of the list; both ask from_success_code
 * before anything else, so a known code gets the level and command fixed here, and other codes
 * fall back on the server's own fields. The builders in the unnamed namespace draw details from
 * the hint's data and put fixed words or placeholders where a detail is missing. No state is kept
 * between calls.
 */
#include "hints/catalog.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/shell.hpp"

namespace vorl_duvu::hints::catalog {

namespace read = core::json::read;

namespace {

// Only an absent value brings in the fallback; a present but empty text is kept.
std::string or_text(std::optional<std::string_view> value, std::string_view fallback) {
    return std::string(value ? *value : fallback);
}

// A value for a suggested command: one shell word (agents run these lines as
// given), or the placeholder as written when there is no value.
std::string word_or(std::optional<std::string_view> value, std::string_view placeholder) {
    return value ? core::shell::quote(*value) : std::string(placeholder);
}

// The order of the keys is their priority. With {"edited": "a.md"} and the keys "file", "edited",
// the first finds nothing and the second gives a.md.
std::string first_text(const Json* data, std::initializer_list<std::string_view> keys, std::string_view fallback) {
    for (auto key : keys)
        if (auto t = read::text(data, key)) return *t;
    return std::string(fallback);
}

// The rendered file's name comes from the answer, so it is quoted as one shell word in the
// command, while the sentences show it unquoted.
Hint readme_shadowed(const Json* data, std::optional<std::string_view> context) {
    const auto edited = first_text(data, {"file", "edited"}, "README.md");
    const auto rendered = first_text(data, {"rendered_by", "render_path", "rendered"}, "readme.html");
    return Hint::warn(
               "README_SHADOWED",
               fmt::format("{} is what renders on the page, so your {} change will not be visible", rendered, edited))
        .with_action(fmt::format("edit {}, or delete it to fall back to {}", rendered, edited))
        .with_cmd(
            fmt::format("zuvu-zuzi repo show {} {}", word_or(context, "<owner>/<slug>"), core::shell::quote(rendered)));
}

// The ranked sentence needs both numbers; if either is missing, the server's message is used, and
// the fixed sentence only without that. Since scalar accepts numbers and strings, a rank of 3 or
// "3" reads "#3" in both cases.
Hint discovery_preview(const Json* data, std::optional<std::string_view> message) {
    auto rank = scalar(read::member(data, "your_rank"));
    auto results = scalar(read::member(data, "results_returned"));
    auto text = rank && results
                    ? fmt::format("discovery preview: you rank #{} among {} results for your triggers", *rank, *results)
                    : or_text(message, "discovery preview for your triggers");
    Hint hint = Hint::info("DISCOVERY_PREVIEW", std::move(text))
                    .with_action("drop generic triggers that collide; lean into the unique wins where you rank #1");
    // Attached whenever there is data, even if the rank sentence could not be built from it.
    if (data) hint.data = *data;
    return hint;
}

Hint breadcrumbs_available(const Json* data, std::optional<std::string_view> context) {
    auto count = read::count(data, "count");
    return Hint::info("BREADCRUMBS_AVAILABLE",
                      count ? fmt::format("{} approved breadcrumb(s) point to related pages here", *count)
                            : std::string("this page has approved breadcrumbs to related pages"))
        .with_action("see what others linked here")
        .with_cmd(fmt::format("zuvu-zuzi breadcrumb list {}", word_or(context, "<owner>/<slug>")));
}

// The page's own missing hero is an error and is tested first, so it wins even when "serving" is
// present. Otherwise the hint is a warning, and it has an action only when the served file is
// known, because the advice names that file.
Hint hero_declaration_dangling(const Json* data, std::optional<std::string_view> context) {
    const auto declared = read::text(data, "declared").value_or("the declared hero");
    const auto serving = read::text(data, "serving");
    const Json* page_hero = read::member(data, "is_page_hero");
    // Only a JSON true counts. The comparison is between JSON values, so a string "true" or a
    // number 1 is simply unequal and leads on to the warnings, with no conversion that could
    // throw.
    if (page_hero && *page_hero == Json(true)) {
        return Hint::
            error("HERO_DECLARATION_DANGLING",
                  fmt::format(
                      "the page's own hero ({}) exists in neither the tarball nor the page repo: nothing can compose the hero, and the page header is broken until it is restored",
                      declared))
                .with_action("push the hero file back into the page repo, or re-pose it in Crest Kiln and apply")
                .with_cmd(fmt::format("crest-kiln pose {}", word_or(context, "<owner>/<slug>")));
    }
    if (serving) {
        return Hint::warn("HERO_DECLARATION_DANGLING",
                          fmt::format("hero declaration drifted: the manifest points at {}, which ships nowhere, while the page serves {}. Harmless, but worth syncing",
                                      declared, *serving))
            .with_action(fmt::format("point hero.path at {} (or drop the stale declaration)", *serving));
    }
    return Hint::warn("HERO_DECLARATION_DANGLING",
                      fmt::format("hero declaration drifted: the manifest points at {}, which ships nowhere. Harmless, but worth syncing",
                                  declared));
}

// The level of a server-made hint; anything unrecognised is advice.
Level level_of(const Json& element) {
    // An absent level is unequal to each of the literals and so ends as info. The match is
    // case-sensitive: "ERROR" is info too.
    auto level = read::text(&element, "level");
    if (level == "warn" || level == "warning") return Level::warn;
    if (level == "error") return Level::error;
    return Level::info;
}

}  // namespace

// Booleans, null, arrays and objects count as no value, so discovery_preview changes to its
// general wording instead of printing something like "#true".
std::optional<std::string> scalar(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return core::json::to_compact(*value);
    return std::nullopt;
}

// Codes must match exactly. README_SHADOWED, BREADCRUMBS_AVAILABLE and HERO_DECLARATION_DANGLING
// do not receive the server's message, so their text is composed here; the other known codes can
// show it. An empty result tells the callers to use the server's fields, so a code added here also
// changes what they do with its "level" and "cmd".
std::optional<Hint> from_success_code(std::string_view code, const Json* data, std::optional<std::string_view> message,
                                      std::optional<std::string_view> context) {
    if (code == "README_SHADOWED") return readme_shadowed(data, context);
    // or_text does no formatting, so the braces in "::name{...}" come out as written; passing this
    // text to fmt::format would break on them.
    if (code == "WIDGETS_AVAILABLE")
        return Hint::info("WIDGETS_AVAILABLE",
                          or_text(message, "this README uses no widget tags; registered widgets can embed live pinouts, chip thumbnails, and more via ::name{...} tags"))
            .with_cmd("zuvu-zuzi widgets");
    if (code == "DISCOVERY_PREVIEW") return discovery_preview(data, message);
    if (code == "REPO_NOT_MATERIALIZED")
        return Hint::warn("REPO_NOT_MATERIALIZED",
                          or_text(message, "published, but the browsable page repo (Files tab) did not build -- the release and install tarball are fine, but source won't render on the page"))
            .with_action("re-publish to rebuild the page repo; if it keeps failing, tell the wiki maintainers")
            .with_cmd("zuvu-zuzi pkg publish");
    if (code == "BREADCRUMBS_AVAILABLE") return breadcrumbs_available(data, context);
    if (code == "WIDGET_TAG_UNREGISTERED")
        return Hint::warn("WIDGET_TAG_UNREGISTERED",
                          or_text(message, "a README ::tag{} names a widget that is not registered; it renders as plain text until the name matches a registered widget"))
            .with_cmd("zuvu-zuzi widgets");
    if (code == "HERO_DECLARATION_DANGLING") return hero_declaration_dangling(data, context);
    return std::nullopt;
}

Hints from_hints_array(const Json& body, std::optional<std::string_view> context) {
    Hints out;
    const Json* list = read::array(&body, "hints");
    if (!list) return out;
    for (const auto& element : *list) {
        const auto code = read::text(&element, "code");
        // A present "message" of another type does not fall back to "hint".
        const auto message =
            read::member(element, "message") ? read::text(&element, "message") : read::text(&element, "hint");
        const auto action = read::text(&element, "action");
        const Json* data = read::member(element, "data");
        if (code) {
            if (auto hint = from_success_code(*code, data, message, context)) {
                // The catalogue's action has priority and the server's only fills a gap, as with
                // WIDGETS_AVAILABLE, which sets none. The element's "level" and "cmd" are not read
                // for a known code.
                if (!hint->action && action) hint->action = *action;
                out.push_back(std::move(*hint));
                continue;
            }
        }
        // Reached when the code is missing or unknown to the catalogue. {"code": "X_NEW", "level":
        // "warning", "message": "m"} becomes a warn hint X_NEW with the text m; without the code
        // it would be SERVER_HINT. An element without a message still gives a hint, with empty
        // text.
        Hint hint = Hint::make(level_of(element), code.value_or("SERVER_HINT"), message.value_or(""));
        if (action) hint.action = *action;
        if (data) hint.data = *data;
        if (auto cmd = read::text(&element, "cmd")) hint.cmd = *cmd;
        out.push_back(std::move(hint));
    }
    return out;
}

Hints from_success_body_with(const Json& body, std::optional<std::string_view> context) {
    Hints out;
    const auto hint_text = read::text(&body, "hint");
    if (auto code = read::text(&body, "code")) {
        // A known code needs no "hint" text. An unknown one is shown as info with that text, and
        // without it nothing is added, unlike in from_hints_array: {"code": "X_NEW"} alone gives
        // no hint.
        if (auto hint = from_success_code(*code, read::member(body, "data"), hint_text, context))
            out.push_back(std::move(*hint));
        else if (hint_text)
            out.push_back(Hint::info(*code, *hint_text));
    } else if (hint_text) {
        out.push_back(Hint::info("SERVER_HINT", *hint_text));
    }
    // Appended last, so the body's own hint leads. Nothing is merged: a known code given both in
    // the body and in the array appears twice.
    for (auto& h : from_hints_array(body, context)) out.push_back(std::move(h));
    return out;
}

}  // namespace vorl_duvu::hints::catalog
