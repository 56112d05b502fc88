// `pr merge`: the merge request, what a clean merge did with the branch, and
// the advice for a conflicting or draft pull request.

#include <fmt/format.h>

#include "commands/conflict.hpp"
#include "commands/pr/pr.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "hints/error_map.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pr {

namespace read = core::json::read;
using hints::Hint;

namespace {

// Sends the merge request and turns the answer into output with advice. merge() resolves the
// address and posts, then takes one of three ends: success is emitted, with a branch hint when the
// answer carries a merge commit; a 409 coded MERGE_CONFLICT goes to conflict(), which does not
// return; anything else fails with the status, the response and the mapped hints, plus one more
// for a draft. conflict() may send a second request to learn the branch and page.
std::optional<Hint> merged_branch(const Json& answer) {
    const auto commit = read::text(&answer, "merge_commit");
    if (!commit) return std::nullopt;
    const Json* deleted = read::member(answer, "branch_deleted");
    return Hint::info(
        "MERGED_BRANCH",
        fmt::format("merged '{}' as merge commit {} (2 parents, history preserved); source branch {}",
                    read::text(&answer, "source_branch").value_or("?"), core::text::take_chars(*commit, 12),
                    deleted && *deleted == true ? "auto-deleted" : "kept"));
}

Json failure_data(std::uint16_t status, Json answer) {
    Json data = Json::object();
    data["http_status"] = status;
    data["response"] = std::move(answer);
    return data;
}

// The branch and page the conflict advice names: from the conflict answer,
// else from the pull request itself. The lookup is advice only, so its
// failure leaves placeholders rather than hiding the conflict.
[[noreturn]] void conflict(const client::DuvuClient& client, const std::string& id, Json answer) {
    std::string branch = read::text(&answer, "source_branch").value_or("");
    std::string page = read::text(&answer, "page").value_or("");
    // The lookup is made only when a name is missing and fills only that one; a name the conflict
    // answer gave is kept.
    if (branch.empty() || page.empty()) {
        std::optional<client::Response> record;
        try {
            record = client.send_raw("GET", pr_route(id));
        } catch (const Error&) {
        }
        if (record && is_success(record->status)) {
            if (branch.empty()) branch = read::text(read::member(record->body, "pr"), "source_branch").value_or("");
            const Json* owner_page = read::member(record->body, "page");
            const auto owner = read::text(owner_page, "owner");
            const auto slug = read::text(owner_page, "slug");
            // Both halves are needed: owner "ann" and slug "notes" give "ann/notes", while one
            // alone leaves the page to the placeholder below.
            if (page.empty() && owner && slug) page = fmt::format("{}/{}", *owner, *slug);
        }
    }
    if (branch.empty()) branch = kUnknownBranch;
    if (page.empty()) page = kUnknownPage;
    fail_conflict(std::move(answer), "MERGE_CONFLICT", page, branch);
}

bool says_draft(const Json& answer) {
    // An answer that carries a code is not judged by its wording. Without one, "Draft" or "DRAFT"
    // anywhere in the error text counts.
    if (answer.is_object() && answer.contains("code")) return false;
    return core::text::ascii_lower(read::text(&answer, "error").value_or("")).find("draft") != std::string::npos;
}

}  // namespace

void merge(const client::DuvuClient& client, const Merge& verb) {
    const std::string id = resolve_pr_id(client, verb.id);
    Json request = Json::object();
    // Sent only when set; otherwise the request is an empty object and the registry's own default
    // applies.
    if (verb.keep_branch) request["keep_branch"] = true;
    client::Response answer = client.send_raw("POST", pr_route(id) + "/merge", request);

    if (is_success(answer.status)) {
        hints::Hints hints;
        // The hint reads the body, so it must be built before the next statement moves the body
        // away.
        if (auto hint = merged_branch(answer.body)) hints.push_back(std::move(*hint));
        return output::emit(std::move(answer.body), std::move(hints));
    }
    if (answer.status == 409 && read::text(&answer.body, "code") == "MERGE_CONFLICT")
        conflict(client, id, std::move(answer.body));

    // These hints and the draft check below read the body, so both must come before it is moved
    // into the failure data.
    auto hints = hints::error_map::from_response(answer.status, answer.body);
    if (answer.status == 400 && says_draft(answer.body))
        hints.push_back(
            Hint::make(hints::Level::warn, "DRAFT_BLOCKS_MERGE", "this PR is a draft; drafts cannot be merged")
                .with_action("mark it ready, then merge")
                .with_cmd("zuvu-zuzi pr ready " + core::shell::quote(id)));
    output::fail(failure_data(answer.status, std::move(answer.body)), std::move(hints));
}

}  // namespace vorl_duvu::commands::pr
