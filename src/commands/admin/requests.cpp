// The request helpers most admin verbs end in: one request, the registry's
// answer printed unchanged.

#include "commands/admin/admin.hpp"
#include "commands/common.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::admin {

// Despite the name, the method is whatever the caller passes. An empty JSON object goes along as
// the body, and `finish` prints the answer or the error envelope.
void post_get(const client::DuvuClient& client, std::string_view method, std::string_view path) {
    finish(client.request_raw(method, path, Json::object()));
}

// A dry run passes no value for `execute` rather than "false"; with `execute` set and a limit of
// 50 the values are "true" and "50".
std::string maintenance_path(std::string_view path, bool execute, std::optional<std::uint64_t> limit) {
    return std::string(path) + common::build_query({
                                   {"execute", execute ? std::optional<std::string>("true") : std::nullopt},
                                   {"limit", limit ? std::optional(std::to_string(*limit)) : std::nullopt},
                               });
}

void maintenance(const client::DuvuClient& client, std::string_view path, bool execute,
                 std::optional<std::uint64_t> limit) {
    // `ok_body` ends the process on a status outside 2xx, so the dry-run hint below accompanies
    // successful answers only.
    Json body = ok_body(client.send_raw("POST", maintenance_path(path, execute, limit), Json::object()));
    hints::Hints own;
    if (!execute) own.push_back(hints::Hint::info("DRY_RUN", "this was a dry run; re-run with --execute to apply"));
    output::emit(std::move(body), std::move(own));
}

}  // namespace vorl_duvu::commands::admin
