#pragma once
// Files a package puts outside its module directory: placed files (the
// manifest's install.place, copied into the workspace with a SHA-1 ledger so
// that the user's edits are never overwritten) and managed files (the
// manifest's managed_files, kept equal to the package's canonical copy under
// the home directory). Never prints, never fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/pkg/transaction/transaction.hpp"
#include "core/beneath.hpp"
#include "core/deliveries.hpp"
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
// names them. The change `journal` last recorded names every file before it
// is written, with what stood there, whose old bytes are kept beside it
// until the change ends: an undo gives them back. A record that cannot be
// written is an Error, and nothing is written. With `judged`
// (what the module's files held when its tree was verified), a file is
// placed only as those bytes: one that holds others now, or that the tree
// did not hold, is not placed.
void reconcile_placed_files(const stdfs::path& module_dir, std::string_view package_name,
                            core::state::RecordEditView record, hints::Hints& hints, core::durable::Set& written,
                            transaction::Transaction& journal, const core::fs::JudgedFiles* judged = nullptr);

// Rewrites every deployed managed file that is missing or has drifted from
// its canonical copy, through a "vorl-managed-new" sibling and a rename.
// `journal` and `judged` as above.
void reconcile_managed_files(const stdfs::path& module_dir, std::string_view package_name, hints::Hints& hints,
                             core::durable::Set& written, transaction::Transaction& journal,
                             const core::fs::JudgedFiles* judged = nullptr);

// Whether a key of the placed-files ledger is a relative path that stays inside the
// workspace: not empty, not absolute, no ".." segment, no NUL.
bool placed_key_is_safe(std::string_view key);

// The SHA-1 of the verified package's own copy of the placed file `key`
// (a path below the workspace): the file of the first of `manifests`'
// module folders (the verified module, or its verified tarball unpacked)
// that one of its place entries puts there, the later entry winning. None
// when none does or it cannot be read.
std::optional<std::string> verified_copy_digest(std::string_view key, const core::deliveries::Manifests& manifests);
// The digest that decides whether the placed file `key`, which `record`
// names with `recorded`, is still the one the program placed and may go:
// the record's own for the user's own record; for one others could have
// written (RecordView::others_could_write), verified_copy_digest alone,
// since a sum another wrote there could name any file of the user's.
std::optional<std::string> removal_digest(const core::state::RecordView& record, std::string_view key,
                                          const Json& recorded, const core::deliveries::Manifests& manifests);

// Uninstall: removes each file of the record's placed-files ledger whose
// content still has the recorded digest. Keys that are not safe relative
// paths are ignored. Only a file `manifests` (the package's, of the module
// folders that held it) place there is touched, as the record of intent's
// allow-list judges (core::deliveries::delivered): the state file may not
// be the program's word alone; any other stays, named in a PLACED_FILE_LEFT
// warning. A file the user changed stays without a word (named, for a
// record others could have written, judged by removal_digest); one that
// could not be removed is named with the reason in a PLACED_FILE_LEFT
// warning of `package_name`. The folders it leaves are recorded in
// `written`. The change `journal` last recorded names every file first, and
// each is moved to its kept name (deleted once the change commits, given
// back if it is undone); a record that cannot be written is an Error, and
// nothing is removed.
void remove_placed_files(const core::state::RecordView& record, std::string_view package_name,
                         const core::deliveries::Manifests& manifests, hints::Hints& hints, core::durable::Set& written,
                         transaction::Transaction& journal);

// Permission bits of a managed entry's "mode" ("0o755", "755"); 0644 when it
// is absent, not octal or too large; masked to 0777.
unsigned managed_file_mode(const Json* mode);

}  // namespace vorl_duvu::commands::pkg::install
