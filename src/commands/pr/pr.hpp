#pragma once
// `zuvu-zuzi pr`: the pull requests of page repositories.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/forward.hpp"

namespace vorl_duvu::commands::pr {

using commands::finish;
using common::body_from;
// One route segment percent-encoded (every byte but A-Z a-z 0-9 - . _ ~).
inline constexpr auto& enc = common::percent_encode;

enum class PrStatusFilter { Open, Merged, Closed };

// The command-line text, which is also the list query's value.
std::string_view status_text(PrStatusFilter status);
// "open", "merged", "closed": the accepted --status texts in order.
std::vector<std::string> pr_status_value_names();

struct Create {
    std::string reference;
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> body_file;
    bool draft = false;
    std::optional<std::string> source_branch;
    std::optional<std::string> base_branch;
    std::vector<std::string> files;
    static cli::Command grammar();
    static Create from_matches(const cli::Matches& verb);
    bool operator==(const Create&) const = default;
};
struct List {
    std::string reference;
    std::optional<PrStatusFilter> status;
    static cli::Command grammar();
    static List from_matches(const cli::Matches& verb);
    bool operator==(const List&) const = default;
};
struct View {
    std::string id;
    static cli::Command grammar();
    static View from_matches(const cli::Matches& verb);
    bool operator==(const View&) const = default;
};
struct Close {
    std::string id;
    static cli::Command grammar();
    static Close from_matches(const cli::Matches& verb);
    bool operator==(const Close&) const = default;
};
struct Diff {
    std::string id;
    static cli::Command grammar();
    static Diff from_matches(const cli::Matches& verb);
    bool operator==(const Diff&) const = default;
};
struct Revert {
    std::string id;
    static cli::Command grammar();
    static Revert from_matches(const cli::Matches& verb);
    bool operator==(const Revert&) const = default;
};
struct Ready {
    std::string id;
    static cli::Command grammar();
    static Ready from_matches(const cli::Matches& verb);
    bool operator==(const Ready&) const = default;
};
struct Reopen {
    std::string id;
    static cli::Command grammar();
    static Reopen from_matches(const cli::Matches& verb);
    bool operator==(const Reopen&) const = default;
};
struct Comment {
    std::string id;
    std::optional<std::string> body;
    std::optional<std::string> body_file;
    std::vector<std::string> images;
    std::vector<std::string> files;
    std::optional<std::string> page;
    static cli::Command grammar();
    static Comment from_matches(const cli::Matches& verb);
    bool operator==(const Comment&) const = default;
};
struct Merge {
    std::string id;
    bool keep_branch = false;
    static cli::Command grammar();
    static Merge from_matches(const cli::Matches& verb);
    bool operator==(const Merge&) const = default;
};
struct Review {
    std::string id;
    bool approve = false;
    bool request_changes = false;
    std::optional<std::string> body;
    std::optional<std::string> body_file;
    static cli::Command grammar();
    static Review from_matches(const cli::Matches& verb);
    bool operator==(const Review&) const = default;
};
using PrCommand = std::variant<Create, List, View, Comment, Merge, Close, Diff, Review, Revert, Ready, Reopen>;

void run(const client::DuvuClient& client, PrCommand command);
// The record of the `pr` level of a parsed line.
PrCommand read_command(const cli::Matches& level);

void create(const client::DuvuClient& client, const Create& verb);
void list(const client::DuvuClient& client, const List& verb);
void view(const client::DuvuClient& client, const View& verb);
void comment(const client::DuvuClient& client, const Comment& verb);
void merge(const client::DuvuClient& client, const Merge& verb);
void close(const client::DuvuClient& client, const Close& verb);
void diff(const client::DuvuClient& client, const Diff& verb);
void review(const client::DuvuClient& client, const Review& verb);
void revert(const client::DuvuClient& client, const Revert& verb);
void ready(const client::DuvuClient& client, const Ready& verb);
void reopen(const client::DuvuClient& client, const Reopen& verb);

struct PrRef {
    std::optional<std::string> page;  // none: `number` is the global id
    std::string number;
    bool operator==(const PrRef&) const = default;
};
// A pull-request address read without asking the registry: a bare global id,
// "<page>#<n>", or a pasted web address (".../<owner>/<slug>/pull/<n>" and
// its word variants, or ".../api/prs/<id>"); none for anything else.
std::optional<PrRef> parse_pr_ref(std::string_view reference);

// The global id of a pull-request address: a bare id as typed; a per-page
// address through the page's list, else its number tried as a global id,
// accepted only when that record shows the named page and number. Refusals
// and failed answers end the process (status 1); transport errors throw.
std::string resolve_pr_id(const client::DuvuClient& client, std::string_view address);
// "/api/prs/{id}" with the global id as one route segment.
inline std::string pr_route(std::string_view id) { return "/api/prs/" + enc(id); }

// The path a file-set pull request proposes for a local path: leading "./"
// removed (repeatedly), then every "\" made "/". Throws Error for a path
// that would leave the repository (absolute, or with a ".." part).
std::string proposed_path(std::string_view typed);

// One request of a route the registry may not serve yet: 2xx is the result;
// 405, or 404 without a "code", the "unavailable" envelope (status 0); any
// other status the error envelope.
void call_or_pending(const client::DuvuClient& client, std::string_view method, const std::string& path,
                     const std::optional<Json>& body, std::string_view label);

}  // namespace vorl_duvu::commands::pr
