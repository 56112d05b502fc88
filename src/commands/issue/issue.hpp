#pragma once
// `zuvu-zuzi issue` (alias `discussion`): the issues (discussion threads) of
// a page and their replies.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/forward.hpp"

namespace vorl_duvu::commands::issue {

using commands::finish;
using common::body_from;
// One route segment percent-encoded (every byte but A-Z a-z 0-9 - . _ ~).
inline constexpr auto& enc = common::percent_encode;

enum class DiscussionCategory { BugReport, FeatureRequest, QAndA, General, ShowAndTell };
enum class DiscussionStatus { Open, Closed };

// The command-line text, which is also what the registry is sent.
std::string_view category_text(DiscussionCategory category);
std::string_view status_text(DiscussionStatus status);
// "open", "closed": the accepted --status texts in order.
std::vector<std::string> issue_status_value_names();

struct Create {
    std::string reference;
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> body_file;
    std::optional<DiscussionCategory> category;
    std::vector<std::string> images;
    std::vector<std::string> files;
    static cli::Command grammar();
    static Create from_matches(const cli::Matches& verb);
    bool operator==(const Create&) const = default;
};
struct List {
    std::string reference;
    std::optional<DiscussionStatus> status;
    std::optional<DiscussionCategory> category;
    static cli::Command grammar();
    static List from_matches(const cli::Matches& verb);
    bool operator==(const List&) const = default;
};
struct View {
    std::string id;
    std::optional<std::string> number;
    static cli::Command grammar();
    static View from_matches(const cli::Matches& verb);
    bool operator==(const View&) const = default;
};
struct Comment {
    std::string id;
    std::optional<std::string> body;
    std::optional<std::string> body_file;
    std::optional<std::string> parent_reply_id;
    std::vector<std::string> images;
    std::vector<std::string> files;
    std::optional<std::string> page;
    static cli::Command grammar();
    static Comment from_matches(const cli::Matches& verb);
    bool operator==(const Comment&) const = default;
};
struct Answer {
    std::string id;
    std::string reply_id;
    static cli::Command grammar();
    static Answer from_matches(const cli::Matches& verb);
    bool operator==(const Answer&) const = default;
};
struct Triage {
    std::string id;
    std::optional<DiscussionStatus> status;
    bool pin = false;
    bool unpin = false;
    bool lock = false;
    bool unlock = false;
    std::vector<std::string> labels;
    static cli::Command grammar();
    static Triage from_matches(const cli::Matches& verb);
    bool operator==(const Triage&) const = default;
};
struct Subscribe {
    std::string id;
    bool default_ = false;  // --default
    static cli::Command grammar();
    static Subscribe from_matches(const cli::Matches& verb);
    bool operator==(const Subscribe&) const = default;
};
struct Mute {
    std::string id;
    static cli::Command grammar();
    static Mute from_matches(const cli::Matches& verb);
    bool operator==(const Mute&) const = default;
};
struct Close {
    std::string id;
    std::optional<std::string> comment;
    static cli::Command grammar();
    static Close from_matches(const cli::Matches& verb);
    bool operator==(const Close&) const = default;
};
struct Reopen {
    std::string id;
    static cli::Command grammar();
    static Reopen from_matches(const cli::Matches& verb);
    bool operator==(const Reopen&) const = default;
};
struct React {
    std::string id;
    bool remove = false;
    std::optional<std::string> note;
    static cli::Command grammar();
    static React from_matches(const cli::Matches& verb);
    bool operator==(const React&) const = default;
};
struct Edit {
    std::string id;
    std::optional<std::string> body;
    std::optional<std::string> body_file;
    std::vector<std::string> images;
    std::vector<std::string> files;
    std::optional<std::string> page;
    static cli::Command grammar();
    static Edit from_matches(const cli::Matches& verb);
    bool operator==(const Edit&) const = default;
};
struct EditComment {
    std::string id;
    std::string reply_id;
    std::optional<std::string> body;
    std::optional<std::string> body_file;
    static cli::Command grammar();
    static EditComment from_matches(const cli::Matches& verb);
    bool operator==(const EditComment&) const = default;
};
struct DeleteComment {
    std::string id;
    std::string reply_id;
    static cli::Command grammar();
    static DeleteComment from_matches(const cli::Matches& verb);
    bool operator==(const DeleteComment&) const = default;
};
struct Delete {
    std::string id;
    bool confirm = false;
    static cli::Command grammar();
    static Delete from_matches(const cli::Matches& verb);
    bool operator==(const Delete&) const = default;
};
using DiscussionCommand = std::variant<Create, List, View, Comment, Answer, Triage, Subscribe, Mute, Close, Reopen,
                                       React, Edit, EditComment, DeleteComment, Delete>;

void run(const client::DuvuClient& client, DiscussionCommand command);
// The record of the `issue` level of a parsed line.
DiscussionCommand read_command(const cli::Matches& level);

void create(const client::DuvuClient& client, const Create& verb);
void list(const client::DuvuClient& client, const List& verb);
void view(const client::DuvuClient& client, const View& verb);
void comment(const client::DuvuClient& client, const Comment& verb);
void answer(const client::DuvuClient& client, const Answer& verb);
void triage(const client::DuvuClient& client, const Triage& verb);
void subscribe(const client::DuvuClient& client, const Subscribe& verb);
void mute(const client::DuvuClient& client, const Mute& verb);
void close(const client::DuvuClient& client, const Close& verb);
void reopen(const client::DuvuClient& client, const Reopen& verb);
void react(const client::DuvuClient& client, const React& verb);
void edit(const client::DuvuClient& client, const Edit& verb);
void edit_comment(const client::DuvuClient& client, const EditComment& verb);
void delete_comment(const client::DuvuClient& client, const DeleteComment& verb);
void delete_issue(const client::DuvuClient& client, const Delete& verb);

// The global discussion id of an issue address: "<page>#<n>" or a pasted
// issue URL is looked up on its page (with `number`, `address` is the page
// itself and nothing is parsed). A bare number or an unreadable address is
// refused (output::fail, status 1) before any request; a non-2xx lookup ends
// with the error envelope.
std::string resolve_issue_id(const client::DuvuClient& client, std::string_view address,
                             const std::optional<std::string>& number = std::nullopt);
// GET /api/pages/{page}/issues/{n}: the global id of one page's issue.
std::string lookup_per_page_issue(const client::DuvuClient& client, std::string_view page, std::string_view number);
// The id in a 2xx lookup answer: its "discussion" object's "id" when the
// answer has "discussion", else the answer's own "id". Only a string or a
// non-negative integer is an id, and only one that can stand as a route
// segment (not "", "." or ".."); none otherwise.
std::optional<std::string> issue_id_of(const Json& answer);

// Refuses ("{what} '{value}' cannot be used in a route ...") a value that
// cannot stand as one route segment: "", "." or "..".
void require_route_element(std::string_view value, std::string_view what);

// The triage request's body from the options ("status", "is_pinned",
// "is_locked", "labels" in this order, each only when given); every --label
// value is split at its commas, blank pieces dropped. Empty when nothing is
// asked.
Json triage_body(const Triage& verb);

// The current text of an issue in its view (`/discussion/body`, else the
// top-level "body"): a string as it is, null as the empty text. Any other
// value, or none at either place, is not a text this program can append to:
// none.
std::optional<std::string> current_body(const Json& view);

// PUT /api/discussions/{id}/subscription with {"state": state}; a 404 without
// "code" is the "unavailable" answer.
void subscription(const client::DuvuClient& client, std::string_view id, std::string_view state);

struct IssueRef {
    std::string page;
    std::string number;
    bool operator==(const IssueRef&) const = default;
};
// An issue address read without asking the registry: "<page>#<n>" or a pasted
// "https://host/<owner>/<slug>/issues/<n>"; none for anything else, a bare
// number included (per-page numbers are not global ids).
std::optional<IssueRef> parse_issue_ref(std::string_view reference);

}  // namespace vorl_duvu::commands::issue
