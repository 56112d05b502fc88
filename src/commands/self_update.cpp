#include "commands/self_update.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "client/client.hpp"
#include "commands/answer.hpp"
#include "commands/common.hpp"
#include "commands/registry.hpp"
#include "core/current_exe.hpp"
#include "core/error.hpp"
#include "core/file_context.hpp"
#include "core/fs.hpp"
#include "core/integrity.hpp"
#include "core/platform.hpp"
#include "core/semver.hpp"
#include "hints/hint.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::self_update {

namespace stdfs = std::filesystem;

namespace {

using hints::Hint;

constexpr std::string_view kCurrent = ZUVU_VERSION;
constexpr std::string_view kOs = "linux";
constexpr std::string_view kArch = "x64";

void write_all(int fd, std::string_view bytes) {
    if (const int err = core::fs::write_all(fd, bytes)) throw Error(os_error_text(err));
}

// Writes the new binary beside the executable, mode 0755, into a file of
// its own: whatever was at the staging path before (a leftover of an earlier
// run, or a planted link or FIFO) is removed first, and the new file is
// created exclusively. So the download never writes through a hard or
// symbolic link into a file elsewhere, and never blocks on a FIFO; an entry
// that reappears in between makes the creation fail.
void write_staged(const stdfs::path& target, std::string_view bytes) {
    int fd = -1;
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    core::writing_context(target, [&] {
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) throw Error(os_error_text(errno));
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
        if (fd < 0) throw Error(os_error_text(errno));
        write_all(fd, bytes);
        if (const int err = core::fs::flush(fd)) throw Error(os_error_text(err));
    });
    if (::fchmod(fd, 0755) != 0) throw Error(os_error_text(errno));
    core::writing_context(target, [&] {
        const int rc = ::close(std::exchange(fd, -1));
        if (rc != 0) throw Error(os_error_text(errno));
    });
}

// The running executable's path, which must still name the file that runs:
// once it was removed or replaced, the system reports it as "<path>
// (deleted)", and writing beside it would install a binary nobody runs.
stdfs::path running_binary() {
    const stdfs::path exe = core::current_exe();
    struct stat running {};
    struct stat named {};
    if (::stat("/proc/self/exe", &running) != 0) throw Error(os_error_text(errno));
    if (::stat(exe.c_str(), &named) != 0 || named.st_dev != running.st_dev || named.st_ino != running.st_ino) {
        std::string shown = exe.string();
        if (constexpr std::string_view kDeleted = " (deleted)"; shown.ends_with(kDeleted))
            shown.resize(shown.size() - kDeleted.size());
        throw Error(fmt::format("the running executable {} no longer exists: it was removed or replaced", shown));
    }
    return exe;
}

void replace_exe(const stdfs::path& staged, const stdfs::path& exe) {
    core::replacing_context(exe, [&] {
        if (::rename(staged.c_str(), exe.c_str()) != 0) throw Error(os_error_text(errno));
    });
}

}  // namespace

std::optional<std::string> release_version(const Json& release) { return core::json::read::text(&release, "version"); }

std::optional<std::string> newest_version(const Json& listing) {
    const Json* releases = core::json::read::array(&listing, "releases");
    if (!releases) return std::nullopt;
    std::optional<std::string> best;
    for (const auto& release : *releases) {
        auto version = release_version(release);
        if (!version) continue;
        if (!best || core::semver::cmp(*version, *best) != std::strong_ordering::less) best = std::move(version);
    }
    return best;
}

bool digest_matches(std::string_view expected, std::string_view computed) {
    return core::integrity::digest_matches(expected, computed);
}

stdfs::path staging_path(const stdfs::path& exe) {
    stdfs::path out = exe;
    out.replace_extension("new");
    return out;
}

void not_published(std::string_view platform) {
    Json data = Json::object();
    data["page"] = kOwnPage;
    data["platform"] = platform;
    print_unavailable(
        std::move(data),
        Hint::warn("NOT_PUBLISHED_YET", "the CLI is not published to the wiki with release binaries yet")
            .with_action("install from source for now")
            .with_cmd("cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DZUVU_TESTS=OFF && cmake --build build && "
                      "install -D -m 0755 build/zuvu-zuzi ~/.local/bin/zuvu-zuzi"));
}

void run(const client::DuvuClient& client) {
    const std::string platform(client::kPlatform);

    // 1-2. The newest published version.
    client::Response releases = client.send_raw("GET", fmt::format("/api/pages/{}/releases", kOwnPage));
    if (releases.status == 404) return not_published(platform);
    const std::optional<std::string> latest = newest_version(ok_body(std::move(releases)));
    if (!latest) return not_published(platform);

    // 3. Nothing newer: nothing more is asked.
    if (core::semver::cmp(*latest, kCurrent) != std::strong_ordering::greater) {
        Json data = Json::object();
        data["current"] = kCurrent;
        data["latest"] = *latest;
        data["up_to_date"] = true;
        output::emit(std::move(data),
                     {Hint::info("UP_TO_DATE", fmt::format("already on the latest version ({})", kCurrent))});
        return;
    }

    // 4-5. The asset for this platform.
    const client::Response listed = client.send_raw(
        "GET", fmt::format("/api/packages/{}/{}/assets", kOwnPage, common::percent_encode(*latest)));
    if (!is_success(listed.status)) return not_published(platform);
    // No asset list is the same as an empty one: nothing fits.
    const Json* assets = core::json::read::array(&listed.body, "assets");
    const Json* asset = assets ? core::platform::resolve_asset(*assets, kOs, kArch) : nullptr;
    if (!asset) {
        Json data = Json::object();
        data["current"] = kCurrent;
        data["latest"] = *latest;
        data["platform"] = platform;
        print_unavailable(
            std::move(data),
            Hint::warn("NO_PLATFORM_BUILD",
                       fmt::format("v{} has no prebuilt binary for {} ({}/{}) yet", *latest, platform, kOs, kArch))
                .with_action("build from source and contribute the binary back with `zuvu-zuzi release upload`")
                .with_cmd(fmt::format("zuvu-zuzi release upload {} {} ./zuvu-zuzi --platform {} --arch {}", kOwnPage,
                                      *latest, kOs, kArch)));
        return;
    }

    // 6. Download. An asset without an address would fetch the registry's
    // front page; an empty body is no binary. Neither is installed.
    const auto url = core::json::get_string(*asset, "download_url");
    if (!url || url->empty())
        throw Error(fmt::format("the {} release asset of v{} has no download URL", platform, *latest));
    const client::BytesResponse download = client.get_bytes(*url);
    if (!is_success(download.status))
        throw Error(fmt::format("download of the new binary returned HTTP {}", download.status));
    if (download.bytes.empty()) throw Error("the downloaded binary is empty");

    // 7. Digest. A digest the registry gave but that is not a text cannot be
    // checked, so the binary is refused rather than taken unchecked.
    if (auto it = asset->find("sha256"); it != asset->end() && !it->is_null()) {
        if (!it->is_string())
            throw Error("integrity check failed for the downloaded binary: the release's sha256 is not a text");
        const std::string expected = it->get<std::string>();
        const std::string computed = core::integrity::sha256_bytes(download.bytes);
        if (!digest_matches(expected, computed))
            throw Error(fmt::format("integrity check failed for the downloaded binary: expected {}, got {}", expected,
                                    computed));
    }

    // 8-11. Write beside the executable, then rename over it.
    const stdfs::path exe = with_context("could not locate the running binary", running_binary);
    const stdfs::path staged = staging_path(exe);
    write_staged(staged, download.bytes);
    replace_exe(staged, exe);

    Json data = Json::object();
    data["updated"] = true;
    data["from"] = kCurrent;
    data["to"] = *latest;
    data["platform"] = platform;
    data["path"] = exe.string();
    output::emit(std::move(data), {Hint::info("UPDATED", fmt::format("updated {} -> {}", kCurrent, *latest))});
}

namespace {

void run_parsed(const cli::Matches&, const client::DuvuClient& client) { run(client); }

const bool registered = register_command("self-update", nullptr, run_parsed);

}  // namespace

}  // namespace vorl_duvu::commands::self_update
