#pragma once
// `zuvu-zuzi discover`: finding pages without knowing their references:
// full-text search, section listings (walked past the registry's per-request
// cap), the popular and stale lists, discovery-trigger matching and preview,
// and one page's trigger phrases. One record alternative per verb, in help
// order; every field is its argument's id.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/forward.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::discover {

struct Search {
    std::string query;
    std::optional<std::string> type_filter;
    std::optional<std::string> sort;
    std::optional<std::string> kind;
    std::optional<std::int64_t> limit;
    static cli::Command grammar();
    static Search from_matches(const cli::Matches& verb);
    bool operator==(const Search&) const = default;
};
struct List {
    std::optional<std::string> type_filter;
    std::optional<std::string> sort;
    std::int64_t limit = 20;
    std::optional<std::int64_t> offset;
    static cli::Command grammar();
    static List from_matches(const cli::Matches& verb);
    bool operator==(const List&) const = default;
};
struct Popular {
    std::optional<std::int64_t> limit;
    static cli::Command grammar();
    static Popular from_matches(const cli::Matches& verb);
    bool operator==(const Popular&) const = default;
};
struct Stale {
    std::optional<std::int64_t> limit;
    static cli::Command grammar();
    static Stale from_matches(const cli::Matches& verb);
    bool operator==(const Stale&) const = default;
};
struct Find {
    std::string triggers;
    std::optional<std::string> type_filter;
    std::optional<std::int64_t> limit;
    static cli::Command grammar();
    static Find from_matches(const cli::Matches& verb);
    bool operator==(const Find&) const = default;
};
struct Preview {
    std::string triggers;
    static cli::Command grammar();
    static Preview from_matches(const cli::Matches& verb);
    bool operator==(const Preview&) const = default;
};
struct Triggers {
    std::string reference;
    std::vector<std::string> add;
    std::vector<std::string> remove;
    static cli::Command grammar();
    static Triggers from_matches(const cli::Matches& verb);
    bool operator==(const Triggers&) const = default;
};

using DiscoverCommand = std::variant<Search, List, Popular, Stale, Find, Preview, Triggers>;

// The chosen verb of the `discover` level read into the record.
DiscoverCommand read_command(const cli::Matches& level);
void run(const client::DuvuClient& client, DiscoverCommand command);

// The verb functions, in table order.
void search(const client::DuvuClient& client, const Search& verb);
void list(const client::DuvuClient& client, const List& verb);
void popular(const client::DuvuClient& client, const Popular& verb);
void stale(const client::DuvuClient& client, const Stale& verb);
void find(const client::DuvuClient& client, const Find& verb);
void preview(const client::DuvuClient& client, const Preview& verb);
void triggers(const client::DuvuClient& client, const Triggers& verb);

// The routes and re-run command lines the verbs build, pure so the tests can
// pin them. Values go into routes percent-encoded (a type as its wire type)
// and into command lines quoted for a POSIX shell.
std::string search_route(const Search& verb);
std::string search_rerun(const Search& verb);
// "&type=..&sort=..": what a listing asks for besides its rows.
std::string list_suffix(const List& verb);
std::string list_rerun(const List& verb);
std::string find_route(const Find& verb);

// The listing walk: pages of `kWalkPage` rows, offsets advanced by what each
// page held, rows de-duplicated by owner/slug, at most `kWalkMaxRequests`
// requests. `fetch` gets the route of each request and returns the answer;
// the walk stops at the first answer outside 2xx and hands it back.
inline constexpr std::int64_t kWalkPage = 200;
inline constexpr std::int64_t kWalkMaxRequests = 50;

struct WalkOutcome {
    // The walk result: "pages", "total", "limit", "offset" (0), "requests".
    Json result;
    // WALK_CAPPED when the request cap stopped a walk that had more to read.
    hints::Hints hints;
    // The answer that ended the walk when it was not 2xx; `result` is then
    // what had been gathered, and the caller drops it.
    std::optional<client::Response> failure;
};
using Fetch = std::function<client::Response(const std::string& route)>;
WalkOutcome walk_pages(std::int64_t limit, std::string_view suffix, const Fetch& fetch);

}  // namespace vorl_duvu::commands::discover
