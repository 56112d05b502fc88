#pragma once
// Files a package puts outside its module directory: placed files (the
// manifest's install.place, copied into the workspace with a SHA-1 ledger so
// that the user's edits are never overwritten) and managed files (the
// manifest's managed_files, kept equal to the package's canonical copy under
// the home directory). Never prints, never fails.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/durable.hpp"
#include "core/json.hpp"
#include "core/package_state.hpp"
#include "hints/hint.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace stdfs = std::filesystem;

// The folder that holds the package prefix (~/project by default).
stdfs::path workspace_root();

// SHA-1 of the bytes as 40 lowercase hex digits.
std::string content_sha1(std::string_view bytes);

// Places the files of the manifest's install.place entries (or the default
// board/project layouts) into the workspace and updates the record's ledger
// of placed files, which must hold the previous install's placements.
// Each writer below records in `written` every file it writes and every
// folder whose entries change, for the operation to flush before its record
// names them.
void reconcile_placed_files(const stdfs::path& module_dir, std::string_view package_name,
                            core::state::RecordEditView record, hints::Hints& hints, core::durable::Set& written);

// Rewrites every deployed managed file that is missing or has drifted from
// its canonical copy, through a "vorl-managed-new" sibling and a rename.
void reconcile_managed_files(const stdfs::path& module_dir, std::string_view package_name, hints::Hints& hints,
                             core::durable::Set& written);

// Whether a key of the placed-files ledger is a relative path that stays inside the
// workspace: not empty, not absolute, no ".." segment, no NUL.
bool placed_key_is_safe(std::string_view key);

// Uninstall: removes each file of the record's placed-files ledger whose
// content still has the recorded digest. Keys that are not safe relative
// paths are ignored. Never fails: each file that stays (changed by the user,
// or not removable) is named with the reason in a PLACED_FILE_LEFT warning
// of `package_name`. The folders it leaves are recorded in `written`.
void remove_placed_files(const core::state::RecordView& record, std::string_view package_name, hints::Hints& hints,
                         core::durable::Set& written);

// Permission bits of a managed entry's "mode" ("0o755", "755"); 0644 when it
// is absent, not octal or too large; masked to 0777.
unsigned managed_file_mode(const Json* mode);

}  // namespace vorl_duvu::commands::pkg::install
