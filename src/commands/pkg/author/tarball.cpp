// The publish tarball: which collected files ship (tiers, media, hero), the
// execute bits of the package's programs, and the archive through GNU tar.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "commands/pkg/author/author.hpp"
#include "core/error.hpp"
#include "core/exec_bits.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/temporary.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::author {

namespace text = core::text;

namespace {

// Skill files the coverage guard protects: the root SKILL.md and those under skills/.
bool is_user_skill_file(const std::string& path) {
    return path == "SKILL.md" || (text::starts_with(path, "skills/") && text::ends_with(path, "/SKILL.md"));
}

bool is_media_file(const std::string& path) {
    const std::string lower = text::to_lower(path);
    return text::ends_with(lower, ".mp4") || text::ends_with(lower, ".webm") || text::ends_with(lower, ".mov") ||
           path == "screenshots" || text::starts_with(path, "screenshots/");
}

std::string strip_dot_slashes(std::string value) {
    while (text::starts_with(value, "./")) value.erase(0, 2);
    return value;
}

// The manifest's hero "path" and "screenshot", without leading "./".
std::vector<std::string> hero_paths(const Json& manifest) {
    std::vector<std::string> out;
    const Json* hero = core::json::read::member(manifest, "hero");
    if (!hero || !hero->is_object()) return out;
    for (const char* key : {"path", "screenshot"})
        if (auto value = core::json::read::text(hero, key)) out.push_back(strip_dot_slashes(std::move(*value)));
    return out;
}

void guard_skill_coverage(const stdfs::path& dir, const Manifest& manifest) {
    const Json* files = core::json::read::member(manifest.raw, "files");
    if (!files || !files->is_array()) return;
    const std::vector<std::string> on_disk = collect_files(dir, Manifest{"package.json", Json::object()});
    const std::vector<std::string> kept = apply_files_whitelist(on_disk, dir, manifest);
    const std::set<std::string> covered(kept.begin(), kept.end());
    std::vector<std::string> uncovered;
    for (const std::string& path : on_disk)
        if (is_user_skill_file(path) && !covered.contains(path)) uncovered.push_back(path);
    if (uncovered.empty()) return;
    const bool one = uncovered.size() == 1;
    throw Error(fmt::format(
        "package.json files[] does not cover {} skill file(s) on disk: {}. Publishing would silently drop {} and the "
        "next pkg update would DELETE the installed cop{} from ~/.claude/skills. Add the path(s) to files[] (e.g. "
        "\"skills/**\"), or exclude deliberately via .vorlignore",
        uncovered.size(), text::join(uncovered, ", "), one ? "it" : "them", one ? "y" : "ies"));
}

using core::fs::Fd;

// Adds execute bits to `target` when it is a regular file inside `dir` that
// has none. Every component is opened without following links, so a link
// (or a ".." or absolute script value) never lets the build change a mode
// outside the package. Best effort: false on any failure.
bool raise_exec_bits(const stdfs::path& dir, const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t slash = target.find('/', start);
        parts.push_back(target.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (const std::string& part : parts)
        if (!core::fs::is_safe_component(part)) return false;

    Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return false;
        folder = Fd(next);
    }
    Fd file{::openat(folder.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!file.valid()) return false;
    struct stat st;
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) != 0) return false;
    return ::fchmod(file.get(), (st.st_mode & 07777) | 0755) == 0;
}

// One "./path" per shipped file, each ended by NUL: tar reads the list with
// --null --verbatim-files-from, so a line feed inside a name cannot split it
// into two members (one of which could name a file outside the package).
// Handed over on tar's stdin: a list file in the temporary folder would be
// written and removed by a name that whoever may rename entries in TMPDIR
// can point at a folder of the user's.
std::string file_list(const std::vector<std::string>& shipped) {
    std::string bytes;
    for (const std::string& path : shipped) {
        bytes += "./";
        bytes += path;
        bytes += '\0';
    }
    return bytes;
}

// tar writing `out` (relative to the open folder `in` unless -1), of the
// files of `dir` listed in `list`.
void run_tar(const stdfs::path& out, const stdfs::path& dir, std::string list, int in = -1) {
    core::process::Spec spec;
    // --force-local: a name with a colon is a file here, never a remote host's.
    spec.argv = {"tar", "czf", out.string(), "--force-local", "-C", dir.string(), "--null", "--verbatim-files-from",
                 "-T",  "-"};
    spec.cwd_fd = in;
    spec.stdin_bytes = std::move(list);
    // tar writes nothing to stdout when it creates a file; JSON mode owns ours.
    spec.out = core::process::Stream::discard;
    // Archiving needs no registry credentials.
    spec.env = core::process::kWithoutApiTokens;
    spec.err = core::process::Stream::inherit;
    core::process::Result result;
    try {
        result = core::process::run(spec);
    } catch (const Error& e) {
        throw Error(fmt::format("failed to run `tar` (is it installed?): {}", e.message()));
    }
    if (!result.success()) throw Error(fmt::format("tar exited with status {}", result.status_text()));
}

}  // namespace

std::string default_tarball_name(std::string_view slug, std::string_view version) {
    if (!core::fs::is_safe_component(slug) || !core::fs::is_safe_component(version))
        throw Error(fmt::format(
            "refusing to name the tarball after slug '{}' and version '{}': each must be one plain file-name "
            "component (no '/', '\\' or '..')",
            slug, version));
    return fmt::format("{}-{}.tgz", slug, version);
}

Tarball build_tarball(const stdfs::path& package_dir, const Manifest& manifest, std::string_view slug,
                      std::string_view version, const std::optional<stdfs::path>& out, TarballOptions options) {
    guard_skill_coverage(package_dir, manifest);

    Tarball result;
    TierSplit& split = result.split;
    std::vector<std::string> candidates;
    for (std::string& path : collect_files(package_dir, manifest)) {
        if (text::starts_with(path, "dev-skills/"))
            split.dev_skills.push_back(std::move(path));
        else if (text::starts_with(path, "publish-skills/"))
            split.publish_skills.push_back(std::move(path));
        else
            candidates.push_back(std::move(path));
    }
    if (options.include_media) {
        split.shipped = std::move(candidates);
    } else {
        const std::vector<std::string> heroes = hero_paths(manifest.raw);
        for (std::string& path : candidates) {
            const bool hero = std::find(heroes.begin(), heroes.end(), path) != heroes.end();
            const bool ships = hero ? options.ship_hero : !is_media_file(path);
            (ships ? split.shipped : split.media_excluded).push_back(std::move(path));
        }
    }
    if (split.shipped.empty())
        throw Error(
            "nothing to package: no files matched after applying excludes / the 'files' whitelist (dev-skills/ and "
            "publish-skills/ never ship). Check your package.json 'files' field and .vorlignore.");

    if (out) {
        result.path = *out;
        // Only what is not a folder is removed (a link itself, never
        // followed; a FIFO or device tar would otherwise open), judged and
        // removed in the one folder opened: a folder stays and tar reports it.
        const stdfs::path parent = out->has_parent_path() ? out->parent_path() : stdfs::path(".");
        const std::string name = out->filename().string();
        const core::fs::Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (folder.valid() && core::fs::is_one_entry(name.c_str()) &&
            ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            ::unlinkat(folder.get(), name.c_str(), 0);
    }

    for (const std::string& target : core::lint::exec_bit_targets(package_dir, manifest.raw))
        if (raise_exec_bits(package_dir, target)) split.modes_fixed.push_back(target);

    if (out) {
        run_tar(result.path, package_dir, file_list(split.shipped));
        return result;
    }
    // The archive, when no output path was given, lives in a fresh folder of
    // our own, reached only through the descriptor it was made with: the
    // file is made there first, tar runs in that folder and writes into it,
    // and what is read back is that very file.
    auto work = std::make_shared<core::fs::TempDir>("zuvu-zuzi-");
    const std::string name = default_tarball_name(slug, version);
    result.path = work->path() / name;
    result.temp_dir = work;
    auto file = std::make_shared<core::fs::Fd>(
        ::openat(work->fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file->valid()) throw_os_error(errno, "creating " + result.path.string());
    run_tar(name, package_dir, file_list(split.shipped), work->fd());
    struct stat written {};
    struct stat named {};
    if (::fstat(file->get(), &written) != 0 || !S_ISREG(written.st_mode) ||
        ::fstatat(work->fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != written.st_dev ||
        named.st_ino != written.st_ino)
        throw Error(fmt::format("the archive {} is not the file this run made for it", result.path.string()));
    result.file = std::move(file);
    return result;
}

}  // namespace vorl_duvu::commands::pkg::author
