// pkg update and pkg bootstrap: thin drivers of the install pipeline. update
// asks for every named or installed package at its latest release as a
// tolerant sweep; bootstrap installs one meta-package deliberately.

#include "commands/common.hpp"
#include "commands/pkg/install/pipeline.hpp"
#include "commands/pkg/pkg.hpp"
#include "core/package_state.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::install {

void update(const client::DuvuClient& client, const Update& verb, transaction::Recovered recovery) {
    const Opts opts = Opts::from_args(InstallArgs{});
    // Update always asks for the latest release: a version typed after the
    // name is dropped.
    auto installed = recovery.take_installed();
    hints::Hints recovered = std::move(recovery.hints);
    Json roots = Json::object();
    for (const auto& ref : verb.refs) roots[common::parse_slug_spec(ref).reference] = "latest";
    if (verb.refs.empty())
        for (const auto& name : installed.names()) roots[name] = "latest";
    if (roots.empty()) {
        Json data = Json::object();
        data["updated"] = Json::array();
        data["note"] = "nothing installed to update";
        output::emit(std::move(data), std::move(recovered));
        return;
    }
    Baseline baseline;
    for (const auto& [name, record] : installed.entries())
        if (auto entry = version_entry(name, record)) baseline.insert(std::move(*entry));
    run_install(client, std::move(recovered), std::move(installed), std::move(roots), opts, {}, baseline);
}

void bootstrap(const client::DuvuClient& client, const Bootstrap& verb, transaction::Recovered recovered) {
    // The slug is the root as typed: a version suffix is not split off.
    Json roots = Json::object();
    roots[verb.slug.value_or("vorl/core")] = "latest";
    auto installed = recovered.take_installed();
    run_install(client, std::move(recovered.hints), std::move(installed), std::move(roots),
                Opts::from_args(InstallArgs{}), {});
}

}  // namespace vorl_duvu::commands::pkg::install
