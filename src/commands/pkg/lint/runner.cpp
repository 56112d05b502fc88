// The lint's frame: the shared context, the bounded walk, and the fixed order
// in which the check groups run.

#include <set>
#include <sys/stat.h>
#include <utility>

#include "commands/pkg/author/author.hpp"
#include "commands/pkg/lint/checks.hpp"
#include "core/page_type.hpp"
#include "core/text.hpp"

namespace vorl_duvu::commands::pkg::lint {

// Runs the checks one after another over one shared Context and joins their findings into a single
// list. Context answers manifest lookups directly and gathers the shipped files and root names on
// first use, so later checks reuse them. The reading and listing helpers turn file system failures
// into empty results, which lets a check treat an unreadable file like a missing one. walk_tree
// reports what it meets through callbacks, bounded by a depth limit and a record of the folders
// already entered.
Context::Context(const stdfs::path& package_dir, const Manifest& manifest) : dir_(package_dir), manifest_(manifest) {
    const Json* type = member("type");
    type_ = core::canonical_type(type && type->is_string() ? type->get<std::string>() : std::string());
}

const Json* Context::member(std::string_view key) const { return core::json::read::member(manifest_.raw, key); }

const std::vector<std::string>& Context::shipped() const {
    // Collected once and then kept, so the returned reference stays good as long as the Context
    // lives and later changes on disk are not seen.
    if (!shipped_) shipped_ = author::collect_files(dir_, manifest_);
    return *shipped_;
}

const std::vector<std::string>& Context::root_names() const {
    if (!root_names_) {
        root_names_.emplace();
        // Folder names are included as well as file names. Moving the name out is fine because the
        // listing is a temporary of this loop.
        for (auto& [path, name] : list_dir(dir_)) root_names_->push_back(std::move(name));
    }
    return *root_names_;
}

// Returns none for a missing, unreadable or special file and for bytes that are not valid UTF-8;
// callers cannot tell these cases apart.
std::optional<std::string> read_text(const stdfs::path& path) {
    // A FIFO or device named like a package file would block the read or never end.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto bytes = core::fs::read_file_quietly(path);
    if (!bytes || !core::text::is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

// Follows links, so a dangling link does not exist here, while a folder does.
bool path_exists(const stdfs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const stdfs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string shown_path(const stdfs::path& package_dir, const stdfs::path& path) {
    const auto rel = path.lexically_relative(package_dir);
    // The comparison is on the path text alone. From /p/pkg, /p/pkg/docs/a.md is shown as
    // docs/a.md, while /p/other/x would start with ".." and is shown in full. An empty result
    // means no relative form could be made.
    if (rel.empty() || *rel.begin() == "..") return path.string();
    return rel.generic_string();
}

// The views point into `text`, which must outlive them. There is always at least one line:
// "a\r\nb\n" gives "a", "b" and an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        std::string_view line = text.substr(start,
                                            end == std::string_view::npos ? std::string_view::npos : end - start);
        // The carriage return is removed only as part of a line ending; one at the very end of the
        // text, with no newline after it, stays.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (end == std::string_view::npos) {
            lines.push_back(line);
            break;
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// A folder that cannot be opened gives an empty list, and an error on the way keeps the entries
// read so far. The order is whatever the file system delivers. Use the path to open an entry and
// the name for matching, since its invalid bytes may have been replaced.
std::vector<std::pair<stdfs::path, std::string>> list_dir(const stdfs::path& dir) {
    std::vector<std::pair<stdfs::path, std::string>> out;
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.emplace_back(it->path(), core::text::lossy_utf8(it->path().filename().native()));
    }
    return out;
}

namespace {

struct WalkState {
    std::string root_real;
    // Device and inode together identify a folder, because inode numbers repeat across devices.
    std::set<std::pair<dev_t, ino_t>> seen;
};

bool inside(const std::string& root_real, const stdfs::path& dir) {
    std::error_code ec;
    const std::string real = stdfs::canonical(dir, ec).native();
    if (ec) return false;
    // A shared prefix is not enough; it must end at a path separator. With root /p/pkg,
    // /p/pkg/docs is inside but /p/pkg2 is not. The test of the root's last character covers "/",
    // which already ends in one.
    return real == root_real || (real.size() > root_real.size() && real.compare(0, root_real.size(), root_real) == 0 &&
                                 (root_real.back() == '/' || real[root_real.size()] == '/'));
}

void walk_level(WalkState& state, const stdfs::path& dir, int depth, int max_depth,
                const std::function<bool(const std::string&)>& enter_dir,
                const std::function<void(const stdfs::path&, const std::string&)>& on_file) {
    // The root's own entries are handled at depth 0, so a max_depth of 1 reports them without
    // descending and 0 reports nothing.
    if (depth >= max_depth) return;
    for (const auto& [path, name] : list_dir(dir)) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // Asked before the folder is recorded as seen, so a refused name does not block the
            // same folder from being reached under another name.
            if (!enter_dir(name)) continue;
            // A linked folder may point outside the package or back up the
            // tree: stay inside and visit every folder once.
            if (!state.seen.insert({st.st_dev, st.st_ino}).second) continue;
            struct stat lst;
            if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && !inside(state.root_real, path)) continue;
            walk_level(state, path, depth + 1, max_depth, enter_dir, on_file);
        } else {
            // Receives whatever is not a folder, including dangling links and special files, so a
            // callback must cope with entries that cannot be read.
            on_file(path, name);
        }
    }
}

}  // namespace

void walk_tree(const stdfs::path& root, int max_depth, const std::function<bool(const std::string&)>& enter_dir,
               const std::function<void(const stdfs::path&, const std::string&)>& on_file) {
    WalkState state;
    std::error_code ec;
    state.root_real = stdfs::canonical(root, ec).native();
    if (ec) return;
    struct stat st;
    // Recording the root first keeps a link back to it from starting the walk again.
    if (::stat(root.c_str(), &st) == 0) state.seen.insert({st.st_dev, st.st_ino});
    walk_level(state, root, 0, max_depth, enter_dir, on_file);
}

Findings run_pre_publish(const stdfs::path& package_dir, const Manifest& manifest) {
    const Context ctx(package_dir, manifest);
    using Check = Findings (*)(const Context&);
    // The array order is the order of the findings the caller receives, and a new check takes
    // effect only once it is entered here.
    static constexpr Check kOrder[] = {
        check_lbr,
        check_readme,
        check_files_entries,
        check_frontmatter,
        check_skill_version,
        check_secrets,
        check_install_script,
        check_prompt_injection,
        check_tags,
        check_hero_presence,
        check_inline_images,
        check_video,
        check_billboard_lengths,
        check_component_assets,
        check_distributors,
        check_viewer_3d,
        check_hero_in_readme,
        check_binaries,
        check_executables_shipped,
        check_title,
        check_readme_shadowed,
        check_deps,
        check_license_file,
        check_cli_compliance,
        check_discovery,
        check_dev_publish_skills,
        check_exec_bits,
        check_hero_in_files,
        check_sheets,
        check_heavy_glb,
        check_hosts,
        check_page_json,
    };
    Findings result;
    for (Check check : kOrder) {
        Findings group = check(ctx);
        for (auto& finding : group) result.push_back(std::move(finding));
    }
    return result;
}

}  // namespace vorl_duvu::commands::pkg::lint
