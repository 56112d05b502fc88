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

namespace {

// One run over the listing: the records it makes, the targets already
// taken, and the output folder, made and opened when the first asset is
// written.
class AssetRun {
public:
    AssetRun(const client::DuvuClient& client, const DownloadRequest& request) : client_(client), request_(request) {}

    void take(const Json& entry) {
        const std::string platform = read::text(&entry, "platform").value_or("any");
        const std::string arch = read::text(&entry, "arch").value_or("any");
        if (!filter_.passes(platform, arch)) return;
        const std::string filename = read::text(&entry, "filename").value_or("asset");
        const auto url = read::text(&entry, "download_url");
        if (!url || url->empty()) return;
        const std::string listed = read::text(&entry, "sha256").value_or("");
        Json record = record_head(filename, platform, arch);

        std::optional<stdfs::path> target;
        std::optional<core::fs::Sibling> part;
        if (!request_.verify) {
            target = asset_target(request_.out, filename);
            const std::string refusal = start_target(target, filename, part);
            if (!refusal.empty()) {
                tally_.not_written = true;
                record["ok"] = false;
                record["skipped"] = refusal;
                records_.push_back(std::move(record));
                return;
            }
        }
        fetch(*url, listed, filename, target, part, record);
        records_.push_back(std::move(record));
    }

    // Prints what the run did: a failure when an asset did not match or was
    // not written.
    void report(const Json& listing) {
        Json data = Json::object();
        data["reference"] = request_.reference;
        data["version"] = request_.version;
        if (records_.empty()) {
            Hint hint = Hint::warn("NO_ASSETS", "no matching release assets found");
            if (request_.platform)
                hint = std::move(hint).with_action(
                    fmt::format("no asset for platform '{}'; try without --platform to see all", *request_.platform));
            return print_unavailable(std::move(data), std::move(hint));
        }
        data["assets"] = std::move(records_);
        // Two assets a file system that ignores case took for one file
        // ("Tool" and "tool") are each reported written: the hint says which
        // one stayed.
        const auto collided = hints::catalog::collided_paths(root_ ? root_->collisions(written_)
                                                                   : std::vector<core::fs::Collision>{});
        if (!tally_.mismatch && !tally_.not_written) {
            auto found = hints::catalog::from_success_body_with(listing);
            found.insert(found.end(), collided.begin(), collided.end());
            return output::emit(std::move(data), std::move(found));
        }

        hints::Hints failures;
        if (tally_.mismatch || request_.verify)
            failures.push_back(Hint::error("INTEGRITY_MISMATCH", "one or more assets failed sha256 verification"));
        if (tally_.not_written && !request_.verify)
            failures.push_back(Hint::error("ASSETS_NOT_WRITTEN",
                                           "one or more selected assets were not written; their records say why"));
        failures.insert(failures.end(), collided.begin(), collided.end());
        output::fail(std::move(data), std::move(failures));
    }

private:
    const core::fs::Root& out_root() {
        if (!root_) {
            with_context("creating " + request_.out.string(), [&] { stdfs::create_directories(request_.out); });
            root_.emplace(request_.out);
        }
        return *root_;
    }

    // The temporary file of `target` started in `part`; the refusal, or "".
    std::string start_target(const std::optional<stdfs::path>& target, const std::string& filename,
                             std::optional<core::fs::Sibling>& part) {
        if (!target)
            return "the registry's file name is absolute, leaves the output folder or names a dot file; not "
                   "written";
        if (!targets_.insert(target->lexically_normal()).second)
            return fmt::format("an earlier asset of this run already went to {}; not written", target->string());
        // Every folder on the way is made or opened below the output folder
        // without following a link; one that cannot be (a link, a file in
        // the way) keeps this asset out.
        return start_writing(out_root(), filename, part);
    }

    // Streams the asset while it is hashed and records the outcome; a
    // download takes its final name only when its digest matches.
    void fetch(const std::string& url, const std::string& listed, const std::string& filename,
               const std::optional<stdfs::path>& target, std::optional<core::fs::Sibling>& part, Json& record) {
        core::integrity::Sha256 hash;
        const auto observe = [&](std::string_view piece) { hash.update(piece); };
        // A download goes into the descriptor its temporary file was created
        // with; verify keeps nothing.
        const client::StreamOutcome fetched = part ? client_.download_into(url, part->fd(), observe)
                                                   : client_.download_stream(url, "/dev/null", observe);
        if (const auto* failed = fetched.failure()) {
            tally_.not_written = true;
            record["ok"] = false;
            record["http_status"] = failed->status;
            return;
        }
        const std::string computed = hash.integrity();
        const bool matches = core::integrity::digest_matches(listed, computed);
        if (!matches) tally_.mismatch = true;
        if (request_.verify || !matches) {
            // A download that does not match never takes its final name: the
            // record says what was expected and what arrived.
            record["integrity_ok"] = matches;
            record["expected"] = listed;
            record["computed"] = computed;
        } else {
            // As a plain write would: a file already there keeps its mode (an
            // executable stays one), a new one honours the umask.
            part->commit(part->existing_mode().value_or(core::fs::default_file_mode()));
            written_.push_back(*core::fs::RelPath::parse(filename));
            record["path"] = target->string();
            record["integrity_ok"] = true;
        }
    }

    const client::DuvuClient& client_;
    const DownloadRequest& request_;
    Filter filter_{request_, false, std::nullopt, std::nullopt};
    Tally tally_;
    Json records_ = Json::array();
    std::set<stdfs::path> targets_;
    // The assets that took their names, in order.
    std::vector<core::fs::RelPath> written_;
    std::optional<core::fs::Root> root_;
};

}  // namespace

void download(const client::DuvuClient& client, const DownloadRequest& request) {
    const std::string seg = pkg_seg_owned(request.reference, request.verify ? "verify" : "download");
    const Json listing = get_ok(
        client, fmt::format("/api/packages/{}/{}/assets", seg, common::percent_encode(request.version)));
    AssetRun run(client, request);
    const Json* entries = read::array(&listing, "assets");
    for (const Json& entry : entries ? *entries : Json::array()) run.take(entry);
    run.report(listing);
}

}  // namespace vorl_duvu::commands::release
