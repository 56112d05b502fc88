// The build plan's values and the advice derived from a plan or a vouch
// answer: pure, no input or output.

#include <fmt/format.h>

#include "commands/pkg/build/build.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::build {

namespace read = core::json::read;
namespace stdfs = std::filesystem;

namespace {

// The client joins a path to the registry's base URL as text; only a path
// with exactly one leading "/" is a route of that registry (and gets the token).
void check_registry_path(std::string_view key, const std::string& path) {
    // "/files/a.tgz" returns here; "a.tgz", an empty text and "//host/a.tgz" all fall through to
    // the throw.
    if (path.starts_with('/') && !path.starts_with("//")) return;
    throw Error(fmt::format("build plan's {} is not a registry path (it must start with a single \"/\"): {}", key,
                            core::json::quote(path)));
}

// The output names something inside the unpacked source: never an absolute
// path, never a ".." component.
void check_output(const std::string& output) {
    const stdfs::path path(output);
    // Both root parts are tested because `src / output` in resolve_output would drop `src` for a
    // rooted path, and on Windows "C:x" has a root name without being absolute.
    bool escapes = path.has_root_directory() || path.has_root_name();
    // Whole components are compared, so "dist/../../x" is refused while "a..b" passes.
    for (const auto& part : path) escapes = escapes || part == "..";
    if (escapes) throw Error(fmt::format("build output '{}' must stay inside the unpacked source", output));
}

}  // namespace

// Turns the registry's JSON into a Plan, throwing on the first rule it breaks. The tarball, the
// recipe and the vouch URL are required; `output` and `platform` keep the defaults of Plan when
// the JSON has no text for them.
Plan read_plan(const Json& plan) {
    Plan out;
    auto tarball = read::text(read::member(&plan, "source"), "tarball");
    if (!tarball) throw Error("build plan is missing source.tarball");
    out.tarball = std::move(*tarball);
    out.recipe = read::strings(&plan, "recipe");
    if (auto output = read::text(&plan, "output")) out.output = std::move(*output);
    auto vouch_url = read::text(&plan, "vouch_url");
    if (!vouch_url) throw Error("build plan is missing vouch_url");
    out.vouch_url = std::move(*vouch_url);
    if (auto platform = read::text(&plan, "platform")) out.platform = std::move(*platform);
    if (out.recipe.empty()) throw Error("build plan declares no recipe steps");
    check_registry_path("source.tarball", out.tarball);
    check_registry_path("vouch_url", out.vouch_url);
    // Runs on the final value, so a default that was kept is held to the same rule as one from the
    // plan.
    check_output(out.output);
    return out;
}

// Reads the raw JSON rather than a Plan, so advice can be shown without passing the checks of
// read_plan. The list holds the build warning first and, if somebody has vouched, where that build
// came from.
hints::Hints needs_build_hints(const Json& plan, std::string_view reference, std::string_view version) {
    hints::Hints list;
    // Steps "make" and "make install" become "make && make install", so a shell stops at the first
    // step that fails.
    const std::string steps = core::text::join(read::strings(&plan, "recipe"), " && ");
    list.push_back(
        hints::Hint::warn("NEEDS_BUILD",
                          fmt::format("no prebuilt binary for this platform; {}@{} declares a build recipe to run "
                                      "from source",
                                      reference, version))
            .with_action(steps.empty() ? "run the steps in `recipe` from the unpacked source, then vouch the artifact"
                                       : fmt::format("in the unpacked source, run: {}", steps)));
    // An absent `vouched` and an explicit null mean the same: there is no earlier build to
    // describe.
    const Json* vouched = read::member(&plan, "vouched");
    if (!vouched || vouched->is_null()) return list;
    const std::string builder = read::text(vouched, "builder").value_or("someone");
    const std::string sha = read::text(vouched, "sha256").value_or("");
    const std::string_view short_sha = core::text::take_chars(sha, 12);
    const Json* single = read::member(vouched, "single_vouch");
    // Only a JSON true selects the single-vouch wording; an absent or non-boolean value gives the
    // general one.
    const bool single_vouch = single && single->is_boolean() && single->get<bool>();
    list.push_back(hints::Hint::info(
        "BUILD_PROVENANCE", single_vouch
                                ? fmt::format("a single-vouch build exists (by {}, sha {}): promoted on one build, no "
                                              "cross-builder consensus",
                                              builder, short_sha)
                                : fmt::format("a vouched build exists (by {}, sha {})", builder, short_sha)));
    return list;
}

// Maps the answer to at most one hint. Without a boolean `promoted` the outcome is unknown, so the
// list stays empty rather than claiming a result.
hints::Hints vouch_hints(const Json& response) {
    const Json* promoted = read::member(&response, "promoted");
    if (!promoted || !promoted->is_boolean()) return {};
    if (promoted->get<bool>())
        return {hints::Hint::info(
            "BUILD_VOUCHED", "your build is the canonical artifact for this version + platform (first vouch, N=1)")};
    const Json* matches = read::member(&response, "matches");
    // Here `promoted` is false. Only an explicit false in `matches` reports a mismatch; a missing
    // or non-boolean value ends in the plain "vouch recorded" hint.
    if (matches && matches->is_boolean() && !matches->get<bool>())
        return {hints::Hint::warn("BUILD_MISMATCH",
                                  "your artifact hash differs from the already-promoted build for this version + "
                                  "platform")
                    .with_action("a different build is canonical; check your toolchain/recipe, or the canonical build "
                                 "may be wrong")};
    return {hints::Hint::info("BUILD_VOUCHED",
                              "vouch recorded; an artifact was already promoted for this version + platform")};
}

// Tries the declared path directly under `src`, then under the single top-level folder if there is
// exactly one, as when a tarball wraps its content: "dist/app" may be found at
// src/tool-1.0/dist/app. It needs the recipe to have run already, since it looks at files on disk.
stdfs::path resolve_output(const stdfs::path& src, const std::string& output) {
    // What the recipe left may be a link; the output it names must still be
    // inside the unpacked source.
    const auto inside = [&](const stdfs::path& found) {
        std::error_code ec;
        const stdfs::path real = stdfs::canonical(found, ec);
        if (ec) throw_os_error(ec.value(), "resolving " + found.string());
        // The root is made canonical too; if `src` itself were reached through a link, comparing
        // it with a resolved path would refuse good outputs.
        const stdfs::path root = stdfs::canonical(src, ec);
        if (ec) throw_os_error(ec.value(), "resolving " + src.string());
        const stdfs::path rel = real.lexically_relative(root);
        // For root /t/src, /t/src/out/a gives "out/a" and passes, while /t/other gives "../other"
        // and throws. An empty result means no relative path exists between the two.
        if (rel.empty() || *rel.begin() == "..")
            throw Error(fmt::format("build output '{}' resolves to {}, outside the unpacked source {}", output,
                                    real.string(), src.string()));
        return found;
    };
    std::error_code ec;
    const stdfs::path direct = src / output;
    if (stdfs::exists(direct, ec)) return inside(direct);

    std::vector<stdfs::path> folders;
    stdfs::directory_iterator it(src, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        // A separate error code keeps one entry that can't be examined from ending the loop, which
        // stops on `ec`.
        std::error_code entry_ec;
        if (stdfs::is_directory(it->path(), entry_ec)) folders.push_back(it->path());
    }
    // A listing cut short by an error can't prove there is only one folder, so `ec` is checked as
    // well. Loose files beside the folder don't matter; two folders are ambiguous and lead to the
    // error below.
    if (!ec && folders.size() == 1) {
        const stdfs::path nested = folders.front() / output;
        if (stdfs::exists(nested, ec)) return inside(nested);
    }
    throw Error(
        fmt::format("build finished but the declared output '{}' was not found under {}", output, src.string()));
}

}  // namespace vorl_duvu::commands::pkg::build
