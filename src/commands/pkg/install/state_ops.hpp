#pragma once
// What several pkg verbs share about the state: the module folder of an
// installed name (uninstall, ci, why), and whether a run changed anything
// (install, ci). The state documents and their operations belong to
// core/package_state.

#include <filesystem>
#include <string_view>

#include "core/durable.hpp"
#include "core/package_state.hpp"

namespace vorl_duvu::commands::pkg::install {

// The module folder of an installed name: "owner/slug" is the folder
// owner/slug, a name without an owner the folder of that name. Throws Error
// when a part is not a single safe path component.
std::filesystem::path module_dir_of_name(std::string_view name);

// Whether saving would change nothing: the run wrote nothing (`written`
// holds nothing to flush), and .installed.json would get back the bytes it
// was read from, as would .lock.json when `lock` holds a document (the
// install lock held since keeps them: holds_as_read). Such a run keeps its
// transaction instead: no record, no flush, no rewritten state file.
bool saving_changes_nothing(const core::durable::Set& written, const core::state::InstalledState& installed,
                            const core::state::LockState& lock);

}  // namespace vorl_duvu::commands::pkg::install
