// `release download` and `release verify`: the version's assets that fit the
// platform and arch, each streamed while it is hashed. A download lands in a
// temporary sibling and takes its final name only when its digest matches;
// verify only hashes.

#include <cerrno>
#include <climits>
#include <fmt/format.h>
#include <set>
#include <span>
#include <unistd.h>

#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/release/release.hpp"
#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::release {

namespace stdfs = std::filesystem;
namespace read = core::json::read;
using hints::Hint;

namespace {

Json record_head(const std::string& filename, const std::string& platform, const std::string& arch) {
    Json record = Json::object();
    record["filename"] = filename;
    record["platform"] = platform;
    record["arch"] = arch;
    return record;
}

// The folded --platform and --arch, made when the first entry is examined, so
// an empty listing never refuses a value.
struct Filter {
    const DownloadRequest& request;
    bool folded = false;
    std::optional<std::string> platform;
    std::optional<std::string> arch;

    bool passes(const std::string& entry_platform, const std::string& entry_arch) {
        if (!folded) {
            if (request.platform) platform = normalize_platform(*request.platform);
            if (request.arch) arch = normalize_arch(*request.arch);
            folded = true;
        }
        if (platform && entry_platform != *platform && entry_platform != "any") return false;
        if (arch && entry_arch != *arch && entry_arch != "universal" && entry_arch != "any") return false;
        return true;
    }
};

struct Tally {
    bool mismatch = false;     // a digest that did not match (or was not listed)
    bool not_written = false;  // a fetch that failed, a refused name, a second asset for one path
};

// Failures that belong to one asset's own path: a link or a file where a
// folder goes, a name longer than the file system takes. They keep that
// asset out and the run goes on to the next one.
bool refuses_this_path(int err) { return err == ELOOP || err == ENOTDIR || err == ENAMETOOLONG; }

// Starts the file `filename` (safe pieces) below `root` in `part`; the
// refusal, or "". A failure of this asset's own path refuses it alone; any
// other failure to make a folder is the command's error.
std::string start_writing(const core::fs::Root& root, const std::string& filename,
                          std::optional<core::fs::Sibling>& part) {
    const auto path = *core::fs::RelPath::parse(filename);
    const std::string writing = "writing " + root.shown(path).string();
    const auto refused = [&](int err) {
        if (!refuses_this_path(err)) throw_os_error(err, writing);
        return fmt::format("{}: {}; not written", writing, os_error_text(err));
    };
    // A path the system cannot name as a whole (what a plain open below the
    // output folder would refuse), whichever way the folders are walked.
    if (filename.size() >= PATH_MAX) return refused(ENAMETOOLONG);
    const core::fs::Fd folder = root.open_folder(path.parent(), true);
    if (!folder.valid()) return refused(errno);
    // The file is written under a short temporary name: a name the folder
    // cannot hold would only fail at the final rename, after the download.
    const long name_max = ::fpathconf(folder.get(), _PC_NAME_MAX);
    if (name_max > 0 && path.name().size() > static_cast<std::size_t>(name_max)) return refused(ENAMETOOLONG);
    part.emplace(root, path);
    return {};
}

}  // namespace

std::optional<stdfs::path> asset_target(const stdfs::path& out, std::string_view filename) {
    const auto path = core::fs::RelPath::parse(filename);
    if (!path) return std::nullopt;
    stdfs::path target = out;
    for (const auto& part : path->pieces()) {
        // Whoever published the release names its assets: a name must not
        // reach the user's dot files (".bashrc", ".ssh/authorized_keys")
        // when the output folder is the home folder.
        if (part.starts_with('.')) return std::nullopt;
        target /= part;
    }
    return target;
}

void download(const client::DuvuClient& client, const DownloadRequest& request) {
    const std::string seg = pkg_seg_owned(request.reference, request.verify ? "verify" : "download");
    const Json listing = get_ok(
        client, fmt::format("/api/packages/{}/{}/assets", seg, common::percent_encode(request.version)));

    Filter filter{request, false, std::nullopt, std::nullopt};
    Tally tally;
    Json records = Json::array();
    std::set<stdfs::path> targets;
    // The assets that took their names, in order.
    std::vector<core::fs::RelPath> written;
    // The output folder, made and opened when the first asset is written.
    std::optional<core::fs::Root> root;
    const auto out_root = [&]() -> const core::fs::Root& {
        if (!root) {
            with_context("creating " + request.out.string(), [&] { stdfs::create_directories(request.out); });
            root.emplace(request.out);
        }
        return *root;
    };
    const Json* entries = read::array(&listing, "assets");
    for (const Json& entry : entries ? *entries : Json::array()) {
        const std::string platform = read::text(&entry, "platform").value_or("any");
        const std::string arch = read::text(&entry, "arch").value_or("any");
        if (!filter.passes(platform, arch)) continue;
        const std::string filename = read::text(&entry, "filename").value_or("asset");
        const auto url = read::text(&entry, "download_url");
        if (!url || url->empty()) continue;
        const std::string listed = read::text(&entry, "sha256").value_or("");
        Json record = record_head(filename, platform, arch);

        std::optional<stdfs::path> target;
        std::optional<core::fs::Sibling> part;
        if (!request.verify) {
            target = asset_target(request.out, filename);
            std::string refusal;
            if (!target)
                refusal =
                    "the registry's file name is absolute, leaves the output folder or names a dot file; not "
                    "written";
            else if (!targets.insert(target->lexically_normal()).second)
                refusal = fmt::format("an earlier asset of this run already went to {}; not written", target->string());
            else
                // Every folder on the way is made or opened below the output
                // folder without following a link; one that cannot be (a
                // link, a file in the way) keeps this asset out.
                refusal = start_writing(out_root(), filename, part);
            if (!refusal.empty()) {
                tally.not_written = true;
                record["ok"] = false;
                record["skipped"] = refusal;
                records.push_back(std::move(record));
                continue;
            }
        }

        core::integrity::Sha256 hash;
        const auto observe = [&](std::string_view piece) { hash.update(piece); };
        // A download goes into the descriptor its temporary file was created
        // with; verify keeps nothing.
        const client::StreamOutcome fetched = part ? client.download_into(*url, part->fd(), observe)
                                                   : client.download_stream(*url, "/dev/null", observe);
        if (const auto* failed = fetched.failure()) {
            tally.not_written = true;
            record["ok"] = false;
            record["http_status"] = failed->status;
            records.push_back(std::move(record));
            continue;
        }
        const std::string computed = hash.integrity();
        const bool matches = core::integrity::digest_matches(listed, computed);
        if (!matches) tally.mismatch = true;
        if (request.verify || !matches) {
            // A download that does not match never takes its final name: the
            // record says what was expected and what arrived.
            record["integrity_ok"] = matches;
            record["expected"] = listed;
            record["computed"] = computed;
        } else {
            // As a plain write would: a file already there keeps its mode (an
            // executable stays one), a new one honours the umask.
            part->commit(part->existing_mode().value_or(core::fs::default_file_mode()));
            written.push_back(*core::fs::RelPath::parse(filename));
            record["path"] = target->string();
            record["integrity_ok"] = true;
        }
        records.push_back(std::move(record));
    }

    Json data = Json::object();
    data["reference"] = request.reference;
    data["version"] = request.version;
    if (records.empty()) {
        Hint hint = Hint::warn("NO_ASSETS", "no matching release assets found");
        if (request.platform)
            hint = std::move(hint).with_action(
                fmt::format("no asset for platform '{}'; try without --platform to see all", *request.platform));
        return print_unavailable(std::move(data), std::move(hint));
    }
    data["assets"] = std::move(records);
    // Two assets a file system that ignores case took for one file ("Tool"
    // and "tool") are each reported written: the hint says which one stayed.
    const auto collided = hints::catalog::collided_paths(root ? root->collisions(written)
                                                              : std::vector<core::fs::Collision>{});
    if (!tally.mismatch && !tally.not_written) {
        auto found = hints::catalog::from_success_body_with(listing);
        found.insert(found.end(), collided.begin(), collided.end());
        return output::emit(std::move(data), std::move(found));
    }

    hints::Hints failures;
    if (tally.mismatch || request.verify)
        failures.push_back(Hint::error("INTEGRITY_MISMATCH", "one or more assets failed sha256 verification"));
    if (tally.not_written && !request.verify)
        failures.push_back(
            Hint::error("ASSETS_NOT_WRITTEN", "one or more selected assets were not written; their records say why"));
    failures.insert(failures.end(), collided.begin(), collided.end());
    output::fail(std::move(data), std::move(failures));
}

}  // namespace vorl_duvu::commands::release
