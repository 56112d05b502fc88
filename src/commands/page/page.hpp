/*
 * Defines a plain record for each `page` verb and the functions that carry the verbs out. A verb's
 * grammar() declares its arguments, from_matches() reads the parsed command line into the record,
 * and read_command() returns the chosen record as a PageCommand. run() then hands that record,
 * with the client, to the function for its type. The records are aggregates that readers may fill
 * by position, so the order of the fields is part of the contract. Optional fields keep "not
 * given" apart from an empty value, and the defaulted comparison makes two records equal when all
 * their fields are.
 */
#pragma once
// `zuvu-zuzi page`: create, edit and configure wiki pages. One record
// alternative per verb, in help order; every field is its argument's id.

#include <cstdint>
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

namespace vorl_duvu::commands::page {

using commands::finish;

// delete_page() copies the four fields by position into the repository verb's record, so the order
// here must stay in step with that call.
struct Delete {
    std::string reference;
    bool confirm = false;
    bool hard = false;
    // Text rather than a flag, unlike `confirm`: it carries what the caller typed, or nothing when
    // the option was left out.
    std::optional<std::string> confirm_hard;
    static cli::Command grammar();
    static Delete from_matches(const cli::Matches& verb);
    bool operator==(const Delete&) const = default;
};
// Passed on in the same way as Delete, through undelete() to the repository verb.
struct Undelete {
    std::string reference;
    bool confirm_not_bloat = false;
    static cli::Command grammar();
    static Undelete from_matches(const cli::Matches& verb);
    bool operator==(const Undelete&) const = default;
};
// The plain strings have no state for "not given", while the optional ones do. The billboard
// fields have the same names and types as those in Hero.
struct Create {
    std::string slug;
    std::string type_;
    std::string brief;
    std::optional<std::string> title;
    std::string version;
    std::optional<std::string> org;
    bool private_ = false;  // `--private`; "private" is a keyword
    std::optional<std::string> kind;
    std::string because;
    std::optional<std::string> headline;
    std::optional<std::string> subhead;
    std::optional<std::string> screenshot;
    bool chrome = false;
    bool no_chrome = false;
    std::optional<std::string> mpn;
    std::optional<std::string> source;
    std::optional<std::string> source_url;
    static cli::Command grammar();
    static Create from_matches(const cli::Matches& verb);
    bool operator==(const Create&) const = default;
};
// An empty `tags` cannot tell "no tags given" from "an empty list given", while the optional
// fields can make that distinction.
struct Edit {
    std::string reference;
    std::optional<std::string> title;
    std::optional<std::string> brief;
    std::vector<std::string> tags;
    std::optional<std::string> changelog;
    // This pair has the types that source_from() takes, in the same order.
    std::optional<std::string> source;
    std::optional<std::string> source_url;
    static cli::Command grammar();
    static Edit from_matches(const cli::Matches& verb);
    bool operator==(const Edit&) const = default;
};
struct Author {
    std::string reference;
    std::optional<std::string> user;
    static cli::Command grammar();
    static Author from_matches(const cli::Matches& verb);
    bool operator==(const Author&) const = default;
};
// hero() picks one action in a fixed order: `clear` first, then a billboard if a headline, subhead
// or screenshot is present, then `image`. With none of them it shows the current hero, unless a
// chrome flag was given, which is refused. With a headline alone, the subhead and screenshot are
// sent as null.
struct Hero {
    std::string reference;
    std::optional<std::string> headline;
    std::optional<std::string> subhead;
    std::optional<std::string> screenshot;
    std::optional<std::string> image;
    // Used for a billboard only, and left out of the request when absent instead of being sent as
    // null.
    std::optional<std::string> accent;
    // Two flags give three states: both false leaves the key out of the request, `chrome` sends
    // true, and `no_chrome` alone sends false. When both are set, `chrome` wins.
    bool chrome = false;
    bool no_chrome = false;
    bool clear = false;
    static cli::Command grammar();
    static Hero from_matches(const cli::Matches& verb);
    bool operator==(const Hero&) const = default;
};
// `user` is kept as typed, with any "@" still in front; share() strips it for the request but
// quotes the original in its error.
struct Share {
    std::string reference;
    std::string user;
    bool remove = false;
    static cli::Command grammar();
    static Share from_matches(const cli::Matches& verb);
    bool operator==(const Share&) const = default;
};
struct Shares {
    std::string reference;
    static cli::Command grammar();
    static Shares from_matches(const cli::Matches& verb);
    bool operator==(const Shares&) const = default;
};
// The reference is optional here, unlike in the other page records, because a batch names its
// pages through `batch` or `batch_file`.
struct Visibility {
    std::optional<std::string> reference;
    std::optional<std::string> value;
    std::optional<std::string> batch;
    std::optional<std::string> batch_file;
    bool public_releases = false;
    bool private_releases = false;
    bool hide_source = false;
    bool show_source = false;
    std::optional<std::string> pkg;
    std::optional<std::string> preset;
    static cli::Command grammar();
    static Visibility from_matches(const cli::Matches& verb);
    bool operator==(const Visibility&) const = default;
};
// Only `set` is written to the request, so a clear is sent as "sensitive": false. Both flags false
// is a possible record, and sensitive() throws on it.
struct Sensitive {
    std::string reference;
    bool set = false;
    std::optional<std::string> reason;
    bool clear = false;
    static cli::Command grammar();
    static Sensitive from_matches(const cli::Matches& verb);
    bool operator==(const Sensitive&) const = default;
};
// `remove` chooses the method on one route: DELETE when true, POST with an empty object when
// false.
struct Star {
    std::string reference;
    bool remove = false;
    static cli::Command grammar();
    static Star from_matches(const cli::Matches& verb);
    bool operator==(const Star&) const = default;
};
// Has no fields but is still a type of its own, so the variant and the dispatcher can tell this
// verb from the others.
struct Stars {
    static cli::Command grammar();
    static Stars from_matches(const cli::Matches& verb);
    bool operator==(const Stars&) const = default;
};
// Reactions are addressed by the page's id and not by its reference, so highfive() has to look the
// page up before it can use this record.
struct Highfive {
    std::string reference;
    bool remove = false;
    std::optional<std::string> note;
    static cli::Command grammar();
    static Highfive from_matches(const cli::Matches& verb);
    bool operator==(const Highfive&) const = default;
};
struct Stats {
    std::string reference;
    static cli::Command grammar();
    static Stats from_matches(const cli::Matches& verb);
    bool operator==(const Stats&) const = default;
};
struct Health {
    std::string reference;
    static cli::Command grammar();
    static Health from_matches(const cli::Matches& verb);
    bool operator==(const Health&) const = default;
};
// Names no page. An empty field means that the option was not given.
struct Trending {
    std::optional<std::uint64_t> limit;
    std::optional<std::string> type_filter;
    static cli::Command grammar();
    static Trending from_matches(const cli::Matches& verb);
    bool operator==(const Trending&) const = default;
};
// The files keep their order from the command line, and the grammar requires at least one.
struct Attach {
    std::string reference;
    std::vector<std::string> files;
    static cli::Command grammar();
    static Attach from_matches(const cli::Matches& verb);
    bool operator==(const Attach&) const = default;
};
struct Render {
    std::string reference;
    std::string path;
    static cli::Command grammar();
    static Render from_matches(const cli::Matches& verb);
    bool operator==(const Render&) const = default;
};

using PageCommand = std::variant<Delete, Undelete, Create, Edit, Author, Hero, Share, Shares, Visibility, Sensitive,
                                 Star, Stars, Highfive, Stats, Health, Trending, Attach, Render>;

// The chosen verb of the `page` level read into the record.
PageCommand read_command(const cli::Matches& level);
// Takes the command by value, so a caller can move it in; the verb functions see it by const
// reference and only for the length of the call.
void run(const client::DuvuClient& client, PageCommand command);

// The verb functions, in table order.
void delete_page(const client::DuvuClient& client, const Delete& verb);
void undelete(const client::DuvuClient& client, const Undelete& verb);
void create(const client::DuvuClient& client, const Create& verb);
void edit(const client::DuvuClient& client, const Edit& verb);
void author(const client::DuvuClient& client, const Author& verb);
// May send several requests: a push of a local asset, then the change, and after a successful
// change with a chrome flag a fetch of the composed image to compare.
void hero(const client::DuvuClient& client, const Hero& verb);
void share(const client::DuvuClient& client, const Share& verb);
void shares(const client::DuvuClient& client, const Shares& verb);
void visibility(const client::DuvuClient& client, const Visibility& verb);
// A clear that the registry files for approval is reported as "unavailable" with "applied": false,
// and not as a failed request.
void sensitive(const client::DuvuClient& client, const Sensitive& verb);
void star(const client::DuvuClient& client, const Star& verb);
void stars(const client::DuvuClient& client);
// Sends a lookup and then the reaction. If the lookup holds no id, the target id goes out as null.
void highfive(const client::DuvuClient& client, const Highfive& verb);
void stats(const client::DuvuClient& client, const Stats& verb);
void health(const client::DuvuClient& client, const Health& verb);
void trending(const client::DuvuClient& client, const Trending& verb);
void attach(const client::DuvuClient& client, const Attach& verb);
void render(const client::DuvuClient& client, const Render& verb);

// The provenance row of --source and --source-url (an empty tool when only
// the URL is given); none when neither is given.
std::optional<Json> source_from(const std::optional<std::string>& source, const std::optional<std::string>& url);

// "/api/pages/{segment of reference}" followed by `tail`.
std::string page_route(std::string_view reference, std::string_view tail = {});

// The server's "hints" array, then its non-empty "hint" as SERVER_HINT.
hints::Hints grant_hints(const Json& body);

// Whether a composed billboard draws the webview title bar.
bool svg_has_chrome(std::string_view svg);

// The page references of a batch: `batch` (all of standard input for "-")
// and the file `batch_file`, split at lines, commas and white space; comment
// lines skipped; later spellings of a reference (any letter case) dropped.
std::vector<std::string> collect_batch_refs(const std::optional<std::string>& batch,
                                            const std::optional<std::string>& batch_file);
// The same over text already read (the part after reading the sources).
std::vector<std::string> split_batch_refs(std::string_view text);

}  // namespace vorl_duvu::commands::page
