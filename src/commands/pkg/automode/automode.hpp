#pragma once
// The agent-permission postures of installed packages and the coding agent's
// autoMode object: each package's posture (tools to allow, lines for the
// auto-mode classifier) is fetched once and cached in its installed record;
// the convergence registers the tools as allow rules and recomposes autoMode,
// remembering in the region ledger which lines belong to packages so that
// they come and go with them while the user's lines stay first. Only
// permissions_cmd prints.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/forward.hpp"
#include "core/json.hpp"
#include "core/package_state.hpp"
#include "core/permissions.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::transaction {
class Transaction;
}

namespace vorl_duvu::commands::pkg::automode {

namespace stdfs = std::filesystem;

// Section name (environment, allow, soft_deny) to lines; keys ascending.
using SectionLines = std::map<std::string, std::vector<std::string>>;

struct Posture {
    std::vector<std::string> tools;  // safe tool names, no repeats, in order
    SectionLines lines;              // at most 8 lines a section; absent when none
    bool operator==(const Posture&) const = default;
};

struct Composition {
    Json automode;
    SectionLines ledger;
    std::size_t added = 0;
    std::size_t removed = 0;
};

// The manifest's "agent_permissions", cleaned; absent when it holds nothing usable.
std::optional<Posture> posture_from_manifest(const Json& manifest);

// One installed package's posture: from the record's cached
// posture (null: none), else fetched from the registry and cached
// in the record (403 and 404 cached as null); a linked record has none.
// Never fails.
std::optional<Posture> posture_for(const client::DuvuClient& client, const std::string& name,
                                   core::state::RecordEditView record);

// Brings the agent's settings in line with the postures of every installed
// package; changes the records it is given. Each rewrite of the settings
// and of the region ledger is named under `journal`'s recorded change first
// (Transaction::rewrite_file), and an undo gives the old bytes back. Never
// fails: hints only.
hints::Hints converge(const client::DuvuClient& client, core::state::InstalledState& installed,
                      transaction::Transaction& journal);

// The string elements of the file's permissions.allow (empty on any problem).
std::vector<std::string> read_allow(const stdfs::path& path);
// ~/.claude/settings.json and ~/.claude/settings.local.json.
std::vector<stdfs::path> sweep_files();

// Pure: the new autoMode from the settings, the previous ledger and the
// packages' lines.
Composition compose_automode(const Json& settings, const SectionLines& ledger, const SectionLines& package_lines);
// ~/.vorl/automode-region.json.
stdfs::path region_ledger_path();
// A missing or malformed ledger is empty. Throws Error when it is there but
// cannot be read: composed from an empty ledger, the rewrite would drop the
// lines the program placed.
SectionLines load_region();
// Throws Error (the system's text, or what `recorded` throws).
void save_region(const SectionLines& lines, const core::permissions::RecordedWrite& recorded = {});

}  // namespace vorl_duvu::commands::pkg::automode
