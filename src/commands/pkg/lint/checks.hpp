#pragma once
// What the lint's check groups share: the run's context (the package's
// shipped files are collected once and handed to every check that needs
// them), the bounded folder walk, and one function per check group in the
// order the runner calls them.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/pkg/lint/lint.hpp"

namespace vorl_duvu::commands::pkg::lint {

// One rule of the secret scan: matched against the contents, or the path.
struct SecretPattern {
    const char* label;
    const char* regex;
    bool content;
};
extern const std::array<SecretPattern, 9> kSecretPatterns;
// Where the registry's containers and legacy hosts live; shipped files should
// name the public origin instead.
extern const std::string_view kCloudDomain;

enum class ImportLanguage { javascript, python };
// The module texts a source imports, in order of appearance.
std::vector<std::string> imports_of(const std::string& body, ImportLanguage language);

// What one read of a shipped file gave the content checks.
struct FileScan {
    std::string rel;
    // The content secret patterns matched (numbers into kSecretPatterns).
    std::vector<std::size_t> secrets{};
    // Internal hosts named, sorted, without repeats.
    std::vector<std::string> hosts{};
    // Imported module texts of a JavaScript or Python source.
    std::vector<std::string> imports{};
    // "Linux ELF" and the like, from the first bytes; null when none.
    const char* executable_kind = nullptr;
};

class Context {
public:
    Context(const stdfs::path& package_dir, const Manifest& manifest);

    const stdfs::path& dir() const { return dir_; }
    const Manifest& manifest() const { return manifest_; }
    const Json& raw() const { return manifest_.raw; }
    // The canonical package type ("" when `type` is not a string).
    const std::string& type() const { return type_; }
    bool is_app_or_skill() const { return type_ == "app" || type_ == "skill"; }
    // The manifest member `key` whatever its type; nullptr when absent.
    const Json* member(std::string_view key) const;

    // The files the publish tarball would take, collected on first use.
    const std::vector<std::string>& shipped() const;
    // The names directly in the package folder, in listing order (invalid
    // UTF-8 replaced); empty when the folder cannot be listed.
    const std::vector<std::string>& root_names() const;
    // Every shipped file read once, in shipped order (scan.cpp).
    const std::vector<FileScan>& scans() const;

private:
    const stdfs::path& dir_;
    const Manifest& manifest_;
    std::string type_;
    mutable std::optional<std::vector<std::string>> shipped_;
    mutable std::optional<std::vector<std::string>> root_names_;
    mutable std::optional<std::vector<FileScan>> scans_;
};

// Reads a regular package file as UTF-8 text; none when it is something
// else, unreadable or not UTF-8.
std::optional<std::string> read_text(const stdfs::path& path);
// Whether the path exists (links followed); any error counts as missing.
bool path_exists(const stdfs::path& path);
bool is_dir(const stdfs::path& path);
// The path relative to the package folder when it lies below it, else whole.
std::string shown_path(const stdfs::path& package_dir, const stdfs::path& path);

// Recursive walk from `root` (depth 0) that follows links to folders but never
// leaves `root` and never enters one folder twice (device and inode are
// tracked), so link loops end. A folder at `max_depth` is not read.
// `enter_dir(name)` decides whether a subfolder is entered; `on_file(path,
// name)` sees every other entry, in listing order.
void walk_tree(const stdfs::path& root, int max_depth, const std::function<bool(const std::string&)>& enter_dir,
               const std::function<void(const stdfs::path&, const std::string&)>& on_file);

// Pieces split at every line feed, a carriage return before one removed;
// the text after the last line feed (even empty) is the last piece.
std::vector<std::string_view> split_lines(std::string_view text);

// Entries of one folder in listing order as (path, name); empty when unlistable.
std::vector<std::pair<stdfs::path, std::string>> list_dir(const stdfs::path& dir);

// The check groups, in run order (docs.cpp, skills.cpp, shipping.cpp,
// hero.cpp, component.cpp, repo_files.cpp, deps.cpp).
Findings check_lbr(const Context& ctx);
Findings check_readme(const Context& ctx);
Findings check_files_entries(const Context& ctx);
Findings check_frontmatter(const Context& ctx);
Findings check_skill_version(const Context& ctx);
Findings check_secrets(const Context& ctx);
Findings check_install_script(const Context& ctx);
Findings check_prompt_injection(const Context& ctx);
Findings check_tags(const Context& ctx);
Findings check_hero_presence(const Context& ctx);
Findings check_inline_images(const Context& ctx);
Findings check_video(const Context& ctx);
Findings check_billboard_lengths(const Context& ctx);
Findings check_component_assets(const Context& ctx);
Findings check_distributors(const Context& ctx);
Findings check_viewer_3d(const Context& ctx);
Findings check_hero_in_readme(const Context& ctx);
Findings check_binaries(const Context& ctx);
Findings check_executables_shipped(const Context& ctx);
Findings check_title(const Context& ctx);
Findings check_readme_shadowed(const Context& ctx);
Findings check_deps(const Context& ctx);
Findings check_license_file(const Context& ctx);
Findings check_cli_compliance(const Context& ctx);
Findings check_discovery(const Context& ctx);
Findings check_dev_publish_skills(const Context& ctx);
Findings check_exec_bits(const Context& ctx);
Findings check_hero_in_files(const Context& ctx);
Findings check_sheets(const Context& ctx);
Findings check_heavy_glb(const Context& ctx);
Findings check_hosts(const Context& ctx);
Findings check_page_json(const Context& ctx);

}  // namespace vorl_duvu::commands::pkg::lint
