// Build from source: the work folder, the source download, the safety check
// and unpacking, the recipe, the digest and the vouch. Never prints.

#include <cerrno>
#include <unistd.h>

#include <fmt/format.h>

#include "commands/pkg/build/build.hpp"
#include "commands/pkg/install/extract.hpp"
#include "core/archive_safety.hpp"
#include "core/build_artifact.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/temporary.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::build {

namespace stdfs = std::filesystem;
using core::text::one_line;

namespace {

constexpr std::uint16_t kSealed = 403;

// A fresh folder of our own (mkdtemp: exclusive, 0700) named after the
// process and the version. It stays after the build for the user to look
// into, so it is never removed here.
stdfs::path make_work_dir(const std::string& version) {
    // The version names the folder: it must be one component, so the name
    // cannot reach outside the temporary directory.
    if (!core::fs::is_safe_component(version))
        throw Error(
            fmt::format("refusing to build version {}: it must be a single path component to name the work "
                        "folder",
                        core::json::quote(version)));
    core::fs::TempDir dir(fmt::format("zuvu-zuzi-build-{}-{}-", ::getpid(), version));
    stdfs::path path = dir.path();
    dir.release();
    return path;
}

// Runs a program of the build with our standard input, its standard output
// on our standard error (ours holds the envelope alone) and without the registry token in
// its environment. A program that cannot be started throws the OS text under
// `context`.
core::process::Result run_build_program(std::vector<std::string> argv, const std::optional<stdfs::path>& cwd,
                                        std::string_view context) {
    core::process::Spec spec;
    spec.argv = std::move(argv);
    if (cwd) spec.cwd = cwd->string();
    spec.inherit_stdin = true;
    spec.out = core::process::Stream::our_stderr;
    spec.err = core::process::Stream::inherit;
    spec.env = core::process::kWithoutApiTokens;
    try {
        return core::process::run(spec);
    } catch (const Error& e) {
        Error started(e.message());
        started.context(std::string(context));
        throw started;
    }
}

// One recipe step through the system shell in `src`.
void run_step(const std::string& step, const stdfs::path& src) {
    const auto result = run_build_program({"sh", "-c", step}, src, "spawning recipe step: " + step);
    if (!result.success()) throw Error(fmt::format("recipe step failed ({}): {}", result.exit_code.value_or(-1), step));
}

void download_source(const client::DuvuClient& client, const std::string& tarball, const stdfs::path& archive) {
    const auto got = client.download_stream(tarball, archive);
    const auto* failure = got.failure();
    if (!failure) return;
    if (failure->status == kSealed)
        throw Error(
            "source is sealed: this package has source_visibility: private, so build-from-source is only available "
            "to its owner/org members. Install the published binary instead (zuvu-zuzi pkg install <ref>), or ask "
            "the owner to build and vouch it.");
    throw Error(fmt::format("downloading source {} returned HTTP {}", tarball, failure->status));
}

}  // namespace

void extract_tgz(const stdfs::path& archive, const stdfs::path& dir) {
    // The owners recorded in the archive are never given to the files, even
    // when the build runs as root.
    const auto result = run_build_program(install::extraction_argv(archive, dir, install::tar_is_gnu()), std::nullopt,
                                          "spawning tar to extract source");
    if (!result.success()) throw Error("extracting source tarball failed");
}

Outcome build_and_vouch(const client::DuvuClient& client, const Json& plan_body, const std::string& version,
                        const Progress& progress) {
    const Plan plan = read_plan(plan_body);
    const stdfs::path work = make_work_dir(version);
    const stdfs::path src = work / "src";
    std::error_code ec;
    if (!stdfs::create_directory(src, ec) || ec) throw_os_error(ec ? ec.value() : EEXIST, "creating " + src.string());

    progress(one_line(fmt::format("build: fetching source {}", plan.tarball)));
    const stdfs::path archive = work / "source.tgz";
    download_source(client, plan.tarball, archive);
    core::archive_safety::assert_safe_archive(archive);
    extract_tgz(archive, src);

    progress(one_line(fmt::format("build: running recipe in {} ...", src.string())));
    for (const auto& step : plan.recipe) {
        progress(one_line("  $ " + step));
        run_step(step, src);
    }

    Outcome outcome;
    outcome.output = resolve_output(src, plan.output);
    const auto digest = core::build_artifact::canonical_digest(outcome.output);
    outcome.vouched = Json::object();
    outcome.vouched["platform"] = plan.platform;
    outcome.vouched["sha256"] = digest.sha256;
    outcome.vouched["bytes"] = digest.bytes;
    outcome.build_dir = src;
    outcome.answer = client.send_raw("POST", plan.vouch_url, outcome.vouched);
    return outcome;
}

}  // namespace vorl_duvu::commands::pkg::build
