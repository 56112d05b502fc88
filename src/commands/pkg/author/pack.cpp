// `pkg pack` (the publish tarball written locally) and `pkg version` (the
// manifest's version bumped in place).

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "commands/pkg/author/author.hpp"
#include "commands/pkg/author/local.hpp"
#include "commands/pkg/pkg.hpp"
#include "commands/pkg/publish/advisories.hpp"
#include "core/beneath.hpp"
#include "core/error.hpp"
#include "core/integrity.hpp"
#include "core/semver.hpp"
#include "hints/catalog.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::pkg::local {

namespace {

using hints::Hint;

// "org/slug", else "owner/slug", else the slug; none without a slug.
std::optional<std::string> package_reference(const author::Manifest& manifest) {
    // A slug is required for any reference: with an org or owner but no slug the result is still
    // none. When both are set, org wins over owner.
    const auto slug = manifest.slug();
    if (!slug) return std::nullopt;
    if (auto org = manifest.str_field("org")) return *org + "/" + *slug;
    if (auto owner = manifest.str_field("owner")) return *owner + "/" + *slug;
    return slug;
}

// Called by version only after null and object have been ruled out, so the default arm is left
// with the numeric types. Calling it with an object would describe it as a number.
const char* json_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::array: return "an array";
        case Json::value_t::string: return "a string";
        case Json::value_t::boolean: return "a boolean";
        default: return "a number";
    }
}

}  // namespace

std::filesystem::path cwd() {
    std::vector<char> buf(PATH_MAX);
    // ERANGE means the path does not fit, so the buffer doubles and the call is repeated. Any
    // other errno, such as ENOENT for a removed working directory, would recur on each try and is
    // thrown at once.
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) throw Error(os_error_text(errno));
        buf.resize(buf.size() * 2);
    }
    return std::filesystem::path(buf.data());
}

// Turns the whole list into hints before ending, so the user sees all problems in one run. Callers
// rely on it not returning: pack goes straight on to building after its check.
void fail_validation(const std::vector<std::string>& problems) {
    hints::Hints out;
    for (const std::string& problem : problems) out.push_back(Hint::error("VALIDATION", problem));
    output::fail(Json{{"stage", "validate"}}, std::move(out));
}

void pack(const Pack& verb) {
    const std::filesystem::path root = cwd();
    const author::Manifest manifest = author::Manifest::read_from(root);
    // Runs before anything is built, so an invalid package leaves no tarball and an earlier one is
    // not removed.
    if (auto problems = core::manifest::validate_local(root, manifest); !problems.empty()) fail_validation(problems);

    const std::string slug = manifest.slug().value_or("package");
    const std::string version = manifest.version().value_or("0.0.0");
    std::filesystem::path out;
    // A relative --out is resolved against the package folder. Since `out` is set in each branch,
    // build_tarball writes to that path and does not use its temporary folder. With slug "foo" and
    // version "1.2.0" the default is foo-1.2.0.tgz in the package folder.
    if (!verb.out)
        out = root / author::default_tarball_name(slug, version);
    else if (std::filesystem::path(*verb.out).is_absolute())
        out = *verb.out;
    else
        out = root / *verb.out;

    const author::Tarball built = author::build_tarball(root, manifest, slug, version, out,
                                                        {.include_media = verb.include_media});
    const author::TierSplit& split = built.split;
    struct stat st;
    // Size and digest are taken from the finished archive on disk, so both must come after
    // build_tarball.
    if (::stat(built.path.c_str(), &st) != 0) throw Error(os_error_text(errno));
    const std::string sha256 = core::integrity::sha256_file(built.path);

    hints::Hints out_hints;
    const std::optional<std::string> reference = package_reference(manifest);
    // Each catalog call returns a hint only when it has something to say; the order of these
    // blocks is the order in which the hints are handed on.
    if (auto hint = hints::catalog::skill_layout(author::skill_file_count(split.shipped),
                                                 author::skill_file_count(split.dev_skills),
                                                 author::skill_file_count(split.publish_skills), reference))
        out_hints.push_back(std::move(*hint));
    if (auto hint = hints::catalog::declare_deps(manifest.raw, manifest.str_field("type").value_or("")))
        out_hints.push_back(std::move(*hint));
    if (auto hint = publish::modes_fixed_hint(split.modes_fixed)) out_hints.push_back(std::move(*hint));
    if (auto hint = publish::media_excluded_hint(root, split.media_excluded))
        out_hints.push_back(std::move(*hint).with_action(
            "hero/screenshots/videos are page assets, not install payload; --include-media to keep them"));

    Json data = Json::object();
    data["tarball"] = built.path.string();
    // Counts only what went into the archive; files held back as media are listed separately under
    // excluded_media.
    data["files"] = split.shipped.size();
    data["size_bytes"] = static_cast<std::uint64_t>(st.st_size);
    data["sha256"] = sha256;
    data["excluded_media"] = split.media_excluded;
    output::emit(std::move(data), std::move(out_hints));
}

// Reads, parses and computes the new version before writing, so a failure in any of those steps
// leaves package.json as it was.
void version(const Version& verb) {
    const std::filesystem::path dir = cwd();
    const std::filesystem::path path = dir / "package.json";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw Error(fmt::format("no package.json in {}. Run this from a package source directory.", dir.string()));
    const std::string bytes = core::fs::read_file(path);
    Json manifest;
    try {
        manifest = core::json::parse(bytes);
    } catch (const Error& e) {
        throw Error(fmt::format("failed to parse package.json: {}", e.what()));
    }
    // A file holding just `null` is treated as an empty object and ends up with a version key.
    // Other non-objects are refused below, because there is no place to set the key.
    if (manifest.is_null()) manifest = Json::object();
    if (!manifest.is_object())
        throw Error(fmt::format("package.json holds {} at the top level, not an object; it has no version to bump",
                                json_type_name(manifest)));

    // A missing version, or one that is not a string, such as the number 1, counts as "0.0.0".
    // That value is then the base of the bump and is reported as "from".
    const Json* current_value = core::json::read::member(manifest, "version");
    const std::string current = current_value && current_value->is_string() ? current_value->get<std::string>()
                                                                            : "0.0.0";
    const std::string next = core::semver::bump(current, verb.kind);
    // Only this key is assigned; the other members are written back from the parsed document,
    // though in the pretty printer's layout rather than the file's former one.
    manifest["version"] = next;
    core::fs::atomic_write(path, core::json::to_pretty(manifest) + "\n");

    Json data = Json::object();
    data["from"] = current;
    data["to"] = next;
    output::emit(std::move(data));
}

}  // namespace vorl_duvu::commands::pkg::local
