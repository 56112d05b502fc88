// The admin verbs: each composes its route (and small body), checks what it
// can before sending, and prints the registry's answer.

#include <cmath>
#include <fmt/format.h>

#include "commands/admin/admin.hpp"
#include "commands/common.hpp"
#include "commands/hard_delete.hpp"
#include "core/error.hpp"
#include "core/numbers.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::admin {

namespace {

// Owner and slug of a page reference. A "/" with nothing on one side would
// send a route with an empty segment, which names no page: refused before
// anything is sent.
common::RefParts checked_ref(std::string_view reference) {
    // The owner is optional: a bare slug leaves `parts.owner` unset and passes, whereas an owner
    // that is present but empty is refused below.
    auto parts = common::split_ref(reference);
    if (parts.rest.empty())
        throw Error(fmt::format("page reference '{}' has an empty slug; nothing was sent", reference));
    if (parts.owner && parts.owner->empty())
        throw Error(fmt::format("page reference '{}' has an empty owner; nothing was sent", reference));
    // The parts go back to the caller because `score` needs owner and slug separately;
    // `page_segment` and `action_log` call this only for its checks.
    return parts;
}

// The page part of a "/api/pages/{}" route, after the reference's check.
std::string page_segment(std::string_view reference) {
    // Called for its exceptions alone. The result is dropped because the segment is built from the
    // whole reference, not from the parts.
    checked_ref(reference);
    return common::pkg_path_segment(reference);
}

// The registry answers an undeployed route with a 404 that carries no
// "code"; that gets the "unavailable" envelope, anything else non-2xx the
// error envelope.
void finish_or_unavailable(client::Response answer, Json data, std::string message, std::string action) {
    // This test has to come before `finish`, which would turn the same 404 into an error envelope
    // and end the process with status 1.
    if (route_not_deployed(answer)) return endpoint_unavailable(std::move(data), std::move(message), std::move(action));
    finish(std::move(answer));
}

}  // namespace

Json score_body(const Score& verb, const std::optional<std::string>& owner) {
    // JSON has no infinity or not-a-number: sent, it would arrive as null.
    if (!std::isfinite(verb.adjust))
        throw Error(fmt::format("--adjust must be a finite number, got {}; nothing was sent", verb.adjust));
    // Optional fields are left out when unset rather than sent as null. An adjustment of 5 with
    // neither reason nor owner gives {"adjustment": 5.0}.
    Json body = Json::object();
    body["adjustment"] = verb.adjust;
    if (verb.reason) body["reason"] = *verb.reason;
    if (owner) body["owner"] = *owner;
    return body;
}

// Turns the `--set` pairs into one body. The pairs "a=2" and "b=0.5" become {"weights": {"a": 2,
// "b": 0.5}}; the first malformed pair throws, so a partly read list is never returned.
Json weights_body(const std::vector<std::string>& pairs) {
    Json weights = Json::object();
    for (const auto& pair : pairs) {
        // The first "=" separates key from value, so "a=b=3" gives the key "a" and the value
        // "b=3", which is then refused as not a number.
        const auto eq = pair.find('=');
        if (eq == std::string::npos) throw Error(fmt::format("--set expects key=value, got '{}'", pair));
        const std::string key = pair.substr(0, eq);
        const std::string value = pair.substr(eq + 1);
        // Both parsers need somewhere to write their explanation. It is not shown; the messages
        // below name the key and the value instead.
        std::string reason;
        Json weight;
        // Whole numbers are tried first so that "2" stays an integer in the JSON. Trying the real
        // parser first would turn such a value into a floating-point one.
        if (auto whole = core::numbers::parse_i64(value, reason)) {
            weight = *whole;
        } else if (auto real = core::numbers::parse_f64(value, reason)) {
            // A value can parse as a real and still not be finite, and JSON has no way to write
            // that, so it is refused here as in `score_body`.
            if (!std::isfinite(*real))
                throw Error(fmt::format("weight '{}' must be a finite number, got '{}'", key, value));
            weight = *real;
        } else {
            throw Error(fmt::format("weight '{}' must be a number, got '{}'", key, value));
        }
        // Assignment by key means a repeated key keeps its last value: "a=1" followed by "a=2"
        // sends only 2.
        weights[key] = std::move(weight);
    }
    Json body = Json::object();
    body["weights"] = std::move(weights);
    return body;
}

void page_stats(const client::DuvuClient& client, const PageStats&) { emit_get(client, "/api/admin/page-stats"); }

void score(const client::DuvuClient& client, const Score& verb) {
    // The reference is checked before the body is built, so when both the reference and `--adjust`
    // are bad, the error is about the reference.
    const auto parts = checked_ref(verb.reference);
    const Json body = score_body(verb, parts.owner);
    // The owner travels in the body only; a slug holding "/" stays one segment.
    finish(client.send_raw("POST", fmt::format("/api/admin/pages/{}/score", common::percent_encode(parts.rest)), body));
}

void hard_delete(const client::DuvuClient& client, const HardDelete& verb) {
    // This gate comes first: without `--confirm` the reference is not even looked at.
    if (!verb.confirm) throw Error("refusing to hard-delete without --confirm");
    // `--confirm` alone is not the last step: `confirm_hard` is handed to the shared gated delete,
    // which makes the request and whose answer `finish` prints.
    finish(common::hard_delete_gated(client, page_segment(verb.reference), verb.confirm_hard));
}

void clients(const client::DuvuClient& client, const Clients& verb) {
    // A floor that is not a version would be ordered by guesswork; the gate
    // must never call that safe.
    for (const auto& floor : verb.floors)
        if (!read_version(floor))
            throw Error(fmt::format(
                "--floor '{}' is not a version (dot-separated whole numbers, such as 1.0.70); nothing was sent",
                floor));
    // Built only after every floor has passed, since a bad floor must stop the verb before the
    // registry is asked.
    const auto path = "/api/admin/clients" +
                      common::build_query({{"name", verb.name}, {"days", std::to_string(verb.days)}});
    // `get_ok` ends the process on any status outside 2xx, so `drain_gate` judges only a
    // successful answer. Its data and hints are printed together in one envelope.
    auto gate = drain_gate(verb.name, verb.days, verb.floors, get_ok(client, path));
    output::emit(std::move(gate.data), std::move(gate.hints));
}

void crawl(const client::DuvuClient& client, const Crawl&) { post_get(client, "POST", "/api/admin/crawl"); }

void health(const client::DuvuClient& client, const Health&) { emit_get(client, "/api/admin/health"); }

void duplicate_slugs(const client::DuvuClient& client, const DuplicateSlugs&) {
    emit_get(client, "/api/admin/duplicate-slugs");
}

void owners_audit(const client::DuvuClient& client, const OwnersAudit&) { emit_get(client, "/api/admin/owners/audit"); }

void materialize_repos(const client::DuvuClient& client, const MaterializeRepos& verb) {
    // Without `--execute` this is a dry run, and `maintenance` adds the hint that says so.
    maintenance(client, "/api/admin/materialize-repos", verb.execute, verb.limit);
}

void reattribute_commits(const client::DuvuClient& client, const ReattributeCommits& verb) {
    maintenance(client, "/api/admin/reattribute-commits", verb.execute, verb.limit);
}

void reindex(const client::DuvuClient& client, const Reindex& verb) {
    // A view into `verb.reference`, as is `last` below; both are valid because `verb` outlives
    // this call.
    const std::string_view reference = verb.reference;
    const auto slash = reference.rfind('/');
    // The route takes only the last segment. For "ann/notes" the slash is at 3 and `substr(4)`
    // gives "notes"; "notes" alone is used whole; "ann/" leaves nothing and is refused below.
    // `score` differs: it sends everything that follows the owner.
    const std::string_view last = slash == std::string_view::npos ? reference : reference.substr(slash + 1);
    if (last.empty())
        throw Error(fmt::format("page reference '{}' ends in an empty segment; nothing was sent", reference));
    post_get(client, "POST", fmt::format("/api/admin/reindex/{}", common::percent_encode(last)));
}

void lint(const client::DuvuClient& client, const Lint& verb) {
    // The lint result is the page's own health route, not the registry-wide `/api/admin/health`
    // that the `health` verb reads.
    emit_get(client, fmt::format("/api/pages/{}/health", page_segment(verb.reference)));
}

void score_list(const client::DuvuClient& client, const ScoreList& verb) {
    const auto path = "/api/admin/score" + common::build_query({{"sort", verb.sort}, {"filter", verb.filter}});
    // A 404 without a "code" prints the "unavailable" envelope with the endpoint as its data; any
    // other answer goes through `finish`.
    finish_or_unavailable(client.send_raw("GET", path), Json{{"endpoint", "/api/admin/score"}},
                          "the scoring dashboard (GET /api/admin/score) is not live yet",
                          "use `zuvu-zuzi admin score <slug> --adjust N` to set a manual score; the list/sort view is "
                          "server-pending");
}

void scoring(const client::DuvuClient& client, const Scoring& verb) {
    // One verb covers reading and writing: without `--set` it prints the current scoring, with at
    // least one pair it sends a PUT.
    if (verb.set.empty()) return emit_get(client, "/api/admin/scoring");
    // All pairs are parsed before the request goes out, so one bad pair means that none of the
    // weights are sent.
    const Json body = weights_body(verb.set);
    finish(client.send_raw("PUT", "/api/admin/scoring", body));
}

void feature(const client::DuvuClient& client, const Feature& verb) {
    // Each switch counts as 0 or 1, so `--boost --clear` adds up to 2 and is refused, while a sum
    // of 0 or 1 goes on.
    if (int(verb.boost) + int(verb.suppress) + int(verb.clear) > 1)
        throw Error("pass only one of --boost / --suppress / --clear");
    // At most one switch is set by now, so the order of the tests does not matter. With no switch
    // at all the action is "boost".
    const char* action = verb.clear ? "clear" : verb.suppress ? "suppress" : "boost";
    const auto path = fmt::format("/api/pages/{}/feature", page_segment(verb.reference));
    // The reference is echoed as the envelope's data when the route is not deployed, so the output
    // still says which page was meant.
    finish_or_unavailable(client.send_raw("POST", path, Json{{"action", action}}), Json{{"reference", verb.reference}},
                          "featuring (POST /api/pages/:owner/:slug/feature) is not live yet",
                          "use `zuvu-zuzi admin score` to nudge ranking via the manual score adjustment for now");
}

void action_log(const client::DuvuClient& client, const ActionLog& verb) {
    // The target is optional and is checked only when given. It travels as a query value, not as a
    // path segment, so the check's parts are not needed.
    if (verb.reference) checked_ref(*verb.reference);
    emit_get(client, "/api/admin/action-log" +
                         common::build_query({{"limit", std::to_string(verb.limit)}, {"target", verb.reference}}));
}

}  // namespace vorl_duvu::commands::admin
