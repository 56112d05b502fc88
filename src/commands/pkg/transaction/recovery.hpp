#pragma once
// What an interrupted package operation leaves behind, and putting it right.
// Every operation that changes a module folder first writes a record of
// intent (core/intent.hpp); recovery reads that record and nothing else: it
// finishes the operation when the record carries the commit mark, else
// undoes it, and removes exactly the paths the record names. Folders it
// did not record are never touched; those an earlier version of the program
// left (no record) are only reported by pkg list.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/package_state.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::transaction {

namespace stdfs = std::filesystem;

// One folder an interrupted install of an earlier version of the program
// left beside a module folder ("{slug}.old-{pid}", "{slug}.tmp-{pid}").
struct Leftover {
    stdfs::path path;
    stdfs::path module_dir;
    std::string name;  // the package name: "owner/slug", or the slug alone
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

// Leftovers of an earlier version of the program, read-only: folders named
// like one beside a module folder, holding a package's manifest, whose
// process is gone, and that no record of intent names. A folder at the top
// of the prefix that `installed` names as an owner is never a leftover.
std::vector<Leftover> find_leftovers(const core::state::InstalledState& installed);

// What lock_and_recover did: its INTERRUPTED_INSTALL_RECOVERED hints, and
// the installed state it read under the lock, while nothing it put right
// has written that file since (none: the verb reads it itself). Read once,
// not again by the verb it is handed to.
struct Recovered {
    hints::Hints hints;
    std::optional<core::state::InstalledState> installed;
    // That state, taken out; read now where the recovery could not read it
    // (the reading's error then tells why). Throws Error.
    core::state::InstalledState take_installed();
};

// Takes the install lock, then undoes or finishes the operation the record
// of intent describes and removes the temporary copies of the state files.
// The dispatcher hands what it returns to the verb. Throws Error when the
// prefix cannot be created, the record cannot be read, or a folder cannot be
// put back.
Recovered lock_and_recover();

// Removes, in the folder `dir` a locked verb writes (the project holding
// package.json), the temporary copies of `file` an interrupted write left;
// one INTERRUPTED_INSTALL_RECOVERED hint names them.
hints::Hints remove_copies_left_in(const stdfs::path& dir, const std::string& file);

// INTERRUPTED_INSTALL_PENDING warnings for a verb that changes nothing: one
// per package of an unfinished record, and one per leftover of an earlier
// version of the program, with the command that clears it.
hints::Hints pending_recovery_hints(const core::state::InstalledState& installed);

}  // namespace vorl_duvu::commands::pkg::transaction
