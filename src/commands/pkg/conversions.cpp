// Conversions the package verb bodies apply to their data.

#include "commands/pkg/pkg.hpp"

#include "core/package_state.hpp"

namespace vorl_duvu::commands::pkg {

// Pairs a package name with its recorded version, giving nullopt when the record has none, and
// turns lint texts into hints.
std::optional<std::pair<std::string, std::string>> version_entry(const std::string& name,
                                                                 const core::state::RecordView& record) {
    auto version = record.version();
    if (!version) return std::nullopt;
    return std::pair{name, std::move(*version)};
}

// Appends in the order given, after whatever hints the caller already holds.
void lint_warning_hints(std::vector<std::string> warnings, hints::Hints& hints) {
    for (auto& warning : warnings) hints.push_back(hints::Hint::warn("LINT", std::move(warning)));
}

}  // namespace vorl_duvu::commands::pkg
