// The `branch` verbs: one request each, with the hints that teach the branch
// model and the advice for a conflicting rebase.

#include <fmt/format.h>

#include "commands/branch/branch.hpp"
#include "commands/common.hpp"
#include "commands/conflict.hpp"
#include "core/shell.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::branch {

namespace read = core::json::read;
using common::percent_encode;
using hints::Hint;

namespace {

// Common stem of the branch requests; delete and rebase append the branch name to it. Compare has
// a route of its own beside it.
std::string branches_route(std::string_view reference) {
    return fmt::format("/api/pages/{}/branches", common::pkg_path_segment(reference));
}

}  // namespace

// Passes the server's answer through unchanged and adds one hint with the branch count and the
// default branch's name.
void list(const client::DuvuClient& client, const List& verb) {
    Json answer = get_ok(client, branches_route(verb.reference));
    const Json* branches = read::array(&answer, "branches");
    // Stands in for the branch name in the hint when the answer has no "default" or an empty one.
    // It is a named variable because default_branch refers to it.
    std::string fallback = "see `default`";
    const auto named = read::text(&answer, "default");
    const std::string& default_branch = named && !named->empty() ? *named : fallback;
    // Built before the answer is moved into emit, since branches points inside it. A missing array
    // counts as 0 branches.
    auto hint = Hint::info("BRANCH_MODEL",
                           fmt::format("{} branch(es); the live page and every renderer track the default branch "
                                       "({}). A commit on any other branch changes nothing user-facing until a "
                                       "branch PR merges it",
                                       branches ? branches->size() : 0, default_branch));
    output::emit(std::move(answer), {std::move(hint)});
}

void create(const client::DuvuClient& client, const Create& verb) {
    Json request = Json::object();
    request["name"] = verb.name;
    // Left out rather than sent as null, so that an absent --from means the server's default.
    if (verb.from) request["from"] = *verb.from;
    Json answer = ok_body(client.send_raw("POST", branches_route(verb.reference), request));
    // The name appears raw in the sentence but shell-quoted in the command, which is meant to be
    // pasted. The file paths and message remain for the user to fill in.
    auto hint = Hint::info("BRANCH_CREATED",
                           fmt::format("branch '{}' exists; nothing is live on the page yet. Commit to it with `repo "
                                       "push --branch {}`, then open a PR from it",
                                       verb.name, verb.name))
                    .with_cmd(fmt::format("zuvu-zuzi repo push {} --branch {} --files <paths> -m \"...\"",
                                          core::shell::quote(verb.reference), core::shell::quote(verb.name)));
    output::emit(std::move(answer), {std::move(hint)});
}

// The name is encoded because it is one segment of the path: a raw slash in "feature/x" would
// split it in two.
void delete_branch(const client::DuvuClient& client, const Delete& verb) {
    finish(client.send_raw("DELETE", fmt::format("{}/{}", branches_route(verb.reference), percent_encode(verb.name))));
}

// The request body is an empty object when no --onto is given.
void rebase(const client::DuvuClient& client, const Rebase& verb) {
    Json request = Json::object();
    if (verb.onto) request["onto"] = *verb.onto;
    client::Response answer = client.send_raw(
        "POST", fmt::format("{}/{}/rebase", branches_route(verb.reference), percent_encode(verb.name)), request);
    // A conflict is picked out before the general handling so that it gets its own advice, built
    // from the page and branch. The body is moved away here, so the next line relies on
    // fail_conflict not returning.
    if (answer.status == 409) fail_conflict(std::move(answer.body), "REBASE_CONFLICT", verb.reference, verb.name);
    finish(std::move(answer));
}

// Fetches the comparison, warns about a shortened patch and, with --stat, removes the patch before
// printing.
void compare(const client::DuvuClient& client, const Compare& verb) {
    Json answer = get_ok(client, fmt::format("/api/pages/{}/compare{}", common::pkg_path_segment(verb.reference),
                                             common::build_query({{"head", verb.head}, {"base", verb.base}})));
    hints::Hints hints;
    const Json* truncated = read::member(answer, "truncated");
    // Only a real boolean true counts; a missing field, a string or a number gives no warning. The
    // warning also appears with --stat, although the patch is then dropped.
    if (truncated && truncated->is_boolean() && truncated->get<bool>())
        hints.push_back(
            Hint::warn("DIFF_TRUNCATED", "the server truncated this diff; the stat is complete, the patch is not"));
    // The patch can be most of the answer; --stat keeps the rest in place.
    if (verb.stat && answer.is_object()) core::json::swap_remove(answer, "diff");
    output::emit(std::move(answer), std::move(hints));
}

}  // namespace vorl_duvu::commands::branch
