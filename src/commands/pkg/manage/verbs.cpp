// `pkg vouch|dist-tag|deprecate|notes`: changes to registry state that
// belongs to published packages rather than to their content.

#include <fmt/format.h>

#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/pkg/manage/manage.hpp"
#include "commands/pkg/pkg.hpp"
#include "commands/verbs.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::manage {

namespace read = core::json::read;
using common::percent_encode;
using common::pkg_path_segment;

namespace {

// The reference split for a verb that must not fall back to "latest".
common::SlugSpec explicit_version(std::string_view reference, std::string_view verb) {
    // The raw text is checked before the split, because afterwards a version filled in as "latest"
    // could not be told from one the user typed.
    if (!names_version(reference))
        throw Error(fmt::format("{} requires an explicit version: <owner>/<slug>@<version>", verb));
    return common::parse_slug_spec(reference);
}

void dist_tag_add(const client::DuvuClient& client, const DistTagAdd& verb) {
    // A reference without a version throws here, so nothing has been sent to the registry by then.
    auto spec = explicit_version(verb.reference, "dist-tag add");
    Json body = Json::object();
    body["version"] = spec.version;
    Json answer = client.put(
        fmt::format("/api/packages/{}/dist-tags/{}", pkg_path_segment(spec.reference), percent_encode(verb.tag)), body);
    Json data = Json::object();
    data["tagged"] = spec.reference + "@" + spec.version;
    data["tag"] = verb.tag;
    data["response"] = std::move(answer);
    output::emit(std::move(data));
}

void dist_tag_rm(const client::DuvuClient& client, const DistTagRm& verb) {
    // A tag is removed by its name alone, so this verb asks for no version and does not go through
    // explicit_version.
    Json answer = client.send("DELETE", fmt::format("/api/packages/{}/dist-tags/{}", pkg_path_segment(verb.reference),
                                                    percent_encode(verb.tag)));
    Json data = Json::object();
    data["removed_tag"] = verb.tag;
    data["from"] = verb.reference;
    data["response"] = std::move(answer);
    output::emit(std::move(data));
}

void dist_tag_ls(const client::DuvuClient& client, const DistTagLs& verb) {
    output::emit(client.get(fmt::format("/api/packages/{}/dist-tags", pkg_path_segment(verb.reference))));
}

}  // namespace

bool names_version(std::string_view reference) {
    const auto at = reference.rfind('@');
    return at != std::string_view::npos && at != 0 && at + 1 < reference.size();
}

std::string vouch_message(const Json& answer, std::string_view package, bool adding) {
    std::string total;
    // This tests whether a count was read, not its value, so a count of 0 still prints " (0
    // total)"; without a count the suffix stays empty.
    if (auto count = read::count(&answer, "count")) total = fmt::format(" ({} total)", *count);
    const Json* vouched = read::member(&answer, "vouched");
    // A missing or non-boolean "vouched" falls back to what the user asked for. With adding true,
    // package "a/b" and an answer of vouched false and count 3, the message is "retracted your
    // vouch from a/b (3 total)".
    const bool on = vouched && vouched->is_boolean() ? vouched->get<bool>() : adding;
    return on ? fmt::format("vouched for {}{}", package, total)
              : fmt::format("retracted your vouch from {}{}", package, total);
}

// A vouch belongs to the package, not to one version: the reference is split, but only its package
// part goes into the route and the message.
void vouch(const client::DuvuClient& client, const Vouch& verb) {
    auto spec = common::parse_slug_spec(verb.reference);
    const std::string route = fmt::format("/api/packages/{}/vouch", pkg_path_segment(spec.reference));
    Json answer = ok_body(verb.remove ? client.send_raw("DELETE", route)
                                      : client.send_raw("POST", route, Json::object()));
    hints::Hints list;
    // The message reads the answer, so it must be built before the answer is moved into emit.
    list.push_back(hints::Hint::info("VOUCHED", vouch_message(answer, spec.reference, !verb.remove)));
    output::emit(std::move(answer), std::move(list));
}

void dist_tag(const client::DuvuClient& client, const DistTagCommand& command) {
    // There is no catch-all handler, so a new alternative in DistTagCommand does not compile until
    // it is handled here.
    std::visit(overloaded{
                   [&](const DistTagAdd& verb) { dist_tag_add(client, verb); },
                   [&](const DistTagRm& verb) { dist_tag_rm(client, verb); },
                   [&](const DistTagLs& verb) { dist_tag_ls(client, verb); },
               },
               command);
}

// Sets or clears the deprecation message of one version, with an empty message standing for
// clearing. The version must be explicit, so that a forgotten one cannot change whatever is
// latest.
void deprecate(const client::DuvuClient& client, const Deprecate& verb) {
    // The words "use" and "v2" become "use v2". No words, or only blanks, give an empty message,
    // which is still sent and is reported below as "un-deprecated".
    const std::string message(core::text::trim(core::text::join(verb.message, " ")));
    auto spec = explicit_version(verb.reference, "deprecate");
    Json body = Json::object();
    body["message"] = message;
    Json answer = client.put(
        fmt::format("/api/packages/{}/{}/deprecate", pkg_path_segment(spec.reference), percent_encode(spec.version)),
        body);
    std::string result = fmt::format("{}deprecated {}@{}", message.empty() ? "un-" : "", spec.reference, spec.version);
    Json data = Json::object();
    // Copied rather than moved, because the hint below takes the same text.
    data["result"] = result;
    data["response"] = std::move(answer);
    hints::Hints list;
    list.push_back(hints::Hint::info("OK", std::move(result)));
    output::emit(std::move(data), std::move(list));
}

void notes(const client::DuvuClient& client, const Notes& verb) {
    // Unlike deprecate, this accepts a reference without a version and leaves the fallback to
    // parse_slug_spec; the version it settles on is used in both the route and the "updated"
    // field.
    auto spec = common::parse_slug_spec(verb.reference);
    // The text is resolved before the request, so an error thrown while getting it leaves the
    // registry untouched.
    std::string text = common::notes_text(verb.file, verb.message);
    Json body = Json::object();
    body["notes"] = std::move(text);
    Json answer = client.put(
        fmt::format("/api/packages/{}/{}/notes", pkg_path_segment(spec.reference), percent_encode(spec.version)), body);
    Json data = Json::object();
    data["updated"] = spec.reference + "@" + spec.version;
    data["response"] = std::move(answer);
    output::emit(std::move(data));
}

}  // namespace vorl_duvu::commands::pkg::manage
