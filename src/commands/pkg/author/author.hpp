#pragma once
// Package authoring without a registry: which files of a package source
// folder belong to the package (ignore rules, skipped clutter, the files[]
// whitelist), and the publish tarball built from them. The pack and publish
// verbs build the same tarball; the lint collects files the same way.
//
//   auto files = author::collect_files(dir, manifest);
//   auto built = author::build_tarball(dir, manifest, slug, version, out, {.include_media = false});
//   // built.path, built.split.shipped, built.split.media_excluded, ...

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"
#include "core/manifest.hpp"
#include "core/temporary.hpp"

namespace re2 {
class RE2;
}

namespace vorl_duvu::commands::pkg::author {

namespace stdfs = std::filesystem;
using core::manifest::Manifest;

// One line of .gitignore / .vorlignore, compiled. The expression is matched
// against a package-relative "/" path.
struct Rule {
    std::shared_ptr<const re2::RE2> re;
    bool negated = false;
    bool dir_only = false;
};

// The rule a line makes: none for blank lines, comments, lines that are empty
// once "!", a final "/" and a leading "/" are taken off, and patterns that do
// not compile.
std::optional<Rule> parse_rule(std::string_view line);

// The top-level names that always belong to the package: package.json,
// README.md, LICENSE and the README variants (readme.public.html, ...).
bool is_never_ignored(std::string_view rel);

class IgnoreRules {
public:
    // The rules of the package folder's own .gitignore, then its .vorlignore;
    // a missing, unreadable or non-UTF-8 file, or one that is not a regular
    // file (after links), adds nothing.
    static IgnoreRules read(const stdfs::path& package_dir);
    // Appends the rules of one ignore file's text, in line order.
    void add_text(std::string_view text);
    // The last matching rule decides (file tests skip directory-only rules);
    // never-ignored top-level names are never ignored.
    bool is_ignored(std::string_view rel, bool is_dir) const;

private:
    std::vector<Rule> rules_;
};

// A files[] glob as an expression matching a whole relative path ("**" spans
// folders, "*" and "?" stay inside one). A glob that does not compile matches
// nothing.
std::shared_ptr<const re2::RE2> glob_to_re(std::string_view glob);

// The package's files in walk order: depth first, entries sorted by their
// name's bytes, ignored and junk entries skipped, links never followed; then
// the manifest's files[] whitelist. Never fails.
std::vector<std::string> collect_files(const stdfs::path& package_dir, const Manifest& manifest);

// Keeps the paths a files[] pattern matches, and the never-ignored top-level
// names; then appends package.json, README.md and LICENSE when they exist on
// disk but were not kept. Without a files[] array the list is unchanged.
std::vector<std::string> apply_files_whitelist(std::vector<std::string> paths, const stdfs::path& package_dir,
                                               const Manifest& manifest);

// What a tarball build decided, path lists in collection order.
struct TierSplit {
    std::vector<std::string> shipped;
    std::vector<std::string> dev_skills;
    std::vector<std::string> publish_skills;
    std::vector<std::string> media_excluded;
    // Package executables whose execute bits this build added on disk.
    std::vector<std::string> modes_fixed;
};

struct TarballOptions {
    bool include_media = false;
    // Ship the manifest's hero image and screenshot even when media stays out.
    bool ship_hero = false;
};

struct Tarball {
    stdfs::path path;
    TierSplit split;
    // The temporary folder holding `path` when no output path was given;
    // removed when the last copy of the result goes.
    std::shared_ptr<core::fs::TempDir> temp_dir;
    // There, the archive itself, made by this program in that folder before
    // tar wrote into it and checked to be what tar wrote: read it through
    // this, never through `path` (whoever may rename entries in the
    // temporary directory may exchange the folder's name with theirs).
    std::shared_ptr<core::fs::Fd> file;
};

// "{slug}-{version}.tgz". Throws Error when either is not one safe path
// component, so a manifest slug like "../x" never names a file elsewhere.
std::string default_tarball_name(std::string_view slug, std::string_view version);

// Builds the gzip-compressed tar of the shipped files with the external GNU
// tar (members "./path" in shipped order). Without `out` the archive goes to
// a fresh temporary folder. Throws Error with the message of the failed step:
// uncovered skill files, nothing to package, the file list, tar.
Tarball build_tarball(const stdfs::path& package_dir, const Manifest& manifest, std::string_view slug,
                      std::string_view version, const std::optional<stdfs::path>& out, TarballOptions options);

// Paths that are "SKILL.md" or end in "/SKILL.md".
std::uint64_t skill_file_count(const std::vector<std::string>& paths);

}  // namespace vorl_duvu::commands::pkg::author
