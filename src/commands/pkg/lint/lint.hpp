#pragma once
// The pre-publish lint: every check a package source folder must pass (or
// should) before it is published, in a fixed order, as findings. The engine
// reads the folder and may run the external validators, but never prints and
// never writes; only the repairs below write, each through an atomic replace.
//
//   auto findings = lint::run_pre_publish(dir, manifest);
//   for (const auto& f : findings) (f.warning ? warnings : errors).push_back(f.message);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/manifest.hpp"

namespace YAML {
class Node;
}

namespace vorl_duvu::commands::pkg::lint {

namespace stdfs = std::filesystem;
using core::manifest::Manifest;

// One lint result: the whole message (it names the file or key and the
// remedy; a code, where there is one, is part of the text) and whether it is
// only a warning.
struct Finding {
    std::string message;
    bool warning = false;
    bool operator==(const Finding&) const = default;
};
using Findings = std::vector<Finding>;

inline Finding error_finding(std::string message) { return {std::move(message), false}; }
inline Finding warning_finding(std::string message) { return {std::move(message), true}; }

// Every check in its fixed order. Never fails and never stops early.
Findings run_pre_publish(const stdfs::path& package_dir, const Manifest& manifest);

// ---- SKILL.md frontmatter -------------------------------------------------

struct FmReport {
    std::optional<std::string> name;
    std::optional<std::string> description;
    bool strict = false;
};

// The text between the opening "---" and the first "\n---" after it.
std::optional<std::string_view> frontmatter_body(std::string_view text);
// None when the text has no closed frontmatter block.
std::optional<FmReport> analyze_frontmatter(std::string_view text);
// A non-empty trimmed string under `key` of a YAML mapping.
std::optional<std::string> yaml_field(const YAML::Node& node, std::string_view key);
// The value of `key:` read line by line, as a lenient reader would.
std::optional<std::string> tolerant_field(std::string_view body, std::string_view key);
// Whether the body loads as one strict YAML document (duplicate keys and
// anything the reader rejects make it not strict).
bool is_strict_yaml(std::string_view body);
// The root SKILL.md when it exists, then skills/<name>/SKILL.md sorted.
std::vector<stdfs::path> skill_md_files(const stdfs::path& package_dir);
// The text with `name:`/`description:` values holding ": " rewritten as
// folded block scalars; none when nothing needs repair.
std::optional<std::string> fix_frontmatter(std::string_view text);

// ---- hero ------------------------------------------------------------------

// docs/, screenshots/, then the root: the first image named like a hero,
// lower-cased and prefixed with its folder.
std::optional<std::string> find_hero_image(const stdfs::path& package_dir);

// ---- repairs and page-aware adjustments -----------------------------------

enum class LicenseTag { none, open_source, closed_source };
LicenseTag license_tag(const Json& manifest);

// Rewrites a billboard hero in package.json to the image shape; the note
// says what was done, none when nothing was (or could be) changed.
std::optional<std::string> fix_hero_shape(const stdfs::path& package_dir);
// Turns the first hero error into a warning naming the hero the page
// already serves and drops the other hero errors.
void soften_hero_findings_for_existing_page(Findings& findings, const Json& page);
// At most one warning when the licence tag and the page's source axis disagree.
Findings license_visibility_finding(const Json& manifest, const Json& page);

// ---- single checks the tests call on their own ----------------------------

// DEPS_UNDECLARED for the shipped sources' imports the manifest does not declare.
Findings lint_deps_undeclared(const stdfs::path& package_dir, const Manifest& manifest);

struct GlbStats {
    std::uint64_t size = 0;
    // Declared vertices; none when the JSON chunk cannot be read.
    std::optional<std::uint64_t> vertices;
};
// Reads only the header and the first chunk of a binary glTF file; none when
// the file cannot be opened.
std::optional<GlbStats> glb_stats(const stdfs::path& path);
// The vertices declared by a glTF JSON document; sums saturate.
std::optional<std::uint64_t> declared_vertices(const Json& gltf);

}  // namespace vorl_duvu::commands::pkg::lint
