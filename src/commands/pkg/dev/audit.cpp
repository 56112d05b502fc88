// `pkg audit`: asks the registry, package by package, whether the installed
// version has been deprecated. A lookup that failed is reported apart and
// fails the audit: an unchecked package must never pass as clean.

#include "commands/pkg/dev/audit.hpp"

#include <fmt/format.h>

#include "client/client.hpp"
#include "commands/common.hpp"
#include "commands/pkg/pkg.hpp"
#include "core/error.hpp"
#include "core/package_state.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::dev {

namespace read = core::json::read;
using common::percent_encode;

// Compares each installed package with the registry's list of its versions and sorts the results
// into deprecated, failed and skipped. `audit` loads the installed state once, builds each address
// with `versions_route`, finds the entry for the installed version and lets `is_deprecated` judge
// it. The counts and lists gathered in that loop then decide the hints and whether the command
// ends through output::fail or output::emit. In a route, owner and slug are encoded separately so
// that the slash between them stays a separator.
std::string versions_route(const std::string& name, const Json& record) {
    const core::state::RecordView fields(&record);
    std::optional<std::string> owner;
    std::string slug;
    auto own_slug = fields.slug();
    if (own_slug && !own_slug->empty()) {
        owner = fields.owner();
        slug = std::move(*own_slug);
    } else {
        auto parts = common::split_ref(name);
        owner = parts.owner ? parts.owner : fields.owner();
        slug = std::move(parts.rest);
    }
    const std::string segment = owner && !owner->empty() ? percent_encode(*owner) + "/" + percent_encode(slug)
                                                         : percent_encode(slug);
    return fmt::format("/api/packages/{}/versions", segment);
}

// The mark may be a boolean or a message. False, an empty text, null and other JSON types all
// count as not deprecated.
bool is_deprecated(const Json& release) {
    const Json* mark = read::member(&release, "deprecated");
    if (!mark) return false;
    if (mark->is_boolean()) return mark->get<bool>();
    return mark->is_string() && !mark->get_ref<const std::string&>().empty();
}

void audit(const client::DuvuClient& client) {
    const auto installed = core::state::InstalledState::load();
    std::uint64_t checked = 0;
    std::uint64_t linked = 0;
    Json deprecated = Json::array();
    Json failed = Json::array();
    for (const auto& [name, record] : installed.entries()) {
        // A linked package resolves to a local checkout, so it is counted apart and no request is
        // made for it.
        if (record.linked()) {
            ++linked;
            continue;
        }
        const std::string version = record.version().value_or("");
        Json answer;
        try {
            answer = client.send("GET", versions_route(name, *record.json()));
        } catch (const Error& e) {
            // The failure is kept with its reason and the loop goes on, so one bad lookup doesn't
            // hide the results of the others. It skips the increment of `checked` below.
            failed.push_back(Json{{"package", name}, {"version", version}, {"error", e.what()}});
            continue;
        }
        ++checked;
        const Json* releases = read::array(&answer, "versions");
        if (!releases) continue;
        for (const auto& release : *releases) {
            if (read::text(&release, "version") != version) continue;
            // A true result means the member is present, so the dereference of `read::member` in
            // the pushed entry has a value to copy.
            if (is_deprecated(release))
                deprecated.push_back(Json{
                    {"package", name}, {"version", version}, {"deprecated", *read::member(&release, "deprecated")}});
            // The first entry with the installed version decides; later ones are not looked at.
            break;
        }
    }

    hints::Hints list;
    if (!deprecated.empty()) {
        // The total is `checked`, not everything installed: with ten packages, two linked and one
        // failed, one deprecated install reads "1 of 7".
        list.push_back(hints::Hint::warn("DEPRECATED_INSTALLS",
                                         fmt::format("{} of {} installed package(s) are on a deprecated version",
                                                     deprecated.size(), checked))
                           .with_action("update them to a non-deprecated version")
                           .with_cmd("zuvu-zuzi pkg update"));
    }
    if (!failed.empty()) {
        list.push_back(hints::Hint::error("AUDIT_INCOMPLETE",
                                          fmt::format("{} installed package(s) could not be checked; they are listed "
                                                      "under `failed` and are not counted as checked",
                                                      failed.size()))
                           .with_action("check the registry connection and your token, then audit again")
                           .with_cmd("zuvu-zuzi pkg audit"));
    } else if (deprecated.empty()) {
        // Reached only when nothing failed and nothing was deprecated, so a partial audit can't
        // give this message.
        list.push_back(hints::Hint::info("AUDIT_CLEAN", fmt::format("no deprecated installs ({} checked)", checked)));
    }
    Json data = Json::object();
    data["checked"] = checked;
    data["linked_skipped"] = linked;
    data["deprecated"] = std::move(deprecated);
    // The `failed` key exists only when a lookup failed, and the same condition selects the
    // failing exit.
    if (!failed.empty()) {
        data["failed"] = std::move(failed);
        output::fail(std::move(data), std::move(list));
    }
    output::emit(std::move(data), std::move(list));
}

}  // namespace vorl_duvu::commands::pkg::dev
