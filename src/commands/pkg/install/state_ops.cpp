#include "commands/pkg/install/state_ops.hpp"

#include "commands/common.hpp"
#include "core/intent.hpp"
#include "core/json.hpp"
#include "core/json_form.hpp"
#include "core/state.hpp"

namespace vorl_duvu::commands::pkg::install {

std::filesystem::path module_dir_of_name(std::string_view name) {
    const auto parts = common::split_ref(name);
    return core::state::module_dir_for(parts.owner, parts.owner ? parts.rest : name);
}

bool saving_changes_nothing(const core::durable::Set& written, const core::state::InstalledState& installed,
                            const core::state::LockState& lock) {
    if (!written.empty() || !installed.holds_as_read()) return false;
    if (!lock.present()) return true;
    const auto bytes = core::state::read_state_bytes(core::state::prefix() / ".lock.json");
    return bytes && core::json::is_pretty_form(*lock.json(), *bytes);
}

}  // namespace vorl_duvu::commands::pkg::install
