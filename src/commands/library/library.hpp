#pragma once
// `zuvu-zuzi library`: a user's cloud component libraries on the registry,
// their export as a native EDA bundle, and its install into desktop KiCad
// through the external desktop bridge program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/client.hpp"
#include "commands/forward.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::library {

struct List {
    static cli::Command grammar();
    static List from_matches(const cli::Matches& verb);
    bool operator==(const List&) const = default;
};
struct Create {
    std::string name;
    std::optional<std::string> accent;
    std::optional<std::string> description;
    static cli::Command grammar();
    static Create from_matches(const cli::Matches& verb);
    bool operator==(const Create&) const = default;
};
struct Show {
    std::string reference;
    static cli::Command grammar();
    static Show from_matches(const cli::Matches& verb);
    bool operator==(const Show&) const = default;
};
struct Add {
    std::string reference;
    std::vector<std::string> pages;
    static cli::Command grammar();
    static Add from_matches(const cli::Matches& verb);
    bool operator==(const Add&) const = default;
};
struct Remove {
    std::string reference;
    std::string item;
    static cli::Command grammar();
    static Remove from_matches(const cli::Matches& verb);
    bool operator==(const Remove&) const = default;
};
struct Set {
    std::string reference;
    std::optional<std::string> name;
    std::optional<std::string> accent;
    std::optional<std::string> description;
    bool active = false;
    static cli::Command grammar();
    static Set from_matches(const cli::Matches& verb);
    bool operator==(const Set&) const = default;
};
struct Activate {
    std::string reference;
    static cli::Command grammar();
    static Activate from_matches(const cli::Matches& verb);
    bool operator==(const Activate&) const = default;
};
struct Duplicate {
    std::string reference;
    static cli::Command grammar();
    static Duplicate from_matches(const cli::Matches& verb);
    bool operator==(const Duplicate&) const = default;
};
struct Delete {
    std::string reference;
    bool confirm = false;
    static cli::Command grammar();
    static Delete from_matches(const cli::Matches& verb);
    bool operator==(const Delete&) const = default;
};
struct Availability {
    std::string reference;
    static cli::Command grammar();
    static Availability from_matches(const cli::Matches& verb);
    bool operator==(const Availability&) const = default;
};
struct Install {
    std::string reference;
    std::optional<std::string> target;
    std::string format;
    std::optional<std::string> library_name;
    bool no_capture = false;
    static cli::Command grammar();
    static Install from_matches(const cli::Matches& verb);
    bool operator==(const Install&) const = default;
};
struct Export {
    std::string reference;
    std::string format;
    std::optional<std::string> out;
    static cli::Command grammar();
    static Export from_matches(const cli::Matches& verb);
    bool operator==(const Export&) const = default;
};
using LibraryCommand =
    std::variant<List, Create, Show, Add, Remove, Set, Activate, Duplicate, Delete, Availability, Install, Export>;

// The chosen verb of the `library` matches, read into its record.
LibraryCommand read_command(const cli::Matches& level);
void run(const client::DuvuClient& client, LibraryCommand command);

void list(const client::DuvuClient& client, const List& verb);
void create(const client::DuvuClient& client, const Create& verb);
void show(const client::DuvuClient& client, const Show& verb);
void add(const client::DuvuClient& client, const Add& verb);
void remove(const client::DuvuClient& client, const Remove& verb);
void set(const client::DuvuClient& client, const Set& verb);
void activate(const client::DuvuClient& client, const Activate& verb);
void duplicate(const client::DuvuClient& client, const Duplicate& verb);
void delete_library(const client::DuvuClient& client, const Delete& verb);
void availability(const client::DuvuClient& client, const Availability& verb);
void install(const client::DuvuClient& client, const Install& verb);
void export_library(const client::DuvuClient& client, const Export& verb);

// ---- references -------------------------------------------------------------

struct ResolvedLib {
    std::string id;
    hints::Hints hints;  // empty for an id, one LIB_REF hint for a resolved name
};
// A library id as given, or the one library of that exact name. An id that
// resolves to nothing is refused here, so no route is ever built without one.
ResolvedLib resolve_lib(const client::DuvuClient& client, const std::string& reference);
// An item id as given, or the id of the library's item that holds the page.
std::string resolve_item_id(const client::DuvuClient& client, const std::string& library_id, const std::string& item);
// "/api/libraries/{id}" with the id percent-encoded.
std::string library_route(std::string_view id);

// ---- export -----------------------------------------------------------------

struct ExportedBundle {
    std::string file;
    std::string lib_name;
    std::optional<std::string> sha256;
    Json report;  // the whole export answer body
    std::uint64_t bytes = 0;
    // The file written at a target path (to remove it only while it is that one).
    core::fs::FileId written;
};

// Where the bundle is written. `mode` none: an existing file keeps its mode
// and a new one gets the default.
struct BundleTarget {
    std::optional<std::string> path;  // none: "./{lib_name}.zip"
    std::optional<unsigned> mode;
};

// An export that must end the command with an error envelope: the registry
// refused the export request (`status` and its body), or the export itself
// refused (`status` 0 and the envelope's data). The engine only reports it;
// the verb prints it.
struct ExportRefused {
    std::uint16_t status = 0;
    Json data;
};

// Throws ExportRefused for the refusals above, Error for the rest.
ExportedBundle export_bundle(const client::DuvuClient& client, const std::string& library_id, const std::string& format,
                             const BundleTarget& target, hints::Hints& hints);
// export_bundle for a verb: a refusal is printed with the hints gathered so
// far and ends the process.
ExportedBundle export_or_fail(const client::DuvuClient& client, const std::string& library_id,
                              const std::string& format, const BundleTarget& target, hints::Hints& hints);

// What the export answer says, read without side effects.
struct ExportReading {
    std::uint64_t included = 0;
    std::uint64_t skipped = 0;
    std::optional<std::string> bundle_url;
    std::optional<std::string> sha256;
    std::string lib_name;
};
ExportReading read_export(const Json& body);

// How the bundle URL is fetched: through the registry client (with its
// credentials) only when it names the registry itself; a foreign absolute URL
// is fetched without any.
struct BundleFetch {
    bool registry = true;
    std::string target;  // registry path, or the whole foreign URL
};
BundleFetch bundle_fetch(std::string_view base_url, std::string_view bundle_url);

// `text` as one safe file-name component: path separators, NUL and other
// control characters become "_"; a text that would still be "", "." or ".."
// becomes "_".
std::string file_component(std::string_view text);

// A library id as the one component of the install's bundle name, here and
// on the desktop: only ASCII letters, digits, "-", "_" and "." are kept, the
// rest become "_". The desktop bridge expands "%VAR%" in the staging name and
// reads backslashes and ":" as path syntax, so an id must bring none of them.
std::string id_component(std::string_view id);

// ---- desktop bridge ---------------------------------------------------------

// The "data" member when `value` is an object whose "data" is an object, else `value`.
const Json& inner(const Json& value);
// Whether `value` is present and the boolean true; any other type is false.
bool is_true(const Json* value);
Json bridge_raw(const std::vector<std::string>& args);
Json bridge_call(const std::string& target, const std::string& verb, const Json& args);
std::string single_bridge_target();
// The answer of one bridge run, judged: the answer when it reports success,
// else an Error naming the verb. Pure, for the tests.
Json judge_bridge_output(std::string_view out, const std::vector<std::string>& args);

}  // namespace vorl_duvu::commands::library
