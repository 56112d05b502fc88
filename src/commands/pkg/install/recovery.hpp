#pragma once
// What a killed install leaves behind, and putting it right. An upgrade keeps
// the previous version in "{slug}.old-{pid}" until the state files name the
// new one, and unpacks into "{slug}.tmp-{pid}"; a download goes to a
// temporary sibling in the tarball cache. When the process dies between those
// steps the folders stay, and the module folder may hold a version the state
// files do not name. Every verb that writes the installed state recovers
// first, under the install lock; pkg list only warns.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace stdfs = std::filesystem;

// One folder an interrupted install left beside a module folder.
struct Leftover {
    stdfs::path path;
    stdfs::path module_dir;
    std::string name;       // the package name: "owner/slug", or the slug alone
    bool previous = false;  // "{slug}.old-{pid}": the previous version set aside
    long pid = 0;
};

// "tool.old-42" gives {"tool", previous, 42}; nothing when the name is not a
// leftover's.
struct LeftoverName {
    std::string slug;
    bool previous = false;
    long pid = 0;
};
std::optional<LeftoverName> parse_leftover_name(std::string_view name);

// The leftovers beside the module folders whose process is gone, read-only.
// Under the install lock every leftover of another process counts: a live
// run would hold the lock. Without it (pkg list, or a file system that cannot
// lock) a leftover whose process id is alive is taken as an install under
// way. A folder at the top of the prefix that `installed` names as an owner
// is never a leftover.
std::vector<Leftover> find_leftovers(const Json& installed);

// Takes the install lock, then rolls back what an interrupted install left
// (the module folder gets back the version the state names, unfinished
// extractions go, partial downloads in the tarball cache go) and returns one
// INTERRUPTED_INSTALL_RECOVERED info hint per repair. Throws Error when the
// prefix cannot be created or a previous version cannot be put back.
hints::Hints lock_and_recover();

// INTERRUPTED_INSTALL_PENDING warnings, one per package with a leftover, for
// a verb that changes nothing.
hints::Hints pending_recovery_hints(const Json& installed);

}  // namespace vorl_duvu::commands::pkg::install
