#include "commands/pkg/install/extract.hpp"

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::install {

bool tar_is_gnu() {
    static const bool GNU = [] {
        try {
            core::process::Spec spec;
            spec.argv = {"tar", "--version"};
            spec.err = core::process::Stream::discard;
            spec.env = core::process::kWithoutApiTokens;
            const auto result = core::process::run(spec);
            return core::text::lossy_utf8(result.out).find("GNU tar") != std::string::npos;
        } catch (const Error&) {
            return false;
        }
    }();
    return GNU;
}

std::vector<std::string> extraction_argv(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                         bool gnu) {
    std::vector<std::string> argv{
        "tar", "xzf", archive.string(), "-C", folder.string(), "--no-same-owner", "--no-same-permissions"};
    if (gnu) argv.emplace_back("--warning=no-unknown-keyword");
    return argv;
}

void extract_tarball(const std::filesystem::path& archive, const std::filesystem::path& folder, bool discard_stdout) {
    core::process::Spec spec;
    spec.argv = extraction_argv(archive, folder, tar_is_gnu());
    // tar x prints nothing on standard output; in JSON mode that stream
    // belongs to the envelope all the same.
    spec.out = discard_stdout ? core::process::Stream::discard : core::process::Stream::inherit;
    spec.err = core::process::Stream::inherit;
    spec.env = core::process::kWithoutApiTokens;
    const auto result = core::process::run(spec);
    if (!result.success()) throw Error("tar " + result.status_text());
}

}  // namespace vorl_duvu::commands::pkg::install
