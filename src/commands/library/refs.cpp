// Library and item references turned into the ids the registry's routes take.

#include <fmt/format.h>

#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/library/library.hpp"
#include "commands/thread_ref.hpp"
#include "core/error.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::library {

namespace read = core::json::read;

// Callers append suffixes such as /items or /duplicate to the result, so it carries no trailing
// slash.
std::string library_route(std::string_view id) { return "/api/libraries/" + common::percent_encode(id); }

// A reference starting with `lib_` is returned unchecked, with no request and no hint; a wrong one
// shows up only in the caller's next request. It follows that a library whose name starts with
// `lib_` cannot be reached by that name.
ResolvedLib resolve_lib(const client::DuvuClient& client, const std::string& reference) {
    if (reference.starts_with("lib_")) return {reference, {}};

    // `matches` holds pointers into this value, so it has to outlive them.
    const Json listing = get_ok(client, "/api/libraries");
    std::vector<const Json*> matches;
    if (const Json* libraries = read::array(&inner(listing), "libraries"))
        for (const Json& library : *libraries)
            if (read::text(&library, "name") == reference) matches.push_back(&library);
    // An answer without a "libraries" array also ends here, since nothing was collected.
    if (matches.empty())
        throw Error(fmt::format("no library named '{}'. `zuvu-zuzi library list` shows yours; lib_ ids always work",
                                reference));
    // Names need not be unique, and picking the first match could change or delete the wrong
    // library.
    if (matches.size() > 1)
        throw Error(fmt::format("{} libraries are named '{}'; use the lib_ id (zuvu-zuzi library list)", matches.size(),
                                reference));

    // The first id key present decides, whatever its type.
    const Json* id = read::member(matches.front(), "ref");
    if (!id) id = read::member(matches.front(), "public_id");
    // With {"ref": 7, "public_id": "lib_a"} the number is chosen, the string stays empty and the
    // name is refused; public_id is not tried as a second choice.
    const std::string resolved = id && id->is_string() ? id->get<std::string>() : std::string();
    // Every later route would lose its library segment: refuse before any of them.
    if (resolved.empty())
        throw Error(
            fmt::format("library name '{}' resolved to no id; use the lib_ id (zuvu-zuzi library list)", reference));
    return {resolved,
            {hints::Hint::info("LIB_REF", fmt::format("library name '{}' resolved to {} (names rename freely; scripts "
                                                      "should use the lib_ id)",
                                                      reference, resolved))}};
}

// Two steps: the reference becomes a page's public id, then the library's items are searched for
// that page. The library id must already be resolved.
std::string resolve_item_id(const client::DuvuClient& client, const std::string& library_id, const std::string& item) {
    // An item id is a run of digits; anything else names a page.
    if (thread_ref::is_number(item)) return item;

    std::string public_id;
    if (item.starts_with("pg_")) {
        public_id = item;
    } else {
        // Anything that is neither digits nor `pg_` costs this extra request to learn the page's
        // public id.
        const Json page = get_ok(client, "/api/pages/" + common::pkg_path_segment(item));
        const auto found = read::text(read::member(page, "page"), "public_id");
        if (!found)
            throw Error(
                fmt::format("{} resolves to a page with no public id; pass the item id from `library show`", item));
        public_id = *found;
    }

    const Json detail = get_ok(client, library_route(library_id));
    if (const Json* items = read::array(&inner(detail), "items")) {
        for (const Json& entry : *items) {
            // The first of the three keys that is present decides for the entry; if it is not a
            // string or differs, the entry is passed over.
            const Json* page = nullptr;
            for (const char* key : {"page_public_id", "public_id", "ref"})
                if ((page = read::member(entry, key))) break;
            if (!page || !page->is_string() || page->get<std::string>() != public_id) continue;
            const Json* id = read::member(entry, "id");
            // A matching entry whose id is not a count does not end the search; a later entry may
            // still supply one.
            if (const auto n = id ? core::json::as_count(*id) : std::nullopt) return std::to_string(*n);
        }
    }
    throw Error(fmt::format("{} ({}) is not in this library (see `zuvu-zuzi library show`)", item, public_id));
}

}  // namespace vorl_duvu::commands::library
