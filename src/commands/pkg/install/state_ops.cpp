/*
 * Maps an installed name to its module folder, and compares a run's writes and state documents to
 * tell whether saving can be skipped.
 */
#include "commands/pkg/install/state_ops.hpp"

#include "commands/common.hpp"
#include "core/state.hpp"

namespace vorl_duvu::commands::pkg::install {

std::filesystem::path module_dir_of_name(std::string_view name) {
    const auto parts = common::split_ref(name);
    // Without an owner the name goes through whole, not as the split's rest.
    return core::state::module_dir_for(parts.owner, parts.owner ? parts.rest : name);
}

bool saving_changes_nothing(const core::durable::Set& written, const core::state::InstalledState& installed,
                            const core::state::LockState& lock) {
    if (!written.empty() || !installed.holds_as_read()) return false;
    // An absent lock document is not written by a save, so it cannot count as a change.
    return !lock.present() || lock.holds_as_read();
}

}  // namespace vorl_duvu::commands::pkg::install
