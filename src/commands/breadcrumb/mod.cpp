// `zuvu-zuzi breadcrumb`: the verb table, the dispatcher and the registration.

#include "commands/breadcrumb/breadcrumb.hpp"

#include "commands/verbs.hpp"

namespace vorl_duvu::commands::breadcrumb {

namespace {

// Names the same six types, in the same order, as the BreadcrumbCommand variant; a new verb goes
// into both lists.
constexpr auto kVerbs = verb_table<BreadcrumbCommand, List, Post, Approve, Reject, Follow, Pin>();

// Initialized for its side effect: register_family ties the word "breadcrumb" to kVerbs and run.
const bool registered = register_family<kVerbs, run>("breadcrumb");

}  // namespace

void run(const client::DuvuClient& client, BreadcrumbCommand command) {
    // There is no catch-all lambda, so a variant type left without a handler fails to compile.
    std::visit(overloaded{
                   [&](const List& verb) { list(client, verb); },
                   [&](const Post& verb) { post(client, verb); },
                   [&](const Approve& verb) { approve(client, verb); },
                   [&](const Reject& verb) { reject(client, verb); },
                   [&](const Follow& verb) { follow(client, verb); },
                   [&](const Pin& verb) { pin(client, verb); },
               },
               command);
}

}  // namespace vorl_duvu::commands::breadcrumb
