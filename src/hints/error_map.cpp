/*
 * Turns a failed registry answer, or the words of an error, into a list of hints. from_response
 * looks at the body's "code" first: a few codes are worded right here from their own fields, the
 * others go to from_server_code, and a code that stays unknown gets a generic hint followed by the
 * server's own hints. The HTTP status and the free "hint" text come after that, mainly for answers
 * that carry no code. from_error has no body to read and searches text instead. The one piece of
 * shared state is the web address used in the approval hint, which has to be set before other
 * threads build hints.
 */
#include "hints/error_map.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "hints/catalog.hpp"

namespace vorl_duvu::hints::error_map {

namespace read = core::json::read;

namespace {

using core::text::join;

// Where a page manager reviews an approval request: the site of the registry
// that filed it, so a request filed on another registry is never sent to the
// default one's pages.
std::string& registry_web_address() {
    // Built on the first call, so the default address is in place even when the setter never runs.
    // The setter assigns through the returned reference, without a lock.
    static std::string address(config::kDefaultRegistry);
    return address;
}

// Gives an object with one key that holds an array of strings: keyed("owners", {"ann", "bob"})
// becomes {"owners": ["ann", "bob"]}.
Json keyed(std::string_view key, const std::vector<std::string>& texts) {
    Json data = Json::object();
    data[std::string(key)] = texts;
    return data;
}

// Compares codes exactly. from_response uses it so that a hint already in the list wins over a
// later server hint with the same code.
bool has_code(const Hints& list, std::string_view code) {
    return std::any_of(list.begin(), list.end(), [&](const Hint& h) { return h.code == code; });
}

// With ref "feat" and side "head" the message is "no branch, tag, or sha named feat (the --head
// ref)". Without a side the part in brackets disappears.
Hint ref_not_found(const Json* d, const std::optional<std::string>& error_text) {
    auto side = scalar(d, "side");
    const auto suffix = side ? fmt::format(" (the --{} ref)", *side) : std::string();
    std::string message;
    // The suffix belongs to this branch only; without a "ref" the server's own error text stands
    // alone, or the fixed words when there is none.
    if (auto ref = scalar(d, "ref"))
        message = fmt::format("no branch, tag, or sha named {}{}", *ref, suffix);
    else
        message = error_text.value_or("no such branch, tag, or sha");
    return Hint::error("REF_NOT_FOUND", std::move(message))
        .with_action("branch names come from `branch list`; tags and shas from the history (`repo log`)")
        .with_cmd("zuvu-zuzi branch list <owner>/<slug>");
}

Hint has_dependents(const Json& body) {
    // Read from the top level of the body, not from "data".
    const auto deps = read::strings(&body, "dependents");
    // n counts all dependents, while the message names at most ten: for 12 it lists ten and adds "
    // (+2 more)". The data field still carries the full list. The std::min below keeps the end
    // iterator inside a list shorter than ten.
    const auto n = deps.size();
    const auto version = read::text(&body, "version");
    const std::vector<std::string> shown(deps.begin(), deps.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 10)));
    return Hint::error("HAS_DEPENDENTS",
                       fmt::format("cannot unpublish{}: {} package(s) depend on it -- unpublishing would break them: {}{}",
                                   version ? fmt::format("@{}", *version) : std::string(), n, join(shown, ", "),
                                   n > 10 ? fmt::format(" (+{} more)", n - 10) : std::string()))
        .with_action("deprecate this version instead (keeps existing installs resolving), or re-run the delete with --force to unpublish anyway and break the dependents")
        .with_data(keyed("dependents", deps));
}

// Each hit becomes one entry of the message, and the raw hits travel along in the data. Without a
// "hits" array the message counts 0 secrets.
Hint secret_detected(const Json* d) {
    const Json* hits = read::array(d, "hits");
    std::vector<std::string> entries;
    if (hits) {
        for (const auto& hit : *hits) {
            const auto name = read::text(&hit, "name").value_or("secret");
            const auto path = read::text(&hit, "path").value_or("?");
            std::string line;
            // The line may arrive as a count or as a string. Any other type leaves it empty, and
            // the entry then reads "token in a.env" instead of "token at a.env:3".
            if (const Json* l = read::member(hit, "line")) {
                if (auto n = core::json::as_count(*l))
                    line = std::to_string(*n);
                else if (l->is_string())
                    line = l->get<std::string>();
            }
            entries.push_back(line.empty() ? fmt::format("{} in {}", name, path)
                                           : fmt::format("{} at {}:{}", name, path, line));
        }
    }
    Json data = Json::object();
    // The key is set in both cases, to the untouched array or to null, so a reader of the data
    // finds "hits" either way.
    data["hits"] = hits ? *hits : Json(nullptr);
    return Hint::error("SECRET_DETECTED", fmt::format("publish blocked: {} secret(s) detected in committed files: {}",
                                                      entries.size(), join(entries, "; ")))
        .with_action("remove the secret(s) from the files. If it is a genuine false positive: add an `zuvu-zuzi-publish: allow-secret` comment in the file, or re-publish with --allow-secret")
        .with_data(std::move(data));
}

// Missing fields fall back to words that keep the sentences readable: "<owner>/<slug>" for the
// page and "soon" for the expiry.
Hint approval_required(const Json* d) {
    const auto page = scalar(d, "page").value_or("<owner>/<slug>");
    const auto expires = scalar(d, "expires_at").value_or("soon");
    const auto kind = read::text(d, "kind");
    // Only the exact text "clear_flag" selects the first wording. A missing kind or any other one
    // is described as widening, so "widened" set to "audience" gives "widening this page's
    // audience".
    const auto change = kind && *kind == "clear_flag"
                            ? std::string("clearing this page's sensitive flag")
                            : fmt::format("widening this page's {}", scalar(d, "widened").value_or("visibility"));
    // The page is appended to the address after one "/", so the stored address should not end in a
    // slash. No command is attached, because the review takes place in a browser.
    return Hint::warn(
               "APPROVAL_REQUIRED",
               fmt::format(
                   "this page is flagged sensitive, so {} needs a human approval. The change was NOT applied; a pending approval request now exists (expires {})",
                   change, expires))
        .with_action(
            "a page manager must open " + registry_web_address() + "/" + page +
            " in a browser: the Visibility panel shows the review link. The link is deliberately not available to this CLI, so the caller that hit the gate cannot approve its own request. Do not retry; the request is already filed");
}

// The error code's own hint when nothing more specific knows it.
std::optional<Hint> generic_hint(const std::string& code, const Json& body, const Json* d,
                                 const std::optional<std::string>& error_text) {
    // Steps aside when the server sent its own hint for this code. from_response appends those
    // hints right after this call, so the code still shows up, with the server's words.
    if (const Json* server_hints = read::array(&body, "hints")) {
        for (const auto& h : *server_hints)
            if (read::text(&h, "code") == code) return std::nullopt;
    }
    Hint hint = Hint::error(code, error_text.value_or("the registry rejected the request"));
    // The first source that yields text sets the action: "allowed", then "accepts", then "field".
    // An empty "allowed" list yields none and lets "accepts" have its turn. Field "stars" with
    // expected "a number" gives "stars expects a number".
    if (d) {
        if (auto allowed = string_list(read::member(d, "allowed")))
            hint.action = fmt::format("use one of: {}", *allowed);
        else if (auto accepts = string_list(read::member(d, "accepts")))
            hint.action = fmt::format("send at least one of: {}", *accepts);
        else if (auto field = read::text(d, "field")) {
            auto expected = read::text(d, "expected");
            hint.action = expected ? fmt::format("{} expects {}", *field, *expected)
                                   : fmt::format("check the value of {}", *field);
        }
    }
    // The server's free text replaces an action derived from the data, unless it is blank after
    // trimming. It has to run after the block above for that to hold.
    if (auto server = read::text(&body, "hint")) {
        const auto trimmed = core::text::trim(*server);
        if (!trimmed.empty()) hint.action = std::string(trimmed);
    }
    return hint;
}

// The owners of a bare slug from a 409 answer: "owners" when the key exists,
// else "existing_owners"; none unless the value found is an array.
std::optional<std::vector<std::string>> conflict_owners(const Json& body) {
    const Json* value = read::member(body, "owners");
    if (!value) value = read::member(body, "existing_owners");
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> owners;
    // Elements may be plain names or objects with an "owner" text: ["ann", {"owner": "bob"}, 3]
    // gives ann and bob. Other elements are skipped, so the result can be an empty list, which is
    // still different from no list.
    for (const auto& e : *value) {
        if (e.is_string())
            owners.push_back(e.get<std::string>());
        else if (auto owner = read::text(&e, "owner"))
            owners.push_back(*owner);
    }
    return owners;
}

// Advice from the status alone. A status without a row, such as 400, gives nothing, and
// from_response can then fall back to the error text. The texts for 401, 429 and 5xx are fixed,
// while the other rows prefer the server's error text where there is one.
std::optional<Hint> status_hint(std::uint16_t status, const Json& body,
                                const std::optional<std::string>& error_text) {
    switch (status) {
        case 401:
            return Hint::error("NOT_AUTHENTICATED", "the registry rejected the request: no valid token")
                .with_action("inside an Vorl container the token is read from /var/run/vorl/api-key automatically; otherwise set one explicitly")
                .with_cmd("zuvu-zuzi auth token --set <TOKEN>");
        case 403:
            return Hint::error("FORBIDDEN", error_text.value_or("you do not have permission for this resource"))
                .with_action("check that your token's user owns or can manage the target, or is an org member");
        case 404:
            return Hint::warn("NOT_FOUND", error_text.value_or("the resource was not found"))
                .with_action("verify the owner/slug, or search for it")
                .with_cmd("zuvu-zuzi discover search -q <term>");
        case 409:
            // An array of owners is what tells an ambiguous slug from any other 409; without it
            // the answer is reported as a plain conflict.
            if (auto owners = conflict_owners(body)) {
                return Hint::error("AMBIGUOUS_BARE_SLUG",
                                   fmt::format("the bare slug is owned by multiple owners: {}", join(*owners, ", ")))
                    .with_action("re-run with the owner-qualified form <owner>/<slug>")
                    .with_data(keyed("owners", *owners));
            }
            return Hint::error("CONFLICT", error_text.value_or("the request conflicts with current state"));
        case 413:
            return Hint::error("PAYLOAD_TOO_LARGE", error_text.value_or("the upload exceeds the server size limit"))
                .with_action("image attachments cap at 10 MB; shrink or re-encode the file");
        case 429:
            return Hint::warn("RATE_LIMITED", "rate limit exceeded").with_action("slow down and retry shortly");
        default:
            break;
    }
    if (status >= 500 && status <= 599)
        return Hint::error("REGISTRY_UNAVAILABLE", fmt::format("registry returned {}; it may be down or restarting", status))
            .with_action("retry in a moment");
    return std::nullopt;
}

}  // namespace

// approval_required reads the address at each call, so a new value shows in the next hint built.
void set_registry_web_address(std::string address) { registry_web_address() = std::move(address); }

std::optional<std::string> scalar(const Json* fields, std::string_view key) {
    return catalog::scalar(read::member(fields, key));
}

// An empty array and [""] both join to an empty text and count as no list, so callers need just
// one test before they print "use one of".
std::optional<std::string> string_list(const Json* value) {
    auto joined = join(read::strings_of(value), ", ");
    if (joined.empty()) return std::nullopt;
    return joined;
}

std::optional<std::string> allowed_list(const Json* fields) {
    if (!fields) return std::nullopt;
    return string_list(read::member(fields, "allowed"));
}

Hints from_response(std::uint16_t status, const Json& body, std::optional<std::string_view>) {
    Hints list;
    const auto error_text = read::text(&body, "error");
    const Json* d = read::member(body, "data");
    // A "data" of another type is treated as missing, so the code below can take a non-null d to
    // be an object.
    if (d && !d->is_object()) d = nullptr;

    if (auto code = read::text(&body, "code")) {
        // These four codes answer alone: neither the server's hints, nor the status, nor the
        // "hint" text is added to them.
        if (*code == "REF_NOT_FOUND") return {ref_not_found(d, error_text)};
        if (*code == "HAS_DEPENDENTS") return {has_dependents(body)};
        if (*code == "SECRET_DETECTED") return {secret_detected(d)};
        if (*code == "APPROVAL_REQUIRED") return {approval_required(d)};

        // A code with its own wording ends here too, whatever the status. The rest of this block
        // runs only for codes that from_server_code declines.
        if (auto known = from_server_code(*code, d, status)) return {std::move(*known)};

        if (auto generic = generic_hint(*code, body, d, error_text)) list.push_back(std::move(*generic));

        // The server's own hints, each code at most once.
        for (auto& h : catalog::from_hints_array(body))
            if (!has_code(list, h.code)) list.push_back(std::move(h));

        // Only the JSON value true counts, not a text or a number. The matching hints lose their
        // command but keep their message and action.
        if (const Json* new_page = read::member(d, "new_page"); new_page && *new_page == Json(true)) {
            for (auto& h : list)
                if (h.code == "CREST_KILN_REQUIRED") h.cmd.reset();
        }

        // An answer with a code stops here, except for these three statuses, whose general advice
        // is added to it. An unknown code with 404 keeps just the hints above, while with 403 it
        // also gets FORBIDDEN.
        if (status != 401 && status != 403 && status != 429) return list;
    }

    if (auto hint = status_hint(status, body, error_text)) list.push_back(std::move(*hint));

    // generic_hint may already have used this text as its action, and the comparison keeps it from
    // being printed twice.
    if (auto server = read::text(&body, "hint")) {
        const bool echoed = std::any_of(list.begin(), list.end(), [&](const Hint& h) { return h.action == *server; });
        if (!echoed) list.push_back(Hint::info("SERVER_HINT", *server));
    }

    // The last resort: a 400 with nothing but an "error" text gives one REQUEST_REJECTED hint, and
    // a body without that text leaves the list empty.
    if (list.empty() && error_text) list.push_back(Hint::error("REQUEST_REJECTED", *error_text));
    return list;
}

// The status words in the message are tested first and win over the transport text. Both searches
// are plain, case-sensitive substring searches.
Hints from_error(std::string_view message, std::optional<std::string_view> transport_text) {
    const auto has = [&](std::string_view word) { return message.find(word) != std::string_view::npos; };
    if (has("returned 401"))
        return {Hint::error("NOT_AUTHENTICATED", "no valid token for the registry")
                    .with_cmd("zuvu-zuzi auth token --set <TOKEN>")};
    if (has("returned 429")) return {Hint::warn("RATE_LIMITED", "rate limit exceeded; retry shortly")};
    if (!transport_text) return {};
    // "resolve host" and "resolve proxy" cover the HTTP library's
    // name-resolution failures ("Couldn't resolve host name", "Could not
    // resolve host: x", "Could not resolve proxy: x"), which name neither
    // DNS nor a connection.
    const auto said = [&](std::string_view word) { return transport_text->find(word) != std::string_view::npos; };
    // Short stems cover several wordings: "reach" also matches "unreachable", and "connect" also
    // matches "connection refused".
    if (said("DNS") || said("connect") || said("timed out") || said("reach") || said("resolve host") ||
        said("resolve proxy"))
        return {Hint::error("NETWORK", "could not reach the registry")
                    .with_action("check connectivity and the VORL_DUVU_REGISTRY value")
                    .with_cmd("zuvu-zuzi doctor")};
    return {};
}

}  // namespace vorl_duvu::hints::error_map
