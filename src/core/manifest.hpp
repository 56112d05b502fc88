#pragma once
// A package source folder's manifest (package.json, else page.json) and the
// local checks every packaging verb runs before it builds or uploads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/state.hpp"

namespace vorl_duvu::core::manifest {

class Manifest {
public:
    // The bare name of the file it came from: "package.json" or "page.json".
    std::string file_name;
    // The whole parsed file; normally an object, but any JSON value.
    Json raw;

    // Reads package.json, else page.json, from `dir`. Throws Error when
    // neither exists, the file cannot be read, or it is not JSON.
    static Manifest read_from(const std::filesystem::path& dir);

    std::optional<std::string> slug() const;
    std::optional<std::string> version() const;
    // The top-level value of `key` when it is a string.
    std::optional<std::string> str_field(std::string_view key) const;
    // Sets a top-level string; an existing key keeps its place, a new one is
    // appended. Does nothing when the manifest is not an object.
    void set_str(std::string_view key, std::string value);
    // Compact JSON, keys in stored order.
    std::string to_json_string() const;
};

// Every problem found, in a fixed order; empty when the manifest passes.
std::vector<std::string> validate_local(const std::filesystem::path& dir, const Manifest& manifest);

// The parsed package.json of a module folder: only a regular file (never a
// FIFO or device), opened without blocking and read up to a bound. A link at
// the name is refused whatever it points at unless `follow` says yes (a
// linked checkout, the user's own folder, may hold one). Absent otherwise.
std::optional<Json> read_manifest(const std::filesystem::path& module_dir,
                                  state::FollowLink follow = state::FollowLink::no);

}  // namespace vorl_duvu::core::manifest
