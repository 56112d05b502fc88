#include "commands/pkg/install/extract.hpp"

#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::install {

namespace {

// The archive check reads the tarball the way tar does with the options
// given here and no others: options from the user's environment (GNU tar's
// TAR_OPTIONS, bsdtar's TAR_READER_OPTIONS; say --ignore-zeros, which reads
// members after the end-of-archive blocks) would let tar extract what the
// check never saw. Nor does a package need the registry token.
std::map<std::string, std::optional<std::string>> tar_env() {
    auto env = core::process::kWithoutApiTokens;
    env["TAR_OPTIONS"] = std::nullopt;
    env["TAR_READER_OPTIONS"] = std::nullopt;
    return env;
}

bool ask_whether_tar_is_gnu() {
    try {
        core::process::Spec spec;
        spec.argv = {"tar", "--version"};
        spec.err = core::process::Stream::discard;
        spec.env = tar_env();
        const auto result = core::process::run(spec);
        return core::text::lossy_utf8(result.out).find("GNU tar") != std::string::npos;
    } catch (const Error&) {
        return false;
    }
}

// The answer on its way, asked once: on a thread of its own when the
// extraction is still ahead (tar's start, a few milliseconds, then passes
// while the install's record is written), else right where it is needed.
std::shared_future<bool>& tar_answer() {
    static std::shared_future<bool> answer;
    return answer;
}
std::once_flag tar_asked;

void ask_tar(bool ahead) {
    std::call_once(tar_asked, [ahead] {
        if (ahead) {
            try {
                tar_answer() = std::async(std::launch::async, ask_whether_tar_is_gnu).share();
                return;
            } catch (const std::exception&) {
                // No thread to be had: asked when needed, as without one.
            }
        }
        tar_answer() = std::async(std::launch::deferred, ask_whether_tar_is_gnu).share();
    });
}

}  // namespace

void start_asking_tar() { ask_tar(true); }

bool tar_is_gnu() {
    static const bool GNU = [] {
        ask_tar(false);
        return tar_answer().get();
    }();
    return GNU;
}

// The archive's owners and modes are the packager's, not this user's: run as
// root, tar would otherwise give each file the uid recorded in the archive
// (another user could own, and rewrite, what lands in the module folder) and
// keep set-id bits and modes the umask should trim.
std::vector<std::string> extraction_argv(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                         bool gnu) {
    std::vector<std::string> argv{
        "tar", "xzf", archive.string(), "-C", folder.string(), "--no-same-owner", "--no-same-permissions"};
    if (gnu) argv.emplace_back("--warning=no-unknown-keyword");
    return argv;
}

namespace {

void run_extraction(core::process::Spec spec, bool discard_stdout) {
    // tar x prints nothing on standard output; in JSON mode that stream
    // belongs to the envelope all the same.
    spec.out = discard_stdout ? core::process::Stream::discard : core::process::Stream::inherit;
    spec.err = core::process::Stream::inherit;
    spec.env = tar_env();
    // What lands in the module is read by whoever runs it and changed by
    // the program alone: under a umask that gives the group write (002, in
    // a folder shared with it), another could rewrite what the record's
    // digests vouch for.
    spec.umask_at_least = 022;
    const auto result = core::process::run(spec);
    if (!result.success()) throw Error("tar " + result.status_text());
}

}  // namespace

void extract_tarball(const std::filesystem::path& archive, const std::filesystem::path& folder, bool discard_stdout) {
    core::process::Spec spec;
    spec.argv = extraction_argv(archive, folder, tar_is_gnu());
    run_extraction(std::move(spec), discard_stdout);
}

namespace {

// The name under which the child reads its standard input as the file it
// is: tar given "-" copies the archive to its decompressor through a pipe, a
// record at a time, where a file it can name is handed over whole. The
// name reopens the very file the descriptor holds (not whatever now stands
// at its path); without /proc, "-".
std::string stdin_as_file(int archive_fd) {
    struct stat held {};
    struct stat named {};
    const std::string ours = "/proc/self/fd/" + std::to_string(archive_fd);
    if (::fstat(archive_fd, &held) != 0 || ::stat(ours.c_str(), &named) != 0) return "-";
    if (!S_ISREG(held.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) return "-";
    return "/proc/self/fd/0";
}

}  // namespace

void extract_tarball(int archive_fd, int folder_fd, const std::filesystem::path& folder, bool discard_stdout) {
    if (::lseek(archive_fd, 0, SEEK_SET) != 0) throw_os_error(errno, "reading the tarball for " + folder.string());
    core::process::Spec spec;
    spec.argv = extraction_argv(stdin_as_file(archive_fd), ".", tar_is_gnu());
    spec.stdin_fd = archive_fd;
    spec.cwd_fd = folder_fd;
    run_extraction(std::move(spec), discard_stdout);
}

}  // namespace vorl_duvu::commands::pkg::install
