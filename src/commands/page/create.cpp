// `page create`: registers a new page with one POST, after the checks that
// keep the wiki from growing a sibling of a page that already exists.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "commands/page/page.hpp"
#include "core/error.hpp"
#include "core/page_type.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "core/title.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::page {

namespace read = core::json::read;
using hints::Hint;

namespace {

// A reason shorter than this does not answer why no existing page fits.
constexpr std::size_t kMinReasonChars = 20;

// Checks a page creation request, sends it and explains the outcome. The kind and the reason are
// checked first, so a refusal comes before any note is printed or any request is sent. The body is
// then built from the options that were given, posted, and the registry's answer is both printed
// and searched for things worth a hint. The helpers source_from and page_route also serve the edit
// and author verbs, which keeps the source value and the page routes alike across them.
std::string checked_reason(std::string_view because) {
    const std::string reason(core::text::trim(because));
    // The length is taken after trimming, so padding does not help: 19 characters are refused and
    // 20 pass.
    if (core::text::char_count(reason) < kMinReasonChars)
        throw Error(fmt::format(
            "--because must actually answer the wiki-bloat question: why is no EXISTING page the right home for "
            "this content? ('{}' does not). Search first (zuvu-zuzi discover search -q \"...\"), and if a page "
            "already covers this ground, add to it instead of creating a sibling",
            reason));
    return reason;
}

// Builds the whole request body. Options that were not given are left out rather than sent as
// null, so the registry can tell "not asked for" from a value.
Json create_body(const Create& verb, const std::string& title) {
    Json body = Json::object();
    body["slug"] = verb.slug;
    body["type"] = core::wire_type(verb.type_);
    body["title"] = title;
    body["brief"] = verb.brief;
    body["version"] = verb.version;
    if (verb.org) body["org"] = *verb.org;
    // Visibility is written only for a private page; otherwise the choice is left to the registry.
    if (verb.private_) body["visibility"] = "private";
    if (verb.kind) body["kind"] = *verb.kind;
    if (verb.mpn) body["component"] = Json{{"mpn", *verb.mpn}};
    if (auto source = source_from(verb.source, verb.source_url)) body["source"] = std::move(*source);
    // The hero object exists only if at least one of its five options was given, so an empty hero
    // is never sent.
    if (verb.headline || verb.subhead || verb.screenshot || verb.chrome || verb.no_chrome) {
        Json hero = Json::object();
        if (verb.headline) hero["headline"] = *verb.headline;
        if (verb.subhead) hero["subhead"] = *verb.subhead;
        if (verb.screenshot) hero["screenshot"] = *verb.screenshot;
        if (verb.chrome) hero["chrome"] = true;
        // The title bar has three states: true, false, or no key at all, which leaves the
        // registry's default in force. Should both switches be set, this later write wins and the
        // value is false.
        if (verb.no_chrome) hero["chrome"] = false;
        body["hero"] = std::move(hero);
    }
    return body;
}

// Compares what was asked for with what the registry answered and returns the hints that follow,
// possibly none. It only reads the answer, which create prints afterwards.
hints::Hints created_hints(const Create& verb, const Json& answer) {
    hints::Hints list;
    const Json* page = read::member(answer, "page");
    const auto owner = read::text(page, "owner");
    if (core::canonical_type(verb.type_) == "component" && !verb.source && !verb.source_url) {
        // The placeholder stays as written; a real owner travels with the slug as one word.
        const std::string reference = owner ? core::shell::quote(*owner + "/" + verb.slug)
                                            : "<owner>/" + core::shell::quote(verb.slug);
        list.push_back(
            Hint::info("SOURCE_AVAILABLE",
                       "hardware pages can record which EDA they came from; the page then shows a Source row")
                .with_action("suggested tools: kicad, fusion, eagle, altium, easyeda, snapmagic, ultra-librarian, cse, "
                             "tscircuit, vorl-symbol, vorl-footprint (tool@version works; unknowns pass through)")
                .with_cmd(fmt::format("zuvu-zuzi page edit {} --source <tool>", reference)));
    }
    // An org the registry ignored shows up only as a different owner in a successful answer. Asked
    // for "vorl" and answered with owner "u1", the hint offers a transfer of u1/<slug> to vorl. An
    // answer without an owner counts as a mismatch too.
    if (verb.org) {
        const std::string created_owner = owner.value_or("");
        if (created_owner != *verb.org) {
            // The slug in the answer is preferred, because the suggested command has to name the
            // page as it was stored; the requested slug is the fallback.
            const std::string slug = read::text(page, "slug").value_or(verb.slug);
            list.push_back(
                Hint::warn("ORG_NOT_APPLIED",
                           fmt::format("asked for org '{}' but the page was created under '{}' -- this registry "
                                       "silently ignored org (pre-org-support or rolled back)",
                                       *verb.org, created_owner))
                    .with_action("move it, then report the registry version")
                    .with_cmd(fmt::format("zuvu-zuzi repo transfer {} --to-org {}",
                                          core::shell::quote(created_owner + "/" + slug),
                                          core::shell::quote(*verb.org))));
        }
    }
    return list;
}

}  // namespace

// Returns nothing when neither option is set, so callers can leave the key out of their body. A
// URL alone is enough to produce a value; the tool text is then passed as empty.
std::optional<Json> source_from(const std::optional<std::string>& source, const std::optional<std::string>& url) {
    if (!source && !url) return std::nullopt;
    std::optional<std::string_view> url_view;
    if (url) url_view = *url;
    return core::source_value(source.value_or(""), url_view);
}

// Puts the tail straight behind the page segment, so it must bring its own slash: "/author" gives
// /api/pages/<segment>/author.
std::string page_route(std::string_view reference, std::string_view tail) {
    return fmt::format("/api/pages/{}{}", common::pkg_path_segment(reference), tail);
}

void create(const client::DuvuClient& client, const Create& verb) {
    if (verb.kind) core::check_hardware_kind(*verb.kind);
    const std::string reason = checked_reason(verb.because);
    output::note(fmt::format("creating {} because: {}", verb.slug, reason));
    output::note("(the wiki-bloat rule: before creating anything, first find where it should already live)");

    const std::string title = verb.title ? *verb.title : core::humanize_title(verb.slug);
    // Only prints a note; verb.type_ is left unchanged, and the spelling that is sent comes from
    // wire_type in create_body.
    if (core::canonical_type(verb.type_) == "component" && verb.type_ != "hardware")
        output::note(
            "note: the wiki calls this type 'hardware' now (component is the accepted legacy spelling); creating it "
            "as hardware");

    Json answer = ok_body(client.send_raw("POST", "/api/pages", create_body(verb, title)));
    // The hints must be built before the next line, which moves the answer away.
    auto list = created_hints(verb, answer);
    output::emit(std::move(answer), std::move(list));
}

}  // namespace vorl_duvu::commands::page
