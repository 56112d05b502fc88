#pragma once
// `zuvu-zuzi breadcrumb`: trail-markers users leave on other people's pages,
// pending until the target page's owner approves them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/client.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::cli {
class Command;
class Matches;
}  // namespace vorl_duvu::cli

namespace vorl_duvu::commands::breadcrumb {

enum class BreadcrumbCategory { Related, Fork, Alternative, Tutorial };
// The lower-case word the command line takes and the registry gets.
std::string_view category_word(BreadcrumbCategory category);
std::optional<BreadcrumbCategory> parse_category(std::string_view word);

struct List {
    std::string reference;
};
struct Post {
    std::string reference;
    std::string label;
    std::optional<std::string> target_url;
    std::optional<BreadcrumbCategory> category;
};
struct Approve {
    std::string id;
};
struct Reject {
    std::string id;
};
struct Follow {
    std::string id;
    bool remove = false;
};
struct Pin {
    std::string id;
    bool remove = false;
};
using BreadcrumbCommand = std::variant<List, Post, Approve, Reject, Follow, Pin>;

void declare(cli::Command& entry);
BreadcrumbCommand from_matches(const cli::Matches& m);
void run(const client::DuvuClient& client, BreadcrumbCommand command);
// A 2xx answer is the result; any other ends with the error envelope.
void finish(std::uint16_t status, Json body);

// label, then target_url and category when given.
Json post_body(const Post& post);
// The advice for a breadcrumb the registry still holds for approval; none
// unless the answer's "pending" is true.
std::optional<hints::Hint> pending_hint(const Json& answer);

}  // namespace vorl_duvu::commands::breadcrumb
