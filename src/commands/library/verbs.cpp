// The `library` verbs that send their requests and print the answers.

#include <fmt/format.h>

#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/library/library.hpp"
#include "core/error.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::library {

namespace read = core::json::read;

namespace {

// ok_body comes first because it ends the command on a failed answer, so the hints appear only
// beside a successful one.
void finish_with(client::Response answer, hints::Hints hints) {
    Json body = ok_body(std::move(answer));
    output::emit(std::move(body), std::move(hints));
}

// A present "active" decides; only without one does the nested library's decide.
bool created_active(const Json& answer) {
    // For {"active": false, "library": {"active": true}} the result is false, as the outer value
    // wins.
    const Json& data = inner(answer);
    if (const Json* active = read::member(data, "active")) return is_true(active);
    return is_true(read::member(read::member(data, "library"), "active"));
}

}  // namespace

void list(const client::DuvuClient& client, const List&) { emit_get(client, "/api/libraries"); }

// The optional fields are left out of the body when they were not given, rather than sent as null.
// The hint depends on what the answer reports, not on anything in the request.
void create(const client::DuvuClient& client, const Create& verb) {
    Json body = Json::object();
    body["name"] = verb.name;
    if (verb.accent) body["accent"] = *verb.accent;
    if (verb.description) body["description"] = *verb.description;
    Json answer = ok_body(client.send_raw("POST", "/api/libraries", body));
    hints::Hints hints;
    if (created_active(answer))
        hints.push_back(hints::Hint::info(
            "LIB_ACTIVE", "this library is now your ACTIVE library: the wiki's one-click add button targets it"));
    output::emit(std::move(answer), std::move(hints));
}

void show(const client::DuvuClient& client, const Show& verb) {
    auto lib = resolve_lib(client, verb.reference);
    finish_with(client.send_raw("GET", library_route(lib.id)), std::move(lib.hints));
}

// Sends one request per page, in the order given. A refused page ends the command inside ok_body:
// the pages before it have already been sent, the later ones are not, and no summary is printed.
void add(const client::DuvuClient& client, const Add& verb) {
    auto lib = resolve_lib(client, verb.reference);
    Json added = Json::array();
    std::size_t existed = 0;
    for (const auto& page : verb.pages) {
        Json body = Json::object();
        body["ref"] = page;
        Json answer = ok_body(client.send_raw("POST", library_route(lib.id) + "/items", body));
        // The flag has to be read before `answer` is moved into the entry below.
        if (is_true(read::member(inner(answer), "existed"))) ++existed;
        Json entry = Json::object();
        entry["ref"] = page;
        entry["result"] = std::move(answer);
        added.push_back(std::move(entry));
    }
    // One hint covers the whole run: five pages of which two were present give "2 of 5 ref(s)".
    if (existed > 0)
        lib.hints.push_back(hints::Hint::info(
            "LIB_ITEMS_EXISTED", fmt::format("{} of {} ref(s) were already in the library (idempotent, not an error)",
                                             existed, verb.pages.size())));
    Json data = Json::object();
    data["library"] = lib.id;
    data["added"] = std::move(added);
    output::emit(std::move(data), std::move(lib.hints));
}

// The library is resolved first because the item is looked up inside it. A library name with a
// page slug takes four requests: the library listing, the page, the library's detail and the
// DELETE. A `lib_` id with a numeric item takes only the DELETE.
void remove(const client::DuvuClient& client, const Remove& verb) {
    auto lib = resolve_lib(client, verb.reference);
    const std::string item = resolve_item_id(client, lib.id, verb.item);
    finish_with(client.send_raw("DELETE", library_route(lib.id) + "/items/" + common::percent_encode(item)),
                std::move(lib.hints));
}

void set(const client::DuvuClient& client, const Set& verb) {
    auto lib = resolve_lib(client, verb.reference);
    // Only the fields that were given enter the body, so the request does not mention the others.
    // `active` can be sent only as true; leaving it off does not ask for deactivation.
    Json body = Json::object();
    if (verb.name) body["name"] = *verb.name;
    if (verb.accent) body["accent"] = *verb.accent;
    if (verb.description) body["description"] = *verb.description;
    if (verb.active) body["active"] = true;
    finish_with(client.request_raw("PATCH", library_route(lib.id), body), std::move(lib.hints));
}

void activate(const client::DuvuClient& client, const Activate& verb) {
    auto lib = resolve_lib(client, verb.reference);
    // This is the same request as `set` makes when only its active flag is given, but with a hint
    // about the switch.
    const auto answer = client.request_raw("PATCH", library_route(lib.id), Json{{"active", true}});
    // Printed only with a 2xx answer: any other ends in the error envelope first.
    lib.hints.push_back(hints::Hint::info("LIB_ACTIVE",
                                          "active library switched (exactly one library is active; the "
                                          "wiki's one-click add button targets it)"));
    finish_with(answer, std::move(lib.hints));
}

void duplicate(const client::DuvuClient& client, const Duplicate& verb) {
    auto lib = resolve_lib(client, verb.reference);
    finish_with(client.send_raw("POST", library_route(lib.id) + "/duplicate", Json::object()), std::move(lib.hints));
}

void delete_library(const client::DuvuClient& client, const Delete& verb) {
    // Checked before the name is resolved, so an unconfirmed delete sends no request at all.
    if (!verb.confirm)
        throw Error(
            "deleting a library is immediate (its items are removed; the wiki pages in it are untouched). Re-run "
            "with --confirm");
    auto lib = resolve_lib(client, verb.reference);
    const auto answer = client.send_raw("DELETE", library_route(lib.id));
    // Queued before the status has been looked at; finish_with drops it by ending the command if
    // the DELETE was refused.
    lib.hints.push_back(hints::Hint::info("LIB_DELETED",
                                          "library deleted; the component pages that were in it are untouched. If it "
                                          "was active, your newest library was promoted"));
    finish_with(answer, std::move(lib.hints));
}

void availability(const client::DuvuClient& client, const Availability& verb) {
    auto lib = resolve_lib(client, verb.reference);
    finish_with(client.send_raw("GET", library_route(lib.id) + "/availability"), std::move(lib.hints));
}

// Turns a refused export into printed output, so the caller deals only with a finished bundle.
// `hints` is a reference because the same list is passed to the export and, on refusal, to the
// failure output.
ExportedBundle export_or_fail(const client::DuvuClient& client, const std::string& library_id,
                              const std::string& format, const BundleTarget& target, hints::Hints& hints) {
    try {
        return export_bundle(client, library_id, format, target, hints);
    } catch (ExportRefused& refused) {
        // A nonzero status goes out as the error envelope, which ends the process; only status 0
        // reaches the call below. That call must not return either, as the function has no value
        // to give after the catch.
        if (refused.status != 0) output::emit_error(refused.status, refused.data);
        output::fail(std::move(refused.data), hints);
    }
}

void export_library(const client::DuvuClient& client, const Export& verb) {
    auto lib = resolve_lib(client, verb.reference);
    // Passing lib.hints itself keeps the name-resolution hint and any hint added during the export
    // in one list, which is emitted at the end.
    ExportedBundle bundle = export_or_fail(client, lib.id, verb.format, {verb.out, std::nullopt}, lib.hints);
    Json saved = Json::object();
    saved["file"] = bundle.file;
    saved["bytes"] = bundle.bytes;
    // The key is present in both cases, with null when the bundle has no checksum, so a reader of
    // the JSON finds the same fields each time.
    saved["sha256"] = bundle.sha256 ? Json(*bundle.sha256) : Json(nullptr);
    Json data = Json::object();
    data["report"] = std::move(bundle.report);
    data["saved"] = std::move(saved);
    output::emit(std::move(data), std::move(lib.hints));
}

}  // namespace vorl_duvu::commands::library
