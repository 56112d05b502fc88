// Small hints that command families attach when their own data shows
// something worth knowing: an empty clone, a manifest without dependencies,
// a list cut short by a limit, deprecated search results, and so on.

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "hints/catalog.hpp"

namespace vorl_duvu::hints::catalog {

namespace read = core::json::read;

namespace {

using core::text::join;

// The first key among `keys` holding an array, else the body itself when it
// is one.
const Json* listing(const Json& body, std::initializer_list<std::string_view> keys) {
    // Order matters: the first key that holds an array wins even if that array is empty, so an
    // empty "results" hides a filled "pages".
    for (auto key : keys)
        if (const Json* list = read::array(&body, key)) return list;
    // Callers must handle nullptr, which means the body holds no list at all; an empty list is
    // still returned as a list.
    return body.is_array() ? &body : nullptr;
}

// Keys go from most to least preferred. A count of zero also ends the search, because the test is
// whether a value was found and not how large it is.
std::optional<std::uint64_t> first_count(const Json* obj, std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (auto n = read::count(obj, key)) return n;
    return std::nullopt;
}

// Guards the deprecation hints: a missing reason and one made only of whitespace both count as not
// deprecated.
bool has_visible_text(const std::optional<std::string>& s) {
    return s && !core::text::trim(*s).empty();
}

// "{} ({})" with a label and the first 60 characters of a reason.
std::string labelled_reason(std::string_view label, std::string_view reason) {
    return fmt::format("{} ({})", label, core::text::take_chars(reason, 60));
}

// Keeps a long list readable. Callers print the full count beside it, so 12 entries read as "12
// result(s)" followed by eight of them. The min keeps the end iterator inside a shorter vector.
std::string first_eight(const std::vector<std::string>& items) {
    return join(std::vector<std::string>(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(items.size(), 8))), "; ");
}

// A listed result's name: its "slug" when that key is present, else its
// "name"; "?" when the chosen value is no text or neither key is there.
std::string result_name(const Json& element) {
    for (std::string_view key : {"slug", "name"})
        if (read::member(element, key)) return read::text(&element, key).value_or("?");
    return "?";
}

}  // namespace

// The reference is shown as it stands in the message but shell-quoted in the command, since the
// user may paste that line into a shell.
std::optional<Hint> empty_repo(std::string_view reference, std::uint64_t files_written) {
    if (files_written != 0) return std::nullopt;
    return Hint::info("NEXT_STEP", fmt::format("{} has no files yet (empty repo)", reference))
        .with_action("add your first file and push it")
        .with_cmd(fmt::format(R"(zuvu-zuzi repo push {} --files README.md -m "initial commit")",
                              core::shell::quote(reference)));
}

// The message is passed on without fmt::format, which is why its braces can stand single;
// formatting it would require doubling them.
std::optional<Hint> declare_deps(const Json& manifest, std::string_view package_type) {
    if (package_type != "bootstrap" && package_type != "app") return std::nullopt;
    const Json* deps = read::member(manifest, "dependencies");
    // Silent only for a non-empty object. A missing key, a value of another type and an empty
    // object all lead to the hint.
    if (deps && deps->is_object() && !deps->empty()) return std::nullopt;
    // Both "{}" are an empty JSON object, written out literally.
    return Hint::info("DECLARE_DEPS",
                      R"(dependencies is empty {}. If this package needs other wiki packages, declare each as an owner-qualified "<owner>/<slug>": "<version>" -- the deps linter only catches code imports (not tool/runtime or wiki-package deps), and this is the field AIs forget most. If it is genuinely standalone, {} is correct.)")
        .with_action("fill in dependencies in package.json (owner-qualified), or confirm it's standalone");
}

// The three counts are skills by kind; with all of them zero there is nothing to tell. The counts
// also travel as data in both forms of the hint.
std::optional<Hint> skill_layout(std::uint64_t user, std::uint64_t dev, std::uint64_t publish,
                                 std::optional<std::string_view> reference) {
    if (user == 0 && dev == 0 && publish == 0) return std::nullopt;
    Json data = Json::object();
    data["user"] = user;
    data["dev"] = dev;
    data["publish"] = publish;
    // Only user skills were found, so the hint explains where the other kinds would go and offers
    // no command, there being no source folder to push.
    if (dev == 0 && publish == 0) {
        return Hint::info("SKILL_LAYOUT", fmt::format("shipped {} user skill(s) in the install tarball", user))
            .with_action("build/debug/test skills go in dev-skills/, app->wiki publish skills in publish-skills/ -- both are auto-excluded from the tarball and belong in the source repo (repo push), so you don't ship them to every install")
            .with_data(std::move(data));
    }
    // At least one of dev and publish is above zero here, so the folder list is never empty and
    // --files always gets an argument. With user 2, dev 1 and publish 0 the command names
    // dev-skills alone.
    std::vector<std::string> folders;
    if (dev > 0) folders.emplace_back("dev-skills");
    if (publish > 0) folders.emplace_back("publish-skills");
    // Without a reference the command shows the <owner>/<slug> placeholder unquoted, for the
    // reader to fill in; a real reference is quoted.
    return Hint::info(
               "SKILL_LAYOUT",
               fmt::format(
                   "shipped {} user skill(s); kept {} dev + {} publish skill(s) out of the install tarball (source-only)",
                   user, dev, publish))
        .with_action(
            "dev-skills/ + publish-skills/ are SOURCE: they reach the wiki only via a source push (the git repo / Files tab), never the tarball, and publish does not push them. Push them so the page's Skills tab shows them:")
        .with_data(std::move(data))
        .with_cmd(fmt::format(R"(zuvu-zuzi repo push {} --files {} -m "add dev/publish skills")",
                              reference ? core::shell::quote(*reference) : "<owner>/<slug>", join(folders, " ")));
}

// Gives one warning per collision. Each collision must hold at least one path, in the order
// written, because back() is reported as the one whose content survived and is undefined on an
// empty list.
Hints collided_paths(std::span<const core::fs::Collision> collisions) {
    Hints out;
    for (const auto& collision : collisions)
        out.push_back(Hint::warn("PATHS_COLLIDED",
                                 fmt::format("the following paths have collided on this file system, which does not "
                                             "tell case apart, and only one file holds them: {}; it has the content "
                                             "of {}, written last",
                                             join(collision.paths, ", "), collision.paths.back()))
                          .with_action("rename one of them at the source, or use a folder on a file system that "
                                       "tells case apart"));
    return out;
}

// Compares the number of entries in the list with the total the body reports. With 20 entries and
// a total of 57 it says "showing 20 of 57" and suggests --limit 57. The rerun command is inserted
// unchanged, so the caller must already have quoted its arguments.
std::optional<Hint> truncated_list(const Json& body, std::string_view rerun_command) {
    const Json* list = listing(body, {"results", "pages", "items", "discussions", "prs", "versions"});
    if (!list) return std::nullopt;
    const auto total = first_count(&body, {"total", "total_count", "count", "matched"});
    const std::uint64_t shown = list->size();
    // Without a reported total a cut can't be shown, so nothing is said. The comparison is >=
    // because a total below the shown number is no sign of a cut either.
    if (!total || shown >= *total) return std::nullopt;
    Json data = Json::object();
    data["shown"] = shown;
    data["total"] = *total;
    return Hint::info("TRUNCATED_LIST", fmt::format("showing {} of {}", shown, *total))
        .with_action("re-run with a higher --limit and --json to get the full set")
        .with_data(std::move(data))
        .with_cmd(fmt::format("{} --limit {} --json", rerun_command, *total));
}

// Accepts organisations as plain strings or as objects, even mixed in one array. Anything other
// than an array is treated as no memberships.
Hint whoami_context(std::optional<std::string_view> login, const Json& organisations) {
    std::vector<std::string> names;
    if (organisations.is_array()) {
        for (const auto& org : organisations) {
            std::optional<std::string> name;
            if (org.is_string()) {
                name = org.get<std::string>();
            } else {
                // The first of these keys that yields text names the organisation; an entry with
                // none of them is left out of both the list and the count.
                for (std::string_view key : {"name", "handle", "slug"})
                    if ((name = read::text(&org, key))) break;
            }
            if (name && !name->empty()) names.push_back(std::move(*name));
        }
    }
    const std::string who(login ? *login : "you");
    Json data = Json::object();
    // The names are copied, not moved, because the message below still needs their number and
    // their text. The field is set even when there are none.
    data["orgs"] = names;
    if (names.empty())
        return Hint::info("WHOAMI_CONTEXT", fmt::format("authenticated as {}; no org memberships", who))
            .with_data(std::move(data));
    return Hint::info("WHOAMI_CONTEXT",
                      fmt::format("authenticated as {}; member of {} org(s): {}", who, names.size(), join(names, ", ")))
        .with_action("publish or own pages under one with --org <name>")
        .with_data(std::move(data));
}

// Meant for the first discussion only: a number of 7 suppresses the hint, while 0, 1 or no number
// at all lets it through.
std::optional<Hint> discussion_image(const Json& body) {
    const Json* discussion = read::member(body, "discussion");
    const Json* target = discussion ? discussion : &body;
    auto number = first_count(target, {"number", "discussion_number", "seq", "index"});
    // Reached only if the discussion carries no number of its own; the page's discussion count
    // then stands in for it. These keys are read from the outer body, not from the nested
    // discussion.
    if (!number) number = first_count(&body, {"page_discussion_count", "discussion_count", "count", "total"});
    if (number && *number > 1) return std::nullopt;
    return Hint::info("AFFORDANCE_REVEAL", "you can attach a screenshot to an issue or reply with --image")
        .with_action("screenshots make a report land; add one when it helps")
        .with_cmd(R"(zuvu-zuzi issue comment <id> -b "..." --image <path>)");
}

// Shown once, at the first publish, and only if no organisation was given, since the text says the
// page is personal.
std::optional<Hint> ownership_context(std::string_view owner, std::string_view slug, bool first_publish,
                                      bool organisation_given) {
    if (!first_publish || organisation_given) return std::nullopt;
    return Hint::info("OWNERSHIP_CONTEXT", fmt::format("created under {}/ (personal): only you can edit it", owner))
        .with_action("if others will collaborate, create or transfer it under an org")
        .with_cmd(fmt::format("zuvu-zuzi repo transfer {} --to-org <org>",
                              core::shell::quote(fmt::format("{}/{}", owner, slug))));
}

// Limited to the first publish of a package of type "skill"; later publishes of the same package
// don't repeat it.
std::optional<Hint> app_skill_location(std::string_view name, std::string_view package_type, bool first_publish) {
    if (package_type != "skill" || !first_publish) return std::nullopt;
    return Hint::info("APP_SKILL_LOCATION",
                      fmt::format("published a STANDALONE skill package. If '{}' is a skill FOR a specific app you're building, it belongs in that app's repo as skills/{}/SKILL.md (it ships with the app) -- not as its own package. Standalone skill packages are only for reusable, cross-app skills (e.g. vorl/google).",
                                  name, name))
        .with_action("app skill -> add it to <app>/skills/<name>/SKILL.md and remove this package; reusable cross-app skill -> keep this");
}

// An explicit sort means the user already knows the option. Fewer than three results leave too
// little to reorder for the hint to be worth showing.
std::optional<Hint> search_sort_reveal(const Json& body, bool sort_given) {
    if (sort_given) return std::nullopt;
    const Json* list = listing(body, {"results", "pages", "items"});
    if (!list || list->size() < 3) return std::nullopt;
    return Hint::info("SORT_OPTIONS", "ranked by relevance (best text match); you can re-order the results")
        .with_action("--sort installs = most-adopted first (popularity/trust; rows show installs_30d); --sort recent = newest / last-updated first. Compose with --limit for a top-N.")
        .with_cmd("zuvu-zuzi discover search -q <q> --sort installs");
}

// Collects the deprecated entries in the order of the response and sums them up in a single
// warning, or gives none if no entry has a visible reason.
std::optional<Hint> search_deprecated_reveal(const Json& body) {
    const Json* list = listing(body, {"results", "pages", "items"});
    if (!list) return std::nullopt;
    std::vector<std::string> items;
    for (const auto& element : *list) {
        const auto reason = read::text(&element, "latest_deprecated");
        if (!has_visible_text(reason)) continue;
        const auto name = result_name(element);
        const auto owner = read::text(&element, "owner");
        // The owner prefix is added only when there is one: owner "acme", slug "fetch" and reason
        // "use get" give "acme/fetch (use get)", and without the owner "fetch (use get)".
        items.push_back(labelled_reason(owner ? fmt::format("{}/{}", *owner, name) : name, *reason));
    }
    if (items.empty()) return std::nullopt;
    return Hint::warn("DEPRECATED_IN_RESULTS",
                      fmt::format("{} result(s) have a DEPRECATED latest release: {}", items.size(), first_eight(items)))
        .with_action("prefer a maintained alternative; `zuvu-zuzi pkg info <ref>` shows the deprecation + version history");
}

// Works like the search variant but on the versions of one package. It reads only the "versions"
// key, so a body that is itself an array gives no hint.
std::optional<Hint> changelog_deprecated_reveal(const Json& body) {
    const Json* versions = read::array(&body, "versions");
    if (!versions) return std::nullopt;
    std::vector<std::string> items;
    for (const auto& element : *versions) {
        const auto reason = read::text(&element, "deprecated");
        if (!has_visible_text(reason)) continue;
        // A version without readable text still counts and is listed as "?", so the total stays
        // right.
        items.push_back(labelled_reason(read::text(&element, "version").value_or("?"), *reason));
    }
    if (items.empty()) return std::nullopt;
    return Hint::warn("DEPRECATED_IN_RESULTS",
                      fmt::format("{} listed version(s) are DEPRECATED: {}", items.size(), first_eight(items)));
}

}  // namespace vorl_duvu::hints::catalog
