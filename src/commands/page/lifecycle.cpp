// `page delete` and `page undelete`: the repository verbs of the same names.

#include "commands/page/page.hpp"
#include "commands/repo/repo.hpp"

namespace vorl_duvu::commands::page {

void delete_page(const client::DuvuClient& client, const Delete& verb) {
    repo::run(client, repo::Delete{verb.reference, verb.confirm, verb.hard, verb.confirm_hard});
}

void undelete(const client::DuvuClient& client, const Undelete& verb) {
    repo::run(client, repo::Undelete{verb.reference, verb.confirm_not_bloat});
}

}  // namespace vorl_duvu::commands::page
