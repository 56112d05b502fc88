/*
 * Opens a transaction that already names one package's delivery, so writers under test can record
 * their writes in it, and commit keeps and finishes it.
 */
#include "support/recorded_change.hpp"

#include <filesystem>
#include <optional>

#include "core/state.hpp"

namespace vorl_duvu::test {

RecordedChange::RecordedChange(const std::string& package) : txn_("install", err_) {
    std::filesystem::create_directories(core::state::prefix());
    txn_.intend_deliveries({package, std::nullopt, std::nullopt, {}, {}, {}});
}

hints::Hints RecordedChange::commit() {
    txn_.keep();
    return txn_.finish();
}

}  // namespace vorl_duvu::test
