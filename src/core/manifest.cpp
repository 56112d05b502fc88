/*
 * Loads a source folder's manifest as raw JSON and checks it against that folder; a separate
 * reader handles the package.json of a module folder. Manifest::read_from throws with the reason
 * when loading fails, while read_manifest turns a failed read into an absent value. validate_local
 * passes one vector through the check helpers, which append messages and return, so a single run
 * can report several problems. Lookups go through top, so a root that is not an object behaves
 * like one with no keys.
 */
#include "core/manifest.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace vorl_duvu::core::manifest {

namespace {

namespace stdfs = std::filesystem;

// Metadata can be read, symbolic links followed.
bool has_metadata(const stdfs::path& p) {
    struct stat st;
    // A dangling link fails here like a missing name. The file type is not looked at, so a
    // directory of that name passes.
    return ::stat(p.c_str(), &st) == 0;
}

// The result points into raw and is valid only while raw is unchanged. A key that holds JSON null
// still gives a non-null pointer; nullptr means no such key, or no object.
const Json* top(const Json& raw, std::string_view key) {
    if (!raw.is_object()) return nullptr;
    const auto it = raw.find(std::string(key));
    return it == raw.end() ? nullptr : &*it;
}

bool is_string_at(const Json& raw, std::string_view key) {
    const Json* v = top(raw, key);
    return v && v->is_string();
}

bool string_equals(const Json* v, std::string_view want) {
    return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

// "acme/tool" and "acme/tool/x" are qualified; "tool", "/tool" and "acme/" are not.
bool owner_qualified(std::string_view key) {
    // Only the first slash is tested: in "acme/" it sits at 4, which is also size() - 1, so
    // nothing follows the owner. An empty key stops at the npos test, before size() - 1 could wrap
    // around.
    const auto slash = key.find('/');
    return slash != std::string_view::npos && slash != 0 && slash != key.size() - 1;
}

void check_description(const Json& raw, std::vector<std::string>& out) {
    const Json* d = top(raw, "description");
    if (!d) {
        out.emplace_back("description is required");
        return;
    }
    // get_ref below throws on a value of any other type, so this return has to come first.
    if (!d->is_string()) {
        out.emplace_back("description must be a string");
        return;
    }
    const std::string_view trimmed = text::trim(d->get_ref<const std::string&>());
    if (trimmed.empty())
        out.emplace_back("description is required (must be non-empty)");
    else if (text::char_count(trimmed) < 20)
        out.emplace_back("description must be at least 20 characters");
    // Runs after a length complaint too. Each filler is shorter than 20 characters ("initial
    // commit" has 14), so such a description gets two messages, the second quoting it in its own
    // letter case.
    const std::string lower = text::to_lower(trimmed);
    for (const char* filler : {"tbd", "wip", "todo", "placeholder", "initial commit"})
        if (lower == filler) out.push_back(fmt::format("description must be meaningful (not \"{}\")", trimmed));
}

void check_dependency_keys(const Json& raw, std::vector<std::string>& out) {
    for (const char* section : {"dependencies", "devDependencies", "peerDependencies", "optionalDependencies"}) {
        const Json* deps = top(raw, section);
        if (!deps || !deps->is_object()) continue;
        for (const auto& [key, value] : deps->items()) {
            if (owner_qualified(key)) continue;
            // The stripped key serves only the suggestion: "/tool" is answered with <owner>/tool,
            // and a key that is empty or all slashes with <owner>/<slug>.
            std::string_view bare = key;
            while (!bare.empty() && bare.front() == '/') bare.remove_prefix(1);
            while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
            out.push_back(fmt::format(
                "{} key '{}' must be owner-qualified as <owner>/{} (slugs are per-owner; a bare ref is "
                "ambiguous)",
                section, key, bare.empty() ? std::string_view("<slug>") : bare));
        }
    }
}

void check_app_files(const stdfs::path& dir, const Json& raw, std::vector<std::string>& out) {
    const Json* scripts = top(raw, "scripts");
    // A scripts value of another type counts as absent, so both script messages follow.
    const Json* scripts_obj = scripts && scripts->is_object() ? scripts : nullptr;
    if (!scripts_obj || !string_equals(top(*scripts_obj, "install"), "./install.sh"))
        out.emplace_back("scripts.install must be \"./install.sh\"");
    if (!scripts_obj || !string_equals(top(*scripts_obj, "uninstall"), "./uninstall.sh"))
        out.emplace_back("scripts.uninstall must be \"./uninstall.sh\"");
    if (!has_metadata(dir / "install.sh")) out.emplace_back("install.sh missing from project root");
    if (!has_metadata(dir / "uninstall.sh")) out.emplace_back("uninstall.sh missing from project root");

    const Json* install = top(raw, "install");
    const Json* binary = install ? top(*install, "binary_path") : nullptr;
    if (!binary || !binary->is_string()) return;
    const std::string& declared = binary->get_ref<const std::string&>();
    // A path from the root or the home folder names a place outside the package, so there is
    // nothing to look for under dir.
    if (text::starts_with(declared, "/") || text::starts_with(declared, "~")) return;
    std::string_view rel = declared;
    while (text::starts_with(rel, "./")) rel.remove_prefix(2);
    if (!has_metadata(dir / std::string(rel)))
        out.push_back(fmt::format(
            "install.binary_path \"{}\" is declared but not in the package: ship the binary (or fix the path)",
            declared));
}

}  // namespace

Manifest Manifest::read_from(const std::filesystem::path& dir) {
    std::string name;
    // package.json wins when both exist. If it is there but cannot be read, the call fails;
    // page.json is not tried instead.
    if (has_metadata(dir / "package.json"))
        name = "package.json";
    else if (has_metadata(dir / "page.json"))
        name = "page.json";
    else
        throw Error(fmt::format(
            "no package.json or page.json in {}. Run `zuvu-zuzi pkg init <slug>` to scaffold one.",
            dir.string()));

    std::string bytes;
    try {
        bytes = fs::read_file(dir / name);
    } catch (const Error& e) {
        Error out(e.message());  // the bare file name is the context, not the full path
        out.context("reading " + name);
        throw out;
    }
    // Tested before parsing, so that a wrong encoding is reported as such and not as a JSON syntax
    // error.
    if (!text::is_valid_utf8(bytes)) {
        Error out("stream did not contain valid UTF-8");
        out.context("reading " + name);
        throw out;
    }
    Manifest m;
    // The message still needs name, so it is moved into file_name only after the parse.
    m.raw = with_context(fmt::format("failed to parse {} in {}", name, dir.string()),
                         [&] { return json::parse(bytes); });
    m.file_name = std::move(name);
    return m;
}

std::optional<std::string> Manifest::slug() const { return json::get_string(raw, "slug"); }
std::optional<std::string> Manifest::version() const { return json::get_string(raw, "version"); }
std::optional<std::string> Manifest::str_field(std::string_view key) const {
    return json::get_string(raw, key);
}

void Manifest::set_str(std::string_view key, std::string value) {
    // Without the test, operator[] would turn a null root into an object and throw on an array or
    // a scalar.
    if (raw.is_object()) raw[std::string(key)] = std::move(value);
}

std::string Manifest::to_json_string() const { return json::to_compact(raw); }

std::vector<std::string> validate_local(const std::filesystem::path& dir, const Manifest& manifest) {
    const Json& raw = manifest.raw;
    std::vector<std::string> out;
    if (!is_string_at(raw, "slug")) out.emplace_back("slug is required");
    if (!is_string_at(raw, "version")) out.emplace_back("version is required");
    if (!is_string_at(raw, "type")) out.emplace_back("type is required");
    check_description(raw, out);
    if (!top(raw, "dependencies")) out.emplace_back("dependencies is required (use {} if none)");
    check_dependency_keys(raw, out);
    const Json* type = top(raw, "type");
    // The comparison is exact, so any other type, "App" included, skips the script and binary
    // checks.
    if (string_equals(type, "app") || string_equals(type, "skill")) check_app_files(dir, raw, out);
    return out;
}

// A module's manifest is small; the bound keeps a huge or endless file from
// being read whole.
constexpr std::size_t kInstalledManifestLimit = 4 << 20;

std::optional<Json> read_manifest(const stdfs::path& module_dir, state::FollowLink follow) {
    std::optional<std::string> bytes;
    try {
        // The bound is 4 << 20, that is 4,194,304 bytes. A thrown Error and an empty result both
        // end as nullopt, so a caller cannot tell a missing file from a refused one.
        bytes = state::read_regular_file(module_dir / "package.json", kInstalledManifestLimit, follow);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!bytes) return std::nullopt;
    return json::try_parse(*bytes);
}

}  // namespace vorl_duvu::core::manifest
