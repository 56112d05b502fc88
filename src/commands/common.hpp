#pragma once
// Small functions that many command verbs share: page references and route
// segments, query strings, and the guard for free-text bodies.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::common {

// RFC 3986 unreserved bytes kept, every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// A repository path for a file route: split at every "/", each piece
// percent-encoded, joined again with "/" (empty pieces stay empty).
std::string encode_repo_path(std::string_view path);

struct RefParts {
    std::optional<std::string> owner;
    std::string rest;
};
// Splits at the first "/": owner before it (possibly empty), rest after it.
RefParts split_ref(std::string_view reference);

// The page part of a route: "owner/slug" with each side encoded, or the whole
// reference encoded when it has no "/".
std::string pkg_path_segment(std::string_view reference);

struct SlugSpec {
    std::string reference;
    std::string version;
};
// reference@version, split at the last "@"; "latest" when there is no version.
SlugSpec parse_slug_spec(std::string_view spec);

using QueryPair = std::pair<std::string, std::optional<std::string>>;
// "" or "?k=v&k2=v2" with values encoded; absent values dropped.
std::string build_query(const std::vector<QueryPair>& pairs);

std::optional<hints::Hint> web_url_hint(const Json& body);
hints::Hint body_posted_hint(std::string_view body);

// Refuses (output::fail, exit 1) a --body that names an existing local file;
// warns on stderr about a single path-shaped token; otherwise accepts.
void guard_inline_body(std::string_view body);

// All of standard input as UTF-8 text. Throws Error with the OS text, or
// "stream did not contain valid UTF-8"; the bytes are never part of an error.
std::string read_stdin_text();

// The body of a verb that takes --body and --body-file: the --body text
// (through guard_inline_body; a --body-file beside it is not read), else the
// whole --body-file as UTF-8 text, else none. A file that cannot be read
// throws Error "cannot read --body-file {path}: {reason}".
std::optional<std::string> body_from(const std::optional<std::string>& body,
                                     const std::optional<std::string>& body_file);

// The error for a notes file that cannot be read: "reading {path}: {reason}",
// the path as the user gave it.
Error notes_file_error(std::string_view path, std::string_view reason);
// A notes file (package or release notes) whole as UTF-8 text; throws
// `notes_file_error` when it cannot be read or is not UTF-8.
std::string read_notes_file(const std::string& path);
// The notes text of a verb with `--file` and `-m/--message`: the file wins;
// without either, the error asking for one.
std::string notes_text(const std::optional<std::string>& file, const std::optional<std::string>& message);

}  // namespace vorl_duvu::commands::common
