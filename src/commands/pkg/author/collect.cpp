// The walk over a package source folder and the files[] whitelist.

#include <algorithm>
#include <re2/re2.h>

#include "commands/pkg/author/author.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::author {

namespace text = core::text;

namespace {

// These names are dropped before the ignore rules are asked, so a negated rule can't bring them
// back. The .gitignore file is not among them and is collected like any other file.
bool is_junk_file(const std::string& name) {
    return name == ".vorlignore" || text::ends_with(name, ".tgz") || text::starts_with(name, "._") ||
           name == ".DS_Store" || text::iequals_ascii(name, "desktop.ini") || text::iequals_ascii(name, "thumbs.db");
}

bool is_skipped_folder(const std::string& name) {
    return name == ".git" || name == ".vorlpkg" || name == ".vorlpkg-build" || name == "node_modules" ||
           name == "__MACOSX";
}

// Depth first: a folder's files come right after its own place among its
// siblings. Ignored folders are never listed, so a negated rule cannot bring
// back a file below one.
void walk(const stdfs::path& disk_dir, const std::string& rel_dir, const IgnoreRules& rules,
          std::vector<std::string>& out) {
    std::error_code ec;
    stdfs::directory_iterator it(disk_dir, ec);
    // A folder that can't be opened adds nothing, and the walk goes on with its siblings.
    if (ec) return;
    std::vector<stdfs::directory_entry> entries;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    // Directory iteration has no set order; sorting makes the list repeatable. Siblings are
    // compared by name, not by full path, so folder `a` sorts before `a.txt` and `a/x` is listed
    // ahead of it.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    for (const auto& entry : entries) {
        const std::string name = text::lossy_utf8(entry.path().filename().native());
        const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
        // The status is that of the entry itself, so a link is neither a regular file nor a folder
        // here and drops out of both branches.
        const stdfs::file_status status = entry.symlink_status(ec);
        if (ec) continue;
        if (stdfs::is_regular_file(status)) {
            if (is_junk_file(name) || rules.is_ignored(rel, false)) continue;
            out.push_back(rel);
        } else if (stdfs::is_directory(status)) {
            if (is_skipped_folder(name) || rules.is_ignored(rel, true)) continue;
            walk(entry.path(), rel, rules, out);
        }
    }
}

}  // namespace

// The whitelist only sees what the walk kept, so a files[] pattern can't bring back an ignored
// file.
std::vector<std::string> collect_files(const stdfs::path& package_dir, const Manifest& manifest) {
    const IgnoreRules rules = IgnoreRules::read(package_dir);
    std::vector<std::string> files;
    walk(package_dir, "", rules, files);
    return apply_files_whitelist(std::move(files), package_dir, manifest);
}

std::vector<std::string> apply_files_whitelist(std::vector<std::string> paths, const stdfs::path& package_dir,
                                               const Manifest& manifest) {
    // A missing files key or one that is not an array means "no whitelist". An empty array is a
    // whitelist that matches nothing, leaving just the never-ignored names.
    const Json* files = core::json::read::member(manifest.raw, "files");
    if (!files || !files->is_array()) return paths;
    std::vector<std::shared_ptr<const re2::RE2>> patterns;
    for (const std::string& glob : core::json::read::strings_of(files)) patterns.push_back(glob_to_re(glob));

    std::vector<std::string> kept;
    for (std::string& path : paths) {
        const bool keep = is_never_ignored(path) || std::any_of(patterns.begin(), patterns.end(), [&](const auto& re) {
                              return re2::RE2::PartialMatch(path, *re);
                          });
        if (keep) kept.push_back(std::move(path));
    }
    // A top-level package.json that is a link was not walked, yet belongs.
    for (const char* name : {"package.json", "README.md", "LICENSE"}) {
        std::error_code ec;
        // The existence test follows links, so a dangling link is not added. Names added here go
        // to the end of the list, outside the walk order.
        if (stdfs::exists(package_dir / name, ec) && std::find(kept.begin(), kept.end(), name) == kept.end())
            kept.emplace_back(name);
    }
    return kept;
}

std::uint64_t skill_file_count(const std::vector<std::string>& paths) {
    return static_cast<std::uint64_t>(std::count_if(paths.begin(), paths.end(), [](const std::string& p) {
        // The slash in the suffix keeps names such as `MYSKILL.md` out of the count.
        return p == "SKILL.md" || text::ends_with(p, "/SKILL.md");
    }));
}

}  // namespace vorl_duvu::commands::pkg::author
