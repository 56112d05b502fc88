#pragma once
// `zuvu-zuzi breadcrumb`: trail-markers users leave on other people's pages,
// pending until the target page's owner approves them.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/forward.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::breadcrumb {

enum class BreadcrumbCategory { Related, Fork, Alternative, Tutorial };
// The lower-case word the command line takes and the registry gets.
std::string_view category_word(BreadcrumbCategory category);
std::optional<BreadcrumbCategory> parse_category(std::string_view word);

struct List {
    std::string reference;
    static cli::Command grammar();
    static List from_matches(const cli::Matches& verb);
};
struct Post {
    std::string reference;
    std::string label;
    std::optional<std::string> target_url;
    std::optional<BreadcrumbCategory> category;
    static cli::Command grammar();
    static Post from_matches(const cli::Matches& verb);
};
struct Approve {
    std::string id;
    static cli::Command grammar();
    static Approve from_matches(const cli::Matches& verb);
};
struct Reject {
    std::string id;
    static cli::Command grammar();
    static Reject from_matches(const cli::Matches& verb);
};
struct Follow {
    std::string id;
    bool remove = false;
    static cli::Command grammar();
    static Follow from_matches(const cli::Matches& verb);
};
struct Pin {
    std::string id;
    bool remove = false;
    static cli::Command grammar();
    static Pin from_matches(const cli::Matches& verb);
};
using BreadcrumbCommand = std::variant<List, Post, Approve, Reject, Follow, Pin>;

void run(const client::DuvuClient& client, BreadcrumbCommand command);
void list(const client::DuvuClient& client, const List& verb);
void post(const client::DuvuClient& client, const Post& verb);
void approve(const client::DuvuClient& client, const Approve& verb);
void reject(const client::DuvuClient& client, const Reject& verb);
void follow(const client::DuvuClient& client, const Follow& verb);
void pin(const client::DuvuClient& client, const Pin& verb);

// A 2xx answer is the result; any other ends with the error envelope.
using commands::finish;

// label, then target_url and category when given.
Json post_body(const Post& post);
// The advice for a breadcrumb the registry still holds for approval; none
// unless the answer's "pending" is true.
std::optional<hints::Hint> pending_hint(const Json& answer);

}  // namespace vorl_duvu::commands::breadcrumb
